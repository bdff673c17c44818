/*
 * Turns the kernel's mount table into a map from mount point to whole lines, and compares two such
 * maps to find what changed below a root. MountTable keeps one open descriptor and the last
 * reading: open() takes the first reading as the baseline, and each successful changes() call
 * reads again, compares, and makes the new reading the baseline. Parsing and comparing depend on
 * their arguments alone, so they also work on text that did not come from the kernel.
 */
#include "serve_watch/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "serve_state/within_root.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

namespace {

using Mounts = std::multimap<fs::path, std::string>;

// Undoes the kernel's escapes of a mountinfo field: "\040" for a space, "\011" a tab, "\012" a
// newline, "\134" a backslash. Any other backslash stays as it is.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs three characters after the backslash, so "\04" at the end of a field is
    // copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      bool octal = true;
      int value = 0;
      for (const char c : digits) {
        octal = octal && c >= '0' && c <= '7';
        value = value * 8 + (c - '0');
      }
      // Three octal digits reach 511, more than a byte holds: "\101" becomes "A", while "\777"
      // stays as written.
      if (octal && value < 256) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The fifth space-separated field of a line; none when the line has fewer.
std::optional<std::string_view> mount_point_field(std::string_view line) {
  std::size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    const std::size_t space = line.find(' ', start);
    if (space == std::string_view::npos) return std::nullopt;
    start = space + 1;
  }
  const std::size_t end = line.find(' ', start);
  // The fifth field must be followed by another space, so a line cut off inside its mount point is
  // dropped, not taken for a shorter path.
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return line.substr(start, end - start);
}

// The lines of `mounts` at `point`, as a set: their order in the table says nothing.
std::multiset<std::string> lines_at(const Mounts& mounts, const fs::path& point) {
  std::multiset<std::string> lines;
  auto [first, last] = mounts.equal_range(point);
  for (auto it = first; it != last; ++it) lines.insert(it->second);
  return lines;
}

}  // namespace

Mounts parse_mountinfo(std::string_view text) {
  Mounts mounts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const auto field = mount_point_field(line);
    if (!field) continue;
    const std::string point = unescape(*field);
    if (point.empty() || point.front() != '/') continue;
    mounts.emplace(fs::path(point), std::string(line));
  }
  return mounts;
}

std::vector<fs::path> changed_mount_points(const Mounts& before, const Mounts& after,
                                           const fs::path& root) {
  std::set<fs::path> points;
  for (const Mounts* mounts : {&before, &after}) {
    for (const auto& [point, line] : *mounts) {
      if (point != root && is_within(root, point)) points.insert(point);
    }
  }
  std::vector<fs::path> changed;
  for (const fs::path& point : points) {
    // Paths sort by component, so everything below a directory follows it directly, and the last
    // changed point is the only ancestor to check: "/srv/t/a", then "/srv/t/a/b", then "/srv/t/c".
    if (!changed.empty() && is_within(changed.back(), point)) continue;
    if (lines_at(before, point) != lines_at(after, point)) changed.push_back(point);
  }
  return changed;
}

std::optional<MountTable> MountTable::open(fs::path root) {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  MountTable table(zorvid_core::ScopedFd(fd), std::move(root));
  auto mounts = table.read();
  if (!mounts) return std::nullopt;
  table.mounts_ = std::move(*mounts);
  return table;
}

MountTable::MountTable(zorvid_core::ScopedFd fd, fs::path root)
    : fd_(std::move(fd)), root_(std::move(root)) {}

std::vector<fs::path> MountTable::changes() {
  auto mounts = read();
  if (!mounts) return {};
  std::vector<fs::path> changed = changed_mount_points(mounts_, *mounts, root_);
  mounts_ = std::move(*mounts);
  return changed;
}

std::optional<Mounts> MountTable::read() const {
  // A reading leaves the descriptor at the end of the table. Without the rewind the next one would
  // get no text, and every mount would look unmounted.
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return std::nullopt;
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // The text is parsed only once it is whole, since a chunk can end in the middle of a line.
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return parse_mountinfo(text);
}

}  // namespace zorvid::serve
