// inotify_watcher.h: the server's native file-system watcher over Linux inotify. One watch per
// directory, never recursive, never through a final symbolic link (IN_DONT_FOLLOW). A thread of
// its own reads the inotify descriptor and hands every notification, turned into a
// ChangeRecord, or every failure, as a WatchError, to the event handler given at creation; the
// handler runs on that thread and must not block. Dropping the watcher stops its thread (after
// the handler call in progress), closes the descriptor and so ends every watch.
//
// Thread safety: watch, unwatch and watch_count may be called from any thread at the same time
// as the reader thread runs; a mutex guards the table of watch descriptors. The watcher must not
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
// carry nothing to report (IN_IGNORED).
std::optional<ChangeRecord> change_record_of(std::uint32_t mask, std::filesystem::path path);

class InotifyWatcher {
 public:
  // Creates the inotify instance and starts the reader thread.
  static zorvid_core::Expected<std::shared_ptr<InotifyWatcher>, WatchError> create(
      WatchEventHandler handler);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches the entries of `dir` (not its subdirectories' entries). Watching a directory again
  // keeps its one watch.
  std::optional<WatchError> watch(const std::filesystem::path& dir);
  // Watches `dir` as watch() does, and tells whether it was watched already as the very
  // directory now found there (the kernel answers the descriptor it holds for a directory it
  // watches). False for a directory that took the place of the one watched under that name, or
  // one not watched before: from now on its own watch reports under that name.
  zorvid_core::Expected<bool, WatchError> rewatch(const std::filesystem::path& dir);
  // Ends the watch of `dir`; WatchNotFound when it has none.
  std::optional<WatchError> unwatch(const std::filesystem::path& dir);
  std::size_t watch_count() const;

 private:
  InotifyWatcher(zorvid_core::ScopedFd inotify, zorvid_core::ScopedFd wake,
                 WatchEventHandler handler);
  void read_loop();
  void dispatch(const char* buffer, std::size_t length);

  zorvid_core::ScopedFd inotify_;
  zorvid_core::ScopedFd wake_;  // an eventfd written once to stop the reader thread
  WatchEventHandler handler_;
  mutable std::mutex mutex_;
  std::unordered_map<int, std::filesystem::path> dir_of_;
  std::unordered_map<std::string, int> descriptor_of_;
  std::thread reader_;
};

}  // namespace zorvid::serve
