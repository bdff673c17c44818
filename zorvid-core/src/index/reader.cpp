// Opening checks in constant time that lookup.bin and index.bin belong together: writers lay
// the posting runs out back to back in lookup order, so the last entry's run must end exactly
// at the end of index.bin. A file cut short on either side fails that test, where it would
// otherwise answer with fewer files. check_layout reads the whole of lookup.bin once and
// checks that layout entry by entry; find_run, the search client's lookup, holds every entry
// it reads to the same layout, so a zero-filled or shuffled table is reported where a query
// looks instead of answering wrongly, without a pass over the whole table per search.
// validate_lookup is the looser check the index server runs on every reader it installs. The
// file ids inside a run are checked when a query reads the run (check_run).
#include "index/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

#include "text/encoding.h"

namespace zorvid_core {
namespace {

// Trigrams are 24-bit; verified_run() indexes lookup.bin by their top 16 bits.
constexpr std::uint32_t kPrefixes = 1u << 16;

// From this size of files.bin on, hashing it on a thread of its own beats the thread's start.
constexpr std::size_t kParallelHashSize = 256 * 1024;
// Likewise for checking the layout of lookup.bin, in entries.
constexpr std::uint64_t kParallelLayoutEntries = 16 * 1024;
// Up to this size lookup.bin is mapped with its pages loaded in one go for the layout check.
// A larger one is faulted in as the check reads it, so a damaged (say, sparse and huge) file,
// which the check gives up on at its first bad entry, is not read whole first.
constexpr std::uint64_t kPopulateLookupBytes = std::uint64_t{256} << 20;

std::string hex(std::uint32_t v) {
  static const char* const kDigits = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return "0x" + digits;
}

Error not_sorted(std::uint64_t i, std::uint32_t trigram, std::uint32_t prev) {
  return Error::index_corrupted("lookup.bin not sorted at entry " + std::to_string(i) +
                                ": trigram " + hex(trigram) + " <= prev " + hex(prev));
}

Error run_outside(std::uint64_t i, const LookupEntry& e, std::uint64_t index_size) {
  return Error::index_corrupted("lookup entry " + std::to_string(i) + " (trigram " +
                                hex(e.trigram) + "): posting range [offset=" +
                                std::to_string(e.offset) + ", length=" + std::to_string(e.count) +
                                "] exceeds index.bin length " + std::to_string(index_size));
}

// The end of an entry's run in index.bin, or nothing when it overflows 64 bits.
std::optional<std::uint64_t> run_end(const LookupEntry& e) {
  const std::uint64_t length = std::uint64_t{e.count} * kPostingSize;
  if (e.offset > UINT64_MAX - length) return std::nullopt;
  return e.offset + length;
}

// Entry `i` held to the layout every writer produces, given the trigram of entry i - 1 and
// where its run ends (for entry 0, where the first run must start: 0): IndexCorrupted naming
// the first rule the entry breaks, in this order: its trigram above the previous one, its run
// inside index.bin, its run starting where the previous one ends. The end of its run otherwise.
Result<std::uint64_t> check_entry(std::uint64_t i, const LookupEntry& e, std::uint32_t prev,
                                  std::uint64_t expected, std::uint64_t index_size) {
  if (i > 0 && e.trigram <= prev) return unexpected(not_sorted(i, e.trigram, prev));
  const auto end = run_end(e);
  if (!end || *end > index_size) return unexpected(run_outside(i, e, index_size));
  if (e.offset != expected) {
    return unexpected(Error::index_corrupted(
        "lookup entry " + std::to_string(i) + " (trigram " + hex(e.trigram) +
        "): posting run [offset=" + std::to_string(e.offset) +
        ", length=" + std::to_string(e.count) +
        "] does not follow the previous run, which ends at " + std::to_string(expected)));
  }
  return *end;
}

// An I/O failure of one index file, naming the file: "I/O error: lookup.bin: is a symbolic
// link".
Error in_file(const char* name, const Error& e) {
  if (e.kind() != Error::Kind::Io) return e;
  return Error::io(std::string(name) + ": " + e.payload());
}

// A path that stays inside the indexed root when joined to it: relative, and without empty,
// "." or ".." components.
bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::atomic<std::uint64_t> tables_built{0};

// Bytes read per step where a file is streamed rather than mapped: few enough to stay in the
// processor's cache between the read and their use, and few pages of fresh memory (each costs
// a fault on its first touch, which on a virtual machine takes longer than copying it).
// Mapping a file costs a page-table update per page, which on such machines also takes longer
// than the copy.
constexpr std::size_t kStreamBytes = 32 * 1024;

// Reads exactly `len` bytes at `pos`; Io on failure or when the file ends first.
Result<void> read_at(int fd, std::uint8_t* out, std::size_t len, std::uint64_t pos) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t got = ::pread(fd, out + done, len - done, static_cast<off_t>(pos + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::io_errno(errno));
    }
    if (got == 0) {
      return unexpected(Error::io("file ends at byte " + std::to_string(pos + done) +
                                  ", before its size of " + std::to_string(pos + len)));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// Of a table walked for a search, where every kOffsetStride-th entry starts: an entry between
// two is found by stepping over the headers from the one before it (a few dozen loads), and
// the table of offsets stays a few pages where one offset per entry would take hundreds, each
// page of fresh memory costing a fault.
constexpr std::uint32_t kOffsetStride = 64;

struct WalkedEntries {
  std::uint64_t count = 0;
  bool in_id_order = true;
};

// files.bin of `size` bytes, its entries from `body_start` on, read once through `buffer`:
// hashed whole, and walked for the structure, the count and whether entry i has id i, and
// where every kOffsetStride-th entry starts (`offsets`, relative to the body). Fails as
// ondisk::for_each_file_entry fails on the same bytes, at the same first bad entry.
Result<WalkedEntries> stream_file_table(int fd, std::uint64_t size, std::uint64_t body_start,
                                        std::span<std::uint8_t> buffer, Blake3Hash& hash,
                                        std::vector<std::uint32_t>& offsets) {
  WalkedEntries out;
  Blake3Hasher hasher;
  offsets.reserve((size - body_start) / kFileEntryHeaderSize / kOffsetStride + 1);
  std::uint64_t hashed = 0;          // bytes hashed so far
  std::uint64_t pos = 0;             // where the buffer's piece starts in the file
  std::uint64_t entry = body_start;  // the next entry header
  while (pos < size) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - pos));
    if (auto read = read_at(fd, buffer.data(), len, pos); !read) {
      return unexpected(in_file("files.bin", read.error()));
    }
    const std::uint64_t end = pos + len;
    const auto fresh = buffer.subspan(static_cast<std::size_t>(hashed - pos),
                                      static_cast<std::size_t>(end - hashed));
    if (end < size) {
      hasher.update_before_more(fresh);
    } else {
      hasher.update(fresh);
    }
    hashed = end;
    while (entry + kFileEntryHeaderSize <= end) {
      const std::uint8_t* header = buffer.data() + (entry - pos);
      const std::uint32_t id = ondisk::load_u32(header);
      const std::uint64_t path_len = ondisk::load_u16(header + 4);
      const std::uint64_t after_header = size - entry - kFileEntryHeaderSize;
      if (path_len > after_header) {
        return unexpected(Error::index_corrupted("files.bin truncated: declared path_len " +
                                                 std::to_string(path_len) + " exceeds remaining " +
                                                 std::to_string(after_header) + " bytes"));
      }
      out.in_id_order &= id == out.count;
      if (out.count % kOffsetStride == 0) {
        offsets.push_back(static_cast<std::uint32_t>(entry - body_start));
      }
      ++out.count;
      entry += kFileEntryHeaderSize + path_len;
    }
    // A header cut by the end of the piece is read whole with the next one (its bytes are
    // not hashed twice).
    pos = std::min(entry, end);
    if (end == size) break;
  }
  if (entry < size) {
    return unexpected(
        Error::index_corrupted("files.bin truncated: " + std::to_string(size - entry) +
                               " trailing bytes < 6-byte header"));
  }
  hash = hasher.finalize();
  return out;
}

