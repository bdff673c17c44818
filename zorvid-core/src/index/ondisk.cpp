/*
 * Writes the parts of an index through byte sinks and reads the file table back. FileSink buffers,
 * so a write may succeed and its failure appear only at a later write, flush or close. The
 * functions in ondisk encode entries into a staging vector supplied by the caller and pass them on
 * in batches; lookup entries wait there until flush_lookup_entries, which must therefore run
 * before the sink is closed. When reading, file_table_body checks and removes the header, and
 * decode_file_entries walks what remains.
 */
#include "index/ondisk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "text/encoding.h"

namespace zorvid_core {
namespace {

// The first 80 bytes of a path, extended over continuation bytes so the cut does not split a
// character.
std::string_view path_beginning(std::string_view path) {
  // If a two-byte character begins at offset 79, the cut moves from 80 to 81.
  std::size_t cut = std::min<std::size_t>(80, path.size());
  while (cut < path.size() && (static_cast<std::uint8_t>(path[cut]) & 0xC0) == 0x80) ++cut;
  return path.substr(0, cut);
}

}  // namespace

// MemorySink

Result<void> MemorySink::write(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

// FileSink

Result<FileSink> FileSink::create(const std::filesystem::path& path, std::size_t buffer_size) {
  // Removing the old file instead of truncating it leaves its contents intact for a process that
  // still has it open or mapped. ENOENT only means there was none.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(Error::io_errno(errno));
  // O_EXCL: if something recreated the name since the unlink, fail rather than write into it
  // (and never follow a planted symbolic link).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(Error::io_errno(errno));
  return FileSink(fd, buffer_size);
}

// A size of 0 becomes 1.
FileSink::FileSink(int fd, std::size_t buffer_size)
    : fd_(fd), buffer_size_(std::max<std::size_t>(buffer_size, 1)) {
  buffer_.reserve(buffer_size_);
}

// The source is left with -1, so its destructor does not close the descriptor a second time.
FileSink::FileSink(FileSink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_size_(other.buffer_size_),
      buffer_(std::move(other.buffer_)) {}

FileSink& FileSink::operator=(FileSink&& other) noexcept {
  // Without this check, moving an object onto itself would close its own file. An error from
  // closing the previous file is dropped.
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_size_ = other.buffer_size_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

// A failure of the last flush is lost here; a caller that needs to know calls close() first.
FileSink::~FileSink() { (void)close(); }

Result<void> FileSink::write_all(const std::uint8_t* data, std::size_t len) {
  if (fd_ < 0) return unexpected(Error::io_errno(EBADF));
  // The system may take fewer bytes than offered: if 60 of 100 are written, the next turn offers
  // the other 40.
  while (len > 0) {
    const ssize_t n = ::write(fd_, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::io_errno(errno));
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> FileSink::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() <= buffer_size_) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  // Buffered bytes go out first to keep the order. With a buffer of 10 holding 7, a write of 3 is
  // added, one of 4 flushes the 7 and is then buffered, and one of 10 flushes and goes straight to
  // the file.
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= buffer_size_) return write_all(bytes.data(), bytes.size());
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> FileSink::flush() {
  if (buffer_.empty()) return {};
  auto written = write_all(buffer_.data(), buffer_.size());
  // Emptied even after a failure, so bytes that may have partly reached the file are not sent
  // twice.
  buffer_.clear();
  return written;
}

Result<void> FileSink::close() {
  if (fd_ < 0) return {};
  Result<void> result = flush();
  if (::close(fd_) != 0 && result) result = unexpected(Error::io_errno(errno));
  // Makes a second close() do nothing, and a failed one is not retried either: on Linux the
  // descriptor is released even then.
  fd_ = -1;
  return result;
}

namespace ondisk {

Result<void> write_lookup_entry(ByteSink& sink, const LookupEntry& entry,
                                std::vector<std::uint8_t>& staging) {
  // The capacity the caller reserved sets the batch size: with room for exactly four entries, the
  // fifth call first sends those four.
  if (!staging.empty() && staging.size() + kLookupEntrySize > staging.capacity()) {
    if (auto flushed = flush_lookup_entries(sink, staging); !flushed) return flushed;
  }
  const std::size_t at = staging.size();
  staging.resize(at + kLookupEntrySize);
  encode_lookup_entry(entry, staging.data() + at);
  return {};
}

Result<void> flush_lookup_entries(ByteSink& sink, std::vector<std::uint8_t>& staging) {
  if (staging.empty()) return {};
  auto written = sink.write(staging);
  staging.clear();
  return written;
}

Result<void> write_posting_entries(ByteSink& sink, std::span<const PostingEntry> postings,
                                   std::vector<std::uint8_t>& staging) {
  for (std::size_t start = 0; start < postings.size(); start += kPostingsPerWrite) {
    const std::size_t n = std::min(kPostingsPerWrite, postings.size() - start);
    // Overwrites what staging held, so it must not be a vector with lookup entries still waiting.
    // The last batch may be shorter, and resizing keeps old bytes from following it.
    staging.resize(n * kPostingSize);
    for (std::size_t i = 0; i < n; ++i) {
      encode_posting(postings[start + i], staging.data() + i * kPostingSize);
    }
    if (auto written = sink.write(staging); !written) return written;
  }
  return {};
}

Result<void> write_file_table_header(ByteSink& sink) {
  std::uint8_t header[kFileTableHeaderSize];
  std::copy(kFileTableMarker.begin(), kFileTableMarker.end(), header);
  store_u32(header + kFileTableMarker.size(), kFileTableVersion);
  return sink.write(header);
}

Result<void> write_file_entry(ByteSink& sink, std::uint32_t file_id, std::string_view path) {
  // Checked before anything is written, so a refused path leaves no partial entry. The length is
  // stored in 16 bits, so kMaxPathLen must not exceed 65535.
  if (path.size() > kMaxPathLen) {
    return unexpected(Error::index_corrupted("path too long for index (" +
                                             std::to_string(path.size()) + " bytes, max " +
                                             std::to_string(kMaxPathLen) + "): \"" +
                                             std::string(path_beginning(path)) + "\xE2\x80\xA6\""));
  }
  std::uint8_t header[kFileEntryHeaderSize];
  store_u32(header, file_id);
  store_u16(header + 4, static_cast<std::uint16_t>(path.size()));
  if (auto written = sink.write(header); !written) return written;
  return sink.write(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
}

Result<std::span<const std::uint8_t>> file_table_body(std::span<const std::uint8_t> bytes) {
  // An input shorter than the marker, even an empty one, counts as headerless. The result points
  // into `bytes`, which must outlive it.
  if (bytes.size() < kFileTableMarker.size() ||
      !std::equal(kFileTableMarker.begin(), kFileTableMarker.end(), bytes.begin())) {
    return bytes;  // the older headerless layout
  }
  if (bytes.size() < kFileTableHeaderSize) {
    return unexpected(Error::index_corrupted("files.bin header is truncated"));
  }
  const std::uint32_t version = load_u32(bytes.data() + kFileTableMarker.size());
  if (version != kFileTableVersion) {
    return unexpected(
        Error::index_corrupted("unsupported files.bin format version " + std::to_string(version)));
  }
  return bytes.subspan(kFileTableHeaderSize);
}

Result<std::vector<FileEntry>> decode_file_entries(std::span<const std::uint8_t> body) {
  std::vector<FileEntry> entries;
  auto walked = for_each_file_entry(body, [&](std::uint32_t file_id, std::string_view raw) {
    entries.push_back(FileEntry{file_id, lossy_utf8_into(raw, nullptr)});
    return Result<void>();
  });
  // Entries decoded before the error are discarded.
  if (!walked) return unexpected(walked.error());
  return entries;
}

}  // namespace ondisk
}  // namespace zorvid_core
