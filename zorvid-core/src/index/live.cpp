// Each trigram's posting list is a vector kept ascending by overlay id. Ids come from a
// counter that only grows, so a new file's id is normally the largest and lands at the back:
// lookups hand out lists that plan execution need not sort, and the hybrid index can append
// them after the reader's postings and still have ascending lists. Each file also keeps its
// own trigram list, so replacing or removing one file touches only its posting lists instead
// of every overlay trigram. Masks live inside the postings; files added from a plain trigram
// list store 0xFF in both, which is what a lookup must answer for them anyway.
#include "index/live.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace zorvid_core {

struct LiveIndex::Contents {
  std::unordered_map<std::uint32_t, std::vector<PostingEntry>, TrigramHasher> postings;
  std::unordered_map<std::uint32_t, FileRecord> files;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_by_path;
  PathSet tombstones;
};

namespace {

// Linux thread names hold at most 15 bytes; "zorvid-drop-overlay" cut to fit.
constexpr char kDropThreadName[] = "zorvid-drop-ove";
static_assert(sizeof kDropThreadName - 1 <= 15);

constexpr TrigramMasks kNoMasks{0xFF, 0xFF};

std::atomic<std::uint64_t> g_background_releases{0};
std::atomic<std::uint64_t> g_inline_large_releases{0};
// Version stamps of all overlays; 0 is the stamp of an overlay that never changed.
std::atomic<std::uint64_t> g_next_version{1};

bool by_file_id(const PostingEntry& p, std::uint32_t id) { return p.file_id < id; }

// Adds `id` to an ascending posting list; a list that already holds it is left alone.
void add_posting(std::vector<PostingEntry>& list, std::uint32_t id, TrigramMasks masks) {
  if (list.empty() || list.back().file_id < id) {
    list.push_back({id, masks});
    return;
  }
  const auto at = std::lower_bound(list.begin(), list.end(), id, by_file_id);
  if (at != list.end() && at->file_id == id) return;
  list.insert(at, {id, masks});
}

// Frees contents that the overlay has let go of; runs on its own detached thread.
template <typename Contents>
void* release_on_thread(void* arg) {
  pthread_setname_np(pthread_self(), kDropThreadName);
  delete static_cast<Contents*>(arg);
  // The allocator gives back only what lies free at the top of an arena; the pages of an
  // overlay this large lie all over it.
  ::malloc_trim(0);
  return nullptr;
}

// Frees `contents` on a new detached thread; false when no thread could be started (the
// contents are then still the caller's). A machine at its limit of tasks refuses a thread
// with EAGAIN for as long as a burst of other threads lives, so a refusal is tried again a
// few times, a millisecond apart, before the caller frees the contents itself.
template <typename Contents>
bool start_release_thread(Contents* contents) {
  constexpr int kAttempts = 5;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = EAGAIN;
  for (int attempt = 0; attempt < kAttempts && rc == EAGAIN; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pthread_t thread;
    rc = pthread_create(&thread, &attr, &release_on_thread<Contents>, contents);
  }
  pthread_attr_destroy(&attr);
  return rc == 0;
}

}  // namespace

LiveIndex::LiveIndex(LiveIndex&& other) noexcept
    : postings_(std::move(other.postings_)),
      files_(std::move(other.files_)),
      ids_by_path_(std::move(other.ids_by_path_)),
      tombstones_(std::move(other.tombstones_)),
      next_id_(other.next_id_.load()),
      mutation_count_(other.mutation_count_),
      version_(other.version_),
      mask_entries_(std::exchange(other.mask_entries_, 0)) {
  other.touch();
}

LiveIndex& LiveIndex::operator=(LiveIndex&& other) noexcept {
  postings_ = std::move(other.postings_);
  files_ = std::move(other.files_);
  ids_by_path_ = std::move(other.ids_by_path_);
  tombstones_ = std::move(other.tombstones_);
  next_id_.store(other.next_id_.load());
  mutation_count_ = other.mutation_count_;
  version_ = other.version_;
  other.touch();
  mask_entries_ = std::exchange(other.mask_entries_, 0);
  return *this;
}

void LiveIndex::touch() { version_ = g_next_version.fetch_add(1, std::memory_order_relaxed); }

std::uint32_t LiveIndex::take_id() {
  while (true) {
    const std::uint32_t id = next_id_.fetch_add(1, std::memory_order_relaxed) | kOverlayIdBit;
    if (!files_.contains(id)) return id;
  }
}

void LiveIndex::install(std::string_view path, std::uint32_t id, FileRecord record) {
  record.path.assign(path);
  ids_by_path_.emplace(record.path, id);
  files_.emplace(id, std::move(record));
  if (auto it = tombstones_.find(path); it != tombstones_.end()) tombstones_.erase(it);
  ++mutation_count_;
}

