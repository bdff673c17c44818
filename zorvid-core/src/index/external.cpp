// The arena is sorted by a most-significant-digit pass on the upper 12 bits of the trigram
// (an in-place permutation into 4096 buckets) followed by comparison sorts of the buckets on
// the calling thread's pool; the buckets are small enough to sort in cache. Segments are encoded
// through a fixed staging buffer that is handed to a 256 KiB sink, and the merge takes one group
// per segment at a time from a min-heap keyed by (trigram, segment index), so equal trigrams come
// in spill order and an out-of-order pair between spills is caught and re-sorted.
#include "index/external.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <queue>
#include <system_error>
#include <utility>

#include "base/thread_pool.h"

namespace zorvid_core {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_spill_sequence{0};

constexpr std::size_t kSegmentSinkBytes = 262144;
constexpr std::size_t kIndexSinkBytes = 8192;
constexpr std::size_t kPostingStagingBytes = 8192 * kPostingSize;
constexpr std::size_t kLookupStagingBytes = 4096 * kLookupEntrySize;
constexpr std::size_t kMinArenaRecords = 1024;
constexpr std::size_t kFirstArenaRecords = 65536;
constexpr std::size_t kSmallSort = 1 << 16;
constexpr unsigned kBucketBits = 12;
constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;

std::uint64_t sort_key(const TrigramPosting& p) {
  return (std::uint64_t{p.trigram} << 32) | p.file_id;
}

// A function object, so that std::sort inlines the comparison.
struct KeyLess {
  bool operator()(const TrigramPosting& a, const TrigramPosting& b) const {
    return sort_key(a) < sort_key(b);
  }
};
constexpr KeyLess key_less{};

// Sort buckets are the first byte of the trigram: few enough that the in-place permutation stays
// in cache, and the buckets are then sorted in parallel.
constexpr unsigned kSortBucketBits = 8;
constexpr std::size_t kSortBuckets = std::size_t{1} << kSortBucketBits;

std::size_t bucket_of(const TrigramPosting& p) { return (p.trigram >> 16) & (kSortBuckets - 1); }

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
struct NoGroupHook {
  void operator()(std::uint32_t, std::uint32_t, std::size_t) const {}
};

template <typename Room, typename Commit, typename OnGroup = NoGroupHook>
std::uint32_t encode_groups(std::span<const TrigramPosting> sorted, std::uint32_t previous,
                            Room&& room, Commit&& commit, OnGroup&& on_group = NoGroupHook{}) {
  std::size_t i = 0;
  while (i < sorted.size()) {
    const std::uint32_t trigram = sorted[i].trigram;
    std::size_t end = i + 1;
    while (end < sorted.size() && sorted[end].trigram == trigram) ++end;
    on_group(trigram, previous, end - i);
    std::uint8_t* out = room(kMaxPostingBytes);
    out = put_varint(out, trigram - previous);
    out = put_varint(out, end - i);
    std::uint32_t previous_file = 0;
    for (std::size_t k = i; k < end; ++k) {
      if (k != i) out = room(kMaxPostingBytes);
      out = put_varint(out, sorted[k].file_id - previous_file);
      previous_file = sorted[k].file_id;
      *out++ = sorted[k].masks.position_mask;
      *out++ = sorted[k].masks.follow_mask;
      commit(out);
    }
    previous = trigram;
    i = end;
  }
  return previous;
}

Error corrupted(const char* what) { return Error::index_corrupted(what); }

}  // namespace

