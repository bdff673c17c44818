// The arena is sorted by a most-significant-digit pass on the upper 12 bits of the trigram
// (an in-place permutation into 4096 buckets) followed by comparison sorts of the buckets on
// the calling thread's pool; the buckets are small enough to sort in cache. Segments are encoded
// through a fixed staging buffer that is handed to a 256 KiB sink, and the merge takes one group
// per segment at a time from a min-heap keyed by (trigram, segment index), so equal trigrams come
// in spill order and an out-of-order pair between spills is caught and re-sorted.
#include "external.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <queue>
#include <system_error>

#include "thread_pool.h"

namespace zorvid_core {

namespace fs = std::filesystem;

namespace {

// Shared by all sorters in the process. Together with the process id it gives each spilling sorter
// its own directory name, even when several use one index directory.
std::atomic<std::uint64_t> g_spill_sequence{0};

constexpr std::size_t kLookupBytes = 16;  // u32 trigram, u64 offset, u32 count
constexpr std::size_t kPostingBytes = 6;  // u32 file id, position mask, follow mask
constexpr std::size_t kSegmentSinkBytes = 262144;
constexpr std::size_t kStagingFlushBytes = 131072;
constexpr std::size_t kIndexSinkBytes = 8192;
// A whole number of records, like the lookup staging size below, so a full staging buffer ends on
// a record boundary.
constexpr std::size_t kPostingStagingBytes = 8192 * kPostingBytes;
constexpr std::size_t kLookupStagingBytes = 4096 * kLookupBytes;
constexpr std::size_t kMinArenaRecords = 1024;
constexpr std::size_t kFirstArenaRecords = 65536;
constexpr std::size_t kSmallSort = 1 << 16;
constexpr unsigned kBucketBits = 12;
constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;

// The trigram fills the high half, so one integer comparison orders by trigram first and the file
// id only breaks ties: trigram 2 with file 1 sorts after trigram 1 with any file.
std::uint64_t sort_key(const TrigramPosting& p) {
  return (std::uint64_t{p.trigram} << 32) | p.file_id;
}

bool key_less(const TrigramPosting& a, const TrigramPosting& b) {
  return sort_key(a) < sort_key(b);
}

// Takes bits 12 to 23, so trigram 0x616263 goes to bucket 0x616. Higher bits are masked off, hence
// bucket order matches trigram order only for trigrams below 2^24.
std::size_t bucket_of(const TrigramPosting& p) {
  return (p.trigram >> kBucketBits) & (kBuckets - 1);
}

// Shifting fixes the byte order as little-endian on any host: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes seven bits per byte, lowest first, with the top bit set on all but the last byte. 300
// becomes AC 02. A 64-bit value takes at most ten bytes. Returns the position after the last byte
// written.
std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
  return out;
}

// The most bytes one posting (with a group header in front of it) can take.
constexpr std::size_t kMaxPostingBytes = 5 + 10 + 5 + 2;

// Encodes sorted records group by group. `room(n)` must return a pointer with room for n bytes;
// `commit(end)` takes the bytes written up to `end` and may flush.
template <typename Room, typename Commit>
std::uint32_t encode_groups(std::span<const TrigramPosting> sorted, std::uint32_t previous,
                            Room&& room, Commit&& commit) {
  std::size_t i = 0;
  while (i < sorted.size()) {
    // A group is a run of equal trigrams, so unsorted input would split one trigram into several
    // groups.
    const std::uint32_t trigram = sorted[i].trigram;
    std::size_t end = i + 1;
    while (end < sorted.size() && sorted[end].trigram == trigram) ++end;
    // Covers the group header and the first posting together.
    std::uint8_t* out = room(kMaxPostingBytes);
    // Stores the distance from the previous group: trigrams 5 and 9 after a start of 0 become 5
    // and 4. The unsigned subtraction needs ascending input that does not start below `previous`.
    out = put_varint(out, trigram - previous);
    out = put_varint(out, end - i);
    // File ids start again from 0 in each group, as read_group expects; files 7 and 10 are stored
    // as 7 and 3.
    std::uint32_t previous_file = 0;
    for (std::size_t k = i; k < end; ++k) {
      // The first posting must not ask for room again: nothing has been committed yet, so both
      // callers would return the same position and the header would be overwritten.
      if (k != i) out = room(kMaxPostingBytes);
      out = put_varint(out, sorted[k].file_id - previous_file);
      previous_file = sorted[k].file_id;
      *out++ = sorted[k].masks.position_mask;
      *out++ = sorted[k].masks.follow_mask;
      // Committing after each posting lets a long group span several flushes, so the staging
      // buffer need not hold a whole group.
      commit(out);
    }
    previous = trigram;
    i = end;
  }
  // The last trigram lets a caller continue the delta chain in a later call. Empty input gives
  // `previous` back unchanged.
  return previous;
}

Error corrupted(const char* what) { return Error::index_corrupted(what); }

}  // namespace

