// Both operations walk two ascending trigram sequences in step (the base's lookup table and
// the delta's, or the sorted overlay trigrams), write one lookup entry per trigram that keeps
// postings, and stream postings through one 8192-posting staging chunk, so memory stays at a
// chunk whatever the index size. Kept base ids are all below every delta or overlay id, so
// each merged run stays in ascending id order without sorting. When nothing is removed, base
// postings are copied as raw bytes without decoding.
// files.bin and meta.json come last, through the builder's writer for a finished set of
// postings.
#include "index/merge.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "index/builder.h"
#include "base/mapped_file.h"
#include "index/ondisk.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

// Marks a removed file in `remap`. It is the largest u32, and the numbering loop fails before a
// kept file could be given that number.
constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();
// Serves as both the largest posting count of one run and the largest file id. It is 64 bits wide
// so that sums are compared with it before they are narrowed.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kLookupStagingBytes = 65536;
constexpr std::size_t kPostingChunkBytes = kPostingsPerWrite * kPostingSize;

Error corrupted(std::string what) { return Error::index_corrupted(std::move(what)); }

Error file_limit() { return corrupted("file count exceeds the u32 file-id limit"); }

Error list_too_long(std::uint32_t trigram) {
  return corrupted("posting list for trigram " + std::to_string(trigram) +
                   " exceeds the u32 length limit");
}

Result<void> create_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(Error::io(ec));
  return {};
}

// True when the entry's run lies inside an index.bin of `size` bytes.
bool run_inside(const LookupEntry& e, std::uint64_t size) {
  // Widened before the multiplication, since a u32 count times the posting size can pass 32 bits.
  const std::uint64_t length = std::uint64_t{e.count} * kPostingSize;
  // The offset is tested first so that the subtraction cannot wrap. With 6-byte postings and a
  // 12-byte file, offset 6 with count 1 fits exactly, while count 2 needs 12 bytes and only 6 are
  // left.
  return e.offset <= size && length <= size - e.offset;
}

// Needs an entry that has passed run_inside, because subspan does no range check of its own.
// Entries returned by LookupCursor::current have passed it.
std::span<const std::uint8_t> run_bytes(const IndexReader& reader, const LookupEntry& e) {
  return reader.index_bytes().subspan(static_cast<std::size_t>(e.offset),
                                      std::size_t{e.count} * kPostingSize);
}

// One input's lookup table read in order: each entry is checked to lie inside index.bin and
// to come after the one before it.
class LookupCursor {
 public:
  // Keeps a reference and a bare pointer, so the reader and the name must outlive the cursor. The
  // name is used only in error texts.
  LookupCursor(const IndexReader& reader, const char* name) : reader_(reader), name_(name) {}

  bool done() const { return next_ >= reader_.num_entries(); }

  // The current entry, checked.
  Result<LookupEntry> current(std::string_view unreadable_suffix = {}) const {
    // Must not be called once done() is true. Reading changes no state, so an entry left over in
    // one round is read and checked again in the next.
    const LookupEntry e = reader_.lookup_entry(next_);
    const std::string where = std::string(name_) + " trigram entry " + std::to_string(next_) +
                              " of " + std::to_string(reader_.num_entries());
    if (!run_inside(e, reader_.index_bytes().size())) {
      return unexpected(
          corrupted(where + " has unreadable postings" + std::string(unreadable_suffix)));
    }
    // Equal trigrams are refused too: a second entry for one trigram would give the output two
    // runs for it.
    if (previous_ && e.trigram <= *previous_) {
      return unexpected(corrupted(where + " is not in ascending trigram order"));
    }
    return e;
  }

  // Takes the entry that current() returned, since its trigram becomes the lower bound for the
  // next one.
  void advance(const LookupEntry& e) {
    previous_ = e.trigram;
    ++next_;
  }

 private:
  const IndexReader& reader_;
  const char* name_;
  std::uint64_t next_ = 0;
  std::optional<std::uint32_t> previous_;
};

// "index.bin" and "lookup.bin" of the new index: lookup entries through a 65536-byte staging
// buffer, postings through one chunk of at most 8192 postings per write.
class IndexOutput {
 public:
  static Result<IndexOutput> create(const fs::path& index_dir) {
    auto index = FileSink::create(index_dir / "index.bin");
    if (!index) return unexpected(index.error());
    auto lookup = FileSink::create(index_dir / "lookup.bin");
    if (!lookup) return unexpected(lookup.error());
    return IndexOutput(std::move(*index), std::move(*lookup));
  }

