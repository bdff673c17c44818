// mount_table.h: the file systems mounted inside the served tree, as the mount table of the
// server's own mount namespace shows them. inotify says nothing when a file system is mounted
// over a directory of the tree or unmounted from it, yet the directory then holds other entries,
// and the walks of builds and stale checks, which cross mounts, see them. The kernel marks
// /proc/self/mountinfo with POLLPRI (and POLLERR) whenever the table changes; the inotify
// watcher polls it beside its own descriptor and reads the table anew at each mark.
//
// Thread safety: a MountTable belongs to one thread (the inotify watcher's reader).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mapped_file.h"

namespace zorvid::serve {

// The mount point of each line of a mountinfo text (its fifth field, with the kernel's octal
// escapes of space, tab, newline and backslash undone), with the whole line: two lines of one
// mount point differ whenever the file system there was replaced or remounted. Lines that do
// not parse are passed over.
std::multimap<std::filesystem::path, std::string> parse_mountinfo(std::string_view text);

// Of two readings of the table, the mount points strictly below `root` whose mounts differ,
// each only once and none below another of them (what is below is part of that one's change);
// in path order.
std::vector<std::filesystem::path> changed_mount_points(
    const std::multimap<std::filesystem::path, std::string>& before,
    const std::multimap<std::filesystem::path, std::string>& after,
    const std::filesystem::path& root);

class MountTable {
 public:
  // Opens the table of the server's mount namespace and reads it; none when /proc cannot give
  // it (no /proc mounted): mounts inside the tree are then seen by the next stale check only.
  static std::optional<MountTable> open(std::filesystem::path root);

  // The descriptor to poll for POLLPRI.
  int fd() const { return fd_.get(); }

  // Reads the table again and answers the mount points below the root whose mounts changed
  // since the last reading. A failed read answers none and keeps the last reading.
  std::vector<std::filesystem::path> changes();

 private:
  MountTable(zorvid_core::ScopedFd fd, std::filesystem::path root);
  std::optional<std::multimap<std::filesystem::path, std::string>> read() const;

  zorvid_core::ScopedFd fd_;
  std::filesystem::path root_;
  std::multimap<std::filesystem::path, std::string> mounts_;
};

}  // namespace zorvid::serve
