#include "serve_events/fs_events.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "serve_events/refresh_schedule.h"
#include "serve_reconcile/reconcile.h"
#include "serve_reconcile/reindex.h"
#include "serve_reconcile/reindex_dir.h"
#include "serve_state/trace.h"
#include "serve_state/within_root.h"
#include "serve_watch/access_signs.h"
#include "serve_watch/watch_registry.h"

namespace zorvid::serve {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Errors that prove a path is gone rather than unreadable.
bool proves_gone(int error) {
  return error == ENOENT || error == ENOTDIR || error == EINVAL || error == ELOOP;
}

// A new directory that could not be listed for a passing reason is rescanned once it can be.
void remember_if_passing(ServerState& state, const fs::path& dir, const std::error_code& ec) {
  if (is_passing_error(ec.value())) {
    remember_unchecked_dir(state, dir, std::chrono::system_clock::now());
  }
}

// Whether a file the current ignore rules were read from lies below `dir`.
bool holds_ignore_source(ServerState& state, const fs::path& dir) {
  auto sources = state.ignore_sources.read();
  return std::any_of(sources->begin(), sources->end(),
                     [&](const fs::path& source) { return is_within(dir, source); });
}

// `dir` holds another directory than the one watched under its name: the tree now there is
// watched and indexed as a new one, and what the old one held that is gone leaves the index.
// When the old one held a file the ignore rules were read from, the ignore-rules refresh
// reconciles the rules as well.
void rescan_replaced_dir(ServerState& state, const fs::path& root, const fs::path& dir) {
  const auto rel = relative_text(root, dir);
  if (!rel || rel->empty()) return;
  const auto started = Clock::now();
  if (!state.no_ignore && holds_ignore_source(state, dir)) {
    trace("[trace] watcher: ignore rules were read below " + *rel +
          ", which holds another directory now; scheduling a refresh\n");
    state.request_ignore_rules_refresh();
  }
  watch_new_subtree(state, root, dir);
  sweep_gone_below(state, root, dir);
  trace("[trace] watcher: " + *rel + " holds another directory now; rechecked it in " +
        one_decimal(std::chrono::duration<double, std::milli>(Clock::now() - started).count()) +
        "ms\n");
}

// Something else took the place of the directory `path` (`rel`) that the index still holds
// files of: a file, a link or a special file, or another directory. What was indexed below the
// old directory and is gone leaves the index.
void sweep_below_replaced_dir(ServerState& state, const fs::path& root, const fs::path& path,
                              const std::string& rel) {
  if (has_indexed_descendant(state, rel)) sweep_gone_below(state, root, path);
}

// A directory created, renamed or moved in at `path`, or a file system mounted or unmounted
// there. When the directory watched under that name was another one, the tree now there
// replaces it: what the old one held leaves the index. Otherwise the tree is new, but the name
// may still hold files in the index from a directory that was there unwatched (one gone when
// its watch was due, moved out and another made in its place meanwhile): those that are gone
// leave it too.
void watch_arrived_dir(ServerState& state, const fs::path& root, const fs::path& path) {
  bool replaced = false;
  {
    auto registry = state.watch_registry.lock();
    if (registry->has_value() && (*registry)->watched.contains(path) &&
        !state.refresh.polling->load()) {
      auto same = (*registry)->rewatch(path);
      replaced = same && !*same;
    }
  }
  if (replaced) {
    rescan_replaced_dir(state, root, path);
    return;
  }
  watch_new_subtree(state, root, path);
  const auto rel = relative_text(root, path);
  if (rel && !rel->empty()) sweep_below_replaced_dir(state, root, path, *rel);
}

void drop(ServerState& state, const std::string& rel, std::string_view reason) {
  auto locked = state.reindex_lock.lock_ignoring_poison();
  drop_indexed_file(state, rel, reason);
}

// Whether the server holds something of `rel` as a file: an entry of the index, a filename-only
// entry or the evidence of a read.
bool known_as_file(ServerState& state, const std::string& rel) {
  if (state.index.read()->has_active_path(rel)) return true;
  if (state.extra_paths.read()->contains(rel)) return true;
  return state.evidence.read()->stamps.contains(rel);
}

// A directory now at `rel`, where a file may have been (`rm util && mkdir util`, a checkout
// that turns the file into a directory): the removal and the creation may come as one change,
// or the removal may be looked at only once the directory is there. Whatever the server holds
// of the file goes. Decided under reindex_lock, so that a reindex of the file that began
// before it was replaced is either over (and its entry dropped here) or finds the directory.
void drop_file_replaced_by_dir(ServerState& state, const std::string& rel) {
  auto locked = state.reindex_lock.lock_ignoring_poison();
  if (known_as_file(state, rel)) drop_indexed_file(state, rel, "no longer a regular file");
}

// Whether the path names a file the current ignore rules were read from, or one that changes
// where they apply (a repository's ".git").
bool is_ignore_change(ServerState& state, const fs::path& root, const fs::path& path) {
  if (state.no_ignore || is_within(state.index_dir, path)) return false;
  if (is_ignore_rules_file(root, path) || is_repository_entry(path)) return true;
  const auto rel = relative_text(root, path);
  if (!rel) return false;
  auto stamps = state.ignore_stamps.read();
  return stamps->contains(*rel);
}

// Whether an entry of a new tree changes the ignore rules: a regular ignore rules file, or a
// ".git" of any kind, which makes its directory a repository with rules of its own.
bool brings_ignore_rules(const fs::path& root, const fs::path& entry) {
  if (is_repository_entry(entry)) return true;
  if (!is_ignore_rules_file(root, entry)) return false;
  struct stat rules {};
  return ::stat(entry.c_str(), &rules) == 0 && S_ISREG(rules.st_mode);
}

// Records the path while a build runs; false when it is to be handled now. A recorded path stays
// noted in state.changes until the replay (or the reconcile that replaces it) takes it in.
bool record_deferred(ServerState& state, const fs::path& path, bool structural) {
  if (!state.indexing.load()) return false;
  if (state.deferred_events.poisoned()) return false;
  auto deferred = state.deferred_events.lock();
  if (!state.indexing.load()) return false;
  if (is_within(state.index_dir, path)) return true;
  state.changes.note(path, structural);
  if (!deferred->has_value()) return true;
  if ((*deferred)->size() + 1 > kMaxDeferredEvents) {
    deferred->reset();
    trace(
        "[trace] warning: too many file changes during the initial index build to replay "
        "individually; a full reconcile will run instead\n");
    return true;
  }
  (**deferred)[path] |= structural;
  return true;
}

// Whether a recorded path is no longer a directory but still has indexed files below it: a
// whole subtree went away (or a file took its place), which a single-path update cannot repair
// and the refresh's stale check sweeps. Such a path is not replayed on its own.
bool lost_indexed_subtree(ServerState& state, const fs::path& root, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  const auto rel = relative_text(root, path);
  return rel && !rel->empty() && has_indexed_descendant(state, *rel);
}

void run_deferred_reconcile(std::shared_ptr<ServerState> state, fs::path root) noexcept {
  set_thread_name("zorvid-deferred-reconcile");
  try {
    if (!background_refresh_stale(*state, root, state->index_dir, true)) {
      trace(
          "[trace] warning: the post-build reconcile did not complete; changes made during the "
          "build wait for the next one\n");
    }
  } catch (const std::exception& e) {
    trace(std::string("[trace] warning: the post-build reconcile failed: ") + e.what() + "\n");
  }
}

// Waits for the next try of a refresh that did not complete: until its backoff ends, or a
// sign that access may be back calls for it sooner (refresh_schedule.h).
void wait_for_refresh_retry(ServerState& state, const RefreshSchedule& schedule) {
  std::uint64_t signs = access_signs_given(state.access_signs);
  while (!schedule.sign_came(signs) &&
         wait_for_access_sign(state.access_signs, schedule.due(signs), signs)) {
    signs = access_signs_given(state.access_signs);
  }
  std::this_thread::sleep_until(schedule.due(signs));
}

void run_ignore_refresh(fs::path root, std::shared_ptr<ServerState> state) noexcept {
  // Spaces out the refreshes that do not complete (an entry that stays uninspectable would
  // otherwise have the whole tree walked every second), and tries again soon after a sign.
  RefreshSchedule schedule(state->refresh.poll_interval);
  try {
    for (;;) {
      if (state->refresh.polling->load()) {
        state->ignore_refresh_running.store(false);
        return;
      }
      if (state->ignore_refresh_requested.exchange(false)) {
        while (state->indexing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (state->refresh.polling->load()) {
          state->ignore_refresh_running.store(false);
          return;
        }
        const std::uint64_t signs = access_signs_given(state->access_signs);
        if (background_refresh_stale(*state, root, state->index_dir, true)) {
          schedule.succeeded();
        } else {
          state->ignore_refresh_requested.store(true);
          schedule.failed(signs, Clock::now());
          wait_for_refresh_retry(*state, schedule);
        }
      }
      state->ignore_refresh_running.store(false);
      bool expected = false;
      if (!state->ignore_refresh_requested.load() ||
          !state->ignore_refresh_running.compare_exchange_strong(expected, true)) {
        return;
      }
    }
  } catch (const std::exception& e) {
    state->ignore_refresh_running.store(false);
    trace(std::string("[trace] warning: ignore-rules refresh failed: ") + e.what() + "\n");
  }
}

}  // namespace

bool has_indexed_descendant(ServerState& state, const std::string& rel) {
  auto index = state.index.read();
  if (index->reader_has_descendant_path(rel)) return true;
  if (index->overlay().has_descendant_path(rel)) return true;
  const std::string prefix = rel + "/";
  auto extra = state.extra_paths.read();
  for (auto it = extra->lower_bound(prefix); it != extra->end(); ++it) {
    if (it->starts_with(prefix)) return true;
    break;
  }
  return false;
}

void take_in_change(ServerState& state, const fs::path& root, const fs::path& path,
                    bool structural) {
  const std::uint64_t mark = state.changes.mark();
  handle_fs_event(state, root, path, structural);
  state.changes.settle(path, mark, structural);
}

void handle_fs_event(ServerState& state, const fs::path& root, const fs::path& path,
                     bool structural) {
  if (state.refresh.polling->load()) return;
  if (is_ignore_change(state, root, path)) {
    // The refresh's stale check takes the file in with the rules.
    state.changes.note(path);
    state.ignore_refresh_requested.store(true);
    if (!state.indexing.load() && state.schedule_ignore_rules_refresh) {
      state.schedule_ignore_rules_refresh();
    }
    return;
  }
  if (record_deferred(state, path, structural)) return;

  auto gate = state.refresh_gate.read();
  if (state.subscriptions_deferred.load()) return;
  if (is_within(state.index_dir, path)) return;
  const auto rel = relative_text(root, path);
  if (!rel) return;
  if (rel->empty()) {
    // The root's own attributes changed: access to anything below may be back.
    note_access_may_be_back(state, root);
    return;
  }
  if (state.watcher_skips(*rel, false)) return;

  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) {
    if (!proves_gone(errno)) {
      // It cannot be looked at now (a permission taken away for a moment, ...): what happened
      // to it is taken in by a rescan of its directory once that can be listed again, and
      // searches read it as they find it meanwhile.
      state.changes.note(path);
      remember_unchecked_dir(state, path.parent_path(), std::chrono::system_clock::now());
      return;
    }
    if (has_indexed_descendant(state, *rel)) state.request_ignore_rules_refresh();
    forget_watches(state, path);
    drop(state, *rel, "removed");
    return;
  }
  record_path_visibility(state, *rel, S_ISDIR(followed.st_mode));
  if (S_ISREG(followed.st_mode)) {
    // A file put where a watched directory was (only a creation or a rename can do that); the
    // directory may have been moved out whole, its files unreported.
    if (structural && forget_watches(state, path)) {
      sweep_below_replaced_dir(state, root, path, *rel);
    }
    reindex_file(state, path, *rel, true);
    return;
  }
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) {
    drop(state, *rel, "no longer a regular file");
    return;
  }
  if (S_ISDIR(own.st_mode)) {
    // A directory reported as changed had its attributes changed (a chmod, chown or ACL
    // change), or came in: the directories remembered at or below it may open again.
    note_access_may_be_back(state, path);
    drop_file_replaced_by_dir(state, *rel);
    if (structural) watch_arrived_dir(state, root, path);
    return;
  }
  // A link or a special file where a directory may have been.
  forget_watches(state, path);
  sweep_below_replaced_dir(state, root, path, *rel);
  drop(state, *rel, "no longer a regular file");
}

