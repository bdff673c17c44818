/*
 * Keeps noted paths in a map, each stamped from one growing counter, so that a handler that read
 * the counter first can later remove just what was noted up to then. A second map spaces out files
 * that keep changing; its entries outlive a settle and go when take_due() finds the path no longer
 * noted.
 */
#include "serve_state/change_ledger.h"

#include <algorithm>
#include <utility>

namespace zorvid::serve {

namespace fs = std::filesystem;

std::chrono::seconds changing_delay(unsigned streak) {
  std::chrono::seconds delay{1};
  // Stopping at the cap keeps a large streak from overflowing: streak 3 gives 4 s, 7 and above
  // give 64 s, and 0 gives 1 s like 1.
  for (unsigned i = 1; i < streak && delay < kMaxChangingDelay; ++i) delay *= 2;
  return std::min(delay, std::chrono::seconds(kMaxChangingDelay));
}

void ChangeLedger::note_locked(const fs::path& path, bool structural) {
  const std::uint64_t mark = ++next_mark_;
  auto found = noted_.find(path);
  // A path already noted is updated even when the map is full, since that adds no entry.
  if (found != noted_.end()) {
    found->second.mark = mark;
    found->second.structural = found->second.structural || structural;
    return;
  }
  if (noted_.size() >= kMaxNotedChanges) {
    if (lost_at_ == 0) lost_at_ = mark;
    return;
  }
  noted_.emplace(path, Noted{mark, structural});
}

void ChangeLedger::note(const std::vector<fs::path>& paths, bool structural) {
  std::lock_guard lock(mutex_);
  for (const fs::path& path : paths) note_locked(path, structural);
}

void ChangeLedger::note(const fs::path& path, bool structural) {
  std::lock_guard lock(mutex_);
  note_locked(path, structural);
}

void ChangeLedger::lost() {
  std::lock_guard lock(mutex_);
  const std::uint64_t mark = ++next_mark_;
  if (lost_at_ == 0) lost_at_ = mark;
}

std::uint64_t ChangeLedger::mark() const {
  std::lock_guard lock(mutex_);
  return next_mark_;
}

void ChangeLedger::settle(const fs::path& path, std::uint64_t mark, bool structural) {
  std::lock_guard lock(mutex_);
  auto found = noted_.find(path);
  // Noted at 3, handling begins at mark 3, noted again at 4: the settle with 3 leaves the path.
  if (found == noted_.end() || found->second.mark > mark) return;
  if (found->second.structural && !structural) return;
  noted_.erase(found);
}

void ChangeLedger::settle_through(std::uint64_t mark) {
  std::lock_guard lock(mutex_);
  std::erase_if(noted_, [&](const auto& entry) { return entry.second.mark <= mark; });
  if (lost_at_ != 0 && lost_at_ <= mark) lost_at_ = 0;
}

void ChangeLedger::keep_changing(const fs::path& path, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // The fresh mark keeps a settle that carries the mark from before the read from removing the
  // file.
  note_locked(path, false);
  Changing& changing = changing_[path];
  changing.streak += 1;
  changing.due = now + changing_delay(changing.streak);
}

bool ChangeLedger::held(const fs::path& path, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto found = changing_.find(path);
  // At the due time itself the file is no longer held, the same moment take_due() hands it out.
  return found != changing_.end() && now < found->second.due;
}

std::vector<ChangeLedger::Change> ChangeLedger::take_due(Clock::time_point now) {
  std::vector<Change> due;
  std::lock_guard lock(mutex_);
  for (auto it = changing_.begin(); it != changing_.end();) {
    if (now < it->second.due) {
      ++it;
      continue;
    }
    const auto noted = noted_.find(it->first);
    if (noted == noted_.end()) {
      // The streak goes too, so a file that starts changing again later begins at 1 s.
      it = changing_.erase(it);
      continue;
    }
    due.push_back(Change{it->first, noted->second.structural});
    // The streak is not raised here, only in keep_changing(): with streak 1, taken at 1 s, the
    // file is due at 2 s, or at 3 s if that read finds it changing.
    it->second.due = now + changing_delay(it->second.streak);
    ++it;
  }
  return due;
}

std::optional<ChangeLedger::Clock::time_point> ChangeLedger::next_due() const {
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> next;
  for (const auto& [path, changing] : changing_) {
    if (!next || changing.due < *next) next = changing.due;
  }
  return next;
}

void ChangeLedger::attach_drain(std::function<void()> drain) {
  std::lock_guard lock(mutex_);
  drain_ = drain ? std::make_shared<const std::function<void()>>(std::move(drain)) : nullptr;
}

ChangeLedger::Snapshot ChangeLedger::snapshot() {
  std::shared_ptr<const std::function<void()>> drain;
  {
    std::lock_guard lock(mutex_);
    // The shared pointer keeps the function alive while it runs, even if attach_drain() replaces
    // it meanwhile.
    drain = drain_;
  }
  // A drain may call note(), which locks the same mutex and would deadlock if it were held here.
  if (drain) (*drain)();
  Snapshot out;
  std::lock_guard lock(mutex_);
  out.complete = drain != nullptr && lost_at_ == 0;
  out.changes.reserve(noted_.size());
  for (const auto& [path, noted] : noted_) out.changes.push_back(Change{path, noted.structural});
  return out;
}

}  // namespace zorvid::serve
