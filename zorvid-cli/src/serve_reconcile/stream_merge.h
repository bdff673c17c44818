// stream_merge.h: folds a batch of file changes, together with everything the in-memory overlay
// holds, into a new published index generation without loading the whole index into memory. A
// small delta index of the changed files is built with the memory-bounded builder (64 MiB) in
// ".stale-delta", the published index and the delta are streamed into a complete generation in
// ".stale-merge", its visibility and evidence are staged beside it, and publish_staged_index puts
// it in place. After a publication the overlay entries of the merged paths are dropped: the
// files on disk now hold them.
//
// Callers: the stale check (label "stale check") with the files it found changed, new and
// deleted and a fresh evidence record built from its walk; the auto-save (label "auto-save")
// with three empty lists and a copy of the server's evidence, which persists the overlay; a
// reload may call it the same way.
//
// Thread safety: the caller holds refresh_gate for writing (and, for a stale check or reload,
// stale_check_lock), so no other merge, flush or per-event reindexing runs meanwhile. The merge
// takes index, read_failures, visibility and evidence one at a time and calls
// publish_staged_index with none held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/visibility.h"
#include "discovery/walker.h"
#include "index/evidence.h"
#include "index/live.h"
#include "serve_state/server_state.h"

namespace zorvid::serve {

inline constexpr const char* kStaleDeltaStaging = ".stale-delta";
inline constexpr const char* kStaleMergeStaging = ".stale-merge";
inline constexpr std::uint64_t kStaleDeltaBudget = std::uint64_t{64} << 20;

// What a caller hands to the merge besides the change lists; every member is borrowed for the
// call. The defaults describe an auto-save.
struct StaleMergeRequest {
  // Files whose read failed before and have not changed since: left out of the merge, they keep
  // their current index and overlay entries.
  const zorvid_core::PathSet* unchanged_failures = nullptr;
  std::string_view label = "auto-save";
  // The walk's records (to memoize the version of a file the delta could not read).
  const std::vector<zorvid_core::FileMeta>* walked = nullptr;
  // Every regular file the walk found: the candidates of the filename-only set.
  const std::vector<std::string>* discovered = nullptr;
  // The visibility the walk computed; without it the server's is staged.
  const zorvid_core::PathVisibility* visibility = nullptr;
  // Also remove every indexed path that has no stamp in the evidence (it vanished).
  bool include_unstamped = false;
};

// Builds, merges and publishes; true when a new generation was published and installed, after
// which `evidence` (less what could not be read, plus what the delta read) is the server's.
// Prints its progress and warnings; any failure keeps the old index, overlay and evidence.
bool stream_merge_stale_changes(ServerState& state, const std::vector<std::string>& changed,
                                const std::vector<std::string>& added,
                                const std::vector<std::string>& deleted,
                                zorvid_core::FileEvidence evidence,
                                const StaleMergeRequest& request);

}  // namespace zorvid::serve
