// inotify_watcher.h: the server's native file-system watcher over Linux inotify. One watch per
// directory, never recursive, and only on a directory reached without following a symbolic link
// in any component of its path: a link swapped in on the way would otherwise land the watch on
// a directory anywhere. A name that comes to hold another directory (the one watched was moved
// away, replaced, mounted over) has the old directory's watch ended as the new one is watched,
// so no watch outlives its place in the tree. A thread of its own reads the inotify descriptor
// and hands every notification, turned into a ChangeRecord, or every failure, as a WatchError,
// to the event handler given at creation; the handler runs on that thread and must not block.
// Given a root, the thread also follows the mount table (mount_table.h) and reports a file
// system mounted or unmounted below the root as a creation of its mount point: what is there
// now is new. Dropping the watcher stops its thread (after the handler call in progress),
// closes the descriptor and so ends every watch.
//
// drain() lets another thread (a search) take in at once what the kernel has queued: the
// notifications of every change made before the call, handed to the handler before it returns.
//
// Thread safety: watch, unwatch, watch_count and drain may be called from any thread at the same
// time as the reader thread runs; a mutex guards the table of watch descriptors, and another one
// lets one thread at a time read the descriptor and hand what it read to the handler, so the
// handler sees the notifications in the kernel's order, one call at a time. The watcher must not
// be dropped from inside its own handler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "base/mapped_file.h"
#include "serve_watch/mount_table.h"

namespace zorvid::serve {

enum class ChangeKind { Any, Access, Create, Modify, Remove, Other };
// What a modification changed; Name is a rename (the old or the new name).
enum class ModifyKind { Any, Data, Metadata, Name, Other };

struct ChangeRecord {
  ChangeKind kind = ChangeKind::Any;
  ModifyKind modify = ModifyKind::Any;  // for kind Modify
  std::vector<std::filesystem::path> paths;
  bool rescan = false;  // notifications were lost: the tree must be looked at again
};

struct WatchError {
  enum class Kind { Io, WatchLimit, PathNotFound, WatchNotFound };
  Kind kind = Kind::Io;
  int os_error = 0;  // for Io: the errno
  std::string text;  // what users see
};

using WatchEvent = std::variant<ChangeRecord, WatchError>;
using WatchEventHandler = std::function<void(WatchEvent&&)>;

// The errno of a failed inotify call as a WatchError: ENOSPC from adding a watch is the
// per-user watch limit, ENOENT a missing path, everything else an I/O error with its number.
WatchError watch_error_from_errno(int error, bool adding_watch);

// The record of one inotify notification with `mask` about `path`; none for notifications that
// carry nothing to report (IN_IGNORED). IN_UNMOUNT (the file system that held `path` went away)
// is a creation of `path`: whatever is found there now is new.
std::optional<ChangeRecord> change_record_of(std::uint32_t mask, std::filesystem::path path);

class InotifyWatcher {
 public:
  // Creates the inotify instance and starts the reader thread; with `mounts_below`, the thread
  // reports the mounts and unmounts below that directory too (none are when the mount table
  // cannot be read).
  static zorvid_core::Expected<std::shared_ptr<InotifyWatcher>, WatchError> create(
      WatchEventHandler handler, std::optional<std::filesystem::path> mounts_below = std::nullopt);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches the entries of `dir` (not its subdirectories' entries). Watching a directory again
  // keeps its one watch. A symbolic link in any component of `dir` fails as ENOTDIR: no
  // directory is reached there.
  std::optional<WatchError> watch(const std::filesystem::path& dir);
  // Watches `dir` as watch() does, and tells whether it was watched already as the very
  // directory now found there (the kernel answers the descriptor it holds for a directory it
  // watches). False for a directory that took the place of the one watched under that name, or
  // one not watched before: from now on its own watch reports under that name, and the watch of
  // the directory that was there ends.
  zorvid_core::Expected<bool, WatchError> rewatch(const std::filesystem::path& dir);
  // Ends the watch of `dir`; WatchNotFound when it has none.
  std::optional<WatchError> unwatch(const std::filesystem::path& dir);
  std::size_t watch_count() const;
  // Reads what the kernel has queued for this watcher now and hands it to the handler on the
  // calling thread (after the reader thread has handed over what it read before); returns once
  // that is done. Notifications queued after the call began may be handed over too.
  void drain();

 private:
  InotifyWatcher(zorvid_core::ScopedFd inotify, zorvid_core::ScopedFd wake,
                 WatchEventHandler handler, std::optional<MountTable> mounts);
  void read_loop();
  // Reads and hands over up to `budget` bytes of queued notifications (fewer when the queue
  // runs dry first); false when the descriptor failed (reported to the handler). Called with
  // read_mutex_ held.
  bool read_queued(std::size_t budget);
  void dispatch(const char* buffer, std::size_t length);
  void report_mount_changes();
  // Forgets `dir` as a name of the watch `wd`, and ends the watch once no name is left; the
  // errno of that end, or 0. Called with mutex_ held.
  int drop_name(int wd, const std::filesystem::path& dir);

  zorvid_core::ScopedFd inotify_;
  zorvid_core::ScopedFd wake_;  // an eventfd written once to stop the reader thread
  WatchEventHandler handler_;
  std::optional<MountTable> mounts_;  // used with read_mutex_ held
  // Held by whoever reads the descriptor and hands what it read over, with what it reads into.
  std::mutex read_mutex_;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);  // events are copied out of it
  bool failed_ = false;  // a read failed: the descriptor is read no more
  mutable std::mutex mutex_;
  // The names of each watched directory: one, or more where a directory of the tree is
  // mounted at another too (each name reports its events).
  std::unordered_map<int, std::vector<std::filesystem::path>> dir_of_;
  std::unordered_map<std::string, int> descriptor_of_;
  std::thread reader_;
};

}  // namespace zorvid::serve
