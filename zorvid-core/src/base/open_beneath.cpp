#include "base/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace zorvid_core {

namespace {

// Whether openat2 may resolve whole paths; cleared once the kernel turns the call down.
std::atomic<bool> g_openat2{true};

bool plain_names(std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return false;
  for (std::string_view rest = relative;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

int open_retrying(int dir_fd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Each directory on the way opened in turn, through no link; the last component with `flags`.
Expected<ScopedFd, int> open_component_by_component(int root_fd, std::string_view relative,
                                                    int flags) {
  ScopedFd dir;
  int at = root_fd;
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string part(relative.substr(0, slash));
    if (slash == std::string_view::npos) {
      const int fd = open_retrying(at, part.c_str(), flags);
      if (fd < 0) return unexpected(errno);
      return ScopedFd(fd);
    }
    const int next = open_retrying(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return unexpected(errno);
    dir = ScopedFd(next);
    at = next;
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace

Expected<ScopedFd, int> open_beneath(int root_fd, std::string_view relative, int flags) {
  if (!plain_names(relative)) return unexpected(EINVAL);
  flags |= O_NOFOLLOW;
  if (g_openat2.load(std::memory_order_relaxed)) {
    const std::string path(relative);
    open_how how{};
    how.flags = static_cast<__u64>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return ScopedFd(static_cast<int>(fd));
    const int err = errno;
    // ENOSYS, EPERM (a sandbox), EINVAL and E2BIG say the call cannot be used here at all;
    // EAGAIN and EXDEV answer this path only (a rename raced the lookup).
    if (err != ENOSYS && err != EPERM && err != EINVAL && err != E2BIG && err != EAGAIN &&
        err != EXDEV) {
      return unexpected(err);
    }
    if (err != EAGAIN && err != EXDEV) g_openat2.store(false, std::memory_order_relaxed);
  }
  return open_component_by_component(root_fd, relative, flags);
}

void allow_openat2_for_tests(bool allowed) { g_openat2.store(allowed, std::memory_order_relaxed); }

}  // namespace zorvid_core
