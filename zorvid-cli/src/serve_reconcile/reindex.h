// reindex.h: bringing one changed file of the served tree into the server's in-memory overlay.
// reindex_file reads the file through open_within_root with a size bound, proves that the bytes
// it read are still the file's content, and only then commits them; a path that can no longer
// be indexed is dropped (tombstoned), one whose content cannot be indexed but whose name stays
// listed becomes filename-only, and a failure that may pass is left for a retry through a
// placeholder evidence stamp that the next stale check sees as changed. A file that changes
// during every read (a log appended to without pause) has what a consistent read gives taken
// in (its first bytes, as many as it held when it was opened, proven still to be its first
// bytes at commit) and, while the watcher runs, is held and read again by itself after a
// growing delay (change_ledger.h), never through a stale check of the whole tree. A path whose
// change is not taken in whole stays noted in state.changes, so that searches read it as it is.
// Every outcome is recorded in the shared state and in "[trace] reindex: ..." lines, never
// returned.
//
// Thread safety: reindex_file holds reindex_lock for its whole run, so one file is reindexed
// at a time; inside it index, extra_paths, content_cache and evidence nest in that order, and
// recent_reindex is never held with another lock. drop_indexed_file and mark_filename_only
// take no reindex_lock: their callers hold it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "serve_state/server_state.h"

namespace zorvid::serve {

// Reindexes `path` (absolute, below state.root; `rel` its root-relative text). `event_driven`:
// a file-system event reported the path (the unchanged-evidence shortcut is then not taken).
void reindex_file(ServerState& state, const std::filesystem::path& path, const std::string& rel,
                  bool event_driven);

// Forgets the path everywhere: recent-reindex entry, filename-only set, evidence; tombstones it
// ("[trace] reindex: dropped {} ({})") when the index or the evidence knew it.
void drop_indexed_file(ServerState& state, const std::string& rel, std::string_view reason);

// Lists the path by name only: it joins the filename-only set and leaves the active index.
void mark_filename_only(ServerState& state, const std::string& rel);

// Stores the placeholder stamp {2^64-1, 2^64-1} for the path (so the next stale check reads it
// again), prints "[trace] warning: {} was not reindexed because {}; scheduling a retry", sets
// ignore_refresh_requested and asks for the ignore-rules refresh.
void retry_failed_reindex(ServerState& state, const std::string& rel, std::string_view reason);

// Records whether the path is a hidden dot-path; a change makes the filename index dirty.
void record_path_visibility(ServerState& state, const std::string& rel, bool is_dir);

// Whether the entry now at `path` cannot be indexed: it does not open within the root for a
// reason that proves it, is not a regular file, has a binary extension or is over max_filesize.
bool current_path_is_ineligible(const ServerState& state, const std::filesystem::path& path);

// Drops the content-cache entry of `rel` and moves the content generation on (so a search that
// read the old content does not cache it). A poisoned cache lock makes it do nothing. Callers
// hold the index write lock.
void invalidate_cached_paths_locked(ServerState& state, const std::string& rel);

}  // namespace zorvid::serve
