// rwlock.h: RwLock, the reader/writer lock of the index server's shared state (the hybrid
// index, its reader handle, the evidence and caches). Writers are preferred: once a writer
// waits, new readers wait behind it, so a steady stream of queries cannot hold off a swap or a
// reindex for ever. A thread that holds the read lock must therefore never take it again for
// reading (it would wait behind a queued writer that waits for it). Not recursive.
//
// RwLock meets the standard SharedMutex requirements: use it with std::unique_lock (write) and
// std::shared_lock (read), which release it on every path out of a scope.
#pragma once

#include <pthread.h>

namespace zorvid_core {

class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace zorvid_core
