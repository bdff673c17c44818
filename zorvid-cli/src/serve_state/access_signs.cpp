/*
 * Keeps a growing count under a mutex, not a flag, so that several waiters can each compare it
 * with their own earlier reading.
 */
#include "serve_state/access_signs.h"

namespace zorvid::serve {

void AccessSigns::give() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  given_.notify_all();
}

std::uint64_t AccessSigns::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool AccessSigns::wait_until(Clock::time_point deadline, std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  return given_.wait_until(lock, deadline, [&] { return count_ > seen; });
}

}  // namespace zorvid::serve