// Sorts by trigram, then file id. Records equal in both may end up in any order among themselves,
// as neither the bucket pass nor std::sort is stable.
void sort_postings(std::span<TrigramPosting> postings) {
  if (postings.size() < kSmallSort) {
    std::sort(postings.begin(), postings.end(), key_less);
    return;
  }
  // In-place bucket permutation (American flag sort) on the upper trigram bits.
  std::vector<std::size_t> count(kBuckets, 0);
  for (const auto& p : postings) ++count[bucket_of(p)];
  std::vector<std::size_t> start(kBuckets + 1, 0);
  // Running sums turn counts into bucket bounds: counts 2, 0, 3 give starts 0, 2, 2, 5, and bucket
  // b spans start[b] up to start[b + 1].
  for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] = start[b] + count[b];
  // The first slot of each bucket that does not yet hold a settled record.
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (std::size_t b = 0; b < kBuckets; ++b) {
    const std::size_t end = start[b + 1];
    while (next[b] < end) {
      // Lifts out one record and follows the chain: each swap puts the carried record in its own
      // bucket for good and picks up the one it displaced. The chain ends with a record that
      // belongs to b, which fills the slot opened here. Every record is settled once, so the pass
      // is linear.
      TrigramPosting moving = postings[next[b]];
      std::size_t target = bucket_of(moving);
      while (target != b) {
        std::swap(moving, postings[next[target]++]);
        target = bucket_of(moving);
      }
      postings[next[b]++] = moving;
    }
  }
  ThreadPool::current().parallel_for(
      kBuckets,
      [&](std::size_t b) {
        // The ranges of different buckets do not overlap, so the tasks need no locking.
        std::sort(postings.begin() + static_cast<std::ptrdiff_t>(start[b]),
                  postings.begin() + static_cast<std::ptrdiff_t>(start[b + 1]), key_less);
      },
      16);
}

Result<int> create_replacing(const fs::path& path) {
  // Unlinking first gives the new file its own inode, so a process that still has the old file
  // open or mapped keeps its contents; truncating in place would change them under it. A file that
  // does not exist is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(Error::io_errno(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(Error::io_errno(errno));
  // The caller owns the descriptor and must close it.
  return fd;
}

// ---- BufferedFile ----

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed without a flush, so bytes still buffered for it are dropped.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

BufferedFile::~BufferedFile() {
  // Does not flush, as an error could not be reported from here. Whoever writes must call flush
  // first or lose the buffered tail.
  if (fd_ >= 0) ::close(fd_);
}

