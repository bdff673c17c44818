#include "serve_build/reload.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_pool.h"
#include "index/builder.h"
#include "index/evidence.h"
#include "index/meta.h"
#include "index/path_index.h"
#include "serve_build/catch_up.h"
#include "serve_events/fs_events.h"
#include "serve_events/watcher.h"
#include "serve_extract/build_extract.h"
#include "serve_protocol/protocol.h"
#include "serve_publish/generations.h"
#include "serve_publish/publication.h"
#include "serve_publish/reader_reopen.h"
#include "serve_reconcile/reconcile.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kReloadArenaBytes = std::uint64_t{64} << 20;
constexpr const char* kPublicationFailed = "rebuild publication failed";

std::mutex g_hook_mutex;
ReloadTestHook g_hook;

void run_test_hook(ReloadStep step, const fs::path& staging) {
  ReloadTestHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(step, staging);
}

void schedule_ignore_refresh_if_dirty(ServerState& state) {
  if (state.ignore_refresh_requested.load() && state.schedule_ignore_rules_refresh) {
    state.schedule_ignore_rules_refresh();
  }
}

// Clears `indexing` when it goes out of scope, on every way out (an exception included);
// declared after the guards it must precede in releasing.
class IndexingCleared {
 public:
  explicit IndexingCleared(ServerState& state) : state_(state) {}
  IndexingCleared(const IndexingCleared&) = delete;
  IndexingCleared& operator=(const IndexingCleared&) = delete;
  ~IndexingCleared() { state_.indexing.store(false); }

 private:
  ServerState& state_;
};

class Reload {
 public:
  explicit Reload(ServerState& state)
      : state_(state),
        root_(state.root),
        index_dir_(state.index_dir),
        staging_(state.index_dir / kReloadStagingDir) {}

  // The build and the publication. The caller holds stale_check_lock and refresh_gate for
  // writing and has set `indexing`. Answers the error text of a failed reload.
  std::optional<std::string> rebuild_and_publish() {
    // No tree but the server's own is read, and no index directory but its own is written.
    if (!state_.served_dirs.still_in_place()) {
      return state_.served_dirs.lost_reason().value_or(kPublicationFailed);
    }
    const zorvid_core::IgnoreCaseLayer layer = frozen_tracked_membership(state_.no_ignore, root_);
    index_cleanup::cleanup_staging(staging_);
    run_test_hook(ReloadStep::BeforeBuild, staging_);
    auto outcome = build(layer);
    if (!outcome) {
      index_cleanup::cleanup_staging(staging_);
      return "rebuild failed: " + outcome.error().display();
    }
    run_test_hook(ReloadStep::Built, staging_);
    hold_build_for_tests();
    const std::uint64_t num_files = outcome->num_files;

    // The watcher records changes instead of applying them until the generation is in place.
    auto deferred = state_.deferred_events.lock();
    const IndexingCleared cleared(state_);

    // The builder hands back its own copy of what it wrote as filestamps.json: reading the
    // file back would parse tens of MiB of JSON on a large tree. Each stamp was confirmed
    // unchanged across the build's read of its file, so the catch-up stale check that follows
    // re-reads exactly the files changed since; without stamps it would read the whole tree
    // again into the overlay.
    zorvid_core::FileEvidence evidence = std::move(outcome->evidence);
    if (state_.refresh_enabled) {
      evidence = withhold_evidence_for_deferred_snapshot(
          root_, std::move(evidence), deferred->has_value() ? &**deferred : nullptr);
    }
    // Staged again: the generation moved into place carries the stamps the server installs.
    if (auto written = zorvid_core::write_file_evidence(evidence, staging_); !written) {
      index_cleanup::cleanup_staging(staging_);
      return "could not stage rebuild stamps: " + written.error().display();
    }

    auto meta = zorvid_core::IndexMeta::load(staging_);
    if (!meta) {
      trace("[trace] warning: could not read reloaded coverage: " + meta.error().display() + "\n");
      index_cleanup::cleanup_staging(staging_);
      return kPublicationFailed;
    }
    std::set<std::string> extra_paths;
    if (auto read = zorvid_core::read_extra_paths(staging_); !read) {
      trace("[trace] warning: reloaded filename index failed to open: " + read.error().display() +
            "\n");
      index_cleanup::cleanup_staging(staging_);
      return kPublicationFailed;
    } else if (!*read) {
      trace("[trace] warning: reloaded index has no filename sidecar\n");
      index_cleanup::cleanup_staging(staging_);
      return kPublicationFailed;
    } else {
      extra_paths.insert(std::make_move_iterator((*read)->begin()),
                         std::make_move_iterator((*read)->end()));
    }

    if (!publish(num_files, *meta, std::move(extra_paths))) return kPublicationFailed;

    forget_recent_reindexes();
    state_.index_progress.store(num_files);
    state_.index_total.store(num_files);
    *state_.evidence.write() = std::move(evidence);
    if (!state_.no_ignore) {
      watch_sync_ =
          publish_collected_ignore_matcher(state_, root_, outcome->gitignore_files,
                                           outcome->dot_ignore_files, outcome->repo_roots, layer);
    }
    membership_changed_ = tracked_membership_changed(state_);
    return std::nullopt;
  }

