// recheck_schedule.h: when the watcher tries again each directory whose changes it could not
// look at (the registry's `unchecked`). A directory is tried at the watcher's first pass over
// what it owes after it is remembered (its next quiet moment, or within a second while events
// keep coming), and again after each new mark of it: a change it could not look at, or a sign
// that access may be back (an attribute change of the directory or of one above it, which a
// chmod, chown or ACL change makes). A directory that stays shut is otherwise tried after 1, 2,
// 4, ... s up to the cap of retry_delay (reconcile.h). A try made for a mark alone that fails
// leaves that backoff where it was: any number of marks between two tries cost one try, so a
// storm of attribute changes over a directory that stays shut never becomes a loop of retries.
//
// Thread safety: none; the watcher worker alone owns its schedule.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "serve_state/server_state.h"

namespace zorvid::serve {

class RecheckSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  using Remembered = std::map<std::filesystem::path, WatchRegistry::Unchecked>;

  explicit RecheckSchedule(std::chrono::seconds poll_interval) : poll_interval_(poll_interval) {}

  // The remembered directories to try at `now`. Forgets the schedules of directories no longer
  // remembered, so one remembered again starts anew.
  std::vector<std::filesystem::path> due(const Remembered& remembered, Clock::time_point now);
  // The try of `dir`, remembered with `mark`, found it still shut at `now`.
  void failed(const std::filesystem::path& dir, std::uint64_t mark, Clock::time_point now);

 private:
  struct Entry {
    std::uint64_t mark_tried = 0;
    unsigned failures = 0;
    Clock::time_point next;
  };
  std::chrono::seconds poll_interval_;
  std::map<std::filesystem::path, Entry> entries_;
};

}  // namespace zorvid::serve