Result<void> BufferedFile::write_all(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // A write may take only part of the data, so the loop goes on with the rest; a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::io_errno(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> BufferedFile::write(std::span<const std::uint8_t> bytes) {
  // The vector's capacity serves as the buffer limit, and no insert below goes past it, so the
  // buffer is not reallocated.
  const std::size_t cap = buffer_.capacity();
  if (buffer_.size() + bytes.size() <= cap) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  // Older bytes must go out before a large block bypasses the buffer, or the file would be out of
  // order.
  if (auto r = flush(); !r) return r;
  if (bytes.size() >= cap) return write_all(bytes.data(), bytes.size());
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> BufferedFile::flush() {
  if (buffer_.empty()) return {};
  auto r = write_all(buffer_.data(), buffer_.size());
  // Cleared after a failed write too, so a failed flush cannot be repeated to recover the bytes.
  buffer_.clear();
  return r;
}

// ---- IndexWriter ----

Result<IndexWriter> IndexWriter::create(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(Error::io(ec));
  IndexWriter w;
  auto index_fd = create_replacing(dir / "index.bin");
  if (!index_fd) return unexpected(index_fd.error());
  // The BufferedFile owns the descriptor from here on, so it is closed even if creating lookup.bin
  // fails.
  w.index_ = BufferedFile(*index_fd, kIndexSinkBytes);
  auto lookup_fd = create_replacing(dir / "lookup.bin");
  if (!lookup_fd) return unexpected(lookup_fd.error());
  w.lookup_ = BufferedFile(*lookup_fd, kIndexSinkBytes);
  w.posting_staging_.reserve(kPostingStagingBytes);
  w.lookup_staging_.reserve(kLookupStagingBytes);
  return w;
}

Result<void> IndexWriter::write_group(std::uint32_t trigram,
                                      std::span<const PostingEntry> postings) {
  // A trigram without postings gets no lookup record and is not counted as a group.
  if (postings.empty()) return {};
  // The lookup record stores the count in 32 bits; a larger one would be cut short.
  if (postings.size() > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(Error::index_corrupted("posting list for trigram " + std::to_string(trigram) +
                                             " exceeds the u32 length limit"));
  }
  // Emptying the staging buffer before the append keeps it within the space reserved in create.
  if (lookup_staging_.size() + kLookupBytes > kLookupStagingBytes) {
    if (auto r = lookup_.write(lookup_staging_); !r) return r;
    lookup_staging_.clear();
  }
  std::uint8_t entry[kLookupBytes];
  put_u32(entry, trigram);
  // The byte position in index.bin where this group's postings begin. It counts staged bytes as
  // well, so it holds even when earlier postings have not reached the file.
  put_u64(entry + 4, offset_);
  put_u32(entry + 12, static_cast<std::uint32_t>(postings.size()));
  lookup_staging_.insert(lookup_staging_.end(), entry, entry + kLookupBytes);

  for (const PostingEntry& p : postings) {
    if (posting_staging_.size() + kPostingBytes > kPostingStagingBytes) {
      if (auto r = index_.write(posting_staging_); !r) return r;
      posting_staging_.clear();
    }
    std::uint8_t bytes[kPostingBytes];
    put_u32(bytes, p.file_id);
    bytes[4] = p.masks.position_mask;
    bytes[5] = p.masks.follow_mask;
    posting_staging_.insert(posting_staging_.end(), bytes, bytes + kPostingBytes);
  }
  // Moves on by whole postings: a group of three advances the offset by 18 bytes.
  offset_ += kPostingBytes * postings.size();
  ++groups_;
  return {};
}

// Must be called after the last group: the staged records first go to the two buffered files,
// which are then flushed. Without it the tail of both files is lost, since their destructors do
// not write.
Result<void> IndexWriter::finish() {
  if (auto r = lookup_.write(lookup_staging_); !r) return r;
  lookup_staging_.clear();
  if (auto r = index_.write(posting_staging_); !r) return r;
  posting_staging_.clear();
  if (auto r = index_.flush(); !r) return r;
  return lookup_.flush();
}

// ---- ByteSource and SegmentCursor ----

// A varint needs 10 bytes of room, so tiny buffers are raised to 16.
ByteSource::ByteSource(int fd, std::size_t buffer_size)
    : fd_(fd), buffer_(std::max<std::size_t>(buffer_size, 16)) {}

// The read position and fill level belong to the buffer and move with it. The source keeps its old
// numbers without the buffer, so it may only be destroyed or assigned to afterwards.
ByteSource::ByteSource(ByteSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      fill_(other.fill_),
      eof_(other.eof_) {}

ByteSource& ByteSource::operator=(ByteSource&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    pos_ = other.pos_;
    fill_ = other.fill_;
    eof_ = other.eof_;
  }
  return *this;
}

ByteSource::~ByteSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Moves the unread bytes to the front and reads until `want` bytes are buffered or the file ends.
Result<void> ByteSource::refill(std::size_t want) {
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, fill_ - pos_);
    fill_ -= pos_;
    pos_ = 0;
  }
  // `want` must not exceed the buffer size. With a full buffer the read would ask for zero bytes,
  // and its result of 0 would be taken for the end of the file.
  while (fill_ < want && !eof_) {
    const ssize_t n = ::read(fd_, buffer_.data() + fill_, buffer_.size() - fill_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::io_errno(errno));
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    fill_ += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::uint8_t> ByteSource::read_u8() {
  if (pos_ == fill_) {
    // Everything has been consumed, so resetting both positions spares refill the move.
    pos_ = fill_ = 0;
    if (auto r = refill(buffer_.size()); !r) return unexpected(r.error());
    // The mask bytes follow a file id, so the file may not end here, unlike at the start of a
    // varint.
    if (fill_ == 0) return unexpected(corrupted("spill segment truncated mid-posting"));
  }
  return buffer_[pos_++];
}

Result<std::optional<std::uint64_t>> ByteSource::read_varint() {
  // Ten bytes is the longest varint. Fewer may remain near the end of the file, which is why the
  // loop still checks for the end at each byte.
  if (fill_ - pos_ < 10) {
    if (auto r = refill(buffer_.size()); !r) return unexpected(r.error());
    // No bytes left before a varint is not an error here: the empty result leaves it to the caller
    // to decide whether the segment may end at this point.
    if (fill_ == pos_) return std::optional<std::uint64_t>();
  }
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos_ == fill_) return unexpected(corrupted("spill segment truncated mid-varint"));
    const std::uint8_t byte = buffer_[pos_++];
    // Nine bytes supply 63 bits, so the tenth adds only bit 63 and may not announce another byte.
    if (i == 9) {
      if (byte & 0x80) return unexpected(corrupted("spill segment contains an overlong varint"));
      value |= std::uint64_t{byte & 1u} << 63;
      return std::optional<std::uint64_t>(value);
    }
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return std::optional<std::uint64_t>(value);
  }
  return std::optional<std::uint64_t>(value);  // not reached
}

