#include "serve_watch/watch_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <optional>

#include "base/error.h"
#include "serve_state/trace.h"
#include "serve_state/within_root.h"
#include "serve_watch/access_signs.h"

namespace zorvid::serve {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

namespace {

std::size_t depth_of(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// Remembers `dir` as a directory whose changes go unseen, unless it is remembered already: a
// sync that meets the same shut directory again tells nothing new of it.
void remember_once(WatchRegistry& reg, const fs::path& dir, SystemClock::time_point since) {
  if (reg.unchecked.contains(dir)) return;
  reg.unchecked.emplace(dir, WatchRegistry::Unchecked{since, ++reg.unchecked_marks});
}

// The directories below the root that are to be watched, why some of them could not be
// inspected (none when every directory was listed whole), and the directories that could not
// be listed whole for a passing reason. A directory gone since its parent was listed has
// nothing to watch and is passed over.
struct DesiredDirectories {
  std::set<fs::path> dirs;
  std::optional<std::string> incomplete;
  std::vector<fs::path> shut;
};

// `dir` could not be listed whole, stopped at `path` (`dir` itself or one of its entries).
void note_uninspected(DesiredDirectories& out, const fs::path& dir, const fs::path& path,
                      const std::error_code& ec) {
  if (!out.incomplete) {
    out.incomplete = "some directories could not be inspected (" + path.string() + ": " +
                     zorvid_core::os_error_text(ec.value()) + ")";
  }
  if (is_passing_error(ec.value()) &&
      std::find(out.shut.begin(), out.shut.end(), dir) == out.shut.end()) {
    out.shut.push_back(dir);
  }
}

DesiredDirectories desired_directories(const ServerState& state, const fs::path& root,
                                       const zorvid_core::IgnoreMatcher* matcher) {
  DesiredDirectories out;
  if (is_within(state.index_dir, root)) return out;
  out.dirs.insert(root);
  std::vector<fs::path> stack = {root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec.value() != ENOENT && ec.value() != ENOTDIR) note_uninspected(out, dir, dir, ec);
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        note_uninspected(out, dir, dir, ec);
        break;
      }
      std::error_code type_ec;
      const fs::file_status status = it->symlink_status(type_ec);
      if (type_ec) {
        if (type_ec.value() != ENOENT) note_uninspected(out, dir, it->path(), type_ec);
        continue;
      }
      if (status.type() != fs::file_type::directory) continue;
      const fs::path& path = it->path();
      if (is_within(state.index_dir, path)) continue;
      const auto rel = relative_text(root, path);
      if (!rel) {
        if (!out.incomplete) out.incomplete = path.string() + " is not below the root";
        continue;
      }
      if (should_skip_watcher_entry(*rel, state.exclude, matcher, true)) continue;
      out.dirs.insert(path);
      stack.push_back(path);
    }
  }
  return out;
}

// Whether a failed watch says that the path holds no directory of the tree any more: it is
// gone, or a component of it (the directory itself included) is not a directory or is a link.
bool names_no_directory(const WatchError& error) {
  return error.kind == WatchError::Kind::PathNotFound ||
         (error.kind == WatchError::Kind::Io && error.os_error == ENOTDIR);
}

// Whether a failed watch may succeed later: the directory cannot be read now, or the process
// has no descriptor to spare.
bool is_passing_watch_error(const WatchError& error) {
  return error.kind == WatchError::Kind::Io && is_passing_error(error.os_error);
}

}  // namespace

