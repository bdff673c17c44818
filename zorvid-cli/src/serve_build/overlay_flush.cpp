/*
 * Copies the overlay and the reader under a short index lock, then writes, stamps and publishes
 * the combined generation from those copies. Steps before publication touch only the staging
 * directory, so a failure there leaves the published index and the overlay as they were.
 */
#include "serve_build/overlay_flush.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "index/merge.h"
#include "serve_publish/filename_index.h"
#include "serve_publish/generations.h"
#include "serve_publish/publication.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

bool flush_append_only_overlay_locked(ServerState& state, const fs::path& index_dir, bool complete,
                                      const zorvid_core::FileEvidence* evidence) {
  const ReturnFreedMemory give_back;  // declared first: runs once the snapshot is freed
  const auto start = std::chrono::steady_clock::now();
  zorvid_core::OverlaySnapshot snapshot;
  zorvid_core::HybridIndex::ReaderHandle reader;
  {
    // Both copies come from one lock hold, so the snapshot belongs to exactly this reader; the
    // handle keeps that reader alive through the slow write below.
    auto index = state.index.read();
    snapshot = index->overlay().snapshot_for_disk();
    reader = index->reader_arc();
  }
  if (snapshot.paths.empty() && !complete && evidence == nullptr) return false;
  // A plain sum is right only while no overlay path is already in the reader: 2 files plus 1 added
  // gives 3.
  const std::uint64_t total = reader->num_files() + snapshot.paths.size();

  const fs::path staging = index_dir / kFlushStaging;
  // Checked before the cleanup, which already deletes inside the index directory.
  if (!state.served_dirs.still_in_place()) return false;
  index_cleanup::cleanup_staging(staging);
  if (auto written = zorvid_core::append_overlay_to_index(
          state.root, staging, *reader, snapshot.paths, snapshot.postings, complete);
      !written) {
    trace("[trace] warning: append-only flush write failed: " + written.error().display() + "\n");
    index_cleanup::cleanup_staging(staging);
    return false;
  }
  {
    auto visibility = state.visibility.read();
    if (auto staged = stage_index_visibility(staging, *visibility, state.hidden_complete.load());
        !staged) {
      trace("[trace] warning: could not stage hidden-file coverage: " + staged.error().display() +
            "\n");
      index_cleanup::cleanup_staging(staging);
      return false;
    }
  }
  if (evidence != nullptr) {
    // Unlike the failures above, this one only warns, and the generation is still published.
    if (auto written = zorvid_core::write_file_evidence(*evidence, staging); !written) {
      trace("[trace] warning: failed to write staging filestamps: " + written.error().display() +
            "\n");
    }
  }
  const PublishOutcome outcome =
      publish_staged_index(state, index_dir, staging, total, {}, {}, std::nullopt);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  trace("[trace] append-only flush: " + std::to_string(total) + " files on disk (complete=" +
        (complete ? "true" : "false") + ") in " + one_decimal(seconds) + "s\n");
  // The trace above is printed for a failed publication too, so only this result tells the caller
  // whether it succeeded.
  return outcome == PublishOutcome::Published;
}

}  // namespace zorvid::serve
