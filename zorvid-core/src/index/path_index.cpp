/*
 * Writes, reads and removes files-extra.bin, a list of paths stored beside the index. The writer
 * puts a JSON visibility header in front of the list; the reader also accepts the earlier layout
 * that has none. Reading loads the whole file and checks each length against the bytes left before
 * using it, so malformed data ends in an error that names the file. A file that does not exist is
 * a normal result, returned as an empty optional.
 */
#include "index/path_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/mapped_file.h"
#include "text/encoding.h"
#include "index/evidence.h"
#include "index/ondisk.h"

namespace zorvid_core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kExtraFile = "files-extra.bin";
constexpr char kMagicV1[] = "ZRVDXP01";
// Layout: 8 magic bytes, u64 path count, u64 JSON length, the JSON, then per path a u32 length and
// its bytes. Under the first magic there is no JSON part and the paths start at byte 16. Both
// arrays also hold a terminating NUL, hence the explicit length 8 wherever they are used.
constexpr char kMagicV2[] = "ZRVDXP02";

// Appends low byte first on any host: 258 becomes 02 01 and six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

// Starts at the highest byte and shifts down to the lowest. The cast to an unsigned byte keeps a
// char of 0x80 or more from being sign-extended over the other bits. The caller must have checked
// that 8 bytes exist at `at`.
std::uint64_t get_u64(const std::string& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// The four-byte counterpart, with the same duty on the caller to check the bounds.
std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

Result<std::array<std::uint8_t, 32>> read_table_id(const json& v) {
  std::array<std::uint8_t, 32> id{};
  if (!v.is_array()) {
    return unexpected(
        Error::json("invalid type: " + json_type_text(v) + ", expected an array of length 32"));
  }
  if (v.size() != 32) {
    return unexpected(Error::json("invalid length " + std::to_string(v.size()) +
                                  ", expected an array of length 32"));
  }
  for (std::size_t i = 0; i < 32; ++i) {
    // The type test comes first, so get() runs only on an unsigned integer; -1 and 1.0 are refused
    // by it. The range test stops 256, which the cast below would turn into 0.
    if (!v[i].is_number_unsigned() || v[i].get<std::uint64_t>() > 255) {
      return unexpected(Error::json("invalid value: " + json_type_text(v[i]) + ", expected u8"));
    }
    id[i] = static_cast<std::uint8_t>(v[i].get<std::uint64_t>());
  }
  return id;
}

}  // namespace

Error corrupted(const std::string& message) {
  return Error::index_corrupted(std::string(kExtraFile) + ": " + message);
}

// Builds the text by hand with a fixed member order, the same order in which parse_json reads the
// array form. The id is written as decimal numbers, so a byte FF appears as 255.
std::string FilenameVisibility::to_compact_json() const {
  std::string out = "{\"paths\":" + paths.to_compact_json() + ",\"file_table_id\":[";
  for (std::size_t i = 0; i < file_table_id.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(file_table_id[i]);
  }
  out += "],\"hidden_complete\":";
  out += hidden_complete ? "true" : "false";
  out += '}';
  return out;
}

