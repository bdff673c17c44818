#include "serve_events/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "serve_events/fs_events.h"
#include "serve_events/recheck_schedule.h"
#include "serve_reconcile/reconcile.h"
#include "serve_reconcile/reindex_dir.h"
#include "serve_state/trace.h"
#include "serve_state/within_root.h"
#include "serve_watch/access_signs.h"

namespace zorvid::serve {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

std::vector<fs::path> recovery_scan_dirs(const ServerState& state, const fs::path& root,
                                         std::vector<fs::path> dirs) {
  if (state.native_watching_off()) return {};
  if (std::find(dirs.begin(), dirs.end(), root) == dirs.end()) dirs.push_back(root);
  return dirs;
}

namespace {

void run_recovery_scan(fs::path root, std::vector<fs::path> dirs, SystemClock::time_point since,
                       std::shared_ptr<ServerState> state) noexcept {
  set_thread_name("zorvid-watch-recovery");
  try {
    while (state->indexing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (state->native_watching_off()) return;
    replay_deferred_events(state, root);
    const auto list = recovery_scan_dirs(*state, root, std::move(dirs));
    if (list.empty()) return;
    auto gate = state->refresh_gate.read();
    reindex_files_in(*state, root, list, since);
  } catch (const std::exception& e) {
    trace(std::string("[trace] warning: watcher recovery scan failed: ") + e.what() + "\n");
  }
}

// Whether the watcher may reconcile what it could not apply with a stale check now: native
// watching on, and neither a build nor the registration of the subscriptions under way.
bool stale_check_may_run(const ServerState& state) {
  return state.refresh_enabled && !state.refresh.polling->load() && !state.indexing.load() &&
         !state.subscriptions_deferred.load();
}

// Spaces out the retries of a repair that keeps failing: 1 s, 2 s, 4 s, ... up to the cap of
// retry_delay (reconcile.h), so that a tree that stays unreadable costs little. A success lets
// the next one run at once.
class RetrySchedule {
 public:
  bool due() const { return failures_ == 0 || Clock::now() >= next_; }
  void succeeded() { failures_ = 0; }
  void failed(std::chrono::seconds poll_interval) {
    next_ = Clock::now() + retry_delay(++failures_, poll_interval);
  }

 private:
  unsigned failures_ = 0;
  Clock::time_point next_;
};

// What the watcher owes the tree after passing errors, as the registry holds it: whether its
// coverage is incomplete, and the directories with changes it could not look at.
struct CoverageDebt {
  bool incomplete = false;
  RecheckSchedule::Remembered unchecked;
};

// A copy of the debt; none without a registry.
std::optional<CoverageDebt> coverage_debt(ServerState& state) {
  auto registry = state.watch_registry.lock();
  if (!registry->has_value()) return std::nullopt;
  const WatchRegistry& reg = **registry;
  return CoverageDebt{reg.incomplete.has_value(), reg.unchecked};
}

// A remembered directory that is gone (its parent's events or a stale check tell what became of
// it) is forgotten, its watch ended; one with indexed files below it has the ignore-rules
// refresh sweep them.
void forget_vanished_dir(ServerState& state, const fs::path& root, const fs::path& dir) {
  forget_watches(state, dir);
  const auto rel = relative_text(root, dir);
  if (rel && !rel->empty() && has_indexed_descendant(state, *rel)) {
    state.request_ignore_rules_refresh();
  }
}

// Tries the remembered directories that are due: those that can be opened now are to be
// rescanned, from the earliest moment one of them was remembered; those gone are forgotten;
// the others wait on their schedules. Answers the directories settled.
std::vector<fs::path> settle_unchecked(ServerState& state, const fs::path& root,
                                       const CoverageDebt& debt, RecheckSchedule& rechecks,
                                       std::vector<fs::path>& rescan,
                                       SystemClock::time_point& since) {
  std::vector<fs::path> settled;
  const auto now = Clock::now();
  for (const fs::path& dir : rechecks.due(debt.unchecked, now)) {
    const WatchRegistry::Unchecked& unchecked = debt.unchecked.at(dir);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    if (fd < 0 && is_passing_error(error)) {
      rechecks.failed(dir, unchecked.mark, now);
      continue;
    }
    settled.push_back(dir);
    if (fd < 0) {
      forget_vanished_dir(state, root, dir);
      continue;
    }
    rescan.push_back(dir);
    since = std::min(since, unchecked.since);
  }
  return settled;
}

// Watches again the remembered directories that opened, parents first: one that was replaced
// while it was shut, or could not be watched then, is watched as the directory now there.
void rewatch_opened(ServerState& state, std::vector<fs::path> dirs) {
  if (dirs.empty()) return;
  std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) < std::distance(b.begin(), b.end());
  });
  std::optional<std::string> failure;
  {
    auto registry = state.watch_registry.lock();
    if (!registry->has_value()) return;
    WatchRegistry& reg = **registry;
    if (!reg.failure) (void)reg.subscribe(dirs, true);
    failure = reg.failure;
  }
  if (failure) request_polling(state, *failure);
}

