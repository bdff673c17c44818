/*
 * Rechecks a batch of directories in three steps: a guard over the ignore files, a listing of each
 * directory that reindexes its files as it goes, and a sweep that drops known paths the listings
 * give reason to think gone. A Pass carries what the listings saw to the sweep, so the whole batch
 * must be listed before anything is swept. The guard comes first because the listing filters files
 * through the current matcher; when it defers, no directory is touched. The sweep looks at each
 * candidate on disk again under reindex_lock before dropping it.
 */
#include "serve_reconcile/reindex_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "serve_reconcile/reindex.h"
#include "serve_state/trace.h"
#include "serve_state/within_root.h"

namespace zorvid::serve {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

namespace {

// "src/a.txt" gives "src"; a name without a slash gives the empty string.
std::string parent_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// Why a candidate ignore file may not be what the matcher read, or none.
std::optional<std::string> ignore_file_doubt(const fs::path& candidate, const std::string& rel,
                                             const IgnoreStamps& stamps,
                                             SystemClock::time_point cutoff) {
  // A file without a stamp, such as an .ignore created after the matcher was built, holds rules
  // the matcher has never seen.
  auto it = stamps.find(rel);
  if (it == stamps.end()) return std::string("not a known source");
  // A digest that cannot be taken counts as a difference, so an unreadable ignore file defers the
  // pass instead of passing as unchanged.
  const auto digest = ignore_digest_of(candidate);
  if (!digest || !(*digest == it->second)) return std::string("not the file the matcher read");
  auto metadata = zorvid_core::read_file_metadata(candidate.string(), true);
  // Without STATX_MTIME in the mask the time field was not filled in, and the digest alone
  // decides.
  if (metadata && (metadata->stx_mask & STATX_MTIME)) {
    const auto modified = SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(
        std::chrono::seconds(metadata->stx_mtime.tv_sec) +
        std::chrono::nanoseconds(metadata->stx_mtime.tv_nsec)));
    // Matching content is still doubted when its time falls between the cutoff and now. With a
    // scan since 12:00:00 the cutoff is 11:59:58, so a file modified at 11:59:59 defers the pass
    // and one modified at 11:59:57 does not. A time ahead of the clock raises no doubt.
    if (modified >= cutoff && modified <= SystemClock::now()) return std::string("modified");
  }
  return std::nullopt;
}

bool is_regular_file_following_links(const fs::path& path) {
  // stat follows links, so an ignore file that is a link to a regular file counts; a failing stat
  // reads as "not a file".
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Defers the pass to the ignore-rules refresh; prints `line`.
void defer(ServerState& state, const std::string& line) {
  state.request_ignore_rules_refresh();
  trace(line);
}

// Whether the ignore rules may have changed since the matcher read them; prints and defers.
bool ignore_rules_deferred(ServerState& state, const fs::path& root,
                           const std::vector<fs::path>& dirs, SystemClock::time_point since) {
  {
    // The recorded sources need a check of their own: the directory loop below skips candidates
    // that do not exist, so it would pass over a deleted ignore file.
    auto sources = state.ignore_sources.read();
    for (const fs::path& source : *sources) {
      if (!is_regular_file_following_links(source)) {
        defer(state, "[trace] watcher: ignore rules source " + source.string() +
                         " is gone or no longer a file; deferring to a refresh\n");
        return true;
      }
    }
  }
  // Copied, so that the lock is not held while files are digested.
  const auto stamps = *state.ignore_stamps.read();
  // Subtracting two seconds from a time at the very start of the clock's range would overflow, so
  // such a time is used unchanged.
  const SystemClock::time_point cutoff =
      since >= SystemClock::time_point::min() + std::chrono::seconds(2)
          ? since - std::chrono::seconds(2)
          : since;
  std::set<fs::path> examined;
  for (const fs::path& dir : dirs) {
    std::vector<fs::path> candidates = {dir / ".gitignore", dir / ".ignore"};
    if (dir == root) candidates.push_back(root / "p4ignore.ini");
    for (const fs::path& candidate : candidates) {
      // A directory listed twice in `dirs` has its ignore files examined once.
      if (!examined.insert(candidate).second) continue;
      if (!is_regular_file_following_links(candidate)) continue;
      const auto rel = relative_text(root, candidate);
      if (!rel) continue;
      if (auto reason = ignore_file_doubt(candidate, *rel, stamps, cutoff)) {
        defer(state, "[trace] watcher: ignore rules changed during recovery (" + *rel + ", " +
                         *reason + "); deferring to a refresh\n");
        return true;
      }
    }
  }
  return false;
}

// What the listings of one batch found, as root-relative paths. That a path was not seen means
// something only if its parent is in complete_dirs. A directory in unreadable_dirs is merely
// suspect until reindex_files_in has compared it with its parent's listing.
struct Pass {
  std::unordered_set<std::string> seen_files;
  std::unordered_set<std::string> seen_dirs;
  std::unordered_set<std::string> complete_dirs;
  std::vector<std::string> unreadable_dirs;
  std::unordered_set<std::string> vanished_dirs;

  // True when the direct parent was listed completely without showing the file, or when any
  // directory above it vanished. With src/deep vanished, src/deep/er/d.txt climbs to src/deep/er
  // and then src/deep, and matches. A replaced directory counts as vanished too, so a path that
  // matches may still exist on disk; the sweep settles that.
  bool removed(const std::string& rel) const {
    if (complete_dirs.contains(parent_of(rel)) && !seen_files.contains(rel)) return true;
    std::string ancestor = rel;
    while (ancestor.find('/') != std::string::npos) {
      ancestor = parent_of(ancestor);
      if (vanished_dirs.contains(ancestor)) return true;
    }
    return false;
  }
};

// A directory that could not be listed for a passing reason (a permission taken away for a
// moment, no descriptor to spare) is rescanned by the watcher once it can be.
void remember_if_passing(ServerState& state, const fs::path& dir, const std::error_code& ec,
                         SystemClock::time_point since) {
  // A `since` later than now is capped, so that the time remembered for the directory does not lie
  // in the future.
  if (ec && is_passing_error(ec.value())) {
    remember_unchecked_dir(state, dir, std::min(since, SystemClock::now()));
  }
}

// The subdirectories of `subdirectories` that are to be watched as new trees: those the
// registry does not watch, and with Verified those that replaced the directory it watched
// under their name (marked vanished in `pass`, so that the files of the old one are swept).
// One whose watch cannot be checked for a passing reason is remembered.
std::vector<fs::path> unwatched_subdirectories(ServerState& state, const fs::path& root,
                                               const std::vector<fs::path>& subdirectories,
                                               WatchedSubdirectories mode,
                                               SystemClock::time_point since, Pass& pass) {
  std::vector<fs::path> unwatched;
  // Collected here and remembered after the block, so that remember_unchecked_dir runs without the
  // registry lock.
  std::vector<fs::path> unknown;
  {
    auto registry = state.watch_registry.lock();
    if (!*registry) return unwatched;
    WatchRegistry& reg = **registry;
    for (const fs::path& sub : subdirectories) {
      if (!reg.watched.contains(sub)) {
        unwatched.push_back(sub);
        continue;
      }
      if (mode == WatchedSubdirectories::Trusted) continue;
      // True means the watch still belongs to the directory now under this name, false that
      // another has taken its place. Marking a replaced one vanished makes every known path below
      // it a candidate, even those the new directory also holds; the sweep keeps the latter
      // because it finds them on disk.
      auto same = reg.rewatch(sub);
      if (!same) {
        if (same.error().kind == WatchError::Kind::Io && is_passing_error(same.error().os_error)) {
          unknown.push_back(sub);
        }
        continue;
      }
      if (*same) continue;
      if (const auto rel = relative_text(root, sub)) pass.vanished_dirs.insert(*rel);
      unwatched.push_back(sub);
    }
  }
  for (const fs::path& sub : unknown) {
    remember_unchecked_dir(state, sub, std::min(since, SystemClock::now()));
  }
  return unwatched;
}

// Handles one directory without descending: subdirectories are only recorded and, if unwatched,
// handed on. The early returns leave `dir` out of complete_dirs, so files missing from it are not
// swept on that account.
void list_directory(ServerState& state, const fs::path& root, const fs::path& dir,
                    SystemClock::time_point since, WatchedSubdirectories mode, Pass& pass) {
  if (is_within(state.index_dir, dir)) return;
  const auto rel_dir = relative_text(root, dir);
  if (!rel_dir) return;
  if (auto metadata = zorvid_core::read_file_metadata(dir.string(), true)) {
    record_path_visibility(state, *rel_dir, S_ISDIR(metadata->stx_mode));
  }
  // A directory reached through a symbolic link is not part of the tree: it is not listed, so
  // it counts as unreadable (and as vanished when its parent no longer shows it as a directory).
  std::error_code ec;
  fs::directory_iterator it;
  // Containment is tested before opening and once more afterwards, so a directory swapped for a
  // link in between is not read. When the first test fails `ec` stays clear, and
  // remember_if_passing then does nothing.
  if (is_contained_dir(root, dir)) it = fs::directory_iterator(dir, ec);
  if (!is_contained_dir(root, dir) || ec) {
    pass.unreadable_dirs.push_back(*rel_dir);
    remember_if_passing(state, dir, ec, since);
    return;
  }
  if (const int error = entries_unreachable(dir); error != 0) {
    // Its names are listed, but none of its entries can be looked at: nothing is known of what
    // changed in them, and the directory is rescanned once they can be.
    remember_if_passing(state, dir, std::error_code(error, std::generic_category()), since);
    return;
  }
  bool complete = true;
  std::vector<fs::path> subdirectories;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      complete = false;
      remember_if_passing(state, dir, ec, since);
      break;
    }
    const fs::path entry = it->path();
    if (is_within(state.index_dir, entry)) continue;
    const auto rel = relative_text(root, entry);
    if (!rel) continue;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link matches neither branch below and goes
    // unrecorded; an indexed file replaced by a link thus becomes a candidate for the sweep.
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec) {
      // An entry of unknown type counts as present: it is then neither swept as a file nor taken
      // for a vanished directory.
      pass.seen_files.insert(*rel);
    } else if (fs::is_regular_file(status)) {
      // Recorded before the ignore rules are asked, so that a skipped file which exists is not
      // mistaken for a removed one.
      pass.seen_files.insert(*rel);
      bool skip = false;
      {
        // The matcher's lock ends with this block, before reindex_file takes locks of its own.
        auto matcher = state.ignore_matcher.read();
        skip =
            should_skip_watcher_entry(*rel, state.exclude, *matcher ? &**matcher : nullptr, false);
      }
      if (!skip) reindex_file(state, entry, *rel, false);
    } else if (fs::is_directory(status)) {
      pass.seen_dirs.insert(*rel);
      subdirectories.push_back(entry);
    }
  }
  if (complete) pass.complete_dirs.insert(*rel_dir);
  if (subdirectories.empty()) return;
  const std::vector<fs::path> unwatched =
      unwatched_subdirectories(state, root, subdirectories, mode, since, pass);
  // The registry lock was released when unwatched_subdirectories returned, so the callback runs
  // without it.
  if (state.watch_new_subtree) {
    for (const fs::path& sub : unwatched) state.watch_new_subtree(sub);
  }
}