void watch_new_subtree(ServerState& state, const fs::path& root, const fs::path& dir) {
  if (state.native_watching_off()) return;
  if (is_within(state.index_dir, dir)) return;
  // The index directory moved into the tree would be a new directory of index files.
  if (!state.served_dirs.still_in_place()) return;
  if (!is_contained_dir(root, dir)) return;
  const auto dir_rel = relative_text(root, dir);
  if (!dir_rel) return;
  if (!dir_rel->empty() && state.watcher_skips(*dir_rel, true)) return;

  std::vector<fs::path> level = {dir};
  std::set<fs::path> walked;
  std::vector<std::pair<fs::path, std::string>> files;
  while (!level.empty()) {
    std::optional<std::string> failure;
    {
      auto registry = state.watch_registry.lock();
      if (!registry->has_value()) return;
      WatchRegistry& reg = **registry;
      if (!reg.failure && !state.refresh.polling->load()) (void)reg.subscribe(level, true);
      failure = reg.failure;
    }
    if (failure) request_polling(state, *failure);
    if (state.native_watching_off()) {
      stop_native_watcher(state);
      return;
    }
    std::vector<fs::path> next;
    for (const fs::path& d : level) {
      if (!walked.insert(d).second) continue;
      const auto d_rel = relative_text(root, d);
      struct stat st {};
      if (d_rel && ::stat(d.c_str(), &st) == 0) {
        record_path_visibility(state, *d_rel, S_ISDIR(st.st_mode));
      }
      std::error_code ec;
      fs::directory_iterator it(d, ec);
      if (!ec) ec = std::error_code(entries_unreachable(d), std::generic_category());
      if (ec) {
        remember_if_passing(state, d, ec);
        continue;
      }
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
          remember_if_passing(state, d, ec);
          break;
        }
        const fs::path& entry = it->path();
        if (is_within(state.index_dir, entry)) continue;
        const auto entry_rel = relative_text(root, entry);
        if (!entry_rel) continue;
        std::error_code type_ec;
        const fs::file_type type = it->symlink_status(type_ec).type();
        if (type_ec) continue;
        if (!state.no_ignore && brings_ignore_rules(root, entry)) {
          // The tree brings its own ignore rules or repository: the refresh reconciles all of
          // it, and searches list the tree until then.
          state.changes.note(dir, true);
          state.request_ignore_rules_refresh();
          return;
        }
        if (type == fs::file_type::directory) {
          if (!state.watcher_skips(*entry_rel, true)) next.push_back(entry);
        } else if (type == fs::file_type::regular) {
          if (!state.watcher_skips(*entry_rel, false)) files.emplace_back(entry, *entry_rel);
        }
      }
    }
    level = std::move(next);
  }
  for (const auto& [path, rel] : files) reindex_file(state, path, rel, true);
}