Error unsafe_path(std::uint32_t id, std::string_view path) {
  return Error::index_corrupted("files.bin path of file_id " + std::to_string(id) +
                                " is not a relative path inside the index root: \"" +
                                std::string(path) + "\"");
}

// Whether a path's raw bytes are its text (UTF-8); a path that is not is shown repaired.
bool is_text(std::string_view raw) {
  std::uint8_t high = 0;
  for (const char c : raw) high |= static_cast<std::uint8_t>(c);
  return high < 0x80 || is_valid_utf8(raw);
}

// A path as the table holds it: the raw bytes when they are UTF-8, else a repaired copy added
// to `repaired`.
std::string_view as_text(std::string_view raw,
                         std::vector<std::unique_ptr<const std::string>>& repaired) {
  if (is_text(raw)) return raw;
  repaired.push_back(std::make_unique<const std::string>(lossy_utf8_into(raw, nullptr)));
  return *repaired.back();
}

// The raw path bytes of the entry at `offset` in the body of a walked files.bin.
std::string_view entry_raw_path(std::span<const std::uint8_t> body, std::uint32_t offset) {
  const std::uint8_t* entry = body.data() + offset;
  return {reinterpret_cast<const char*>(entry) + kFileEntryHeaderSize, ondisk::load_u16(entry + 4)};
}

}  // namespace

Result<IndexReader> IndexReader::open(const std::filesystem::path& index_dir) {
  return open_impl(index_dir, false, false);
}

