#include "serve_reconcile/stale_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "base/thread_pool.h"
#include "serve_extract/build_extract.h"
#include "serve_publish/filename_index.h"
#include "serve_publish/publication.h"
#include "serve_reconcile/stream_merge.h"
#include "serve_state/test_hooks.h"
#include "serve_state/trace.h"
#include "serve_watch/watch_registry.h"

namespace zorvid::serve {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kEvidenceFile = "filestamps.json";

std::uint64_t whole_millis(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// What the evidence says of a path: the loaded file with the live evidence over it (the live
// stamp wins; its version too, or none when the live evidence has none).
zorvid_core::FileEvidence merged_evidence(ServerState& state, const fs::path& index_dir,
                                          bool live_only) {
  if (live_only) return *state.evidence.read();
  zorvid_core::FileEvidence merged;
  // The engine reads a missing file as empty evidence; the check says that it compares against
  // the reader alone all the same.
  auto loaded = zorvid_core::read_file_evidence(index_dir);
  struct stat st {};
  if (loaded && ::stat((index_dir / kEvidenceFile).c_str(), &st) != 0 && errno == ENOENT) {
    loaded = zorvid_core::unexpected(zorvid_core::Error::io(std::string(kEvidenceFile) + ": " +
                                                            zorvid_core::os_error_text(ENOENT)));
  }
  if (loaded) {
    merged = std::move(*loaded);
  } else {
    trace("[trace] stale check: no filestamps found (" + loaded.error().display() +
          "), comparing against reader\n");
  }
  auto live = state.evidence.read();
  for (const auto& [path, stamp] : live->stamps) {
    merged.stamps.insert_or_assign(path, stamp);
    if (auto version = live->versions.find(path); version != live->versions.end()) {
      merged.versions.insert_or_assign(path, version->second);
    } else {
      merged.versions.erase(path);
    }
  }
  return merged;
}

}  // namespace

namespace {

// Below this many walked files the classification runs on the calling thread alone.
constexpr std::size_t kParallelClassifyFiles = 8192;

// What one stretch of the walk classifies to, in walk order: new files, files whose stamp
// differs, files whose version differs (or cannot be compared), and how many of its files the
// evidence stamps or the index holds.
struct ClassifiedPart {
  std::vector<std::string> added;
  std::vector<std::string> changed_stamps;
  std::vector<std::string> changed_versions;
  std::size_t stamps_walked = 0;
  std::size_t indexed_walked = 0;
};

void classify_part(std::span<const zorvid_core::FileMeta> walked,
                   const zorvid_core::FileEvidence& evidence,
                   const std::unordered_set<std::string_view>& indexed_set, bool check_membership,
                   ClassifiedPart& out) {
  for (const auto& file : walked) {
    const auto stamp = evidence.stamps.find(file.path);
    if (stamp != evidence.stamps.end()) ++out.stamps_walked;
    const bool is_indexed = check_membership && indexed_set.contains(file.path);
    if (is_indexed) ++out.indexed_walked;
    // A file read and found binary by its content is never indexed; its evidence holds a stamp
    // and no content id, and it is checked by that stamp like any other file. (Counted as new
    // it would be read again by every full recheck, and each time rewrite the whole index.)
    const bool known_binary =
        stamp != evidence.stamps.end() && !evidence.content_ids.contains(file.path);
    if (check_membership && !known_binary && !is_indexed) {
      out.added.push_back(file.path);
      continue;
    }
    if (stamp == evidence.stamps.end()) {
      out.added.push_back(file.path);
    } else if (!(stamp->second == file.stamp)) {
      out.changed_stamps.push_back(file.path);
    } else {
      const auto version = evidence.versions.find(file.path);
      if (evidence.versions.empty() || !file.version.is_trusted() ||
          version == evidence.versions.end() || !(version->second == file.version)) {
        out.changed_versions.push_back(file.path);
      }
    }
  }
}

}  // namespace

StaleChanges classify_file_changes(const std::vector<zorvid_core::FileMeta>& walked,
                                   const zorvid_core::FileEvidence& evidence,
                                   const std::vector<std::string_view>& indexed,
                                   bool check_membership) {
  StaleChanges out;
  std::unordered_set<std::string_view> indexed_set;
  if (check_membership) {
    indexed_set.reserve(indexed.size());
    indexed_set.insert(indexed.begin(), indexed.end());
  }
  // The walk is classified in stretches, on the pool's threads when it is large: every lookup
  // is a read of the evidence and the index set, and the stretches are joined in walk order.
  zorvid_core::ThreadPool* pool =
      walked.size() >= kParallelClassifyFiles ? &zorvid_core::ThreadPool::current() : nullptr;
  const std::size_t num_parts =
      pool == nullptr ? 1
                      : std::min<std::size_t>(std::size_t{pool->size()} * 4,
                                              walked.size() / (kParallelClassifyFiles / 8));
  std::vector<ClassifiedPart> parts(num_parts);
  auto run_part = [&](std::size_t k) {
    const std::size_t first = walked.size() * k / num_parts;
    const std::size_t last = walked.size() * (k + 1) / num_parts;
    classify_part(std::span<const zorvid_core::FileMeta>(walked).subspan(first, last - first),
                  evidence, indexed_set, check_membership, parts[k]);
  };
  if (pool == nullptr) {
    run_part(0);
  } else {
    pool->parallel_for(num_parts, run_part);
  }
  // How many stamped (indexed) paths the walk met: a walk names each path once, so when it met
  // all of them nothing is deleted, and the set of walked paths that finds the deletions is
  // only built when it did not.
  std::size_t stamps_walked = 0;
  std::size_t indexed_walked = 0;
  std::size_t num_added = 0;
  std::size_t num_changed = 0;
  for (const ClassifiedPart& part : parts) {
    stamps_walked += part.stamps_walked;
    indexed_walked += part.indexed_walked;
    num_added += part.added.size();
    num_changed += part.changed_stamps.size() + part.changed_versions.size();
  }
  out.added.reserve(num_added);
  out.changed.reserve(num_changed);
  // The files whose stamps differ come first, then those whose versions do.
  for (ClassifiedPart& part : parts) {
    std::move(part.added.begin(), part.added.end(), std::back_inserter(out.added));
    std::move(part.changed_stamps.begin(), part.changed_stamps.end(),
              std::back_inserter(out.changed));
  }
  for (ClassifiedPart& part : parts) {
    std::move(part.changed_versions.begin(), part.changed_versions.end(),
              std::back_inserter(out.changed));
  }
  const bool all_indexed_walked =
      check_membership ? indexed_walked == indexed_set.size() : indexed.empty();
  if (stamps_walked != evidence.stamps.size() || !all_indexed_walked) {
    std::unordered_set<std::string_view> walked_set;
    walked_set.reserve(walked.size());
    for (const auto& file : walked) walked_set.insert(file.path);
    std::unordered_set<std::string_view> listed;
    for (const auto& [path, stamp] : evidence.stamps) {
      if (!walked_set.contains(path) && listed.insert(path).second) out.deleted.push_back(path);
    }
    for (const std::string_view path : indexed) {
      if (!walked_set.contains(path) && listed.insert(path).second) {
        out.deleted.emplace_back(path);
      }
    }
  }
  return out;
}

zorvid_core::PathSet unchanged_failures(const std::vector<zorvid_core::FileMeta>& walked,
                                        const FailureMemo& memo) {
  zorvid_core::PathSet out;
  if (memo.empty()) return out;
  for (const auto& file : walked) {
    const auto failed = memo.find(file.path);
    if (failed != memo.end() && failed->second && file.version.is_trusted() &&
        *failed->second == file.version) {
      out.insert(file.path);
    }
  }
  return out;
}

zorvid_core::FileEvidence::PathMap<zorvid_core::FileStamp> stamps_for_indexed(
    const std::vector<zorvid_core::FileMeta>& walked, const zorvid_core::PathSet& skipped) {
  zorvid_core::FileEvidence::PathMap<zorvid_core::FileStamp> stamps;
  stamps.reserve(walked.size());
  for (const auto& file : walked) {
    if (!skipped.contains(file.path)) stamps.emplace(file.path, file.stamp);
  }
  return stamps;
}

zorvid_core::FileEvidence evidence_for_walk(
    const std::vector<zorvid_core::FileMeta>& walked, const zorvid_core::PathSet& skipped,
    const zorvid_core::FileEvidence& merged,
    const zorvid_core::FileEvidence::PathMap<zorvid_core::ContentId>& live_content_ids) {
  zorvid_core::FileEvidence fresh =
      zorvid_core::FileEvidence::from_stamps(stamps_for_indexed(walked, skipped));
  for (const auto& [path, version] : merged.versions) {
    if (fresh.stamps.contains(path)) fresh.versions.emplace(path, version);
  }
  for (const auto& [path, id] : live_content_ids) {
    if (fresh.stamps.contains(path)) fresh.content_ids.emplace(path, id);
  }
  return fresh;
}

namespace {

// The walk of a stale check: every file's metadata under the server's walk options.
zorvid_core::MetaWalkResult walk_for_stale_check(const ServerState& state, const fs::path& root,
                                                 const fs::path& index_dir,
                                                 const zorvid_core::IgnoreCaseLayer& layer) {
  zorvid_core::MetaWalkOptions options;
  options.max_filesize = state.max_filesize;
  options.exclude_dir_names = state.exclude;
  options.skip_paths = {index_dir.native()};
  options.no_ignore = state.no_ignore;
  options.no_require_git = state.no_require_git;
  // The matcher published below is the one the walk would build for its visibility.
  options.unfiltered_visibility = !state.no_ignore;
  zorvid_core::MetaWalkResult walk =
      zorvid_core::walk_file_metadata_with_ignorecase(root.native(), options, layer);
  // A seam for tests, which run as root and so cannot make an entry unreadable: the installed
  // test hook may count one entry the walk could not inspect.
  if (const TestHooks* hooks = test_hooks();
      hooks && hooks->hide_entry && hooks->hide_entry(root)) {
    ++walk.errors;
  }
  return walk;
}

// Publishes the ignore matcher of the ignore files the walk collected (and applies it to the
// walk's visibility), or with --no-ignore syncs the watch registrations; the directories the
// watches gain go to `new_watch_dirs`.
void refresh_ignore_rules_from_walk(ServerState& state, const fs::path& root,
                                    zorvid_core::MetaWalkResult& walk,
                                    const zorvid_core::IgnoreCaseLayer& layer,
                                    std::vector<fs::path>* new_watch_dirs) {
  WatchSync watch_sync;  // what the subscriptions gain once the new rules are installed
  if (!state.no_ignore) {
    const auto matcher_start = Clock::now();
    watch_sync = publish_collected_ignore_matcher(state, root, walk.gitignore_files,
                                                  walk.dot_ignore_files, walk.repo_roots, layer);
    bool has_matcher = false;
    {
      auto matcher = state.ignore_matcher.read();
      has_matcher = matcher->has_value();
      if (has_matcher && !walk.visibility.empty()) walk.visibility.apply_ignore_rules(**matcher);
    }
    trace("[trace] gitignore matcher built from stale walk in " +
          one_decimal(
              std::chrono::duration<double, std::milli>(Clock::now() - matcher_start).count()) +
          "ms (" + std::to_string(walk.gitignore_files.size()) + " .gitignore + " +
          std::to_string(walk.dot_ignore_files.size()) + " .ignore files" +
          (has_matcher ? "" : ", no rules found") + ")\n");
  } else {
    watch_sync = sync_watch_registrations(state, root);
  }
  if (new_watch_dirs != nullptr) *new_watch_dirs = std::move(watch_sync.added);
}

// Failures of paths the walk no longer finds are forgotten.
void forget_failures_not_walked(ServerState& state, const zorvid_core::MetaWalkResult& walk) {
  auto memo = state.read_failures.write();
  if (memo->empty()) return;
  std::unordered_set<std::string_view> walked_paths;
  walked_paths.reserve(walk.files.size());
  for (const auto& file : walk.files) walked_paths.insert(file.path);
  std::erase_if(*memo, [&](const auto& entry) { return !walked_paths.contains(entry.first); });
}

// What the index holds, and the deletions the overlay has applied already. The reader's paths
// are viewed in place, not copied: `reader` keeps that generation open until the check is
// over, and `overlay_only` holds the overlay's own paths the views name.
struct IndexedPaths {
  zorvid_core::HybridIndex::ReaderHandle reader;
  std::vector<std::string> overlay_only;
  std::vector<std::string_view> indexed;
  std::vector<std::string> applied_deletions;
  bool overlay_live = false;
};

void collect_indexed_paths(ServerState& state, IndexedPaths& out) {
  auto index = state.index.read();
  const zorvid_core::LiveIndex& overlay = index->overlay();
  out.overlay_live = overlay.num_files() != 0 || overlay.num_tombstones() != 0;
  overlay.for_each_tombstone([&](std::string_view path) {
    if (!overlay.has_path(path)) out.applied_deletions.emplace_back(path);
  });
  out.reader = index->reader_arc();
  const std::span<const std::string_view> reader_paths = out.reader->paths();
  std::vector<std::string> overlay_paths = overlay.overlay_paths();
  if (!overlay_paths.empty()) {
    const std::unordered_set<std::string_view> in_reader(reader_paths.begin(), reader_paths.end());
    for (std::string& path : overlay_paths) {
      if (!in_reader.contains(path)) out.overlay_only.push_back(std::move(path));
    }
  }
  out.indexed.reserve(reader_paths.size() + out.overlay_only.size());
  out.indexed.assign(reader_paths.begin(), reader_paths.end());
  out.indexed.insert(out.indexed.end(), out.overlay_only.begin(), out.overlay_only.end());
  // A tombstoned path is no longer indexed.
  if (!out.applied_deletions.empty()) {
    std::erase_if(out.indexed, [&](std::string_view path) {
      return overlay.is_deleted(path) && !overlay.has_path(path);
    });
  }
}

// The walk compared with the evidence: the changes, and the evidence of a new generation when
// there is anything to merge. Nothing when neither the index nor the tree knows any file.
struct EvidenceComparison {
  StaleChanges changes;
  zorvid_core::FileEvidence fresh;
};

// When the server's own evidence is all there is and no deletion has to be taken out of it, it
// is read in place under its lock instead of copied (three maps of one entry per file); the
// lock is let go before anything else is taken.
std::optional<EvidenceComparison> compare_with_evidence(
    ServerState& state, const fs::path& index_dir, const zorvid_core::MetaWalkResult& walk,
    const IndexedPaths& indexed, const zorvid_core::PathSet& skipped, bool check_membership,
    bool live_evidence_only) {
  std::optional<zorvid_core::FileEvidence> merged;
  std::optional<RwGuarded<zorvid_core::FileEvidence>::ReadGuard> live;
  if (live_evidence_only && indexed.applied_deletions.empty()) {
    live.emplace(state.evidence.read());
  } else {
    merged.emplace(merged_evidence(state, index_dir, live_evidence_only));
    // A deletion already applied to the overlay is not found again in the evidence file.
    for (const std::string& path : indexed.applied_deletions) merged->remove(path);
  }
  const zorvid_core::FileEvidence& evidence = live ? **live : *merged;
  if (evidence.stamps.empty() && indexed.indexed.empty() && walk.files.empty()) {
    return std::nullopt;
  }
  EvidenceComparison out;
  StaleChanges& changes = out.changes;
  changes = classify_file_changes(walk.files, evidence, indexed.indexed, check_membership);
  if (!skipped.empty()) {
    std::erase_if(changes.changed, [&](const std::string& p) { return skipped.contains(p); });
    std::erase_if(changes.added, [&](const std::string& p) { return skipped.contains(p); });
  }
  // The evidence of a new generation: the walked stamps (less the skipped files), the
  // versions the compared evidence holds for them and the live content ids.
  if (indexed.overlay_live || !changes.changed.empty() || !changes.added.empty() ||
      !changes.deleted.empty()) {
    if (live) {
      out.fresh = evidence_for_walk(walk.files, skipped, evidence, (*live)->content_ids);
    } else {
      auto current = state.evidence.read();
      out.fresh = evidence_for_walk(walk.files, skipped, evidence, current->content_ids);
    }
  }
  return out;
}

// Traces what the check found; false when the index is up to date and nothing is to merge.
bool trace_stale_findings(const StaleChanges& changes, bool overlay_live, std::size_t walked,
                          std::uint64_t walk_ms) {
  const std::size_t total = changes.changed.size() + changes.added.size() + changes.deleted.size();
  if (total != 0) {
    trace("[trace] stale check: " + std::to_string(changes.changed.size()) + " changed, " +
          std::to_string(changes.added.size()) + " new, " + std::to_string(changes.deleted.size()) +
          " deleted (walk: " + std::to_string(walk_ms) + "ms)\n");
    return true;
  }
  if (overlay_live) {
    trace("[trace] stale check: metadata is unchanged, reconciling live mutations (walk: " +
          std::to_string(walk_ms) + "ms)\n");
    return true;
  }
  trace("[trace] stale check: index is up-to-date (" + std::to_string(walked) +
        " files checked in " + std::to_string(walk_ms) + "ms)\n");
  return false;
}

}  // namespace

// The stale check in its steps: walk the tree, refresh the ignore rules from what it found,
// compare it with what the index holds and its evidence, and merge the changes into a new
// generation (or only refresh the filename index when there are none).
bool refresh_stale_locked(ServerState& state, const fs::path& root, const fs::path& index_dir,
                          bool check_membership, const zorvid_core::IgnoreCaseLayer& layer,
                          bool live_evidence_only, std::vector<fs::path>* new_watch_dirs) {
  const ReturnFreedMemory give_back;  // declared first: runs once the walk's records are freed
  // A tree or index directory other than the server's own is neither compared nor written.
  if (!state.served_dirs.still_in_place()) return false;
  trace("[trace] stale check: comparing index against filesystem...\n");
  const auto walk_start = Clock::now();
  zorvid_core::MetaWalkResult walk = walk_for_stale_check(state, root, index_dir, layer);
  const std::uint64_t walk_ms = whole_millis(Clock::now() - walk_start);
  refresh_ignore_rules_from_walk(state, root, walk, layer, new_watch_dirs);
  record_unreadable(state, walk.failures);
  if (walk.errors != 0) {
    trace("[trace] warning: stale check could not inspect " + std::to_string(walk.errors) +
          " filesystem entries (walk: " + std::to_string(walk_ms) + "ms); keeping the old index\n");
    return false;
  }
  forget_failures_not_walked(state, walk);

  IndexedPaths indexed;
  collect_indexed_paths(state, indexed);
  // Files that failed to read and have not changed since are not retried (polling retries).
  zorvid_core::PathSet skipped;
  if (!state.refresh.polling->load()) {
    skipped = unchanged_failures(walk.files, *state.read_failures.read());
  }
  auto compared = compare_with_evidence(state, index_dir, walk, indexed, skipped, check_membership,
                                        live_evidence_only);
  if (!compared) {
    trace("[trace] stale check: no indexed files or filesystem files, skipping\n");
    return refresh_filename_index(state, index_dir, walk.all_paths, walk.visibility);
  }
  if (!skipped.empty()) {
    trace("[trace] stale check: " + std::to_string(skipped.size()) +
          " file(s) unchanged since they last failed to read; not retrying them\n");
  }
  if (!trace_stale_findings(compared->changes, indexed.overlay_live, walk.files.size(), walk_ms)) {
    return refresh_filename_index(state, index_dir, walk.all_paths, walk.visibility);
  }

  StaleMergeRequest request;
  request.unchanged_failures = &skipped;
  request.label = "stale check";
  request.walked = &walk.files;
  request.discovered = &walk.all_paths;
  request.visibility = &walk.visibility;
  request.include_unstamped = true;
  const StaleChanges& changes = compared->changes;
  return stream_merge_stale_changes(state, changes.changed, changes.added, changes.deleted,
                                    std::move(compared->fresh), request);
}

void record_unreadable(ServerState& state,
                       const std::vector<zorvid_core::UnreadableEntry>& failures) {
  auto entry = state.unreadable_entry.lock();
  if (failures.empty()) {
    entry->reset();
  } else {
    *entry = failures.front();
  }
}

void record_reconcile(ServerState& state, Clock::time_point started, bool complete) {
  auto status = state.refresh.status.lock();
  const auto now = Clock::now();
  status->running = false;
  status->last_reconcile_instant = now;
  const auto elapsed = now - started;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  status->last_reconcile_duration_ms = millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
  status->failed_passes = complete ? 0 : status->failed_passes + 1;
  if (complete) {
    const std::time_t seconds = std::time(nullptr);
    status->last_reconcile_at = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    status->last_reconcile_error.reset();
  } else {
    status->last_reconcile_error =
        "reconciliation incomplete; see logs for filesystem or publication errors; will retry";
    trace("[trace] reconciliation incomplete after " +
          one_decimal(std::chrono::duration<double>(elapsed).count()) +
          "s; not marking the index fresh\n");
  }
}

}  // namespace zorvid::serve