// Reads the next group header and returns its trigram, or nothing when the segment ends between
// groups. The current group must have been drained by read_group first, or its postings would be
// read as a header.
Result<std::optional<std::uint32_t>> SegmentCursor::advance() {
  auto delta = source_.read_varint();
  if (!delta) return unexpected(delta.error());
  if (!delta->has_value()) return std::optional<std::uint32_t>();
  const std::uint64_t next = std::uint64_t{trigram_} + **delta;
  // Both tests are needed because the 64-bit sum can wrap: trigram 5 plus a delta of 2^64 - 1
  // gives 4, which would pass the second test alone.
  if (**delta > 0xFFFFFFFFu || next > 0xFFFFFFFFu) {
    return unexpected(corrupted("spill segment trigram delta overflow"));
  }
  auto count = source_.read_varint();
  if (!count) return unexpected(count.error());
  if (!count->has_value()) return unexpected(corrupted("spill segment missing group count"));
  // The cursor's state changes only after the whole header has been read and checked.
  trigram_ = static_cast<std::uint32_t>(next);
  remaining_ = **count;
  return std::optional<std::uint32_t>(trigram_);
}

// Appends to `out` without clearing it, so the merge can collect one trigram's postings from
// several segments in one list.
Result<void> SegmentCursor::read_group(std::vector<PostingEntry>& out) {
  std::uint64_t file_id = 0;
  for (; remaining_ > 0; --remaining_) {
    auto delta = source_.read_varint();
    if (!delta) return unexpected(delta.error());
    if (!delta->has_value()) return unexpected(corrupted("spill segment truncated in group"));
    file_id += **delta;
    if (**delta > 0xFFFFFFFFu || file_id > 0xFFFFFFFFu) {
      return unexpected(corrupted("spill segment file id overflow"));
    }
    auto position = source_.read_u8();
    if (!position) return unexpected(position.error());
    auto follow = source_.read_u8();
    if (!follow) return unexpected(follow.error());
    out.push_back(
        PostingEntry{static_cast<std::uint32_t>(file_id), TrigramMasks{*position, *follow}});
  }
  return {};
}