Result<IndexReader> IndexReader::open_checked(const std::filesystem::path& index_dir) {
  return open_impl(index_dir, true, false);
}

Result<IndexReader> IndexReader::open_for_search(const std::filesystem::path& index_dir) {
  return open_impl(index_dir, false, true);
}

// Opens lookup.bin and index.bin, records their stamps and maps them, checking that their
// sizes agree and that the last posting run ends where index.bin does. Returns lookup.bin's
// descriptor, which a search keeps for its lookups.
Result<ScopedFd> IndexReader::map_postings(const std::filesystem::path& index_dir,
                                           bool check_layout) {
  const std::filesystem::path lookup_path = index_dir / "lookup.bin";
  const std::filesystem::path index_path = index_dir / "index.bin";
  const std::filesystem::path files_path = index_dir / "files.bin";
  for (const auto* p : {&lookup_path, &index_path, &files_path}) {
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0) return unexpected(Error::index_not_found(index_dir.string()));
  }

  auto lookup_fd = ScopedFd::open_read(lookup_path);
  if (!lookup_fd) return unexpected(in_file("lookup.bin", lookup_fd.error()));
  auto index_fd = ScopedFd::open_read(index_path);
  if (!index_fd) return unexpected(in_file("index.bin", index_fd.error()));
  auto lookup_size = lookup_fd->size();
  if (!lookup_size) return unexpected(in_file("lookup.bin", lookup_size.error()));
  auto index_size = index_fd->size();
  if (!index_size) return unexpected(in_file("index.bin", index_size.error()));

  auto lookup_stamp = file_stamp(lookup_fd->get());
  if (!lookup_stamp) return unexpected(in_file("lookup.bin", lookup_stamp.error()));
  auto index_stamp = file_stamp(index_fd->get());
  if (!index_stamp) return unexpected(in_file("index.bin", index_stamp.error()));
  postings_stamp_ = PostingsStamp{*lookup_stamp, *index_stamp};
  if ((*lookup_size == 0) != (*index_size == 0)) {
    return unexpected(Error::index_corrupted(
        *lookup_size == 0
            ? "lookup.bin is empty but index.bin has " + std::to_string(*index_size) + " bytes"
            : "index.bin is empty but lookup.bin has " + std::to_string(*lookup_size) + " bytes"));
  }
  if (*lookup_size != 0) {
    if (*lookup_size % kLookupEntrySize != 0) {
      return unexpected(Error::index_corrupted("lookup.bin size " + std::to_string(*lookup_size) +
                                               " is not a multiple of " +
                                               std::to_string(kLookupEntrySize)));
    }
    // lookup.bin is read whole by the layout check, so then its pages are mapped in one go
    // rather than a fault at a time; index.bin is only read where a query's runs lie.
    const bool populate = check_layout && *lookup_size <= kPopulateLookupBytes;
    auto lookup_map = MappedFile::map(*lookup_fd, *lookup_size, populate);
    if (!lookup_map) return unexpected(lookup_map.error());
    auto index_map = MappedFile::map(*index_fd, *index_size);
    if (!index_map) return unexpected(index_map.error());
    lookup_map_ = std::move(*lookup_map);
    index_map_ = std::move(*index_map);
    num_entries_ = *lookup_size / kLookupEntrySize;

    const std::uint64_t last_index = num_entries_ - 1;
    const LookupEntry last = lookup_entry(last_index);
    const auto end = run_end(last);
    if (!end || *end > *index_size) return unexpected(run_outside(last_index, last, *index_size));
    if (*end != *index_size) {
      return unexpected(Error::index_corrupted("index.bin has " + std::to_string(*index_size) +
                                               " bytes but the posting runs of " +
                                               "lookup.bin end at byte " + std::to_string(*end)));
    }
  }

  return std::move(*lookup_fd);
}

// Maps files.bin (populated when it is read whole) and returns the body of its table.
Result<std::span<const std::uint8_t>> IndexReader::map_file_table(const ScopedFd& files_fd,
                                                                  bool lazy_paths) {
  auto files_size = files_fd.size();
  if (!files_size) return unexpected(in_file("files.bin", files_size.error()));
  // The bound of every whole-file read: a planted huge or sparse files.bin must not be hashed
  // and walked to its end.
  if (*files_size > kMaxWholeFileSize) {
    return unexpected(
        in_file("files.bin",
                Error::io("file is larger than " + std::to_string(kMaxWholeFileSize) + " bytes")));
  }
  // Read whole twice (hashed and walked): mapped in one go. A search reads it once through a
  // small buffer instead and maps only the pages of the paths it resolves.
  auto files_map = MappedFile::map(files_fd, *files_size, /*populate=*/!lazy_paths);
  if (!files_map) return unexpected(in_file("files.bin", files_map.error()));
  files_map_ = std::move(*files_map);
  return ondisk::file_table_body(files_map_.bytes());
}