void replay_deferred_events(const std::shared_ptr<ServerState>& state, const fs::path& root) {
  std::optional<std::map<fs::path, bool>> taken;
  {
    auto deferred = state->deferred_events.lock();
    taken = std::move(*deferred);
    deferred->emplace();
  }
  if (state->refresh.polling->load()) return;
  if (!taken) {
    trace("[trace] watcher: reconciling after too many changes during the initial build\n");
    try {
      std::thread(run_deferred_reconcile, state, root).detach();
    } catch (const std::system_error&) {
      trace("[trace] warning: could not start the post-build reconcile\n");
    }
    return;
  }
  if (taken->empty()) return;
  const auto started = Clock::now();
  bool refresh_needed = false;
  for (const auto& [path, structural] : *taken) {
    if (lost_indexed_subtree(*state, root, path)) {
      refresh_needed = true;
      continue;
    }
    take_in_change(*state, root, path, structural);
  }
  if (refresh_needed) state->request_ignore_rules_refresh();
  trace("[trace] watcher: replayed " + std::to_string(taken->size()) +
        " change(s) deferred during the initial build in " +
        one_decimal(std::chrono::duration<double, std::milli>(Clock::now() - started).count()) +
        "ms\n");
}

void schedule_ignore_rules_refresh(const std::shared_ptr<ServerState>& state,
                                   const fs::path& root) {
  if (state->refresh.polling->load()) return;
  bool expected = false;
  if (!state->ignore_refresh_running.compare_exchange_strong(expected, true)) return;
  try {
    std::thread(run_ignore_refresh, root, state).detach();
  } catch (const std::system_error& e) {
    state->ignore_refresh_running.store(false);
    throw std::runtime_error(std::string("failed to spawn thread: ") + e.what());
  }
}

void install_watcher_hooks(const std::shared_ptr<ServerState>& state) {
  std::weak_ptr<ServerState> weak = state;
  state->schedule_ignore_rules_refresh = [weak] {
    if (auto strong = weak.lock()) schedule_ignore_rules_refresh(strong, strong->root);
  };
  state->watch_new_subtree = [weak](const fs::path& dir) {
    if (auto strong = weak.lock()) watch_new_subtree(*strong, strong->root, dir);
  };
}

}  // namespace zorvid::serve
