// external.h: sorts the (trigram, file, masks) records of an index build within a memory budget
// and writes them as index.bin and lookup.bin. The builders create one ExternalSorter per build
// and push every file's trigram map in ascending file-id order; a full arena is sorted and
// written as one LEB128 segment ("seg-00000.bin", ...) in a spill directory
// "spill-{pid}-{n}.tmp" under the index directory, and write_postings() merges all segments with
// a heap. An arena that never fills is sorted and written directly, with nothing on disk.
//
// An ExternalSorter is used by one thread (it may run its sorts on the calling thread's pool);
// the spill-directory counter is the only shared state and is atomic. IndexWriter, ByteSource
// and SegmentCursor are single-threaded values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mapped_file.h"
#include "index/ondisk.h"
#include "index/trigram.h"

namespace zorvid_core {

// One record of the arena; ordered by (trigram, file_id). The budget counts 12 bytes each.
struct TrigramPosting {
  std::uint32_t file_id = 0;
  TrigramMasks masks;
  std::uint32_t trigram = 0;
  friend bool operator==(const TrigramPosting&, const TrigramPosting&) = default;
};
static_assert(sizeof(TrigramPosting) == 12);

// Sorts by (trigram, file_id) ascending, on the calling thread's pool for large inputs.
void sort_postings(std::span<TrigramPosting> postings);

// Streams posting runs into index.bin and lookup.bin in ascending trigram order.
class IndexWriter {
 public:
  // Creates `dir` with missing parents (0777 before the umask), then index.bin and lookup.bin
  // (0666), each replacing an older file (FileSink never writes into an existing inode).
  static Result<IndexWriter> create(const std::filesystem::path& dir);

  // One lookup entry and its postings. Nothing for an empty list; more than 4294967295 postings
  // fail with IndexCorrupted "posting list for trigram {} exceeds the u32 length limit".
  Result<void> write_group(std::uint32_t trigram, std::span<const PostingEntry> postings);
  // Writes the staged lookup entries, then flushes index.bin, then lookup.bin. No sync.
  Result<void> finish();

  std::uint64_t groups() const { return groups_; }

 private:
  IndexWriter(FileSink index, FileSink lookup)
      : index_(std::move(index)), lookup_(std::move(lookup)) {}
  FileSink index_;
  FileSink lookup_;
  std::vector<std::uint8_t> posting_staging_;
  std::vector<std::uint8_t> lookup_staging_;
  std::uint64_t offset_ = 0;
  std::uint64_t groups_ = 0;
};

// Buffered reader of one spill segment.
class ByteSource {
 public:
  // Reads the open file `fd` from its current position and closes it when dropped.
  ByteSource(int fd, std::size_t buffer_size);
  // Reads bytes [begin, end) of `fd` with pread, leaving the descriptor open (it is shared).
  ByteSource(int fd, std::size_t buffer_size, std::uint64_t begin, std::uint64_t end);

  // One byte; end of data is IndexCorrupted "spill segment truncated mid-posting".
  Result<std::uint8_t> read_u8();
  // One LEB128 value; nothing at a clean end of the segment. Data ending inside the value is
  // "spill segment truncated mid-varint", a tenth byte with bit 7 set "spill segment contains
  // an overlong varint".
  Result<std::optional<std::uint64_t>> read_varint();

 private:
  // The cursor decodes whole postings straight from the buffer.
  friend class SegmentCursor;
  Result<void> refill(std::size_t want);
  ScopedFd owned_;  // the descriptor when it is this source's own
  int fd_ = -1;
  bool ranged_ = false;
  std::uint64_t next_ = 0;  // ranged: the file offset of the next read
  std::uint64_t end_ = 0;   // ranged: where the range ends
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
  bool eof_ = false;
};

// The group-by-group reader of a segment.
class SegmentCursor {
 public:
  explicit SegmentCursor(ByteSource source, std::uint32_t base = 0)
      : source_(std::move(source)), trigram_(base) {}

  // Reads the next group header; nothing when the segment is exhausted. Fails with
  // "spill segment trigram delta overflow" or "spill segment missing group count".
  Result<std::optional<std::uint32_t>> advance();
  // Appends the current group's postings to `out`. Fails with "spill segment truncated in
  // group", "spill segment file id overflow" and the ByteSource errors.
  Result<void> read_group(std::vector<PostingEntry>& out);

  std::uint32_t trigram() const { return trigram_; }
  std::uint64_t remaining() const { return remaining_; }

 private:
  ByteSource source_;
  std::uint32_t trigram_ = 0;
  std::uint64_t remaining_ = 0;
};

class ExternalSorter {
 public:
  struct Written {
    std::uint64_t trigrams = 0;  // lookup entries written
    std::size_t segments = 0;    // 0 when nothing was spilled
  };

  // Nothing is created on disk. The arena is not allocated up front: it grows on demand to
  // arena_capacity() = max(1024, budget / 12) records, so a generous budget costs only what a
  // build uses and an allocation failure is an error rather than an abort.
  ExternalSorter(std::filesystem::path index_dir, std::uint64_t budget);
  ExternalSorter(ExternalSorter&&) noexcept;
  ExternalSorter& operator=(ExternalSorter&&) noexcept;
  ExternalSorter(const ExternalSorter&) = delete;
  ExternalSorter& operator=(const ExternalSorter&) = delete;
  ~ExternalSorter();  // removes the spill directory with its segments

