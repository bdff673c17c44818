// test/TreeDescription.hpp (tests only): what a tree copy is compared by. A text per entry of a
// tree, links not followed, so that a copy and the tree `cp -a` made of the same source compare
// equal only when kinds, modes, link texts and contents all agree; and a source tree whose
// directories carry the modes a copy must keep.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace brenlo::core::test {

// Every entry below `dir` (links not followed): its relative path, kind, permission bits and
// content (a link's target text, a file's bytes, a device's number). A sorted text per entry.
inline std::vector<std::string> describeTree(const std::filesystem::path& dir) {
  std::vector<std::string> entries;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::filesystem::path& path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      entries.push_back(path.lexically_relative(dir).native() + " vanished");
      continue;
    }
    std::string text = path.lexically_relative(dir).native() + " ";
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      text += "link -> " + std::filesystem::read_symlink(path).native();
    } else if (S_ISDIR(st.st_mode)) {
      text += "directory " + mode;
    } else if (S_ISFIFO(st.st_mode)) {
      text += "fifo " + mode;
    } else if (S_ISSOCK(st.st_mode)) {
      text += "socket " + mode;
    } else if (S_ISCHR(st.st_mode)) {
      text += "char device " + mode + " " + std::to_string(st.st_rdev);
    } else {
      std::ifstream in(path, std::ios::binary);
      text += "file " + mode + " " +
              std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    entries.push_back(text);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A tree whose directories have the modes that matter: private ones with a private file, a
// read-only one that holds a file, set-group-id, sticky and search-only ones; the root 0750.
inline void makeTreeOfDirectoryModes(const std::filesystem::path& dir) {
  const std::pair<const char*, mode_t> directories[] = {
      {"private", 0700},  {"private/inner", 0700}, {"read-only", 0555},
      {"set-gid", 02750}, {"sticky", 01777},       {"search-only", 0711},
  };
  std::filesystem::create_directories(dir);
  for (const auto& [name, mode] : directories) std::filesystem::create_directories(dir / name);
  std::ofstream(dir / "private" / "inner" / "key") << "secret";
  std::filesystem::permissions(dir / "private" / "inner" / "key", std::filesystem::perms(0600));
  std::ofstream(dir / "read-only" / "kept.txt") << "kept";
  for (const auto& [name, mode] : directories) ::chmod((dir / name).c_str(), mode);
  ::chmod(dir.c_str(), 0750);
}

// The permission, set-id and sticky bits of the entry itself, as decimal text; "missing".
inline std::string modeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_mode & 07777) : "missing";
}

// Opens every directory below `dir` again, so that the fixture can remove it without root.
inline void openDirectoriesAgain(const std::filesystem::path& dir) {
  const std::string command = "chmod -R u+rwx '" + dir.string() + "' 2>/dev/null";
  EXPECT_GE(std::system(command.c_str()), 0);
}

}  // namespace brenlo::core::test
