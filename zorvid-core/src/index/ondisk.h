// ondisk.h: byte layout of a published index, the buffered byte sinks its writers write
// through, the encoders every index writer uses and the decoders of files.bin. Writer, reader
// and tests include this one header.
//
// All integers little-endian; no checksums (the BLAKE3 hash of the whole of files.bin is the
// file-table identity).
//
// lookup.bin  no header; file size / 16 entries in strictly ascending trigram order, one per
//             trigram that has postings
//   [0, 4)    u32  trigram    (b0 << 16) | (b1 << 8) | b2, top byte 0
//   [4, 12)   u64  offset     byte offset in index.bin of the first posting of the run
//   [12, 16)  u32  count      postings in the run; the run is [offset, offset + 6 * count)
//
// index.bin   no header; the runs back to back in lookup order, the first at offset 0, so the
//             file size is 6 * (sum of all counts); a run lists one posting per file in
//             ascending file id order; one posting is
//   [0, 4)    u32  file_id
//   [4]       u8   position_mask   bit (m & 7) for each start offset m of the trigram
//   [5]       u8   follow_mask     follow_bit() of each byte that follows an occurrence
//
// files.bin   a 16-byte header, then one variable-length entry per indexed file
//   [0, 12)   marker   FF FF FF FF 00 00 FF FF FF FF 00 00
//   [12, 16)  u32      version, 3
//             entry:
//   [0, 4)    u32  file_id    ids are dense: n entries hold exactly 0 .. n-1, in any order
//   [4, 6)    u16  path_len   0 .. 65535
//   [6, 6 + path_len)         the path, UTF-8, relative to the indexed root, "/" separators
//             Data whose first 12 bytes are not the marker (or that is shorter than 12
//             bytes) is the older headerless layout: entries from byte 0. The marker itself
//             reads as two entries with file id 0xFFFFFFFF and an empty path, which no valid
//             table holds.
//
// Files of a published index may be memory-mapped by running readers, so a writer never
// truncates or rewrites one in place: FileSink::create unlinks an existing file and creates a
// new one, and the old inode stays valid for every map of it.
//
// The sinks carry no lock; one writer owns a sink. The encoders and decoders are pure.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "index/trigram.h"

