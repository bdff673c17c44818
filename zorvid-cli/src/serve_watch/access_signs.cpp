/*
 * Signs are a running count under a mutex; waiters compare it with an earlier reading, so a sign
 * given before the wait starts still counts.
 */
#include "serve_watch/access_signs.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace zorvid::serve {

void give_access_sign(AccessSignCount& signs) {
  {
    std::lock_guard lock(signs.mutex);
    ++signs.count;
  }
  signs.given.notify_all();
}

std::uint64_t access_signs_given(AccessSignCount& signs) {
  std::lock_guard lock(signs.mutex);
  return signs.count;
}

bool wait_for_access_sign(AccessSignCount& signs, AccessSignClock::time_point deadline,
                          std::uint64_t seen) {
  std::unique_lock lock(signs.mutex);
  // The predicate is checked before blocking and again after every wakeup, spurious ones included.
  return signs.given.wait_until(lock, deadline, [&] { return signs.count > seen; });
}

void wait_for_signed_retry(AccessSignCount& signs, AccessSignClock::time_point ended,
                           AccessSignClock::time_point due, std::uint64_t seen) {
  if (wait_for_access_sign(signs, due, seen)) {
    // A sign 0.2 s after `ended` holds the retry until 1 s; one at 5 s returns at once, that time
    // being past.
    std::this_thread::sleep_until(std::min(due, ended + kSignedRetryGap));
  }
}

}  // namespace zorvid::serve
