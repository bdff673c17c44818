#include "serve_reconcile/stream_merge.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/mapped_file.h"
#include "base/thread_pool.h"
#include "index/builder.h"
#include "index/merge.h"
#include "index/reader.h"
#include "serve_extract/build_extract.h"
#include "serve_publish/filename_staging.h"
#include "serve_publish/generations.h"
#include "searcher/converted_names.h"
#include "serve_publish/publication.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The delta build on a pool of its own; a pool that cannot be started leaves the build to the
// calling thread alone.
zorvid_core::Result<zorvid_core::FileDeltaOutcome> build_delta(
    const ServerState& state, const fs::path& delta_dir, const std::vector<std::string>& files) {
  std::optional<zorvid_core::ThreadPool> pool;
  try {
    pool.emplace(std::max(1U, state.index_threads), "zorvid-stale-index-");
  } catch (const std::exception& e) {
    trace(std::string("[trace] warning: could not start the delta build's threads (") + e.what() +
          "); building on one thread\n");
    pool.emplace(1U, "zorvid-stale-index-");  // starts no thread: the caller does the work
  }
  zorvid_core::PoolScope scope(*pool);
  return zorvid_core::build_index_for_files(state.root, delta_dir, files, kStaleDeltaBudget);
}

// The files the delta build reads for the indexed path `path`. The index keeps a name that is
// not UTF-8 or that holds "\" as converted text, which opens nothing (or another file): such
// a file is read through its own name, found as the walk found it, among the entries whose
// names convert to the text. A text that names a regular file as it is reads that file. The
// text itself when nothing is found, so that the build reports the file as unreadable.
std::vector<std::string> files_to_read(int root_fd, const fs::path& root,
                                       const std::string& path) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const std::string literal = (root / path).native();
  if (path.find(kReplacement) == std::string::npos) {
    struct stat st {};
    if (::lstat(literal.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {literal};
  }
  std::vector<std::string> found;
  if (root_fd >= 0) search::find_converted_names(root_fd, path, std::string(), found);
  if (found.empty()) return {literal};
  std::sort(found.begin(), found.end());
  for (std::string& name : found) name = (root / name).native();
  return found;
}

// Clears merge_running on every way out.
struct MergeRunning {
  explicit MergeRunning(ServerState& s) : state(s) { state.merge_running.store(true); }
  ~MergeRunning() { state.merge_running.store(false); }
  MergeRunning(const MergeRunning&) = delete;
  MergeRunning& operator=(const MergeRunning&) = delete;
  ServerState& state;
};

}  // namespace

