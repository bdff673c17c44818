// queue_overflow.h: what the watcher owes for the records that its full queue made the event
// callback drop. A drop while nothing is owed makes one stale check owed; drops before that
// check begins add nothing to it, since its walk comes after their changes. A drop while the
// check runs may tell of a change that its walk has passed already: the record's paths are set
// aside (one entry per path, marked structural as a burst marks it) and handed to the event
// handling once the check is over, as the queue would have handed them. So a burst that the
// watcher reads more slowly than a stale check takes still costs one check, and nothing of it
// is lost. Past kMaxSetAsidePaths paths, or when notifications were lost without their paths
// (the kernel's own queue overflowed, the watcher failed), another check is owed instead.
//
// Thread safety: one per watcher, shared by the callback (the watcher's thread) and the worker.
// A mutex guards it, held for a few instructions, or to move the set-aside paths out; it is
// never held with another lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "serve_watch/inotify_watcher.h"
#include "serve_watch/watch_burst.h"

namespace zorvid::serve {

// As many paths as one burst holds.
inline constexpr std::size_t kMaxSetAsidePaths = 4096;

class QueueOverflow {
 public:
  // The callback: the full queue dropped `record`, a creation, modification or removal.
  void dropped(const ChangeRecord& record);
  // The callback: notifications were lost, and which paths they named is unknown.
  void lost();
  // Whether a stale check is owed.
  bool owed() const;
  // The worker, right before a stale check of the whole tree: that check pays what is owed,
  // and records dropped from now on are set aside. Answers whether a check was owed.
  bool begin_check();
  // The same when a check is owed; nothing, and false, otherwise.
  bool begin_owed_check();
  // The worker, once that check is over; `completed`: it brought the index in line (if not,
  // what it took stays owed). Answers the paths set aside while it ran, in path order.
  std::vector<CoalescedFsEvent> end_check(bool completed);

 private:
  mutable std::mutex mutex_;
  bool owed_ = false;
  bool checking_ = false;
  bool taken_ = false;  // the running check took an owed check
  std::map<std::filesystem::path, bool> set_aside_;
};

}  // namespace zorvid::serve
