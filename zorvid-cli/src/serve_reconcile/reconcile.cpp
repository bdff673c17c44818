/*
 * Decides when the served index must be checked against the tree again, and runs that check. The
 * start-up, direct and periodic entry points all end in refresh_locked, and each takes
 * stale_check_lock before the status lock; a new caller must keep that order. The core marks the
 * status as running, drops its lock for the long walk and records the outcome, from which
 * reconcile_due and the loop's wait work out the next pass. Polling mode follows the poll interval
 * and backs off after failures, while watching mode relies on long fixed intervals.
 */
#include "serve_reconcile/reconcile.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serve_extract/build_extract.h"
#include "serve_reconcile/reindex_dir.h"
#include "serve_reconcile/stale_check.h"
#include "serve_state/trace.h"
#include "serve_watch/access_signs.h"

namespace zorvid::serve {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Callers hold the status lock, so running cannot change between this answer and what they do with
// it.
bool busy(const ServerState& state, const ReconcileStatus& status) {
  return state.indexing.load() || state.merge_running.load() || status.running;
}

using ReconcileGuard = MutexGuarded<Nothing>::Guard;
using StatusGuard = MutexGuarded<ReconcileStatus>::Guard;

// The locked core: releases the held stale_check_lock and status guards itself.
bool refresh_locked(ServerState& state, const fs::path& root, const fs::path& index_dir,
                    bool full_recheck, ReconcileGuard& reconciling, StatusGuard& status) {
  const auto started = Clock::now();
  const bool polling = state.refresh.polling->load();
  status->running = true;
  // Cleared before the walk, not after it: a request that arrives while the pass runs sets it
  // again and makes another pass due.
  if (polling) status->pending = false;
  // The walk can take long, so others may read the status meanwhile; running, set above, makes
  // them see a busy server.
  status.lock().unlock();
  if (polling) state.ignore_refresh_requested.store(false);
  bool succeeded = false;
  bool clean = false;
  bool membership_changed = false;
  {
    auto gate = state.refresh_gate.write();
    const zorvid_core::IgnoreCaseLayer layer = frozen_tracked_membership(state.no_ignore, root);
    // The directories the check newly watches were not watched while it walked: files written
    // into them between the walk and their subscription are found by rescanning them.
    std::vector<fs::path> new_watch_dirs;
    const auto walked_at = std::chrono::system_clock::now();
    // What the watcher reported before the walk began, the walk sees, with the rescan of the
    // directories it newly watches (where files came in unreported while they were unwatched).
    const std::uint64_t noted = state.changes.mark();
    succeeded =
        refresh_stale_locked(state, root, index_dir, full_recheck, layer, false, &new_watch_dirs);
    // Also after a check that could not walk everything: the directories it watches now were
    // not watched before, and the retry of the check may be an hour away.
    reindex_files_in(state, root, new_watch_dirs, walked_at);
    // Only changes up to the mark are settled. One noted during the walk stays owed, and a failed
    // check settles nothing.
    if (succeeded) state.changes.settle_through(noted);
    // Replaces the stored fingerprint as it compares, so a second call in the same pass would no
    // longer report the change.
    membership_changed = tracked_membership_changed(state);
    clean = succeeded && state.read_failures.read()->empty() && !state.filename_index_dirty.load();
    record_reconcile(state, started, clean);
  }
  reconciling.lock().unlock();
  if (membership_changed) retry_after_tracked_membership_change(state);
  // When polling, files that could not be read or a filename index still dirty make the pass count
  // as not done; otherwise finishing the check is enough.
  return state.refresh.polling->load() ? clean : succeeded;
}

}  // namespace

// The delay doubles with each failure: 0 or 1 failures give 1 s, 2 give 2 s and 4 give 8 s, if the
// cap allows. Doubling stops once the cap is reached, so a large count cannot overflow, and the
// last step trims an overshoot: with a cap of 300 s, 256 becomes 512 and then 300.
std::chrono::seconds retry_delay(unsigned failures, std::chrono::seconds poll_interval) {
  const std::chrono::seconds cap = std::max(poll_interval, kMaxRetryDelay);
  std::chrono::seconds delay{1};
  for (unsigned i = 1; i < failures && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap);
}

bool reconcile_due(const ServerState& state, const ReconcileStatus& status) {
  if (busy(state, status)) return false;
  const auto since_last = Clock::now() - status.last_reconcile_instant;
  if (state.refresh.polling->load()) {
    if (status.pending) return true;
    if (status.failed_passes > 0) {
      return since_last >= retry_delay(status.failed_passes, state.refresh.poll_interval);
    }
    return since_last >= state.refresh.poll_interval;
  }
  const auto since_last_s = std::chrono::duration_cast<std::chrono::seconds>(since_last).count();
  const std::int64_t since_files_ms = static_cast<std::int64_t>(state.millis_since_start()) -
                                      static_cast<std::int64_t>(state.last_request_ms.load());
  // A request may be stamped after the clock was read above; the negative difference then counts
  // as no idle time.
  const std::int64_t since_files_s = std::max<std::int64_t>(0, since_files_ms) / 1000;
  // Due after four hours in any case, or after one hour if the last request is at least two
  // minutes old. Two hours after a pass, a request 30 s ago still holds the check back.
  return since_last_s >= 14400 || (since_last_s >= 3600 && since_files_s >= 120);
}

