// reader.h: IndexReader, the read-only view of one published index directory: lookup.bin,
// index.bin and files.bin memory-mapped, a path table of views into files.bin (built at open,
// or for a search on first use, a query resolving only the paths of its candidates), and the
// file-table identity (the BLAKE3 hash of files.bin). The search client opens one per local search,
// the status command one to report on the index, and the index server keeps the current one behind
// a shared handle. A reader never changes after open() returns, so any number of threads may query
// one at the same time without locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/blake3.h"
#include "base/error.h"
#include "base/mapped_file.h"
#include "index/meta.h"
#include "index/ondisk.h"

namespace zorvid_core {

class IndexReader {
 public:
  // Opens the index in `index_dir`. Fails with IndexNotFound ("index not found at <dir>") when
  // lookup.bin, index.bin or files.bin is missing, Io when one cannot be read or mapped, and
  // IndexCorrupted when the files do not add up: a lookup.bin size that is not a multiple of 16,
  // only one of lookup.bin and index.bin empty, a last posting run that does not end exactly at
  // the end of index.bin (a truncated file would otherwise silently give fewer results), a
  // malformed files.bin, file ids that are not exactly 0..n-1, or a path that is absolute or
  // has an empty, "." or ".." component (a planted index must not make a search read outside
  // its root). An index file that is not a regular file, or is a symbolic link, is an Io error
  // naming the file. Takes constant time in the size of lookup.bin and index.bin.
  static Result<IndexReader> open(const std::filesystem::path& index_dir);
  // open() and check_layout() in one: the layout is checked while files.bin is read, so a
  // caller that wants both pays for the longer of the two. A failure of open() wins over one
  // of the layout.
  static Result<IndexReader> open_checked(const std::filesystem::path& index_dir);
  // open() for a search, which reads only what its query needs. files.bin is hashed and walked
  // for its structure, ids and count as by open(), through a small buffer, but when its entries
  // are in id order (as every writer stores them) no path is decoded or checked until it is
  // asked for. checked_path() then reports an unsafe path as open() would have; paths() and
  // the queries over all paths build the whole table on first use, their paths unchecked.
  // Entries out of id order are read whole at open, as by open(). lookup.bin is not read at
  // open beyond its last entry: find_run() checks the entries a lookup reads, and reads them
  // with pread rather than through the map (a search looks up a few trigrams, and each page of
  // a fresh mapping costs a fault).
  static Result<IndexReader> open_for_search(const std::filesystem::path& index_dir);

  IndexReader(IndexReader&&) noexcept = default;
  IndexReader& operator=(IndexReader&&) noexcept = default;
  IndexReader(const IndexReader&) = delete;
  IndexReader& operator=(const IndexReader&) = delete;

  // The layout every writer produces, checked in one pass over lookup.bin (a fraction of a
  // millisecond per MiB): trigrams strictly ascending, each run starting where the previous
  // one ends, the last one ending at the end of index.bin. IndexCorrupted naming the first
  // entry that breaks it; a zero-filled or shuffled table, which keeps its sizes, fails here.
  Result<void> check_layout() const;

  // Full consistency check of the lookup table against index.bin, entry by entry: trigrams
  // strictly ascending and every posting run inside index.bin. IndexCorrupted naming the first
  // bad entry. open() does not run it; the index server runs it on every reader it installs.
  Result<void> validate_lookup() const;

  // The postings of a trigram, checked as a query reads them: file ids strictly ascending and
  // below num_files(), as every writer lays them out. IndexCorrupted naming the trigram
  // otherwise, so that a damaged run is never taken for an answer.
  Result<std::vector<PostingEntry>> checked_postings(std::uint32_t trigram) const;

