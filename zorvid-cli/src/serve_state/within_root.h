// within_root.h: reading files of the served tree without ever leaving it. open_within_root
// resolves a path beneath the root one component at a time with openat and O_NOFOLLOW, so no
// symbolic link, at the end or on the way, is followed (a link out of the tree can never be
// read), and a FIFO or device opens without blocking. Only the file itself is opened for
// reading: the directories on the way need search permission, not read permission. The
// per-file reindex, the directory rescan and the stale checks read through these. No state;
// safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "base/mapped_file.h"
#include "discovery/file_stamp.h"
#include "serve_state/io_failure.h"

namespace zorvid_core {
class IgnoreMatcher;
}

namespace zorvid::serve {

// Opens `path` (absolute, below the canonical `root`) read-only. Refusals of its own carry
// EINVAL: "path is outside the served root", "path has a non-literal component", "path is the
// root", "path component contains a NUL"; otherwise the failing open's error (ELOOP or ENOTDIR
// for a link on the way, ENOENT, EACCES, ...).
zorvid_core::Expected<zorvid_core::ScopedFd, IoFailure> open_within_root(
    const std::filesystem::path& root, const std::filesystem::path& path);

// True when `path` is `dir` or lies below it (whole components).
bool is_within(const std::filesystem::path& dir, const std::filesystem::path& path);

// The root-relative text of a path below `root` ("/" separators, invalid UTF-8 replaced, every
// backslash turned into "/"; the root itself is ""); none for a path outside the root.
std::optional<std::string> relative_text(const std::filesystem::path& root,
                                         const std::filesystem::path& path);

// Whether the watcher, the rescans and a search reading the changes not taken in yet pass over a
// root-relative path: a component equal to an excluded name (the last component only for a
// directory; "." and ".." are passed over), or a path the ignore matcher ignores.
bool should_skip_watcher_entry(std::string_view rel, const std::vector<std::string>& exclude,
                               const zorvid_core::IgnoreMatcher* matcher, bool is_dir);

// True when `dir` lies below `root` (or is the root) through real directories only.
bool is_contained_dir(const std::filesystem::path& root, const std::filesystem::path& dir);

// Whether an open or stat error proves that the path cannot be an indexable file: not found,
// not a directory, invalid input (every refusal of open_within_root) or ELOOP.
bool proves_ineligible(const IoFailure& error);

// The version of an open file, from fstat; the error's number on failure.
zorvid_core::Expected<zorvid_core::FileVersion, IoFailure> version_of(int fd);
// Whether fstat says regular file, and the size.
zorvid_core::Expected<struct statx, IoFailure> stat_of(int fd);

struct TooLarge {};
struct ReadFailed {};
using ReadOutcome = std::variant<std::string, TooLarge, ReadFailed>;

// Reads `fd` to its end into a buffer of initially `capacity` bytes; with a limit, at most
// limit + 1 bytes are read and more than `limit` gives TooLarge. Any read error is ReadFailed.
ReadOutcome read_within_limit(int fd, std::optional<std::uint64_t> limit, std::size_t capacity);

// Whether the file at `path` still holds exactly `bytes` as version `version`: reopened,
// compared in 64 KiB chunks with its version checked before and after, then opened once more
// (a file renamed over the name meanwhile fails that). Open and stat errors are returned.
zorvid_core::Expected<bool, IoFailure> file_still_has_bytes(const std::filesystem::path& root,
                                                            const std::filesystem::path& path,
                                                            const zorvid_core::FileVersion& version,
                                                            std::string_view bytes);

}  // namespace zorvid::serve