  bool membership_changed() const { return membership_changed_; }
  // The directories the new ignore rules had the watcher newly subscribe.
  std::vector<fs::path> take_new_watch_dirs() { return std::move(watch_sync_.added); }

 private:
  zorvid_core::Result<zorvid_core::BuildOutcome> build(const zorvid_core::IgnoreCaseLayer& layer) {
    zorvid_core::BuildOptions options;
    options.max_filesize = state_.max_filesize;
    options.exclude_dir_names = state_.exclude;
    options.skip_paths = {index_dir_.native()};
    options.buffer_bytes = kReloadArenaBytes;
    options.hidden = true;
    options.no_ignore = state_.no_ignore;
    options.no_require_git = state_.no_require_git;
    options.collect_ignore_files = !state_.no_ignore;
    options.keep_evidence = true;
    options.strategy = zorvid_core::IndexStrategy::External;
    std::optional<zorvid_core::ThreadPool> pool;
    try {
      pool.emplace(std::max(1U, state_.index_threads), "zorvid-index-");
    } catch (const std::exception&) {
      pool.reset();  // the process-wide pool does the work
    }
    std::optional<zorvid_core::PoolScope> scope;
    if (pool) scope.emplace(*pool);
    return zorvid_core::build_index_with_options_and_ignorecase(root_, staging_, options, layer);
  }

  // Moves the staged generation into place under publish_lock, opens it and installs it with
  // an empty overlay and cache. False when the previous generation stays published.
  bool publish(std::uint64_t num_files, const zorvid_core::IndexMeta& meta,
               std::set<std::string> extra_paths) {
    auto publishing = state_.publish_lock.lock();
    if (!state_.served_dirs.still_in_place()) return false;
    if (!recover_interrupted_publications(index_dir_)) {
      trace(
          "[trace] warning: reload move failed: an earlier interrupted publication could not "
          "be undone\n");
      return false;
    }
    auto moved = move_staged_files(staging_, index_dir_);
    if (!moved) {
      // Left in place; the next reload removes it before it builds.
      trace("[trace] warning: reload move failed: " + moved.error().text() + "\n");
      return false;
    }
    StagedFileMove& move = *moved;

    auto reader = open_published_reader(index_dir_, num_files);
    if (!reader) {
      if (auto error = move.rollback()) {
        trace("[trace] preserving index publication backups in " + move.backup().dir.string() +
              "\n");
        trace("[trace] warning: failed to roll back reload publication: " + error->text + "\n");
      } else {
        index_cleanup::cleanup_staging(staging_);
      }
      return false;
    }
    const std::uint64_t files = reader->num_files;
    const std::uint64_t trigrams = reader->num_entries;

    {
      auto index = state_.index.write();
      *state_.visibility.write() = meta.visibility;
      state_.hidden_complete.store(meta.hidden_complete);
      *state_.extra_paths.write() = std::move(extra_paths);
      state_.filename_index_ready.store(true);
      state_.filename_index_dirty.store(false);
      auto cache = state_.content_cache.write();
      index->swap_reader(std::move(reader->reader));
      zorvid_core::LiveIndex& overlay = index->overlay();
      std::vector<std::string> paths = overlay.overlay_paths();
      std::vector<std::string> tombstones = overlay.tombstone_paths();
      paths.insert(paths.end(), std::make_move_iterator(tombstones.begin()),
                   std::make_move_iterator(tombstones.end()));
      overlay.clear_reconciled_paths(paths);
      overlay.reset_mutation_count();
      cache->entries.clear();
      cache->total_bytes = 0;
      state_.content_cache_generation.fetch_add(1);
    }

    if (auto error = move.commit()) {
      trace("[trace] warning: index reloaded but backups remain in " + move.backup().dir.string() +
            ": " + error->text + "\n");
    }
    index_cleanup::cleanup_retired(index_dir_);
    trace("[trace] reload: reader reopened (" + std::to_string(files) + " files, " +
          std::to_string(trigrams) + " trigrams), overlay and cache cleared\n");
    index_cleanup::cleanup_staging(staging_);
    return true;
  }