// Appends to `out` and returns the last trigram, to be passed as `previous` when the next sorted
// batch continues the same stream.
std::uint32_t encode_segment_groups(std::span<const TrigramPosting> sorted, std::uint32_t previous,
                                    std::vector<std::uint8_t>& out) {
  std::size_t used = out.size();
  return encode_groups(
      sorted, previous,
      [&](std::size_t n) {
        // Growing may reallocate, so the pointer is taken afresh each time. The commit below trims
        // the unused part of the reserved space.
        out.resize(used + n);
        return out.data() + used;
      },
      [&](std::uint8_t* end) {
        used = static_cast<std::size_t>(end - out.data());
        out.resize(used);
      });
}

// ---- ExternalSorter ----

ExternalSorter::ExternalSorter(fs::path index_dir, std::uint64_t budget)
    : index_dir_(std::move(index_dir)),
      arena_capacity_(static_cast<std::size_t>(
          std::max<std::uint64_t>(kMinArenaRecords, budget / sizeof(TrigramPosting)))),
      budget_(budget) {}

// A moved-from optional still counts as set, so spill_dir_ is exchanged for nullopt. Otherwise the
// source's destructor would also try to remove a directory.
ExternalSorter::ExternalSorter(ExternalSorter&& other) noexcept
    : arena_(std::move(other.arena_)),
      segments_(std::move(other.segments_)),
      index_dir_(std::move(other.index_dir_)),
      staging_(std::move(other.staging_)),
      spill_dir_(std::exchange(other.spill_dir_, std::nullopt)),
      arena_capacity_(other.arena_capacity_),
      budget_(other.budget_) {}

ExternalSorter& ExternalSorter::operator=(ExternalSorter&& other) noexcept {
  if (this != &other) {
    // This sorter's own spill files go first, while spill_dir_ still names them.
    remove_spill_dir();
    arena_ = std::move(other.arena_);
    segments_ = std::move(other.segments_);
    index_dir_ = std::move(other.index_dir_);
    staging_ = std::move(other.staging_);
    spill_dir_ = std::exchange(other.spill_dir_, std::nullopt);
    arena_capacity_ = other.arena_capacity_;
    budget_ = other.budget_;
  }
  return *this;
}

ExternalSorter::~ExternalSorter() { remove_spill_dir(); }

void ExternalSorter::remove_spill_dir() {
  if (!spill_dir_) return;
  std::error_code ec;
  // The error is dropped because this runs in the destructor and in the noexcept move assignment.
  // The reset makes a second call do nothing.
  fs::remove_all(*spill_dir_, ec);
  spill_dir_.reset();
}

std::optional<fs::path> ExternalSorter::spill_dir() const { return spill_dir_; }

