// access_signs.h: signs that access to part of the served tree may be back: the attributes of
// a directory or of the root changed (a chmod, chown or ACL change), or a directory that could
// not be opened opens again. A thread waiting out the backoff of a whole-tree pass that could
// not read everything (the ignore-rules refresh) is woken by a sign and tries again, so that
// what a permission spell held back is answered when access returns, not up to 120 s later.
//
// Thread safety: any thread gives signs; any thread may wait. The mutex is never held with
// another lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zorvid::serve {

class AccessSigns {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts a sign and wakes every waiter.
  void give();
  // The signs given so far.
  std::uint64_t count() const;
  // Waits until `deadline` or until more than `seen` signs were given; true when a sign ended
  // the wait (also one given before it began).
  bool wait_until(Clock::time_point deadline, std::uint64_t seen);

 private:
  mutable std::mutex mutex_;
  std::condition_variable given_;
  std::uint64_t count_ = 0;
};

}  // namespace zorvid::serve