namespace zorvid_core {

inline constexpr std::size_t kLookupEntrySize = 4 + 8 + 4;
inline constexpr std::size_t kPostingSize = 4 + 1 + 1;
inline constexpr std::uint32_t kFileTableVersion = 3;  // 3: marker and version header
inline constexpr std::size_t kFileTableHeaderSize = 16;
inline constexpr std::size_t kFileEntryHeaderSize = 4 + 2;
inline constexpr std::array<std::uint8_t, 12> kFileTableMarker = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
inline constexpr std::size_t kMaxPathLen = 65535;
// write_posting_entries hands at most this many postings to the sink per write.
inline constexpr std::size_t kPostingsPerWrite = 8192;
static_assert(kLookupEntrySize == 16 && kPostingSize == 6);

// One posting of index.bin: a file id and the trigram's masks in that file.
struct PostingEntry {
  std::uint32_t file_id = 0;
  TrigramMasks masks;
  friend bool operator==(const PostingEntry&, const PostingEntry&) = default;
};

// One record of lookup.bin.
struct LookupEntry {
  std::uint32_t trigram = 0;
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  friend bool operator==(const LookupEntry&, const LookupEntry&) = default;
};

// One decoded entry of files.bin.
struct FileEntry {
  std::uint32_t file_id = 0;
  std::string path;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// Where the index writers put their bytes. A failed write or flush is an Io error; what was
// written before stays written.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
  // Hands everything buffered to its destination (not a sync to disk).
  virtual Result<void> flush() = 0;
};

// A sink that collects the bytes in memory; for tests and for callers that hash or inspect
// what a writer produces.
class MemorySink final : public ByteSink {
 public:
  Result<void> write(std::span<const std::uint8_t> bytes) override;
  Result<void> flush() override { return {}; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A buffered sink over a newly created file. Move-only; owns the descriptor.
class FileSink final : public ByteSink {
 public:
  inline static constexpr std::size_t kDefaultBufferSize = 8192;

  // Removes any file at `path` and creates a new one (mode 0666 before the umask), never
  // writing into an existing inode: a reader may still map the old file. Fails with Io. Does not
  // create directories.
  static Result<FileSink> create(const std::filesystem::path& path,
                                 std::size_t buffer_size = kDefaultBufferSize);

  FileSink(FileSink&& other) noexcept;
  FileSink& operator=(FileSink&& other) noexcept;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  // Flushes what is buffered, ignoring failures (call flush() or close() to see them), then
  // closes the file.
  ~FileSink() override;

  Result<void> write(std::span<const std::uint8_t> bytes) override;
  Result<void> flush() override;
  // Flushes and closes; reports the first failure. The sink is unusable afterwards.
  Result<void> close();

 private:
  FileSink(int fd, std::size_t buffer_size);
  Result<void> write_all(const std::uint8_t* data, std::size_t len);

  int fd_ = -1;
  std::size_t buffer_size_ = kDefaultBufferSize;
  std::vector<std::uint8_t> buffer_;
};

namespace ondisk {

// Appends the 16 bytes of `entry` to `staging`; when the entry would not fit in the staging
// buffer's capacity, the buffered entries are first written to the sink in one write and the
// buffer emptied. The caller owns the buffer and picks its capacity (reserve() it); nothing
// reaches the sink until the buffer fills or flush_lookup_entries is called.
Result<void> write_lookup_entry(ByteSink& sink, const LookupEntry& entry,
                                std::vector<std::uint8_t>& staging);

// Writes whatever `staging` holds to the sink and empties it; once after the last entry.
Result<void> flush_lookup_entries(ByteSink& sink, std::vector<std::uint8_t>& staging);

// Encodes the postings in chunks of at most kPostingsPerWrite: each chunk is encoded into the
// emptied staging buffer and reaches the sink in one write. An empty list writes nothing.
Result<void> write_posting_entries(ByteSink& sink, std::span<const PostingEntry> postings,
                                   std::vector<std::uint8_t>& staging);

// Writes the 16-byte files.bin header: the marker and version 3.
Result<void> write_file_table_header(ByteSink& sink);

// Writes one files.bin entry. A path longer than kMaxPathLen bytes writes nothing and fails
// with IndexCorrupted: path too long for index (N bytes, max 65535): "<first 80 bytes,
// extended to a character boundary>…".
Result<void> write_file_entry(ByteSink& sink, std::uint32_t file_id, std::string_view path);

// The entry bytes of files.bin: everything after the header when the data starts with the
// marker (IndexCorrupted when the header is cut short or the version is not 3), else the whole
// data (headerless layout). The result points into `bytes`.
Result<std::span<const std::uint8_t>> file_table_body(std::span<const std::uint8_t> bytes);

// Decodes the entries of a files.bin body in file order. Invalid UTF-8 in a path becomes
// U+FFFD per bad sequence. IndexCorrupted when an entry is cut short. Ids are not checked.
Result<std::vector<FileEntry>> decode_file_entries(std::span<const std::uint8_t> body);

// Walks the entries of a files.bin body in file order without copying: `visit(file_id, raw)`
// gets each path's bytes as stored (a view into `body`, not checked as UTF-8) and returns
// Result<void>; its first failure ends the walk and is returned. IndexCorrupted as
// decode_file_entries when an entry is cut short, checked before the entry is visited.
template <typename Visit>
Result<void> for_each_file_entry(std::span<const std::uint8_t> body, Visit&& visit);

// Little-endian fields and the fixed-width records, for writers that build their own buffers
// and for readers of mapped files. The caller guarantees the bytes are there.
inline std::uint16_t load_u16(const std::uint8_t* in) {
  std::uint16_t v;
  std::memcpy(&v, in, sizeof v);
  return std::endian::native == std::endian::little ? v : __builtin_bswap16(v);
}
inline std::uint32_t load_u32(const std::uint8_t* in) {
  std::uint32_t v;
  std::memcpy(&v, in, sizeof v);
  return std::endian::native == std::endian::little ? v : __builtin_bswap32(v);
}
inline std::uint64_t load_u64(const std::uint8_t* in) {
  std::uint64_t v;
  std::memcpy(&v, in, sizeof v);
  return std::endian::native == std::endian::little ? v : __builtin_bswap64(v);
}
inline void store_u16(std::uint8_t* out, std::uint16_t v) {
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap16(v);
  std::memcpy(out, &v, sizeof v);
}
inline void store_u32(std::uint8_t* out, std::uint32_t v) {
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(out, &v, sizeof v);
}
inline void store_u64(std::uint8_t* out, std::uint64_t v) {
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(out, &v, sizeof v);
}

inline void encode_lookup_entry(const LookupEntry& entry, std::uint8_t* out) {
  store_u32(out, entry.trigram);
  store_u64(out + 4, entry.offset);
  store_u32(out + 12, entry.count);
}
inline LookupEntry decode_lookup_entry(const std::uint8_t* in) {
  return LookupEntry{load_u32(in), load_u64(in + 4), load_u32(in + 12)};
}
inline void encode_posting(const PostingEntry& posting, std::uint8_t* out) {
  store_u32(out, posting.file_id);
  out[4] = posting.masks.position_mask;
  out[5] = posting.masks.follow_mask;
}
inline PostingEntry decode_posting(const std::uint8_t* in) {
  return PostingEntry{load_u32(in), TrigramMasks{in[4], in[5]}};
}

// A run of postings as it lies in index.bin, read in place: `count` records from `bytes`.
struct PostingRun {
  const std::uint8_t* bytes = nullptr;
  std::size_t count = 0;
  std::uint32_t file_id(std::size_t i) const { return load_u32(bytes + i * kPostingSize); }
  std::uint8_t follow_mask(std::size_t i) const { return bytes[i * kPostingSize + 5]; }
};

template <typename Visit>
Result<void> for_each_file_entry(std::span<const std::uint8_t> body, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t remaining = body.size() - pos;
    if (remaining < kFileEntryHeaderSize) {
      return unexpected(Error::index_corrupted("files.bin truncated: " + std::to_string(remaining) +
                                               " trailing bytes < 6-byte header"));
    }
    const std::uint32_t file_id = load_u32(body.data() + pos);
    const std::size_t path_len = load_u16(body.data() + pos + 4);
    const std::size_t after_header = remaining - kFileEntryHeaderSize;
    if (path_len > after_header) {
      return unexpected(Error::index_corrupted("files.bin truncated: declared path_len " +
                                               std::to_string(path_len) + " exceeds remaining " +
                                               std::to_string(after_header) + " bytes"));
    }
    const std::string_view raw(
        reinterpret_cast<const char*>(body.data()) + pos + kFileEntryHeaderSize, path_len);
    if (Result<void> visited = visit(file_id, raw); !visited) return visited;
    pos += kFileEntryHeaderSize + path_len;
  }
  return {};
}

}  // namespace ondisk
}  // namespace zorvid_core
