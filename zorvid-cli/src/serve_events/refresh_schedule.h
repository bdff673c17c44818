// refresh_schedule.h: when the ignore-rules refresh tries again after a stale check that could
// not read everything (a directory shut to the server, no descriptor to spare). It backs off
// 1, 2, 4, ... s up to the cap of retry_delay (reconcile.h), but a sign that access may be back
// (access_signs.h), given after the failed try began, calls for a try 1 s after that try
// ended. A try made for a sign that fails leaves the backoff where it was, and any number of
// signs between two tries cost one try: a tree that stays shut is walked ever less often, and
// a storm of attribute changes over it has it walked at most about once a second.
//
// Thread safety: none; the refresh thread alone owns its schedule.
#pragma once

#include <chrono>
#include <cstdint>

#include "serve_watch/access_signs.h"

namespace zorvid::serve {

class RefreshSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefreshSchedule(std::chrono::seconds poll_interval) : poll_interval_(poll_interval) {}

  // When the next try is due, `signs` having been given so far.
  Clock::time_point due(std::uint64_t signs) const;
  // Whether a sign was given after the failed try began, `signs` having been given so far.
  bool sign_came(std::uint64_t signs) const { return signs != signs_tried_; }
  // The try that began when `signs` had been given failed; it ended at `now`.
  void failed(std::uint64_t signs, Clock::time_point now);
  // A try completed: the next failure starts the backoff anew.
  void succeeded();

 private:
  std::chrono::seconds poll_interval_;
  unsigned failures_ = 0;
  std::uint64_t signs_tried_ = 0;
  Clock::time_point ended_;
  Clock::time_point next_;
};

}  // namespace zorvid::serve
