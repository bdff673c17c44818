// inotify_watches.h: the directories a process holds inotify watches on, as the kernel shows
// them in /proc/PID/fdinfo ("inotify wd:1 ino:1c0a8 sdev:800001 mask:..."), so that a test can
// tell what is watched and where, whatever the watcher itself believes. Header-only so that
// unit and end-to-end tests share it.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zorvid_test {

// A directory as device and inode number.
using InodeId = std::pair<std::uint64_t, std::uint64_t>;

// The device and inode of each watch of every inotify descriptor of process `pid` (0: this
// process), one entry per watch.
inline std::vector<InodeId> inotify_watched_inodes(pid_t pid = 0) {
  namespace fs = std::filesystem;
  const fs::path fdinfo =
      fs::path("/proc") / (pid == 0 ? std::string("self") : std::to_string(pid)) / "fdinfo";
  std::vector<InodeId> watched;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(fdinfo, ec)) {
    std::ifstream lines(entry.path());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("inotify wd:")) continue;
      const std::size_t ino = line.find(" ino:");
      const std::size_t sdev = line.find(" sdev:");
      if (ino == std::string::npos || sdev == std::string::npos) continue;
      const std::uint64_t inode = std::stoull(line.substr(ino + 5), nullptr, 16);
      // The kernel's own device number: 12 bits of major above 20 bits of minor.
      const std::uint64_t kdev = std::stoull(line.substr(sdev + 6), nullptr, 16);
      watched.emplace_back(
          makedev(static_cast<unsigned>(kdev >> 20), static_cast<unsigned>(kdev & 0xfffff)), inode);
    }
  }
  return watched;
}

// The device and inode of `dir` itself (not following a link); {0, 0} when it cannot be read.
inline InodeId inode_of(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// The device and inode of every directory at and below `top`, links not followed.
inline std::set<InodeId> directory_inodes(const std::filesystem::path& top) {
  namespace fs = std::filesystem;
  std::set<InodeId> inodes;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(top, ec))) return inodes;
  inodes.insert(inode_of(top));
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) inodes.insert(inode_of(it->path()));
  }
  return inodes;
}

}  // namespace zorvid_test