  // Starts the run of a trigram with `count` postings at the current offset.
  Result<void> begin_run(std::uint32_t trigram, std::uint32_t count) {
    // The entry is written before its postings, so the caller must know the final count and then
    // supply exactly that many postings.
    if (auto r = ondisk::write_lookup_entry(lookup_, {trigram, offset_, count}, lookup_staging_);
        !r) {
      return r;
    }
    // Moves by the announced count, not by bytes written; a run of 3 postings of 6 bytes puts the
    // next one 18 bytes further. A caller that wrote more or fewer would shift every later run
    // away from its entry.
    offset_ += std::uint64_t{count} * kPostingSize;
    ++entries_;
    return {};
  }

  Result<void> posting(std::uint32_t file_id, std::uint8_t position, std::uint8_t follow) {
    // The chunk holds whole postings and its capacity is a multiple of their size, so it becomes
    // exactly full and equality is enough as the test.
    if (chunk_.size() == kPostingChunkBytes) {
      if (auto r = flush_chunk(); !r) return r;
    }
    std::uint8_t bytes[kPostingSize];
    ondisk::encode_posting({file_id, {position, follow}}, bytes);
    chunk_.insert(chunk_.end(), bytes, bytes + kPostingSize);
    return {};
  }

  Result<void> raw_postings(std::span<const std::uint8_t> bytes) {
    // Postings already staged belong to earlier bytes of index.bin, so they have to reach the file
    // before this direct write.
    if (bytes.size() >= kPostingChunkBytes) {
      // A long run goes to the file as it is, without passing through the chunk.
      if (auto r = flush_chunk(); !r) return r;
      return index_.write(bytes);
    }
    // A run that comes here is shorter than a chunk and is split at most once. With 8000 postings
    // staged and 500 to add, 192 fill the chunk, it is flushed, and 308 start the next one.
    while (!bytes.empty()) {
      if (chunk_.size() == kPostingChunkBytes) {
        if (auto r = flush_chunk(); !r) return r;
      }
      const std::size_t take = std::min(bytes.size(), kPostingChunkBytes - chunk_.size());
      chunk_.insert(chunk_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
    }
    return {};
  }

  // Postings copied with their file ids renumbered by `remap`; those mapped to kDropped are
  // left out. The ids were checked to be below remap.size().
  Result<void> renumbered_postings(std::span<const std::uint8_t> bytes,
                                   const std::vector<std::uint32_t>& remap) {
    while (!bytes.empty()) {
      if (chunk_.size() + kPostingSize > kPostingChunkBytes) {
        if (auto r = flush_chunk(); !r) return r;
      }
      const std::size_t used = chunk_.size();
      // Takes as many whole postings as fit if none is dropped. Room left by dropped ones is used
      // by the next pass.
      const std::size_t take =
          std::min(bytes.size(), (kPostingChunkBytes - used) / kPostingSize * kPostingSize);
      chunk_.resize(used + take);
      // Taken after the resize, so it points into the grown buffer. It moves only for kept
      // postings, which closes the gaps left by dropped ones.
      std::uint8_t* out = chunk_.data() + used;
      for (std::size_t at = 0; at < take; at += kPostingSize) {
        const std::uint32_t id = remap[ondisk::load_u32(bytes.data() + at)];
        if (id == kDropped) continue;
        // Copies the whole posting to carry its masks along, then overwrites just the id at its
        // front.
        std::memcpy(out, bytes.data() + at, kPostingSize);
        ondisk::store_u32(out, id);
        out += kPostingSize;
      }
      // Cuts off the tail that was sized for postings that turned out to be dropped.
      chunk_.resize(static_cast<std::size_t>(out - chunk_.data()));
      bytes = bytes.subspan(take);
    }
    return {};
  }

  // Writes what is staged and closes both files.
  Result<void> finish() {
    // Both stages must be emptied before the closes, and the results of the closes are passed on,
    // so an error reported that late still fails the operation.
    if (auto r = ondisk::flush_lookup_entries(lookup_, lookup_staging_); !r) return r;
    if (auto r = flush_chunk(); !r) return r;
    if (auto r = index_.close(); !r) return r;
    return lookup_.close();
  }

  std::uint64_t entries() const { return entries_; }

 private:
  IndexOutput(FileSink index, FileSink lookup)
      : index_(std::move(index)), lookup_(std::move(lookup)) {
    lookup_staging_.reserve(kLookupStagingBytes);
    chunk_.reserve(kPostingChunkBytes);
  }

  // Empties the chunk whatever the write returned. Each caller returns the error at once, so no
  // further postings follow a failed write.
  Result<void> flush_chunk() {
    if (chunk_.empty()) return {};
    auto r = index_.write(chunk_);
    chunk_.clear();
    return r;
  }

  FileSink index_;
  FileSink lookup_;
  std::vector<std::uint8_t> lookup_staging_;
  std::vector<std::uint8_t> chunk_;
  // Byte offset in index.bin where the next run starts; it counts postings still waiting in the
  // chunk as well.
  std::uint64_t offset_ = 0;
  std::uint64_t entries_ = 0;
};

}  // namespace

