// served_dirs.h: the two directories a server was started on, its source root and its index
// directory, as they were then. Both are held open for the life of the server, so that neither
// inode number can be handed to a directory made in its place, and their device and inode are
// kept. A server whose root was renamed or removed would answer from the tree now at the old
// path (or from nothing); one whose index directory was removed would publish into a directory
// that a second server may own by then, with no lock between the two. Every request before it
// is answered, the watcher before the events it received and at its idle tick, the accepting
// thread every second, and every stale check and publication ask first; the first time either
// path is found removed, moved or replaced (it names nothing, ENOENT or ENOTDIR, or another
// device and inode), the server is asked to stop, and from then on the answer stays no. A
// path that cannot be inspected for another reason (a permission taken away for a moment, an
// I/O error, a network file system that does not answer) shows nothing of the kind: the
// server serves on, writes nothing there and checks again at its next tick. A check is two
// stat calls.
//
// Thread safety: start(), on_lost() and inspect_with() run before the server's threads; the
// rest may be called from any thread.
#pragma once

#include <sys/stat.h>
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
  // What a check finds.
  enum class Placement {
    InPlace,      // both paths name the directories of start()
    Unreachable,  // a path cannot be inspected now; nothing shows that it changed
    Lost,         // a path was removed, moved or replaced: the server stops
  };

  // Opens both directories and records what they are; the error number of the first that
  // cannot be opened or inspected. Until it succeeds every check answers yes (states built
  // without a server, as tests build them, have nothing to compare).
  int start(const std::filesystem::path& root, const std::filesystem::path& index_dir);

  // What to do, once, when either directory is found replaced: wake the server so that it
  // stops. Called on the thread that found it, without a lock of the server state held.
  void on_lost(std::function<void()> stop);

  // Where both paths stand now. The first Lost prints why (the path and what became of it:
  // removed, moved to where, replaced by what) and runs the on_lost action. The first
  // Unreachable of a spell prints which path and the error, and the first InPlace after it
  // prints that both can be checked again.
  Placement check();

  // Whether both paths are known to still name the directories of start(): what is read from
  // or written to them asks this, and waits for a later pass while the answer is no.
  bool still_in_place() { return check() == Placement::InPlace; }

  // Removes the entry `name` of the index directory the server started on, through the
  // directory it holds open: wherever that directory went, and whatever now lies at its old
  // path, only the server's own entry is removed. Errors are ignored.
  void remove_own_entry(const std::string& name) const;

  // Why the server was asked to stop; none while both are in place.
  std::optional<std::string> lost_reason() const;

  // The device and inode of the index directory held open since start(): what the server
  // tells its clients it serves. Nothing until start() succeeded.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::optional<Identity> index_dir_identity() const {
    if (!started_) return std::nullopt;
    return index_id_;
  }

  // The source root held open since start(), for opening files beneath it without a
  // descriptor of one's own; -1 until start() succeeded. Open for the life of this object.
  int root_fd() const { return started_ ? root_fd_.get() : -1; }

  // For this module's tests only: inspects the paths with `inspect` (stat's signature) instead
  // of stat, to meet the errors a local file system does not give at will.
  using Inspect = int (*)(const char* path, struct stat* st);
  void inspect_with(Inspect inspect) { inspect_ = inspect; }

 private:
  // What a look at one path finds; the error number with Unreachable.
  struct Look {
    Placement placement = Placement::InPlace;
    int error = 0;
  };
  Look look_at(const std::filesystem::path& path, const Identity& identity) const;
  void lose(std::string reason);
  void note_unreachable(const std::string& what, int error);
  void note_reachable();

  bool started_ = false;
  std::filesystem::path root_;
  std::filesystem::path index_dir_;
  zorvid_core::ScopedFd root_fd_;
  zorvid_core::ScopedFd index_fd_;
  Identity root_id_;
  Identity index_id_;
  std::function<void()> stop_;
  Inspect inspect_ = &::stat;
  std::atomic<bool> lost_{false};
  std::atomic<bool> unreachable_{false};
  mutable std::mutex reason_mutex_;
  std::optional<std::string> reason_;
};

}  // namespace zorvid::serve
