// stale_check.h: the comparison of the index with the file tree, and the record of a reconcile
// pass. refresh_stale_locked walks the tree's metadata once, rebuilds the ignore matcher from
// the ignore files it met, classifies every file as changed, new or deleted against the file
// evidence ("filestamps.json" with the server's live evidence over it) and the indexed paths,
// and brings the index in line: changed and new files are read into the overlay, deleted ones
// are tombstoned, and the evidence follows. Queries see the result at once through the hybrid
// index. The caller holds reconcile_lock and, inside it, refresh_gate for writing.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "discovery/walker.h"
#include "index/evidence.h"
#include "serve/server_state.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

// The lists of one classification, root-relative texts in walk order.
struct StaleChanges {
  std::vector<std::string> changed;
  std::vector<std::string> added;
  std::vector<std::string> deleted;
};

// The classification rule: a walked file is new when `check_membership` is set and it is not
// indexed, or when the evidence has no stamp for it; changed when its stamp differs; then, for
// the rest, changed when the evidence holds no version at all, or the walked file or the
// evidence lacks its version, or the two versions differ. Deleted: the evidence's stamps, then
// the indexed paths, that the walk did not find (each once).
StaleChanges classify_file_changes(const std::vector<zorvid_core::FileMeta>& walked,
                                   const zorvid_core::FileEvidence& evidence,
                                   const std::vector<std::string>& indexed, bool check_membership);

// The whole check; true when the changes were applied (files that could not be read are then
// memoized in memoized_failures), false when the walk missed entries. With `live_evidence_only`
// the caller knows that the server's evidence holds all that filestamps.json holds (a build
// just wrote the file from it), and the file is not read back.
bool refresh_stale_locked(ServerState& state, const fs::path& root, const fs::path& index_dir,
                          bool check_membership, const zorvid_core::IgnoreCaseLayer& layer,
                          bool live_evidence_only = false);

// Records the end of a reconcile pass that began at `started`: not running, its instant and
// duration, and either a fresh "last_reconcile_at" or the incomplete-reconcile error.
void record_reconcile(ServerState& state, std::chrono::steady_clock::time_point started,
                      bool complete);

}  // namespace zorvid::serve
