#include "serve_events/recheck_schedule.h"

#include "serve_reconcile/reconcile.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

std::vector<fs::path> RecheckSchedule::due(const Remembered& remembered, Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) { return !remembered.contains(entry.first); });
  std::vector<fs::path> dirs;
  for (const auto& [dir, unchecked] : remembered) {
    auto entry = entries_.find(dir);
    if (entry == entries_.end() || entry->second.mark_tried != unchecked.mark ||
        now >= entry->second.next) {
      dirs.push_back(dir);
    }
  }
  return dirs;
}

void RecheckSchedule::failed(const fs::path& dir, std::uint64_t mark, Clock::time_point now) {
  Entry& schedule = entries_[dir];
  schedule.mark_tried = mark;
  // A try the backoff called for (the first one included) moves the backoff on; one that a new
  // mark called for before that leaves it as it was.
  if (now >= schedule.next) {
    schedule.next = now + retry_delay(++schedule.failures, poll_interval_);
  }
}

}  // namespace zorvid::serve