void LiveIndex::upsert_file_with_trigrams(std::string_view path,
                                          std::span<const std::uint32_t> trigrams) {
  touch();
  if (auto old = file_id_for_path(path)) remove_file_by_id(*old);
  const std::uint32_t id = take_id();
  FileRecord record;
  record.trigrams.reserve(trigrams.size());
  for (const std::uint32_t trigram : trigrams) {
    std::vector<PostingEntry>& list = postings_[trigram];
    const std::size_t before = list.size();
    add_posting(list, id, kNoMasks);
    if (list.size() != before) record.trigrams.push_back(trigram);
  }
  install(path, id, std::move(record));
}

void LiveIndex::commit_upsert(std::string_view path, TrigramMaskTable masks) {
  touch();
  if (auto old = file_id_for_path(path)) remove_file_by_id(*old);
  const std::uint32_t id = take_id();
  FileRecord record;
  record.has_masks = true;
  record.trigrams.reserve(masks.size());
  for (const TrigramMaskEntry entry : masks) {
    add_posting(postings_[entry.trigram], id, entry.masks);
    record.trigrams.push_back(entry.trigram);
  }
  mask_entries_ += record.trigrams.size();
  install(path, id, std::move(record));
}

void LiveIndex::delete_file(std::string_view path) {
  touch();
  if (auto old = file_id_for_path(path)) remove_file_by_id(*old);
  tombstones_.emplace(path);
  ++mutation_count_;
}

void LiveIndex::unlink_postings(std::uint32_t id, std::span<const std::uint32_t> trigrams) {
  for (const std::uint32_t trigram : trigrams) {
    auto it = postings_.find(trigram);
    if (it == postings_.end()) continue;
    std::vector<PostingEntry>& list = it->second;
    const auto at = std::lower_bound(list.begin(), list.end(), id, by_file_id);
    if (at != list.end() && at->file_id == id) list.erase(at);
    if (list.empty()) postings_.erase(it);
  }
}

void LiveIndex::remove_file_by_id(std::uint32_t id) {
  touch();
  auto it = files_.find(id);
  if (it == files_.end()) return;
  FileRecord& record = it->second;
  unlink_postings(id, record.trigrams);
  if (record.has_masks) mask_entries_ -= record.trigrams.size();
  if (auto p = ids_by_path_.find(record.path); p != ids_by_path_.end() && p->second == id) {
    ids_by_path_.erase(p);
  }
  files_.erase(it);
}

void LiveIndex::batch_remove_overlay_entries(std::span<const std::string> paths) {
  touch();
  std::vector<std::uint32_t> removed;
  std::vector<std::uint32_t> touched;
  for (const std::string& path : paths) {
    auto p = ids_by_path_.find(path);
    if (p == ids_by_path_.end()) continue;
    const std::uint32_t id = p->second;
    ids_by_path_.erase(p);
    auto f = files_.find(id);
    if (f == files_.end()) continue;
    if (f->second.has_masks) mask_entries_ -= f->second.trigrams.size();
    touched.insert(touched.end(), f->second.trigrams.begin(), f->second.trigrams.end());
    files_.erase(f);
    removed.push_back(id);
  }
  if (removed.empty()) return;
  if (ids_by_path_.empty()) {
    postings_.clear();
    mask_entries_ = 0;
    return;
  }
  // One pass per touched posting list, however many of the batch's files share it.
  std::sort(removed.begin(), removed.end());
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (const std::uint32_t trigram : touched) {
    auto it = postings_.find(trigram);
    if (it == postings_.end()) continue;
    std::erase_if(it->second, [&removed](const PostingEntry& p) {
      return std::binary_search(removed.begin(), removed.end(), p.file_id);
    });
    if (it->second.empty()) postings_.erase(it);
  }
}

void LiveIndex::clear_reconciled_paths(std::span<const std::string> paths) {
  touch();
  batch_remove_overlay_entries(paths);
  for (const std::string& path : paths) tombstones_.erase(path);
}

bool LiveIndex::try_drop_all_persisted(const PathSet& persisted) {
  return try_drop_all_persisted(
      [&persisted](std::string_view path) { return persisted.find(path) != persisted.end(); });
}