bool tracked_membership_changed(ServerState& state) {
  auto matcher = state.ignore_matcher.read();
  std::optional<zorvid_core::LayerFingerprint> current;
  if (matcher->has_value()) current = (*matcher)->current_tracked_membership_fingerprint();
  // A layer whose git index could not be read has no fingerprint to compare.
  if (current && current->has_layer && !current->fingerprint) current.reset();
  auto stored = state.tracked_fingerprint.lock();
  // A change needs two known fingerprints, so the first call reports none. The current value is
  // stored even when unknown, so the next known one becomes a new baseline.
  const bool changed = stored->has_value() && current.has_value() && !(**stored == *current);
  *stored = current;
  return changed;
}

void retry_after_tracked_membership_change(ServerState& state) {
  trace("[trace] Git tracked paths changed during reconciliation; scheduling a retry\n");
  state.request_ignore_rules_refresh();
}

void owe_coverage_check(ServerState& state) {
  if (state.hidden_complete.load() || state.refresh.polling->load()) return;
  state.request_ignore_rules_refresh();
}

std::chrono::seconds next_startup_retry_delay(std::chrono::seconds delay) {
  // The limit applies before doubling, which gives 1, 2, 4, 8, 16 and then 30 s for good: 16 is
  // cut to 15 and doubled.
  return 2 * std::min(delay, std::chrono::seconds(15));
}

bool background_refresh_stale(ServerState& state, const fs::path& root, const fs::path& index_dir,
                              bool full_recheck) {
  auto reconciling = state.stale_check_lock.lock();
  auto status = state.refresh.status.lock();
  return refresh_locked(state, root, index_dir, full_recheck, reconciling, status);
}

bool startup_refresh_stale(std::shared_ptr<ServerState> state, fs::path root,
                           fs::path index_dir) noexcept {
  try {
    std::chrono::seconds delay{1};
    for (;;) {
      auto reconciling = state->stale_check_lock.lock();
      auto status = state->refresh.status.lock();
      const bool polling = state->refresh.polling->load();
      // When polling, another pass may have run already or be running. Nothing is repeated then,
      // and the answer is whether a recent pass was recorded without an error and no request is
      // pending.
      if (state->refresh_enabled && polling && !reconcile_due(*state, *status)) {
        return !status->pending &&
               Clock::now() - status->last_reconcile_instant < state->refresh.poll_interval &&
               status->last_reconcile_at.has_value() && !status->last_reconcile_error.has_value();
      }
      // Read before the pass, so that a sign given while it runs still counts for the wait below.
      const std::uint64_t signs = access_signs_given(state->access_signs);
      const bool done = refresh_locked(*state, root, index_dir, false, reconciling, status);
      if (done || state->refresh.polling->load()) return done;
      trace("[trace] stale check: retrying in " + std::to_string(delay.count()) + "s\n");
      const auto ended = Clock::now();
      // Both locks were released by refresh_locked, so other passes can run during this wait.
      wait_for_signed_retry(state->access_signs, ended, ended + delay, signs);
      if (state->refresh.polling->load()) return false;
      delay = next_startup_retry_delay(delay);
    }
  } catch (const std::exception& e) {
    trace(std::string("[trace] warning: start-up stale check failed: ") + e.what() + "\n");
    return false;
  }
}

void periodic_reconcile_loop(std::shared_ptr<ServerState> state, fs::path root,
                             fs::path index_dir) noexcept {
  for (;;) {
    try {
      if (state->refresh_enabled) {
        if (state->refresh.polling->load()) {
          state->watch_registry.lock()->reset();
          state->watcher_active.store(false);
        }
        bool due = false;
        {
          auto status = state->refresh.status.lock();
          // A first look under the status lock alone. Taking stale_check_lock while holding it
          // would reverse the lock order, so the guard is dropped and both are taken below.
          due = reconcile_due(*state, *status);
        }
        if (due) {
          auto reconciling = state->stale_check_lock.lock();
          auto status = state->refresh.status.lock();
          // Asked again because another pass may have finished while this thread waited for
          // stale_check_lock.
          if (reconcile_due(*state, *status)) {
            refresh_locked(*state, root, index_dir, false, reconciling, status);
          }
        }
      }
      auto status = state->refresh.status.lock();
      std::chrono::nanoseconds wait;
      if (busy(*state, *status)) {
        wait = std::chrono::seconds(1);
      } else if (status->pending) {
        wait = std::chrono::milliseconds(10);
      } else if (!state->refresh.polling->load()) {
        wait = std::chrono::seconds(60);
      } else {
        const std::chrono::nanoseconds interval =
            status->failed_passes > 0 ? std::chrono::nanoseconds(retry_delay(
                                            status->failed_passes, state->refresh.poll_interval))
                                      : std::chrono::nanoseconds(state->refresh.poll_interval);
        const auto left = interval - (Clock::now() - status->last_reconcile_instant);
        // An overdue pass makes the remainder negative, and the floor of 10 ms keeps the loop from
        // spinning. With an interval of 30 s and a pass 12 s ago, the wait is 18 s.
        wait = std::max<std::chrono::nanoseconds>(left, std::chrono::milliseconds(10));
      }
      // The status lock is released while waiting. An early wake-up is harmless, since the next
      // round works out anew whether a pass is due.
      state->refresh.reconcile_changed.wait_for(status.lock(), wait);
    } catch (const std::exception& e) {
      trace(std::string("[trace] warning: periodic reconcile failed: ") + e.what() + "\n");
      // An exception skips the wait above, so this pause keeps a lasting failure from turning into
      // a busy loop.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

}  // namespace zorvid::serve
