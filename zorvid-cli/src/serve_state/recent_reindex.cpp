/*
 * Keeps the cache of recently committed bytes within its byte limit and drops entries that no
 * longer apply. The map itself limits only the number of entries, so the functions here adjust
 * total_bytes whenever an entry comes or goes. Those taking ServerState lock the cache themselves;
 * those taking the cache rely on the caller's lock.
 */
#include "serve_state/recent_reindex.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvid::serve {

namespace {

// 5 minus 8 gives 0; a wrapped, huge total would make recent_put evict everything.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void forget_recent_reindexes(ServerState& state) {
  auto cache = state.recent_reindex.lock();
  cache->entries.clear();
  cache->total_bytes = 0;
}

void forget_superseded_reindexes(ServerState& state) {
  std::unordered_map<std::string, std::uint32_t, zorvid_core::StringHash, std::equal_to<>> current;
  {
    // The ids are copied out so that the index lock is released before the cache lock is taken.
    auto index = state.index.read();
    const zorvid_core::LiveIndex& overlay = index->overlay();
    overlay.for_each_overlay_path([&](std::string_view path) {
      if (auto id = overlay.file_id_for_path(path)) current.emplace(path, *id);
    });
  }
  std::vector<RecentReindex> removed;  // let go of after the lock
  auto cache = state.recent_reindex.lock();
  removed = cache->entries.erase_if([&](std::string_view path, const RecentReindex& entry) {
    const auto it = current.find(path);
    return it == current.end() || it->second != entry.overlay_id;
  });
  for (const RecentReindex& entry : removed) {
    cache->total_bytes = saturating_sub(cache->total_bytes, entry.bytes ? entry.bytes->size() : 0);
  }
}

void recent_put(RecentReindexCache& cache, const std::string& rel, std::uint32_t overlay_id,
                std::shared_ptr<const std::string> bytes) {
  // Comes before the size check, so that a refused entry does not leave the path's outdated bytes
  // behind.
  recent_remove(cache, rel);
  const std::uint64_t size = bytes ? bytes->size() : 0;
  if (size > cache.max_entry_bytes || size > cache.max_total_bytes) return;
  if (auto evicted = cache.entries.insert(rel, RecentReindex{std::move(bytes), overlay_id})) {
    const auto& old = evicted->second.bytes;
    cache.total_bytes = saturating_sub(cache.total_bytes, old ? old->size() : 0);
  }
  cache.total_bytes = cache.total_bytes > UINT64_MAX - size ? UINT64_MAX : cache.total_bytes + size;
  // With a limit of 100, 90 held and 30 added make 120, so the oldest entries leave until the
  // total is at most 100. The new entry is last in line and fits alone.
  while (cache.total_bytes > cache.max_total_bytes) {
    auto lru = cache.entries.pop_lru();
    if (!lru) {
      cache.total_bytes = 0;
      break;
    }
    cache.total_bytes =
        saturating_sub(cache.total_bytes, lru->second.bytes ? lru->second.bytes->size() : 0);
  }
}

std::optional<std::uint32_t> recent_matching_overlay_id(RecentReindexCache& cache,
                                                        const std::string& rel,
                                                        std::string_view bytes) {
  const RecentReindex* entry = cache.entries.get(rel);
  // By now get has made the entry most recent, even if the bytes turn out to differ.
  if (entry == nullptr || !entry->bytes || *entry->bytes != bytes) return std::nullopt;
  return entry->overlay_id;
}

void recent_remove(RecentReindexCache& cache, const std::string& rel) {
  if (auto removed = cache.entries.erase(rel)) {
    cache.total_bytes =
        saturating_sub(cache.total_bytes, removed->bytes ? removed->bytes->size() : 0);
  }
}

}  // namespace zorvid::serve
