// meta.h: IndexMeta, the record in "meta.json" of every index directory (format version, size,
// times, root, coverage, the hidden paths and the identity of the file table it belongs to),
// and read_file_table_id, which computes that identity. Builders create and save the record
// after files.bin is written; the search client, the status command and the index server load
// it. A plain value with no lock; the functions keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/blake3.h"
#include "base/error.h"
#include "discovery/visibility.h"

namespace zorvid_core {

// Which lookup.bin and index.bin a record describes: the size and the modification time
// (nanoseconds since the epoch) of each, which a publication's renames keep, and so does a copy
// that keeps times (cp -a, an archive that records nanoseconds); a file written anew, or
// touched, has another time. The inode is recorded too, since earlier versions of the program
// compare it (they read this record as it was), but is never compared here: no copy keeps it.
struct PostingsFileStamp {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  friend bool operator==(const PostingsFileStamp&, const PostingsFileStamp&) = default;
};
struct PostingsStamp {
  PostingsFileStamp lookup;
  PostingsFileStamp index;
  friend bool operator==(const PostingsStamp&, const PostingsStamp&) = default;
};

// What differs between the postings a record stamped and those found: "lookup.bin changed
// since the index was written", the same of "index.bin" or of "lookup.bin and index.bin";
// nothing when both files have the recorded size and modification time.
std::optional<std::string> postings_change(const PostingsStamp& recorded,
                                           const PostingsStamp& found);

// The stamp of an open file; Io when it cannot be examined.
Result<PostingsFileStamp> file_stamp(int fd);
// The stamps of index_dir/lookup.bin and index_dir/index.bin; nothing when either cannot be
// examined (a directory that holds no postings).
std::optional<PostingsStamp> read_postings_stamp(const std::filesystem::path& index_dir);

// Which directory a record's root is, beyond its text: the device, inode and birth time of the
// root when the index was written, and whether the index directory was the root's own
// ".zorvid" (or a staging directory inside it). A move keeps the identity (on one file system);
// a copy (cp -a, an archive) and a directory made anew in the root's place do not, the birth
// time telling a reused inode number apart where the file system keeps one. A bind mount shows
// the same directory with the same identity.
struct RootIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t birth_ns = 0;  // nanoseconds since the epoch; 0 where none is kept
  bool index_in_root = false;
  friend bool operator==(const RootIdentity&, const RootIdentity&) = default;
};

// The device, inode and birth time of the directory at `dir` (links followed); index_in_root
// is left false. Nothing when it cannot be examined or is not a directory.
std::optional<RootIdentity> read_dir_identity(const std::filesystem::path& dir);

// How far `found` (read_dir_identity) is shown to be the directory `recorded` names.
enum class DirectoryMatch {
  Different,  // another device or inode, or another birth time
  // The same device and inode where either side has no birth time: a directory made anew may
  // have got the inode number back, so this alone proves nothing.
  InodeOnly,
  Same,  // the same device, inode and birth time
};
DirectoryMatch match_directory(const RootIdentity& recorded, const RootIdentity& found);

struct IndexMeta {
  inline static constexpr std::uint32_t kVersion = 3;

  std::uint32_t version = kVersion;
  std::uint64_t num_files = 0;
  std::uint64_t num_trigrams = 0;
  std::uint64_t created_at = 0;  // seconds since the Unix epoch
  std::uint64_t updated_at = 0;  // seconds since the Unix epoch
  std::string root_path;         // empty for the server's empty index before its first build
  bool complete = true;          // false in the provisional record of a full build
  bool hidden_complete = false;  // dot-named paths covered and recorded in `visibility`
  PathVisibility visibility;
  std::optional<Blake3Hash> file_table_id;  // BLAKE3 of the files.bin beside it
  // The lookup.bin and index.bin beside it. Not a member of the format: absent in records of
  // earlier versions and of other writers, whose index the other members alone vouch for.
  std::optional<PostingsStamp> postings_stamp;
  // The root's identity when the index was written. Not a member of the format either: absent
  // in records of earlier versions and other writers, which are placed by root_path alone.
  std::optional<RootIdentity> root_identity;

  // A record for a new index: version 3, both times `now` in whole seconds (0 for a time before
  // the epoch), complete, not hidden-complete, no hidden paths, no file-table identity.
  static IndexMeta create(
      std::string root_path, std::uint64_t num_files, std::uint64_t num_trigrams,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Reads index_dir/meta.json. IndexNotFound ("index not found at <index_dir>") when its
  // metadata cannot be read, Io when it cannot be read or is not UTF-8, Json when the text is
  // not a record: strict reading, so a member given twice, a missing required member (the first
  // of version, num_files, num_trigrams, created_at, updated_at, root_path), a value of the
  // wrong type or range, or text after the value fails.
  static Result<IndexMeta> load(const std::filesystem::path& index_dir);

  // The record from its JSON text, read as load() reads the file.
  static Result<IndexMeta> parse(std::string_view text);

  // The file's text: indented JSON with the members in declaration order ("postings_stamp",
  // an array of the six numbers lookup inode, size, mtime_ns, then the same of index, and
  // "root_identity", an array of device, inode, birth_ns and 1 or 0 for index_in_root, each
  // only when present), no trailing newline. Json when a text member is not valid UTF-8.
  Result<std::string> render() const;

  // Writes index_dir/meta.json in one write, replacing any file there with a new one (mode
  // 0666 before the umask). The record written carries the stamp of the lookup.bin and
  // index.bin in index_dir when both are there (every writer saves the record after the
  // postings it describes), else the stamp it holds. Json when rendering fails, Io when
  // writing does; the directory is not created.
  Result<void> save(const std::filesystem::path& index_dir) const;

  friend bool operator==(const IndexMeta&, const IndexMeta&) = default;
};

// The file-table identity: the BLAKE3 hash of index_dir/files.bin, read in 64 KiB pieces. Io
// when the file cannot be opened or read.
Result<Blake3Hash> read_file_table_id(const std::filesystem::path& index_dir);

}  // namespace zorvid_core
