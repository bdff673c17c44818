// watch_burst.h: the watcher worker's view of its queue. Notifications are taken in bursts: the
// first one waits up to a second, the rest are collected while they arrive at most 25 ms apart
// and for at most 100 ms after the first. A burst is coalesced per path (one entry per distinct
// path, in the order of first appearance, marked structural when any record for it was a
// creation or a rename) and holds at most 1024 records and 4096 paths; a record that would go
// beyond either limit starts the next burst, and a single record of more paths is split.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <vector>

#include "serve_watch/event_queue.h"
#include "serve_watch/inotify_watcher.h"

namespace zorvid::serve {

struct BurstLimits {
  std::size_t max_events = 1024;
  std::size_t max_paths = 4096;
  std::chrono::nanoseconds first_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds quiet_gap = std::chrono::milliseconds(25);
  std::chrono::nanoseconds window = std::chrono::milliseconds(100);
};

struct CoalescedFsEvent {
  std::filesystem::path path;
  bool structural = false;
  friend bool operator==(const CoalescedFsEvent&, const CoalescedFsEvent&) = default;
};

// Creations and renames can bring a new directory into the tree.
bool is_structural(const ChangeRecord& record);

class FsEventBurst {
 public:
  static FsEventBurst with_limits(ChangeRecord first, std::size_t max_events,
                                  std::size_t max_paths);
  // Counts the record; a creation, modification or removal adds its paths.
  void push(ChangeRecord record);
  // Whether `record` fits: fewer than max_events records so far, and its new paths within
  // max_paths.
  bool fits(const ChangeRecord& record) const;

  const std::vector<CoalescedFsEvent>& entries() const { return entries_; }
  std::vector<CoalescedFsEvent> take_entries() { return std::move(entries_); }
  std::size_t raw_events() const { return raw_events_; }

 private:
  std::vector<CoalescedFsEvent> entries_;
  std::unordered_map<std::string, std::size_t> lookup_;
  std::size_t raw_events_ = 0;
  std::size_t max_events_ = 0;
  std::size_t max_paths_ = 0;
};

using WatchQueue = BoundedQueue<ChangeRecord>;

struct BurstResult {
  enum class Kind { Quiet, Disconnected, Burst };
  Kind kind = Kind::Quiet;
  std::vector<CoalescedFsEvent> entries;
  bool disconnected = false;  // the queue's senders went away while the burst was collected
};

// Collects one burst; `pending` holds the record left over from the previous one and may
// receive the record that did not fit into this one.
BurstResult receive_watcher_burst(WatchQueue::Receiver& receiver,
                                  std::optional<ChangeRecord>& pending,
                                  const BurstLimits& limits = {});

}  // namespace zorvid::serve
