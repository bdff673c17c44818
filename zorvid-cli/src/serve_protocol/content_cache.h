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

#include "serve_state/server_state.h"
#include "text/encoding.h"

namespace zorvid::serve {

struct Candidate {
  std::string path;                 // index-relative
  std::filesystem::path full_path;  // to read
  // Another candidate has the same index text: names that are not UTF-8 or hold "\" can
  // convert alike, so the text stands for every file whose name converts to it.
  bool shared = false;
};

using DecodedCandidate = std::pair<std::string, std::shared_ptr<const DecodedFile>>;

// Reads the whole file at `full_path` beneath `root` as the walk reads files (no link followed,
// at the end or on the way; regular files only; a FIFO never waited for) and decodes it in
// `mode`; none when it cannot be read. `absent` is set when nothing is found under that name,
// which is what a name kept converted in the index gives.
std::shared_ptr<const DecodedFile> read_and_decode(const std::filesystem::path& root,
                                                   const std::filesystem::path& full_path,
                                                   zorvid_core::EncodingMode mode,
                                                   bool* absent = nullptr);

// Puts one new decode into `cache` as the search's write section does: skipped when the path is
// cached or the entry is larger than max_entry_bytes; evictions and the byte budget keep
// `total_bytes` in step.
void insert_decoded(ContentCache& cache, const std::string& path,
                    std::shared_ptr<const DecodedFile> file);

// The decoded contents of `candidates`, in their order; unreadable files are left out. A
// candidate whose text is shared or opens nothing gives the files beneath the root whose names
// convert to its text, in path order, each under the candidate's text; those bypass the cache,
// whose entries are keyed by text. Throws LockPoisoned.
std::vector<DecodedCandidate> resolve_contents(ServerState& state,
                                               const std::vector<Candidate>& candidates,
                                               zorvid_core::EncodingMode mode);

}  // namespace zorvid::serve
