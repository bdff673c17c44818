// test/OtherFileSystem.hpp: a directory on another file system than the test trees, for moves
// across devices. A small tmpfs is mounted for the test where the process may mount (root);
// otherwise /dev/shm serves when it is another file system. Without either, path() is empty and
// reason() says why; requireOrSkip() turns that into a skip with the reason printed (a failure in
// CI, CI=true, where the lane must not pass by testing less than it claims).
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace brenlo::core::test {

class OtherFileSystem {
 public:
  // `near` is a directory of the test trees; the other file system must not hold it.
  explicit OtherFileSystem(const std::filesystem::path& near) {
    static std::atomic<int> counter{0};
    const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    struct stat here {};
    if (::stat(near.c_str(), &here) != 0) {
      m_reason = "cannot stat " + near.string();
      return;
    }
    const std::filesystem::path mountPoint =
        std::filesystem::temp_directory_path() / ("ledrin-other-fs-" + suffix);
    std::error_code ignored;
    std::filesystem::create_directories(mountPoint, ignored);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=1777") ==
        0) {
      m_mountPoint = mountPoint;
      m_path = mountPoint;
      return;
    }
    m_reason = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    std::filesystem::remove(mountPoint, ignored);
    struct stat shm {};
    if (::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && shm.st_dev != here.st_dev) {
      m_path = std::filesystem::path("/dev/shm") / ("ledrin-other-fs-" + suffix);
      std::filesystem::remove_all(m_path, ignored);
      std::filesystem::create_directories(m_path, ignored);
      ::chmod(m_path.c_str(), 01777);
      return;
    }
    m_reason += ", and /dev/shm is no other file system";
  }
  ~OtherFileSystem() {
    std::error_code ignored;
    if (!m_mountPoint.empty()) {
      ::umount2(m_mountPoint.c_str(), MNT_DETACH);
      std::filesystem::remove(m_mountPoint, ignored);
    } else if (!m_path.empty()) {
      std::filesystem::remove_all(m_path, ignored);
    }
  }
  OtherFileSystem(const OtherFileSystem&) = delete;
  OtherFileSystem& operator=(const OtherFileSystem&) = delete;

  // The directory (writable by everyone), or empty.
  const std::filesystem::path& path() const { return m_path; }
  const std::string& reason() const { return m_reason; }

 private:
  std::filesystem::path m_mountPoint;
  std::filesystem::path m_path;
  std::string m_reason;
};

// In a test: `OtherFileSystem other(root_); OTHER_FILE_SYSTEM_OR_SKIP(other);`
#define OTHER_FILE_SYSTEM_OR_SKIP(other)                               \
  do {                                                                 \
    if ((other).path().empty()) {                                      \
      const char* ci = std::getenv("CI");                              \
      if (ci != nullptr && std::string(ci) == "true") {                \
        GTEST_FAIL() << "no second file system: " << (other).reason(); \
      }                                                                \
      GTEST_SKIP() << "no second file system: " << (other).reason();   \
    }                                                                  \
  } while (false)

}  // namespace brenlo::core::test