Result<void> ExternalSorter::make_room() {
  // At the limit the arena is written out and emptied, but it keeps its memory for the next
  // records.
  if (arena_.size() >= arena_capacity_) return spill_arena();
  // Grow geometrically up to the bound, so a generous budget costs only what is used.
  const std::size_t grown =
      std::min(arena_capacity_, std::max(kFirstArenaRecords, arena_.capacity() * 2));
  try {
    arena_.reserve(grown);
  } catch (const std::bad_alloc&) {
    return unexpected(Error::io("out of memory growing the index arena to " +
                                std::to_string(grown * sizeof(TrigramPosting)) + " bytes"));
  } catch (const std::length_error&) {
    return unexpected(Error::io("out of memory growing the index arena to " +
                                std::to_string(grown * sizeof(TrigramPosting)) + " bytes"));
  }
  return {};
}

Result<void> ExternalSorter::push(const TrigramPosting& record) {
  // The second test is needed because reserve may allocate more than asked; the limit is
  // arena_capacity_, not the vector's own capacity.
  if (arena_.size() == arena_.capacity() || arena_.size() >= arena_capacity_) {
    if (auto r = make_room(); !r) return r;
  }
  arena_.push_back(record);
  return {};
}

Result<void> ExternalSorter::spill_arena() {
  // Avoids an empty segment when the merge asks for a final spill and nothing is left in the
  // arena.
  if (arena_.empty()) return {};
  sort_postings(arena_);
  if (!spill_dir_) {
    const std::uint64_t n = g_spill_sequence.fetch_add(1);
    fs::path dir =
        index_dir_ / ("spill-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp");
    std::error_code ec;
    // Clears a leftover directory of the same name, possible when a process id is reused, so old
    // segments do not mix with new ones.
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) return unexpected(Error::io(ec));
    // Set only once the directory exists; later spills of this sorter reuse it.
    spill_dir_ = std::move(dir);
  }
  char name[32];
  // The number is the segment's index in segments_. A failed spill is not recorded there, so the
  // next attempt reuses the name and truncates the partial file.
  std::snprintf(name, sizeof name, "seg-%05zu.bin", segments_.size());
  fs::path path = *spill_dir_ / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(Error::io_errno(errno));
  BufferedFile sink(fd, kSegmentSinkBytes);

  // A commit flushes as soon as 131072 bytes are used, so at most 131071 are in use when room is
  // requested, and the extra space always fits one more posting with its header.
  staging_.resize(kStagingFlushBytes + kMaxPostingBytes);
  std::size_t used = 0;
  // Starts out as success and keeps the first error. Encoding cannot be stopped halfway, so after
  // an error further writes are skipped while `used` is still reset, which keeps the encoder
  // inside the buffer.
  Result<void> failure;
  encode_groups(
      arena_, 0, [&](std::size_t) { return staging_.data() + used; },
      [&](std::uint8_t* end) {
        used = static_cast<std::size_t>(end - staging_.data());
        if (used >= kStagingFlushBytes) {
          if (failure) failure = sink.write(std::span(staging_.data(), used));
          used = 0;
        }
      });
  if (failure) failure = sink.write(std::span(staging_.data(), used));
  if (failure) failure = sink.flush();
  staging_.clear();
  // Gives the memory back until the next spill; clear alone would keep it.
  staging_.shrink_to_fit();
  // On failure the arena keeps its records, now sorted, and the segment is not listed.
  if (!failure) return failure;
  segments_.push_back(std::move(path));
  arena_.clear();
  return {};
}

// Handles the case where everything stayed in the arena: after one sort, equal trigrams lie side
// by side and each run becomes one group, with no temporary files.
Result<ExternalSorter::Written> ExternalSorter::write_without_spills(const fs::path& out_dir) {
  sort_postings(arena_);
  auto writer = IndexWriter::create(out_dir);
  if (!writer) return unexpected(writer.error());
  std::vector<PostingEntry> run;
  std::size_t i = 0;
  while (i < arena_.size()) {
    const std::uint32_t trigram = arena_[i].trigram;
    run.clear();
    for (; i < arena_.size() && arena_[i].trigram == trigram; ++i) {
      run.push_back(PostingEntry{arena_[i].file_id, arena_[i].masks});
    }
    if (auto r = writer->write_group(trigram, run); !r) return unexpected(r.error());
  }
  if (auto r = writer->finish(); !r) return unexpected(r.error());
  return Written{writer->groups(), 0};
}

