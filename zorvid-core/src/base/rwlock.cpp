// glibc's reader/writer lock prefers readers by default; the non-recursive writer-preferring
// kind makes a waiting writer block new readers. The lock calls fail only on misuse (unlocking
// a lock not held, deadlock detected) or on resource exhaustion at initialisation, which leave
// the shared state unprotected, so they end the process instead of being returned.
#include "base/rwlock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zorvid_core {
namespace {

void check(int rc, const char* what) {
  if (rc == 0) return;
  std::fprintf(stderr, "zorvid: %s failed: %s\n", what, std::strerror(rc));
  std::abort();
}

}  // namespace

RwLock::RwLock() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
  check(pthread_rwlock_init(&lock_, &attr), "pthread_rwlock_init");
  pthread_rwlockattr_destroy(&attr);
}

RwLock::~RwLock() { pthread_rwlock_destroy(&lock_); }

void RwLock::lock() { check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock"); }

bool RwLock::try_lock() {
  const int rc = pthread_rwlock_trywrlock(&lock_);
  if (rc == EBUSY) return false;
  check(rc, "pthread_rwlock_trywrlock");
  return true;
}

void RwLock::unlock() { check(pthread_rwlock_unlock(&lock_), "pthread_rwlock_unlock"); }

void RwLock::lock_shared() { check(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock"); }

bool RwLock::try_lock_shared() {
  const int rc = pthread_rwlock_tryrdlock(&lock_);
  if (rc == EBUSY) return false;
  check(rc, "pthread_rwlock_tryrdlock");
  return true;
}

void RwLock::unlock_shared() { unlock(); }

}  // namespace zorvid_core