bool stream_merge_stale_changes(ServerState& state, const std::vector<std::string>& changed,
                                const std::vector<std::string>& added,
                                const std::vector<std::string>& deleted,
                                zorvid_core::FileEvidence evidence,
                                const StaleMergeRequest& request) {
  const std::string label(request.label);
  const zorvid_core::PathSet no_failures;
  const zorvid_core::PathSet& unchanged_failures =
      request.unchanged_failures != nullptr ? *request.unchanged_failures : no_failures;

  zorvid_core::HybridIndex::ReaderHandle reader;
  std::vector<std::string> overlay_paths;
  std::vector<std::string> tombstones;
  {
    auto index = state.index.read();
    reader = index->reader_arc();
    overlay_paths = index->overlay().overlay_paths();
    tombstones = index->overlay().tombstone_paths();
  }

  std::optional<MergeRunning> running(std::in_place, state);
  const auto start = Clock::now();
  trace("[trace] " + label + ": building a memory-bounded delta (" +
        std::to_string(changed.size()) + " changed, " + std::to_string(added.size()) + " new, " +
        std::to_string(deleted.size()) + " deleted)...\n");

  const fs::path delta_dir = state.index_dir / kStaleDeltaStaging;
  const fs::path merge_dir = state.index_dir / kStaleMergeStaging;
  if (!state.served_dirs.still_in_place()) return false;
  index_cleanup::cleanup_staging(delta_dir);
  index_cleanup::cleanup_staging(merge_dir);

  // Every path to replace or remove, once, in the order the lists name them.
  std::vector<std::string> candidates;
  zorvid_core::PathSet changed_set;
  const auto take = [&](const std::string& path) {
    if (unchanged_failures.contains(path)) return;
    if (changed_set.insert(path).second) candidates.push_back(path);
  };
  const std::vector<std::string>* lists[] = {&changed, &added, &deleted, &overlay_paths,
                                             &tombstones};
  for (const std::vector<std::string>* list : lists) {
    for (const std::string& path : *list) take(path);
  }
  if (request.include_unstamped) {
    for (const std::string_view view : reader->paths()) {
      const std::string path(view);
      if (!evidence.stamps.contains(path)) take(path);
    }
  }

  std::vector<std::string> build_list;
  {
    const zorvid_core::ScopedFd root_fd(
        ::open(state.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH));
    for (const std::string& path : candidates) {
      if (!evidence.stamps.contains(path)) continue;
      for (std::string& file : files_to_read(root_fd.get(), state.root, path)) {
        build_list.push_back(std::move(file));
      }
    }
  }
  zorvid_core::PathSet preserved = unchanged_failures;

  std::optional<std::string> failure;
  PublishOutcome outcome = PublishOutcome::NotPublished;
  auto built = build_delta(state, delta_dir, build_list);
  build_list.clear();
  build_list.shrink_to_fit();
  if (!built) {
    failure = built.error().display();
  } else {
    zorvid_core::FileDeltaOutcome& delta_outcome = *built;

    // Files the delta could not read keep their current entries and are memoized as failures.
    zorvid_core::PathSet unreadable;
    {
      auto memo = state.read_failures.write();
      for (const std::string& path : candidates) memo->erase(path);
      for (const std::string& skipped : delta_outcome.skipped) {
        std::string path = root_relative_text(state.root, skipped);
        evidence.remove(path);
        memo->insert_or_assign(path, std::nullopt);
        unreadable.insert(std::move(path));
      }
      if (request.walked != nullptr && !unreadable.empty()) {
        for (const auto& file : *request.walked) {
          if (!unreadable.contains(file.path)) continue;
          memo->insert_or_assign(
              file.path, file.version.is_trusted() ? std::optional(file.version) : std::nullopt);
        }
      }
    }
    if (!unreadable.empty()) {
      std::erase_if(candidates, [&](const std::string& path) { return unreadable.contains(path); });
      for (const std::string& path : unreadable) {
        changed_set.erase(path);
        preserved.insert(path);
      }
      trace("[trace] " + std::to_string(unreadable.size()) +
            " file(s) were unreadable during the delta build; preserving their current index "
            "entries and retrying after they change\n");
    }

    // The evidence describes the new generation: what the delta read replaces what it had.
    for (const std::string& path : candidates) evidence.remove(path);
    for (auto& [path, id] : delta_outcome.content_ids) {
      evidence.content_ids.insert_or_assign(path, id);
    }
    for (auto& [path, version] : delta_outcome.versions) {
      evidence.stamps.insert_or_assign(path, zorvid_core::FileStamp{version.mtime, version.size});
      evidence.versions.insert_or_assign(path, version);
    }

    std::optional<zorvid_core::IndexReader> delta;
    if (auto opened = zorvid_core::IndexReader::open(delta_dir); !opened) {
      failure = opened.error().display();
    } else if (delta.emplace(std::move(*opened)); delta->num_files() != delta_outcome.num_files) {
      failure = "delta reopened with " + std::to_string(delta->num_files()) +
                " files after writing " + std::to_string(delta_outcome.num_files);
    } else if (auto merged = zorvid_core::merge_index_with_delta(state.root, merge_dir, *reader,
                                                                 *delta, changed_set, true);
               !merged) {
      failure = merged.error().display();
    } else {
      zorvid_core::PathVisibility visibility;
      if (request.visibility != nullptr) {
        visibility = *request.visibility;
      } else {
        visibility = *state.visibility.read();
      }
      const bool hidden_complete =
          state.hidden_complete.load() ||
          (request.visibility != nullptr && unreadable.empty() && unchanged_failures.empty());
      if (auto staged = stage_index_visibility(merge_dir, visibility, hidden_complete); !staged) {
        failure = staged.error().display();
      } else if (auto written = zorvid_core::write_file_evidence(evidence, merge_dir); !written) {
        failure = written.error().display();
      }
    }

    if (!failure) {
      std::uint64_t total = delta->num_files();
      for (const std::string_view path : reader->paths()) {
        if (!changed_set.contains(path)) ++total;
      }

      // A path stays filename-only while no file of the new generation and no overlay entry
      // that survives the publication indexes it.
      std::optional<std::set<std::string>> filename_paths;
      if (request.discovered != nullptr) {
        std::unordered_set<std::string_view> indexed;
        indexed.reserve(total);
        for (const std::string_view path : reader->paths()) {
          if (!changed_set.contains(path)) indexed.insert(path);
        }
        for (const std::string_view path : delta->paths()) indexed.insert(path);
        for (const std::string& path : overlay_paths) {
          if (preserved.contains(path)) indexed.insert(path);
        }
        filename_paths.emplace();
        for (const std::string& path : *request.discovered) {
          if (!indexed.contains(path)) filename_paths->insert(path);
        }
      }

      delta.reset();
      reader.reset();
      outcome = publish_staged_index(state, state.index_dir, merge_dir, total, candidates,
                                     preserved, filename_paths);
      if (outcome == PublishOutcome::Published) {
        state.index.write()->overlay().clear_reconciled_paths(candidates);
        state.index_progress.store(total);
        state.index_total.store(total);
      }
    }
  }

  index_cleanup::cleanup_staging(delta_dir);
  if (outcome == PublishOutcome::BackupsKept && !failure) {
    trace("[trace] warning: preserving \"" + merge_dir.string() + "\" after rollback failure\n");
    running.reset();
    trace("[trace] warning: " + label + " delta could not be published; keeping the old index\n");
    return false;
  }
  index_cleanup::cleanup_staging(merge_dir);
  running.reset();
  if (failure) {
    trace("[trace] warning: memory-bounded " + label + " failed (" + *failure +
          "); keeping the old index\n");
    return false;
  }
  if (outcome != PublishOutcome::Published) {
    trace("[trace] warning: " + label + " delta could not be published; keeping the old index\n");
    return false;
  }
  *state.evidence.write() = std::move(evidence);
  trace("[trace] " + label + ": streamed " + std::to_string(candidates.size()) +
        " changes into the index in " +
        one_decimal(std::chrono::duration<double>(Clock::now() - start).count()) + "s\n");
  return true;
}

}  // namespace zorvid::serve
