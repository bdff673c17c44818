/*
 * Compares paths with the root component by component, as text, and then opens or inspects what
 * lies below it one component at a time. The comparison touches no disk and resolves no "..", so
 * code that goes on to the file system checks each component first. Reading builds on the opened
 * descriptor: its version identifies the file, and a later check opens the path again and compares
 * version and bytes. Failures carry an errno value, from which a caller can tell a path that
 * cannot qualify from a passing trouble.
 */
#include "serve_state/within_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/error.h"
#include "discovery/gitignore.h"
#include "text/encoding.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

namespace {

IoFailure invalid(const char* text) { return IoFailure{EINVAL, text}; }

std::vector<fs::path> components_of(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& component : path) {
    if (!component.empty()) out.push_back(component);  // a trailing separator gives ""
  }
  return out;
}

// The components of `path` after `root`, compared whole; none when `path` is not below it.
std::optional<std::vector<fs::path>> components_below(const fs::path& root, const fs::path& path) {
  const std::vector<fs::path> prefix = components_of(root);
  std::vector<fs::path> all = components_of(path);
  // The size test comes first because std::equal would otherwise read past the end of a shorter
  // path. Whole components are compared, so with root /srv/root the path /srv/rootx/a is outside,
  // though its text starts the same.
  if (all.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), all.begin())) {
    return std::nullopt;
  }
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return all;
}

// A path such as root/dir/../../outside passes the textual prefix test, so ".." has to be refused
// here before the kernel can resolve it.
bool is_plain_name(const fs::path& component) {
  const std::string& text = component.native();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

}  // namespace

bool is_within(const fs::path& dir, const fs::path& path) {
  return components_below(dir, path).has_value();
}