  // Appends one record per entry, spilling first whenever the arena is full. The entries are
  // anything iterable whose elements have .trigram and .masks (a trigram map).
  template <typename Entries>
  Result<void> push_file(std::uint32_t file_id, const Entries& entries) {
    for (const auto& e : entries) {
      if (size_ == allocated_) {
        if (auto r = make_room(1); !r) return r;
      }
      arena_[size_++] = TrigramPosting{file_id, e.masks, e.trigram};
    }
    return {};
  }

  // The same as push_file for each (file id, map) in order, with the copying done on the
  // calling thread's pool. Maps must have size() and forward iteration.
  template <typename Map>
  Result<void> push_files(std::span<const std::pair<std::uint32_t, const Map*>> files);

  Result<void> push(const TrigramPosting& record);

  // Writes the arena as the next segment and empties it; an empty arena writes nothing.
  Result<void> spill_arena();

  // Writes index.bin and lookup.bin in out_dir and consumes the sorter; with spills it prints
  // "Merging {} spill segment(s) into the index...".
  Result<Written> write_postings(const std::filesystem::path& out_dir) &&;

  // Per segment, where each range of trigrams (by their upper 12 bits) starts, so that the
  // merge can run on disjoint trigram ranges in parallel.
  struct SegmentRanges;

  std::size_t arena_capacity() const { return arena_capacity_; }
  std::size_t arena_size() const { return size_; }
  const std::vector<std::filesystem::path>& segments() const { return segments_; }
  // The spill directory, once the first spill made it.
  std::optional<std::filesystem::path> spill_dir() const;

 private:
  // Spills a full arena, or grows a partly allocated one to room for at least `wanted` more
  // records (within the capacity).
  Result<void> make_room(std::size_t wanted);
  Result<Written> write_without_spills(const std::filesystem::path& out_dir);
  Result<Written> merge_segments(const std::filesystem::path& out_dir);
  void remove_spill_dir();
  void release_arena();
  // Runs copy(task) for each task on the pool.
  static void parallel_tasks(std::size_t n, const std::function<void(std::size_t)>& task);

  // The arena is raw storage (TrigramPosting is an implicit-lifetime aggregate): growing it
  // never zero-fills records that are about to be overwritten.
  TrigramPosting* arena_ = nullptr;
  std::size_t size_ = 0;
  std::size_t allocated_ = 0;
  std::vector<std::filesystem::path> segments_;
  std::vector<std::shared_ptr<const SegmentRanges>> ranges_;
  std::filesystem::path index_dir_;
  std::optional<std::filesystem::path> spill_dir_;
  std::size_t arena_capacity_ = 0;
  std::uint64_t budget_ = 0;
};

template <typename Map>
Result<void> ExternalSorter::push_files(
    std::span<const std::pair<std::uint32_t, const Map*>> files) {
  struct Task {
    std::size_t file;
    std::size_t skip;   // entries of the file already pushed
    std::size_t count;  // entries copied by this task
    std::size_t dest;
  };
  std::size_t file = 0;
  std::size_t skip = 0;
  std::vector<Task> tasks;
  while (file < files.size()) {
    std::size_t remaining = 0;
    for (std::size_t f = file; f < files.size(); ++f) remaining += files[f].second->size();
    remaining -= skip;
    if (remaining == 0) break;
    if (size_ == allocated_) {
      if (auto r = make_room(remaining); !r) return r;
    }
    std::size_t room = allocated_ - size_;
    tasks.clear();
    while (room > 0 && file < files.size()) {
      const std::size_t left = files[file].second->size() - skip;
      const std::size_t take = std::min(left, room);
      if (take > 0) tasks.push_back(Task{file, skip, take, size_});
      size_ += take;
      room -= take;
      if (take == left) {
        ++file;
        skip = 0;
      } else {
        skip += take;
      }
    }
    parallel_tasks(tasks.size(), [&](std::size_t t) {
      const Task& task = tasks[t];
      const std::uint32_t id = files[task.file].first;
      auto it = std::next(files[task.file].second->begin(),
                          static_cast<std::ptrdiff_t>(task.skip));
      TrigramPosting* out = arena_ + task.dest;
      for (std::size_t k = 0; k < task.count; ++k, ++it) {
        const auto e = *it;
        out[k] = TrigramPosting{id, e.masks, e.trigram};
      }
    });
  }
  return {};
}

// For this module's tests only (and its benchmark): the serial encoding that a sorter's
// parallel, chunked encoding of a segment must equal byte for byte. Encodes one sorted run of
// records as segment groups (appended to `out`); `previous` is the trigram of the group before
// the run (0 at the start of a segment). Returns the last trigram.
std::uint32_t encode_segment_groups(std::span<const TrigramPosting> sorted, std::uint32_t previous,
                                    std::vector<std::uint8_t>& out);

}  // namespace zorvid_core