bool LiveIndex::try_drop_all_persisted(const std::function<bool(std::string_view)>& is_persisted) {
  for (const auto& [path, id] : ids_by_path_) {
    if (!is_persisted(path)) return false;
  }
  for (const std::string& path : tombstones_) {
    if (is_persisted(path)) return false;
  }
  touch();
  const bool large = postings_.size() >= kBackgroundReleaseThreshold ||
                     mask_entries_ >= kBackgroundReleaseThreshold;
  auto old = std::make_unique<Contents>(
      Contents{std::exchange(postings_, {}), std::exchange(files_, {}),
               std::exchange(ids_by_path_, {}), std::exchange(tombstones_, {})});
  mask_entries_ = 0;
  if (!large) return true;
  if (start_release_thread(old.get())) {
    old.release();  // the thread owns it now
    g_background_releases.fetch_add(1, std::memory_order_relaxed);
  } else {
    g_inline_large_releases.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

void LiveIndex::shrink_to_fit() {
  for (auto& [trigram, list] : postings_) list.shrink_to_fit();
  for (auto& [id, record] : files_) record.trigrams.shrink_to_fit();
  postings_.rehash(0);
  files_.rehash(0);
  ids_by_path_.rehash(0);
  tombstones_.rehash(0);
}

bool LiveIndex::is_deleted(std::string_view path) const {
  return tombstones_.find(path) != tombstones_.end();
}

bool LiveIndex::has_path(std::string_view path) const {
  return ids_by_path_.find(path) != ids_by_path_.end();
}

std::optional<std::uint32_t> LiveIndex::file_id_for_path(std::string_view path) const {
  auto it = ids_by_path_.find(path);
  if (it == ids_by_path_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> LiveIndex::path_for_id(std::uint32_t id) const {
  auto it = files_.find(id);
  if (it == files_.end()) return std::nullopt;
  return std::string_view(it->second.path);
}

std::vector<std::string> LiveIndex::overlay_paths() const {
  std::vector<std::string> out;
  out.reserve(ids_by_path_.size());
  for (const auto& [path, id] : ids_by_path_) out.push_back(path);
  return out;
}

std::vector<std::string> LiveIndex::tombstone_paths() const {
  return std::vector<std::string>(tombstones_.begin(), tombstones_.end());
}

std::vector<std::uint32_t> LiveIndex::all_ids_ordered() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(files_.size());
  for (const auto& [id, record] : files_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string_view> LiveIndex::all_paths_ordered() const {
  std::vector<std::string_view> out;
  out.reserve(files_.size());
  for (const std::uint32_t id : all_ids_ordered()) out.emplace_back(files_.at(id).path);
  return out;
}

bool LiveIndex::has_descendant_path(std::string_view dir) const {
  if (dir.empty()) return !ids_by_path_.empty();
  for (const auto& [path, id] : ids_by_path_) {
    if (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/') return true;
  }
  return false;
}

std::vector<PostingEntry> LiveIndex::lookup_trigram_with_masks(std::uint32_t trigram) const {
  auto it = postings_.find(trigram);
  if (it == postings_.end()) return {};
  return it->second;
}

std::span<const PostingEntry> LiveIndex::postings_of(std::uint32_t trigram) const {
  auto it = postings_.find(trigram);
  if (it == postings_.end()) return {};
  return it->second;
}

OverlaySnapshot LiveIndex::snapshot_of(
    std::vector<std::pair<std::uint32_t, std::string_view>> files) const {
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  OverlaySnapshot snapshot;
  snapshot.paths.reserve(files.size());
  for (const auto& [id, path] : files) snapshot.paths.emplace_back(path);
  if (files.empty()) return snapshot;

  auto local_id = [&files](std::uint32_t id) -> std::optional<std::uint32_t> {
    const auto at = std::lower_bound(files.begin(), files.end(), id,
                                     [](const std::pair<std::uint32_t, std::string_view>& f,
                                        std::uint32_t v) { return f.first < v; });
    if (at == files.end() || at->first != id) return std::nullopt;
    return static_cast<std::uint32_t>(at - files.begin());
  };
  snapshot.postings.reserve(postings_.size());
  for (const auto& [trigram, list] : postings_) {
    std::vector<std::uint32_t> local;
    local.reserve(list.size());
    for (const PostingEntry& p : list) {
      if (auto l = local_id(p.file_id)) local.push_back(*l);
    }
    // Positions follow id order and the list is ascending by id, so `local` is ascending.
    if (local.empty()) continue;
    snapshot.postings.emplace(trigram, std::move(local));
  }
  return snapshot;
}

OverlaySnapshot LiveIndex::snapshot_for_disk() const {
  std::vector<std::pair<std::uint32_t, std::string_view>> files;
  files.reserve(files_.size());
  for (const auto& [id, record] : files_) files.emplace_back(id, record.path);
  return snapshot_of(std::move(files));
}

OverlaySnapshot LiveIndex::remap_snapshot(
    const std::unordered_map<std::uint32_t, std::string>& map) const {
  std::vector<std::pair<std::uint32_t, std::string_view>> files;
  files.reserve(map.size());
  for (const auto& [id, path] : map) files.emplace_back(id, path);
  return snapshot_of(std::move(files));
}

TrigramMaskTable LiveIndex::compute_trigram_masks(std::string_view text) {
  return trigram::extract_merged_masks(text);
}

std::uint64_t LiveIndex::background_releases() {
  return g_background_releases.load(std::memory_order_relaxed);
}

std::uint64_t LiveIndex::inline_large_releases() {
  return g_inline_large_releases.load(std::memory_order_relaxed);
}

}  // namespace zorvid_core
