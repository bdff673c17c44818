// The state (writer flag, reader count, writer depth) is guarded by m_stateMutex, held only for
// one lock or unlock step and given up while that step waits on m_changed. The writer thread
// owns m_writerMutex from the start of its exclusive acquisition to the end of its outermost
// exclusive hold, so a successful try_lock of it by a reader means either that no writer
// holds it or that the reader is the writer itself (recursion).
//
// A thread's own shared holds are counted in a thread-local table keyed by the lock's address;
// an entry is removed when its count drops to zero, so a lock that is destroyed after all its
// holds were released leaves nothing behind.
#include "shared_core/RecursiveReadWriteLock.hpp"

#include <utility>
#include <vector>

namespace brenlo::core {
namespace {

thread_local std::vector<std::pair<const RecursiveReadWriteLock*, std::uint32_t>> t_sharedHolds;

}  // namespace

std::uint32_t& RecursiveReadWriteLock::threadSharedHolds() {
  for (auto& entry : t_sharedHolds) {
    if (entry.first == this) return entry.second;
  }
  t_sharedHolds.emplace_back(this, 0);
  return t_sharedHolds.back().second;
}

void RecursiveReadWriteLock::forgetThreadSharedHolds() {
  for (auto it = t_sharedHolds.begin(); it != t_sharedHolds.end(); ++it) {
    if (it->first == this) {
      t_sharedHolds.erase(it);
      return;
    }
  }
}

void RecursiveReadWriteLock::lockShared() {
  boost::unique_lock<boost::recursive_mutex> state(m_stateMutex);
  std::uint32_t& mine = threadSharedHolds();
  // Not admitting a thread that already reads would deadlock it against a writer that waits
  // for that very hold to end.
  if (!m_writerActive || mine > 0) {
    ++m_readerCount;
    ++mine;
    return;
  }
  for (;;) {
    if (m_writerMutex.try_lock()) {  // no writer holds it, or this thread is the writer
      ++m_readerCount;
      ++mine;
      m_writerMutex.unlock();
      return;
    }
    m_changed.wait(state);
    if (!m_writerActive) {
      ++m_readerCount;
      ++mine;
      return;
    }
  }
}

void RecursiveReadWriteLock::unlockShared() {
  boost::unique_lock<boost::recursive_mutex> state(m_stateMutex);
  std::uint32_t& mine = threadSharedHolds();
  if (mine > 1) {
    --mine;
  } else {
    forgetThreadSharedHolds();
  }
  if (m_readerCount == 0) return;
  --m_readerCount;
  if (m_readerCount == 0) m_changed.notify_all();
}

void RecursiveReadWriteLock::lockExclusive() {
  boost::unique_lock<boost::recursive_mutex> state(m_stateMutex);
  while (!m_writerMutex.try_lock()) m_changed.wait(state);
  ++m_writerDepth;
  m_writerActive = true;
  // A nested exclusive hold does not wait: the readers were drained by the outermost one, and
  // any shared hold counted now is the writer's own.
  if (m_writerDepth == 1) {
    while (m_readerCount > 0) m_changed.wait(state);
  }
}

void RecursiveReadWriteLock::unlockExclusive() {
  boost::unique_lock<boost::recursive_mutex> state(m_stateMutex);
  if (!m_writerActive || m_writerDepth == 0) return;
  --m_writerDepth;
  m_writerMutex.unlock();
  if (m_writerDepth == 0) {
    m_writerActive = false;
    m_changed.notify_all();
  }
}

}  // namespace brenlo::core
