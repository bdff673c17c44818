/*
 * Runs the periodic save: the loop sleeps, then calls one cycle, which leaves early unless a save
 * is due. A cycle holds publish_lock only for the directory check and the cleanup, then decides
 * from flags and the mutation count, and takes refresh_gate just for the save. The loop owns
 * last_save and only a successful save moves it, so after a failed or throwing cycle the idle time
 * keeps growing and a later cycle tries again.
 */
#include "serve_reconcile/auto_save.h"

#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "index/evidence.h"
#include "serve_publish/filename_index.h"
#include "serve_publish/generations.h"
#include "serve_reconcile/stream_merge.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

using Clock = std::chrono::steady_clock;

bool auto_save_due(std::uint32_t mutations, std::uint32_t threshold, bool forced,
                   Clock::duration since_last_save) {
  if (forced || mutations >= threshold) return true;
  // The cast drops fractions: 599.9 s counts as 599 and is not yet due.
  return mutations != 0 &&
         std::chrono::duration_cast<std::chrono::seconds>(since_last_save) >= kAutoSaveIdleSave;
}

AutoSaveCycle auto_save_cycle(ServerState& state, Clock::time_point& last_save) {
  {
    auto publishing = state.publish_lock.lock();
    // Each cycle also notices a root or index directory replaced under an idle server.
    if (!state.served_dirs.still_in_place()) return AutoSaveCycle::Skipped;
    index_cleanup::cleanup_retired(state.index_dir);
  }
  if (state.indexing.load() || state.merge_running.load()) return AutoSaveCycle::Skipped;
  const std::uint32_t mutations = state.index.read()->overlay().mutation_count();
  const bool forced = state.filename_index_ready.load() && state.filename_index_dirty.load();
  if (!auto_save_due(mutations, state.auto_save_mutations, forced, Clock::now() - last_save)) {
    return AutoSaveCycle::Skipped;
  }

  const auto start = Clock::now();
  trace("[trace] auto-save: " + std::to_string(mutations) +
        " content mutations, filename index dirty=" + (forced ? "true" : "false") +
        ", saving...\n");
  // Stays true if neither branch below finds work once the gate is held; such a cycle counts as
  // saved and moves last_save.
  bool saved = true;
  {
    auto gate = state.refresh_gate.write();
    bool overlay_live = false;
    {
      // Looked up again under the gate, since the overlay may have changed after the mutation
      // count was read without it.
      auto index = state.index.read();
      overlay_live = index->overlay().num_files() != 0 || index->overlay().num_tombstones() != 0;
    }
    if (overlay_live) {
      zorvid_core::FileEvidence evidence = *state.evidence.read();
      saved =
          stream_merge_stale_changes(state, {}, {}, {}, std::move(evidence), StaleMergeRequest{});
    } else if (state.filename_index_ready.load() && state.filename_index_dirty.load()) {
      saved = persist_filename_discovery(state, state.index_dir, HiddenCompleteRequest::Keep);
    }
  }
  if (!saved) return AutoSaveCycle::Failed;
  last_save = Clock::now();
  trace("[trace] auto-save complete in " +
        one_decimal(std::chrono::duration<double>(last_save - start).count()) + "s\n");
  return AutoSaveCycle::Saved;
}

void auto_save_loop(std::shared_ptr<ServerState> state) noexcept {
  Clock::time_point last_save = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(kAutoSaveCycle);
    // The try sits inside the loop so that later cycles still run; an exception leaving this
    // noexcept function would end the process.
    try {
      auto_save_cycle(*state, last_save);
    } catch (const std::exception& e) {
      trace(std::string("[trace] warning: auto-save pass failed: ") + e.what() + "\n");
    }
  }
}

}  // namespace zorvid::serve
