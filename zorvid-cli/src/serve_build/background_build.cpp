#include "serve_build/background_build.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_pool.h"
#include "discovery/walker.h"
#include "index/builder.h"
#include "index/evidence.h"
#include "index/hybrid.h"
#include "index/meta.h"
#include "index/path_index.h"
#include "serve_build/catch_up.h"
#include "serve_build/overlay_flush.h"
#include "serve_events/watcher.h"
#include "serve_extract/build_extract.h"
#include "serve_publish/filename_index.h"
#include "serve_publish/publication.h"
#include "serve_publish/reader_reopen.h"
#include "serve_reconcile/reconcile.h"
#include "serve_reconcile/stale_check.h"
#include "serve_state/trace.h"
#include "sys/elapsed.h"
#include "sys/mem.h"

namespace zorvid::serve {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkFiles = 500;
constexpr std::uint64_t kProgressEvery = 5000;
constexpr std::uint64_t kBootstrapArenaBytes = std::uint64_t{64} << 20;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The seed of a build: what the published index holds already.
struct Seed {
  zorvid_core::PathSet paths;
  std::unordered_map<std::string, zorvid_core::ContentId> content_ids;
  std::unordered_map<std::string, zorvid_core::FileVersion> versions;
};

// Replaces the server's whole index value with a freshly opened one, under the write lock of
// `index` (whose HybridIndex cannot be assigned, so it is rebuilt in place).
void replace_index(zorvid_core::HybridIndex& slot, zorvid_core::HybridIndex opened) {
  std::destroy_at(&slot);
  std::construct_at(&slot, std::move(opened));
}

void forget_recent_reindexes(ServerState& state) {
  auto recent = state.recent_reindex.lock();
  recent->entries.clear();
  recent->total_bytes = 0;
}

class Build {
 public:
  Build(std::shared_ptr<ServerState> state, fs::path root, fs::path index_dir)
      : state_(std::move(state)), root_(std::move(root)), index_dir_(std::move(index_dir)) {}

  void run() {
    started_ = Clock::now();
    since_ = std::chrono::system_clock::now();
    trace("[trace] background indexing started...\n");
    {
      auto index = state_->index.read();
      seed_.paths = index->reader_paths();
    }
    if (!seed_.paths.empty()) {
      trace("[trace] seeding from existing index (" + std::to_string(seed_.paths.size()) +
            " files already indexed)\n");
      auto evidence = state_->evidence.read();
      for (const auto& [path, id] : evidence->content_ids) {
        if (seed_.paths.contains(path)) seed_.content_ids.emplace(path, id);
      }
      for (const auto& [path, version] : evidence->versions) {
        if (seed_.paths.contains(path)) seed_.versions.emplace(path, version);
      }
    }
    try {
      pool_.emplace(std::max(1U, state_->index_threads), "zorvid-index-");
    } catch (const std::exception&) {
      pool_.reset();  // the process-wide pool does the work
    }
    if (seed_.paths.empty() && bootstrap()) return;
    in_heap_build();
  }