  // Their overlay ids named entries of the overlay just emptied.
  void forget_recent_reindexes() {
    auto recent = state_.recent_reindex.lock();
    recent->entries.clear();
    recent->total_bytes = 0;
  }

  ServerState& state_;
  const fs::path root_;
  const fs::path index_dir_;
  const fs::path staging_;
  bool membership_changed_ = false;
  WatchSync watch_sync_;
};

}  // namespace

std::string handle_reload(const std::optional<nlohmann::json>& id,
                          const std::shared_ptr<ServerState>& shared) {
  ServerState& state = *shared;
  while (state.indexing.load() || state.merge_running.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const ReturnFreedMemory give_back;  // declared before the reload: runs once it is freed
  Reload reload(state);
  std::optional<std::string> failure;
  std::chrono::system_clock::time_point build_start;
  {
    auto reconciling = state.stale_check_lock.lock();
    auto gate = state.refresh_gate.write();
    {
      auto deferred = state.deferred_events.lock();
      state.indexing.store(true);
    }
    const IndexingCleared cleared(state);
    build_start = std::chrono::system_clock::now();
    failure = reload.rebuild_and_publish();
  }
  // What the watcher recorded instead of applying while the reload held the index is applied
  // now, before the answer, whether or not the reload succeeded: a failed reload leaves the
  // previous generation in use, which lacks those changes just the same.
  replay_deferred_events(shared, state.root);
  schedule_ignore_refresh_if_dirty(state);
  if (failure) return json_rpc_error(id, kReloadFailed, *failure);

  bool membership_changed = reload.membership_changed();
  // Without a native watcher nothing recorded the changes made while the build read the tree:
  // one full stale check finds them.
  if (!state.refresh_enabled || state.refresh.polling->load()) {
    // The evidence just installed is the whole of what the new generation's stamps hold.
    if (!catch_up_unwatched_build(state, state.root, state.index_dir, true)) {
      if (membership_changed) retry_after_tracked_membership_change(state);
      owe_coverage_check(state);
      return json_rpc_error(id, kReloadFailed,
                            "rebuild catch-up did not complete; reload was not authoritative");
    }
    membership_changed = tracked_membership_changed(state);
  } else {
    // Files written into directories while their watches were being added are found by
    // rechecking those directories (and the root) for changes since the build began.
    spawn_recovery_scan(shared, state.root, reload.take_new_watch_dirs(), build_start);
  }
  if (membership_changed) retry_after_tracked_membership_change(state);
  owe_coverage_check(state);
  return json_rpc_result(id, nlohmann::json{{"status", "reloaded"}});
}

void set_reload_test_hook(ReloadTestHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

}  // namespace zorvid::serve
