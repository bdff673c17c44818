// fs_events.h: what the server does about one changed path that the watcher reported: reindex
// a file, drop a path that vanished or stopped being a regular file, watch and index a
// directory tree that appeared, or refresh the ignore rules when a file that defines them
// changed. While a background build runs the paths are only recorded, and replayed once it
// ends (or, past 100000 of them, replaced by one full reconcile). The ignore-rules refresh runs
// on at most one thread at a time and repeats its stale check while requests keep coming; one
// that could not read the whole tree backs off, and tries again soon after a sign that access
// may be back (refresh_schedule.h).
//
// Thread safety: handle_fs_event runs on the watcher worker and on the replay; it holds
// refresh_gate shared while it changes the index, so saves, builds and stale refreshes never
// run in the middle of it. Other locks are taken one at a time (see server_state.h).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "serve_state/server_state.h"

namespace zorvid::serve {

inline constexpr std::size_t kMaxDeferredEvents = 100000;

// Handles one changed path; `structural`: it was created or renamed. What it leaves to be done
// later (a file it could not take in, an ignore-rules change, a change recorded during a build)
// stays noted in state.changes.
void handle_fs_event(ServerState& state, const std::filesystem::path& root,
                     const std::filesystem::path& path, bool structural);

// handle_fs_event, after which the change of `path` noted before it began is settled in
// state.changes (unless the handling noted it again).
void take_in_change(ServerState& state, const std::filesystem::path& root,
                    const std::filesystem::path& path, bool structural);

// Watches `dir` and every directory below it that is to be watched, level by level, and then
// reindexes the files found there.
void watch_new_subtree(ServerState& state, const std::filesystem::path& root,
                       const std::filesystem::path& dir);

// Replays the changes recorded during a build (or starts "zorvid-deferred-reconcile" when the
// record overflowed), leaving an empty record behind.
void replay_deferred_events(const std::shared_ptr<ServerState>& state,
                            const std::filesystem::path& root);

// Whether some indexed or filename-only path lies below the root-relative directory `rel`.
bool has_indexed_descendant(ServerState& state, const std::string& rel);

// Starts the refresh thread unless one owns the schedule; callers set ignore_refresh_requested
// first.
void schedule_ignore_rules_refresh(const std::shared_ptr<ServerState>& state,
                                   const std::filesystem::path& root);

// Points the state's hooks for the ignore-rules refresh and the new-subtree scan at the
// watcher's code. Called once, before any thread reindexes.
void install_watcher_hooks(const std::shared_ptr<ServerState>& state);

}  // namespace zorvid::serve
