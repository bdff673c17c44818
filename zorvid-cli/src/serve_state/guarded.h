// guarded.h: the locks of the index server's shared state. Each lock owns the value it guards,
// so the value is reached only through a guard that holds the lock. A write guard (or a mutex
// guard) that is left by an exception poisons its lock: the value may be half changed, so every
// later attempt to take the lock throws LockPoisoned, which ends the taking thread's work (a
// connection closes without an answer) while the rest of the server goes on. Read guards never
// poison. Reader/writer locks prefer writers (zorvid_core::RwLock), so a steady query load
// cannot hold off a publication.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "base/rwlock.h"

namespace zorvid::serve {

// Thrown when a thread takes a lock whose previous holder failed while holding it.
class LockPoisoned : public std::runtime_error {
 public:
  explicit LockPoisoned(const char* name)
      : std::runtime_error(std::string("lock `") + name + "` is poisoned") {}
};

// A value behind a writer-preferring reader/writer lock.
template <typename T>
class RwGuarded {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    // How many write guards the value has been handed to so far; while this guard is held it
    // cannot change, so a value derived under it stays good as long as the count is the same.
    std::uint64_t writes() const { return writes_; }

   private:
    friend class RwGuarded;
    ReadGuard(std::shared_lock<zorvid_core::RwLock> lock, const T* value, std::uint64_t writes)
        : lock_(std::move(lock)), value_(value), writes_(writes) {}
    std::shared_lock<zorvid_core::RwLock> lock_;
    const T* value_;
    std::uint64_t writes_;
  };

  class WriteGuard {
   public:
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class RwGuarded;
    WriteGuard(std::unique_lock<zorvid_core::RwLock> lock, RwGuarded* owner)
        : lock_(std::move(lock)), owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    std::unique_lock<zorvid_core::RwLock> lock_;
    RwGuarded* owner_;
    int exceptions_;
  };

  template <typename... Args>
  explicit RwGuarded(const char* name, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}

  // Shared access; throws LockPoisoned.
  ReadGuard read() const {
    std::shared_lock lock(lock_);
    check();
    return ReadGuard(std::move(lock), &value_, writes_.load(std::memory_order_relaxed));
  }
  // Exclusive access; throws LockPoisoned.
  WriteGuard write() {
    std::unique_lock lock(lock_);
    check();
    writes_.fetch_add(1, std::memory_order_relaxed);
    return WriteGuard(std::move(lock), this);
  }
  // Exclusive access whatever the poison state (for the locks the server takes regardless).
  WriteGuard write_ignoring_poison() {
    std::unique_lock lock(lock_);
    writes_.fetch_add(1, std::memory_order_relaxed);
    return WriteGuard(std::move(lock), this);
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  void check() const {
    if (poisoned_.load()) throw LockPoisoned(name_);
  }
  const char* name_;
  mutable zorvid_core::RwLock lock_;
  T value_;
  std::atomic<bool> poisoned_{false};
  // Changed only with the lock held exclusively; atomic so that reading it is never a race.
  std::atomic<std::uint64_t> writes_{0};
};

// A value behind a mutex. The guard exposes its std::unique_lock for condition variables.
template <typename T>
class MutexGuarded {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    friend class MutexGuarded;
    Guard(std::unique_lock<std::mutex> lock, MutexGuarded* owner)
        : lock_(std::move(lock)), owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    std::unique_lock<std::mutex> lock_;
    MutexGuarded* owner_;
    int exceptions_;
  };

  template <typename... Args>
  explicit MutexGuarded(const char* name, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}

  // Throws LockPoisoned.
  Guard lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) throw LockPoisoned(name_);
    return Guard(std::move(lock), this);
  }
  Guard lock_ignoring_poison() { return Guard(std::unique_lock(mutex_), this); }
  bool poisoned() const { return poisoned_.load(); }

 private:
  const char* name_;
  std::mutex mutex_;
  T value_;
  std::atomic<bool> poisoned_{false};
};

// A lock that orders whole operations and guards no data.
struct Nothing {};

}  // namespace zorvid::serve
