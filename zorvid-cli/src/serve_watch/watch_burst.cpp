/*
 * Collects change records from a queue into bursts, each a list of distinct paths with a
 * structural mark. receive_watcher_burst starts from the pending record or waits for one, then
 * adds more until a time limit, a record that does not fit or the loss of the senders ends the
 * burst. The caller must pass the same pending to the next call, or the record left in it is lost.
 * push() enforces no limit itself, so fits() has to be asked first.
 */
#include "serve_watch/watch_burst.h"

#include <unordered_set>
#include <utility>

namespace zorvid::serve {

namespace {

using Clock = std::chrono::steady_clock;

bool carries_paths(ChangeKind kind) {
  return kind == ChangeKind::Create || kind == ChangeKind::Modify || kind == ChangeKind::Remove;
}

}  // namespace

bool is_structural(const ChangeRecord& record) {
  return record.kind == ChangeKind::Create ||
         (record.kind == ChangeKind::Modify && record.modify == ModifyKind::Name);
}

FsEventBurst FsEventBurst::with_limits(ChangeRecord first, std::size_t max_events,
                                       std::size_t max_paths) {
  FsEventBurst burst;
  burst.max_events_ = max_events;
  burst.max_paths_ = max_paths;
  burst.push(std::move(first));
  return burst;
}

void FsEventBurst::push(ChangeRecord record) {
  ++raw_events_;
  if (!carries_paths(record.kind)) return;
  const bool structural = is_structural(record);
  for (auto& path : record.paths) {
    // The size is the index the new entry is about to get. The key is a copy of the path's text,
    // so moving the path afterwards leaves the lookup intact.
    auto [place, added] = lookup_.try_emplace(path.native(), entries_.size());
    if (added) {
      entries_.push_back({std::move(path), structural});
    } else if (structural) {
      // The mark is only ever set: a later plain modification does not clear it.
      entries_[place->second].structural = true;
    }
  }
}

bool FsEventBurst::fits(const ChangeRecord& record) const {
  if (raw_events_ >= max_events_) return false;
  // A set, so that a path named twice in one record counts once.
  std::unordered_set<std::string> fresh;
  for (const auto& path : record.paths) {
    if (!lookup_.contains(path.native())) fresh.insert(path.native());
  }
  return entries_.size() + fresh.size() <= max_paths_;
}

BurstResult receive_watcher_burst(WatchQueue::Receiver& receiver,
                                  std::optional<ChangeRecord>& pending, const BurstLimits& limits) {
  BurstResult result;
  std::optional<ChangeRecord> first = std::move(pending);
  // A moved-from optional still holds a value, and the next call would take it for a left-over
  // record.
  pending.reset();
  if (!first) {
    switch (receiver.receive_for(limits.first_wait, first)) {
      case ReceiveStatus::TimedOut:
        result.kind = BurstResult::Kind::Quiet;
        return result;
      case ReceiveStatus::Disconnected:
        result.kind = BurstResult::Kind::Disconnected;
        return result;
      case ReceiveStatus::Received:
        break;
    }
  }
  result.kind = BurstResult::Kind::Burst;
  if (first->paths.size() > limits.max_paths) {
    // With a limit of 4096, a record of 5000 paths gives 4096 now and leaves 904 pending, under
    // the same kind.
    ChangeRecord rest = *first;
    rest.paths.assign(first->paths.begin() + static_cast<std::ptrdiff_t>(limits.max_paths),
                      first->paths.end());
    first->paths.resize(limits.max_paths);
    pending = std::move(rest);
    result.entries =
        FsEventBurst::with_limits(std::move(*first), limits.max_events, limits.max_paths)
            .take_entries();
    return result;
  }
  FsEventBurst burst =
      FsEventBurst::with_limits(std::move(*first), limits.max_events, limits.max_paths);
  const auto started = Clock::now();
  for (;;) {
    const auto elapsed = Clock::now() - started;
    if (elapsed >= limits.window) break;
    // The wait never runs past the window: 90 ms into one of 100 ms, it is 10 ms and not the gap
    // of 25.
    const auto wait = std::min<std::chrono::nanoseconds>(limits.window - elapsed, limits.quiet_gap);
    std::optional<ChangeRecord> next;
    const ReceiveStatus status = receiver.receive_for(wait, next);
    if (status == ReceiveStatus::TimedOut) break;
    // What was collected is still delivered as a burst.
    if (status == ReceiveStatus::Disconnected) {
      result.disconnected = true;
      break;
    }
    if (!burst.fits(*next)) {
      pending = std::move(next);
      break;
    }
    burst.push(std::move(*next));
  }
  // Nothing may be pushed after this, since the lookup still holds indexes into the entries moved
  // out.
  result.entries = burst.take_entries();
  return result;
}

}  // namespace zorvid::serve
