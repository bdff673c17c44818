// reindex_dir.h: rechecking whole directories whose changes the server may have missed (those
// the watcher has just subscribed, those a stale check reports). reindex_files_in reindexes the
// regular files directly inside each listed directory, hands subdirectories that are not
// watched yet to the new-subtree scan, and then sweeps from the index the paths that vanished
// from the directories it could list completely. A directory that can be listed but whose
// entries cannot be looked at (read permission without search permission) is left as it is and
// remembered for the watcher, like one that cannot be listed. When the ignore rules on disk may
// differ from those the current matcher was built from, the whole pass is deferred to an
// ignore-rules refresh instead.
//
// Thread safety: runs on the recovery-scan thread (refresh_gate shared) or inside a stale refresh
// (refresh_gate exclusive). Files are reindexed one at a time under reindex_lock; the sweep takes
// it per candidate. The candidate lists are collected under read locks released before any drop.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/gitignore.h"
#include "serve_state/server_state.h"
#include "serve_watch/watch_registry.h"

namespace zorvid::serve {

// How a recheck takes the subdirectories that the registry says are watched: as they are
// (directories just watched), or verified to be watched as the directories now found there
// (directories whose changes went unseen for a while, where a subdirectory may have been
// replaced meanwhile: one that was is rescanned as a new tree, and the files the old one held
// are swept from the index where they are gone).
enum class WatchedSubdirectories { Trusted, Verified };

// Rechecks `dirs` (absolute directories below `root`) for changes since `since`. Prints
// "[trace] watcher: rechecked {} newly watched directories in {:.1}ms" at the end of a pass that
// was not deferred; nothing for an empty list.
void reindex_files_in(ServerState& state, const std::filesystem::path& root,
                      const std::vector<std::filesystem::path>& dirs,
                      std::chrono::system_clock::time_point since,
                      WatchedSubdirectories subdirectories = WatchedSubdirectories::Trusted);

// Drops from the index every path below `dir` (an absolute directory below `root`) that no
// longer names a regular file of the tree: what went with a directory that another took the
// place of (moved in over it, a file system mounted or unmounted there). Files still there are
// left as they are.
void sweep_gone_below(ServerState& state, const std::filesystem::path& root,
                      const std::filesystem::path& dir);

}  // namespace zorvid::serve