 private:
  // The external bootstrap; false when the build must fall back to the in-heap road (the index
  // directory then holds an empty index again).
  bool bootstrap() {
    const auto bootstrap_start = Clock::now();
    const zorvid_core::IgnoreCaseLayer layer = frozen_tracked_membership(state_->no_ignore, root_);
    trace("[trace] bootstrapping index with the external merge sort (memory-bounded)...\n");
    // Without its sampler thread the build only goes without the peak figure.
    std::optional<mem::PrivatePeakSampler> sampler;
    if (auto started = mem::PrivatePeakSampler::start()) sampler.emplace(std::move(*started));
    auto fall_back = [&](bool reset) {
      if (reset) reset_to_empty_index(*state_);
      sampler.reset();
      return false;
    };

    zorvid_core::BuildOptions options;
    options.max_filesize = state_->max_filesize;
    options.exclude_dir_names = state_->exclude;
    options.skip_paths = {index_dir_.native()};
    options.buffer_bytes = kBootstrapArenaBytes;
    options.hidden = true;
    options.no_ignore = state_->no_ignore;
    options.no_require_git = state_->no_require_git;
    options.collect_ignore_files = true;
    options.keep_evidence = true;
    options.strategy = zorvid_core::IndexStrategy::External;
    // The bootstrap writes straight into the index directory: not while that cannot be checked
    // (the in-heap road publishes through the checked publication instead).
    const ServedDirs::Placement before = state_->served_dirs.check();
    if (before == ServedDirs::Placement::Lost) return true;
    if (before == ServedDirs::Placement::Unreachable) return fall_back(false);
    zorvid_core::Result<zorvid_core::BuildOutcome> outcome = [&] {
      std::optional<zorvid_core::PoolScope> scope;
      if (pool_) scope.emplace(*pool_);
      return zorvid_core::build_index_with_options_and_ignorecase(root_, index_dir_, options,
                                                                  layer);
    }();
    if (!outcome) {
      trace("[trace] warning: external bootstrap build failed (" + outcome.error().display() +
            "); falling back to the in-heap build\n");
      return fall_back(true);
    }
    auto meta = zorvid_core::IndexMeta::load(index_dir_);
    if (!meta) {
      trace("[trace] warning: bootstrapped coverage failed to load: " + meta.error().display() +
            "\n");
      return fall_back(true);
    }
    hold_build_for_tests();
    // Built into a directory that is no longer the server's own: nothing more is done there,
    // and the server is stopping. One that cannot be checked now is not installed from.
    const ServedDirs::Placement built = state_->served_dirs.check();
    if (built == ServedDirs::Placement::Lost) return true;
    if (built == ServedDirs::Placement::Unreachable) return fall_back(true);

    std::size_t num_files = 0;
    std::optional<zorvid_core::Error> open_failure;
    {
      auto gate = state_->refresh_gate.write();
      auto opened = zorvid_core::HybridIndex::open(index_dir_, root_);
      if (!opened) open_failure = opened.error();
      if (opened) install(std::move(*opened), *meta, *outcome, layer, num_files);
    }
    if (open_failure) {
      trace("[trace] warning: bootstrapped index failed to open (" + open_failure->display() +
            "); falling back to the in-heap build\n");
      return fall_back(true);
    }

    if (state_->refresh_enabled) {
      // A server that keeps its index current reconciles as soon as the build is over; a
      // native watcher replays what it saw during the build and rechecks its new directories.
      state_->indexing.store(false);
      spawn_recovery_scan(state_, root_, std::move(watch_sync_.added), since_);
    } else if (!catch_up_unwatched_build(*state_, root_, index_dir_, true)) {
      trace(
          "[trace] warning: unwatched bootstrap catch-up was incomplete; falling back to the "
          "in-heap build\n");
      return fall_back(true);
    } else {
      state_->indexing.store(false);
    }
    if (tracked_membership_changed(*state_)) retry_after_tracked_membership_change(*state_);

    // The sampler is stopped after the line: stopping waits out its sleep between two samples
    // and takes no last one, so the figure is the same either way.
    const std::string seconds = one_decimal(seconds_since(bootstrap_start));
    if (auto peak = mem::format_peak_memory()) {
      trace("[trace] bootstrap complete: " + std::to_string(num_files) + " files indexed in " +
            seconds + "s (peak memory " + *peak + ")\n");
    } else {
      trace("[trace] bootstrap complete: " + std::to_string(num_files) + " files indexed in " +
            seconds + "s\n");
    }
    sampler.reset();
    owe_coverage_check(*state_);
    schedule_ignore_refresh_if_dirty();
    return true;
  }

  // An ignore-rules refresh asked for while the build ran (a rules file changed, or its own
  // catch-up was incomplete) runs once the build is over.
  void schedule_ignore_refresh_if_dirty() {
    if (state_->ignore_refresh_requested.load() && state_->schedule_ignore_rules_refresh) {
      state_->schedule_ignore_rules_refresh();
    }
  }