// Numbers the kept files first, then goes through the union of both lookup tables. Each run is
// counted before it is written, because its lookup entry needs the final length.
Result<void> merge_index_with_delta(const fs::path& root, const fs::path& index_dir,
                                    const IndexReader& base, const IndexReader& delta,
                                    const PathSet& removed, bool complete) {
  if (auto r = create_dir(index_dir); !r) return r;

  const std::size_t n = base.num_files();
  // New numbers of the base's files; empty when no file of the base is removed, so that every
  // base run is copied as it is.
  std::vector<std::uint32_t> remap;
  std::uint64_t kept = n;
  if (!removed.empty()) {
    remap.resize(n);
    kept = 0;
    for (std::size_t id = 0; id < n; ++id) {
      // Removal goes by exact path, and names in `removed` that the base does not have simply
      // match nothing.
      if (removed.find(base.paths()[id]) != removed.end()) {
        remap[id] = kDropped;
        continue;
      }
      // Stops before a kept file would get the number that means dropped.
      if (kept == kDropped) return unexpected(file_limit());
      remap[id] = static_cast<std::uint32_t>(kept++);
    }
    // No name matched, so the map is the identity; clearing it selects the plain byte copy for all
    // base runs.
    if (kept == n) remap.clear();
  }
  // Ids 0 to 2^32 - 1 allow 2^32 files in total. If the base alone reached that number the delta
  // would have to be empty, so `k` is not used for an id once the cast below wraps.
  if (kept + delta.num_files() > kMaxCount + 1) return unexpected(file_limit());
  const auto k = static_cast<std::uint32_t>(kept);

  auto out = IndexOutput::create(index_dir);
  if (!out) return unexpected(out.error());
  LookupCursor base_cursor(base, "reader");
  LookupCursor delta_cursor(delta, "delta");
  // Delta postings renumbered after the kept base files.
  std::vector<std::uint8_t> delta_postings;
  while (!base_cursor.done() || !delta_cursor.done()) {
    LookupEntry b{};
    LookupEntry d{};
    bool use_b = false;
    bool use_d = false;
    if (!base_cursor.done()) {
      auto e = base_cursor.current();
      if (!e) return unexpected(e.error());
      b = *e;
      use_b = true;
    }
    if (!delta_cursor.done()) {
      auto e = delta_cursor.current();
      if (!e) return unexpected(e.error());
      d = *e;
      use_d = true;
    }
    // Only the smaller trigram is handled in this round. With 5 in the base and 7 in the delta,
    // the delta entry is put off and its cursor stays where it is.
    if (use_b && use_d && b.trigram != d.trigram) {
      (b.trigram < d.trigram ? use_d : use_b) = false;
    }
    const std::uint32_t trigram = use_b ? b.trigram : d.trigram;

    // The base run: copied as it is up to its first posting whose file moves or goes, and
    // renumbered from there.
    std::span<const std::uint8_t> base_run;
    // Length of the leading part whose ids stay the same; the full run length also stands for no
    // moved posting found yet.
    std::size_t unmoved_bytes = 0;
    std::uint64_t base_count = 0;
    if (use_b) {
      base_run = run_bytes(base, b);
      unmoved_bytes = base_run.size();
      base_count = b.count;
      if (!remap.empty()) {
        std::uint64_t dropped = 0;
        // With `remap` {0, dropped, 1} and a run of ids 0, 1, 2, the first posting stays, the
        // second sets the unmoved length to 6 bytes and counts as dropped, and the third moves to
        // 1, leaving a count of 2.
        for (std::size_t at = 0; at < base_run.size(); at += kPostingSize) {
          const std::uint32_t id = ondisk::load_u32(base_run.data() + at);
          // The id is used as an index into `remap`, here and later in renumbered_postings, so it
          // is checked before either use.
          if (id >= n) {
            return unexpected(corrupted("posting for trigram " + std::to_string(trigram) +
                                        " references missing file id " + std::to_string(id)));
          }
          if (remap[id] == id) continue;
          if (unmoved_bytes == base_run.size()) unmoved_bytes = at;
          if (remap[id] == kDropped) ++dropped;
        }
        base_count -= dropped;
      }
    }
    std::span<const std::uint8_t> delta_run;
    if (use_d) {
      const std::span<const std::uint8_t> given = run_bytes(delta, d);
      // The reader's bytes are read-only, so the ids are rewritten in a copy. The buffer is reused
      // from one trigram to the next.
      delta_postings.assign(given.begin(), given.end());
      std::uint8_t* bytes = delta_postings.data();
      for (std::size_t at = 0; at < delta_postings.size(); at += kPostingSize) {
        const std::uint32_t id = ondisk::load_u32(bytes + at);
        if (id >= delta.num_files()) {
          return unexpected(
              corrupted("delta posting references missing file id " + std::to_string(id)));
        }
        // Compared by subtraction so that `k + id` cannot wrap. With k = 2, delta file 0 becomes 2
        // and its masks are left alone.
        if (id > kMaxCount - k) return unexpected(corrupted("delta file id overflow beyond u32"));
        ondisk::store_u32(bytes + at, k + id);
      }
      delta_run = delta_postings;
    }
    // Added in 64 bits, since two u32 counts can together exceed what a lookup entry holds.
    const std::uint64_t count = base_count + delta_run.size() / kPostingSize;
    if (count > kMaxCount) return unexpected(list_too_long(trigram));

    // A trigram whose postings were all dropped gets no entry at all.
    if (count > 0) {
      if (auto r = out->begin_run(trigram, static_cast<std::uint32_t>(count)); !r) return r;
      // Unmoved part, renumbered part, then delta: this order keeps the ids ascending, and the
      // three lengths add up to the count announced by begin_run.
      if (auto r = out->raw_postings(base_run.first(unmoved_bytes)); !r) return r;
      if (unmoved_bytes != base_run.size()) {
        if (auto r = out->renumbered_postings(base_run.subspan(unmoved_bytes), remap); !r) {
          return r;
        }
      }
      if (auto r = out->raw_postings(delta_run); !r) return r;
    }
    // A cursor advances only when its entry was used, even if that entry left no postings.
    if (use_b) base_cursor.advance(b);
    if (use_d) delta_cursor.advance(d);
  }
  // Both files are closed before the file table and meta.json are written, so an error up to here
  // leaves no meta.json.
  if (auto r = out->finish(); !r) return r;

  std::vector<std::string_view> paths;
  paths.reserve(static_cast<std::size_t>(kept) + delta.num_files());
  // A path's place in this list is its file id, so the order must match the numbering above: kept
  // base files, then delta files.
  for (std::size_t id = 0; id < n; ++id) {
    if (remap.empty() || remap[id] != kDropped) paths.emplace_back(base.paths()[id]);
  }
  for (const std::string_view path : delta.paths()) paths.emplace_back(path);
  return write_files_and_meta(index_dir, root, paths.size(), paths, out->entries(), complete);
}

