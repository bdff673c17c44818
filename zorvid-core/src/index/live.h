// live.h: LiveIndex, the index server's in-memory overlay of files changed since the published
// index was built: files added or rewritten, each with its trigram postings and masks under an
// overlay file id of its own (bit 31 set, so one 32-bit id space serves the published index
// and the overlay), and files deleted, as tombstones that hide their published entries. It
// lives inside HybridIndex, which combines it with the current IndexReader for every query.
//
// Thread safety: LiveIndex carries no lock. Its owner (the server, through its reader/writer
// lock on the hybrid index) gives every change exclusive access and every query shared access.
// The one thread started here, "zorvid-drop-overlay", only frees contents it owns and hands
// the freed pages back to the system.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/ondisk.h"
#include "index/trigram.h"

namespace zorvid_core {

// Hashes std::string and std::string_view alike, so string-keyed containers can be searched
// with a view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// A hash set of paths that can be searched with a std::string_view.
using PathSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// The overlay in the form an index writer appends to a published index: the paths in
// ascending overlay id order, and per trigram the ascending positions in `paths` of the files
// that contain it. Masks are not part of it.
struct OverlaySnapshot {
  std::vector<std::string> paths;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> postings;
};

class LiveIndex {
 public:
  // Set in every overlay file id.
  static constexpr std::uint32_t kOverlayIdBit = 0x80000000U;
  // An overlay emptied as a whole with at least this many trigrams or mask entries is freed on
  // a background thread.
  static constexpr std::size_t kBackgroundReleaseThreshold = 4096;

  LiveIndex() = default;
  LiveIndex(LiveIndex&& other) noexcept;
  LiveIndex& operator=(LiveIndex&& other) noexcept;
  LiveIndex(const LiveIndex&) = delete;
  LiveIndex& operator=(const LiveIndex&) = delete;
  ~LiveIndex() = default;

  // Changes (exclusive access).

  // Adds or replaces `path` with a plain trigram list and no masks (its postings pass every
  // follow test). The path gets a new id and loses any tombstone.
  void upsert_file_with_trigrams(std::string_view path, std::span<const std::uint32_t> trigrams);
  // Adds or replaces `path` with its trigrams and their masks. The path gets a new id and loses
  // any tombstone.
  void commit_upsert(std::string_view path, TrigramMaskTable masks);
  // Removes the path's overlay entry, if any, and tombstones the path (also when the overlay
  // never held it).
  void delete_file(std::string_view path);
  // Removes one overlay file's postings, masks and path mapping; an unknown id changes
  // nothing. Tombstones and the mutation count stay.
  void remove_file_by_id(std::uint32_t id);
  // Removes the overlay entries of the given paths in one pass; tombstones stay.
  void batch_remove_overlay_entries(std::span<const std::string> paths);
  // Removes the overlay entries of the given paths and their tombstones.
  void clear_reconciled_paths(std::span<const std::string> paths);
  // Empties the overlay when every overlay path is persisted and no tombstoned path is (the
  // published index would still hold a deleted file); otherwise changes nothing and returns
  // false. The id counter and the mutation count keep their values. Large contents are freed
  // on the thread "zorvid-drop-overlay", which is not waited for.
  bool try_drop_all_persisted(const PathSet& persisted);
  // The same with membership given by a predicate, so a caller need not copy a whole file
  // table into a set.
  bool try_drop_all_persisted(const std::function<bool(std::string_view)>& is_persisted);
  // Gives back the spare capacity of every map and set.
  void shrink_to_fit();

  // The content mutations since the owner last reset the count (upserts and deletions; wraps
  // at 2^32). The server reads it to decide when to save.
  std::uint32_t mutation_count() const { return mutation_count_; }
  void reset_mutation_count() { mutation_count_ = 0; }

  // Queries (shared access).

