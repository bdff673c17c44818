// filename_index.h: the server's filename index (the paths known by name only, kept in
// "files-extra.bin", and the visibility of hidden dot-paths with its coverage flag) kept in step
// with the tree's walks, and written to disk. persist_filename_discovery stages "files-extra.bin",
// "meta.json" and, when the file table needs its header upgraded, "files.bin" in
// ".filename-index-staging" and renames them into the index directory; the two stage_ functions
// put the filename index and the visibility into a generation staged by someone else.
//
// Thread safety: each function takes the locks of the state it needs (index before visibility
// before extra_paths; publish_lock before index) and must be called with none of them held.
// persist_filename_discovery uses a staging directory of its own, so its callers are serialised
// (refresh_gate or stale_check_lock).
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/blake3.h"
#include "base/error.h"
#include "discovery/visibility.h"
#include "index/meta.h"
#include "serve_publish/filename_staging.h"
#include "serve_state/server_state.h"

namespace zorvid::serve {

inline constexpr const char* kFilenameIndexStaging = ".filename-index-staging";

// The coverage flag persist_filename_discovery records: a fixed value, or kept from the
// published metadata and the server's flag.
enum class HiddenCompleteRequest { False, True, Keep };

// Installs the walk's filename-only paths (without those the index holds) and visibility;
// true when the in-memory filename index changed (it is then dirty and ready).
bool replace_filename_extra_paths(ServerState& state, const std::vector<std::string>& discovered,
                                  const zorvid_core::PathVisibility& visibility);

// replace_filename_extra_paths, then persists when something changed, the index is dirty, or
// hidden coverage (complete exactly when no read failure is memoized) differs from the flag.
// False when persisting failed.
bool refresh_filename_index(ServerState& state, const std::filesystem::path& index_dir,
                            const std::vector<std::string>& discovered,
                            const zorvid_core::PathVisibility& visibility);

// Writes the current filename-only paths and visibility as a new "files-extra.bin" with a
// matching "meta.json" and publishes them. Prints "[trace] warning: could not stage filename
// visibility: {}" or "[trace] warning: could not publish filename index: {}" and returns false
// on failure.
bool persist_filename_discovery(ServerState& state, const std::filesystem::path& index_dir,
                                HiddenCompleteRequest hidden_complete);

}  // namespace zorvid::serve
