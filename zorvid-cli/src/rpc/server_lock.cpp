#include "rpc/server_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mapped_file.h"

namespace zorvid::serve {

namespace fs = std::filesystem;
using zorvid_core::ScopedFd;

namespace {

// A mark is one short line (five numbers of at most 20 digits); anything longer is not one.
constexpr std::size_t kMaxMarkBytes = 128;

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// The lock file of index_dir opened for looking only, never through a link and never waiting
// (a FIFO planted under the name); nothing when it is missing or anything but a regular file.
// `error` gets the system's error of an open that failed otherwise.
ScopedFd open_for_probe(const fs::path& index_dir, struct stat& st, int& error) {
  error = 0;
  ScopedFd fd(::open((index_dir / kServerLockFile).c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) error = errno;
    return fd;
  }
  if (::fstat(fd.get(), &st) != 0) {
    error = errno;
    return ScopedFd();
  }
  if (!S_ISREG(st.st_mode)) return ScopedFd();
  return fd;
}

// Whether some process holds the file open on `fd` exclusively. A shared lock taken to find
// out is released again before this returns. `error` gets the system's error of a lock that
// could not be tried (a file system without flock).
bool held_exclusively(int fd, int& error) {
  error = 0;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  if (errno != EWOULDBLOCK) error = errno;
  return error == 0;
}

// Whether `path` still names the file `st` describes.
bool still_linked(const fs::path& path, const struct stat& st) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Whether the lock file open on `fd` (`st`), held exclusively, is held by a server of another
// directory: its mark names another directory, and the file is linked from elsewhere as well
// (a hard-linked copy's) or `proven` shows its holder to be that directory's server.
bool held_by_another_directorys_server(const fs::path& index_dir, int fd, const struct stat& st,
                                       const MarkedHolderProof& proven) {
  const std::optional<LockMark> mark = read_lock_mark(fd);
  const std::optional<DirIdentity> own = dir_identity(index_dir);
  if (!mark || !own || mark->dir == *own) return false;
  return st.st_nlink > 1 || proven(*mark);
}

// Whether the lock file open on `fd` (`st`) is not index_dir's own: shared with another
// directory while no server holds it, or held by a server of another directory.
bool shared_with_another_directory(const fs::path& index_dir, int fd, const struct stat& st,
                                   const MarkedHolderProof& proven) {
  int error = 0;
  if (!held_exclusively(fd, error)) return error == 0 && st.st_nlink > 1;
  return held_by_another_directorys_server(index_dir, fd, st, proven);
}

}  // namespace

std::optional<DirIdentity> dir_identity(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return DirIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string lock_mark_text(const LockMark& mark) {
  std::array<char, kMaxMarkBytes> line{};
  const int n = std::snprintf(
      line.data(), line.size(), "%llu %llu %05u", static_cast<unsigned long long>(mark.dir.device),
      static_cast<unsigned long long>(mark.dir.inode), static_cast<unsigned>(mark.port));
  std::string text(line.data(), static_cast<std::size_t>(n));
  if (mark.root) {
    text += " " + std::to_string(mark.root->device) + " " + std::to_string(mark.root->inode);
  }
  return text + "\n";
}

std::optional<LockMark> parse_lock_mark(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  std::vector<std::optional<std::uint64_t>> fields;
  for (std::size_t start = 0;;) {
    const std::size_t space = text.find(' ', start);
    fields.push_back(decimal(text.substr(start, space - start)));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (fields.size() != 3 && fields.size() != 5) return std::nullopt;
  for (const auto& field : fields) {
    if (!field) return std::nullopt;
  }
  if (*fields[2] > 65535) return std::nullopt;
  LockMark mark{{*fields[0], *fields[1]}, static_cast<std::uint16_t>(*fields[2]), std::nullopt};
  if (fields.size() == 5) mark.root = DirIdentity{*fields[3], *fields[4]};
  return mark;
}

AppResult<void> write_lock_mark(int fd, const LockMark& mark) {
  const std::string text = lock_mark_text(mark);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(AppError::os(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    return unexpected(AppError::os(errno));
  }
  return {};
}

std::optional<LockMark> read_lock_mark(int fd) {
  std::array<char, kMaxMarkBytes + 1> buffer{};
  ssize_t n = 0;
  do {
    n = ::pread(fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxMarkBytes) return std::nullopt;
  return parse_lock_mark(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

LockProbe probe_server_lock(const fs::path& index_dir) {
  LockProbe probe;
  struct stat st {};
  int error = 0;
  const ScopedFd fd = open_for_probe(index_dir, st, error);
  if (!fd.valid()) {
    if (error != 0) {
      probe.holder = LockProbe::Holder::Unknown;
      probe.why = zorvid_core::os_error_text(error);
    }
    return probe;
  }
  if (!held_exclusively(fd.get(), error)) {
    if (error != 0) {
      probe.holder = LockProbe::Holder::Unknown;
      probe.why = zorvid_core::os_error_text(error);
    }
    return probe;
  }
  probe.shared = st.st_nlink > 1;
  probe.mark = read_lock_mark(fd.get());
  if (!probe.mark) {
    probe.holder = LockProbe::Holder::Unmarked;
    return probe;
  }
  const std::optional<DirIdentity> own = dir_identity(index_dir);
  if (!own) {
    probe.holder = LockProbe::Holder::Unknown;
    probe.why = zorvid_core::os_error_text(errno);
    return probe;
  }
  probe.holder = probe.mark->dir == *own ? LockProbe::Holder::ThisDir : LockProbe::Holder::OtherDir;
  return probe;
}

bool may_be_held_for_this_directory(const LockProbe& probe) {
  switch (probe.holder) {
    case LockProbe::Holder::ThisDir:
    case LockProbe::Holder::Unmarked:
      return true;
    case LockProbe::Holder::OtherDir:
      return !probe.shared;
    case LockProbe::Holder::None:
    case LockProbe::Holder::Unknown:
      return false;
  }
  return false;
}

bool replace_shared_lock_file(const fs::path& index_dir, zorvid_core::PublisherPatience& patience,
                              const MarkedHolderProof& proven) {
  const fs::path path = index_dir / kServerLockFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The holder is asked once, in the first judgement: the answer may take a while, and the
  // judgement under the directory's lock takes it for the mark it was given only.
  std::optional<std::pair<LockMark, bool>> asked;
  const MarkedHolderProof ask = [&](const LockMark& mark) {
    asked.emplace(mark, proven(mark));
    return asked->second;
  };
  const MarkedHolderProof answered = [&](const LockMark& mark) {
    return asked && asked->first == mark && asked->second;
  };
  // Most lock files are the directory's own: judged once without the directory's lock.
  {
    int error = 0;
    const ScopedFd fd = open_for_probe(index_dir, st, error);
    if (!fd.valid() || !shared_with_another_directory(index_dir, fd.get(), st, ask)) return false;
  }
  const zorvid_core::IndexDirLock replacing = patience.exclusive(index_dir);
  if (!replacing.held()) return false;
  int error = 0;
  const ScopedFd fd = open_for_probe(index_dir, st, error);
  if (!fd.valid() || !shared_with_another_directory(index_dir, fd.get(), st, answered)) {
    return false;
  }
  // A shared lock through the judged file keeps a server from taking it until it is unlinked.
  // Where that fails, a server holds it: still another directory's only if its mark says so
  // (a server of this one may have taken it since the judgement, and not marked it yet).
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 &&
      !held_by_another_directorys_server(index_dir, fd.get(), st, answered)) {
    return false;
  }
  if (!still_linked(path, st) || ::unlink(path.c_str()) != 0) return false;
  const ScopedFd fresh(
      ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fresh.valid();
}

}  // namespace zorvid::serve
