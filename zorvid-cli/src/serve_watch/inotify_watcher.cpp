#include "serve_watch/inotify_watcher.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

namespace {

// Names, contents, metadata and renames of a directory's entries; only a directory (a file in
// its place fails with ENOTDIR). Watches are added through the descriptor of the directory
// itself; a watch added by its path (no /proc to name the descriptor) never follows a final link.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

// Opens `dir` as a path-only descriptor, one component at a time from "/" (or the working
// directory), refusing a symbolic link in every component; the errno on failure.
zorvid_core::Expected<zorvid_core::ScopedFd, int> open_components_nofollow(const fs::path& dir) {
  const int start = ::open(dir.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (start < 0) return zorvid_core::unexpected(errno);
  zorvid_core::ScopedFd current(start);
  for (const fs::path& component : dir.relative_path()) {
    if (component.empty()) continue;  // a trailing separator
    const int next =
        ::openat(current.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return zorvid_core::unexpected(errno);
    current = zorvid_core::ScopedFd(next);
  }
  return current;
}

// Opens `dir` as a path-only descriptor reached without following any symbolic link: one
// openat2 call where the kernel has it, else component by component. A link on the way fails
// as ENOTDIR, as a file there does: no directory is reached by that path.
zorvid_core::Expected<zorvid_core::ScopedFd, int> open_directory_nofollow(const fs::path& dir) {
  int error = ENOSYS;
#ifdef SYS_openat2
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
  if (fd >= 0) return zorvid_core::ScopedFd(static_cast<int>(fd));
  error = errno;
#endif
  // A kernel without openat2, or a sandbox that refuses it, answers with errors no path gives.
  if (error == ENOSYS || error == EPERM || error == E2BIG || error == EINVAL) {
    auto opened = open_components_nofollow(dir);
    if (opened) return opened;
    error = opened.error();
  }
  return zorvid_core::unexpected(error == ELOOP ? ENOTDIR : error);
}

// Whether `name`, reached without following a link, is the directory open as `fd`.
bool names_same_directory(const fs::path& name, int fd) {
  auto other = open_directory_nofollow(name);
  if (!other) return false;
  struct stat mine {};
  struct stat theirs {};
  return ::fstat(fd, &mine) == 0 && ::fstat(other->get(), &theirs) == 0 &&
         mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

// Adds the watch of the directory open as `fd` (whose path is `dir`): through its /proc name,
// so that the watch lands on that very directory; by `dir` without following a final link when
// /proc is not there. The descriptor, or -1 with errno set.
int add_watch_of(int inotify, int fd, const fs::path& dir) {
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  const int wd = ::inotify_add_watch(inotify, by_descriptor.c_str(), kWatchMask);
  if (wd >= 0 || errno != ENOENT) return wd;
  return ::inotify_add_watch(inotify, dir.c_str(), kWatchMask | IN_DONT_FOLLOW);
}

}  // namespace

WatchError watch_error_from_errno(int error, bool adding_watch) {
  if (adding_watch && error == ENOSPC) {
    return {WatchError::Kind::WatchLimit, error, "the system limit on inotify watches was reached"};
  }
  if (error == ENOENT) {
    return {WatchError::Kind::PathNotFound, error, zorvid_core::os_error_text(error)};
  }
  return {WatchError::Kind::Io, error, zorvid_core::os_error_text(error)};
}

std::optional<ChangeRecord> change_record_of(std::uint32_t mask, fs::path path) {
  ChangeRecord record;
  if (mask & IN_Q_OVERFLOW) {
    record.kind = ChangeKind::Other;
    record.rescan = true;
    return record;
  }
  if (mask & IN_IGNORED) return std::nullopt;
  record.paths.push_back(std::move(path));
  if (mask & IN_CREATE) {
    record.kind = ChangeKind::Create;
  } else if (mask & (IN_DELETE | IN_DELETE_SELF)) {
    record.kind = ChangeKind::Remove;
  } else if (mask & IN_MODIFY) {
    record.kind = ChangeKind::Modify;
    record.modify = ModifyKind::Data;
  } else if (mask & IN_ATTRIB) {
    record.kind = ChangeKind::Modify;
    record.modify = ModifyKind::Metadata;
  } else if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
    record.kind = ChangeKind::Modify;
    record.modify = ModifyKind::Name;
  } else if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
    record.kind = ChangeKind::Access;
  } else if (mask & IN_UNMOUNT) {
    record.kind = ChangeKind::Create;
  } else {
    record.kind = ChangeKind::Other;  // IN_MOVE_SELF
  }
  return record;
}

zorvid_core::Expected<std::shared_ptr<InotifyWatcher>, WatchError> InotifyWatcher::create(
    WatchEventHandler handler, std::optional<fs::path> mounts_below) {
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return zorvid_core::unexpected(watch_error_from_errno(errno, false));
  zorvid_core::ScopedFd inotify_fd(inotify);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return zorvid_core::unexpected(watch_error_from_errno(errno, false));
  zorvid_core::ScopedFd wake_fd(wake);
  std::optional<MountTable> mounts;
  if (mounts_below) {
    mounts = MountTable::open(*mounts_below);
    if (!mounts) {
      trace(
          "[trace] warning: the mount table cannot be read (/proc/self/mountinfo); a file "
          "system mounted inside the tree is seen at the next stale check\n");
    }
  }
  std::shared_ptr<InotifyWatcher> watcher(new InotifyWatcher(
      std::move(inotify_fd), std::move(wake_fd), std::move(handler), std::move(mounts)));
  try {
    watcher->reader_ = std::thread([raw = watcher.get()] { raw->read_loop(); });
  } catch (const std::system_error& e) {
    return zorvid_core::unexpected(watch_error_from_errno(e.code().value(), false));
  }
  return watcher;
}

InotifyWatcher::InotifyWatcher(zorvid_core::ScopedFd inotify, zorvid_core::ScopedFd wake,
                               WatchEventHandler handler, std::optional<MountTable> mounts)
    : inotify_(std::move(inotify)),
      wake_(std::move(wake)),
      handler_(std::move(handler)),
      mounts_(std::move(mounts)) {}

InotifyWatcher::~InotifyWatcher() {
  if (reader_.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot block or fail short of overflow, which one write cannot reach.
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    reader_.join();
  }
}

std::optional<WatchError> InotifyWatcher::watch(const fs::path& dir) {
  auto watched = rewatch(dir);
  if (!watched) return watched.error();
  return std::nullopt;
}

zorvid_core::Expected<bool, WatchError> InotifyWatcher::rewatch(const fs::path& dir) {
  auto opened = open_directory_nofollow(dir);
  if (!opened) return zorvid_core::unexpected(watch_error_from_errno(opened.error(), true));
  std::lock_guard lock(mutex_);
  const int wd = add_watch_of(inotify_.get(), opened->get(), dir);
  if (wd < 0) return zorvid_core::unexpected(watch_error_from_errno(errno, true));
  const auto before = descriptor_of_.find(dir.native());
  if (before != descriptor_of_.end()) {
    if (before->second == wd) return true;
    // The name holds another directory now: the one watched under it went elsewhere (out of
    // the tree, or under a file system mounted over it), and its watch ends with its last name.
    // An error says the kernel ended it already.
    (void)drop_name(before->second, dir);
  }
  // The kernel answers with the descriptor it already has for the same directory, also when
  // that directory was watched under another name: a name it was renamed from is forgotten, one
  // that still reaches it (a directory of the tree bind-mounted at another) keeps reporting.
  std::vector<fs::path>& names = dir_of_[wd];
  std::erase_if(names, [&](const fs::path& other) {
    if (names_same_directory(other, opened->get())) return false;
    descriptor_of_.erase(other.native());
    return true;
  });
  names.push_back(dir);
  descriptor_of_[dir.native()] = wd;
  return false;
}

std::optional<WatchError> InotifyWatcher::unwatch(const fs::path& dir) {
  std::lock_guard lock(mutex_);
  auto known = descriptor_of_.find(dir.native());
  if (known == descriptor_of_.end()) {
    return WatchError{WatchError::Kind::WatchNotFound, 0,
                      "no watch is registered for " + dir.string()};
  }
  if (const int error = drop_name(known->second, dir); error != 0) {
    return watch_error_from_errno(error, false);
  }
  return std::nullopt;
}

int InotifyWatcher::drop_name(int wd, const fs::path& dir) {
  descriptor_of_.erase(dir.native());
  auto names = dir_of_.find(wd);
  if (names == dir_of_.end()) return 0;
  std::erase(names->second, dir);
  if (!names->second.empty()) return 0;
  dir_of_.erase(names);
  return ::inotify_rm_watch(inotify_.get(), wd) == 0 ? 0 : errno;
}

std::size_t InotifyWatcher::watch_count() const {
  std::lock_guard lock(mutex_);
  return dir_of_.size();
}

void InotifyWatcher::read_loop() {
  for (;;) {
    // The mount table always polls readable; a change of it shows as POLLPRI and POLLERR.
    pollfd fds[3] = {{inotify_.get(), POLLIN, 0},
                     {wake_.get(), POLLIN, 0},
                     {mounts_ ? mounts_->fd() : -1, POLLPRI, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      handler_(watch_error_from_errno(errno, false));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      handler_(WatchError{WatchError::Kind::Io, 0, "the inotify descriptor failed"});
      return;
    }
    std::lock_guard reading(read_mutex_);
    if (failed_) return;
    if (fds[2].revents & (POLLPRI | POLLERR)) report_mount_changes();
    // One buffer at a time, so that a drain waits for no more than one.
    if ((fds[0].revents & POLLIN) && !read_queued(buffer_.size())) return;
  }
}

void InotifyWatcher::drain() {
  std::lock_guard reading(read_mutex_);
  if (failed_) return;
  int queued = 0;
  if (::ioctl(inotify_.get(), FIONREAD, &queued) != 0 || queued <= 0) return;
  (void)read_queued(static_cast<std::size_t>(queued));
}

bool InotifyWatcher::read_queued(std::size_t budget) {
  std::size_t taken = 0;
  while (taken < budget) {
    const ssize_t length = ::read(inotify_.get(), buffer_.data(), buffer_.size());
    if (length < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      failed_ = true;
      handler_(watch_error_from_errno(errno, false));
      return false;
    }
    if (length == 0) return true;
    taken += static_cast<std::size_t>(length);
    dispatch(buffer_.data(), static_cast<std::size_t>(length));
  }
  return true;
}

void InotifyWatcher::dispatch(const char* buffer, std::size_t length) {
  std::size_t offset = 0;
  bool unmounted = false;
  while (offset + sizeof(inotify_event) <= length) {
    inotify_event event;
    std::memcpy(&event, buffer + offset, sizeof event);
    const char* name = buffer + offset + sizeof(inotify_event);
    offset += sizeof(inotify_event) + event.len;
    if (event.mask & IN_Q_OVERFLOW) {
      if (auto record = change_record_of(event.mask, {})) handler_(std::move(*record));
      continue;
    }
    std::vector<fs::path> dirs;
    {
      std::lock_guard lock(mutex_);
      auto names = dir_of_.find(event.wd);
      if (names == dir_of_.end()) continue;  // a watch already ended
      if (event.mask & IN_IGNORED) {
        // The kernel ended the watch (its directory is gone, or it was removed).
        for (const fs::path& dir : names->second) descriptor_of_.erase(dir.native());
        dir_of_.erase(names);
        continue;
      }
      dirs = names->second;
    }
    if ((event.mask & IN_UNMOUNT) && mounts_) {
      // Every watched directory of the file system reports it; the mount table tells once
      // which mount point it was.
      unmounted = true;
      continue;
    }
    const std::string entry =
        event.len > 0 ? std::string(name, ::strnlen(name, event.len)) : std::string();
    for (fs::path& path : dirs) {
      if (!entry.empty()) path /= entry;
      if (auto record = change_record_of(event.mask, std::move(path))) handler_(std::move(*record));
    }
  }
  if (unmounted) report_mount_changes();
}

void InotifyWatcher::report_mount_changes() {
  for (fs::path& point : mounts_->changes()) {
    // A file system mounted or unmounted there: the directory at the mount point is another
    // one now, with other entries, as a directory moved in over it would be.
    ChangeRecord record;
    record.kind = ChangeKind::Create;
    record.paths.push_back(std::move(point));
    handler_(std::move(record));
  }
}

}  // namespace zorvid::serve