Result<void> append_overlay_to_index(
    const fs::path& root, const fs::path& index_dir, const IndexReader& base,
    std::span<const std::string> overlay_paths,
    const std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>& overlay_postings,
    bool complete) {
  if (auto r = create_dir(index_dir); !r) return r;
  const std::uint64_t n = base.num_files();
  // Also keeps `kMaxCount - n` below from wrapping.
  if (n > kMaxCount) {
    return unexpected(
        corrupted("reader has " + std::to_string(n) + " files, exceeding the u32 file-id limit"));
  }

  std::vector<std::uint32_t> trigrams;
  trigrams.reserve(overlay_postings.size());
  for (const auto& [trigram, list] : overlay_postings) trigrams.push_back(trigram);
  // The map has no order of its own, while the merge below needs ascending trigrams to match the
  // base's table.
  std::sort(trigrams.begin(), trigrams.end());

  auto out = IndexOutput::create(index_dir);
  if (!out) return unexpected(out.error());
  LookupCursor base_cursor(base, "reader");
  std::size_t next_overlay = 0;
  while (!base_cursor.done() || next_overlay < trigrams.size()) {
    LookupEntry b{};
    bool use_b = false;
    if (!base_cursor.done()) {
      auto e = base_cursor.current("; refusing to publish an incomplete merged index");
      if (!e) return unexpected(e.error());
      b = *e;
      use_b = true;
    }
    const std::vector<std::uint32_t>* overlay = nullptr;
    std::uint32_t trigram = b.trigram;
    // With base trigram 5, an overlay trigram 3 goes alone and the base entry waits, 5 joins both
    // lists in one run, and 9 waits while the base goes alone. If the base is done, the overlay is
    // always taken.
    if (next_overlay < trigrams.size() && (!use_b || trigrams[next_overlay] <= b.trigram)) {
      trigram = trigrams[next_overlay];
      overlay = &overlay_postings.at(trigram);
      use_b = use_b && b.trigram == trigram;
    }

    const std::uint64_t count = (use_b ? b.count : 0) + (overlay ? overlay->size() : 0);
    if (count > kMaxCount) return unexpected(list_too_long(trigram));
    if (count > 0) {
      if (auto r = out->begin_run(trigram, static_cast<std::uint32_t>(count)); !r) return r;
      if (use_b) {
        if (auto r = out->raw_postings(run_bytes(base, b)); !r) return r;
      }
      if (overlay) {
        // Positions are written in the order of the list, so the list must be ascending for the
        // run to be ascending.
        for (const std::uint32_t position : *overlay) {
          if (position > kMaxCount - n) {
            return unexpected(corrupted("overlay file id overflow beyond u32"));
          }
          if (auto r = out->posting(static_cast<std::uint32_t>(n + position), 0xFF, 0xFF); !r) {
            return r;
          }
        }
      }
    }
    if (use_b) base_cursor.advance(b);
    if (overlay) ++next_overlay;
  }
  if (auto r = out->finish(); !r) return r;

  std::vector<std::string_view> paths(base.paths().begin(), base.paths().end());
  // Puts overlay path p at index n + p, the id its postings were given.
  paths.insert(paths.end(), overlay_paths.begin(), overlay_paths.end());
  return write_files_and_meta(index_dir, root, paths.size(), paths, out->entries(), complete);
}