// Reads the path table from the body of files.bin, put in id order when it is not already,
// refusing duplicate, out-of-range ids and unsafe paths.
Result<void> IndexReader::read_path_table(std::span<const std::uint8_t> body) {
  // Writers store entry i with id i, so the table is read in file order and only put in id
  // order when it is not already (a second walk then collects the ids). Every entry takes at
  // least its 6-byte header, so this bounds the count from above; the bound is only reserved,
  // and the pages the table does not reach are never touched.
  std::vector<std::string_view>& paths = paths_;
  paths.reserve(body.size() / kFileEntryHeaderSize);
  bool in_id_order = true;
  auto walked = ondisk::for_each_file_entry(body, [&](std::uint32_t id, std::string_view raw) {
    in_id_order &= id == paths.size();
    paths.push_back(as_text(raw, repaired_));
    return Result<void>();
  });
  if (!walked) return unexpected(walked.error());
  tables_built.fetch_add(1, std::memory_order_relaxed);
  num_files_ = paths.size();
  std::vector<std::uint32_t> ids;
  if (!in_id_order) {
    ids.reserve(paths.size());
    (void)ondisk::for_each_file_entry(body, [&](std::uint32_t id, std::string_view) {
      ids.push_back(id);
      return Result<void>();
    });
  }

  const std::size_t n = paths.size();
  if (in_id_order) {
    for (std::size_t id = 0; id < n; ++id) {
      if (!is_safe_relative_path(paths[id])) {
        return unexpected(unsafe_path(static_cast<std::uint32_t>(id), paths[id]));
      }
    }
    return {};
  }
  std::vector<std::string_view> by_id(n);
  std::vector<bool> seen(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t id = ids[i];
    if (id >= n) {
      return unexpected(Error::index_corrupted(
          "files.bin contains out-of-range file_id " + std::to_string(id) + " (entry count = " +
          std::to_string(n) + "); IDs must be dense in 0.." + std::to_string(n)));
    }
    if (seen[id]) {
      return unexpected(
          Error::index_corrupted("files.bin contains duplicate file_id " + std::to_string(id)));
    }
    if (!is_safe_relative_path(paths[i])) return unexpected(unsafe_path(id, paths[i]));
    seen[id] = true;
    by_id[id] = paths[i];
  }
  paths = std::move(by_id);
  return {};
}

Result<IndexReader> IndexReader::open_impl(const std::filesystem::path& index_dir,
                                           bool check_layout, bool lazy_paths) {
  const std::filesystem::path files_path = index_dir / "files.bin";
  IndexReader reader;
  auto lookup_fd = reader.map_postings(index_dir, check_layout);
  if (!lookup_fd) return unexpected(lookup_fd.error());
  // files.bin is mapped, not read: the path table is views into the map, so opening costs one
  // pass over the entries and no string per path.
  auto files_fd = ScopedFd::open_read(files_path);
  if (!files_fd) return unexpected(in_file("files.bin", files_fd.error()));
  auto body = reader.map_file_table(*files_fd, lazy_paths);
  if (!body) return unexpected(body.error());
  const std::span<const std::uint8_t> table = reader.files_map_.bytes();

  // The identity hash and the walk of the entries read the same bytes and depend on nothing of
  // each other: a large table is hashed on a second thread while this one walks it.
  // So is the layout check of lookup.bin, which reads only the two maps set above (this thread
  // goes on to fill the path table, other members of the reader).
  Blake3Hash table_id{};
  std::optional<Result<void>> laid_out;
  std::optional<std::thread> hashing;
  std::optional<std::thread> checking;
  // Every way out waits for both threads: a failure here, and before the reader is handed out.
  struct Join {
    std::optional<std::thread>& first;
    std::optional<std::thread>& second;
    void operator()() {
      if (first) first->join();
      if (second) second->join();
      first.reset();
      second.reset();
    }
    ~Join() { (*this)(); }
  } join{hashing, checking};
  // A thread that cannot be started leaves its work to this one.
  const auto start = [](std::optional<std::thread>& thread, auto work) {
    try {
      thread.emplace(work);
    } catch (const std::system_error&) {
      work();
    }
  };
  const auto hash = [&table_id, table] { table_id = blake3(table); };
  if (lazy_paths) {
    // Hashed as it is streamed, below.
  } else if (table.size() >= kParallelHashSize) {
    start(hashing, hash);
  } else {
    hash();
  }
  if (check_layout) {
    const auto check = [&laid_out, &reader] { laid_out = reader.check_layout(); };
    if (reader.num_entries_ >= kParallelLayoutEntries) {
      start(checking, check);
    } else {
      check();
    }
  }
  const auto finished = [&]() -> Result<IndexReader> {
    join();
    if (laid_out && !*laid_out) return unexpected(laid_out->error());
    reader.file_table_id_ = table_id;
    return std::move(reader);
  };

  if (lazy_paths) {
    // One pass through a buffer that stays in the processor's cache: each piece is hashed and
    // its entry headers walked for the structure and the ids (no path is looked at yet).
    // Threads do not pay here: on a virtual machine their start and their fresh pages cost
    // more than they share out. The buffer is not zeroed: every byte used is read into it.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kStreamBytes);
    auto walked = stream_file_table(files_fd->get(), table.size(), table.size() - body->size(),
                                    std::span<std::uint8_t>(buffer.get(), kStreamBytes), table_id,
                                    reader.entry_offsets_);
    if (!walked) return unexpected(walked.error());
    // Lookups read lookup.bin through this descriptor (find_run).
    reader.lookup_fd_ = std::move(*lookup_fd);
    if (walked->in_id_order) {
      reader.files_body_ = *body;
      reader.num_files_ = static_cast<std::size_t>(walked->count);
      reader.lazy_paths_ = true;
      return finished();
    }
    // Not in id order: read whole below, as by open().
    reader.entry_offsets_ = std::vector<std::uint32_t>();
  }

  if (auto read = reader.read_path_table(*body); !read) return unexpected(read.error());
  return finished();
}

