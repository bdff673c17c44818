/*
 * Takes flock locks on an index directory, shared or exclusive, by polling without blocking until
 * a deadline. Both entry points run one retry loop, which hands its descriptor to the returned
 * lock on success and otherwise yields an unheld lock, marked busy only when the wait ran out. A
 * publisher's waits can also be charged to a shared budget, which later acquisitions then draw on.
 */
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
    // The deadline is checked after an attempt, so zero patience still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return IndexDirLock::timed_out();
    std::this_thread::sleep_for(pause);
    // Pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 microseconds.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

IndexDirLock PublisherPatience::exclusive(const std::filesystem::path& index_dir) {
  const auto start = std::chrono::steady_clock::now();
  IndexDirLock lock = IndexDirLock::exclusive(index_dir, left_);
  // Truncated to whole milliseconds: with 30000 left, a wait of 1200.7 ms leaves 28800.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  left_ = lock.busy() ? std::chrono::milliseconds(0)
                      : std::max(std::chrono::milliseconds(0), left_ - waited);
  return lock;
}

IndexDirLock exclusive_lock(const std::filesystem::path& index_dir, PublisherPatience* patience) {
  return patience != nullptr ? patience->exclusive(index_dir) : IndexDirLock::exclusive(index_dir);
}

}  // namespace zorvid_core
