#include "serve_watch/inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

namespace {

// Names, contents, metadata and renames of a directory's entries; never a final link, and
// only a directory (a file in its place fails with ENOTDIR).
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK | IN_ONLYDIR;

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
  } else {
    record.kind = ChangeKind::Other;  // IN_MOVE_SELF, IN_UNMOUNT
  }
  return record;
}

zorvid_core::Expected<std::shared_ptr<InotifyWatcher>, WatchError> InotifyWatcher::create(
    WatchEventHandler handler) {
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return zorvid_core::unexpected(watch_error_from_errno(errno, false));
  zorvid_core::ScopedFd inotify_fd(inotify);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return zorvid_core::unexpected(watch_error_from_errno(errno, false));
  zorvid_core::ScopedFd wake_fd(wake);
  std::shared_ptr<InotifyWatcher> watcher(
      new InotifyWatcher(std::move(inotify_fd), std::move(wake_fd), std::move(handler)));
  try {
    watcher->reader_ = std::thread([raw = watcher.get()] { raw->read_loop(); });
  } catch (const std::system_error& e) {
    return zorvid_core::unexpected(watch_error_from_errno(e.code().value(), false));
  }
  return watcher;
}

InotifyWatcher::InotifyWatcher(zorvid_core::ScopedFd inotify, zorvid_core::ScopedFd wake,
                               WatchEventHandler handler)
    : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)) {}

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
  std::lock_guard lock(mutex_);
  const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kWatchMask);
  if (wd < 0) return zorvid_core::unexpected(watch_error_from_errno(errno, true));
  const auto before = descriptor_of_.find(dir.native());
  const bool same = before != descriptor_of_.end() && before->second == wd;
  // The kernel answers with the descriptor it already has for the same directory, also when
  // that directory was watched under another name (it was renamed since): the newer name wins.
  if (auto known = dir_of_.find(wd); known != dir_of_.end() && known->second != dir) {
    descriptor_of_.erase(known->second.native());
  }
  if (auto old = descriptor_of_.find(dir.native());
      old != descriptor_of_.end() && old->second != wd) {
    dir_of_.erase(old->second);
  }
  dir_of_[wd] = dir;
  descriptor_of_[dir.native()] = wd;
  return same;
}

std::optional<WatchError> InotifyWatcher::unwatch(const fs::path& dir) {
  std::lock_guard lock(mutex_);
  auto known = descriptor_of_.find(dir.native());
  if (known == descriptor_of_.end()) {
    return WatchError{WatchError::Kind::WatchNotFound, 0,
                      "no watch is registered for " + dir.string()};
  }
  const int wd = known->second;
  descriptor_of_.erase(known);
  dir_of_.erase(wd);
  if (::inotify_rm_watch(inotify_.get(), wd) != 0) return watch_error_from_errno(errno, false);
  return std::nullopt;
}

std::size_t InotifyWatcher::watch_count() const {
  std::lock_guard lock(mutex_);
  return dir_of_.size();
}

void InotifyWatcher::read_loop() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      handler_(watch_error_from_errno(errno, false));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      handler_(WatchError{WatchError::Kind::Io, 0, "the inotify descriptor failed"});
      return;
    }
    for (;;) {
      const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
      if (length < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          handler_(watch_error_from_errno(errno, false));
          return;
        }
        break;
      }
      if (length == 0) break;
      dispatch(buffer, static_cast<std::size_t>(length));
    }
  }
}

void InotifyWatcher::dispatch(const char* buffer, std::size_t length) {
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= length) {
    inotify_event event;
    std::memcpy(&event, buffer + offset, sizeof event);
    const char* name = buffer + offset + sizeof(inotify_event);
    offset += sizeof(inotify_event) + event.len;
    fs::path path;
    if (!(event.mask & IN_Q_OVERFLOW)) {
      std::lock_guard lock(mutex_);
      auto dir = dir_of_.find(event.wd);
      if (dir == dir_of_.end()) continue;  // a watch already ended
      path = dir->second;
      if (event.mask & IN_IGNORED) {
        // The kernel ended the watch (its directory is gone, or it was removed).
        descriptor_of_.erase(dir->second.native());
        dir_of_.erase(dir);
        continue;
      }
    }
    if (event.len > 0 && name[0] != '\0') path /= std::string(name, ::strnlen(name, event.len));
    if (auto record = change_record_of(event.mask, std::move(path))) handler_(std::move(*record));
  }
}

}  // namespace zorvid::serve