LookupEntry IndexReader::lookup_entry(std::uint64_t i) const {
  return ondisk::decode_lookup_entry(lookup_map_.bytes().data() + i * kLookupEntrySize);
}

Result<void> IndexReader::check_layout() const {
  LayoutCheck state;
  if (auto checked = check_entries(lookup_map_.bytes().data(), 0, num_entries_, state); !checked) {
    return checked;
  }
  return layout_end(state);
}

Result<void> IndexReader::check_entries(const std::uint8_t* entries, std::uint64_t first,
                                        std::uint64_t count, LayoutCheck& state) const {
  const std::uint64_t index_size = index_map_.size();
  std::uint64_t expected = state.expected;
  std::uint32_t prev = state.prev;
  // The search client runs this on every search, so the common case (a table that is laid out
  // right) is a branch-free pass over blocks of entries; only a block that fails is walked
  // again entry by entry to name the first entry that breaks the layout. The pass compares
  // each entry with the one before it only (no sum carried along the block), so the entries
  // are checked independently of each other: the trigram rises, the run starts where the
  // previous one ends and inside index.bin. An offset at most index_size plus at most
  // 6 * 2^32 bytes cannot overflow, and an offset beyond it fails the block anyway.
  // `entries` holds entry `first` on.
  constexpr std::uint64_t kBlock = 1024;
  for (std::uint64_t start = 0; start < count; start += kBlock) {
    const std::uint64_t stop = std::min(count, start + kBlock);
    const std::uint8_t* head = entries + start * kLookupEntrySize;
    bool good = ((ondisk::load_u32(head) > prev) | (first + start == 0)) &
                (ondisk::load_u64(head + 4) == expected);
    for (std::uint64_t k = start + 1; k < stop; ++k) {
      const std::uint8_t* p = entries + k * kLookupEntrySize;
      const std::uint8_t* q = p - kLookupEntrySize;
      const std::uint64_t before = ondisk::load_u64(q + 4);
      const std::uint64_t offset = ondisk::load_u64(p + 4);
      good &= (ondisk::load_u32(p) > ondisk::load_u32(q)) & (before <= index_size) &
              (offset == before + std::uint64_t{ondisk::load_u32(q + 12)} * kPostingSize);
    }
    const std::uint8_t* tail = entries + (stop - 1) * kLookupEntrySize;
    const std::uint64_t tail_offset = ondisk::load_u64(tail + 4);
    const std::uint64_t end =
        tail_offset + std::uint64_t{ondisk::load_u32(tail + 12)} * kPostingSize;
    good &= (tail_offset <= index_size) & (end <= index_size);
    const std::uint32_t last = ondisk::load_u32(tail);
    if (good) {
      expected = end;
      prev = last;
      continue;
    }
    for (std::uint64_t k = start; k < stop; ++k) {
      const LookupEntry e = ondisk::decode_lookup_entry(entries + k * kLookupEntrySize);
      auto run = check_entry(first + k, e, prev, expected, index_size);
      if (!run) return unexpected(run.error());
      expected = *run;
      prev = e.trigram;
    }
  }
  state.expected = expected;
  state.prev = prev;
  return {};
}

