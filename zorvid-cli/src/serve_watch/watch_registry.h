// serve_watch/: native watching as the kernel gives it: our inotify layer
// (inotify_watcher.h), the event queue and its bursts (watch_burst.h), and the registrations
// of the watched directories with the switch to polling (this header). It uses serve_state;
// serve_extract and every folder above it may use it.
//
// watch_registry.h: which directories the native watcher watches. sync_watch_registrations walks
// the tree's directories (never through a link, never the index directory, never what the
// exclude names or the ignore rules skip) and brings the registry's watches in line with them,
// one non-recursive watch per directory within the watch budget. A directory that is gone by
// the time of its watch needs none. When the budget or a watch fails, or the walk could not
// inspect everything, native watching is given up for good by
// request_polling: the first reason is kept for "status", a reconcile is asked for, and from
// then on the periodic reconcile polls. Whoever sees `polling` set drops the watcher
// (stop_native_watcher).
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

// Whether the watcher and the rescans pass over a root-relative path: a component equal to an
// excluded name (the last component only for a directory; "." and ".." are passed over), or a
// path the ignore matcher ignores.
bool should_skip_watcher_entry(std::string_view rel, const std::vector<std::string>& exclude,
                               const zorvid_core::IgnoreMatcher* matcher, bool is_dir);

// "native watch capacity exhausted: {}" for the watch limit and ENOMEM, ENFILE, EMFILE,
// ENOSPC; "native coverage unavailable: {}" for every other error.
std::string watch_failure_reason(const WatchError& error);

// The one-way switch to polling; does nothing under --no-watch or when already polling.
void request_polling(ServerState& state, std::string reason);

// Takes the registry out and drops it (ending the native watches), clears watcher_active.
void stop_native_watcher(ServerState& state);

struct WatchSync {
  std::vector<std::filesystem::path> added;
  std::chrono::system_clock::time_point started;
};

// Brings the registrations in line with the directories of the tree that are to be watched;
// switches to polling when the budget or a watch fails, or when the walk was incomplete.
WatchSync sync_watch_registrations(ServerState& state, const std::filesystem::path& root);

}  // namespace zorvid::serve