void sort_postings(std::span<TrigramPosting> postings) {
  if (postings.size() < kSmallSort) {
    std::sort(postings.begin(), postings.end(), key_less);
    return;
  }
  // In-place bucket permutation (American flag sort) on the upper trigram bits.
  std::vector<std::size_t> count(kSortBuckets, 0);
  for (const auto& p : postings) ++count[bucket_of(p)];
  std::vector<std::size_t> start(kSortBuckets + 1, 0);
  for (std::size_t b = 0; b < kSortBuckets; ++b) start[b + 1] = start[b] + count[b];
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (std::size_t b = 0; b < kSortBuckets; ++b) {
    const std::size_t end = start[b + 1];
    while (next[b] < end) {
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
      kSortBuckets,
      [&](std::size_t b) {
        std::sort(postings.begin() + static_cast<std::ptrdiff_t>(start[b]),
                  postings.begin() + static_cast<std::ptrdiff_t>(start[b + 1]), key_less);
      },
      1);
}

// ---- IndexWriter ----

Result<IndexWriter> IndexWriter::create(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(Error::io(ec));
  auto index = FileSink::create(dir / "index.bin", kIndexSinkBytes);
  if (!index) return unexpected(index.error());
  auto lookup = FileSink::create(dir / "lookup.bin", kIndexSinkBytes);
  if (!lookup) return unexpected(lookup.error());
  IndexWriter w(std::move(*index), std::move(*lookup));
  w.posting_staging_.reserve(kPostingStagingBytes);
  w.lookup_staging_.reserve(kLookupStagingBytes);
  return w;
}

Result<void> IndexWriter::write_group(std::uint32_t trigram,
                                      std::span<const PostingEntry> postings) {
  if (postings.empty()) return {};
  if (postings.size() > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(Error::index_corrupted("posting list for trigram " + std::to_string(trigram) +
                                             " exceeds the u32 length limit"));
  }
  const LookupEntry entry{trigram, offset_, static_cast<std::uint32_t>(postings.size())};
  if (auto r = ondisk::write_lookup_entry(lookup_, entry, lookup_staging_); !r) return r;
  if (auto r = ondisk::write_posting_entries(index_, postings, posting_staging_); !r) return r;
  offset_ += kPostingSize * postings.size();
  ++groups_;
  return {};
}

Result<void> IndexWriter::finish() {
  if (auto r = ondisk::flush_lookup_entries(lookup_, lookup_staging_); !r) return r;
  if (auto r = index_.flush(); !r) return r;
  return lookup_.flush();
}

// ---- ByteSource and SegmentCursor ----

// A varint needs 10 bytes of room, so tiny buffers are raised to 16.
ByteSource::ByteSource(int fd, std::size_t buffer_size)
    : owned_(fd), fd_(fd), buffer_(std::max<std::size_t>(buffer_size, 16)) {}

ByteSource::ByteSource(int fd, std::size_t buffer_size, std::uint64_t begin, std::uint64_t end)
    : fd_(fd),
      ranged_(true),
      next_(begin),
      end_(end),
      buffer_(std::max<std::size_t>(buffer_size, 16)) {}

// Moves the unread bytes to the front and reads until `want` bytes are buffered or the file ends.
Result<void> ByteSource::refill(std::size_t want) {
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, fill_ - pos_);
    fill_ -= pos_;
    pos_ = 0;
  }
  while (fill_ < want && !eof_) {
    std::size_t room = buffer_.size() - fill_;
    if (ranged_) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, end_ - next_));
    if (ranged_ && room == 0) {
      eof_ = true;
      break;
    }
    const ssize_t n = ranged_
                          ? ::pread(fd_, buffer_.data() + fill_, room, static_cast<off_t>(next_))
                          : ::read(fd_, buffer_.data() + fill_, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::io_errno(errno));
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    fill_ += static_cast<std::size_t>(n);
    next_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::uint8_t> ByteSource::read_u8() {
  if (pos_ == fill_) {
    pos_ = fill_ = 0;
    if (auto r = refill(buffer_.size()); !r) return unexpected(r.error());
    if (fill_ == 0) return unexpected(corrupted("spill segment truncated mid-posting"));
  }
  return buffer_[pos_++];
}

Result<std::optional<std::uint64_t>> ByteSource::read_varint() {
  if (fill_ - pos_ < 10) {
    if (auto r = refill(buffer_.size()); !r) return unexpected(r.error());
    if (fill_ == pos_) return std::optional<std::uint64_t>();
  }
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos_ == fill_) return unexpected(corrupted("spill segment truncated mid-varint"));
    const std::uint8_t byte = buffer_[pos_++];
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

Result<std::optional<std::uint32_t>> SegmentCursor::advance() {
  auto delta = source_.read_varint();
  if (!delta) return unexpected(delta.error());
  if (!delta->has_value()) return std::optional<std::uint32_t>();
  const std::uint64_t next = std::uint64_t{trigram_} + **delta;
  if (**delta > 0xFFFFFFFFu || next > 0xFFFFFFFFu) {
    return unexpected(corrupted("spill segment trigram delta overflow"));
  }
  auto count = source_.read_varint();
  if (!count) return unexpected(count.error());
  if (!count->has_value()) return unexpected(corrupted("spill segment missing group count"));
  trigram_ = static_cast<std::uint32_t>(next);
  remaining_ = **count;
  return std::optional<std::uint32_t>(trigram_);
}

// The longest posting the fast path of read_group decodes.
constexpr std::size_t kFastPostingBytes = 5 + 2;

// Postings are decoded straight from the buffer while a whole one (a file id delta of at most
// five bytes and two masks) is buffered; a refill, a longer varint and every failure take the
// checked path of ByteSource.
Result<void> SegmentCursor::read_group(std::vector<PostingEntry>& out) {
  std::uint64_t file_id = 0;
  while (remaining_ > 0) {
    const std::uint8_t* const data = source_.buffer_.data();
    std::size_t pos = source_.pos_;
    const std::size_t fill = source_.fill_;
    while (remaining_ > 0 && fill - pos >= kFastPostingBytes) {
      std::uint64_t delta = 0;
      unsigned shift = 0;
      std::size_t at = pos;
      std::uint8_t byte;
      do {
        byte = data[at++];
        delta |= std::uint64_t{byte & 0x7Fu} << shift;
        shift += 7;
      } while ((byte & 0x80) != 0 && shift < 35);
      if ((byte & 0x80) != 0) break;  // longer than five bytes
      file_id += delta;
      if (delta > 0xFFFFFFFFu || file_id > 0xFFFFFFFFu) {
        source_.pos_ = at;
        return unexpected(corrupted("spill segment file id overflow"));
      }
      out.push_back(
          PostingEntry{static_cast<std::uint32_t>(file_id), TrigramMasks{data[at], data[at + 1]}});
      pos = at + 2;
      --remaining_;
    }
    source_.pos_ = pos;
    if (remaining_ == 0) break;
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
    --remaining_;
  }
  return {};
}

