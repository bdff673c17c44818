/*
 * Notices when a path given at start-up stops naming the directory held open for it, and asks for
 * the stop once. start() records the device and inode of both directories; check() inspects the
 * paths afresh, compares, and on a mismatch has the change put into words before lose() publishes
 * it. Two atomics carry the outcome from one check to the next: a loss is final, while an
 * unreachable spell ends at the first check that finds both paths in place.
 */
#include "serve_state/served_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "base/error.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

int ServedDirs::start(const fs::path& root, const fs::path& index_dir) {
  // Inspects the descriptor just opened, not the path a second time, so the identity kept is that
  // of the very directory held, even if the path changes in between.
  const auto open_dir = [](const fs::path& path, zorvid_core::ScopedFd& fd, Identity& id) {
    const int opened = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return errno;
    fd = zorvid_core::ScopedFd(opened);
    struct stat st {};
    if (::fstat(opened, &st) != 0) return errno;
    id = Identity{st.st_dev, st.st_ino};
    return 0;
  };
  if (const int error = open_dir(root, root_fd_, root_id_); error != 0) return error;
  if (const int error = open_dir(index_dir, index_fd_, index_id_); error != 0) return error;
  root_ = root;
  index_dir_ = index_dir;
  // Set last: when the second directory fails to open, started_ stays false, so check() still
  // answers InPlace and root_fd() gives -1 although root_fd_ is already filled.
  started_ = true;
  return 0;
}

void ServedDirs::on_lost(std::function<void()> stop) { stop_ = std::move(stop); }

// Only a path that names nothing (or runs through a non-directory) shows the directory gone;
// any other error (EACCES, EIO, ESTALE, ETIMEDOUT, ...) says only that it cannot be told now.
ServedDirs::Look ServedDirs::look_at(const fs::path& path, const Identity& identity) const {
  struct stat st {};
  if (inspect_(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return {Placement::Lost, error};
    return {Placement::Unreachable, error};
  }
  // stat follows symbolic links, so a link at the path that leads to the held directory compares
  // equal and counts as in place.
  const bool same =
      S_ISDIR(st.st_mode) && st.st_dev == identity.device && st.st_ino == identity.inode;
  return {same ? Placement::InPlace : Placement::Lost, 0};
}

namespace {

// Where the held directory is now: none once it was removed (or when that cannot be told).
std::optional<std::string> held_path_now(int held_fd) {
  struct stat st {};
  // A removed directory that is still held open has a link count of 0; its /proc link would still
  // give a path, the old one marked as deleted, so it must not be read as a move.
  if (::fstat(held_fd, &st) != 0 || st.st_nlink == 0) return std::nullopt;
  const std::string link = "/proc/self/fd/" + std::to_string(held_fd);
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  // readlink cuts a long target without an error and adds no terminator; a result that fills the
  // buffer may be incomplete and counts as unknown.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

// What became of `path`, which no longer names the directory held open as `held_fd`: "was
// removed", "was moved to `{}`", "was replaced by another directory (...)", and so on.
std::string change_at(const fs::path& path, int held_fd) {
  const std::optional<std::string> held_now = held_path_now(held_fd);
  struct stat st {};
  // lstat, unlike the stat of the check, sees the link itself: a dangling link at the path is
  // ENOENT to the check but is reported here as a symbolic link.
  if (::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) {
      return "can no longer be reached (" + zorvid_core::os_error_text(error) + ")";
    }
    if (held_now) return "was moved to `" + *held_now + "`";
    return "was removed";
  }
  const char* by = S_ISLNK(st.st_mode)   ? "a symbolic link"
                   : S_ISDIR(st.st_mode) ? "another directory"
                                         : "a file";
  const std::string held = held_now ? "the one this server started on is now `" + *held_now + "`"
                                    : "the one this server started on was removed";
  return std::string("was replaced by ") + by + " (" + held + ")";
}

}  // namespace

ServedDirs::Placement ServedDirs::check() {
  if (!started_) return Placement::InPlace;
  // A loss is final: putting the directory back does not turn the answer to InPlace again.
  if (lost_.load()) return Placement::Lost;
  // The root first: the default index directory lies inside it and goes with it.
  const Look root = look_at(root_, root_id_);
  if (root.placement == Placement::Lost) {
    lose("the source root `" + root_.string() + "` " + change_at(root_, root_fd_.get()) +
         "; stopping the server");
    return Placement::Lost;
  }
  if (root.placement == Placement::Unreachable) {
    note_unreachable("the source root `" + root_.string() + "`", root.error);
    return Placement::Unreachable;
  }
  const Look index = look_at(index_dir_, index_id_);
  if (index.placement == Placement::Lost) {
    lose("the index directory `" + index_dir_.string() + "` " +
         change_at(index_dir_, index_fd_.get()) + "; stopping the server without writing there");
    return Placement::Lost;
  }
  if (index.placement == Placement::Unreachable) {
    note_unreachable("the index directory `" + index_dir_.string() + "`", index.error);
    return Placement::Unreachable;
  }
  note_reachable();
  return Placement::InPlace;
}

void ServedDirs::remove_own_entry(const std::string& name) const {
  // The name must be relative, since unlinkat ignores the descriptor for an absolute path. Flags
  // of 0 remove no directory.
  if (started_) (void)::unlinkat(index_fd_.get(), name.c_str(), 0);
}

std::optional<std::string> ServedDirs::lost_reason() const {
  std::lock_guard lock(reason_mutex_);
  return reason_;
}

void ServedDirs::lose(std::string reason) {
  {
    std::lock_guard lock(reason_mutex_);
    // Several threads can find the loss at the same time; the first to get the lock sets the
    // reason, the others neither print nor call stop_.
    if (reason_) return;
    reason_ = reason;
    // Stored after the reason and under its lock, so a thread that sees lost_ set also gets a
    // reason from lost_reason().
    lost_.store(true);
  }
  trace("[trace] " + reason + "\n");
  // Runs after the lock is released, so that the action may call lost_reason(), which takes the
  // same non-recursive mutex.
  if (stop_) stop_();
}

void ServedDirs::note_unreachable(const std::string& what, int error) {
  // exchange returns the old value, so one thread prints per spell; a different path or error
  // later in the same spell adds no line.
  if (unreachable_.exchange(true)) return;
  trace("[trace] warning: " + what + " cannot be checked (" + zorvid_core::os_error_text(error) +
        "); serving on, writing nothing there and checking again\n");
}

void ServedDirs::note_reachable() {
  if (!unreachable_.exchange(false)) return;
  trace("[trace] the source root and the index directory can be checked again: both in place\n");
}

}  // namespace zorvid::serve