bool is_passing_error(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case EINTR:
    case EAGAIN:
    case EIO:
    case ESTALE:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

int entries_unreachable(const fs::path& dir) {
  // Looking up "." in the directory needs its search permission, as every entry's lookup does.
  struct stat st {};
  if (::lstat((dir / ".").c_str(), &st) == 0) return 0;
  const int error = errno;
  return is_passing_error(error) ? error : 0;
}

void remember_unchecked_dir(ServerState& state, const fs::path& dir,
                            SystemClock::time_point since) {
  auto registry = state.watch_registry.lock();
  if (!registry->has_value()) return;  // polling: its stale checks look at every directory
  WatchRegistry& reg = **registry;
  const std::uint64_t mark = ++reg.unchecked_marks;
  auto [entry, added] = reg.unchecked.try_emplace(dir, WatchRegistry::Unchecked{since, mark});
  if (!added) {
    entry->second.since = std::min(entry->second.since, since);
    entry->second.mark = mark;
  }
}

void note_access_may_be_back(ServerState& state, const fs::path& dir) {
  give_access_sign(state.access_signs);
  auto registry = state.watch_registry.lock();
  if (!registry->has_value()) return;
  WatchRegistry& reg = **registry;
  // Paths order component by component, so the directories below `dir` follow it at once.
  for (auto it = reg.unchecked.lower_bound(dir);
       it != reg.unchecked.end() && is_within(dir, it->first); ++it) {
    it->second.mark = ++reg.unchecked_marks;
  }
}

std::string watch_failure_reason(const WatchError& error) {
  const bool capacity = error.kind == WatchError::Kind::WatchLimit ||
                        (error.kind == WatchError::Kind::Io &&
                         (error.os_error == ENOMEM || error.os_error == ENFILE ||
                          error.os_error == EMFILE || error.os_error == ENOSPC));
  return std::string(capacity ? "native watch capacity exhausted" : "native coverage unavailable") +
         ": " + error.text;
}

std::vector<fs::path> WatchRegistry::subscribe(const std::vector<fs::path>& dirs, bool force) {
  std::vector<fs::path> added;
  if (failure || polling->load()) return added;
  std::set<fs::path> fresh;
  for (const fs::path& dir : dirs) {
    if (!watched.contains(dir)) fresh.insert(dir);
  }
  const std::size_t desired = watched.size() + fresh.size();
  if (desired > budget) {
    failure = "native watch budget " + std::to_string(budget) + " exceeded (" +
              std::to_string(desired) + " desired subscriptions)";
    return added;
  }
  for (const fs::path& dir : dirs) {
    if (polling->load()) break;
    const bool was_watched = watched.contains(dir);
    if (was_watched && !force) continue;
    auto watched_now = rewatch(dir);
    if (!watched_now) {
      const WatchError& error = watched_now.error();
      if (names_no_directory(error)) {
        // Gone since it was listed (a build's or an editor's short-lived directory), a file
        // now, or reached through a link: nothing of the tree is left to watch there, and its
        // parent's watch reports what took its place. Coverage is whole without it.
        forget(dir);
        continue;
      }
      if (was_watched) watched.erase(dir);
      if (is_passing_watch_error(error)) {
        // Unreadable for now, or no descriptor to spare: left unwatched until a later sync,
        // and its changes unseen until then.
        if (!incomplete) incomplete = watch_failure_reason(error) + " (" + dir.string() + ")";
        remember_once(*this, dir, SystemClock::now());
        continue;
      }
      failure = watch_failure_reason(error) + " (" + dir.string() + ")";
      break;
    }
    if (contained(dir)) {
      if (!was_watched) {
        watched.insert(dir);
        added.push_back(dir);
      }
    } else {
      forget(dir);
    }
  }
  return added;
}

zorvid_core::Expected<bool, WatchError> WatchRegistry::rewatch(const fs::path& dir) {
  auto same = watcher->rewatch(dir);
  if (same && !*same && watched.contains(dir)) forget_below(dir);
  return same;
}

void WatchRegistry::forget(const fs::path& dir) {
  (void)watcher->unwatch(dir);
  watched.erase(dir);
  forget_below(dir);
}

void WatchRegistry::forget_below(const fs::path& dir) {
  // Paths order component by component, so the directories below `dir` follow it at once.
  auto it = watched.upper_bound(dir);
  while (it != watched.end() && is_within(dir, *it)) {
    (void)watcher->unwatch(*it);
    it = watched.erase(it);
  }
}

bool WatchRegistry::contained(const fs::path& dir) const {
  if (!dir.has_parent_path() || dir.parent_path() == dir) return is_contained_dir(root, dir);
  const fs::path parent = dir.parent_path();
  if (parent == root || watched.contains(parent)) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return is_contained_dir(root, dir);
}

bool forget_watches(ServerState& state, const fs::path& path) {
  auto registry = state.watch_registry.lock();
  if (!registry->has_value()) return false;
  const bool was_watched = (*registry)->watched.contains(path);
  (*registry)->forget(path);
  return was_watched;
}

void request_polling(ServerState& state, std::string reason) {
  if (!state.refresh_enabled) return;
  {
    auto status = state.refresh.status.lock();
    if (state.refresh.polling->exchange(true)) return;
    state.watcher_active.store(false);
    trace("[trace] switching entirely to polling: " + reason +
          "; native watching will not be retried\n");
    status->watch_fallback_reason = std::move(reason);
    status->pending = true;
  }
  state.refresh.reconcile_changed.notify_all();
}

void stop_native_watcher(ServerState& state) {
  std::optional<WatchRegistry> taken;
  {
    auto registry = state.watch_registry.lock();
    taken.swap(*registry);
  }
  taken.reset();
  state.changes.attach_drain({});
  state.watcher_active.store(false);
}

namespace {

// The directories inside the root that hold the targets of ignore-rule files that are links:
// an edit of such a target must reach the watcher even where the walk skipped its directory.
void add_linked_ignore_targets(const ServerState& state, const fs::path& root,
                               std::set<fs::path>& desired) {
  if (state.no_ignore) return;
  auto sources = state.ignore_sources.read();
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return;
  for (const fs::path& source : *sources) {
    std::error_code link_ec;
    if (!fs::is_symlink(fs::symlink_status(source, link_ec)) || link_ec) continue;
    const fs::path target = fs::canonical(source, link_ec);
    if (link_ec || !is_within(canonical_root, target)) continue;
    const auto rel = relative_text(canonical_root, target.parent_path());
    if (rel) desired.insert(rel->empty() ? root : root / *rel);
  }
}

// Ends the watches of the directories no longer desired; answers how many.
std::size_t remove_unwanted(WatchRegistry& reg, const std::set<fs::path>& desired) {
  std::size_t removed = 0;
  for (auto it = reg.watched.begin(); it != reg.watched.end();) {
    if (desired.contains(*it)) {
      ++it;
      continue;
    }
    (void)reg.watcher->unwatch(*it);
    it = reg.watched.erase(it);
    ++removed;
  }
  return removed;
}

// Says when the coverage becomes incomplete for a passing reason, and when it is whole again;
// nothing while it stays as it was.
void trace_coverage_change(const std::optional<std::string>& before,
                           const std::optional<std::string>& after) {
  if (after && !before) {
    trace("[trace] warning: native watch coverage is incomplete for now: " + *after +
          "; native watching goes on and the directories are tried again\n");
  } else if (before && !after) {
    trace("[trace] native watch coverage is complete again\n");
  }
}

}  // namespace

WatchSync sync_watch_registrations(ServerState& state, const fs::path& root) {
  WatchSync result{{}, SystemClock::now()};
  if (state.native_watching_off()) return result;
  std::optional<std::string> fallback;
  std::optional<std::string> incomplete_before;
  std::optional<std::string> incomplete;
  std::size_t added_count = 0;
  std::size_t removed = 0;
  std::size_t watched_count = 0;
  const auto timer = Clock::now();
  {
    auto registry = state.watch_registry.lock();
    if (!registry->has_value()) return result;
    DesiredDirectories desired;
    {
      auto matcher = state.ignore_matcher.read();
      desired = desired_directories(state, root, matcher->has_value() ? &**matcher : nullptr);
    }
    add_linked_ignore_targets(state, root, desired.dirs);
    std::erase_if(desired.dirs,
                  [&](const fs::path& dir) { return is_within(state.index_dir, dir); });
    if (state.native_watching_off()) {
      registry.lock().unlock();
      stop_native_watcher(state);
      return result;
    }
    // A walk that missed directories neither ends watches nor watches everything again: what
    // it did not see may still be there.
    const bool walked_whole = !desired.incomplete;
    bool force = state.watcher_overflowed.exchange(false);
    if (force && !walked_whole) {
      state.watcher_overflowed.store(true);
      force = false;
    }
    WatchRegistry& reg = **registry;
    incomplete_before = std::move(reg.incomplete);
    reg.incomplete = std::move(desired.incomplete);
    if (walked_whole) removed = remove_unwanted(reg, desired.dirs);
    std::vector<fs::path> ordered(desired.dirs.begin(), desired.dirs.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const fs::path& a, const fs::path& b) {
      return depth_of(a) < depth_of(b);
    });
    for (const fs::path& dir : desired.shut) remember_once(reg, dir, result.started);
    result.added = reg.subscribe(ordered, force);
    added_count = result.added.size();
    watched_count = reg.watched.size();
    incomplete = reg.incomplete;
    if (reg.failure) fallback = reg.failure;
  }
  if (fallback) request_polling(state, *fallback);
  if (!state.native_watching_off()) {
    state.watcher_active.store(!incomplete);
    trace_coverage_change(incomplete_before, incomplete);
    if (added_count != 0 || removed != 0) {
      trace("[trace] watcher subscriptions: " + std::to_string(watched_count) + " directories (+" +
            std::to_string(added_count) + ", -" + std::to_string(removed) + ") in " +
            one_decimal(std::chrono::duration<double, std::milli>(Clock::now() - timer).count()) +
            "ms\n");
    }
    return result;
  }
  stop_native_watcher(state);
  result.added.clear();
  return result;
}

}  // namespace zorvid::serve
