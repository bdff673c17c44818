/*
 * Turns a search's candidate files into decoded text, reusing earlier decodes where it can.
 * Results are gathered in slots indexed like the candidates, so hits and misses can be handled
 * separately and still come out in candidate order. Decodes are held by shared pointer, so one
 * that is evicted stays alive for the searches still using it.
 */
#include "serve/content_cache.h"

#include <limits>
#include <unordered_map>

#include "base/mapped_file.h"
#include "searcher/search_file.h"

namespace zorvid::serve {

std::shared_ptr<const DecodedFile> read_and_decode(const std::filesystem::path& full_path,
                                                   zorvid_core::EncodingMode mode) {
  // A file that became a link, FIFO or device since it was indexed is not read.
  auto bytes = zorvid_core::read_whole_file(full_path);
  if (!bytes) return nullptr;
  zorvid_core::DecodedText decoded = zorvid_core::decode_owned_with_fixups(std::move(*bytes), mode);
  auto file = std::make_shared<DecodedFile>();
  file->text = std::move(decoded.text);
  file->fixups = std::move(decoded.fixups);
  return file;
}

void insert_decoded(ContentCache& cache, const std::string& path,
                    std::shared_ptr<const DecodedFile> file) {
  if (cache.entries.contains(path)) return;
  const std::uint64_t size = file->accounted_size();
  if (size > cache.max_entry_bytes) return;
  if (auto evicted = cache.entries.insert(path, std::move(file))) {
    const std::uint64_t gone = evicted->second->accounted_size();
    cache.bytes = cache.bytes > gone ? cache.bytes - gone : 0;
  }
  // The sum saturates instead of wrapping: a wrapped, small total would pass the budget check
  // below and nothing would be evicted.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - cache.bytes;
  cache.bytes += size > room ? room : size;
  // With max_bytes 100, bytes 90 and a new entry of 30, the total is 120; dropping an oldest entry
  // of 25 leaves 95 and the loop stops.
  while (cache.bytes > cache.max_bytes) {
    auto oldest = cache.entries.pop_lru();
    // With no entry left to drop, a nonzero count is only drift; resetting it ends the loop.
    if (!oldest) {
      cache.bytes = 0;
      break;
    }
    const std::uint64_t gone = oldest->second->accounted_size();
    cache.bytes = cache.bytes > gone ? cache.bytes - gone : 0;
  }
}

std::vector<DecodedCandidate> resolve_contents(ServerState& state,
                                               const std::vector<Candidate>& candidates,
                                               zorvid_core::EncodingMode mode) {
  std::vector<DecodedCandidate> out;
  out.reserve(candidates.size());
  // Entries are keyed by path alone, so a decode in an explicit encoding must not be stored where
  // Auto searches would find it.
  if (mode.kind() != zorvid_core::EncodingMode::Kind::Auto) {
    for (const Candidate& c : candidates) {
      if (auto file = read_and_decode(c.full_path, mode)) out.emplace_back(c.path, std::move(file));
    }
    return out;
  }

  // Taken before any lookup or file read, so that an invalidation during them shows as a changed
  // number below.
  const std::uint64_t generation = state.content_generation.load();
  std::vector<std::shared_ptr<const DecodedFile>> found(candidates.size());
  std::vector<std::size_t> hits;
  std::vector<std::size_t> misses;
  {
    auto cache = state.content_cache.read();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (const auto* entry = cache->entries.peek(candidates[i].path)) {
        found[i] = *entry;
        hits.push_back(i);
      } else {
        misses.push_back(i);
      }
    }
  }
  std::vector<std::size_t> decoded;
  for (const std::size_t i : misses) {
    found[i] = read_and_decode(candidates[i].full_path, mode);
    if (found[i]) decoded.push_back(i);
  }
  if (!hits.empty() || !decoded.empty()) {
    auto cache = state.content_cache.write();
    // On a mismatch only the cache update is skipped; this search still returns what it found.
    if (state.content_generation.load() == generation) {
      for (const std::size_t i : hits) cache->entries.get(candidates[i].path);
      // Copies the pointer, since the slot is still needed for the result. Another search may have
      // inserted the path meanwhile; its entry then stays.
      for (const std::size_t i : decoded) insert_decoded(*cache, candidates[i].path, found[i]);
    }
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (found[i]) out.emplace_back(candidates[i].path, std::move(found[i]));
  }
  return out;
}

}  // namespace zorvid::serve
