/*
 * Queries file metadata with statx and reduces the answer to a coarse stamp and a fuller version.
 * Both reductions work on a struct the caller already holds, so taking the two from one query
 * makes them describe the same state of the file. For storage, signed times are turned into a
 * distance from the epoch plus a side.
 */
#include "discovery/file_stamp.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace zorvid_core {

namespace {

constexpr unsigned kMetadataMask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;

FileTime file_time(const struct statx_timestamp& ts) { return FileTime{ts.tv_sec, ts.tv_nsec}; }

std::uint64_t whole_seconds_since_epoch(const struct statx& m) {
  // The mask is tested first because a file system may leave a field out. Seconds -2 with nanos
  // 5e8 gives 0, as the unsigned result cannot hold a time before the epoch.
  if ((m.stx_mask & STATX_MTIME) == 0 || m.stx_mtime.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(m.stx_mtime.tv_sec);
}

}  // namespace

bool FileVersion::is_trusted() const {
  return modified.has_value() && unix_part.has_value() && unix_part->change_nanos >= 0 &&
         unix_part->change_nanos < 1'000'000'000;
}

VersionTime to_version_time(const FileTime& t) {
  if (t.seconds >= 0) return VersionTime{false, static_cast<std::uint64_t>(t.seconds), t.nanos};
  // -1.5 s is stored as seconds -2 and nanos 5e8; its distance from the epoch is 1.5 s.
  if (t.nanos == 0) return VersionTime{true, static_cast<std::uint64_t>(-(t.seconds + 1)) + 1, 0};
  // Adding 1 before negating keeps the smallest int64 from overflowing. For -2 and 5e8 this gives
  // 1 second and 1e9 - 5e8 = 5e8 nanos.
  return VersionTime{true, static_cast<std::uint64_t>(-(t.seconds + 1)), 1'000'000'000u - t.nanos};
}

std::optional<PersistedVersion> FileVersion::persisted() const {
  if (!modified || !unix_part) return std::nullopt;
  PersistedVersion p;
  p.size = size;
  p.modified = to_version_time(*modified);
  if (created) p.created = to_version_time(*created);
  p.unix_part = unix_part;
  return p;
}

FileStamp file_stamp(const struct statx& metadata) {
  return FileStamp{whole_seconds_since_epoch(metadata), metadata.stx_size};
}

FileVersion file_version(const struct statx& metadata) {
  FileVersion v;
  v.mtime = whole_seconds_since_epoch(metadata);
  v.size = metadata.stx_size;
  // statx reports the device as two numbers; makedev packs them into the form that stat's st_dev
  // has.
  v.unix_part = UnixVersionPart{makedev(metadata.stx_dev_major, metadata.stx_dev_minor),
                                metadata.stx_ino, metadata.stx_ctime.tv_sec,
                                static_cast<std::int64_t>(metadata.stx_ctime.tv_nsec)};
  if (metadata.stx_mask & STATX_MTIME) v.modified = file_time(metadata.stx_mtime);
  if (metadata.stx_mask & STATX_BTIME) v.created = file_time(metadata.stx_btime);
  return v;
}

Result<struct statx> read_file_metadata_at(int dir_fd, const char* name, bool follow) {
  struct statx m {};
  int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  // Without this flag statx fails with ENOENT on an empty name.
  if (name[0] == '\0') flags |= AT_EMPTY_PATH;  // the open descriptor itself
  if (::statx(dir_fd, name, flags, kMetadataMask, &m) != 0) {
    return unexpected(Error::io_errno(errno));
  }
  return m;
}

Result<struct statx> read_file_metadata(const std::string& path, bool follow) {
  return read_file_metadata_at(AT_FDCWD, path.c_str(), follow);
}

}  // namespace zorvid_core
