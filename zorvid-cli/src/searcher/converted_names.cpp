/*
 * Finds regular files whose on-disk path equals the given text once path_text has converted each
 * entry name. Each level compares converted names with the front of the text, then recurses into
 * matching directories with the remainder. Hits are appended to the caller's vector under their
 * raw names, while the return value reports only a shortage.
 */
#include "searcher/converted_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/mapped_file.h"
#include "discovery/gitignore_rules.h"

namespace zorvid::search {

namespace {

// The error when it says the process is short of descriptors or memory for now, else 0.
int shortage(int code) {
  return code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS ? code : 0;
}

}  // namespace

int find_converted_names(int dir_fd, std::string_view text, const std::string& prefix,
                         std::vector<std::string>& found) {
  // The recursion passes an O_PATH descriptor, which cannot be read, so the directory is reopened
  // for listing.
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return shortage(errno);
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    // Saved first because close may overwrite errno.
    const int code = errno;
    ::close(list_fd);
    return shortage(code);
  }
  int short_of = 0;
  std::vector<std::pair<std::string, bool>> matches;  // entry name, whole path matched
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string converted = zorvid_core::path_text(name);
    // For text "a/b", entry "a" matches as a directory, leaving "b"; for "ab/c" it fails, as no
    // slash follows.
    if (text == converted) {
      matches.emplace_back(name, true);
    } else if (text.size() > converted.size() && text.starts_with(converted) &&
               text[converted.size()] == '/') {
      matches.emplace_back(name, false);
    }
  }
  const int fd = ::dirfd(dir);
  for (const auto& [name, whole] : matches) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The first shortage is kept and the loop continues, so found can hold hits even when the
      // result is nonzero.
      if (short_of == 0) short_of = shortage(errno);
      continue;
    }
    if (whole) {
      if (S_ISREG(st.st_mode)) found.push_back(prefix + name);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    // O_NOFOLLOW refuses an entry swapped for a symlink since the fstatat.
    const int child = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (child < 0) {
      if (short_of == 0) short_of = shortage(errno);
      continue;
    }
    const zorvid_core::ScopedFd owner(child);
    const std::string_view deeper = text.substr(zorvid_core::path_text(name).size() + 1);
    const int below = find_converted_names(child, deeper, prefix + name + "/", found);
    if (short_of == 0) short_of = below;
  }
  ::closedir(dir);
  return short_of;
}

}  // namespace zorvid::search