Result<void> IndexReader::read_lookup_entries(std::uint64_t first, std::uint64_t count,
                                              std::uint8_t* out) const {
  const std::uint64_t bytes = count * kLookupEntrySize;
  if (lookup_fd_.valid()) {
    if (auto read = read_at(lookup_fd_.get(), out, static_cast<std::size_t>(bytes),
                            first * kLookupEntrySize);
        !read) {
      return unexpected(in_file("lookup.bin", read.error()));
    }
    return {};
  }
  std::memcpy(out, lookup_map_.bytes().data() + first * kLookupEntrySize,
              static_cast<std::size_t>(bytes));
  return {};
}

Result<void> IndexReader::check_window(const std::uint8_t* entries, std::uint64_t first,
                                       std::uint64_t count) const {
  const std::uint64_t index_size = index_map_.size();
  LookupEntry prev = ondisk::decode_lookup_entry(entries);
  std::uint64_t end = 0;
  if (first == 0) {
    auto checked = check_entry(0, prev, 0, 0, index_size);
    if (!checked) return unexpected(checked.error());
    end = *checked;
  } else {
    // No neighbour was read before the first entry of a later window: only its own run is
    // held to index.bin.
    const auto own = run_end(prev);
    if (!own || *own > index_size) return unexpected(run_outside(first, prev, index_size));
    end = *own;
  }
  for (std::uint64_t k = 1; k < count; ++k) {
    const LookupEntry e = ondisk::decode_lookup_entry(entries + k * kLookupEntrySize);
    auto checked = check_entry(first + k, e, prev.trigram, end, index_size);
    if (!checked) return unexpected(checked.error());
    end = *checked;
    prev = e;
  }
  return {};
}