// Syncs the watches again when coverage is incomplete and the sync is due, or a remembered
// directory opened again (what kept it shut may have kept others from being watched). Adds the
// directories newly watched to `rescan`.
void sync_incomplete_coverage(ServerState& state, const fs::path& root, bool opened,
                              RetrySchedule& sync_retry, std::vector<fs::path>& rescan,
                              SystemClock::time_point& since) {
  if (!sync_retry.due() && !opened) return;
  WatchSync sync = sync_watch_registrations(state, root);
  for (fs::path& dir : sync.added) {
    if (std::find(rescan.begin(), rescan.end(), dir) == rescan.end()) {
      rescan.push_back(std::move(dir));
    }
  }
  since = std::min(since, sync.started);
  bool incomplete = false;
  {
    auto registry = state.watch_registry.lock();
    incomplete = registry->has_value() && (*registry)->incomplete.has_value();
  }
  if (incomplete) {
    sync_retry.failed(state.refresh.poll_interval);
  } else {
    sync_retry.succeeded();
  }
}

// Pays what it can of the debt: tries the remembered directories that are due and rescans
// those that open, together with what a sync of incomplete coverage newly watched. The caller
// holds no lock. True when nothing is left owing.
bool repair_native_coverage(ServerState& state, const fs::path& root, RecheckSchedule& rechecks,
                            RetrySchedule& sync_retry) {
  std::optional<CoverageDebt> debt = coverage_debt(state);
  if (!debt || (!debt->incomplete && debt->unchecked.empty())) return true;
  std::vector<fs::path> rescan;
  SystemClock::time_point since = SystemClock::now();
  const std::vector<fs::path> settled =
      settle_unchecked(state, root, *debt, rechecks, rescan, since);
  // A directory that opens again may also be what kept the ignore-rules refresh from reading
  // the tree (its rescan may hand it work too): that refresh tries again without its backoff.
  if (!rescan.empty()) give_access_sign(state.access_signs);
  rewatch_opened(state, rescan);
  if (debt->incomplete) {
    sync_incomplete_coverage(state, root, !rescan.empty(), sync_retry, rescan, since);
  }
  if (!rescan.empty()) {
    auto gate = state.refresh_gate.read();
    if (!state.subscriptions_deferred.load()) {
      reindex_files_in(state, root, rescan, since, WatchedSubdirectories::Verified);
    }
  }
  auto registry = state.watch_registry.lock();
  if (!registry->has_value()) return true;
  WatchRegistry& reg = **registry;
  for (const fs::path& dir : settled) {
    auto entry = reg.unchecked.find(dir);
    if (entry == reg.unchecked.end()) continue;
    if (entry->second.mark == debt->unchecked.at(dir).mark) {
      reg.unchecked.erase(entry);
    } else {
      // Remembered again while it was rescanned (its listing failed after all, or it was shut
      // again): that try failed, and only a later mark or the backoff tries it again.
      rechecks.failed(dir, entry->second.mark, Clock::now());
    }
  }
  return !reg.incomplete && reg.unchecked.empty();
}

