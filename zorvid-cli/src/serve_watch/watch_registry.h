// serve_watch/: native watching as the kernel gives it: our inotify layer
// (inotify_watcher.h) with the mount table it follows (mount_table.h), the event queue and its
// bursts (watch_burst.h), the registrations of the watched directories with the switch to
// polling (this header), and the signs that access to part of the tree may be back
// (access_signs.h). It uses serve_state; serve_extract and every folder above it may use it.
//
// watch_registry.h: which directories the native watcher watches. sync_watch_registrations walks
// the tree's directories (never through a link, never the index directory, never what the
// exclude names or the ignore rules skip) and brings the registry's watches in line with them,
// one non-recursive watch per directory within the watch budget. A directory that is gone by
// the time of its watch, or is reached through a link, needs none. A directory that leaves the
// tree (removed, moved out, replaced under its name, mounted over) is forgotten with every
// directory below it, and their watches end (WatchRegistry::forget, WatchRegistry::rewatch). When
// the budget is exceeded or a watch fails for good (the kernel's watch limit, ...), native watching
// is given up for good by request_polling: the first reason is kept for "status", a reconcile is
// asked for, and from then on the periodic reconcile polls. Whoever sees `polling` set drops the
// watcher (stop_native_watcher).
//
// Errors that pass (a permission taken away for a moment, no descriptor to spare, an I/O error)
// never end native watching: a polling stale check could not walk such a directory either. A
// directory that cannot be listed or watched for such a reason is left unwatched, the registry
// says why (`incomplete`, with watcher_active false meanwhile), and the watcher syncs again,
// spaced out, until coverage is whole. Directories with changes that could not be looked at
// are remembered (remember_unchecked_dir) for the watcher to rescan once they can be listed and
// their entries looked at, and so are those a sync could not list or watch. A change of a
// directory's attributes may give access back: it marks the remembered directories at and
// below it for a try at once (note_access_may_be_back).
//
// Thread safety: watch_registry is held around the walk and the subscriptions and released
// before request_polling or stop_native_watcher; the watcher itself is dropped outside the lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/gitignore.h"
#include "serve_state/server_state.h"
#include "serve_watch/inotify_watcher.h"

namespace zorvid::serve {

// "native watch capacity exhausted: {}" for the watch limit and ENOMEM, ENFILE, EMFILE,
// ENOSPC; "native coverage unavailable: {}" for every other error.
std::string watch_failure_reason(const WatchError& error);

// Whether a failed look at a path (a stat, a listing, a watch) says only that it cannot be done
// now: a permission, no descriptor to spare (EMFILE, ENFILE), an I/O error or a network file
// system that does not answer; not that the path is gone or can never be watched.
bool is_passing_error(int error);

// Why none of the entries of the directory `dir`, which could be listed, can be looked at now
// (its search permission is taken away: mode 644 to the server's user), as an errno of that
// passing kind; 0 when they can be, or when the look failed otherwise.
int entries_unreachable(const std::filesystem::path& dir);

// Remembers, while native watching is on, that a change in `dir` could not be looked at (first
// seen at `since`), for the watcher to rescan `dir` once it can be listed and its entries
// looked at again.
void remember_unchecked_dir(ServerState& state, const std::filesystem::path& dir,
                            std::chrono::system_clock::time_point since);

// Tells the watcher that access to `dir` and what lies below it may be back (its attributes,
// or those of a directory above, changed: a chmod, chown or ACL change): each remembered
// directory at or below `dir` is marked anew, so the watcher tries it once at its next pass
// over what it owes (recheck_schedule.h) whatever its backoff. Gives a sign (access_signs) to the
// ignore-rules refresh too.
void note_access_may_be_back(ServerState& state, const std::filesystem::path& dir);

// Ends the watches at and below `path`, which holds no directory of the tree any more (it is
// gone, moved out, or a file or a link now), while native watching is on
// (WatchRegistry::forget). Answers whether `path` itself was watched: a directory of the tree
// was there.
bool forget_watches(ServerState& state, const std::filesystem::path& path);

// The one-way switch to polling; does nothing under --no-watch or when already polling.
void request_polling(ServerState& state, std::string reason);

// Takes the registry out and drops it (ending the native watches), clears watcher_active.
void stop_native_watcher(ServerState& state);

struct WatchSync {
  std::vector<std::filesystem::path> added;
  std::chrono::system_clock::time_point started;
};

// Brings the registrations in line with the directories of the tree that are to be watched;
// switches to polling when the budget is exceeded or a watch fails for good. A directory that
// could not be listed or watched for a passing reason leaves the coverage incomplete (the
// registry's `incomplete`, watcher_active false) until a later sync completes it.
WatchSync sync_watch_registrations(ServerState& state, const std::filesystem::path& root);

}  // namespace zorvid::serve
