// path_index.h: "files-extra.bin", the files of a tree that the file table does not list
// (binary, unreadable, grown past the size limit) together with the generation's visibility
// data: the record of hidden dot-named paths, the identity of the "files.bin" it belongs to and
// whether hidden-path coverage is complete. With the file table it forms the filename index
// that listings and the search client's coverage check read.
//
// Layout, little-endian, no padding, no checksum:
//   version 1 (read only): "ZRVDXP01", u64 path count N, N path records
//   version 2:             "ZRVDXP02", u64 N, u64 header length L, L bytes of compact JSON
//                          (a FilenameVisibility), N path records
//   path record:           u32 length n, n bytes of UTF-8 ("/" separators, no terminator)
// The file ends exactly after the last record. No locks and no threads; the writer rewrites
// the file, so a reader at the same moment may find it corrupted.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "discovery/visibility.h"

namespace zorvid_core {

struct FilenameVisibility {
  PathVisibility paths;
  std::array<std::uint8_t, 32> file_table_id{};
  bool hidden_complete = false;

  // {"paths":{"hidden":{...}},"file_table_id":[...32 numbers...],"hidden_complete":bool}
  std::string to_compact_json() const;
  // Object form (members in any order, unknown ones skipped, "duplicate field `{}`" and
  // "missing field `{}`" errors) or the three values as an array; Json errors.
  static Result<FilenameVisibility> parse_json(std::string_view text);

  friend bool operator==(const FilenameVisibility&, const FilenameVisibility&) = default;
};

struct FilenameIndex {
  std::vector<std::string> extra_paths;          // in file order, as stored
  std::optional<FilenameVisibility> visibility;  // present for version 2
};

// IndexCorrupted "files-extra.bin: {message}", the form of every structural reader error.
Error corrupted(const std::string& message);

// Writes a version-2 file of `paths` with `header`; creates index_dir as needed and replaces
// an older file. Kinds Io, Json, IndexCorrupted ("path is too long for files-extra.bin ({}
// bytes)").
Result<void> write_paths(const std::filesystem::path& index_dir,
                         const std::vector<std::string>& paths, const FilenameVisibility& header);

Result<void> write_extra_paths_with_visibility(const std::filesystem::path& index_dir,
                                               const std::vector<std::string>& paths,
                                               const PathVisibility& visibility,
                                               const std::array<std::uint8_t, 32>& file_table_id,
                                               bool hidden_complete);

// Absent when the file's metadata cannot be obtained; Io, Json or IndexCorrupted otherwise.
Result<std::optional<FilenameIndex>> read_filename_index(const std::filesystem::path& index_dir);
Result<std::optional<std::vector<std::string>>> read_extra_paths(
    const std::filesystem::path& index_dir);

// Deletes the file; a missing file is success; other failures are Io.
Result<void> remove_extra_paths(const std::filesystem::path& index_dir);

}  // namespace zorvid_core