  // Installs the bootstrapped generation as the server's index, with its visibility, filename
  // paths, evidence and ignore matcher. The caller holds refresh_gate for writing.
  void install(zorvid_core::HybridIndex opened, const zorvid_core::IndexMeta& meta,
               zorvid_core::BuildOutcome& outcome, const zorvid_core::IgnoreCaseLayer& layer,
               std::size_t& num_files) {
    num_files = opened.num_files();
    std::optional<std::set<std::string>> extra;
    if (auto read = zorvid_core::read_extra_paths(index_dir_); !read) {
      trace("[trace] warning: bootstrapped filename index failed to load: " +
            read.error().display() + "\n");
    } else if (!*read) {
      trace("[trace] warning: bootstrapped index has no filename sidecar\n");
    } else {
      extra.emplace((*read)->begin(), (*read)->end());
    }
    {
      auto index = state_->index.write();
      *state_->visibility.write() = meta.visibility;
      auto extra_paths = state_->extra_paths.write();
      auto cache = state_->content_cache.write();
      replace_index(*index, std::move(opened));
      state_->hidden_complete.store(meta.complete && meta.hidden_complete);
      forget_recent_reindexes(*state_);
      if (extra) {
        *extra_paths = std::move(*extra);
        state_->filename_index_ready.store(true);
        state_->filename_index_dirty.store(false);
      }
      cache->entries.clear();
      cache->total_bytes = 0;
      state_->content_cache_generation.fetch_add(1);
    }
    state_->index_progress.store(num_files);
    state_->index_total.store(num_files);

    // The builder's evidence holds, per file, the version confirmed unchanged across its read,
    // so the catch-up below re-reads exactly the files that changed since; a watching server
    // also withholds what its watcher saw change during the build. It is the builder's own copy
    // of what it wrote as filestamps.json: reading the file back would parse tens of MiB of JSON
    // into a document many times that size, the largest allocation of the whole bootstrap.
    zorvid_core::FileEvidence evidence = std::move(outcome.evidence);
    if (state_->refresh_enabled) {
      evidence = withhold_evidence_for_deferred(*state_, root_, std::move(evidence));
    }
    *state_->evidence.write() = std::move(evidence);

    // A server without watcher runs the catch-up next, whose stale check walks the tree again and
    // publishes the matcher of the ignore files it finds then; a matcher built here would be
    // replaced before anything could use it (searches and listings wait for the end of
    // `indexing`).
    if (!state_->no_ignore && state_->refresh_enabled) {
      const auto matcher_start = Clock::now();
      watch_sync_ =
          publish_collected_ignore_matcher(*state_, root_, outcome.gitignore_files,
                                           outcome.dot_ignore_files, outcome.repo_roots, layer);
      const bool has_matcher = state_->ignore_matcher.read()->has_value();
      trace("[trace] gitignore matcher built from " +
            std::to_string(outcome.gitignore_files.size()) + " file(s) in " +
            one_decimal(millis_since(matcher_start)) + "ms" +
            (has_matcher ? "" : " (no rules found)") + "\n");
    }
  }

