// A reader entry is hidden when the overlay holds a newer version of its path or has
// tombstoned it. Testing that per posting would cost two string hash lookups for every posting
// of every term, so the overlay's paths and tombstones are turned into the sorted list of
// reader ids they hide (a binary search over the reader's path order each), kept until the
// reader or the overlay changes. A query filters only its final candidates against that list:
// dropping a fixed set of ids gives the same answer before or after the plan's intersections
// and unions. With an empty overlay and no tombstones, the common state right after a
// publication, nothing is filtered at all. The reader's lists are ascending and every overlay
// id is above every reader id, so the combined lists that plan execution gets are already
// ascending and are not sorted again.
#include "index/hybrid.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zorvid_core {

Result<HybridIndex> HybridIndex::open(const std::filesystem::path& index_dir,
                                      const std::filesystem::path& root) {
  auto reader = IndexReader::open(index_dir);
  if (!reader) return unexpected(reader.error());
  if (auto valid = reader->validate_lookup(); !valid) return unexpected(valid.error());
  return HybridIndex(root, std::move(*reader));
}

HybridIndex::HybridIndex(std::filesystem::path root, IndexReader reader)
    : HybridIndex(std::move(root), std::make_shared<const IndexReader>(std::move(reader))) {}

HybridIndex::HybridIndex(std::filesystem::path root, ReaderHandle reader)
    : root_(std::move(root)), current_reader_(std::move(reader)) {}

HybridIndex::HybridIndex(HybridIndex&& other) noexcept
    : root_(std::move(other.root_)),
      overlay_(std::move(other.overlay_)),
      current_reader_(std::move(other.current_reader_)) {}

HybridIndex::ReaderHandle HybridIndex::reader() const {
  std::shared_lock lock(reader_lock_);
  return current_reader_;
}

void HybridIndex::swap_reader(IndexReader reader) {
  auto fresh = std::make_shared<const IndexReader>(std::move(reader));
  {
    std::unique_lock lock(reader_lock_);
    current_reader_.swap(fresh);
  }
  // `fresh` now holds the old handle; if it was the last one, the old reader is unmapped here,
  // outside the lock.
}

HybridIndex::IdList HybridIndex::inactive_reader_ids(const IndexReader& reader) const {
  static const IdList kNone = std::make_shared<const std::vector<std::uint32_t>>();
  if (overlay_.num_files() == 0 && overlay_.num_tombstones() == 0) return kNone;
  const std::uint64_t version = overlay_.version();
  {
    std::lock_guard lock(cache_mutex_);
    const ReaderHandle cached = cache_.reader.lock();
    if (cached.get() == &reader && cache_.overlay_version == version) return cache_.ids;
  }
  auto ids =
      std::make_shared<const std::vector<std::uint32_t>>(compute_inactive_reader_ids(reader));
  // Only the current reader's list is kept: a query on an older handle must not evict it.
  if (const ReaderHandle current = this->reader(); current.get() == &reader) {
    std::lock_guard lock(cache_mutex_);
    cache_ = {current, version, ids};
  }
  return ids;
}

std::vector<std::uint32_t> HybridIndex::compute_inactive_reader_ids(
    const IndexReader& reader) const {
  std::vector<std::uint32_t> ids;
  const std::span<const std::string_view> paths = reader.paths();
  const std::vector<std::uint32_t>& order = reader.path_order();
  auto hide = [&](std::string_view path) {
    auto first =
        std::lower_bound(order.begin(), order.end(), path,
                         [&paths](std::uint32_t id, std::string_view p) { return paths[id] < p; });
    for (; first != order.end() && paths[*first] == path; ++first) ids.push_back(*first);
  };
  overlay_.for_each_overlay_path(hide);
  overlay_.for_each_tombstone(hide);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<PostingEntry> HybridIndex::combined_postings(const IndexReader& reader,
                                                         const std::vector<std::uint32_t>& inactive,
                                                         std::uint32_t trigram) const {
  // The reader's run is decoded straight into a list with room for the overlay's part: these
  // lists run to hundreds of kilobytes for common trigrams, and every extra copy shows.
  LookupEntry run{};
  std::uint64_t low = 0;
  std::uint64_t high = reader.num_entries();
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    const LookupEntry e = reader.lookup_entry(mid);
    if (e.trigram == trigram) {
      run = e;
      break;
    }
    if (e.trigram > trigram) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  const std::span<const std::uint8_t> bytes = reader.index_bytes();
  const std::uint64_t fit =
      run.offset < bytes.size() ? (bytes.size() - run.offset) / kPostingSize : 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(run.count, fit));
  const std::span<const PostingEntry> overlay = overlay_.postings_of(trigram);

  std::vector<PostingEntry> postings;
  postings.reserve(n + overlay.size());
  // Both lists ascend (the reader's as written), so one merge walk skips the hidden entries;
  // a list out of order only restarts the walk at the posting that broke it.
  auto hidden = inactive.begin();
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const PostingEntry p = ondisk::decode_posting(bytes.data() + run.offset + i * kPostingSize);
    if (!inactive.empty()) {
      if (p.file_id < previous) hidden = inactive.begin();
      previous = p.file_id;
      while (hidden != inactive.end() && *hidden < p.file_id) ++hidden;
      if (hidden != inactive.end() && *hidden == p.file_id) continue;
    }
    postings.push_back(p);
  }
  postings.insert(postings.end(), overlay.begin(), overlay.end());
  return postings;
}

