// publication.h: how the server puts a new index generation in place. A generation is first
// written completely into a staging directory under the index directory; move_staged_files then
// renames the published files it replaces into a backup directory ".retired/generation-{id}"
// and the staged files into the index directory, in the order "index.bin", "lookup.bin",
// "files.bin", "files-extra.bin", "filestamps.json", "meta.json" (the published
// "filestamps.json" always goes to the backup first, so a generation staged without evidence
// leaves none behind). publish_staged_index runs the whole publication into a running server:
// checks, filename index, file moves, reader reopen, reader swap, overlay pruning, cache
// invalidation and clean-up.
//
// Crash safety: the renames are not one atomic step, so a process killed between two of them
// would leave new postings beside an old file table. Before the first rename a journal
// ".retired/publishing-{id}" records which names the move replaces and installs; it is removed
// once the move is committed (marker written) or fully rolled back. A journal that is still
// there names an interrupted move: recover_interrupted_publications puts the previous
// generation back from the backup directory. The server runs it at start-up before the index is
// opened, and every publication runs it (under publish_lock) before it moves anything, so a
// move whose rollback failed is retried and never mixed with a later one.
//
// Thread safety: move_staged_files and the recovery touch only files; publish_staged_index
// takes the server's locks itself (publish_lock, then index with visibility, extra_paths and
// content_cache inside) and must be called with none of them held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/expected.h"
#include "serve/generations.h"
#include "serve/io_failure.h"
#include "serve/server_state.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

// A failed rename of publish_file: "publish_file: rename({from}, {to}) failed after 1
// attempt(s): {os error}", with the rename's error number.
IoFailure publish_error(const fs::path& from, const fs::path& to, int code);

struct MoveStagedFilesError {
  IoFailure error;
  std::optional<IoFailure> rollback_error;

  // The step's text, then "; rollback also failed: {}" when the rollback failed too.
  std::string text() const;
};

// Renames `from` over `to` in one attempt; fails with publish_error.
zorvid_core::Expected<void, IoFailure> publish_file(const fs::path& from, const fs::path& to);

// One move of a staged generation into the index directory, remembering what it moved so that
// it can be undone. Move-only; dropping an unfinished move rolls it back.
class StagedFileMove {
 public:
  StagedFileMove(index_cleanup::BackupDir backup, fs::path index_dir, fs::path journal);
  StagedFileMove(StagedFileMove&& other) noexcept;
  StagedFileMove& operator=(StagedFileMove&&) = delete;
  StagedFileMove(const StagedFileMove&) = delete;
  StagedFileMove& operator=(const StagedFileMove&) = delete;
  ~StagedFileMove();

  // Deletes the installed files (last to first), then moves the backups back (last to first);
  // a name whose new file could not be deleted keeps its backup. Returns the first error and
  // leaves the lists naming exactly what is left to undo; on success the move is finished and
  // the empty backup directory removed. Does nothing once finished.
  std::optional<IoFailure> rollback();
  // Rolls back; when that fails too, the backups are kept for good (finished, and
  // "[trace] preserving index publication backups in {}" printed).
  MoveStagedFilesError fail(IoFailure error);
  // Marks the move finished and writes the commit marker, which releases the backups to
  // cleanup_retired. The marker's error is returned; the move counts as done either way.
  std::optional<IoFailure> commit();
  // Gives up on the move without touching the files again (after a failed rollback): the
  // backups and the journal stay for the recovery.
  void keep_backups() { finished_ = true; }

  const index_cleanup::BackupDir& backup() const { return backup_; }
  const std::vector<std::string>& backed_up() const { return backed_up_; }
  const std::vector<std::string>& installed() const { return installed_; }
  bool finished() const { return finished_; }

 private:
  friend zorvid_core::Expected<StagedFileMove, MoveStagedFilesError> move_staged_files(
      const fs::path& staging_dir, const fs::path& index_dir);

  index_cleanup::BackupDir backup_;
  fs::path index_dir_;
  fs::path journal_;
  std::vector<std::string> backed_up_;
  std::vector<std::string> installed_;
  bool finished_ = false;
};

// Moves the staged generation of `staging_dir` into `index_dir` (created with its parents) with
// backups. The caller owns the result and commits it or lets it roll back.
zorvid_core::Expected<StagedFileMove, MoveStagedFilesError> move_staged_files(
    const fs::path& staging_dir, const fs::path& index_dir);

// Undoes every interrupted move of `index_dir` that a journal names: committed ones only lose
// their journal, the others get their backups back and lose the files they installed. Prints
// "[trace] recovered an interrupted index publication from {}" per move undone and a warning
// per move it could not undo (its journal stays). Returns false when some move could not be
// undone.
bool recover_interrupted_publications(const fs::path& index_dir);

enum class PublishOutcome : std::uint8_t { Published = 0, NotPublished = 1, BackupsKept = 2 };

// Publishes the staged generation of `staging_dir` into the server: `min_files` is the fewest
// files the reopened reader may hold, `changed_paths` are dropped from the content cache,
// `keep_paths` keep their overlay entries after the swap, and `filename_paths` (when given) is
// the generation's filename-only set. Prints its warnings; see PublishOutcome.
PublishOutcome publish_staged_index(ServerState& state, const fs::path& index_dir,
                                    const fs::path& staging_dir, std::uint64_t min_files,
                                    const std::vector<std::string>& changed_paths,
                                    const zorvid_core::PathSet& keep_paths,
                                    const std::optional<std::set<std::string>>& filename_paths);

// ---------------------------------------------------------------------------------------------
// For this module's tests only: failure injection. The file-system calls of a publication
// (rename, unlink of an installed file, removal of the empty backup directory, creation of the
// commit marker) ask the hook first; a non-zero answer is taken as that call's errno and the
// call is not made. An empty hook (the default) lets every call through.
enum class FsCall { Rename, Unlink, RemoveDir, CreateMarker };
using FsFaultHook = std::function<int(FsCall call, const fs::path& path, const fs::path& to)>;
void set_publication_fault_hook(FsFaultHook hook);

}  // namespace zorvid::serve
