// file_stamp.h: what the system remembers of one file's metadata to tell later whether the file
// is still the one it read. FileStamp (whole-second modification time and size) is cheap and
// coarse; FileVersion adds device, inode, change time and the exact modification and creation
// times. The walker takes both for every text file of a metadata walk; the index builders and
// the file evidence of an index keep them. Plain values, safe to copy between threads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace zorvid_core {

struct FileStamp {
  std::uint64_t mtime = 0;  // whole seconds since the epoch, truncated; 0 if unknown or earlier
  std::uint64_t size = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A point in time as seconds and nanoseconds since the epoch, normalised so that `nanos` is
// 0 to 999,999,999 and a time before the epoch has negative `seconds` (-1.5 s is -2 and 5e8).
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// The inode part of a version; present whenever the platform supplies it (always on Linux).
struct UnixVersionPart {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t change_seconds = 0;
  std::int64_t change_nanos = 0;

  friend bool operator==(const UnixVersionPart&, const UnixVersionPart&) = default;
};

// The distance of a time from the epoch and the side of it on which the time lies, as the
// evidence file stores it.
struct VersionTime {
  bool before_epoch = false;
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend bool operator==(const VersionTime&, const VersionTime&) = default;
};

// The stored form of a trusted FileVersion.
struct PersistedVersion {
  std::uint32_t schema = 1;
  std::string platform = "linux";
  std::uint64_t size = 0;
  VersionTime modified;
  std::optional<VersionTime> created;
  std::optional<UnixVersionPart> unix_part;

  friend bool operator==(const PersistedVersion&, const PersistedVersion&) = default;
};

struct FileVersion {
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  std::optional<UnixVersionPart> unix_part;
  std::optional<FileTime> modified;
  std::optional<FileTime> created;

  // Trusted: the exact modification time and the inode part are known (and the change time's
  // nanoseconds are in range). Only trusted versions are stored and compared later.
  bool is_trusted() const;
  // The stored form; absent unless trusted.
  std::optional<PersistedVersion> persisted() const;

  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The distance of `t` from the epoch, as stored.
VersionTime to_version_time(const FileTime& t);

// Values of one metadata query. A field the system did not report (its statx mask bit unset)
// becomes 0 or absent; nothing fails.
FileStamp file_stamp(const struct statx& metadata);
FileVersion file_version(const struct statx& metadata);

// Asks the system for the metadata of `path` (links followed when `follow`), with the fields
// file_stamp and file_version use. Fails with the operating-system error.
Result<struct statx> read_file_metadata(const std::string& path, bool follow);

// The same for `name` inside the open directory `dir_fd`; an empty name asks about `dir_fd`.
Result<struct statx> read_file_metadata_at(int dir_fd, const char* name, bool follow);

}  // namespace zorvid_core
