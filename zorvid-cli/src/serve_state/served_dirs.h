// served_dirs.h: the two directories a server was started on, its source root and its index
// directory, as they were then. Both are held open for the life of the server, so that neither
// inode number can be handed to a directory made in its place, and their device and inode are
// kept. A server whose root was renamed or removed would answer from the tree now at the old
// path (or from nothing); one whose index directory was removed would publish into a directory
// that a second server may own by then, with no lock between the two. Every request before it
// is answered, the watcher before the events it received and at its idle tick, the accepting
// thread every second, and every stale check and publication ask still_in_place() first; the
// first time either path names another directory (or nothing), the server is asked to stop,
// and from then on the answer stays no. A check is two stat calls.
//
// Thread safety: start() and on_lost() run before the server's threads; the rest may be called
// from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/mapped_file.h"

namespace zorvid::serve {

class ServedDirs {
 public:
  // Opens both directories and records what they are; the error number of the first that
  // cannot be opened or inspected. Until it succeeds every check answers yes (states built
  // without a server, as tests build them, have nothing to compare).
  int start(const std::filesystem::path& root, const std::filesystem::path& index_dir);

  // What to do, once, when either directory is found replaced: wake the server so that it
  // stops. Called on the thread that found it, without a lock of the server state held.
  void on_lost(std::function<void()> stop);

  // Whether both paths still name the directories of start(). On the first no, prints why
  // (the path and what became of it: removed, moved to where, replaced by what) and runs the
  // on_lost action.
  bool still_in_place();

  // Removes the entry `name` of the index directory the server started on, through the
  // directory it holds open: wherever that directory went, and whatever now lies at its old
  // path, only the server's own entry is removed. Errors are ignored.
  void remove_own_entry(const std::string& name) const;

  // Why the server was asked to stop; none while both are in place.
  std::optional<std::string> lost_reason() const;

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
  };
  static bool names(const std::filesystem::path& path, const Identity& identity);
  void lose(std::string reason);

  bool started_ = false;
  std::filesystem::path root_;
  std::filesystem::path index_dir_;
  zorvid_core::ScopedFd root_fd_;
  zorvid_core::ScopedFd index_fd_;
  Identity root_id_;
  Identity index_id_;
  std::function<void()> stop_;
  std::atomic<bool> lost_{false};
  mutable std::mutex reason_mutex_;
  std::optional<std::string> reason_;
};

}  // namespace zorvid::serve
