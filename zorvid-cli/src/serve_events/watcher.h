// serve_events/: the watcher worker (this header) and what each file-system event does to the
// index (fs_events.h). It uses serve_reconcile and what that uses; serve_build and serve/ may
// use it.
//
// watcher.h: native watching of the served tree. start_file_watcher creates the inotify watcher
// with its event callback and bounded queue, watches the root, installs the WatchRegistry,
// subscribes every directory to be watched (sync_watch_registrations, watch_registry.h) and
// starts the worker "zorvid-watcher", which drains the queue in bursts and hands every changed
// path to handle_fs_event (fs_events.h). The recovery scan rechecks newly watched directories
// for files written while their watches were being added.
//
// Thread safety: the callback runs on the watcher's own thread and never waits on more than the
// queue's and the overflow's mutexes, each held briefly (a full queue drops the record and marks
// the overflow, repaired by a stale check at the worker's next pass over what it owes;
// queue_overflow.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "serve_events/queue_overflow.h"
#include "serve_state/server_state.h"
#include "serve_watch/inotify_watcher.h"
#include "serve_watch/watch_burst.h"
#include "serve_watch/watch_registry.h"

namespace zorvid::serve {

// Starts native watching (auto mode only); every failure ends in request_polling.
void start_file_watcher(const std::shared_ptr<ServerState>& state,
                        const std::filesystem::path& root, std::uint64_t queue_capacity);

// The directories a recovery scan rechecks: `dirs` with the root appended unless present; none
// once native watching is off.
std::vector<std::filesystem::path> recovery_scan_dirs(const ServerState& state,
                                                      const std::filesystem::path& root,
                                                      std::vector<std::filesystem::path> dirs);

// Starts "zorvid-watch-recovery": waits for a running build, replays the changes deferred
// during it and rechecks `dirs` for files written since `since`.
void spawn_recovery_scan(const std::shared_ptr<ServerState>& state,
                         const std::filesystem::path& root, std::vector<std::filesystem::path> dirs,
                         std::chrono::system_clock::time_point since);

// The worker's body: bursts to handle_fs_event (each change settled in state.changes once
// handled; the events of a file held because it keeps changing wait, and the file is taken in
// by itself when it is due); at each quiet moment, and once a second while
// events keep coming, what it owes besides: the stale check for events met while the served
// directories could not be checked, the overflow reconcile (either of them taking in the records
// the full queue set aside while it ran, queue_overflow.h), and the repair of what passing
// errors left owing (a sync of the watches that could not all be added, rescans of directories
// whose changes could not be looked at), each spaced out while it keeps failing, and a
// remembered directory tried at once after a sign that access to it may be back
// (recheck_schedule.h); the tracked membership poll, and the end of native watching.
void watcher_worker_loop(WatchQueue::Receiver receiver, std::filesystem::path root,
                         std::filesystem::path index_dir, std::shared_ptr<ServerState> state,
                         std::shared_ptr<QueueOverflow> overflow,
                         std::uint64_t queue_capacity) noexcept;

// The event callback over one notification (the watcher's thread).
void on_watch_event(ServerState& state, WatchQueue::Sender& sender, QueueOverflow& overflow,
                    WatchEvent&& event);

}  // namespace zorvid::serve
