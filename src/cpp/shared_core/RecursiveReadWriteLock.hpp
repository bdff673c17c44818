// RecursiveReadWriteLock.hpp: the reader/writer lock that guards the Logger.
// Any number of threads may hold it shared at once; an exclusive hold runs alone. It is
// re-entrant in the ways the Logger needs: the writer thread may take it shared (granted at
// once) and exclusively again (counted), and a thread that already holds it shared may take it
// shared again even while a writer waits for the readers to drain (each thread's shared holds
// are counted, so such a nested request cannot deadlock against the waiting writer).
// Writers win over newly arriving readers of other threads. There are no time-outs; the Boost
// primitives may throw boost::thread_resource_error, which is passed on.
// A thread that holds the lock shared must not ask for it exclusively.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>

namespace brenlo::core {

class RecursiveReadWriteLock {
 public:
  RecursiveReadWriteLock() = default;
  RecursiveReadWriteLock(const RecursiveReadWriteLock&) = delete;
  RecursiveReadWriteLock& operator=(const RecursiveReadWriteLock&) = delete;

  void lockShared();
  // Releasing a shared hold that was never taken does nothing.
  void unlockShared();
  void lockExclusive();
  // Releasing an exclusive hold while no writer is active does nothing.
  void unlockExclusive();

 private:
  // Number of shared holds the calling thread has of this lock.
  std::uint32_t& threadSharedHolds();
  void forgetThreadSharedHolds();

  bool m_writerActive = false;
  std::uint32_t m_readerCount = 0;
  boost::recursive_mutex m_stateMutex;
  boost::recursive_mutex m_writerMutex;
  boost::condition_variable_any m_changed;
  // Nested exclusive holds of the writer thread (the recursion of m_writerMutex held for them).
  std::uint32_t m_writerDepth = 0;
};

// Holds the lock shared for its lifetime.
class ReadLock {
 public:
  explicit ReadLock(RecursiveReadWriteLock& lock) : m_lock(lock) { m_lock.lockShared(); }
  ~ReadLock() { m_lock.unlockShared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RecursiveReadWriteLock& m_lock;
};

// Holds the lock exclusively for its lifetime.
class WriteLock {
 public:
  explicit WriteLock(RecursiveReadWriteLock& lock) : m_lock(lock) { m_lock.lockExclusive(); }
  ~WriteLock() { m_lock.unlockExclusive(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RecursiveReadWriteLock& m_lock;
};

}  // namespace brenlo::core
