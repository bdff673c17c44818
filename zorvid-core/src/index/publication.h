// publication.h: how a finished index generation is put in place. A generation is first
// written completely into a staging directory under the index directory; move_staged_files then
// renames the published files it replaces into a backup directory ".retired/generation-{id}"
// and the staged files into the index directory, in the order "index.bin", "lookup.bin",
// "files.bin", "files-extra.bin", "filestamps.json", "meta.json" (the published
// "filestamps.json" always goes to the backup first, so a generation staged without evidence
// leaves none behind). The caller commits the move once the new generation is in use, or rolls
// it back. The index command publishes its build this way, and the index server every
// generation it makes (serve_publish/publication.h adds the installation into the running server).
//
// Readers: the renames run under the index directory's exclusive lock (dir_lock.h), which
// readers hold shared while they open the index, so a reader opens the previous generation or
// the new one, whole. A rollback and the recovery below move files under the same lock. The
// lock is held for the renames and the sync of the journal's name only: what waits on the disk
// longer (the sync of the journal's contents) comes before it, so that a busy disk holds up the
// publisher, not its readers.
//
// Crash safety: the renames are not one atomic step, so a process killed between two of them
// would leave new postings beside an old file table. Before the first rename a journal
// ".retired/publishing-{id}" records which names the move replaces and installs; it is synced
// before it gets its name, and removed once the move is committed (marker written) or fully
// rolled back. The publisher holds a lock on the journal for as long as its move may still be
// made, which the kernel releases when the publisher dies (pids are reused, and one seen from
// another pid namespace names another process). A journal that is still there, and whose lock
// can be had, names an interrupted move: recover_interrupted_publications puts the previous
// generation back from the backup directory. The server runs it before every publication, so
// a move whose rollback failed is finished and never mixed with a later one; the server's
// start-up and the index command, which write a whole index afresh, run
// settle_interrupted_publications instead (before they open or build the index; the index
// command again before it publishes), which discards an index whose previous generation
// cannot be put back exactly. Readers never undo a move: a
// publisher that waited out its patience for the lock goes on without it, so a move that
// looks interrupted to a reader may still be running. A reader that finds the journal of an
// unfinished move does not use the index (trusted_index.h). A journal whose lock is still held
// while the reader holds the directory's lock names a move whose renames are done and which
// its publisher has not committed yet (the index command commits at once, the server once it
// has opened the new generation): the directory holds the new generation, whole, and the
// reader may use it. That holds only for a publisher that had the directory's lock for its
// renames; one that went on without it may be renaming while the reader holds the lock, so a
// held journal counts as done only where the files show every rename made. A failed rollback
// gives its lock up before the directory's, so a journal over files half put back is never
// taken for such a move.
//
// Thread safety: everything here touches only files; one publication at a time per index
// directory is the caller's to ensure (the server's publish_lock, the build lock of the index
// command).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/io_failure.h"
#include "base/mapped_file.h"
#include "index/dir_lock.h"
#include "index/generations.h"

namespace zorvid_core {

// A failed rename of publish_file: "publish_file: rename({from}, {to}) failed after 1
// attempt(s): {os error}", with the rename's error number.
IoFailure publish_error(const std::filesystem::path& from, const std::filesystem::path& to,
                        int code);

struct MoveStagedFilesError {
  IoFailure error;
  std::optional<IoFailure> rollback_error;

  // The step's text, then "; rollback also failed: {}" when the rollback failed too.
  std::string text() const;
};

// Renames `from` over `to` in one attempt; fails with publish_error.
Expected<void, IoFailure> publish_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// One move of a staged generation into the index directory, remembering what it moved so that
// it can be undone. Move-only; dropping an unfinished move rolls it back.
class StagedFileMove {
 public:
  StagedFileMove(index_cleanup::BackupDir backup, std::filesystem::path index_dir,
                 std::filesystem::path journal);
  StagedFileMove(StagedFileMove&& other) noexcept;
  StagedFileMove& operator=(StagedFileMove&&) = delete;
  StagedFileMove(const StagedFileMove&) = delete;
  StagedFileMove& operator=(const StagedFileMove&) = delete;
  ~StagedFileMove();

  // Deletes the installed files (last to first), then moves the backups back (last to first);
  // a name whose new file could not be deleted keeps its backup. On success the move is
  // finished and the empty backup directory removed. On failure the first error is returned,
  // the lists name exactly what is left to undo, and the move is given up as keep_backups
  // does, before the directory's lock goes: the recovery finishes the undo. Does nothing once
  // finished.
  std::optional<IoFailure> rollback();
  // Rolls back; when that fails too, "[trace] preserving index publication backups in {}" is
  // printed.
  MoveStagedFilesError fail(IoFailure error);
  // Marks the move finished and writes the commit marker, which releases the backups to
  // cleanup_retired. The marker's error is returned; the move counts as done either way.
  std::optional<IoFailure> commit();
  // Gives up on the move without touching the files again: the backups and the journal stay
  // for the recovery, the journal rewritten to name what is left to undo (best effort), and its
  // lock goes. Does nothing once finished (a failed rollback gave the move up already).
  void keep_backups();

