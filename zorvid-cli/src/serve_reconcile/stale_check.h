// stale_check.h: the comparison of the index with the file tree, and the record of a reconcile
// pass. refresh_stale_locked walks the tree's metadata once, rebuilds the ignore matcher from
// the ignore files it met, classifies every file as changed, new or deleted against the file
// evidence ("filestamps.json" with the server's live evidence over it) and the indexed paths,
// and brings the index in line: the changed, new and deleted files, with whatever the overlay
// holds, are streamed into a new published generation (stream_merge.h) whose evidence follows
// the walk. With nothing to merge, the filename index is brought up to date instead. The caller
// holds stale_check_lock and, inside it, refresh_gate for writing.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/walker.h"
#include "index/evidence.h"
#include "index/live.h"
#include "serve_state/server_state.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

// The lists of one classification, root-relative texts in walk order.
struct StaleChanges {
  std::vector<std::string> changed;
  std::vector<std::string> added;
  std::vector<std::string> deleted;
};

// The classification rule: a walked file is new when `check_membership` is set and it is not
// indexed (unless the evidence knows it as binary: a stamp without a content id), or when the
// evidence has no stamp for it; changed when its stamp differs; then, for
// the rest, changed when the evidence holds no version at all, or the walked file or the
// evidence lacks its version, or the two versions differ. Deleted: the evidence's stamps, then
// the indexed paths, that the walk did not find (each once). `walked` names each path at most once,
// as a walk does.
StaleChanges classify_file_changes(const std::vector<zorvid_core::FileMeta>& walked,
                                   const zorvid_core::FileEvidence& evidence,
                                   const std::vector<std::string_view>& indexed,
                                   bool check_membership);

using FailureMemo = std::unordered_map<std::string, std::optional<zorvid_core::FileVersion>>;

// The walked files not worth reading again: their last read failed, the memo recorded the
// version they had then, and their version now is trusted and equal to it.
zorvid_core::PathSet unchanged_failures(const std::vector<zorvid_core::FileMeta>& walked,
                                        const FailureMemo& memo);

// The walked files' stamps by path, less the `skipped` ones.
zorvid_core::FileEvidence::PathMap<zorvid_core::FileStamp> stamps_for_indexed(
    const std::vector<zorvid_core::FileMeta>& walked, const zorvid_core::PathSet& skipped);

// The evidence a merge after this walk starts from: the walked stamps less `skipped`, the
// versions `merged` holds for those paths and the live content ids of those paths.
zorvid_core::FileEvidence evidence_for_walk(
    const std::vector<zorvid_core::FileMeta>& walked, const zorvid_core::PathSet& skipped,
    const zorvid_core::FileEvidence& merged,
    const zorvid_core::FileEvidence::PathMap<zorvid_core::ContentId>& live_content_ids);

// The whole check; true when the changes were published (files that could not be read are then
// memoized in read_failures and keep their old entries) or, with nothing to merge, when the
// filename index could be persisted; false when the walk missed entries or the merge failed.
// With `live_evidence_only` the caller knows that the server's evidence holds all that
// filestamps.json holds (a build just wrote the file from it), and the file is not read back.
// `new_watch_dirs`, when given, receives the directories the check newly subscribed to the
// watcher (after its walk), for the caller to rescan.
bool refresh_stale_locked(ServerState& state, const fs::path& root, const fs::path& index_dir,
                          bool check_membership, const zorvid_core::IgnoreCaseLayer& layer,
                          bool live_evidence_only = false,
                          std::vector<fs::path>* new_watch_dirs = nullptr);

// Records what a walk of the whole tree could not read (`failures`, in path order, as the walk
// gives them) as the server's unreadable_entry: the first of them, or none.
void record_unreadable(ServerState& state, const std::vector<zorvid_core::UnreadableEntry>& failures);

// Records the end of a reconcile pass that began at `started`: not running, its instant and
// duration, and either a fresh "last_reconcile_at" or the incomplete-reconcile error.
void record_reconcile(ServerState& state, std::chrono::steady_clock::time_point started,
                      bool complete);

}  // namespace zorvid::serve