Result<ondisk::PostingRun> IndexReader::find_run(std::uint32_t trigram) const {
  // A range of this many entries is read in one go (4 KiB) and searched in memory; above it,
  // each probe reads its entry and the two around it.
  constexpr std::uint64_t kWindow = 256;
  std::array<std::uint8_t, (kWindow + 2) * kLookupEntrySize> window;
  const auto run_of = [this](const LookupEntry& e) {
    // Checked: the run lies inside index.bin.
    return ondisk::PostingRun{index_map_.bytes().data() + e.offset,
                              static_cast<std::size_t>(e.count)};
  };
  std::uint64_t low = 0;
  std::uint64_t high = num_entries_;
  while (high - low > kWindow) {
    // low < mid - 1 and mid + 1 < high: both neighbours exist.
    const std::uint64_t mid = low + (high - low) / 2;
    if (auto read = read_lookup_entries(mid - 1, 3, window.data()); !read) {
      return unexpected(read.error());
    }
    if (auto checked = check_window(window.data(), mid - 1, 3); !checked) {
      return unexpected(checked.error());
    }
    const LookupEntry e = ondisk::decode_lookup_entry(window.data() + kLookupEntrySize);
    if (e.trigram == trigram) return run_of(e);
    if (e.trigram > trigram) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  if (low == high) return ondisk::PostingRun{};
  // The rest of the range with the entry on each side of it, so that every entry compared
  // below is checked against both of its neighbours.
  const std::uint64_t first = low == 0 ? 0 : low - 1;
  const std::uint64_t end = std::min(high + 1, num_entries_);
  if (auto read = read_lookup_entries(first, end - first, window.data()); !read) {
    return unexpected(read.error());
  }
  if (auto checked = check_window(window.data(), first, end - first); !checked) {
    return unexpected(checked.error());
  }
  for (std::uint64_t i = low; i < high; ++i) {
    const LookupEntry e =
        ondisk::decode_lookup_entry(window.data() + (i - first) * kLookupEntrySize);
    if (e.trigram == trigram) return run_of(e);
    if (e.trigram > trigram) break;
  }
  return ondisk::PostingRun{};
}

Result<void> IndexReader::layout_end(const LayoutCheck& state) const {
  const std::uint64_t index_size = index_map_.size();
  if (state.expected != index_size) {
    return unexpected(Error::index_corrupted("index.bin has " + std::to_string(index_size) +
                                             " bytes but the posting runs of lookup.bin end at "
                                             "byte " +
                                             std::to_string(state.expected)));
  }
  return {};
}

Result<void> IndexReader::check_run(std::uint32_t trigram, const ondisk::PostingRun& run) const {
  const std::size_t files = num_files_;
  // One branch-free pass in the common case; the first fault is found again to be named.
  bool good = true;
  std::uint32_t prev = 0;
  for (std::size_t i = 0; i < run.count; ++i) {
    const std::uint32_t id = run.file_id(i);
    good &= (id < files) & ((i == 0) | (id > prev));
    prev = id;
  }
  if (good) return {};
  for (std::size_t i = 0; i < run.count; ++i) {
    const std::uint32_t id = run.file_id(i);
    if (id >= files || (i > 0 && id <= run.file_id(i - 1))) {
      return unexpected(Error::index_corrupted(
          "posting run of trigram " + hex(trigram) + " holds file id " + std::to_string(id) +
          (id >= files ? " beyond the " + std::to_string(files) + " files"
                       : " out of ascending order") +
          " at posting " + std::to_string(i)));
    }
  }
  return {};
}

Result<std::vector<PostingEntry>> IndexReader::checked_postings(std::uint32_t trigram) const {
  const ondisk::PostingRun run = posting_run(trigram);
  if (auto checked = check_run(trigram, run); !checked) return unexpected(checked.error());
  std::vector<PostingEntry> postings(run.count);
  for (std::size_t i = 0; i < run.count; ++i) {
    postings[i] = ondisk::decode_posting(run.bytes + i * kPostingSize);
  }
  return postings;
}

Result<void> IndexReader::validate_lookup() const {
  const std::uint64_t index_size = index_map_.size();
  std::uint32_t prev = 0;
  for (std::uint64_t i = 0; i < num_entries_; ++i) {
    const LookupEntry e = lookup_entry(i);
    if (i > 0 && e.trigram <= prev) return unexpected(not_sorted(i, e.trigram, prev));
    const auto end = run_end(e);
    if (!end || *end > index_size) return unexpected(run_outside(i, e, index_size));
    prev = e.trigram;
  }
  return {};
}

ondisk::PostingRun IndexReader::posting_run(std::uint32_t trigram) const {
  std::uint64_t low = 0;
  std::uint64_t high = num_entries_;
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    const LookupEntry e = lookup_entry(mid);
    if (e.trigram == trigram) {
      // A run that runs past the end is cut short to the whole postings that fit.
      const std::span<const std::uint8_t> bytes = index_map_.bytes();
      if (e.offset >= bytes.size()) return {};
      const std::uint64_t fit = (bytes.size() - e.offset) / kPostingSize;
      return {bytes.data() + e.offset,
              static_cast<std::size_t>(std::min<std::uint64_t>(e.count, fit))};
    }
    if (e.trigram > trigram) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return {};
}

IndexReader::VerifiedRun IndexReader::verified_run(std::uint32_t trigram) const {
  RunVerdicts& verdicts = *run_verdicts_;
  std::call_once(verdicts.allocated, [&] {
    // Value-initialised: every state starts as "not looked at".
    verdicts.states = std::make_unique<std::atomic<std::uint8_t>[]>(num_entries_);
    std::vector<std::uint32_t>& start = verdicts.prefix_start;
    start.assign(kPrefixes + 1, 0);
    // Entry indices fit: lookup.bin holds at most one entry per 24-bit trigram.
    std::uint32_t prefix = 0;
    for (std::uint64_t i = 0; i < num_entries_; ++i) {
      const std::uint32_t of = std::min(lookup_entry(i).trigram >> 8, kPrefixes);
      while (prefix < of) start[++prefix] = static_cast<std::uint32_t>(i);
    }
    while (prefix < kPrefixes) start[++prefix] = static_cast<std::uint32_t>(num_entries_);
  });
  if ((trigram >> 8) >= kPrefixes) return {};
  // Within the prefix's range; a lookup.bin out of order (which validate_lookup refuses)
  // finds less, never outside the table.
  std::uint64_t low = verdicts.prefix_start[trigram >> 8];
  std::uint64_t high = std::max<std::uint64_t>(low, verdicts.prefix_start[(trigram >> 8) + 1]);
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    const LookupEntry e = lookup_entry(mid);
    if (e.trigram > trigram) {
      high = mid;
      continue;
    }
    if (e.trigram < trigram) {
      low = mid + 1;
      continue;
    }
    // Cut short like posting_run() when it runs past the end of index.bin.
    const std::span<const std::uint8_t> bytes = index_map_.bytes();
    if (e.offset >= bytes.size()) return {};
    const std::uint64_t fit = (bytes.size() - e.offset) / kPostingSize;
    const ondisk::PostingRun run{bytes.data() + e.offset,
                                 static_cast<std::size_t>(std::min<std::uint64_t>(e.count, fit))};
    constexpr std::uint8_t kUnknown = 0;
    constexpr std::uint8_t kOrdered = 1;
    constexpr std::uint8_t kDisordered = 2;
    std::atomic<std::uint8_t>& state = verdicts.states[mid];
    std::uint8_t known = state.load(std::memory_order_acquire);
    if (known == kUnknown) {
      // Two threads may check the same run at once; both reach the same verdict.
      known = check_run(trigram, run) ? kOrdered : kDisordered;
      state.store(known, std::memory_order_release);
    }
    return {run, known == kOrdered};
  }
  return {};
}

std::vector<PostingEntry> IndexReader::lookup_trigram_with_masks(std::uint32_t trigram) const {
  const ondisk::PostingRun run = posting_run(trigram);
  std::vector<PostingEntry> postings(run.count);
  for (std::size_t i = 0; i < run.count; ++i) {
    postings[i] = ondisk::decode_posting(run.bytes + i * kPostingSize);
  }
  return postings;
}