  const index_cleanup::BackupDir& backup() const { return backup_; }
  const std::vector<std::string>& backed_up() const { return backed_up_; }
  const std::vector<std::string>& installed() const { return installed_; }
  bool finished() const { return finished_; }

 private:
  friend Expected<StagedFileMove, MoveStagedFilesError> move_staged_files(
      const std::filesystem::path& staging_dir, const std::filesystem::path& index_dir,
      PublisherPatience* patience);

  index_cleanup::BackupDir backup_;
  std::filesystem::path index_dir_;
  std::filesystem::path journal_;
  std::filesystem::path staging_dir_;
  ScopedFd journal_lock_;  // held while the journal names this move as being made
  std::vector<std::string> backed_up_;
  std::vector<std::string> installed_;
  bool finished_ = false;
  bool moving_ = false;  // inside move_staged_files, which holds the directory's lock
};

// Moves the staged generation of `staging_dir` into `index_dir` (created with its parents) with
// backups. The caller owns the result and commits it or lets it roll back. The exclusive lock
// is waited for with `patience`'s share, or the whole publisher's patience without one.
Expected<StagedFileMove, MoveStagedFilesError> move_staged_files(
    const std::filesystem::path& staging_dir, const std::filesystem::path& index_dir,
    PublisherPatience* patience = nullptr);

// Undoes every interrupted move of `index_dir` that a journal names: committed ones only lose
// their journal, the others get their backups back and lose the files they installed. A
// journal whose lock its publisher still holds names a move in progress and is left alone.
// Prints "[trace] recovered an interrupted index publication from {}" per move undone and a
// warning per move it could not undo (its journal stays): one whose journal does not read, or
// whose previous files are not all there to put back. Returns false when some move could not
// be undone, or .retired could not be read.
bool recover_interrupted_publications(const std::filesystem::path& index_dir);

// recover_interrupted_publications for a caller that is about to write a whole index afresh
// (the index command, the server's start-up): a move that cannot be undone exactly has its
// index discarded instead (the six index files, its backups and its journal removed, and
// "[trace] warning: ... discarded ..." printed), so that nothing of two generations is left
// and the caller builds a new one. Fails only when .retired cannot be read, a move cannot be
// undone or discarded for a system error; the failure names the path and the error.
Expected<void, IoFailure> settle_interrupted_publications(const std::filesystem::path& index_dir,
                                                          PublisherPatience* patience = nullptr);

// What a reader finds of publications in `index_dir`: journals are in ".retired", so a listing
// of it tells. Unknown when the listing fails for another reason than a missing directory
// (".retired" a symbolic link included). Moving: a publisher that lives is moving files without
// the directory's lock (only find_unfinished_publications says so).
enum class JournalsFound { None, Some, Moving, Unknown };
// Every journal, whether its move is being made or was cut short: for a look without the
// directory's lock.
JournalsFound find_publication_journals(const std::filesystem::path& index_dir);
// The journals of unfinished moves, for a reader holding the directory's shared lock
// (`reading`): Some when a move was cut short. A journal whose publisher still holds it names a
// move being made: where the directory shows its renames done (every file it installs in place
// and gone from its staging directory) the publisher made them under the lock before the
// reader took it, and the journal is passed over (see the top of this file); otherwise the
// publisher went on without the lock and is moving files now (Moving, unless another journal
// is Some). Without the lock held (a wait that ran out, a file system without locks) every
// journal counts, since its renames may be under way. A journal whose lock cannot be asked
// about counts too.
JournalsFound find_unfinished_publications(const std::filesystem::path& index_dir,
                                           const IndexDirLock& reading);

// ---------------------------------------------------------------------------------------------
// For this module's tests only (and the server's tests of its publication): failure injection.
// The file-system calls of a publication (rename, unlink of an installed file, removal of the
// empty backup directory, creation of the commit marker) ask the hook first; a non-zero answer
// is taken as that call's errno and the call is not made. An empty hook (the default) lets
// every call through.
enum class FsCall { Rename, Unlink, RemoveDir, CreateMarker };
using FsFaultHook = std::function<int(FsCall call, const std::filesystem::path& path,
                                      const std::filesystem::path& to)>;
void set_publication_fault_hook(FsFaultHook hook);

}  // namespace zorvid_core