// While events keep coming the worker pays what it owes at most once a second, as often as its
// quiet moments come when nothing happens, and never sooner after a pass than that pass took: a
// stale check repeated amid a storm of events leaves at least as much time to the events.
constexpr std::chrono::seconds kOwedWorkSpacing{1};

// What the worker owes beside the events in its queue, with the schedules of the repairs that
// keep failing.
struct OwedWork {
  explicit OwedWork(std::chrono::seconds poll_interval) : rechecks(poll_interval) {}

  // Events came while the served directories could not be checked.
  bool missed_while_unreachable = false;
  RetrySchedule stale_check_retry;
  RetrySchedule sync_retry;
  RecheckSchedule rechecks;
  // The earliest moment of the next pass while events keep coming.
  Clock::time_point next_pass_amid_events;
};

// Hands the paths whose records the full queue set aside during a stale check to the event
// handling, as the queue would have handed them; while the served directories cannot be checked
// they are left to the stale check that follows, as the events of a burst are.
void handle_set_aside(ServerState& state, const fs::path& root, ServedDirs::Placement placement,
                      const std::vector<CoalescedFsEvent>& set_aside, OwedWork& owed) {
  if (set_aside.empty()) return;
  if (placement == ServedDirs::Placement::Unreachable) {
    owed.missed_while_unreachable = true;
    return;
  }
  trace("[trace] watcher: taking in " + std::to_string(set_aside.size()) +
        " path(s) whose events the full queue dropped during the stale check\n");
  for (const CoalescedFsEvent& entry : set_aside) {
    take_in_change(state, root, entry.path, entry.structural);
  }
}

// The stale check of a pass over what is owed, begun on `overflow` by the caller: records the
// full queue drops meanwhile are set aside, and taken in once it is over. True when it completed;
// the retry schedule of such checks moves on either way.
bool run_owed_stale_check(ServerState& state, const fs::path& root, const fs::path& index_dir,
                          ServedDirs::Placement placement, QueueOverflow& overflow,
                          OwedWork& owed) {
  bool completed = false;
  try {
    completed = background_refresh_stale(state, root, index_dir, false);
  } catch (...) {
    // What was set aside is left to another check.
    (void)overflow.end_check(false);
    overflow.lost();
    throw;
  }
  handle_set_aside(state, root, placement, overflow.end_check(completed), owed);
  if (completed) {
    owed.stale_check_retry.succeeded();
  } else {
    owed.stale_check_retry.failed(state.refresh.poll_interval);
  }
  return completed;
}

// Pays what it can of what the worker owes: the stale check for events that came while the
// served directories could not be checked, the one after a queue overflow, and the repair of
// native coverage (remembered directories, incomplete watches). Either stale check pays for an
// overflow met before it began, its walk coming after the changes of the dropped records.
void pay_owed_work(ServerState& state, const fs::path& root, const fs::path& index_dir,
                   ServedDirs::Placement placement, QueueOverflow& overflow,
                   std::uint64_t queue_capacity, OwedWork& owed) {
  const auto started = Clock::now();
  if (placement == ServedDirs::Placement::InPlace && owed.missed_while_unreachable &&
      stale_check_may_run(state) && owed.stale_check_retry.due()) {
    overflow.begin_check();
    trace(
        "[trace] events came while the served directories could not be checked; "
        "reconciling with a stale check\n");
    owed.missed_while_unreachable =
        !run_owed_stale_check(state, root, index_dir, placement, overflow, owed);
  }
  if (stale_check_may_run(state) && owed.stale_check_retry.due() &&
      overflow.begin_owed_check()) {
    trace("[trace] watcher queue overflowed (cap " + std::to_string(queue_capacity) +
          "); reconciling with a stale check\n");
    run_owed_stale_check(state, root, index_dir, placement, overflow, owed);
  }
  if (placement == ServedDirs::Placement::InPlace && stale_check_may_run(state)) {
    repair_native_coverage(state, root, owed.rechecks, owed.sync_retry);
  }
  const auto ended = Clock::now();
  owed.next_pass_amid_events = ended + std::max<Clock::duration>(kOwedWorkSpacing, ended - started);
}