void sweep_removed_files(ServerState& state, const fs::path& root, const Pass& pass) {
  // Gathered from evidence, index and filename-only set, since a path may be known to just one of
  // them; the set keeps each path once.
  std::set<std::string> candidates;
  {
    auto evidence = state.evidence.read();
    for (const auto& [path, stamp] : evidence->stamps) {
      if (pass.removed(path)) candidates.insert(path);
    }
  }
  {
    auto index = state.index.read();
    for (std::string& path : index->reader_paths_matching(
             [&](std::string_view p) { return pass.removed(std::string(p)); })) {
      candidates.insert(std::move(path));
    }
    for (std::string& path : index->overlay().overlay_paths()) {
      if (pass.removed(path)) candidates.insert(std::move(path));
    }
  }
  {
    auto extra = state.extra_paths.read();
    for (const std::string& path : *extra) {
      if (pass.removed(path)) candidates.insert(path);
    }
  }
  std::size_t dropped = 0;
  for (const std::string& candidate : candidates) {
    // Taken before the look at the disk and held through the drop, so that reindex_file cannot
    // take the file in between the two. A file created again since the listing is found here and
    // kept.
    auto reindexing = state.reindex_lock.lock_ignoring_poison();
    bool gone = false;
    if (auto file = open_within_root(root, root / candidate)) {
      auto metadata = stat_of(file->get());
      gone = metadata && !S_ISREG(metadata->stx_mode);
    } else {
      // A failed open counts as gone only if the error proves it; after any other failure the path
      // stays indexed.
      gone = proves_ineligible(file.error());
    }
    if (gone) {
      drop_indexed_file(state, candidate, "removed during watcher recovery");
      ++dropped;
    }
  }
  if (dropped > 0) {
    trace("[trace] watcher: dropped " + std::to_string(dropped) +
          " file(s) removed while subscriptions were being established\n");
  }
}

}  // namespace

