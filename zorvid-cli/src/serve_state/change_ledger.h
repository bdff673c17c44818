// change_ledger.h: the changes of the served tree that the server was told of and has not taken
// into its index yet, so that a search can read those files as they are now. The watcher's
// callback notes every path of a change before it queues the change; the worker settles a path
// once it has handled it (the path's change is then in the index), unless the path was noted
// again meanwhile; what the handling left undone (a file that could not be read, a file that
// keeps changing, an ignore-rules change) is noted again and stays. A whole-tree pass that
// completes settles everything noted before it began. A search first has the watcher hand over
// what the kernel has queued (every change made before the request: the kernel queues a change's
// notification before the call that made it returns), then reads the noted paths from the tree
// (snapshot()).
//
// A file that keeps changing while it is read (a log appended to without pause) is held: the
// worker takes it in by itself at most once per delay, which starts at 1 s and doubles up to
// kMaxChangingDelay while the file keeps changing, and forgets it once it is quiet. Meanwhile it
// stays noted, so searches read it as it is.
//
// Thread safety: every member may be called from any thread; one mutex guards the record, held
// for a few map operations (the copy of a snapshot at most). The drain runs outside it. Never
// held with another lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zorvid::serve {

// Beyond this many noted paths a note is not kept; the ledger then no longer knows every change
// until a whole-tree pass completes.
inline constexpr std::size_t kMaxNotedChanges = 262144;
inline constexpr std::chrono::seconds kMaxChangingDelay{64};

class ChangeLedger {
 public:
  using Clock = std::chrono::steady_clock;

  struct Change {
    std::filesystem::path path;  // absolute
    bool structural = false;     // created or renamed: a directory there is new
    friend bool operator==(const Change&, const Change&) = default;
  };

  // What a search reads from the tree: the noted changes in path order, and whether they are
  // every change made before the snapshot (false without a native watcher to drain, and once
  // notes were lost or not kept, until a whole-tree pass completes).
  struct Snapshot {
    std::vector<Change> changes;
    bool complete = true;
  };

  // Notes a change of each path (the callback, before it queues the change; or whoever leaves
  // the change of a path not taken in).
  void note(const std::vector<std::filesystem::path>& paths, bool structural);
  void note(const std::filesystem::path& path, bool structural = false);
  // Notifications were lost and their paths are unknown.
  void lost();

  // The mark of everything noted so far, taken before a handling or a whole-tree pass begins.
  std::uint64_t mark() const;
  // The change of `path` noted up to `mark` is in the index, handled as a creation or rename
  // (`structural`) or as a modification. A creation noted and handled as a modification only
  // stays: a directory that came in is not looked into by a modification's handling.
  void settle(const std::filesystem::path& path, std::uint64_t mark, bool structural);
  // A whole-tree pass that began at `mark` completed: everything noted up to it is in the index,
  // and what was lost before it no longer matters.
  void settle_through(std::uint64_t mark);

  // The file at `path` kept changing while it was read: it stays noted, and its events are held
  // until it is due again, after a delay that doubles with each such read in a row.
  void keep_changing(const std::filesystem::path& path, Clock::time_point now);
  // Whether an event of `path` waits for the file's due time instead of being handled now.
  bool held(const std::filesystem::path& path, Clock::time_point now) const;
  // The held files whose time has come and that are still noted, to be handled now; each stays
  // held for its delay again from now. A due file that is no longer noted is quiet and
  // forgotten.
  std::vector<Change> take_due(Clock::time_point now);
  // When the next held file is due; none while none is held.
  std::optional<Clock::time_point> next_due() const;

  // The watcher attaches what hands its kernel queue over to the callback; nothing is
  // attached without a native watcher.
  void attach_drain(std::function<void()> drain);
  // Hands over what the kernel has queued (through the attached drain, outside the mutex), then
  // copies the noted changes.
  Snapshot snapshot();

 private:
  struct Noted {
    std::uint64_t mark = 0;
    bool structural = false;
  };
  struct Changing {
    Clock::time_point due;
    unsigned streak = 0;  // reads in a row that found it changing
  };

  // Notes one path; the caller holds mutex_.
  void note_locked(const std::filesystem::path& path, bool structural);

  mutable std::mutex mutex_;
  std::uint64_t next_mark_ = 0;
  std::map<std::filesystem::path, Noted> noted_;
  std::map<std::filesystem::path, Changing> changing_;
  // The mark at which notes were first lost since the last complete pass; 0 when none were.
  std::uint64_t lost_at_ = 0;
  std::shared_ptr<const std::function<void()>> drain_;
};

// The delay before a file that kept changing in `streak` reads in a row is read again: 1 s,
// 2 s, 4 s, ... up to kMaxChangingDelay.
std::chrono::seconds changing_delay(unsigned streak);

}  // namespace zorvid::serve