  void in_heap_build() {
    // Walk and new files.
    const auto walk_start = Clock::now();
    const zorvid_core::IgnoreCaseLayer layer = frozen_tracked_membership(state_->no_ignore, root_);
    zorvid_core::WalkOptions options;
    options.max_filesize = state_->max_filesize;
    options.exclude_dir_names = state_->exclude;
    options.skip_paths = {index_dir_.native()};
    options.hidden = true;
    options.no_ignore = state_->no_ignore;
    options.no_require_git = state_->no_require_git;
    options.collect_visibility = true;
    zorvid_core::WalkResult walk =
        zorvid_core::walk_dir_with_ignorecase(root_.native(), options, layer);
    record_unreadable(*state_, walk.failures);
    if (!state_->no_ignore) {
      const auto matcher_start = Clock::now();
      watch_sync_ = publish_collected_ignore_matcher(*state_, root_, walk.gitignore_files,
                                                     walk.dot_ignore_files, walk.repo_roots, layer);
      const bool has_matcher = state_->ignore_matcher.read()->has_value();
      trace("[trace] gitignore matcher built from index walk in " +
            one_decimal(millis_since(matcher_start)) + "ms (" +
            std::to_string(walk.gitignore_files.size()) + " .gitignore + " +
            std::to_string(walk.dot_ignore_files.size()) + " .ignore files" +
            (has_matcher ? "" : ", no rules found") + ")\n");
    }
    std::vector<std::string> new_files;
    for (const std::string& file : walk.files) {
      if (!seed_.paths.contains(root_relative_text(root_, file))) new_files.push_back(file);
    }
    const std::uint64_t seeded = seed_.paths.size();
    state_->index_progress.store(seeded);
    state_->index_total.store(seeded + new_files.size());
    trace("[trace] walk complete: " + std::to_string(new_files.size()) + " new files to index (" +
          std::to_string(seeded) + " already indexed, " + std::to_string(walk.binary_skipped) +
          " binary skipped, " + std::to_string(walk.too_large) + " too large, " +
          std::to_string(walk.errors) + " errors) in " + one_decimal(millis_since(walk_start)) +
          "ms\n");
    if (pool_) {
      trace("[trace] indexing with " + std::to_string(state_->index_threads) +
            " worker thread(s)\n");
    }
    zorvid_core::ThreadPool& pool = pool_ ? *pool_ : zorvid_core::ThreadPool::current();

    // Chunks: read in parallel, insert in order.
    std::unordered_map<std::string, zorvid_core::FileVersion> versions = seed_.versions;
    std::unordered_map<std::string, zorvid_core::ContentId> content_ids = seed_.content_ids;
    std::uint32_t flushes = 0;
    // Postings put into the overlay since it was last flushed.
    std::uint64_t overlay_postings = 0;
    using Outcome = zorvid_core::Expected<OverlayExtraction, std::string>;
    for (std::size_t first = 0, chunk = 0; first < new_files.size();
         first += kChunkFiles, ++chunk) {
      const std::size_t count = std::min(kChunkFiles, new_files.size() - first);
      std::vector<std::optional<Outcome>> outcomes(count);
      pool.parallel_for(count, [&](std::size_t i) {
        // An exception of one extraction (an allocation failure) leaves that file out as a
        // failed read does; the stale check after the build reads it again.
        try {
          outcomes[i].emplace(
              extract_for_overlay(root_, new_files[first + i], state_->max_filesize));
        } catch (...) {
          outcomes[i].emplace(zorvid_core::unexpected(
              zorvid_core::error_of_current_exception("indexing the file").display()));
        }
      });
      {
        auto index = state_->index.write();
        for (std::size_t i = 0; i < count; ++i) {
          Outcome& outcome = *outcomes[i];
          if (!outcome) {
            trace("[trace] warning: could not index " + new_files[first + i] + ": " +
                  outcome.error() + "\n");
            continue;
          }
          versions.insert_or_assign(outcome->path, outcome->version);
          if (outcome->binary) continue;
          index->overlay().upsert_file_with_trigrams(outcome->path, outcome->trigrams);
          overlay_postings += outcome->trigrams.size();
          content_ids.insert_or_assign(outcome->path, *outcome->content_id);
        }
      }
      const std::uint64_t progress =
          seeded + std::min<std::uint64_t>((chunk + 1) * kChunkFiles, new_files.size());
      state_->index_progress.store(progress);
      if (progress % kProgressEvery < kChunkFiles) {
        trace("[trace] indexing progress: ~" + std::to_string(progress) + "/" +
              std::to_string(state_->index_total.load()) + " files (" +
              one_decimal(seconds_since(started_)) + "s elapsed)\n");
      }
      // A flush first copies the overlay into its on-disk form, a 4-byte position per posting,
      // so it needs that much more memory while it runs. The copy is counted as in use here,
      // so a flush starts while it still fits under the cap and the peak stays within the cap
      // plus one chunk's growth. (Memory freed by a flush is mostly kept by the allocator and
      // refilled by the overlay without growing the process, so the measure alone cannot
      // tell how large the overlay has grown again.)
      const std::optional<std::uint64_t> measured = mem::budgeted_memory_bytes();
      const std::optional<std::uint64_t> in_use =
          measured
              ? std::optional<std::uint64_t>(*measured + overlay_postings * sizeof(std::uint32_t))
              : std::nullopt;
      if (in_use && *in_use > state_->memory_cap) {
        trace("[trace] memory cap reached (" + std::to_string(*in_use >> 20) + " MB in use > " +
              std::to_string(state_->memory_cap >> 20) +
              " MB cap) — flushing overlay to disk to reclaim memory and continuing\n");
        bool flushed = false;
        {
          auto gate = state_->refresh_gate.write();
          flushed = flush_append_only_overlay_locked(*state_, index_dir_, false, nullptr);
        }
        if (!flushed) {
          trace(
              "[trace] warning: incremental flush did not reclaim memory; continuing (build may "
              "still exceed the budget)\n");
        } else {
          ++flushes;
          state_->index.write()->overlay().shrink_to_fit();
          overlay_postings = 0;
        }
      }
    }
    trace("[trace] background indexing complete: " + std::to_string(seeded + new_files.size()) +
          " total files (" + std::to_string(new_files.size()) + " new, " + std::to_string(seeded) +
          " seeded, " + std::to_string(flushes) + " incremental flushes) in " +
          one_decimal(seconds_since(started_)) + "s\n");
    hold_build_for_tests();
    finish_in_heap(walk, versions, content_ids);
  }