Result<ExternalSorter::Written> ExternalSorter::merge_segments(const fs::path& out_dir) {
  // Turns the records still in the arena into the last segment, so the merge reads from files
  // only.
  if (auto r = spill_arena(); !r) return unexpected(r.error());
  // Swapping with an empty vector frees the arena's memory before the read buffers are allocated;
  // clear would keep it.
  std::vector<TrigramPosting>().swap(arena_);
  std::fprintf(stderr, "Merging %zu spill segment(s) into the index...\n", segments_.size());

  // Divides by the segment count, so at least one segment must exist; write_postings takes the
  // other path when there is none. A budget of 1 MiB over 100 segments gives 10485 bytes each,
  // while over 1000 segments the share of 1048 is raised to 4096.
  const std::uint64_t share = budget_ / segments_.size();
  const std::size_t buffer_size =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 4096, 262144));
  std::vector<SegmentCursor> cursors;
  cursors.reserve(segments_.size());
  using HeapEntry = std::pair<std::uint32_t, std::size_t>;  // (trigram, segment index)
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> heap;
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    const int fd = ::open(segments_[s].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(Error::io_errno(errno));
    // The ByteSource takes over the descriptor, and one per segment stays open through the merge.
    cursors.emplace_back(ByteSource(fd, buffer_size));
    auto first = cursors.back().advance();
    if (!first) return unexpected(first.error());
    // The heap holds at most one entry per segment, for the group whose header has been read but
    // whose postings have not.
    if (first->has_value()) heap.emplace(**first, s);
  }

  auto writer = IndexWriter::create(out_dir);
  if (!writer) return unexpected(writer.error());
  std::vector<PostingEntry> list;
  while (!heap.empty()) {
    const std::uint32_t trigram = heap.top().first;
    list.clear();
    bool unsorted = false;
    while (!heap.empty() && heap.top().first == trigram) {
      const std::size_t s = heap.top().second;
      heap.pop();
      const std::size_t before = list.size();
      if (auto r = cursors[s].read_group(list); !r) return unexpected(r.error());
      // Ids within one segment's group are already in order, so only the seam needs checking.
      // After 3, 9 a group starting at 12 keeps the order, while one starting at 9 or 5 calls for
      // a sort.
      if (before > 0 && list.size() > before && list[before - 1].file_id >= list[before].file_id) {
        unsorted = true;
      }
      // The group is drained, so the next header can be read and the segment returns to the heap
      // under its new trigram, or drops out at its end.
      auto next = cursors[s].advance();
      if (!next) return unexpected(next.error());
      if (next->has_value()) heap.emplace(**next, s);
    }
    if (unsorted) {
      // Sorting only reorders: postings that share a file id are all kept, not merged.
      std::sort(list.begin(), list.end(),
                [](const PostingEntry& a, const PostingEntry& b) { return a.file_id < b.file_id; });
    }
    if (auto r = writer->write_group(trigram, list); !r) return unexpected(r.error());
  }
  if (auto r = writer->finish(); !r) return unexpected(r.error());
  // The segment count includes the final one made from the arena at the start of the merge.
  return Written{writer->groups(), segments_.size()};
}

Result<ExternalSorter::Written> ExternalSorter::write_postings(const fs::path& out_dir) && {
  // Whatever happens, the sorter is spent and its spill directory goes with it.
  ExternalSorter self = std::move(*this);
  // Nothing was spilled, so the arena can go straight to the index without a merge.
  if (self.segments_.empty()) return self.write_without_spills(out_dir);
  return self.merge_segments(out_dir);
}

}  // namespace zorvid_core
