/*
 * Installs a staged index generation into a running server, on disk first and then in memory. The
 * staged metadata supplies the visibility, coverage flag and table id used for the filename list,
 * and all staging is finished before publish_lock is taken. After the files are moved, the new
 * reader must open before any server state changes, so a failure up to that point can still be
 * rolled back. Once the reader is swapped in, the remaining steps only tidy up and the result is
 * Published.
 */
#include "serve_publish/publication.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "index/meta.h"
#include "index/path_index.h"
#include "serve_publish/filename_staging.h"
#include "serve_publish/reader_reopen.h"
#include "serve_state/recent_reindex.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

PublishOutcome publish_staged_index(ServerState& state, const fs::path& index_dir,
                                    const fs::path& staging_dir, std::uint64_t min_files,
                                    const std::vector<std::string>& changed_paths,
                                    const zorvid_core::PathSet& keep_paths,
                                    const std::optional<std::set<std::string>>& filename_paths) {
  auto staged = zorvid_core::IndexMeta::load(staging_dir);
  if (!staged) {
    trace("[trace] warning: could not read staged coverage: " + staged.error().display() + "\n");
    index_cleanup::cleanup_staging(staging_dir);
    return PublishOutcome::NotPublished;
  }
  // The filename list is written with this id in its header, so a generation without one cannot be
  // paired with its list.
  if (!staged->file_table_id) {
    trace("[trace] warning: staged index has no file-table identity\n");
    index_cleanup::cleanup_staging(staging_dir);
    return PublishOutcome::NotPublished;
  }

  bool filename_index_staged = false;
  std::optional<zorvid_core::Error> staging_error;
  // A list passed by the caller wins over the server's own, which is used only once it is ready.
  // With neither, no list is written here and the dirty flag is left alone further down.
  if (filename_paths) {
    std::vector<std::string> sorted(filename_paths->begin(), filename_paths->end());
    std::sort(sorted.begin(), sorted.end());
    if (auto written = zorvid_core::write_extra_paths_with_visibility(
            staging_dir, sorted, staged->visibility, *staged->file_table_id,
            staged->hidden_complete);
        !written) {
      staging_error = written.error();
    }
    filename_index_staged = true;
  } else if (state.filename_index_ready.load()) {
    staging_error = stage_filename_extra_paths(state, staging_dir, staged->visibility,
                                               *staged->file_table_id, staged->hidden_complete);
    filename_index_staged = true;
  }
  if (staging_error) {
    trace("[trace] warning: filename index staging failed: " + staging_error->display() + "\n");
    index_cleanup::cleanup_staging(staging_dir);
    return PublishOutcome::NotPublished;
  }

  auto publishing = state.publish_lock.lock();
  // Nothing is moved into (or removed from) an index directory that is not the server's own.
  if (!state.served_dirs.still_in_place()) return PublishOutcome::NotPublished;
  if (!recover_interrupted_publications(index_dir)) {
    trace(
        "[trace] warning: flush move failed: an earlier interrupted publication could not be "
        "undone\n");
    return PublishOutcome::NotPublished;
  }
  auto moved = move_staged_files(staging_dir, index_dir);
  if (!moved) {
    trace("[trace] warning: flush move failed: " + moved.error().text() + "\n");
    // A failed move that was undone leaves the old generation published; if undoing it failed too,
    // the backups are still needed and the caller is told so.
    return moved.error().rollback_error ? PublishOutcome::BackupsKept
                                        : PublishOutcome::NotPublished;
  }
  StagedFileMove& move = *moved;

  // Opening doubles as the check of the moved files: a reader that fails to open or falls short of
  // min_files sends the old files back while the server still runs on its old reader.
  auto reader = open_published_reader(index_dir, min_files);
  if (!reader) {
    if (auto error = move.rollback()) {
      trace("[trace] preserving index publication backups in " + move.backup().dir.string() + "\n");
      trace("[trace] warning: failed to roll back index publication: " + error->text + "\n");
      return PublishOutcome::BackupsKept;
    }
    index_cleanup::cleanup_staging(staging_dir);
    return PublishOutcome::NotPublished;
  }
  const std::uint64_t files = reader->num_files;
  const std::uint64_t trigrams = reader->num_entries;

  {
    // The write lock spans the whole block, so a query under the read lock sees either the old
    // reader with its overlay or the new reader with the pruned one, not a mix.
    auto index = state.index.write();
    *state.visibility.write() = staged->visibility;
    state.hidden_complete.store(staged->hidden_complete);
    // Without a passed list the server's current one stays, since that is what was staged.
    if (filename_paths) {
      *state.extra_paths.write() = *filename_paths;
      state.filename_index_ready.store(true);
    }
    if (filename_index_staged) state.filename_index_dirty.store(false);
    auto cache = state.content_cache.write();
    index->swap_reader(std::move(reader->reader));
    index->prune_persisted_entries_except(keep_paths);
    index->overlay().reset_mutation_count();
    if (!changed_paths.empty()) {
      for (const std::string& path : changed_paths) {
        if (auto removed = cache->entries.erase(path)) {
          const std::uint64_t charge = (*removed) ? (*removed)->accounted_size() : 0;
          // The subtraction is unsigned, so it is clamped: a total of 100 less a charge of 120
          // gives 0 instead of wrapping to a huge value. An entry cached without content is
          // charged 0.
          cache->total_bytes = cache->total_bytes > charge ? cache->total_bytes - charge : 0;
        }
      }
      // Raised once per publication with changed paths, however many there are.
      state.content_cache_generation.fetch_add(1);
    }
  }

  forget_superseded_reindexes(state);

  // A commit failure is only reported, because the server already answers from the new reader and
  // going back is no longer an option.
  if (auto error = move.commit()) {
    trace("[trace] warning: index published but backups remain in " + move.backup().dir.string() +
          ": " + error->text + "\n");
  }
  index_cleanup::cleanup_retired(index_dir);
  trace("[trace] flush: reader reopened (" + std::to_string(files) + " files, " +
        std::to_string(trigrams) + " trigrams), overlay pruned\n");
  index_cleanup::cleanup_staging(staging_dir);
  return PublishOutcome::Published;
}

// A pad of 0 asks glibc to keep no spare room at the top of the heap.
ReturnFreedMemory::~ReturnFreedMemory() { ::malloc_trim(0); }

}  // namespace zorvid::serve