Result<bool> stage_file_table_upgrade(const fs::path& index_dir, const fs::path& staging_dir) {
  auto fd = ScopedFd::open_read(index_dir / "files.bin");
  if (!fd) return unexpected(fd.error());
  std::uint8_t head[kFileTableHeaderSize];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the header is full or the
  // file ends. A file shorter than a header is judged by the bytes it has.
  while (got < sizeof head) {
    const ssize_t r = ::read(fd->get(), head + got, sizeof head - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return unexpected(Error::io_errno(errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  auto body = ondisk::file_table_body({head, got});
  if (!body) return unexpected(body.error());
  // A body shorter than the bytes read means a header was taken off the front, so the table is
  // current. This is decided before the staging directory is created. An empty file has an equally
  // empty body and goes on to be upgraded.
  if (body->size() < got) return false;

  if (auto r = create_dir(staging_dir); !r) return unexpected(r.error());
  auto out = FileSink::create(staging_dir / "files.bin");
  if (!out) return unexpected(out.error());
  if (auto r = ondisk::write_file_table_header(*out); !r) return unexpected(r.error());
  // These bytes have already been consumed from the descriptor, so they go out first and the loop
  // continues after them.
  if (auto r = out->write({head, got}); !r) return unexpected(r.error());
  std::vector<std::uint8_t> buffer(8192);
  while (true) {
    const ssize_t r = ::read(fd->get(), buffer.data(), buffer.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return unexpected(Error::io_errno(errno));
    if (r == 0) break;
    if (auto w = out->write({buffer.data(), static_cast<std::size_t>(r)}); !w) {
      return unexpected(w.error());
    }
  }
  // Reports success only after the close has succeeded.
  if (auto r = out->close(); !r) return unexpected(r.error());
  return true;
}

}  // namespace zorvid_core