  // The run of a trigram (empty when the table has no entry for it), found by a binary search
  // that holds every entry it compares with the trigram to the layout check_layout() checks:
  // its trigram above the previous entry's and below the next one's, its run starting where the
  // previous run ends and ending where the next one starts, inside index.bin. IndexCorrupted
  // naming the entry otherwise, with check_layout()'s messages. The search follows only entries
  // it has checked, so damage anywhere it looks is reported, and damage elsewhere cannot change
  // what it finds. The file ids inside the run are check_run()'s to check.
  Result<ondisk::PostingRun> find_run(std::uint32_t trigram) const;

  // The run of a trigram read in place, unchecked (empty when the trigram has no entry), and
  // the check checked_postings makes of it. A run stays valid as long as the reader lives.
  ondisk::PostingRun posting_run(std::uint32_t trigram) const;
  Result<void> check_run(std::uint32_t trigram, const ondisk::PostingRun& run) const;
  // posting_run() with the verdict of check_run() on it (without its message). The verdict is
  // worked out the first time a run is asked for and kept for the reader's life, so a reader
  // that serves many searches (the index server's) reads a run whole only once, and a query
  // that gallops through it afterwards touches a few of its postings.
  struct VerifiedRun {
    ondisk::PostingRun run;
    bool ordered = true;  // ids strictly ascending and below num_files()
  };
  VerifiedRun verified_run(std::uint32_t trigram) const;

  // The postings of a trigram in index.bin order (ascending file id as written), each with its
  // masks; empty when the trigram has no entry or the index has no trigrams.
  std::vector<PostingEntry> lookup_trigram_with_masks(std::uint32_t trigram) const;

  // Up to `count` postings starting at byte `offset` of index.bin: a range that runs past the
  // end is cut short to the whole postings that fit; an offset at or past the end gives none.
  std::vector<PostingEntry> read_posting_entries(std::uint64_t offset, std::uint32_t count) const;

  // 0, 1, ..., num_files() - 1.
  std::vector<std::uint32_t> all_file_ids() const;

  // True when `path` is exactly one of the indexed paths.
  bool contains_path(std::string_view path) const;

  // True when some indexed path lies below the directory `dir` (relative, "/" separators, no
  // trailing "/"); for an empty `dir`, true when the index has any file.
  bool has_descendant_path(std::string_view dir) const;

  // The path of a file id, or nothing for an id outside 0..num_files()-1.
  std::optional<std::string_view> path(std::uint32_t file_id) const;
  // The path of a file id checked as open() checks every path: IndexCorrupted for an id
  // outside 0..num_files()-1 or a path that is absolute or has an empty, "." or ".."
  // component. What a search joins to its root comes from here.
  Result<std::string_view> checked_path(std::uint32_t file_id) const;

  // Paths indexed by file id: views into the mapped files.bin (a path that is not UTF-8 into
  // its repaired text), valid as long as the reader lives.
  std::span<const std::string_view> paths() const;
  // File ids sorted by path in byte-wise order. Sorted on first use, once per reader (a
  // search that only resolves its candidates never pays for it); safe from any thread.
  const std::vector<std::uint32_t>& path_order() const;
  // The BLAKE3 hash of the complete files.bin.
  const Blake3Hash& file_table_id() const { return file_table_id_; }
  // The stamps of the lookup.bin and index.bin this reader opened, taken from its own
  // descriptors, for the check against the stamp that meta.json records.
  const PostingsStamp& postings_stamp() const { return postings_stamp_; }
  // The number of lookup entries, that is of distinct trigrams.
  std::uint64_t num_entries() const { return num_entries_; }
  std::size_t num_files() const { return num_files_; }
  // How many whole path tables the readers of this process have built, at open or on first
  // use: a reader opened for a search builds one only when a caller needs every path.
  static std::uint64_t path_tables_built();

  // The i-th lookup entry, i < num_entries(); for writers that merge an index into a new one.
  LookupEntry lookup_entry(std::uint64_t i) const;
  // The mapped index.bin (empty when the index has no trigrams).
  std::span<const std::uint8_t> index_bytes() const { return index_map_.bytes(); }