HybridIndex::QueryResult HybridIndex::execute_query_with_masks(const QueryPlan& plan) const {
  QueryResult result{{}, reader()};
  const IndexReader& r = *result.reader;
  if (plan.is_match_all()) {
    result.ids = all_file_ids_using(r);
    return result;
  }
  // Removing a fixed set of ids commutes with every intersection and union of the plan, so
  // the hidden reader entries are dropped from the answer once instead of from every list.
  // A run the reader has found in order (every run a writer lays out) is galloped through in
  // place, followed by the overlay's list; any other is decoded, sorted and merged with the
  // overlay's list here, and the copy kept until the plan is done.
  static const std::vector<std::uint32_t> kNoneHidden;
  std::deque<std::vector<PostingEntry>> copies;
  result.ids = execute_plan_on_views(plan, [&](std::uint32_t trigram) {
    const IndexReader::VerifiedRun found = r.verified_run(trigram);
    if (found.ordered) return PostingView{found.run, overlay_.postings_of(trigram)};
    std::vector<PostingEntry>& copy =
        copies.emplace_back(combined_postings(r, kNoneHidden, trigram));
    sort_dedup_postings_by_file_id(copy);
    return PostingView{{}, copy};
  });
  const IdList inactive = inactive_reader_ids(r);
  if (!inactive->empty()) {
    std::vector<std::uint32_t> active;
    active.reserve(result.ids.size());
    std::set_difference(result.ids.begin(), result.ids.end(), inactive->begin(), inactive->end(),
                        std::back_inserter(active));
    result.ids = std::move(active);
  }
  return result;
}

std::vector<PostingEntry> HybridIndex::lookup_trigram_with_masks_using_reader(
    const IndexReader& reader, std::uint32_t trigram) const {
  return combined_postings(reader, *inactive_reader_ids(reader), trigram);
}

std::vector<std::uint32_t> HybridIndex::all_file_ids_using(const IndexReader& reader) const {
  const IdList hidden_ids = inactive_reader_ids(reader);
  const std::vector<std::uint32_t>& inactive = *hidden_ids;
  const std::vector<std::uint32_t> overlay = overlay_.all_ids_ordered();
  const auto n = static_cast<std::uint32_t>(reader.num_files());
  std::vector<std::uint32_t> ids;
  ids.reserve(n - inactive.size() + overlay.size());
  auto hidden = inactive.begin();
  for (std::uint32_t id = 0; id < n; ++id) {
    if (hidden != inactive.end() && *hidden == id) {
      ++hidden;
      continue;
    }
    ids.push_back(id);
  }
  ids.insert(ids.end(), overlay.begin(), overlay.end());
  return ids;
}

bool HybridIndex::reader_entry_active(const IndexReader& reader, std::uint32_t id) const {
  const auto path = reader.path(id);
  if (!path) return false;
  return !overlay_.is_deleted(*path) && !overlay_.has_path(*path);
}

std::size_t HybridIndex::num_files() const {
  const ReaderHandle r = reader();
  return r->num_files() - inactive_reader_ids(*r)->size() + overlay_.num_files();
}

std::size_t HybridIndex::num_trigrams() const {
  const ReaderHandle r = reader();
  return std::max(static_cast<std::size_t>(r->num_entries()), overlay_.num_trigrams());
}

std::vector<std::string> HybridIndex::all_paths() const {
  const ReaderHandle r = reader();
  std::vector<std::string> out;
  for (const std::uint32_t id : all_file_ids_using(*r)) {
    if (id & LiveIndex::kOverlayIdBit) break;  // the overlay's part follows in id order
    out.emplace_back(r->paths()[id]);
  }
  for (const std::string_view path : overlay_.all_paths_ordered()) out.emplace_back(path);
  return out;
}

std::optional<std::string> HybridIndex::resolve_path(std::uint32_t id,
                                                     const IndexReader& reader) const {
  if (id & LiveIndex::kOverlayIdBit) {
    if (auto path = overlay_.path_for_id(id)) return std::string(*path);
    return std::nullopt;
  }
  if (auto path = reader.path(id)) return std::string(*path);
  return std::nullopt;
}

std::optional<std::filesystem::path> HybridIndex::resolve_full_path(
    std::uint32_t id, const IndexReader& reader) const {
  if (auto path = resolve_path(id, reader)) return root_ / *path;
  return std::nullopt;
}

bool HybridIndex::has_active_path(std::string_view path) const {
  if (overlay_.has_path(path)) return true;
  if (overlay_.is_deleted(path)) return false;
  return reader()->contains_path(path);
}

bool HybridIndex::reader_has_path(std::string_view path) const {
  return reader()->contains_path(path);
}

bool HybridIndex::reader_has_descendant_path(std::string_view dir) const {
  return reader()->has_descendant_path(dir);
}

PathSet HybridIndex::reader_paths() const {
  const ReaderHandle r = reader();
  PathSet out;
  out.reserve(r->paths().size());
  for (const std::string_view path : r->paths()) out.emplace(path);
  return out;
}

std::vector<std::string> HybridIndex::reader_paths_matching(
    const std::function<bool(std::string_view)>& predicate) const {
  const ReaderHandle r = reader();
  std::vector<std::string> out;
  for (const std::string_view path : r->paths()) {
    if (predicate(path)) out.emplace_back(path);
  }
  return out;
}

void HybridIndex::prune_persisted_entries_except(const PathSet& except) {
  const ReaderHandle r = reader();
  auto persisted = [&](std::string_view path) {
    return r->contains_path(path) && except.find(path) == except.end();
  };
  if (overlay_.try_drop_all_persisted(persisted)) return;
  std::vector<std::string> held;
  overlay_.for_each_overlay_path([&](std::string_view path) {
    if (persisted(path)) held.emplace_back(path);
  });
  overlay_.batch_remove_overlay_entries(held);
}

}  // namespace zorvid_core
