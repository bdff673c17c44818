#include "index/publication.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "base/mapped_file.h"
#include "base/messages.h"
#include "index/dir_lock.h"

namespace zorvid_core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMoveOrder[] = {"index.bin",       "lookup.bin",      "files.bin",
                                      "files-extra.bin", "filestamps.json", "meta.json"};
constexpr const char* kEvidence = "filestamps.json";
constexpr std::string_view kJournalPrefix = "publishing-";

std::mutex g_hook_mutex;
FsFaultHook g_hook;

int injected(FsCall call, const fs::path& path, const fs::path& to = {}) {
  std::lock_guard lock(g_hook_mutex);
  return g_hook ? g_hook(call, path, to) : 0;
}

// rename(2) through the hook; 0 or errno.
int rename_file(const fs::path& from, const fs::path& to) {
  if (const int fault = injected(FsCall::Rename, from, to)) return fault;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int unlink_file(const fs::path& path) {
  if (const int fault = injected(FsCall::Unlink, path)) return fault;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int remove_dir(const fs::path& path) {
  if (const int fault = injected(FsCall::RemoveDir, path)) return fault;
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

int create_marker(const fs::path& marker) {
  if (const int fault = injected(FsCall::CreateMarker, marker)) return fault;
  const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Whether the path names anything (a dangling link counts); errors other than "not found" count
// as present, so nothing is assumed missing that might be there.
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether the path is a directory of its own (not a link to one), or names nothing.
bool directory_or_missing(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The id part of a generation directory's name ("generation-{id}").
std::string generation_id(const index_cleanup::BackupDir& backup) {
  const std::string name = backup.dir.filename().string();
  constexpr std::string_view prefix = "generation-";
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

// Takes the lock of a journal without waiting. Its publisher holds it from before the journal
// has its name until the journal is removed (or the publisher gives its move up), and the
// kernel releases it when the publisher dies: a lock that is had names a move nobody is
// making. True also where the file system has no such locks.
bool take_journal_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    return errno != EWOULDBLOCK;
  }
}

// What an interrupted move needs to be undone: the names that had a published file (moved to
// the backup directory) and the names it installs, and where the staged files came from.
struct Journal {
  std::vector<std::string> replaced;
  std::vector<std::string> installs;
  fs::path staging_dir;
};

std::string render_journal(const Journal& journal) {
  std::string text;
  for (const std::string& name : journal.replaced) text += "old " + name + "\n";
  for (const std::string& name : journal.installs) text += "new " + name + "\n";
  text += "staging " + journal.staging_dir.string();
  return text;
}

std::optional<Journal> parse_journal(const std::string& text) {
  Journal journal;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::string_view line(text.data() + pos,
                                (end == std::string::npos ? text.size() : end) - pos);
    if (line.starts_with("staging ")) {
      journal.staging_dir = text.substr(pos + 8);
      return journal;
    }
    if (end == std::string::npos) return std::nullopt;
    const std::string_view name = line.substr(std::min<std::size_t>(4, line.size()));
    if (!contains(std::vector<std::string>(std::begin(kMoveOrder), std::end(kMoveOrder)), name)) {
      return std::nullopt;
    }
    if (line.starts_with("old ")) {
      journal.replaced.emplace_back(name);
    } else if (line.starts_with("new ")) {
      journal.installs.emplace_back(name);
    } else {
      return std::nullopt;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// Makes what was written to `fd` and the names of `dir` last through a power cut; the
// directory's sync is best effort (some file systems refuse it).
int sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

void sync_dir(const fs::path& dir) {
  const ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

// A journal written and synced under its temporary name, whose lock its writer holds: readers
// and recoveries pass it over until it is put in place (install_journal).
struct PreparedJournal {
  fs::path temporary;
  fs::path path;
  ScopedFd fd;
};

// Writes the journal under a temporary name and syncs it. The result holds the journal's
// descriptor with its lock (take_journal_lock) for the caller's move. The sync waits for the
// disk, which a busy machine can make take seconds: it needs no lock of the index directory,
// and publications run it before they take that lock, so that readers do not wait on it.
Expected<PreparedJournal, IoFailure> prepare_journal(const fs::path& path, const Journal& journal) {
  PreparedJournal out{path.string() + ".tmp", path, ScopedFd()};
  const std::string text = render_journal(journal);
  out.fd = ScopedFd(
      ::open(out.temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out.fd.valid()) return unexpected(IoFailure::os(errno));
  const auto failed = [&out](int code) {
    ::unlink(out.temporary.c_str());
    return unexpected(IoFailure::os(code));
  };
  if (!take_journal_lock(out.fd.get())) return failed(EWOULDBLOCK);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(out.fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (const int code = sync_file(out.fd.get())) return failed(code);
  return out;
}

// Renames a prepared journal into place and syncs its directory, so a journal is either whole
// or absent, even after a power cut, and its name lasts before any file of the move is renamed.
// Returns the journal's descriptor, still holding its lock.
Expected<ScopedFd, IoFailure> install_journal(PreparedJournal prepared) {
  if (::rename(prepared.temporary.c_str(), prepared.path.c_str()) != 0) {
    const int code = errno;
    ::unlink(prepared.temporary.c_str());
    return unexpected(IoFailure::os(code));
  }
  sync_dir(prepared.path.parent_path());
  return std::move(prepared.fd);
}

// prepare_journal and install_journal at once.
Expected<ScopedFd, IoFailure> write_journal(const fs::path& path, const Journal& journal) {
  auto prepared = prepare_journal(path, journal);
  if (!prepared) return unexpected(std::move(prepared).error());
  return install_journal(std::move(*prepared));
}

void remove_journal(const fs::path& journal) {
  if (!journal.empty()) ::unlink(journal.c_str());
}

// Whether the previous file of `name`, which the move replaces, can be put back: its backup is
// there, or it was never moved (it is in place and its new file still waits in the staging
// directory; evidence that is not replaced by a staged file only has to be in place).
bool previous_file_kept(const fs::path& index_dir, const fs::path& generation,
                        const Journal& journal, const std::string& name) {
  if (entry_exists(generation / name)) return true;
  if (!entry_exists(index_dir / name)) return false;
  return !contains(journal.installs, name) || entry_exists(journal.staging_dir / name);
}

// Why the move cannot be undone exactly (a previous file that is neither backed up nor in
// place), or nothing.
std::optional<std::string> inexact_undo(const fs::path& index_dir, const fs::path& generation,
                                        const Journal& journal) {
  for (const std::string& name : journal.replaced) {
    if (!previous_file_kept(index_dir, generation, journal, name)) {
      return "the previous " + name + " is neither in " + generation.string() + " nor in place";
    }
  }
  return std::nullopt;
}

// Undoes one interrupted move; 0 or the first errno met.
int undo_journal(const fs::path& index_dir, const fs::path& generation, const Journal& journal) {
  for (auto it = std::rbegin(kMoveOrder); it != std::rend(kMoveOrder); ++it) {
    const std::string name = *it;
    const bool replaced = contains(journal.replaced, name);
    const bool installs = contains(journal.installs, name);
    if (!replaced && !installs) continue;
    const fs::path backup = generation / name;
    if (entry_exists(backup)) {
      if (::rename(backup.c_str(), (index_dir / name).c_str()) != 0) return errno;
    } else if (installs && !replaced && !entry_exists(journal.staging_dir / name)) {
      // Installed where no published file was: the previous generation had none.
      if (::unlink((index_dir / name).c_str()) != 0 && errno != ENOENT) return errno;
    }
  }
  return 0;
}

}  // namespace

IoFailure publish_error(const fs::path& from, const fs::path& to, int code) {
  return IoFailure{code, "publish_file: rename(" + from.string() + ", " + to.string() +
                             ") failed after 1 attempt(s): " + os_error_text(code)};
}

std::string MoveStagedFilesError::text() const {
  std::string out = error.text;
  if (rollback_error) out += "; rollback also failed: " + rollback_error->text;
  return out;
}

Expected<void, IoFailure> publish_file(const fs::path& from, const fs::path& to) {
  if (const int code = rename_file(from, to)) {
    return unexpected(publish_error(from, to, code));
  }
  return {};
}

StagedFileMove::StagedFileMove(index_cleanup::BackupDir backup, fs::path index_dir,
                               fs::path journal)
    : backup_(std::move(backup)), index_dir_(std::move(index_dir)), journal_(std::move(journal)) {}

StagedFileMove::StagedFileMove(StagedFileMove&& other) noexcept
    : backup_(std::move(other.backup_)),
      index_dir_(std::move(other.index_dir_)),
      journal_(std::move(other.journal_)),
      staging_dir_(std::move(other.staging_dir_)),
      journal_lock_(std::move(other.journal_lock_)),
      backed_up_(std::move(other.backed_up_)),
      installed_(std::move(other.installed_)),
      finished_(other.finished_),
      moving_(other.moving_) {
  other.finished_ = true;
}

StagedFileMove::~StagedFileMove() {
  try {
    if (auto error = rollback()) {
      write_trace("[trace] warning: failed to roll back staged index files: " + error->text + "\n");
    }
  } catch (...) {
  }
}

std::optional<IoFailure> StagedFileMove::rollback() {
  if (finished_) return std::nullopt;
  // Readers must not open the index while files go back; move_staged_files holds the lock
  // already when one of its steps fails.
  IndexDirLock lock;
  if (!moving_) lock = IndexDirLock::exclusive(index_dir_);
  std::optional<IoFailure> first;
  std::vector<std::string> installed = std::move(installed_);
  installed_.clear();
  std::vector<std::string> still_installed;
  for (auto it = installed.rbegin(); it != installed.rend(); ++it) {
    const int code = unlink_file(index_dir_ / *it);
    if (code != 0 && code != ENOENT) {
      if (!first) first = IoFailure::os(code);
      still_installed.push_back(*it);
    }
  }
  std::reverse(still_installed.begin(), still_installed.end());
  installed_ = std::move(still_installed);

  std::vector<std::string> backed_up = std::move(backed_up_);
  backed_up_.clear();
  std::vector<std::string> kept;
  for (auto it = backed_up.rbegin(); it != backed_up.rend(); ++it) {
    if (contains(installed_, *it)) {
      kept.push_back(*it);
      continue;
    }
    const int code = rename_file(backup_.dir / *it, index_dir_ / *it);
    if (code == 0 || code == ENOENT) continue;
    if (!first) first = IoFailure::os(code);
    kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  backed_up_ = std::move(kept);

  if (first) {
    // Given up while the directory is still locked: a reader that finds a journal still held
    // takes the directory for the new generation, whole, which these files no longer are.
    keep_backups();
    return first;
  }
  finished_ = true;
  remove_journal(journal_);
  journal_lock_ = ScopedFd();
  if (const int code = remove_dir(backup_.dir)) {
    write_trace("[trace] warning: rolled back index but could not remove empty backup " +
                backup_.dir.string() + ": " + os_error_text(code) + "\n");
  }
  return std::nullopt;
}

MoveStagedFilesError StagedFileMove::fail(IoFailure error) {
  MoveStagedFilesError out{std::move(error), rollback()};
  if (out.rollback_error) {
    write_trace("[trace] preserving index publication backups in " + backup_.dir.string() + "\n");
  }
  return out;
}

void StagedFileMove::keep_backups() {
  if (finished_) return;
  finished_ = true;
  // The rollback put some files back: the journal names only what is left, so that the
  // recovery finds the previous file of every name it undoes.
  if (!journal_.empty())
    (void)write_journal(journal_, Journal{backed_up_, installed_, staging_dir_});
  journal_lock_ = ScopedFd();
}

std::optional<IoFailure> StagedFileMove::commit() {
  finished_ = true;
  const int code = create_marker(backup_.marker);
  // The new generation is in use from here on, marker or not: nothing may undo it later.
  remove_journal(journal_);
  journal_lock_ = ScopedFd();
  if (code != 0) return IoFailure::os(code);
  return std::nullopt;
}

Expected<StagedFileMove, MoveStagedFilesError> move_staged_files(const fs::path& staging_dir,
                                                                 const fs::path& index_dir,
                                                                 PublisherPatience* patience) {
  std::error_code ec;
  fs::create_directories(index_dir, ec);
  if (ec) return unexpected(MoveStagedFilesError{IoFailure::os(ec.value()), {}});
  auto backup = index_cleanup::BackupDir::create(index_dir);
  if (!backup) {
    return unexpected(MoveStagedFilesError{IoFailure::os(backup.error().value()), {}});
  }

  Journal journal;
  journal.staging_dir = staging_dir;
  if (entry_exists(index_dir / kEvidence)) journal.replaced.emplace_back(kEvidence);
  for (const char* name : kMoveOrder) {
    if (!entry_exists(staging_dir / name)) continue;
    journal.installs.emplace_back(name);
    if (std::string_view(name) != kEvidence && entry_exists(index_dir / name)) {
      journal.replaced.emplace_back(name);
    }
  }
  const fs::path journal_path = index_dir / index_cleanup::kRetiredDir /
                                (std::string(kJournalPrefix) + generation_id(*backup));
  // The journal's contents reach the disk before the lock is taken: readers never wait on that.
  auto prepared = prepare_journal(journal_path, journal);
  if (!prepared) {
    ::rmdir(backup->dir.c_str());
    return unexpected(MoveStagedFilesError{std::move(prepared).error(), {}});
  }
  // Readers open the index under the shared lock: none of them sees some files of each
  // generation. The journal gets its name under the lock too, so that a reader holding the lock
  // never meets a journal whose renames are still to come, and a recovery (which takes it) never
  // one whose move is still being made.
  const IndexDirLock lock = exclusive_lock(index_dir, patience);
  auto journal_lock = install_journal(std::move(*prepared));
  if (!journal_lock) {
    ::rmdir(backup->dir.c_str());
    return unexpected(MoveStagedFilesError{std::move(journal_lock).error(), {}});
  }

  StagedFileMove move(std::move(*backup), index_dir, journal_path);
  move.journal_lock_ = std::move(*journal_lock);
  move.staging_dir_ = staging_dir;
  move.moving_ = true;
  auto step = [&](const fs::path& from, const fs::path& to) -> std::optional<IoFailure> {
    if (auto moved = publish_file(from, to); !moved) return moved.error();
    return std::nullopt;
  };
  if (contains(journal.replaced, kEvidence)) {
    if (auto failed = step(index_dir / kEvidence, move.backup_.dir / kEvidence)) {
      return unexpected(move.fail(std::move(*failed)));
    }
    move.backed_up_.emplace_back(kEvidence);
  }
  for (const std::string& name : journal.installs) {
    if (name != kEvidence && contains(journal.replaced, name)) {
      if (auto failed = step(index_dir / name, move.backup_.dir / name)) {
        return unexpected(move.fail(std::move(*failed)));
      }
      move.backed_up_.push_back(name);
    }
    if (auto failed = step(staging_dir / name, index_dir / name)) {
      return unexpected(move.fail(std::move(*failed)));
    }
    move.installed_.push_back(name);
  }
  move.moving_ = false;
  return move;
}

namespace {

// What a recovery does with a move that cannot be undone exactly.
enum class InexactMove {
  Keep,     // leave it as it is, and fail
  Discard,  // remove the index's files with the move's backups and journal
};

// A journal of ".retired" whose lock this recovery holds (when the journal could be opened):
// its publisher is gone, and no other recovery undoes the move meanwhile.
struct ClaimedJournal {
  fs::path path;
  fs::path generation;
  std::string id;
  ScopedFd lock;
};

// The journals in the ".retired" of `index_dir` (never one reached through a link:
// index_cleanup::list_retired) whose publisher is gone, in name order; journals left under their
// temporary name (their move had not begun) are removed. A journal that cannot be opened is
// still claimed, without its lock: its move cannot be undone. The listing's error, if any.
Expected<std::vector<ClaimedJournal>, int> claim_journals(const fs::path& index_dir) {
  const fs::path retired = index_dir / index_cleanup::kRetiredDir;
  auto listed = index_cleanup::list_retired(index_dir);
  if (!listed) {
    if (listed.error() == std::errc::no_such_file_or_directory) {
      return std::vector<ClaimedJournal>();
    }
    return unexpected(listed.error().value());
  }
  std::vector<fs::path> names;
  for (const std::string& name : *listed) {
    if (name.starts_with(kJournalPrefix)) names.push_back(retired / name);
  }
  std::sort(names.begin(), names.end());
  std::vector<ClaimedJournal> claimed;
  for (const fs::path& path : names) {
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid() && errno == ENOENT) continue;              // finished meanwhile
    if (fd.valid() && !take_journal_lock(fd.get())) continue;  // a move being made
    const std::string name = path.filename().string();
    if (name.ends_with(".tmp")) {
      ::unlink(path.c_str());
      continue;
    }
    const std::string id = name.substr(kJournalPrefix.size());
    claimed.push_back(ClaimedJournal{path, retired / ("generation-" + id), id, std::move(fd)});
  }
  return claimed;
}

std::optional<Journal> read_journal(const ClaimedJournal& claimed) {
  if (!claimed.lock.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(claimed.lock.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return parse_journal(text);
}

// Removes the index's files from `index_dir`, then the move's backups and its journal: what
// is left of two generations, for a caller that builds afresh. 0 or the first errno met.
int discard_index(const fs::path& index_dir, const ClaimedJournal& claimed) {
  for (const char* name : kMoveOrder) {
    if (::unlink((index_dir / name).c_str()) != 0 && errno != ENOENT) return errno;
  }
  for (const fs::path& path : {claimed.generation, claimed.path}) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return ec.value();
  }
  return 0;
}

// Undoes one claimed move, or with InexactMove::Discard discards the index when the move cannot
// be undone exactly (or the index was discarded already for an earlier move: `discarded`).
// Returns the failure, naming the generation, when the move stays.
std::optional<IoFailure> settle_journal(const fs::path& index_dir, const ClaimedJournal& claimed,
                                        InexactMove inexact, bool& discarded) {
  const fs::path retired = claimed.path.parent_path();
  if (entry_exists(retired / ("committed-" + claimed.id))) {
    ::unlink(claimed.path.c_str());
    return std::nullopt;
  }
  const auto journal = discarded ? std::nullopt : read_journal(claimed);
  std::optional<std::string> inexact_why;
  if (discarded) {
    inexact_why = "the index was discarded for an earlier publication";
  } else if (!journal) {
    inexact_why = "its journal " + claimed.path.string() + " does not read";
  } else if (!directory_or_missing(claimed.generation)) {
    // Never moved through: a link there would put files of another directory in place.
    inexact_why = "its backup " + claimed.generation.string() + " is not a directory";
  } else {
    inexact_why = inexact_undo(index_dir, claimed.generation, *journal);
  }
  if (!inexact_why) {
    const int code = undo_journal(index_dir, claimed.generation, *journal);
    if (code == 0) {
      ::rmdir(claimed.generation.c_str());
      ::unlink(claimed.path.c_str());
      write_trace("[trace] recovered an interrupted index publication from " +
                  claimed.generation.string() + "\n");
      return std::nullopt;
    }
    write_trace("[trace] warning: could not undo the interrupted index publication in " +
                claimed.generation.string() + ": " + os_error_text(code) + "\n");
    if (inexact == InexactMove::Keep) {
      return IoFailure{code, "could not undo the interrupted publication in " +
                                 claimed.generation.string() + ": " + os_error_text(code)};
    }
    // Some files may have gone back already: what is there is no generation any more.
    inexact_why = "putting its files back failed: " + os_error_text(code);
  } else if (inexact == InexactMove::Keep) {
    write_trace("[trace] warning: could not undo the interrupted index publication in " +
                claimed.generation.string() + ": " + *inexact_why + "\n");
    return IoFailure{0, "the interrupted publication in " + claimed.generation.string() +
                            " cannot be undone: " + *inexact_why};
  }
  if (const int code = discard_index(index_dir, claimed)) {
    return IoFailure{code, "the interrupted publication in " + claimed.generation.string() +
                               " cannot be undone (" + *inexact_why +
                               "), and its index could not be discarded: " + os_error_text(code)};
  }
  if (!discarded) {
    write_trace("[trace] warning: the interrupted index publication in " +
                claimed.generation.string() + " cannot be undone exactly (" + *inexact_why +
                "); the index in " + index_dir.string() + " is discarded, to be built afresh\n");
  }
  discarded = true;
  return std::nullopt;
}

// The recovery's work, by a caller that holds the directory's lock (or went on without it
// after waiting its patience). Every claimed move is settled; the first failure is returned.
Expected<void, IoFailure> recover_locked(const fs::path& index_dir, InexactMove inexact) {
  const fs::path retired = index_dir / index_cleanup::kRetiredDir;
  auto journals = claim_journals(index_dir);
  if (!journals) {
    return unexpected(IoFailure{journals.error(), "cannot read `" + retired.string() +
                                                      "`: " + os_error_text(journals.error())});
  }
  std::optional<IoFailure> first;
  bool discarded = false;
  for (const ClaimedJournal& claimed : *journals) {
    auto failed = settle_journal(index_dir, claimed, inexact, discarded);
    if (failed && !first) first = std::move(failed);
  }
  if (first) return unexpected(std::move(*first));
  return {};
}

}  // namespace

bool recover_interrupted_publications(const fs::path& index_dir) {
  // Files go back under the lock, as they went in.
  const IndexDirLock lock = IndexDirLock::exclusive(index_dir);
  return static_cast<bool>(recover_locked(index_dir, InexactMove::Keep));
}

Expected<void, IoFailure> settle_interrupted_publications(const fs::path& index_dir,
                                                          PublisherPatience* patience) {
  const IndexDirLock lock = exclusive_lock(index_dir, patience);
  return recover_locked(index_dir, InexactMove::Discard);
}

namespace {

// Where a journal's move stands, as a reader holding the directory's shared lock sees it.
enum class JournalState {
  Held,        // its publisher holds it and its renames are done: the commit is still to come
  Moving,      // its publisher holds it and its renames are under way, without the directory's
               // lock (its wait for it ran out)
  Gone,        // committed or rolled back meanwhile
  Unfinished,  // nobody holds it (or it cannot be asked): a move cut short
};

// Whether the directory shows every rename of the journal's move made: each file it installs
// is in the index directory and no longer in its staging directory. A journal that does not
// read shows nothing done.
bool renames_done(const fs::path& index_dir, int journal_fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::pread(journal_fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const std::optional<Journal> journal = parse_journal(text);
  if (!journal) return false;
  for (const std::string& name : journal->installs) {
    if (!entry_exists(index_dir / name) || entry_exists(journal->staging_dir / name)) return false;
  }
  return true;
}

JournalState journal_state(const fs::path& index_dir, const fs::path& journal) {
  const ScopedFd fd(::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return errno == ENOENT ? JournalState::Gone : JournalState::Unfinished;
  // A shared lock, so that readers asking at once do not take each other for the publisher.
  // No recovery claims a journal meanwhile: it holds the directory's lock exclusively.
  for (;;) {
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return JournalState::Unfinished;
    // A publisher that had the directory's lock made its renames before the reader took it;
    // one that went on without it may be making them now, which the files show.
    return renames_done(index_dir, fd.get()) ? JournalState::Held : JournalState::Moving;
  }
  // A publisher removes its journal before it lets go of the lock.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_nlink == 0) return JournalState::Gone;
  return JournalState::Unfinished;
}

// What the journals of `index_dir` amount to, each taken as `classify` says (None for one that
// does not count): Some as soon as one is, else Moving when one is, else None; Unknown when
// ".retired" cannot be listed (or is not a directory of its own).
template <typename Classify>
JournalsFound find_journals(const fs::path& index_dir, Classify classify) {
  auto names = index_cleanup::list_retired(index_dir);
  if (!names) {
    return names.error() == std::errc::no_such_file_or_directory ? JournalsFound::None
                                                                 : JournalsFound::Unknown;
  }
  JournalsFound found = JournalsFound::None;
  for (const std::string& name : *names) {
    // A journal still under its temporary name belongs to a move that has not begun.
    if (!name.starts_with(kJournalPrefix) || name.ends_with(".tmp")) continue;
    const JournalsFound one = classify(index_dir / index_cleanup::kRetiredDir / name);
    if (one == JournalsFound::Some) return one;
    if (one == JournalsFound::Moving) found = one;
  }
  return found;
}

}  // namespace

JournalsFound find_publication_journals(const fs::path& index_dir) {
  return find_journals(index_dir, [](const fs::path&) { return JournalsFound::Some; });
}

JournalsFound find_unfinished_publications(const fs::path& index_dir, const IndexDirLock& reading) {
  return find_journals(index_dir, [&](const fs::path& journal) {
    if (!reading.held()) return JournalsFound::Some;
    switch (journal_state(index_dir, journal)) {
      case JournalState::Unfinished:
        return JournalsFound::Some;
      case JournalState::Moving:
        return JournalsFound::Moving;
      case JournalState::Held:
      case JournalState::Gone:
        break;
    }
    return JournalsFound::None;
  });
}

void set_publication_fault_hook(FsFaultHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

}  // namespace zorvid_core