Result<FilenameVisibility> FilenameVisibility::parse_json(std::string_view text) {
  // Repeated members are refused in the header object and in its "paths" object.
  auto parsed = parse_json_strict(text, (1u << 1) | (1u << 2));
  if (!parsed) return unexpected(parsed.error());
  const json& root = *parsed;
  // These point into `parsed`, so they are valid only while it lives. Both accepted forms fill
  // them, and the conversion below is shared.
  const json* paths = nullptr;
  const json* table_id = nullptr;
  const json* complete = nullptr;
  if (root.is_object()) {
    // Uses find() because operator[] on a const object requires the key to exist. All three
    // members are checked for presence before any value is converted, so a missing field is
    // reported ahead of a wrong type.
    auto get = [&](const char* name) -> const json* {
      auto it = root.find(name);
      return it == root.end() ? nullptr : &*it;
    };
    paths = get("paths");
    table_id = get("file_table_id");
    complete = get("hidden_complete");
    if (paths == nullptr) return unexpected(Error::json("missing field `paths`"));
    if (table_id == nullptr) return unexpected(Error::json("missing field `file_table_id`"));
    if (complete == nullptr) return unexpected(Error::json("missing field `hidden_complete`"));
  } else if (root.is_array()) {
    // The array form has no names, so position decides the meaning and the length must be exactly
    // 3.
    if (root.size() != 3) {
      return unexpected(Error::json("invalid length " + std::to_string(root.size()) +
                                    ", expected struct FilenameVisibility with 3 elements"));
    }
    paths = &root[0];
    table_id = &root[1];
    complete = &root[2];
  } else {
    return unexpected(Error::json("invalid type: " + json_type_text(root) +
                                  ", expected struct FilenameVisibility"));
  }
  FilenameVisibility out;
  auto visibility = PathVisibility::from_json(*paths);
  if (!visibility) return unexpected(visibility.error());
  out.paths = std::move(*visibility);
  auto id = read_table_id(*table_id);
  if (!id) return unexpected(id.error());
  out.file_table_id = *id;
  if (!complete->is_boolean()) {
    return unexpected(
        Error::json("invalid type: " + json_type_text(*complete) + ", expected a boolean"));
  }
  out.hidden_complete = complete->get<bool>();
  return out;
}

