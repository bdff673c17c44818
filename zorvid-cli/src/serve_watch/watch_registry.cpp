#include "serve_watch/watch_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "serve_state/trace.h"
#include "serve_state/within_root.h"

namespace zorvid::serve {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

namespace {

std::size_t depth_of(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// The directories below the root that are to be watched, depth first; `complete` is false when
// a directory or an entry could not be inspected.
std::set<fs::path> desired_directories(const ServerState& state, const fs::path& root,
                                       const zorvid_core::IgnoreMatcher* matcher, bool& complete) {
  complete = true;
  std::set<fs::path> desired;
  if (is_within(state.index_dir, root)) return desired;
  desired.insert(root);
  std::vector<fs::path> stack = {root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      complete = false;
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        complete = false;
        break;
      }
      std::error_code type_ec;
      const fs::file_status status = it->symlink_status(type_ec);
      if (type_ec) {
        complete = false;
        continue;
      }
      if (status.type() != fs::file_type::directory) continue;
      const fs::path& path = it->path();
      if (is_within(state.index_dir, path)) continue;
      const auto rel = relative_text(root, path);
      if (!rel) {
        complete = false;
        continue;
      }
      if (should_skip_watcher_entry(*rel, state.exclude, matcher, true)) continue;
      desired.insert(path);
      stack.push_back(path);
    }
  }
  return desired;
}

// Whether a failed watch says that the path holds no directory any more: it is gone, or a
// component of it (the directory itself included) is not a directory.
bool names_no_directory(const WatchError& error) {
  return error.kind == WatchError::Kind::PathNotFound ||
         (error.kind == WatchError::Kind::Io && error.os_error == ENOTDIR);
}

}  // namespace

bool should_skip_watcher_entry(std::string_view rel, const std::vector<std::string>& exclude,
                               const zorvid_core::IgnoreMatcher* matcher, bool is_dir) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view component = rel.substr(start, last ? rel.size() - start : slash - start);
    if ((!last || is_dir) && component != "." && component != "..") {
      for (const std::string& name : exclude) {
        if (component == name) return true;
      }
    }
    if (last) break;
    start = slash + 1;
  }
  return matcher != nullptr && matcher->is_ignored(rel, is_dir);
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
    if (auto error = watcher->watch(dir)) {
      if (was_watched) watched.erase(dir);
      if (names_no_directory(*error)) {
        // Gone since it was listed (a build's or an editor's short-lived directory), or a
        // file now: nothing is left to watch, and its parent's watch reports what took its
        // place. Coverage is whole without it.
        (void)watcher->unwatch(dir);
        continue;
      }
      failure = watch_failure_reason(*error) + " (" + dir.string() + ")";
      break;
    }
    if (contained(dir)) {
      if (!was_watched) {
        watched.insert(dir);
        added.push_back(dir);
      }
    } else {
      (void)watcher->unwatch(dir);
      if (was_watched) watched.erase(dir);
    }
  }
  return added;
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
  state.watcher_active.store(false);
}

WatchSync sync_watch_registrations(ServerState& state, const fs::path& root) {
  WatchSync result{{}, SystemClock::now()};
  if (state.native_watching_off()) return result;
  std::optional<std::string> fallback;
  std::size_t added_count = 0;
  std::size_t removed = 0;
  std::size_t watched_count = 0;
  const auto timer = Clock::now();
  {
    auto registry = state.watch_registry.lock();
    if (!registry->has_value()) return result;
    bool complete = true;
    std::set<fs::path> desired;
    {
      auto matcher = state.ignore_matcher.read();
      desired =
          desired_directories(state, root, matcher->has_value() ? &**matcher : nullptr, complete);
    }
    if (!state.no_ignore) {
      auto sources = state.ignore_sources.read();
      std::error_code ec;
      const fs::path canonical_root = fs::canonical(root, ec);
      if (!ec) {
        for (const fs::path& source : *sources) {
          std::error_code link_ec;
          if (!fs::is_symlink(fs::symlink_status(source, link_ec)) || link_ec) continue;
          const fs::path target = fs::canonical(source, link_ec);
          if (link_ec || !is_within(canonical_root, target)) continue;
          const auto rel = relative_text(canonical_root, target.parent_path());
          if (rel) desired.insert(rel->empty() ? root : root / *rel);
        }
      }
    }
    std::erase_if(desired, [&](const fs::path& dir) { return is_within(state.index_dir, dir); });
    if (state.native_watching_off()) {
      registry.lock().unlock();
      stop_native_watcher(state);
      return result;
    }
    bool force = state.watcher_overflowed.exchange(false);
    if (force && !complete) {
      state.watcher_overflowed.store(true);
      force = false;
    }
    WatchRegistry& reg = **registry;
    if (complete) {
      for (auto it = reg.watched.begin(); it != reg.watched.end();) {
        if (desired.contains(*it)) {
          ++it;
          continue;
        }
        (void)reg.watcher->unwatch(*it);
        it = reg.watched.erase(it);
        ++removed;
      }
    }
    std::vector<fs::path> ordered(desired.begin(), desired.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const fs::path& a, const fs::path& b) {
      return depth_of(a) < depth_of(b);
    });
    result.added = reg.subscribe(ordered, force);
    added_count = result.added.size();
    watched_count = reg.watched.size();
    if (reg.failure) {
      fallback = reg.failure;
    } else if (!complete) {
      fallback =
          "native coverage traversal was incomplete; some directories could not be "
          "inspected";
    }
  }
  if (fallback) request_polling(state, *fallback);
  if (!state.native_watching_off()) {
    state.watcher_active.store(true);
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
