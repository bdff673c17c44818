// evidence.h: what an index remembers about each indexed file, so that a later look can tell
// whether the file is still the one that was indexed: a stamp (whole-second mtime and size), a
// content identity (16 bytes of a BLAKE3 hash of the indexed bytes) and a full FileVersion.
// The builders collect it and the full build writes it as "filestamps.json"; the index server
// reads it at start-up and keeps one FileEvidence for its life.
//
// FileEvidence carries no lock: its owner guards it. The file functions take no lock either;
// "filestamps.json" is rewritten in place, so it must not be read while it is written.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "discovery/file_stamp.h"

namespace zorvid_core {

class ContentId {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  ContentId() = default;
  explicit ContentId(const Bytes& bytes) : bytes_(bytes) {}

  // The identity of the bytes that decode_for_index produced for a file: the first 16 bytes of
  // BLAKE3 over a fixed domain prefix followed by the bytes.
  static ContentId from_indexed_bytes(std::string_view bytes);
  // 32 lowercase hexadecimal digits; parse_hex accepts exactly that form.
  std::string to_hex() const;
  static std::optional<ContentId> parse_hex(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  friend bool operator==(const ContentId&, const ContentId&) = default;

 private:
  Bytes bytes_{};
};

class FileEvidence {
 public:
  template <typename T>
  using PathMap = std::unordered_map<std::string, T>;

  FileEvidence() = default;
  static FileEvidence from_stamps(PathMap<FileStamp> stamps);

  // Stores the stamp; the content identity when given (else drops the stored one); the version
  // when given, trusted and matching the stamp's mtime and size (else drops the stored one).
  void insert_verified(std::string path, FileStamp stamp, std::optional<ContentId> content_id,
                       std::optional<FileVersion> version);
  // The same without a version, so any stored version of the path is dropped.
  void insert(std::string path, FileStamp stamp, std::optional<ContentId> content_id);
  // Forgets the path; returns its stamp.
  std::optional<FileStamp> remove(const std::string& path);
  void clear();
  // The stored version while it is trusted and still matches the path's stamp; else nothing.
  const FileVersion* version(const std::string& path) const;
  std::optional<ContentId> content_id(const std::string& path) const;
  // Keeps exactly the paths for which `keep` returns true, in all three maps.
  void retain(const std::function<bool(const std::string&)>& keep);

  // Open members: the server reads and prunes them directly.
  PathMap<FileStamp> stamps;
  PathMap<ContentId> content_ids;
  PathMap<FileVersion> versions;
};

// index_dir/"filestamps.json". A file whose metadata cannot be obtained reads as empty
// evidence; a read failure or non-UTF-8 text is Io; anything that is not an object of entries
// (an entry lacks "mtime" or "size", repeats a member, or has the wrong types) is Json. A bad
// "c" or "v" of an entry only drops that identity or version.
Result<FileEvidence> read_file_evidence(const std::filesystem::path& index_dir);

// The evidence text: one compact JSON object of path -> {"mtime","size","c"?,"v"?} entries,
// paths in byte order. Paths without a stamp are not written.
std::string render_file_evidence(const FileEvidence& evidence);

// Writes index_dir/"filestamps.json" in one write, replacing an older file (which is unlinked
// rather than truncated). The directory is not created. Kinds Json and Io.
Result<void> write_file_evidence(const FileEvidence& evidence,
                                 const std::filesystem::path& index_dir);

// Deletes index_dir/"filestamps.json"; a missing file is success; other failures are Io.
Result<void> remove_file_evidence(const std::filesystem::path& index_dir);

// Parses one JSON text into a tree, refusing a key repeated inside an object at one of the
// strict depths (bit d for depth d; the outermost object is depth 1) with the Json error
// "duplicate field `{key}`"; elsewhere the last of repeated keys wins. Shared by the readers of
// the evidence and extra-path files.
Result<nlohmann::json> parse_json_strict(std::string_view text, unsigned strict_depths);

// "string \"x\"", "integer `3`", "map", ...: how a JSON value is named in a type error.
std::string json_type_text(const nlohmann::json& value);

}  // namespace zorvid_core