 private:
  IndexReader() = default;
  Result<ScopedFd> map_postings(const std::filesystem::path& index_dir, bool check_layout);
  Result<std::span<const std::uint8_t>> map_file_table(const ScopedFd& files_fd, bool lazy_paths);
  Result<void> read_path_table(std::span<const std::uint8_t> body);
  static Result<IndexReader> open_impl(const std::filesystem::path& index_dir, bool check_layout,
                                       bool lazy_paths);
  // The layout check in pieces: the entries from `first` on, `count` of them at `entries`,
  // carrying where the runs have got to and the last trigram from piece to piece.
  struct LayoutCheck {
    std::uint64_t expected = 0;
    std::uint32_t prev = 0;
  };
  Result<void> check_entries(const std::uint8_t* entries, std::uint64_t first, std::uint64_t count,
                             LayoutCheck& state) const;
  Result<void> layout_end(const LayoutCheck& state) const;
  // Entries [first, first + count) of lookup.bin, encoded, into `out`: read with pread from
  // lookup_fd_ when the reader holds it, else copied from the map.
  Result<void> read_lookup_entries(std::uint64_t first, std::uint64_t count,
                                   std::uint8_t* out) const;
  // The entries [first, first + count) read by find_run, each checked against the one before
  // it. The first has no neighbour read before it: entry 0 is held to the start of index.bin,
  // the first of a later window only to its run lying inside index.bin.
  Result<void> check_window(const std::uint8_t* entries, std::uint64_t first,
                            std::uint64_t count) const;
  // The path text of entry `file_id` of an id-ordered files.bin, repaired if it is not UTF-8.
  std::string_view entry_path(std::uint32_t file_id) const;

  struct PathOrder {
    std::once_flag sorted;
    std::vector<std::uint32_t> ids;
  };
  // The state a reader opened for a search fills on first use, behind a pointer so that the
  // reader stays movable.
  struct LazyPaths {
    std::once_flag built;
    std::mutex mutex;  // guards `single`
    // Repaired texts of single paths asked for by id, one per id.
    std::unordered_map<std::uint32_t, std::unique_ptr<const std::string>> single;
    // The whole table once built, as paths_ and repaired_ of a reader opened whole.
    std::vector<std::string_view> paths;
    std::vector<std::unique_ptr<const std::string>> repaired;
  };

  // What verified_run() keeps, made on first use: one verdict per lookup entry, and where the
  // entries of each 16-bit trigram prefix start (so a lookup reads one slot of this table and
  // a few neighbouring entries instead of some twenty entries spread over lookup.bin).
  struct RunVerdicts {
    std::once_flag allocated;
    std::unique_ptr<std::atomic<std::uint8_t>[]> states;
    std::vector<std::uint32_t> prefix_start;  // 65,537 entry indices
  };
  // Both maps are empty when either file is empty.
  MappedFile lookup_map_;
  // lookup.bin, open for find_run's reads, of a reader opened for a search.
  ScopedFd lookup_fd_;
  MappedFile index_map_;
  MappedFile files_map_;
  std::vector<std::string_view> paths_;
  // The texts of the paths that are not UTF-8, with U+FFFD in place of each bad sequence; on
  // the heap so that the views in paths_ survive a move of the reader.
  std::vector<std::unique_ptr<const std::string>> repaired_;
  std::unique_ptr<PathOrder> path_order_ = std::make_unique<PathOrder>();
  std::unique_ptr<LazyPaths> lazy_ = std::make_unique<LazyPaths>();
  std::unique_ptr<RunVerdicts> run_verdicts_ = std::make_unique<RunVerdicts>();
  // Of a reader whose path table is built on first use: where every 64th entry starts in the
  // body of files.bin (empty once open() built the table).
  std::vector<std::uint32_t> entry_offsets_;
  std::span<const std::uint8_t> files_body_;
  std::size_t num_files_ = 0;
  bool lazy_paths_ = false;
  Blake3Hash file_table_id_{};
  PostingsStamp postings_stamp_;
  std::uint64_t num_entries_ = 0;
};

}  // namespace zorvid_core
