/*
 * Brings the index back in step with the files on disk. refresh_stale_locked walks the root,
 * merges the evidence file with the live evidence, has classify_file_changes sort the differences
 * into added, changed and deleted, and hands them to apply_changes, which updates the overlay, the
 * evidence, the failure memo and the content cache in turn. The walk has to be complete before
 * anything is compared, because a path absent from it counts as deleted. record_reconcile stores
 * the outcome of a pass in the shared status.
 */
#include "serve/stale_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/thread_pool.h"
#include "serve/build_extract.h"
#include "serve/trace.h"
#include "serve/watch_registry.h"

namespace zorvid::serve {

namespace {

using Clock = std::chrono::steady_clock;

// Cuts off the fraction, so 1.9 ms gives 1. The duration must not be negative, since the cast to
// unsigned would wrap it to a huge number.
std::uint64_t whole_millis(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// What the evidence says of a path: the loaded file with the live evidence over it (the live
// stamp wins; its version too, or none when the live evidence has none).
zorvid_core::FileEvidence merged_evidence(ServerState& state, const fs::path& index_dir) {
  zorvid_core::FileEvidence merged;
  if (auto loaded = zorvid_core::read_file_evidence(index_dir)) {
    merged = std::move(*loaded);
  } else {
    // With no file loaded, merged starts empty and the live stamps alone decide; a walked file
    // without one is then classed as new.
    trace("[trace] stale check: no filestamps found (" + loaded.error().display() +
          "), comparing against reader\n");
  }
  auto live = state.evidence.read();
  for (const auto& [path, stamp] : live->stamps) {
    merged.stamps.insert_or_assign(path, stamp);
    if (auto version = live->versions.find(path); version != live->versions.end()) {
      merged.versions.insert_or_assign(path, version->second);
    } else {
      // Keeping the loaded version would pair a new stamp with an older version. Without a
      // version, classify_file_changes reports the file as changed and it is read again.
      merged.versions.erase(path);
    }
  }
  return merged;
}

// Reads the changed and new files into the overlay and tombstones the deleted ones; the
// evidence and the read-failure memo follow. A file that cannot be read is reported and
// memoized, which makes the pass unclean without failing it.
void apply_changes(ServerState& state, const fs::path& root,
                   const std::vector<zorvid_core::FileMeta>& walked, const StaleChanges& changes) {
  // Changed paths come first, then new ones. The position in this list ties to_read[i] to
  // outcomes[i] in the loops below, so the list must not be reordered after this.
  std::vector<std::string> to_read = changes.changed;
  to_read.insert(to_read.end(), changes.added.begin(), changes.added.end());
  std::unordered_map<std::string, const zorvid_core::FileMeta*> by_path;
  by_path.reserve(walked.size());
  for (const auto& file : walked) by_path.emplace(file.path, &file);

  using Outcome = zorvid_core::Expected<OverlayExtraction, std::string>;
  // The slots exist before the tasks start and each task fills only its own, so the vector needs
  // no lock.
  std::vector<std::optional<Outcome>> outcomes(to_read.size());
  {
    // A setting of 0 index threads still gives one worker.
    zorvid_core::ThreadPool pool(std::max(1U, state.index_threads), "zorvid-stale-index-");
    pool.parallel_for(to_read.size(), [&](std::size_t i) {
      outcomes[i].emplace(extract_for_overlay(root, root / to_read[i], state.max_filesize));
    });
  }

  std::vector<std::pair<std::string, std::optional<zorvid_core::FileVersion>>> failures;
  {
    // The files have been read before this lock is taken, so it is held only for the overlay
    // updates. Upserts and deletions share the one lock, so a reader sees the whole set or none of
    // it. The index, evidence, memo and cache locks are taken one after another, not nested.
    auto index = state.index.write();
    zorvid_core::LiveIndex& overlay = index->overlay();
    for (std::size_t i = 0; i < to_read.size(); ++i) {
      const Outcome& outcome = *outcomes[i];
      if (!outcome) {
        trace("[trace] warning: could not index " + (root / to_read[i]).string() + ": " +
              outcome.error() + "\n");
        const auto walked_file = by_path.find(to_read[i]);
        // The memo gets the version seen by the walk, before the read was tried. If the file
        // changes after the walk, the next walk's version differs and the file is tried again.
        // Without a version, the path is not held back later.
        failures.emplace_back(to_read[i], walked_file == by_path.end()
                                              ? std::nullopt
                                              : std::optional(walked_file->second->version));
        continue;
      }
      if (outcome->binary) {
        // Binary now: the index must no longer offer it as a text file.
        overlay.delete_file(outcome->path);
      } else {
        overlay.upsert_file_with_trigrams(outcome->path, outcome->trigrams);
      }
    }
    for (const std::string& path : changes.deleted) overlay.delete_file(path);
  }
  {
    auto evidence = state.evidence.write();
    for (std::size_t i = 0; i < to_read.size(); ++i) {
      const Outcome& outcome = *outcomes[i];
      if (!outcome) {
        evidence->remove(to_read[i]);
        continue;
      }
      const zorvid_core::FileStamp stamp{outcome->version.mtime, outcome->version.size};
      evidence->insert_verified(outcome->path, stamp, outcome->content_id, outcome->version);
    }
    for (const std::string& path : changes.deleted) evidence->remove(path);
  }
  {
    auto memo = state.memoized_failures.write();
    for (std::size_t i = 0; i < to_read.size(); ++i) {
      // A successful read ends an earlier failure; paths that failed in this pass are put in just
      // after.
      if (*outcomes[i]) memo->erase(to_read[i]);
    }
    for (auto& [path, version] : failures) memo->insert_or_assign(path, version);
    for (const std::string& path : changes.deleted) memo->erase(path);
  }
  {
    // Searches must not answer from a decode of the old contents.
    auto cache = state.content_cache.write();
    for (const std::string& path : to_read) {
      // The byte total has to shrink by what the dropped entry was counted for. A path that was
      // not cached yields nothing and leaves the total alone.
      if (auto dropped = cache->entries.erase(path)) cache->bytes -= (*dropped)->accounted_size();
    }
    for (const std::string& path : changes.deleted) {
      if (auto dropped = cache->entries.erase(path)) cache->bytes -= (*dropped)->accounted_size();
    }
    // Raised while the cache is still locked, so a holder of that lock sees the dropped entries
    // and the new number together.
    state.content_generation.fetch_add(1);
  }
}

}  // namespace

// Sorts each walked file into added, changed or unchanged, then finds the known paths the walk did
// not meet. A stamp that matches is not enough: the unchanged files are tested again by version at
// the end. The sets hold views into the arguments, which must stay as they are during the call.
StaleChanges classify_file_changes(const std::vector<zorvid_core::FileMeta>& walked,
                                   const zorvid_core::FileEvidence& evidence,
                                   const std::vector<std::string>& indexed, bool check_membership) {
  StaleChanges out;
  std::unordered_set<std::string_view> walked_set;
  walked_set.reserve(walked.size());
  std::unordered_set<std::string_view> indexed_set(indexed.begin(), indexed.end());
  std::vector<const zorvid_core::FileMeta*> unchanged;
  for (const auto& file : walked) {
    walked_set.insert(file.path);
    // A file the index does not hold is new even when its stamp matches the evidence. Going on to
    // the next file here keeps it from being listed a second time as changed.
    if (check_membership && !indexed_set.contains(file.path)) {
      out.added.push_back(file.path);
      continue;
    }
    const auto stamp = evidence.stamps.find(file.path);
    if (stamp == evidence.stamps.end()) {
      out.added.push_back(file.path);
    } else if (!(stamp->second == file.stamp)) {
      out.changed.push_back(file.path);
    } else {
      unchanged.push_back(&file);
    }
  }
  // A vanished path is often known to both the evidence and the index; this set lets it into the
  // deleted list once. If "old.c" is in both, the first loop lists it and the second passes over
  // it.
  std::unordered_set<std::string_view> listed;
  for (const auto& [path, stamp] : evidence.stamps) {
    if (!walked_set.contains(path) && listed.insert(path).second) out.deleted.push_back(path);
  }
  for (const std::string& path : indexed) {
    if (!walked_set.contains(path) && listed.insert(path).second) out.deleted.push_back(path);
  }
  for (const auto* file : unchanged) {
    const auto version = evidence.versions.find(file->path);
    // Only a trusted version equal to the recorded one proves a file unchanged. A file with the
    // same mtime and size but another version is therefore read again, and with no versions
    // recorded at all, so is every file with a matching stamp.
    if (evidence.versions.empty() || !file->version.is_trusted() ||
        version == evidence.versions.end() || !(version->second == file->version)) {
      out.changed.push_back(file->path);
    }
  }
  return out;
}

// Returns false only when the walk met entries it could not inspect, and then no file changes are
// applied. Files that fail to read inside apply_changes do not alter the result; they go to the
// trace and the memo.
bool refresh_stale_locked(ServerState& state, const fs::path& root, const fs::path& index_dir,
                          bool check_membership, const zorvid_core::IgnoreCaseLayer& layer) {
  trace("[trace] stale check: comparing index against filesystem...\n");
  const auto walk_start = Clock::now();
  zorvid_core::MetaWalkOptions options;
  options.max_filesize = state.max_filesize;
  options.exclude_dir_names = state.exclude;
  // The index directory may lie under the root, and its own files must not be indexed as source.
  options.skip_paths = {index_dir.native()};
  options.no_ignore = state.no_ignore;
  options.no_require_git = state.no_require_git;
  zorvid_core::MetaWalkResult walk =
      zorvid_core::walk_file_metadata_with_ignorecase(root.native(), options, layer);
  const std::uint64_t walk_ms = whole_millis(Clock::now() - walk_start);
  // A hook for tests, which run as root and so cannot make an entry unreadable: the
  // root-relative path named by ZORVID_SERVE_TEST_UNINSPECTABLE counts as an entry the walk
  // could not inspect while it exists.
  if (const char* hook = std::getenv("ZORVID_SERVE_TEST_UNINSPECTABLE"); hook && *hook) {
    std::error_code ec;
    if (fs::exists(root / hook, ec)) ++walk.errors;
  }

  if (!state.no_ignore) {
    const auto matcher_start = Clock::now();
    // The matcher is published before the walk's errors are tested, so ignore rules found by an
    // incomplete walk take effect even when the pass is then given up.
    publish_collected_ignore_matcher(state, root, walk.gitignore_files, walk.dot_ignore_files,
                                     layer);
    const bool has_matcher = state.ignore_matcher.read()->has_value();
    trace("[trace] gitignore matcher built from stale walk in " +
          one_decimal(std::chrono::duration<double, std::milli>(Clock::now() - matcher_start)
                          .count()) +
          "ms (" + std::to_string(walk.gitignore_files.size()) + " .gitignore + " +
          std::to_string(walk.dot_ignore_files.size()) + " .ignore files" +
          (has_matcher ? "" : ", no rules found") + ")\n");
  }

  if (state.no_ignore) sync_watch_registrations(state, root);

  // An entry that could not be inspected may be missing from walk.files, and classify_file_changes
  // would take its files for deleted. Giving up here keeps them in the index.
  if (walk.errors != 0) {
    trace("[trace] warning: stale check could not inspect " + std::to_string(walk.errors) +
          " filesystem entries (walk: " + std::to_string(walk_ms) + "ms); keeping the old index\n");
    return false;
  }

  std::unordered_set<std::string_view> walked_paths;
  walked_paths.reserve(walk.files.size());
  for (const auto& file : walk.files) walked_paths.insert(file.path);
  {
    auto memo = state.memoized_failures.write();
    // Failures of paths that are gone are forgotten, so a file created there later is tried
    // afresh. This needs the complete walk established above.
    std::erase_if(*memo, [&](const auto& entry) { return !walked_paths.contains(entry.first); });
  }

  zorvid_core::FileEvidence evidence = merged_evidence(state, index_dir);
  std::vector<std::string> indexed;
  {
    auto index = state.index.read();
    // A deletion already applied to the overlay is not found again in the evidence file.
    index->overlay().for_each_tombstone([&](std::string_view path) {
      // A path can be tombstoned and also present in the overlay; its evidence is still needed
      // then. The removal touches only the merged copy, not the shared evidence.
      if (!index->overlay().has_path(path)) evidence.remove(std::string(path));
    });
    const zorvid_core::PathSet reader_paths = index->reader_paths();
    indexed.assign(reader_paths.begin(), reader_paths.end());
    for (std::string& path : index->overlay().overlay_paths()) {
      // Paths the reader already has are left out, so overlay content that replaces a reader file
      // does not list the path twice.
      if (!reader_paths.contains(path)) indexed.push_back(std::move(path));
    }
    // A tombstoned path is no longer indexed.
    std::erase_if(indexed, [&](const std::string& path) {
      return index->overlay().is_deleted(path) && !index->overlay().has_path(path);
    });
  }
  if (evidence.stamps.empty() && indexed.empty() && walk.files.empty()) {
    trace("[trace] stale check: no indexed files or filesystem files, skipping\n");
    return true;
  }

  StaleChanges changes = classify_file_changes(walk.files, evidence, indexed, check_membership);

  // Files that failed to read and have not changed since are not retried (polling retries).
  if (!state.refresh.polling->load()) {
    std::unordered_set<std::string> skipped;
    {
      auto memo = state.memoized_failures.read();
      if (!memo->empty()) {
        for (const auto& file : walk.files) {
          const auto failed = memo->find(file.path);
          // All the conditions must hold for a file to be skipped: a failure on record with a
          // version, a trusted version from this walk, and the two equal. When a version is
          // missing or untrusted, the file is tried again.
          if (failed != memo->end() && failed->second && file.version.is_trusted() &&
              *failed->second == file.version) {
            skipped.insert(file.path);
          }
        }
      }
    }
    if (!skipped.empty()) {
      std::erase_if(changes.changed, [&](const std::string& p) { return skipped.contains(p); });
      std::erase_if(changes.added, [&](const std::string& p) { return skipped.contains(p); });
      trace("[trace] stale check: " + std::to_string(skipped.size()) +
            " file(s) unchanged since they last failed to read; not retrying them\n");
    }
  }

  const std::size_t total = changes.changed.size() + changes.added.size() + changes.deleted.size();
  // Skipped files are no longer in the lists, so a pass whose only differences were such files
  // ends here and counts as complete.
  if (total == 0) {
    trace("[trace] stale check: index is up-to-date (" + std::to_string(walk.files.size()) +
          " files checked in " + std::to_string(walk_ms) + "ms)\n");
    return true;
  }
  trace("[trace] stale check: " + std::to_string(changes.changed.size()) + " changed, " +
        std::to_string(changes.added.size()) + " new, " + std::to_string(changes.deleted.size()) +
        " deleted (walk: " + std::to_string(walk_ms) + "ms)\n");
  apply_changes(state, root, walk.files, changes);
  return true;
}

// Both outcomes set the end time and the duration, but the wall-clock time in last_reconcile_at
// moves only on a complete pass.
void record_reconcile(ServerState& state, Clock::time_point started, bool complete) {
  auto status = state.refresh.status.lock();
  const auto now = Clock::now();
  status->running = false;
  status->last_reconcile = now;
  const auto elapsed = now - started;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  status->last_reconcile_duration_ms =
      millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
  // Counts failures in a row: two incomplete passes give 1 and 2, and the next complete one sets
  // it back to 0.
  status->failed_passes = complete ? 0 : status->failed_passes + 1;
  if (complete) {
    const std::time_t seconds = std::time(nullptr);
    // std::time returns -1 on failure, which would become a huge number when cast to unsigned; 0
    // is stored instead.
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
