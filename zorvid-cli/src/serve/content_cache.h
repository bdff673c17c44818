// content_cache.h: the decoded contents of a search's candidates, through the server's content
// cache. Lookups share the cache's read lock and do not reorder it; misses are read and decoded
// without any lock; promotion and insertion happen in one short write-locked section, and only
// when no invalidation moved the content generation on in between. A search with an explicit
// encoding bypasses the cache entirely.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serve/server_state.h"
#include "text/encoding.h"

namespace zorvid::serve {

struct Candidate {
  std::string path;                 // index-relative
  std::filesystem::path full_path;  // to read
};

using DecodedCandidate = std::pair<std::string, std::shared_ptr<const DecodedFile>>;

// Reads the whole file and decodes it in `mode`; none when it cannot be read.
std::shared_ptr<const DecodedFile> read_and_decode(const std::filesystem::path& full_path,
                                                   zorvid_core::EncodingMode mode);

// Puts one new decode into `cache` as the search's write section does: skipped when the path is
// cached or the entry is larger than max_entry_bytes; evictions and the byte budget keep
// `bytes` in step.
void insert_decoded(ContentCache& cache, const std::string& path,
                    std::shared_ptr<const DecodedFile> file);

// The decoded contents of `candidates`, in their order; unreadable files are left out.
// Throws LockPoisoned.
std::vector<DecodedCandidate> resolve_contents(ServerState& state,
                                               const std::vector<Candidate>& candidates,
                                               zorvid_core::EncodingMode mode);

}  // namespace zorvid::serve