// The limits of the next burst: its first wait ends when a file that keeps changing is due.
BurstLimits burst_limits(const ServerState& state) {
  BurstLimits limits;
  if (const auto due = state.changes.next_due()) {
    const auto left = std::max<Clock::duration>(*due - Clock::now(), Clock::duration::zero());
    limits.first_wait = std::min<std::chrono::nanoseconds>(limits.first_wait, left);
  }
  return limits;
}

// Takes in the changes of a burst in order, except those of files that keep changing, which
// wait for their due time (change_ledger.h).
void take_in_burst(ServerState& state, const fs::path& root,
                   const std::vector<CoalescedFsEvent>& entries) {
  const auto now = Clock::now();
  for (const CoalescedFsEvent& entry : entries) {
    if (state.changes.held(entry.path, now)) continue;
    take_in_change(state, root, entry.path, entry.structural);
  }
}

// Takes in, each by itself, the files that kept changing whose time has come.
void take_in_due_changes(ServerState& state, const fs::path& root) {
  for (const ChangeLedger::Change& change : state.changes.take_due(Clock::now())) {
    take_in_change(state, root, change.path, change.structural);
  }
}

}  // namespace

void spawn_recovery_scan(const std::shared_ptr<ServerState>& state, const fs::path& root,
                         std::vector<fs::path> dirs, SystemClock::time_point since) {
  if (state->native_watching_off()) return;
  try {
    std::thread(run_recovery_scan, root, std::move(dirs), since, state).detach();
  } catch (const std::system_error&) {
    trace(
        "[trace] warning: could not start the watcher recovery scan; files written while "
        "subscriptions were being established will wait for the next reconcile\n");
  }
}

void on_watch_event(ServerState& state, WatchQueue::Sender& sender, QueueOverflow& overflow,
                    WatchEvent&& event) {
  if (state.native_watching_off()) return;
  if (auto* error = std::get_if<WatchError>(&event)) {
    trace("[trace] warning: file watcher error: " + error->text + "\n");
    const std::string reason = watch_failure_reason(*error);
    if (reason.starts_with("native watch capacity exhausted")) {
      request_polling(state, reason);
    } else {
      state.changes.lost();
      overflow.lost();
      state.watcher_overflowed.exchange(true);
    }
    return;
  }
  auto& record = std::get<ChangeRecord>(event);
  std::erase_if(record.paths, [&](const fs::path& p) { return is_within(state.index_dir, p); });
  if (record.rescan) {
    state.changes.lost();
    overflow.lost();
    state.watcher_overflowed.exchange(true);
    return;
  }
  if (record.paths.empty()) return;
  if (record.kind != ChangeKind::Create && record.kind != ChangeKind::Modify &&
      record.kind != ChangeKind::Remove) {
    return;
  }
  // Noted before it is queued, so that a search never finds it in neither place; a record the
  // full queue drops stays noted until the stale check it costs has run.
  state.changes.note(record.paths, is_structural(record));
  // The queue takes the record only when it has room for it.
  if (sender.try_send(std::move(record)) == SendResult::Full) {
    overflow.dropped(record);
    state.watcher_overflowed.exchange(true);
  }
}