void sweep_gone_below(ServerState& state, const fs::path& root, const fs::path& dir) {
  const auto rel = relative_text(root, dir);
  // The root's relative text is empty, and Pass::removed never climbs as far as that, so there
  // would be nothing to match.
  if (!rel || rel->empty()) return;
  Pass pass;
  // No listing backs this pass: the climb through the ancestors alone decides. For src it selects
  // src/a.txt and src/deep/c.txt.
  pass.vanished_dirs.insert(*rel);
  sweep_removed_files(state, root, pass);
}

void reindex_files_in(ServerState& state, const fs::path& root, const std::vector<fs::path>& dirs,
                      SystemClock::time_point since, WatchedSubdirectories subdirectories) {
  if (dirs.empty()) return;
  const auto start = std::chrono::steady_clock::now();
  if (!state.no_ignore && ignore_rules_deferred(state, root, dirs, since)) return;
  Pass pass;
  for (const fs::path& dir : dirs) list_directory(state, root, dir, since, subdirectories, pass);
  // Done after all listings, because a parent may come later in `dirs` than its child. For {src,
  // src/deep} with src/deep deleted, src is complete and does not show src/deep, which therefore
  // vanished. If src were not in the batch, src/deep would stay merely unreadable and keep its
  // files. The root is excluded because parent_of gives the empty string for it as well.
  for (const std::string& dir : pass.unreadable_dirs) {
    if (pass.complete_dirs.contains(parent_of(dir)) && !pass.seen_dirs.contains(dir) &&
        !pass.seen_files.contains(dir) && !dir.empty()) {
      pass.vanished_dirs.insert(dir);
    }
  }
  if (!pass.complete_dirs.empty()) sweep_removed_files(state, root, pass);
  char millis[32];
  std::snprintf(
      millis, sizeof millis, "%.1f",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  trace("[trace] watcher: rechecked " + std::to_string(dirs.size()) +
        " newly watched directories in " + millis + "ms\n");
}

}  // namespace zorvid::serve
