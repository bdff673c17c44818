/*
 * Tracks under one mutex whether a stale check is owed and which paths were dropped while one
 * runs. Either begin method moves the debt into taken_; end_check must follow, restoring that debt
 * on failure and handing over the paths. If another check becomes owed meanwhile, the paths are
 * discarded, as its walk covers them.
 */
#include "serve_events/queue_overflow.h"

#include <utility>

namespace zorvid::serve {

void QueueOverflow::dropped(const ChangeRecord& record) {
  std::lock_guard lock(mutex_);
  if (!checking_) {
    owed_ = true;
    return;
  }
  if (owed_) return;  // another check follows this one anyway
  const bool structural = is_structural(record);
  for (const std::filesystem::path& path : record.paths) {
    auto entry = set_aside_.find(path);
    if (entry != set_aside_.end()) {
      entry->second = entry->second || structural;
      continue;
    }
    if (set_aside_.size() >= kMaxSetAsidePaths) {
      owed_ = true;
      set_aside_.clear();
      return;
    }
    set_aside_.emplace(path, structural);
  }
}

void QueueOverflow::lost() {
  std::lock_guard lock(mutex_);
  owed_ = true;
  set_aside_.clear();
}

bool QueueOverflow::owed() const {
  std::lock_guard lock(mutex_);
  return owed_;
}

bool QueueOverflow::begin_check() {
  std::lock_guard lock(mutex_);
  checking_ = true;
  taken_ = owed_;
  owed_ = false;
  return taken_;
}

bool QueueOverflow::begin_owed_check() {
  std::lock_guard lock(mutex_);
  if (!owed_) return false;
  checking_ = true;
  taken_ = true;
  owed_ = false;
  return true;
}

std::vector<CoalescedFsEvent> QueueOverflow::end_check(bool completed) {
  std::map<std::filesystem::path, bool> set_aside;
  {
    std::lock_guard lock(mutex_);
    checking_ = false;
    // A failed check restores only a debt it took; a debt added while it ran stays even when it
    // completed.
    if (!completed && taken_) owed_ = true;
    taken_ = false;
    // The swap leaves the map empty for the next check, and the list is then built without
    // blocking the callback.
    set_aside.swap(set_aside_);
  }
  std::vector<CoalescedFsEvent> paths;
  paths.reserve(set_aside.size());
  for (auto& [path, structural] : set_aside) paths.push_back({path, structural});
  return paths;
}

}  // namespace zorvid::serve
