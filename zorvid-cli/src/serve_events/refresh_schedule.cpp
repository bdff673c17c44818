#include "serve_events/refresh_schedule.h"

#include <algorithm>

#include "serve_reconcile/reconcile.h"

namespace zorvid::serve {

RefreshSchedule::Clock::time_point RefreshSchedule::due(std::uint64_t signs) const {
  if (sign_came(signs)) return std::min(next_, ended_ + kSignedRetryGap);
  return next_;
}

void RefreshSchedule::failed(std::uint64_t signs, Clock::time_point now) {
  signs_tried_ = signs;
  ended_ = now;
  // A try the backoff called for (the first one included) moves the backoff on; one that a
  // sign called for before that leaves it as it was.
  if (now >= next_) next_ = now + retry_delay(++failures_, poll_interval_);
}

void RefreshSchedule::succeeded() {
  failures_ = 0;
  next_ = Clock::time_point();
}

}  // namespace zorvid::serve