std::vector<PostingEntry> IndexReader::read_posting_entries(std::uint64_t offset,
                                                            std::uint32_t count) const {
  const std::span<const std::uint8_t> bytes = index_map_.bytes();
  if (offset >= bytes.size()) return {};
  const std::uint64_t fit = (bytes.size() - offset) / kPostingSize;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, fit));
  std::vector<PostingEntry> postings(n);
  const std::uint8_t* p = bytes.data() + offset;
  for (std::size_t i = 0; i < n; ++i) postings[i] = ondisk::decode_posting(p + i * kPostingSize);
  return postings;
}

std::vector<std::uint32_t> IndexReader::all_file_ids() const {
  std::vector<std::uint32_t> ids(num_files_);
  std::iota(ids.begin(), ids.end(), 0U);
  return ids;
}

const std::vector<std::uint32_t>& IndexReader::path_order() const {
  PathOrder& order = *path_order_;
  std::call_once(order.sorted, [&] {
    const std::span<const std::string_view> all = paths();
    order.ids.resize(all.size());
    std::iota(order.ids.begin(), order.ids.end(), 0U);
    std::sort(order.ids.begin(), order.ids.end(),
              [all](std::uint32_t a, std::uint32_t b) { return all[a] < all[b]; });
  });
  return order.ids;
}

bool IndexReader::contains_path(std::string_view path) const {
  const std::span<const std::string_view> all = paths();
  const std::vector<std::uint32_t>& order = path_order();
  const auto it =
      std::lower_bound(order.begin(), order.end(), path,
                       [all](std::uint32_t id, std::string_view key) { return all[id] < key; });
  return it != order.end() && all[*it] == path;
}

bool IndexReader::has_descendant_path(std::string_view dir) const {
  if (dir.empty()) return num_files_ != 0;
  std::string key(dir);
  key += '/';
  // Every path below dir begins with dir + "/" and so sorts at or after it: the first path not
  // less than the key is below dir if any is.
  const std::span<const std::string_view> all = paths();
  const std::vector<std::uint32_t>& order = path_order();
  const auto it =
      std::lower_bound(order.begin(), order.end(), std::string_view(key),
                       [all](std::uint32_t id, std::string_view k) { return all[id] < k; });
  return it != order.end() && all[*it].starts_with(key);
}

std::uint64_t IndexReader::path_tables_built() {
  return tables_built.load(std::memory_order_relaxed);
}

std::span<const std::string_view> IndexReader::paths() const {
  if (!lazy_paths_) return paths_;
  LazyPaths& lazy = *lazy_;
  std::call_once(lazy.built, [&] {
    lazy.paths.reserve(num_files_);
    std::size_t offset = 0;
    for (std::uint32_t id = 0; id < num_files_; ++id) {
      const std::string_view raw = entry_raw_path(files_body_, static_cast<std::uint32_t>(offset));
      lazy.paths.push_back(as_text(raw, lazy.repaired));
      offset += kFileEntryHeaderSize + raw.size();
    }
    tables_built.fetch_add(1, std::memory_order_relaxed);
  });
  return lazy.paths;
}

std::string_view IndexReader::entry_path(std::uint32_t file_id) const {
  std::uint32_t offset = entry_offsets_[file_id / kOffsetStride];
  for (std::uint32_t k = file_id % kOffsetStride; k > 0; --k) {
    offset += static_cast<std::uint32_t>(kFileEntryHeaderSize +
                                         ondisk::load_u16(files_body_.data() + offset + 4));
  }
  const std::string_view raw = entry_raw_path(files_body_, offset);
  if (is_text(raw)) return raw;
  LazyPaths& lazy = *lazy_;
  const std::lock_guard<std::mutex> lock(lazy.mutex);
  std::unique_ptr<const std::string>& text = lazy.single[file_id];
  if (!text) text = std::make_unique<const std::string>(lossy_utf8_into(raw, nullptr));
  return *text;
}

std::optional<std::string_view> IndexReader::path(std::uint32_t file_id) const {
  if (file_id >= num_files_) return std::nullopt;
  if (!lazy_paths_) return paths_[file_id];
  return entry_path(file_id);
}

Result<std::string_view> IndexReader::checked_path(std::uint32_t file_id) const {
  if (file_id >= num_files_) {
    return unexpected(Error::index_corrupted("file id " + std::to_string(file_id) + " beyond the " +
                                             std::to_string(num_files_) + " files of files.bin"));
  }
  if (!lazy_paths_) return paths_[file_id];
  const std::string_view text = entry_path(file_id);
  if (!is_safe_relative_path(text)) return unexpected(unsafe_path(file_id, text));
  return text;
}

}  // namespace zorvid_core
