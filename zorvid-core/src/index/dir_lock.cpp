#include "index/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace zorvid_core {

IndexDirLock IndexDirLock::shared(const std::filesystem::path& index_dir,
                                  std::chrono::milliseconds patience) {
  return take(index_dir, LOCK_SH, patience);
}

IndexDirLock IndexDirLock::exclusive(const std::filesystem::path& index_dir,
                                     std::chrono::milliseconds patience) {
  return take(index_dir, LOCK_EX, patience);
}

IndexDirLock IndexDirLock::take(const std::filesystem::path& index_dir, int operation,
                                std::chrono::milliseconds patience) {
  ScopedFd fd(::open(index_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return IndexDirLock();
  // The holders keep the lock for a few renames or for one open of the index: short waits,
  // growing, until the patience runs out.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::chrono::microseconds pause{100};
  for (;;) {
    if (::flock(fd.get(), operation | LOCK_NB) == 0) return IndexDirLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return IndexDirLock();
    if (std::chrono::steady_clock::now() >= deadline) return IndexDirLock::timed_out();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

}  // namespace zorvid_core