  // Final walk, visibility and evidence of the in-heap build, then the catch-up.
  void finish_in_heap(const zorvid_core::WalkResult& first_walk,
                      const std::unordered_map<std::string, zorvid_core::FileVersion>& versions,
                      const std::unordered_map<std::string, zorvid_core::ContentId>& content_ids) {
    zorvid_core::MetaWalkOptions options;
    options.max_filesize = state_->max_filesize;
    options.exclude_dir_names = state_->exclude;
    options.skip_paths = {index_dir_.native()};
    options.no_ignore = state_->no_ignore;
    options.no_require_git = state_->no_require_git;
    const zorvid_core::MetaWalkResult final_walk =
        zorvid_core::walk_file_metadata(root_.native(), options);
    const zorvid_core::PathVisibility& visibility =
        final_walk.errors == 0 ? final_walk.visibility : first_walk.visibility;
    const std::optional<std::vector<std::string>> membership =
        in_heap_filename_membership(root_, first_walk, final_walk);

    // What the index now holds, plus the files read but found binary.
    zorvid_core::PathSet members;
    {
      auto index = state_->index.read();
      members = index->reader_paths();
      for (std::string& path : index->overlay().overlay_paths()) members.insert(std::move(path));
    }
    for (const auto& [path, version] : versions) {
      if (!content_ids.contains(path)) members.insert(path);
    }
    // Each file keeps the stamp and version of what the build read, so a file changed since
    // differs from its evidence at the next stale check.
    zorvid_core::FileEvidence evidence;
    for (const auto& file : final_walk.files) {
      if (!members.contains(file.path)) continue;
      const auto version = versions.find(file.path);
      if (version == versions.end()) continue;
      const zorvid_core::FileStamp stamp{version->second.mtime, version->second.size};
      evidence.stamps.emplace(file.path, stamp);
      if (version->second.is_trusted()) evidence.versions.emplace(file.path, version->second);
      if (auto id = content_ids.find(file.path); id != content_ids.end()) {
        evidence.content_ids.emplace(file.path, id->second);
      }
    }

    bool final_flushed = false;
    {
      auto gate = state_->refresh_gate.write();
      state_->hidden_complete.store(false);
      if (membership) {
        replace_filename_extra_paths(*state_, *membership, visibility);
      } else {
        *state_->visibility.write() = visibility;
      }
      state_->merge_running.store(true);
      if (state_->refresh_enabled) {
        evidence = withhold_evidence_for_deferred(*state_, root_, std::move(evidence));
      }
      *state_->evidence.write() = std::move(evidence);
      // Everything read is in the overlay and queryable: a server that keeps its index current
      // answers from here on while the generation is written (events wait for the gate).
      if (state_->refresh_enabled) state_->indexing.store(false);
      trace("[trace] persisting final index to disk...\n");
      {
        auto installed = state_->evidence.read();
        final_flushed = flush_append_only_overlay_locked(*state_, index_dir_, true, &*installed);
      }
      state_->merge_running.store(false);
    }
    if (!catch_up_unwatched_build(*state_, root_, index_dir_)) {
      state_->ignore_refresh_requested.store(true);
      trace(
          "[trace] warning: background-build catch-up was incomplete; hidden searches will "
          "scan until coverage is established\n");
    }
    state_->indexing.store(false);
    if (state_->refresh_enabled) {
      spawn_recovery_scan(state_, root_, std::move(watch_sync_.added), since_);
    }
    if (final_flushed) state_->index.write()->overlay().shrink_to_fit();
    if (tracked_membership_changed(*state_)) retry_after_tracked_membership_change(*state_);
    owe_coverage_check(*state_);
    schedule_ignore_refresh_if_dirty();
  }

  std::shared_ptr<ServerState> state_;
  const fs::path root_;
  const fs::path index_dir_;
  Clock::time_point started_;
  // When the build began, and what the watch registrations gained once its ignore rules were
  // known: the recovery scan after the build rechecks those directories from then on.
  std::chrono::system_clock::time_point since_;
  WatchSync watch_sync_;
  Seed seed_;
  std::optional<zorvid_core::ThreadPool> pool_;
};

}  // namespace

std::optional<std::vector<std::string>> in_heap_filename_membership(
    const fs::path& root, const zorvid_core::WalkResult& first_walk,
    const zorvid_core::MetaWalkResult& final_walk) {
  if (final_walk.errors == 0) return final_walk.all_paths;
  std::optional<std::vector<std::string>> membership;
  if (first_walk.errors == 0) {
    membership.emplace();
    membership->reserve(first_walk.all_files.size());
    for (const std::string& path : first_walk.all_files) {
      membership->push_back(root_relative_text(root, path));
    }
    trace("[trace] warning: final metadata walk could not inspect " +
          std::to_string(final_walk.errors) +
          " filesystem entries; preserving filename membership from the initial walk\n");
  } else {
    trace(
        "[trace] warning: neither background-build walk established complete filename "
        "membership; leaving the prior filename membership unchanged\n");
  }
  return membership;
}

void background_index_build(std::shared_ptr<ServerState> state, fs::path root,
                            fs::path index_dir) noexcept {
  const ReturnFreedMemory give_back;  // declared first: runs once the build's buffers are freed
  try {
    Build(std::move(state), std::move(root), std::move(index_dir)).run();
  } catch (const std::exception& e) {
    trace(std::string("[trace] warning: background index build failed: ") + e.what() + "\n");
  } catch (...) {
    trace("[trace] warning: background index build failed\n");
  }
}

}  // namespace zorvid::serve