std::optional<std::string> relative_text(const fs::path& root, const fs::path& path) {
  const auto components = components_below(root, path);
  if (!components) return std::nullopt;
  std::string out;
  for (const fs::path& component : *components) {
    if (!out.empty()) out += '/';
    out += component.native();
  }
  // Invalid UTF-8 is replaced and a backslash taken as a separator, as every server key is.
  out = zorvid_core::lossy_utf8_into(out, nullptr);
  // Different files can end up with the same text: a file named a\b and a file b in directory a
  // both give a/b.
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

zorvid_core::Expected<zorvid_core::ScopedFd, IoFailure> open_within_root(const fs::path& root,
                                                                         const fs::path& path) {
  const auto components = components_below(root, path);
  if (!components) return zorvid_core::unexpected(invalid("path is outside the served root"));
  for (const fs::path& component : *components) {
    if (!is_plain_name(component)) {
      return zorvid_core::unexpected(invalid("path has a non-literal component"));
    }
  }
  if (components->empty()) return zorvid_core::unexpected(invalid("path is the root"));
  // The directories on the way are only passed through: O_PATH needs their search permission
  // alone, so a directory that may be searched but not listed (mode 311) lets its files be read.
  const int root_fd = ::open(root.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY);
  if (root_fd < 0) return zorvid_core::unexpected(IoFailure::os(errno));
  // Holds the directory from which the next openat starts, so a rename of a parent already passed
  // cannot redirect the walk.
  zorvid_core::ScopedFd current(root_fd);
  for (std::size_t i = 0; i < components->size(); ++i) {
    const std::string& name = (*components)[i].native();
    // c_str() would end at the NUL, and openat would then open a different, shorter name.
    if (std::memchr(name.data(), '\0', name.size()) != nullptr) {
      return zorvid_core::unexpected(invalid("path component contains a NUL"));
    }
    // For dir/file.txt, dir gets the first set of flags and file.txt the second. O_PATH with
    // O_NOFOLLOW alone would return a descriptor of a link itself; O_DIRECTORY makes that fail.
    // The last component may still be a directory or a FIFO, so a caller that needs a regular file
    // must check the type on the descriptor.
    const int flags = i + 1 < components->size() ? O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                                                 : O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    const int fd = ::openat(current.get(), name.c_str(), flags);
    if (fd < 0) return zorvid_core::unexpected(IoFailure::os(errno));
    current = zorvid_core::ScopedFd(fd);
  }
  return current;
}

bool is_contained_dir(const fs::path& root, const fs::path& dir) {
  const auto components = components_below(root, dir);
  if (!components) return false;
  fs::path current = root;
  for (const fs::path& component : *components) {
    if (!is_plain_name(component)) return false;
    current /= component;
    struct stat st {};
    // lstat follows links in the leading part of a path, which is why each prefix is tested in
    // turn, starting from the top. The root itself is not tested.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

bool should_skip_watcher_entry(std::string_view rel, const std::vector<std::string>& exclude,
                               const zorvid_core::IgnoreMatcher* matcher, bool is_dir) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view component = rel.substr(start, last ? rel.size() - start : slash - start);
    // With "build" excluded, build/a.cc is skipped because build is not last, while a plain file
    // src/build is kept unless the matcher ignores it.
    if ((!last || is_dir) && component != "." && component != "..") {
      for (const std::string& name : exclude) {
        if (component == name) return true;
      }
    }
    if (last) break;
    start = slash + 1;
  }
  return matcher != nullptr && matcher->is_ignored(rel, is_dir);
}

// Other errors, such as EACCES or EIO, leave the question open: the file may still be there and
// indexable.
bool proves_ineligible(const IoFailure& error) {
  return error.code == ENOENT || error.code == ENOTDIR || error.code == EINVAL ||
         error.code == ELOOP;
}

zorvid_core::Expected<struct statx, IoFailure> stat_of(int fd) {
  auto metadata = zorvid_core::read_file_metadata_at(fd, "", false);
  if (!metadata) {
    // An error without a system number becomes EIO, so the code is never 0 and does not count as
    // proof of ineligibility.
    const int code = metadata.error().os_error() != 0 ? metadata.error().os_error() : EIO;
    return zorvid_core::unexpected(IoFailure::os(code));
  }
  return *metadata;
}

zorvid_core::Expected<zorvid_core::FileVersion, IoFailure> version_of(int fd) {
  auto metadata = stat_of(fd);
  if (!metadata) return zorvid_core::unexpected(metadata.error());
  return zorvid_core::file_version(*metadata);
}

ReadOutcome read_within_limit(int fd, std::optional<std::uint64_t> limit, std::size_t capacity) {
  // The one extra byte tells a file of exactly the limit from a longer one: with limit 6 a file of
  // 7 bytes fills the bound of 7 and is too large, with limit 7 it ends below the bound of 8. The
  // largest limit stays as it is, since adding 1 would wrap to 0 and nothing would be read.
  const std::uint64_t bound = !limit                                                ? UINT64_MAX
                              : *limit == std::numeric_limits<std::uint64_t>::max() ? *limit
                                                                                    : *limit + 1;
  std::string out;
  out.reserve(capacity);
  char chunk[65536];
  while (out.size() < bound) {
    const std::uint64_t want = std::min<std::uint64_t>(sizeof chunk, bound - out.size());
    const ssize_t n = ::read(fd, chunk, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailed{};
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  if (limit && out.size() > *limit) return TooLarge{};
  return out;
}

zorvid_core::Expected<bool, IoFailure> file_still_has_bytes(const fs::path& root,
                                                            const fs::path& path,
                                                            const zorvid_core::FileVersion& version,
                                                            std::string_view bytes) {
  auto file = open_within_root(root, path);
  if (!file) return zorvid_core::unexpected(file.error());
  auto before = version_of(file->get());
  if (!before) return zorvid_core::unexpected(before.error());
  // A different version answers without reading any content.
  if (!(*before == version)) return false;
  char chunk[65536];
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file->get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zorvid_core::unexpected(IoFailure::os(errno));
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // The length test catches a file that goes on after matching all of the bytes, and it keeps
    // total within bytes, as compare requires of its start position.
    if (total + got > bytes.size() ||
        bytes.compare(total, got, std::string_view(chunk, got)) != 0) {
      return false;
    }
    total += got;
  }
  // A file that ends early has matched in every chunk, so only the total shows that bytes are
  // missing.
  if (total != bytes.size()) return false;
  // Catches a write to this same file while it was being compared.
  auto after = version_of(file->get());
  if (!after) return zorvid_core::unexpected(after.error());
  if (!(*after == version)) return false;
  // The first descriptor stays on the old file after a rename, so only a new lookup by name shows
  // which file the path means now.
  auto again = open_within_root(root, path);
  if (!again) return zorvid_core::unexpected(again.error());
  auto current = version_of(again->get());
  if (!current) return zorvid_core::unexpected(current.error());
  return *current == version;
}

}  // namespace zorvid::serve
