// hybrid.h: HybridIndex, the index server's view of its index: the published generation,
// read through an IndexReader, combined with the in-memory overlay (LiveIndex) of files
// changed since that generation was built. Every search, listing and status answer of the
// server goes through it; a publication installs the new generation's reader with swap_reader
// and then prunes from the overlay what that generation holds.
//
// File ids: an id with bit 31 clear is a file id of one reader instance (0 .. n-1); an id with
// bit 31 set is an overlay id. Reader ids mean something only together with the reader they
// came from, so every operation that yields or takes ids works on one explicit reader, and a
// query hands back the reader its ids belong to.
//
// Thread safety: the owner keeps the HybridIndex behind its own RwLock: queries (every const
// member) under the read lock, changes of the overlay and prune_persisted_entries_except under
// the write lock. The reader handle has a lock of its own, held only to copy or replace the
// shared pointer, so swap_reader needs only the read lock, and a query keeps using the reader
// it took even after a newer one is installed: a replaced reader stays mapped until its last
// handle is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "index/live.h"
#include "index/ondisk.h"
#include "index/query.h"
#include "index/reader.h"
#include "base/rwlock.h"

namespace zorvid_core {

class HybridIndex {
 public:
  using ReaderHandle = std::shared_ptr<const IndexReader>;

  // The candidates of one query and the reader whose ids they are.
  struct QueryResult {
    std::vector<std::uint32_t> ids;
    ReaderHandle reader;
  };

  // Opens the published index in `index_dir`, runs IndexReader::validate_lookup on it and
  // starts with an empty overlay. Fails with the reader's errors unchanged (IndexNotFound, Io,
  // IndexCorrupted).
  static Result<HybridIndex> open(const std::filesystem::path& index_dir,
                                  const std::filesystem::path& root);

  // Over a reader the caller has opened (and validated as it sees fit), with an empty overlay.
  HybridIndex(std::filesystem::path root, IndexReader reader);

  // Moving is for handing a freshly opened index to its owner; nobody may use either object
  // meanwhile.
  HybridIndex(HybridIndex&& other) noexcept;
  HybridIndex& operator=(HybridIndex&&) = delete;
  HybridIndex(const HybridIndex&) = delete;
  HybridIndex& operator=(const HybridIndex&) = delete;
  ~HybridIndex() = default;

  const std::filesystem::path& root() const { return root_; }
  // The overlay; changing it needs the owner's write lock.
  LiveIndex& overlay() { return overlay_; }
  const LiveIndex& overlay() const { return overlay_; }

  // A copy of the current reader handle.
  ReaderHandle reader() const;
  ReaderHandle reader_arc() const { return reader(); }
  // Installs a new reader (not validated here) without touching the overlay. The old reader
  // is released when its last holder drops its handle. Needs only the owner's read lock.
  void swap_reader(IndexReader reader);

  // The candidate file ids of `plan` over one reader handle and the overlay, strictly
  // ascending (reader ids first): every active file for a top-level MatchAll. Resolve them
  // with resolve_path(id, *result.reader).
  QueryResult execute_query_with_masks(const QueryPlan& plan) const;
  // The reader's postings of `trigram` without its inactive entries, then the overlay's.
  std::vector<PostingEntry> lookup_trigram_with_masks_using_reader(const IndexReader& reader,
                                                                   std::uint32_t trigram) const;
  // The active reader ids ascending, then the overlay ids ascending.
  std::vector<std::uint32_t> all_file_ids_using(const IndexReader& reader) const;
  // True when `id` < the reader's file count and its path is neither tombstoned nor
  // superseded by an overlay version.
  bool reader_entry_active(const IndexReader& reader, std::uint32_t id) const;

  // The number of active ids with the current reader.
  std::size_t num_files() const;
  // The larger of the current reader's trigram count and the overlay's; the two are not added
  // (most overlay trigrams are also in the reader).
  std::size_t num_trigrams() const;
  // The active reader paths in id order, then the overlay paths in ascending overlay id order.
  std::vector<std::string> all_paths() const;
  // The path of an overlay id from the overlay, of a reader id from `reader`; nothing for an
  // id neither holds. Whether the entry is active is not tested.
  std::optional<std::string> resolve_path(std::uint32_t id, const IndexReader& reader) const;
  // root() joined with resolve_path.
  std::optional<std::filesystem::path> resolve_full_path(std::uint32_t id,
                                                         const IndexReader& reader) const;
  // True when the overlay holds the path; false when it is tombstoned; otherwise whether the
  // current reader holds it.
  bool has_active_path(std::string_view path) const;

  // Questions about the current reader alone (overlay and tombstones not consulted).
  bool reader_has_path(std::string_view path) const;
  bool reader_has_descendant_path(std::string_view dir) const;
  PathSet reader_paths() const;
  std::vector<std::string> reader_paths_matching(
      const std::function<bool(std::string_view)>& predicate) const;

  // After a publication: removes from the overlay what the current reader holds, except the
  // paths in `except`; empties the overlay outright when all of it is persisted. Tombstones
  // stay unless the overlay is emptied. Needs the owner's write lock.
  void prune_persisted_entries_except(const PathSet& except);

 private:
  explicit HybridIndex(std::filesystem::path root, ReaderHandle reader);

  using IdList = std::shared_ptr<const std::vector<std::uint32_t>>;

  // The reader ids whose entries the overlay hides, ascending; cached for the current reader
  // and the overlay's version.
  IdList inactive_reader_ids(const IndexReader& reader) const;
  std::vector<std::uint32_t> compute_inactive_reader_ids(const IndexReader& reader) const;
  // The combined postings of a trigram, given the reader's inactive ids.
  std::vector<PostingEntry> combined_postings(const IndexReader& reader,
                                              const std::vector<std::uint32_t>& inactive,
                                              std::uint32_t trigram) const;

  std::filesystem::path root_;
  LiveIndex overlay_;
  mutable RwLock reader_lock_;
  ReaderHandle current_reader_;

  // The last inactive id list: queries run side by side under the owner's read lock, so the
  // cache has a mutex of its own. It holds the reader weakly, so it never keeps a replaced
  // generation mapped.
  struct InactiveCache {
    std::weak_ptr<const IndexReader> reader;
    std::uint64_t overlay_version = 0;
    IdList ids;
  };
  mutable std::mutex cache_mutex_;
  mutable InactiveCache cache_;
};

}  // namespace zorvid_core
