#include "index/publication.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/error.h"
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

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The id part of a generation directory's name ("generation-{id}").
std::string generation_id(const index_cleanup::BackupDir& backup) {
  const std::string name = backup.dir.filename().string();
  constexpr std::string_view prefix = "generation-";
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

// Whether the process that a publication id ("{pid}-{n}") names is another one that still
// runs.
bool runs_elsewhere(std::string_view id) {
  const std::size_t dash = id.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return false;
  pid_t pid = 0;
  for (const char c : id.substr(0, dash)) {
    if (c < '0' || c > '9') return false;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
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

// Writes the journal under a temporary name and renames it into place, so a journal is either
// whole or absent.
std::optional<IoFailure> write_journal(const fs::path& path, const Journal& journal) {
  const fs::path temporary = path.string() + ".tmp";
  const std::string text = render_journal(journal);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return IoFailure::os(errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temporary.c_str());
      return IoFailure::os(code);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return IoFailure::os(code);
  }
  return std::nullopt;
}

void remove_journal(const fs::path& journal) {
  if (!journal.empty()) ::unlink(journal.c_str());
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

  if (!first) {
    finished_ = true;
    remove_journal(journal_);
    if (const int code = remove_dir(backup_.dir)) {
      write_trace("[trace] warning: rolled back index but could not remove empty backup " +
                  backup_.dir.string() + ": " + os_error_text(code) + "\n");
    }
  }
  return first;
}

MoveStagedFilesError StagedFileMove::fail(IoFailure error) {
  MoveStagedFilesError out{std::move(error), rollback()};
  if (out.rollback_error) {
    finished_ = true;
    write_trace("[trace] preserving index publication backups in " + backup_.dir.string() + "\n");
  }
  return out;
}

std::optional<IoFailure> StagedFileMove::commit() {
  finished_ = true;
  const int code = create_marker(backup_.marker);
  // The new generation is in use from here on, marker or not: nothing may undo it later.
  remove_journal(journal_);
  if (code != 0) return IoFailure::os(code);
  return std::nullopt;
}

Expected<StagedFileMove, MoveStagedFilesError> move_staged_files(const fs::path& staging_dir,
                                                                 const fs::path& index_dir) {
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
  // Readers open the index under the shared lock: none of them sees some files of each
  // generation. The journal is written under the lock too, so that a recovery (which takes it)
  // never meets a journal whose move is still being made.
  const IndexDirLock lock = IndexDirLock::exclusive(index_dir);
  if (auto failed = write_journal(journal_path, journal)) {
    ::rmdir(backup->dir.c_str());
    return unexpected(MoveStagedFilesError{std::move(*failed), {}});
  }

  StagedFileMove move(std::move(*backup), index_dir, journal_path);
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

// recover_interrupted_publications' work, by a caller that holds the lock (or went on without
// it after waiting its patience).
bool recover_locked(const fs::path& index_dir) {
  const fs::path retired = index_dir / index_cleanup::kRetiredDir;
  std::error_code ec;
  fs::directory_iterator it(retired, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory;
  std::vector<fs::path> journals;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kJournalPrefix)) continue;
    if (name.ends_with(".tmp")) {
      // A journal that never got its name: its move had not started.
      ::unlink(it->path().c_str());
      continue;
    }
    journals.push_back(it->path());
  }
  std::sort(journals.begin(), journals.end());
  bool all_undone = true;
  for (const fs::path& path : journals) {
    const std::string id = path.filename().string().substr(kJournalPrefix.size());
    const fs::path generation = retired / ("generation-" + id);
    if (entry_exists(retired / ("committed-" + id))) {
      ::unlink(path.c_str());
      continue;
    }
    // Another process that still runs is between its move and its commit: its move is not
    // interrupted, and undoing it would take its generation away under it.
    if (runs_elsewhere(id)) continue;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const auto journal = in ? parse_journal(text.str()) : std::nullopt;
    if (!journal) {
      write_trace("[trace] warning: could not read the publication journal " + path.string() +
                  "\n");
      all_undone = false;
      continue;
    }
    if (const int code = undo_journal(index_dir, generation, *journal)) {
      write_trace("[trace] warning: could not undo the interrupted index publication in " +
                  generation.string() + ": " + os_error_text(code) + "\n");
      all_undone = false;
      continue;
    }
    ::rmdir(generation.c_str());
    ::unlink(path.c_str());
    write_trace("[trace] recovered an interrupted index publication from " + generation.string() +
                "\n");
  }
  return all_undone;
}

}  // namespace

bool recover_interrupted_publications(const fs::path& index_dir) {
  // Files go back under the lock, as they went in.
  const IndexDirLock lock = IndexDirLock::exclusive(index_dir);
  return recover_locked(index_dir);
}

JournalsFound find_publication_journals(const fs::path& index_dir) {
  std::error_code ec;
  fs::directory_iterator it(index_dir / index_cleanup::kRetiredDir, ec);
  if (ec) {
    return ec == std::errc::no_such_file_or_directory ? JournalsFound::None
                                                      : JournalsFound::Unknown;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return JournalsFound::Unknown;
    // A journal still under its temporary name belongs to a move that has not begun.
    const std::string name = it->path().filename().string();
    if (name.starts_with(kJournalPrefix) && !name.ends_with(".tmp")) return JournalsFound::Some;
  }
  return ec ? JournalsFound::Unknown : JournalsFound::None;
}

void set_publication_fault_hook(FsFaultHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

}  // namespace zorvid_core