std::uint32_t encode_segment_groups(std::span<const TrigramPosting> sorted, std::uint32_t previous,
                                    std::vector<std::uint8_t>& out) {
  std::size_t used = out.size();
  return encode_groups(
      sorted, previous,
      [&](std::size_t n) {
        out.resize(used + n);
        return out.data() + used;
      },
      [&](std::uint8_t* end) {
        used = static_cast<std::size_t>(end - out.data());
        out.resize(used);
      });
}

// ---- ExternalSorter ----

namespace {

// Sorts `arena` and encodes it as one segment's bytes, appended chunk by chunk to `out` in
// order. Large arenas are cut into stripes sorted in parallel; the trigram space is then cut
// into chunks at quantiles of the first stripe, and each chunk merges its part of every stripe
// and encodes it on its own. A group never straddles two chunks (cuts fall between trigrams),
// and each chunk knows the last trigram before it, so the chunks concatenate to exactly the
// serial encoding.
constexpr std::size_t kStripeRecords = 1 << 17;

// Sorts one stripe. The builders push files in ascending id order, so a stripe is usually
// ordered by file id already and a stable radix sort on the three trigram bytes finishes it;
// anything else takes a comparison sort. The three byte histograms come from one pass.
void sort_stripe(std::span<TrigramPosting> stripe) {
  bool by_file = true;
  for (std::size_t i = 1; i < stripe.size() && by_file; ++i) {
    by_file = stripe[i - 1].file_id <= stripe[i].file_id;
  }
  if (!by_file) {
    std::sort(stripe.begin(), stripe.end(), key_less);
    return;
  }
  thread_local std::vector<TrigramPosting> scratch;
  if (scratch.size() < stripe.size()) scratch.resize(stripe.size());
  TrigramPosting* from = stripe.data();
  TrigramPosting* to = scratch.data();
  const std::size_t n = stripe.size();
  std::size_t count[3][256] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t t = from[i].trigram;
    ++count[0][t & 0xFF];
    ++count[1][(t >> 8) & 0xFF];
    ++count[2][(t >> 16) & 0xFF];
  }
  for (unsigned pass = 0; pass < 3; ++pass) {
    const unsigned shift = pass * 8;
    std::size_t* const slot = count[pass];
    if (slot[(from[0].trigram >> shift) & 0xFF] == n) continue;  // one byte value only
    std::size_t sum = 0;
    for (std::size_t b = 0; b < 256; ++b) sum += std::exchange(slot[b], sum);
    for (std::size_t i = 0; i < n; ++i) to[slot[(from[i].trigram >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != stripe.data()) std::copy(from, from + n, stripe.data());
}

// Where a range of trigrams first appears in one chunk of a segment's encoding.
struct RangeMark {
  std::uint32_t range;
  std::uint64_t offset;  // within the chunk
  std::uint32_t base;    // the trigram of the group before
  std::uint64_t postings;
};

void encode_into(std::span<const TrigramPosting> sorted, std::uint32_t previous,
                 std::vector<std::uint8_t>& bytes, std::vector<RangeMark>& marks) {
  bytes.resize(sorted.size() * 4 + kMaxPostingBytes);
  std::size_t used = 0;
  encode_groups(
      sorted, previous,
      [&](std::size_t n) {
        if (used + n > bytes.size()) bytes.resize(std::max(bytes.size() * 2, used + n));
        return bytes.data() + used;
      },
      [&](std::uint8_t* end) { used = static_cast<std::size_t>(end - bytes.data()); },
      [&](std::uint32_t trigram, std::uint32_t before, std::size_t count) {
        const std::uint32_t range = trigram >> kBucketBits;
        if (marks.empty() || marks.back().range != range) {
          marks.push_back(RangeMark{range, used, before, 0});
        }
        marks.back().postings += count;
      });
  bytes.resize(used);
}

// The records of chunk c of every stripe, each stripe's part sorted, merged into (trigram,
// file id) order. Within a group the stripes' runs are taken in stripe order: pushes come in
// ascending file-id order, so the runs usually follow each other already; otherwise the group
// is sorted by file id.
using StripeCuts = std::vector<std::vector<std::size_t>>;

// Sorts the groups of `merged` whose file ids do not ascend.
void order_groups_by_file(std::vector<TrigramPosting>& merged) {
  std::size_t i = 0;
  while (i < merged.size()) {
    std::size_t end = i + 1;
    bool ordered = true;
    for (; end < merged.size() && merged[end].trigram == merged[i].trigram; ++end) {
      if (merged[end - 1].file_id >= merged[end].file_id) ordered = false;
    }
    if (!ordered) {
      std::sort(merged.begin() + static_cast<std::ptrdiff_t>(i),
                merged.begin() + static_cast<std::ptrdiff_t>(end), key_less);
    }
    i = end;
  }
}

// A chunk whose trigrams span fewer than kCountingSpan values is merged by counting: one pass
// counts each trigram, a second places every record, stripe after stripe, at its group's next
// slot. Linear in the records, where a scan of every stripe's head per group is not.
constexpr std::uint32_t kCountingSpan = 1U << 16;

void merge_by_counting(const std::vector<std::span<TrigramPosting>>& parts, const StripeCuts& cut,
                       std::size_t c, std::uint32_t low, std::uint32_t high,
                       std::vector<TrigramPosting>& merged) {
  thread_local std::vector<std::uint32_t> slot;
  const std::size_t span = std::size_t{high - low} + 1;
  slot.assign(span, 0);
  std::size_t total = 0;
  for (std::size_t s = 0; s < parts.size(); ++s) {
    for (std::size_t i = cut[s][c]; i < cut[s][c + 1]; ++i) ++slot[parts[s][i].trigram - low];
    total += cut[s][c + 1] - cut[s][c];
  }
  std::uint32_t sum = 0;
  for (std::uint32_t& n : slot) sum += std::exchange(n, sum);
  merged.resize(total);
  for (std::size_t s = 0; s < parts.size(); ++s) {
    for (std::size_t i = cut[s][c]; i < cut[s][c + 1]; ++i) {
      const TrigramPosting& p = parts[s][i];
      merged[slot[p.trigram - low]++] = p;
    }
  }
  // A sequential check afterwards is cheaper than comparing each record with the one placed
  // before it, which is a random read.
  order_groups_by_file(merged);
}

void merge_by_scanning(const std::vector<std::span<TrigramPosting>>& parts, const StripeCuts& cut,
                       std::size_t c, std::size_t total, std::vector<TrigramPosting>& merged) {
  const std::size_t stripes = parts.size();
  merged.reserve(total);
  std::vector<std::size_t> head(stripes);
  for (std::size_t s = 0; s < stripes; ++s) head[s] = cut[s][c];
  // Group by group: the runs of the smallest trigram from every stripe.
  while (merged.size() < total) {
    std::uint32_t trigram = ~std::uint32_t{0};
    for (std::size_t s = 0; s < stripes; ++s) {
      if (head[s] < cut[s][c + 1]) trigram = std::min(trigram, parts[s][head[s]].trigram);
    }
    const std::size_t group_start = merged.size();
    bool ordered = true;
    for (std::size_t s = 0; s < stripes; ++s) {
      const std::size_t run_start = head[s];
      while (head[s] < cut[s][c + 1] && parts[s][head[s]].trigram == trigram) ++head[s];
      if (run_start == head[s]) continue;
      if (merged.size() > group_start && merged.back().file_id >= parts[s][run_start].file_id) {
        ordered = false;
      }
      merged.insert(merged.end(), parts[s].begin() + static_cast<std::ptrdiff_t>(run_start),
                    parts[s].begin() + static_cast<std::ptrdiff_t>(head[s]));
    }
    if (!ordered) {
      std::sort(merged.begin() + static_cast<std::ptrdiff_t>(group_start), merged.end(), key_less);
    }
  }
}

void sort_and_encode(std::span<TrigramPosting> arena, std::vector<std::vector<std::uint8_t>>& out,
                     std::vector<std::vector<RangeMark>>& marks) {
  ThreadPool& pool = ThreadPool::current();
  if (pool.size() <= 1 || arena.size() < 2 * kSmallSort) {
    sort_postings(arena);
    out.emplace_back();
    marks.emplace_back();
    encode_into(arena, 0, out.back(), marks.back());
    return;
  }
  // Stripes small enough that a stripe and its scratch stay in cache, at least one per thread.
  const std::size_t stripes =
      std::max<std::size_t>(pool.size(), (arena.size() + kStripeRecords - 1) / kStripeRecords);
  std::vector<std::span<TrigramPosting>> parts;
  const std::size_t per = arena.size() / stripes;
  for (std::size_t s = 0; s < stripes; ++s) {
    const std::size_t begin = s * per;
    const std::size_t end = s + 1 == stripes ? arena.size() : begin + per;
    parts.push_back(arena.subspan(begin, end - begin));
  }
  pool.parallel_for(parts.size(), [&](std::size_t s) { sort_stripe(parts[s]); });

  // Chunk boundaries: distinct trigram values at quantiles of the first stripe.
  const std::size_t chunks_wanted = stripes * 8;
  std::vector<std::uint64_t> bounds = {0};
  for (std::size_t c = 1; c < chunks_wanted; ++c) {
    const std::uint64_t t = parts[0][c * parts[0].size() / chunks_wanted].trigram;
    if (t > bounds.back()) bounds.push_back(t);
  }
  bounds.push_back(std::uint64_t{1} << 32);
  const std::size_t chunks = bounds.size() - 1;
  // cut[s][c]: the first record of stripe s at or above bounds[c].
  std::vector<std::vector<std::size_t>> cut(stripes, std::vector<std::size_t>(bounds.size()));
  pool.parallel_for(stripes, [&](std::size_t s) {
    for (std::size_t c = 0; c < bounds.size(); ++c) {
      cut[s][c] = static_cast<std::size_t>(
          std::lower_bound(parts[s].begin(), parts[s].end(), bounds[c],
                           [](const TrigramPosting& p, std::uint64_t t) { return p.trigram < t; }) -
          parts[s].begin());
    }
  });
  const std::size_t first = out.size();
  out.resize(first + chunks);
  marks.resize(first + chunks);
  pool.parallel_for(chunks, [&](std::size_t c) {
    std::uint32_t previous = 0;
    std::size_t total = 0;
    std::uint32_t low = ~std::uint32_t{0};
    std::uint32_t high = 0;
    for (std::size_t s = 0; s < stripes; ++s) {
      if (cut[s][c] > 0) previous = std::max(previous, parts[s][cut[s][c] - 1].trigram);
      if (cut[s][c + 1] == cut[s][c]) continue;
      total += cut[s][c + 1] - cut[s][c];
      low = std::min(low, parts[s][cut[s][c]].trigram);
      high = std::max(high, parts[s][cut[s][c + 1] - 1].trigram);
    }
    std::vector<TrigramPosting> merged;
    if (total != 0 && total <= 0xFFFFFFFFu && high - low < kCountingSpan) {
      merge_by_counting(parts, cut, c, low, high, merged);
    } else {
      merge_by_scanning(parts, cut, c, total, merged);
    }
    encode_into(merged, previous, out[first + c], marks[first + c]);
  });
}

}  // namespace

struct ExternalSorter::SegmentRanges {
  static constexpr std::uint64_t kUnset = ~std::uint64_t{0};
  std::vector<std::uint64_t> offset = std::vector<std::uint64_t>(kBuckets, kUnset);
  std::vector<std::uint32_t> base = std::vector<std::uint32_t>(kBuckets, 0);
  std::vector<std::uint64_t> postings = std::vector<std::uint64_t>(kBuckets, 0);
  std::uint64_t size = 0;  // bytes of the segment
};

ExternalSorter::ExternalSorter(fs::path index_dir, std::uint64_t budget)
    : index_dir_(std::move(index_dir)),
      arena_capacity_(static_cast<std::size_t>(
          std::max<std::uint64_t>(kMinArenaRecords, budget / sizeof(TrigramPosting)))),
      budget_(budget) {}

ExternalSorter::ExternalSorter(ExternalSorter&& other) noexcept
    : arena_(std::exchange(other.arena_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      allocated_(std::exchange(other.allocated_, 0)),
      segments_(std::move(other.segments_)),
      ranges_(std::move(other.ranges_)),
      index_dir_(std::move(other.index_dir_)),
      spill_dir_(std::exchange(other.spill_dir_, std::nullopt)),
      arena_capacity_(other.arena_capacity_),
      budget_(other.budget_) {}

ExternalSorter& ExternalSorter::operator=(ExternalSorter&& other) noexcept {
  if (this != &other) {
    remove_spill_dir();
    release_arena();
    arena_ = std::exchange(other.arena_, nullptr);
    size_ = std::exchange(other.size_, 0);
    allocated_ = std::exchange(other.allocated_, 0);
    segments_ = std::move(other.segments_);
    ranges_ = std::move(other.ranges_);
    index_dir_ = std::move(other.index_dir_);
    spill_dir_ = std::exchange(other.spill_dir_, std::nullopt);
    arena_capacity_ = other.arena_capacity_;
    budget_ = other.budget_;
  }
  return *this;
}

ExternalSorter::~ExternalSorter() {
  remove_spill_dir();
  release_arena();
}

void ExternalSorter::release_arena() {
  std::free(arena_);
  arena_ = nullptr;
  size_ = 0;
  allocated_ = 0;
}

void ExternalSorter::remove_spill_dir() {
  if (!spill_dir_) return;
  std::error_code ec;
  fs::remove_all(*spill_dir_, ec);
  spill_dir_.reset();
}

std::optional<fs::path> ExternalSorter::spill_dir() const { return spill_dir_; }

void ExternalSorter::parallel_tasks(std::size_t n, const std::function<void(std::size_t)>& task) {
  ThreadPool::current().parallel_for(n, task);
}

Result<void> ExternalSorter::make_room(std::size_t wanted) {
  if (size_ >= arena_capacity_) return spill_arena();
  // Grow geometrically up to the bound, so a generous budget costs only what is used.
  const std::size_t grown =
      std::min(arena_capacity_, std::max({kFirstArenaRecords, allocated_ * 2, size_ + wanted}));
  if (grown <= allocated_) return {};
  void* bigger = std::realloc(arena_, grown * sizeof(TrigramPosting));
  if (bigger == nullptr) {
    return unexpected(Error::io("out of memory growing the index arena to " +
                                std::to_string(grown * sizeof(TrigramPosting)) + " bytes"));
  }
  arena_ = static_cast<TrigramPosting*>(bigger);
  allocated_ = grown;
  return {};
}

Result<void> ExternalSorter::push(const TrigramPosting& record) {
  if (size_ == allocated_) {
    if (auto r = make_room(1); !r) return r;
  }
  arena_[size_++] = record;
  return {};
}

Result<void> ExternalSorter::spill_arena() {
  if (size_ == 0) return {};
  std::vector<std::vector<std::uint8_t>> chunks;
  std::vector<std::vector<RangeMark>> marks;
  sort_and_encode(std::span(arena_, size_), chunks, marks);
  auto ranges = std::make_shared<SegmentRanges>();
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (const RangeMark& m : marks[c]) {
      if (ranges->offset[m.range] == SegmentRanges::kUnset) {
        ranges->offset[m.range] = ranges->size + m.offset;
        ranges->base[m.range] = m.base;
      }
      ranges->postings[m.range] += m.postings;
    }
    ranges->size += chunks[c].size();
  }
  if (!spill_dir_) {
    const std::uint64_t n = g_spill_sequence.fetch_add(1);
    fs::path dir =
        index_dir_ / ("spill-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp");
    std::error_code ec;
    fs::remove_all(dir, ec);
    ec.clear();
    fs::create_directories(dir, ec);
    if (ec) return unexpected(Error::io(ec));
    spill_dir_ = std::move(dir);
  }
  char name[32];
  std::snprintf(name, sizeof name, "seg-%05zu.bin", segments_.size());
  fs::path path = *spill_dir_ / name;
  auto sink = FileSink::create(path, kSegmentSinkBytes);
  if (!sink) return unexpected(sink.error());
  for (const auto& chunk : chunks) {
    if (auto r = sink->write(chunk); !r) return r;
  }
  if (auto r = sink->close(); !r) return r;
  segments_.push_back(std::move(path));
  ranges_.push_back(std::move(ranges));
  size_ = 0;
  return {};
}

Result<ExternalSorter::Written> ExternalSorter::write_without_spills(const fs::path& out_dir) {
  const std::span<TrigramPosting> arena(arena_, size_);
  sort_postings(arena);
  auto writer = IndexWriter::create(out_dir);
  if (!writer) return unexpected(writer.error());
  std::vector<PostingEntry> run;
  std::size_t i = 0;
  while (i < arena.size()) {
    const std::uint32_t trigram = arena[i].trigram;
    run.clear();
    for (; i < arena.size() && arena[i].trigram == trigram; ++i) {
      run.push_back(PostingEntry{arena[i].file_id, arena[i].masks});
    }
    if (auto r = writer->write_group(trigram, run); !r) return unexpected(r.error());
  }
  if (auto r = writer->finish(); !r) return unexpected(r.error());
  return Written{writer->groups(), 0};
}

namespace {

Result<void> pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::io_errno(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

class FdSet {
 public:
  ~FdSet() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

using SegmentRangesList = std::vector<std::shared_ptr<const ExternalSorter::SegmentRanges>>;

// A unit of the merge: the consecutive trigram ranges [first_range, end_range), whose
// postings go to index.bin from posting number first_posting on.
struct MergeUnit {
  std::size_t first_range;
  std::size_t end_range;
  std::uint64_t first_posting;
};

// The units, cut so that each holds about an eighth of one worker's share of the postings.
// `total` receives the number of postings of all units together.
std::vector<MergeUnit> plan_merge_units(const SegmentRangesList& ranges, unsigned workers,
                                        std::uint64_t& total) {
  std::vector<std::uint64_t> range_postings(kBuckets, 0);
  for (const auto& r : ranges) {
    for (std::size_t k = 0; k < kBuckets; ++k) range_postings[k] += r->postings[k];
  }
  total = 0;
  for (std::uint64_t p : range_postings) total += p;
  const std::uint64_t target = std::max<std::uint64_t>(1, total / (std::uint64_t{workers} * 8));
  std::vector<MergeUnit> units;
  std::uint64_t acc = 0, start_posting = 0;
  std::size_t first_range = 0;
  for (std::size_t k = 0; k < kBuckets; ++k) {
    acc += range_postings[k];
    if (acc >= target || k + 1 == kBuckets) {
      units.push_back(MergeUnit{first_range, k + 1, start_posting});
      start_posting += acc;
      acc = 0;
      first_range = k + 1;
    }
  }
  return units;
}

// The merge's descriptors: every segment open for reading, then index.bin, which the units
// write at their own offsets. Like FileSink, an older index.bin is unlinked rather than
// rewritten under a reader's map.
Result<void> open_merge_files(const std::vector<fs::path>& segments, const fs::path& out_dir,
                              FdSet& fds) {
  for (const fs::path& path : segments) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(Error::io_errno(errno));
    fds.fds.push_back(fd);
  }
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return unexpected(Error::io(ec));
  const fs::path index_path = out_dir / "index.bin";
  if (::unlink(index_path.c_str()) != 0 && errno != ENOENT) {
    return unexpected(Error::io_errno(errno));
  }
  const int index_fd = ::open(index_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (index_fd < 0) return unexpected(Error::io_errno(errno));
  fds.fds.push_back(index_fd);
  return {};
}

// One unit merged: a heap over the segments' cursors yields the unit's trigrams in order; each
// trigram's postings, gathered from every segment and sorted by file, go to index.bin at the
// unit's own offset, and its lookup entry is kept for the caller to write in unit order.
class UnitMerge {
 public:
  UnitMerge(const MergeUnit& unit, int index_fd)
      : posting_(unit.first_posting),
        bytes_at_(unit.first_posting * kPostingSize),
        index_fd_(index_fd) {
    bytes_.reserve(kFlushBytes);
  }

  // Positions one cursor per segment that holds postings in the unit's ranges.
  Result<void> open_cursors(const MergeUnit& unit, const SegmentRangesList& ranges,
                            const std::vector<int>& segment_fds, std::size_t buffer_size) {
    cursors_.reserve(ranges.size());
    for (std::size_t s = 0; s < ranges.size(); ++s) {
      const ExternalSorter::SegmentRanges& r = *ranges[s];
      std::size_t k = unit.first_range;
      while (k < unit.end_range && r.offset[k] == ExternalSorter::SegmentRanges::kUnset) ++k;
      if (k == unit.end_range) continue;
      std::size_t next = unit.end_range;
      while (next < kBuckets && r.offset[next] == ExternalSorter::SegmentRanges::kUnset) ++next;
      const std::uint64_t end = next < kBuckets ? r.offset[next] : r.size;
      cursors_.emplace_back(ByteSource(segment_fds[s], buffer_size, r.offset[k], end), r.base[k]);
      if (auto r2 = advance(cursors_.size() - 1); !r2) return r2;
    }
    return {};
  }

  // Merges every trigram of the unit and writes what is left of its postings.
  Result<void> run() {
    while (!heap_.empty()) {
      const std::uint32_t trigram = heap_.top().first;
      if (auto r = gather(trigram); !r) return r;
      if (auto r = emit(trigram); !r) return r;
    }
    return flush();
  }

  // The number of the posting after the unit's last: the next unit's first when all is well.
  std::uint64_t end_posting() const { return posting_; }
  std::vector<std::uint8_t> take_lookup() { return std::move(lookup_); }

 private:
  static constexpr std::size_t kFlushBytes = std::size_t{1} << 20;
  using HeapEntry = std::pair<std::uint32_t, std::size_t>;  // (trigram, cursor index)

  // Moves cursor c to its next group and, when it has one, puts it on the heap.
  Result<void> advance(std::size_t c) {
    auto next = cursors_[c].advance();
    if (!next) return unexpected(next.error());
    if (next->has_value()) heap_.emplace(**next, c);
    return {};
  }

  // Reads the trigram's group from every cursor that is at it, sorted by file id.
  Result<void> gather(std::uint32_t trigram) {
    list_.clear();
    bool unsorted = false;
    while (!heap_.empty() && heap_.top().first == trigram) {
      const std::size_t c = heap_.top().second;
      heap_.pop();
      const std::size_t before = list_.size();
      if (auto r = cursors_[c].read_group(list_); !r) return r;
      if (before > 0 && list_.size() > before &&
          list_[before - 1].file_id >= list_[before].file_id) {
        unsorted = true;
      }
      if (auto r = advance(c); !r) return r;
    }
    if (unsorted) {
      std::sort(list_.begin(), list_.end(),
                [](const PostingEntry& a, const PostingEntry& b) { return a.file_id < b.file_id; });
    }
    return {};
  }

  // Encodes the gathered list and its lookup entry, writing the postings out every 1 MiB.
  Result<void> emit(std::uint32_t trigram) {
    if (list_.empty()) return {};
    if (list_.size() > std::numeric_limits<std::uint32_t>::max()) {
      return unexpected(Error::index_corrupted(
          "posting list for trigram " + std::to_string(trigram) + " exceeds the u32 length limit"));
    }
    std::uint8_t entry[kLookupEntrySize];
    ondisk::encode_lookup_entry(
        LookupEntry{trigram, posting_ * kPostingSize, static_cast<std::uint32_t>(list_.size())},
        entry);
    lookup_.insert(lookup_.end(), entry, entry + kLookupEntrySize);
    const std::size_t at = bytes_.size();
    bytes_.resize(at + list_.size() * kPostingSize);
    for (std::size_t k = 0; k < list_.size(); ++k) {
      ondisk::encode_posting(list_[k], bytes_.data() + at + k * kPostingSize);
    }
    posting_ += list_.size();
    return bytes_.size() >= kFlushBytes ? flush() : Result<void>{};
  }

  Result<void> flush() {
    if (auto r = pwrite_all(index_fd_, bytes_.data(), bytes_.size(), bytes_at_); !r) return r;
    bytes_at_ += bytes_.size();
    bytes_.clear();
    return {};
  }

  std::vector<SegmentCursor> cursors_;
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> heap_;
  std::vector<PostingEntry> list_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint8_t> lookup_;
  std::uint64_t posting_;
  std::uint64_t bytes_at_;
  int index_fd_;
};

// Merges one unit and checks that it wrote the postings the spills counted for it.
Result<std::vector<std::uint8_t>> merge_unit(const MergeUnit& unit, const SegmentRangesList& ranges,
                                             int index_fd, const std::vector<int>& segment_fds,
                                             std::size_t buffer_size, std::uint64_t expected_end) {
  UnitMerge merge(unit, index_fd);
  if (auto r = merge.open_cursors(unit, ranges, segment_fds, buffer_size); !r) {
    return unexpected(r.error());
  }
  if (auto r = merge.run(); !r) return unexpected(r.error());
  if (merge.end_posting() != expected_end) {
    return unexpected(
        Error::index_corrupted("spill segment postings do not match the counts recorded at spill"));
  }
  return merge.take_lookup();
}

}  // namespace

// The merge runs on disjoint ranges of trigrams in parallel. Every segment records where each
// range starts and how many postings it holds, so each unit of work knows both the bytes of
// every segment it reads and where its postings go in index.bin; its lookup entries are kept
// and written in unit order at the end. The bytes are those of one sequential heap merge.
Result<ExternalSorter::Written> ExternalSorter::merge_segments(const fs::path& out_dir) {
  if (auto r = spill_arena(); !r) return unexpected(r.error());
  release_arena();
  std::fprintf(stderr, "Merging %zu spill segment(s) into the index...\n", segments_.size());

  FdSet fds;  // the segments, then index.bin
  if (auto r = open_merge_files(segments_, out_dir, fds); !r) return unexpected(r.error());
  const int index_fd = fds.fds.back();
  auto lookup = FileSink::create(out_dir / "lookup.bin", kIndexSinkBytes);
  if (!lookup) return unexpected(lookup.error());

  ThreadPool& pool = ThreadPool::current();
  std::uint64_t total_postings = 0;
  const std::vector<MergeUnit> units = plan_merge_units(ranges_, pool.size(), total_postings);
  const std::uint64_t share = budget_ / (segments_.size() * pool.size());
  const std::size_t buffer_size =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 4096, 262144));

  std::vector<std::vector<std::uint8_t>> unit_lookups(units.size());
  std::vector<std::optional<Error>> unit_errors(units.size());
  std::atomic<bool> failed{false};
  pool.parallel_for(units.size(), [&](std::size_t u) {
    if (failed.load(std::memory_order_relaxed)) return;
    auto merged = merge_unit(units[u], ranges_, index_fd, fds.fds, buffer_size,
                             u + 1 < units.size() ? units[u + 1].first_posting : total_postings);
    if (!merged) {
      unit_errors[u] = std::move(merged).error();
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    unit_lookups[u] = std::move(*merged);
  });
  for (const auto& error : unit_errors) {
    if (error) return unexpected(*error);
  }
  std::uint64_t trigrams = 0;
  for (const auto& entries : unit_lookups) {
    if (auto w = lookup->write(entries); !w) return unexpected(w.error());
    trigrams += entries.size() / kLookupEntrySize;
  }
  if (auto r = lookup->close(); !r) return unexpected(r.error());
  return Written{trigrams, segments_.size()};
}

Result<ExternalSorter::Written> ExternalSorter::write_postings(const fs::path& out_dir) && {
  // Whatever happens, the sorter is spent and its spill directory goes with it.
  ExternalSorter self = std::move(*this);
  if (self.segments_.empty()) return self.write_without_spills(out_dir);
  return self.merge_segments(out_dir);
}

}  // namespace zorvid_core
