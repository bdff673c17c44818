// serve_reconcile/: bringing the index in line with the tree: reconcile passes (this header),
// stale checks, the stream merge of their changes, per-file and per-directory reindexing, and
// the auto-save of the overlay. It uses serve_extract, serve_publish and what they use;
// serve_events, serve_build and serve/ may use it.
//
// reconcile.h: when the server compares its index with the tree. The start-up refresh runs once
// after an existing index was opened; the periodic loop runs for the life of a server that
// keeps its index current (not with --no-watch) and, in poll mode, reconciles on the poll
// interval. Every pass holds stale_check_lock for its whole run and refresh_gate for writing
// around the stale check, and ends with record_reconcile.
//
// A pass that fails (an entry could not be inspected, a file could not be read) is retried with
// a delay that starts at 1 second and doubles with every further failure, up to the larger of
// the poll interval and kMaxRetryDelay, instead of on every poll interval: an entry that stays
// unreadable would otherwise have the whole tree walked every interval. A success resets it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "serve_state/server_state.h"

namespace zorvid::serve {

inline constexpr std::chrono::seconds kMaxRetryDelay{60};

// The delay before the retry that follows `failures` consecutive failed passes (at least 1):
// 1 s, 2 s, 4 s, ... up to max(poll_interval, kMaxRetryDelay).
std::chrono::seconds retry_delay(unsigned failures, std::chrono::seconds poll_interval);

// Whether a reconcile should start now; the caller holds refresh.status (passed in).
bool reconcile_due(const ServerState& state, const ReconcileStatus& status);

// The delay before the start-up refresh's next retry, after one of `delay`: twice the smaller
// of `delay` and 15 s (1, 2, 4, 8, 16, 30, 30, ... seconds from a first delay of 1 s).
std::chrono::seconds next_startup_retry_delay(std::chrono::seconds delay);

// The start-up refresh thread body: a pass, retried after 1, 2, 4, ... seconds until one
// counts as done or polling takes over; a sign that access may be back (access_signs.h) calls
// for the retry 1 s after the failed pass, when that comes sooner.
bool startup_refresh_stale(std::shared_ptr<ServerState> state, std::filesystem::path root,
                           std::filesystem::path index_dir) noexcept;

// The periodic reconcile thread body; never returns.
void periodic_reconcile_loop(std::shared_ptr<ServerState> state, std::filesystem::path root,
                             std::filesystem::path index_dir) noexcept;

// One stale refresh requested by another thread: waits for stale_check_lock, runs the pass.
bool background_refresh_stale(ServerState& state, const std::filesystem::path& root,
                              const std::filesystem::path& index_dir, bool full_recheck);

// Whether the git tracked-file set changed since the last call (false on the first call, or
// when either fingerprint is unknown); stores the current fingerprint.
bool tracked_membership_changed(ServerState& state);

// What a build or a reload does once it has installed its generation: when coverage is
// incomplete (its walk could not read every entry, or a file could not be read; searches and
// listings are refused meanwhile), asks the ignore-rules refresh for the stale check that alone
// marks it complete. That refresh tries again after 1, 2, 4, ... s while the tree stays
// unreadable, and soon after a sign that access is back, as after any permission spell. Nothing
// while polling: the poll reconciles instead.
void owe_coverage_check(ServerState& state);

// What a pass or build does when the tracked-file set changed while it ran: prints "[trace] Git
// tracked paths changed during reconciliation; scheduling a retry", marks the ignore rules dirty
// and schedules the ignore-rules refresh, whose stale check runs against the set as it is now.
// (The fingerprint is stored already, so nothing else would notice the change again.)
void retry_after_tracked_membership_change(ServerState& state);

}  // namespace zorvid::serve
