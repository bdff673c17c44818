#include "serve_reconcile/stream_merge.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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
#include "searcher/converted_names.h"
#include "serve_extract/build_extract.h"
#include "serve_publish/filename_staging.h"
#include "serve_publish/generations.h"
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
// text itself when nothing is found: the build then finds it gone, unless the search for its
// names could not be made (`unresolved` is then set, and the file counts as unreadable).
std::vector<std::string> files_to_read(int root_fd, const fs::path& root, const std::string& path,
                                       bool& unresolved) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const std::string literal = (root / path).native();
  unresolved = false;
  if (path.find(kReplacement) == std::string::npos) {
    struct stat st {};
    if (::lstat(literal.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {literal};
  }
  std::vector<std::string> found;
  const int failed =
      root_fd >= 0 ? search::find_converted_names(root_fd, path, std::string(), found) : EBADF;
  if (found.empty()) {
    unresolved = failed != 0;
    return {literal};
  }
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

// One merge of stale changes into a new generation, as its steps: the paths to replace, the
// delta built from their files, what the delta could not read kept as it is, what was gone when
// it read dropped, the evidence of the new generation, the merge staged beside the index, and
// its publication.
class StaleMerge {
 public:
  StaleMerge(ServerState& state, zorvid_core::FileEvidence evidence,
             const StaleMergeRequest& request)
      : state_(state),
        request_(request),
        evidence_(std::move(evidence)),
        unchanged_failures_(request.unchanged_failures != nullptr ? *request.unchanged_failures
                                                                  : no_failures_),
        delta_dir_(state.index_dir / kStaleDeltaStaging),
        merge_dir_(state.index_dir / kStaleMergeStaging) {
    auto index = state_.index.read();
    reader_ = index->reader_arc();
    overlay_paths_ = index->overlay().overlay_paths();
    tombstones_ = index->overlay().tombstone_paths();
  }

  const fs::path& delta_dir() const { return delta_dir_; }
  const fs::path& merge_dir() const { return merge_dir_; }
  std::size_t changes() const { return candidates_.size(); }
  zorvid_core::FileEvidence take_evidence() { return std::move(evidence_); }

  // Every path to replace or remove, once, in the order the lists name them.
  void collect_candidates(const std::vector<std::string>& changed,
                          const std::vector<std::string>& added,
                          const std::vector<std::string>& deleted) {
    const auto take = [&](const std::string& path) {
      if (unchanged_failures_.contains(path)) return;
      if (changed_set_.insert(path).second) candidates_.push_back(path);
    };
    const std::vector<std::string>* lists[] = {&changed, &added, &deleted, &overlay_paths_,
                                               &tombstones_};
    for (const std::vector<std::string>* list : lists) {
      for (const std::string& path : *list) take(path);
    }
    if (request_.include_unstamped) {
      for (const std::string_view view : reader_->paths()) {
        const std::string path(view);
        if (!evidence_.stamps.contains(path)) take(path);
      }
    }
    preserved_ = unchanged_failures_;
  }

  // Builds the delta from the candidates' files, each read through its real name; nothing on
  // failure, with the failure noted.
  std::optional<zorvid_core::FileDeltaOutcome> build_candidates_delta() {
    std::vector<std::string> build_list;
    {
      const zorvid_core::ScopedFd root_fd(
          ::open(state_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH));
      for (const std::string& path : candidates_) {
        if (!evidence_.stamps.contains(path)) continue;
        bool unresolved = false;
        for (std::string& file : files_to_read(root_fd.get(), state_.root, path, unresolved)) {
          build_list.push_back(std::move(file));
        }
        if (unresolved) unresolved_.insert(path);
      }
    }
    auto built = build_delta(state_, delta_dir_, build_list);
    if (!built) {
      failure_ = built.error().display();
      return std::nullopt;
    }
    return std::move(*built);
  }

  // Files the delta could not read keep their current entries and are memoized as failures.
  void keep_unreadable(const zorvid_core::FileDeltaOutcome& delta_outcome) {
    {
      auto memo = state_.read_failures.write();
      for (const std::string& path : candidates_) memo->erase(path);
      const auto keep = [&](std::string path) {
        evidence_.remove(path);
        memo->insert_or_assign(path, std::nullopt);
        unreadable_.insert(std::move(path));
      };
      for (const std::string& skipped : delta_outcome.skipped) {
        keep(root_relative_text(state_.root, skipped));
      }
      for (const std::string& gone : delta_outcome.gone) {
        std::string path = root_relative_text(state_.root, gone);
        if (unresolved_.contains(path)) keep(std::move(path));
      }
      if (request_.walked != nullptr && !unreadable_.empty()) {
        for (const auto& file : *request_.walked) {
          if (!unreadable_.contains(file.path)) continue;
          memo->insert_or_assign(
              file.path, file.version.is_trusted() ? std::optional(file.version) : std::nullopt);
        }
      }
    }
    if (unreadable_.empty()) return;
    std::erase_if(candidates_, [&](const std::string& path) { return unreadable_.contains(path); });
    for (const std::string& path : unreadable_) {
      changed_set_.erase(path);
      preserved_.insert(path);
    }
    trace("[trace] " + std::to_string(unreadable_.size()) +
          " file(s) were unreadable during the delta build; preserving their current index "
          "entries and retrying after they change\n");
  }

  // Files gone by the time the delta read them are no longer in the tree: they stay candidates,
  // so the merge drops their entries (and their evidence goes with the other candidates'), and
  // they are neither memoized as failures nor listed by name.
  void drop_gone(const zorvid_core::FileDeltaOutcome& delta_outcome) {
    for (const std::string& file : delta_outcome.gone) {
      std::string path = root_relative_text(state_.root, file);
      if (!unresolved_.contains(path)) gone_.insert(std::move(path));
    }
    if (gone_.empty()) return;
    trace("[trace] " + std::to_string(gone_.size()) +
          " file(s) were gone when the delta build read them; dropping their index entries\n");
  }

  // The evidence describes the new generation: what the delta read replaces what it had.
  void update_evidence(zorvid_core::FileDeltaOutcome& delta_outcome) {
    for (const std::string& path : candidates_) evidence_.remove(path);
    for (auto& [path, id] : delta_outcome.content_ids) {
      evidence_.content_ids.insert_or_assign(path, id);
    }
    for (auto& [path, version] : delta_outcome.versions) {
      evidence_.stamps.insert_or_assign(path, zorvid_core::FileStamp{version.mtime, version.size});
      evidence_.versions.insert_or_assign(path, version);
    }
  }

  // Merges the index with the delta into the merge directory, with the visibility and the
  // evidence of the new generation; the opened delta, or nothing with the failure noted.
  std::optional<zorvid_core::IndexReader> stage_merge(std::uint64_t delta_files) {
    auto opened = zorvid_core::IndexReader::open(delta_dir_);
    if (!opened) {
      failure_ = opened.error().display();
      return std::nullopt;
    }
    if (opened->num_files() != delta_files) {
      failure_ = "delta reopened with " + std::to_string(opened->num_files()) +
                 " files after writing " + std::to_string(delta_files);
      return std::nullopt;
    }
    if (auto merged = zorvid_core::merge_index_with_delta(state_.root, merge_dir_, *reader_,
                                                          *opened, changed_set_, true);
        !merged) {
      failure_ = merged.error().display();
      return std::nullopt;
    }
    const zorvid_core::PathVisibility visibility =
        request_.visibility != nullptr ? *request_.visibility : *state_.visibility.read();
    const bool hidden_complete =
        state_.hidden_complete.load() ||
        (request_.visibility != nullptr && unreadable_.empty() && unchanged_failures_.empty());
    if (auto staged = stage_index_visibility(merge_dir_, visibility, hidden_complete); !staged) {
      failure_ = staged.error().display();
      return std::nullopt;
    }
    if (auto written = zorvid_core::write_file_evidence(evidence_, merge_dir_); !written) {
      failure_ = written.error().display();
      return std::nullopt;
    }
    return std::move(*opened);
  }

  // Publishes the staged merge; the readers of both generations are let go first.
  PublishOutcome publish(std::optional<zorvid_core::IndexReader> delta) {
    std::uint64_t total = delta->num_files();
    for (const std::string_view path : reader_->paths()) {
      if (!changed_set_.contains(path)) ++total;
    }
    std::optional<std::set<std::string>> filename_paths = filename_only_paths(*delta, total);
    delta.reset();
    reader_.reset();
    const PublishOutcome outcome = publish_staged_index(state_, state_.index_dir, merge_dir_, total,
                                                        candidates_, preserved_, filename_paths);
    if (outcome == PublishOutcome::Published) {
      state_.index.write()->overlay().clear_reconciled_paths(candidates_);
      state_.index_progress.store(total);
      state_.index_total.store(total);
    }
    return outcome;
  }

  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // A path stays filename-only while no file of the new generation and no overlay entry that
  // survives the publication indexes it.
  std::optional<std::set<std::string>> filename_only_paths(const zorvid_core::IndexReader& delta,
                                                           std::uint64_t total) const {
    if (request_.discovered == nullptr) return std::nullopt;
    std::unordered_set<std::string_view> indexed;
    indexed.reserve(total);
    for (const std::string_view path : reader_->paths()) {
      if (!changed_set_.contains(path)) indexed.insert(path);
    }
    for (const std::string_view path : delta.paths()) indexed.insert(path);
    for (const std::string& path : overlay_paths_) {
      if (preserved_.contains(path)) indexed.insert(path);
    }
    std::set<std::string> out;
    for (const std::string& path : *request_.discovered) {
      if (!indexed.contains(path) && !gone_.contains(path)) out.insert(path);
    }
    return out;
  }

  ServerState& state_;
  const StaleMergeRequest& request_;
  zorvid_core::FileEvidence evidence_;
  const zorvid_core::PathSet no_failures_;
  const zorvid_core::PathSet& unchanged_failures_;
  const fs::path delta_dir_;
  const fs::path merge_dir_;
  zorvid_core::HybridIndex::ReaderHandle reader_;
  std::vector<std::string> overlay_paths_;
  std::vector<std::string> tombstones_;
  std::vector<std::string> candidates_;
  zorvid_core::PathSet changed_set_;
  zorvid_core::PathSet preserved_;
  zorvid_core::PathSet unreadable_;
  // Candidates whose files could not be looked up by name, and the files found gone.
  zorvid_core::PathSet unresolved_;
  zorvid_core::PathSet gone_;
  std::optional<std::string> failure_;
};

}  // namespace

bool stream_merge_stale_changes(ServerState& state, const std::vector<std::string>& changed,
                                const std::vector<std::string>& added,
                                const std::vector<std::string>& deleted,
                                zorvid_core::FileEvidence evidence,
                                const StaleMergeRequest& request) {
  const ReturnFreedMemory give_back;  // declared first: runs once everything below is freed
  const std::string label(request.label);
  StaleMerge merge(state, std::move(evidence), request);
  std::optional<MergeRunning> running(std::in_place, state);
  const auto start = Clock::now();
  trace("[trace] " + label + ": building a memory-bounded delta (" +
        std::to_string(changed.size()) + " changed, " + std::to_string(added.size()) + " new, " +
        std::to_string(deleted.size()) + " deleted)...\n");
  if (!state.served_dirs.still_in_place()) return false;
  index_cleanup::cleanup_staging(merge.delta_dir());
  index_cleanup::cleanup_staging(merge.merge_dir());

  merge.collect_candidates(changed, added, deleted);
  PublishOutcome outcome = PublishOutcome::NotPublished;
  if (auto delta_outcome = merge.build_candidates_delta()) {
    merge.keep_unreadable(*delta_outcome);
    merge.drop_gone(*delta_outcome);
    merge.update_evidence(*delta_outcome);
    if (auto delta = merge.stage_merge(delta_outcome->num_files)) {
      outcome = merge.publish(std::move(delta));
    }
  }

  index_cleanup::cleanup_staging(merge.delta_dir());
  const std::optional<std::string>& failure = merge.failure();
  if (outcome == PublishOutcome::BackupsKept && !failure) {
    trace("[trace] warning: preserving \"" + merge.merge_dir().string() +
          "\" after rollback failure\n");
    running.reset();
    trace("[trace] warning: " + label + " delta could not be published; keeping the old index\n");
    return false;
  }
  index_cleanup::cleanup_staging(merge.merge_dir());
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
  *state.evidence.write() = merge.take_evidence();
  trace("[trace] " + label + ": streamed " + std::to_string(merge.changes()) +
        " changes into the index in " +
        one_decimal(std::chrono::duration<double>(Clock::now() - start).count()) + "s\n");
  return true;
}

}  // namespace zorvid::serve