  bool is_deleted(std::string_view path) const;
  bool has_path(std::string_view path) const;
  std::optional<std::uint32_t> file_id_for_path(std::string_view path) const;
  // The path of an overlay id, or nothing when the overlay does not hold it. The view is
  // valid until the next change.
  std::optional<std::string_view> path_for_id(std::uint32_t id) const;
  std::vector<std::string> overlay_paths() const;
  std::vector<std::string> tombstone_paths() const;
  // All overlay paths in ascending id order (the order of their last upsert); the views are
  // valid until the next change.
  std::vector<std::string_view> all_paths_ordered() const;
  // All overlay ids, ascending.
  std::vector<std::uint32_t> all_ids_ordered() const;
  // True when some overlay path lies below `dir` (relative, no trailing "/"); for an empty
  // `dir`, when the overlay holds any path.
  bool has_descendant_path(std::string_view dir) const;
  // The overlay postings of a trigram, ascending by id; both masks 0xFF for files added from a
  // plain trigram list.
  std::vector<PostingEntry> lookup_trigram_with_masks(std::uint32_t trigram) const;
  // The same list without a copy; valid until the next change.
  std::span<const PostingEntry> postings_of(std::uint32_t trigram) const;
  // The overlay as paths plus position lists, ready to be appended to an index.
  OverlaySnapshot snapshot_for_disk() const;
  // The same for any id-to-path map: its paths in ascending id order, and the positions of the
  // ids that the map holds (ids missing from it are skipped).
  OverlaySnapshot remap_snapshot(const std::unordered_map<std::uint32_t, std::string>& map) const;

  // Calls fn(path) for every overlay path, then for every tombstoned path, in no defined
  // order and without copying.
  template <typename Fn>
  void for_each_overlay_path(Fn&& fn) const {
    for (const auto& entry : ids_by_path_) fn(std::string_view(entry.first));
  }
  template <typename Fn>
  void for_each_tombstone(Fn&& fn) const {
    for (const std::string& path : tombstones_) fn(std::string_view(path));
  }

  // A stamp that changes with every change of the contents and is never shared by two
  // states of any overlay in the process, so a value derived from the overlay can be cached
  // against it.
  std::uint64_t version() const { return version_; }

  std::size_t num_files() const { return files_.size(); }
  std::size_t num_trigrams() const { return postings_.size(); }
  std::size_t num_mask_entries() const { return mask_entries_; }
  std::size_t num_tombstones() const { return tombstones_.size(); }

  // The masks of a changed file, computed without touching any overlay, so that the costly
  // part of a reindex runs before the caller takes its write lock.
  static TrigramMaskTable compute_trigram_masks(std::string_view text);

  // How many emptied overlays this process has handed to a "zorvid-drop-overlay" thread.
  static std::uint64_t background_releases();
  // How many overlays large enough for that thread were freed by the caller, because no
  // thread could be started.
  static std::uint64_t inline_large_releases();

 private:
  struct FileRecord {
    std::string path;
    // Each trigram once, so removal visits only this file's posting lists.
    std::vector<std::uint32_t> trigrams;
    bool has_masks = false;
  };
  // The owned contents, moved out whole when the overlay is emptied.
  struct Contents;

  // Gives the contents a new version stamp; every change calls it.
  void touch();
  // Takes the next id from the counter, passing over ids still held (after 2^31 ids the
  // counter comes round again).
  std::uint32_t take_id();
  // Shared tail of both upserts: the posting lists already hold `id`.
  void install(std::string_view path, std::uint32_t id, FileRecord record);
  // Drops `id` from each of `trigrams`' posting lists.
  void unlink_postings(std::uint32_t id, std::span<const std::uint32_t> trigrams);
  OverlaySnapshot snapshot_of(std::vector<std::pair<std::uint32_t, std::string_view>> files) const;

  // trigram -> postings ascending by file id; a list never stays empty. Files added from a
  // plain trigram list carry both masks 0xFF.
  std::unordered_map<std::uint32_t, std::vector<PostingEntry>, TrigramHasher> postings_;
  // id -> the file's path and trigrams.
  std::unordered_map<std::uint32_t, FileRecord> files_;
  // path -> id, the exact inverse of files_.
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_by_path_;
  PathSet tombstones_;
  std::atomic<std::uint32_t> next_id_{0};
  std::uint32_t mutation_count_ = 0;
  std::uint64_t version_ = 0;
  // Postings stored with real masks (those of files added by commit_upsert).
  std::size_t mask_entries_ = 0;
};

}  // namespace zorvid_core