void watcher_worker_loop(WatchQueue::Receiver receiver, fs::path root, fs::path index_dir,
                         std::shared_ptr<ServerState> state,
                         std::shared_ptr<QueueOverflow> overflow,
                         std::uint64_t queue_capacity) noexcept {
  set_thread_name("zorvid-watcher");
  std::optional<ChangeRecord> pending;
  auto last_poll = Clock::now();
  OwedWork owed(state->refresh.poll_interval);
  for (;;) {
    try {
      if (state->native_watching_off()) {
        stop_native_watcher(*state);
        return;
      }
      if (Clock::now() - last_poll >= std::chrono::seconds(2)) {
        last_poll = Clock::now();
        if (tracked_membership_changed(*state)) {
          trace("[trace] Git tracked paths changed; reconciling tracked-file exemptions\n");
          state->request_ignore_rules_refresh();
        }
      }
      BurstResult burst = receive_watcher_burst(receiver, pending, burst_limits(*state));
      // Events of a tree that is no longer the server's (its moved index files among them) are
      // never applied: the server stops instead. Also checked when the queue is idle.
      const ServedDirs::Placement placement = state->served_dirs.check();
      if (placement == ServedDirs::Placement::Lost) return;
      if (burst.kind == BurstResult::Kind::Quiet) {
        if (placement == ServedDirs::Placement::InPlace) take_in_due_changes(*state, root);
        pay_owed_work(*state, root, index_dir, placement, *overflow, queue_capacity, owed);
        continue;
      }
      if (burst.kind == BurstResult::Kind::Disconnected) return;
      if (placement == ServedDirs::Placement::Unreachable) {
        // Read now, their files would look unreadable or gone: a stale check takes them in
        // once both directories can be checked again.
        owed.missed_while_unreachable = true;
      } else {
        take_in_burst(*state, root, burst.entries);
        take_in_due_changes(*state, root);
      }
      if (burst.disconnected) return;
      // A tree written without pause (a build, a log) never leaves a quiet moment.
      if (Clock::now() >= owed.next_pass_amid_events) {
        pay_owed_work(*state, root, index_dir, placement, *overflow, queue_capacity, owed);
      }
    } catch (const std::exception& e) {
      trace(std::string("[trace] warning: file watcher worker failed: ") + e.what() + "\n");
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

void start_file_watcher(const std::shared_ptr<ServerState>& state, const fs::path& root,
                        std::uint64_t queue_capacity) {
  if (state->native_watching_off()) return;
  auto [sender, receiver] = WatchQueue::make(static_cast<std::size_t>(queue_capacity));
  auto overflow = std::make_shared<QueueOverflow>();
  auto shared_sender = std::make_shared<WatchQueue::Sender>(std::move(sender));
  auto created = InotifyWatcher::create(
      [state, shared_sender, overflow](WatchEvent&& event) {
        on_watch_event(*state, *shared_sender, *overflow, std::move(event));
      },
      root);
  shared_sender.reset();
  if (!created) {
    request_polling(*state, watch_failure_reason(created.error()));
    return;
  }
  std::shared_ptr<InotifyWatcher> watcher = std::move(*created);
  if (state->native_watching_off()) return;
  if (auto error = watcher->watch(root)) {
    request_polling(*state, watch_failure_reason(*error));
    return;
  }
  // A search has the kernel's queue handed over first, so that it knows every change made
  // before it was asked.
  state->changes.attach_drain([weak = std::weak_ptr<InotifyWatcher>(watcher)] {
    if (auto alive = weak.lock()) alive->drain();
  });
  {
    WatchRegistry registry;
    registry.watcher = std::move(watcher);
    registry.root = root;
    registry.watched = {root};
    registry.polling = state->refresh.polling;
    registry.budget = state->refresh.watch_budget;
    std::optional<WatchRegistry> previous;
    {
      auto slot = state->watch_registry.lock();
      previous.swap(*slot);
      slot->emplace(std::move(registry));
    }
  }
  if (state->subscriptions_deferred.load()) {
    trace("[trace] watcher subscriptions deferred until the ignore matcher is ready\n");
  } else {
    WatchSync sync = sync_watch_registrations(*state, root);
    spawn_recovery_scan(state, root, std::move(sync.added), sync.started);
  }
  if (state->native_watching_off()) {
    stop_native_watcher(*state);
    return;
  }
  try {
    std::thread(watcher_worker_loop, std::move(receiver), root, state->index_dir, state, overflow,
                queue_capacity)
        .detach();
  } catch (const std::system_error&) {
    request_polling(*state, "failed to start the watcher worker thread");
    stop_native_watcher(*state);
    return;
  }
  bool complete = state->refresh_enabled && !state->refresh.polling->load() &&
                  !state->subscriptions_deferred.load();
  if (complete) {
    auto registry = state->watch_registry.lock();
    complete = registry->has_value() && !(*registry)->incomplete;
  }
  state->watcher_active.store(complete);
  trace(std::string("[trace] file watcher worker started (complete native coverage: ") +
        (complete ? "true" : "false") + ")\n");
}

}  // namespace zorvid::serve