Result<void> write_paths(const fs::path& index_dir, const std::vector<std::string>& paths,
                         const FilenameVisibility& header) {
  std::error_code ec;
  // FileSink::create does not make directories, so this has to come first. A directory that
  // already exists is not an error.
  fs::create_directories(index_dir, ec);
  if (ec) return unexpected(Error::io(ec));
  auto file = FileSink::create(index_dir / kExtraFile, 8192);
  if (!file) return unexpected(file.error());
  auto write = [&](const std::string& bytes) {
    return file->write(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  std::string head(kMagicV2, 8);
  // The count and the JSON length precede the data they describe, so a file cut short at any point
  // is refused by read_filename_index instead of passing as a shorter list.
  put_u64(head, paths.size());
  const std::string json_text = header.to_compact_json();
  put_u64(head, json_text.size());
  head += json_text;
  if (auto r = write(head); !r) return r;
  std::string record;
  for (const std::string& path : paths) {
    // The length field is 32 bits wide; a longer path is refused here because the cast below would
    // silently store a wrong length.
    if (path.size() > std::numeric_limits<std::uint32_t>::max()) {
      return unexpected(Error::index_corrupted("path is too long for " + std::string(kExtraFile) +
                                               " (" + std::to_string(path.size()) + " bytes)"));
    }
    record.clear();
    const auto n = static_cast<std::uint32_t>(path.size());
    for (int i = 0; i < 4; ++i) record += static_cast<char>(n >> (8 * i));
    record += path;
    if (auto r = write(record); !r) return r;
  }
  // Closing explicitly matters: the last bytes may still be buffered, and the destructor would
  // drop a failure to write them.
  return file->close();
}

Result<void> write_extra_paths_with_visibility(const fs::path& index_dir,
                                               const std::vector<std::string>& paths,
                                               const PathVisibility& visibility,
                                               const std::array<std::uint8_t, 32>& file_table_id,
                                               bool hidden_complete) {
  // The id is stored as given; nothing here compares it with the current files.bin.
  FilenameVisibility header;
  header.paths = visibility;
  header.file_table_id = file_table_id;
  header.hidden_complete = hidden_complete;
  return write_paths(index_dir, paths, header);
}

// An absent file gives an empty optional, a malformed one an error. For the first layout,
// index.visibility keeps its initial value.
Result<std::optional<FilenameIndex>> read_filename_index(const fs::path& index_dir) {
  const fs::path path = index_dir / kExtraFile;
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::optional<FilenameIndex>();
  auto read = read_whole_file(path);
  if (!read) return unexpected(Error::io(std::string(kExtraFile) + ": " + read.error().payload()));
  const std::string& bytes = *read;
  const std::size_t len = bytes.size();
  // 8 magic bytes and the 8-byte count. This must precede the memcmp and get_u64 calls, which do
  // not check bounds themselves.
  if (len < 16) {
    return unexpected(
        corrupted("header is truncated (" + std::to_string(len) + " bytes, expected at least 16)"));
  }
  const bool v1 = std::memcmp(bytes.data(), kMagicV1, 8) == 0;
  const bool v2 = std::memcmp(bytes.data(), kMagicV2, 8) == 0;
  if (!v1 && !v2) return unexpected(corrupted("invalid header"));
  const std::uint64_t count = get_u64(bytes, 8);
  FilenameIndex index;
  std::size_t pos = 16;
  if (v2) {
    // Guarantees 24 bytes, so that len - 24 below cannot wrap. Comparing against that difference
    // also avoids computing 24 + header_len, which a huge declared length would overflow.
    if (len <= 23) return unexpected(corrupted("visibility length is truncated"));
    const std::uint64_t header_len = get_u64(bytes, 16);
    if (header_len > len - 24) return unexpected(corrupted("visibility exceeds the file bounds"));
    auto header = FilenameVisibility::parse_json(
        std::string_view(bytes).substr(24, static_cast<std::size_t>(header_len)));
    if (!header) return unexpected(header.error());
    index.visibility = std::move(*header);
    pos = 24 + static_cast<std::size_t>(header_len);
  }
  // Even an empty path takes 4 bytes for its length, so 10 remaining bytes can hold at most 2
  // paths. Checking this before reserve() keeps a false count from requesting a huge allocation.
  const std::uint64_t most = (len - pos) / 4;
  if (count > most) {
    return unexpected(corrupted("declares " + std::to_string(count) +
                                " paths but the file can contain at most " + std::to_string(most)));
  }
  index.extra_paths.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (len - pos < 4) {
      return unexpected(corrupted("path " + std::to_string(i) + " has a truncated length"));
    }
    const std::uint32_t n = get_u32(bytes, pos);
    // The 4 length bytes are known to exist, so the subtraction cannot wrap. A length of 0 is
    // accepted and gives an empty path.
    if (len - pos - 4 < n) {
      return unexpected(corrupted("path " + std::to_string(i) + " exceeds the file bounds"));
    }
    std::string_view text = std::string_view(bytes).substr(pos + 4, n);
    // Stricter than decode_file_entries, which replaces bad sequences: here one invalid path fails
    // the whole read.
    if (!is_valid_utf8(text)) {
      return unexpected(corrupted("path " + std::to_string(i) + " is not valid UTF-8"));
    }
    index.extra_paths.emplace_back(text);
    pos += 4 + n;
  }
  // The declared paths must end exactly at the end of the file.
  if (pos != len) {
    return unexpected(
        corrupted(std::to_string(len - pos) + " trailing bytes after the declared path set"));
  }
  return std::optional<FilenameIndex>(std::move(index));
}

// Keeps two cases apart: no file gives an empty optional, while a file that declares 0 paths gives
// an optional holding an empty vector. The visibility header is still parsed, so a bad one fails
// here too.
Result<std::optional<std::vector<std::string>>> read_extra_paths(const fs::path& index_dir) {
  auto index = read_filename_index(index_dir);
  if (!index) return unexpected(index.error());
  if (!index->has_value()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move((*index)->extra_paths));
}

// A file that is already gone counts as success, so the call can be repeated.
Result<void> remove_extra_paths(const fs::path& index_dir) {
  if (::unlink((index_dir / kExtraFile).c_str()) != 0 && errno != ENOENT) {
    return unexpected(Error::io_errno(errno));
  }
  return {};
}

}  // namespace zorvid_core
