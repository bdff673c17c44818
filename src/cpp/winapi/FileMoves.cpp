// Renames on Linux with the refusals of Windows. rename(2) replaces read-only files and files
// other processes have open; Windows refuses both, so the target is checked first: its owner
// write bit, and whether a handle of the layer holds it (or the source) without sharing deletion.
// Source and target are held for deletion (winapi::holdForDeletion) from that check until the
// rename is done, so no such handle can be opened in between.
//
// Moves to another file system copy the entry itself and then remove the source. The copy never
// follows a link and never opens anything but a regular file: a link is made again with its target
// text, a FIFO, socket or device node is made again with mknod(2). A replacing copy is made under a
// temporary name beside the target and renamed over it, so the target is either the old entry or
// the whole new one.
#include "winapi/FileMoves.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "winapi/CodePages.hpp"
#include "winapi/Files.hpp"

namespace {

std::atomic<DWORD> g_renameByHandleRefusal{0};

// A path of `length` elements, or up to its NUL when `length` is -1.
std::string narrow(const wchar_t* text, int length) {
  if (text == nullptr) return std::string();
  return winapi::pathToNarrow(length < 0
                                  ? std::wstring_view(text)
                                  : std::wstring_view(text, static_cast<std::size_t>(length)));
}

std::wstring widen(const std::string& text) { return winapi::pathToWide(text); }

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// `name` inside `directory`, joined as paths: "/x" in the root, not "//x".
std::string childOf(const std::string& directory, const std::string& name) {
  return directory + (directory.back() == '/' ? "" : "/") + name;
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return 0;
}

// A hold for deletion (winapi::holdForDeletion) that ends with the scope.
class DeletionHold {
 public:
  DeletionHold() = default;
  ~DeletionHold() {
    if (m_handle != nullptr) CloseHandle(m_handle);
  }
  DeletionHold(const DeletionHold&) = delete;
  DeletionHold& operator=(const DeletionHold&) = delete;
  // False while a handle holds the file at `path` without sharing deletion.
  bool take(const std::string& path) {
    return winapi::holdForDeletion(widen(path).c_str(), &m_handle) != 0;
  }

 private:
  HANDLE m_handle = nullptr;
};

// 0 when `source` may be renamed onto `target`, else the Windows code of the refusal. The source
// and a target to be replaced stay held for deletion in the two holds.
DWORD renameRefusal(const std::string& source, const std::string& target, bool replace,
                    DeletionHold& sourceHold, DeletionHold& targetHold) {
  struct stat from {};
  if (::lstat(source.c_str(), &from) != 0) return winapi::errnoToError(errno, source.c_str());
  if (!sourceHold.take(source)) return ERROR_SHARING_VIOLATION;
  struct stat to {};
  if (::lstat(target.c_str(), &to) != 0) {
    if (errno == ENOENT)
      return ::access(parentOf(target).c_str(), F_OK) == 0 ? 0 : ERROR_PATH_NOT_FOUND;
    return winapi::errnoToError(errno, target.c_str());
  }
  if (!replace) return ERROR_ALREADY_EXISTS;
  if (S_ISDIR(to.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISLNK(to.st_mode) && (to.st_mode & S_IWUSR) == 0) return ERROR_ACCESS_DENIED;
  if (!targetHold.take(target)) return ERROR_SHARING_VIOLATION;
  return 0;
}

DWORD renameErrorCode(int error, const std::string& target) {
  switch (error) {
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EISDIR:
    case ENOTEMPTY:
      return ERROR_ACCESS_DENIED;
    default:
      return winapi::errnoToError(error, target.c_str());
  }
}

// Flushes the directory that holds `path`; 0 or the errno value.
int syncParentDirectory(const std::string& path) {
  const int directory = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return errno;
  const int synced = ::fsync(directory);
  const int error = errno;
  ::close(directory);
  return synced == 0 ? 0 : error;
}

// Copies `length` bytes from `offset` of `in` to the same offset of `out`; 0 or the errno value.
int copyRange(int in, int out, off_t offset, off_t length, std::vector<char>& buffer) {
  while (length > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<off_t>(length, static_cast<off_t>(buffer.size())));
    const ssize_t got = ::pread(in, buffer.data(), want, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;  // the file shrank meanwhile; the rest stays a hole
    for (ssize_t done = 0; done < got;) {
      const ssize_t written =
          ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(got - done), offset + done);
      if (written < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += written;
    }
    offset += got;
    length -= got;
  }
  return 0;
}

// Copies the first `size` bytes of `in` to the empty file `out`: only the data, so that the holes
// of a sparse file stay holes (and take no room), found with SEEK_DATA and SEEK_HOLE; a file
// system that cannot tell them has all its bytes copied. 0 or the errno value.
int copyData(int in, int out, off_t size) {
  std::vector<char> buffer(1 << 16);
  for (off_t offset = 0; offset < size;) {
    off_t data = ::lseek(in, offset, SEEK_DATA);
    off_t hole = data < 0 ? -1 : ::lseek(in, data, SEEK_HOLE);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0 || hole < 0) {
      if (errno != EINVAL && errno != EOPNOTSUPP) return errno;
      data = offset;  // the file system tells no holes
      hole = size;
    }
    if (data >= size) break;
    hole = std::min(hole, size);
    if (const int error = copyRange(in, out, data, hole - data, buffer); error != 0) return error;
    offset = hole;
  }
  return ::ftruncate(out, size) == 0 ? 0 : errno;  // the size, with any hole at the end
}

// Copies the bytes (holes kept), permission bits, owner (where allowed) and times of the regular
// file `source` (described by `st`) into the new file `path`, flushed to the disk when `sync` is
// set. The source is opened without following a link and without waiting, and must still be a
// regular file. 0 or the errno value; `created` tells whether the new file was made (it stays for
// the caller to remove).
int copyRegularFile(const std::string& source, const struct stat& st, const std::string& path,
                    bool sync, bool& created) {
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat opened {};
  if (::fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
      opened.st_dev != st.st_dev) {
    ::close(in);
    return EAGAIN;  // the entry changed since it was looked at
  }
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  created = true;
  int error = copyData(in, out, opened.st_size);
  ::close(in);
  if (error == 0) {
    // Only a privileged caller can give a file away; everyone else keeps owning the copy.
    static_cast<void>(::fchown(out, st.st_uid, st.st_gid));
    if (::fchmod(out, st.st_mode & 07777) != 0) error = errno;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (error == 0 && ::futimens(out, times) != 0) error = errno;
  if (error == 0 && sync && ::fsync(out) != 0) error = errno;
  if (::close(out) != 0 && error == 0) error = errno;
  return error;
}

// Makes at `path` a new entry like `source` (described by `st`), which is no directory. 0 or the
// errno value; `created` tells whether an entry was made at `path` (it stays for the caller to
// remove).
int makeEntryLike(const std::string& source, const struct stat& st, const std::string& path,
                  bool sync, bool& created) {
  created = false;
  if (S_ISREG(st.st_mode)) return copyRegularFile(source, st, path, sync, created);
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> text(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
      const ssize_t length = ::readlink(source.c_str(), text.data(), text.size());
      if (length < 0) return errno;
      if (static_cast<std::size_t>(length) < text.size()) {
        text.resize(static_cast<std::size_t>(length));
        break;
      }
      text.resize(text.size() * 2);
    }
    text.push_back('\0');
    if (::symlink(text.data(), path.c_str()) != 0) return errno;
    created = true;
    static_cast<void>(::lchown(path.c_str(), st.st_uid, st.st_gid));
  } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
             S_ISBLK(st.st_mode)) {
    if (::mknod(path.c_str(), st.st_mode & (S_IFMT | 07777), st.st_rdev) != 0) return errno;
    created = true;
    static_cast<void>(::lchown(path.c_str(), st.st_uid, st.st_gid));
    // The umask narrowed the bits mknod set; a device node or FIFO is not followed by chmod.
    if (::fchmodat(AT_FDCWD, path.c_str(), st.st_mode & 07777, 0) != 0) return errno;
  } else {
    return EISDIR;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

std::atomic<unsigned> g_copyCounter{0};

// The Windows code of a failed copy of `source` to `target`; 0 after a copy.
DWORD copyEntryCode(const std::string& source, const std::string& target, bool replace, bool sync) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return winapi::errnoToError(errno, source.c_str());
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!replace) {
    // Every kind of entry is made under the target's own name only when nothing is there.
    bool created = false;
    const int error = makeEntryLike(source, st, target, sync, created);
    if (error == 0) return 0;
    if (created) ::unlink(target.c_str());
    return error == EEXIST ? ERROR_FILE_EXISTS : winapi::errnoToError(error, target.c_str());
  }
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    return ERROR_ACCESS_DENIED;
  }
  const std::string directory = parentOf(target);
  const std::size_t slash = target.find_last_of('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary =
        childOf(directory, "." + name + ".bl-" + std::to_string(::getpid()) + "-" +
                               std::to_string(g_copyCounter.fetch_add(1)));
    bool created = false;
    const int error = makeEntryLike(source, st, temporary, sync, created);
    if (error == EEXIST && !created) continue;
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) == 0) return 0;
    const int failure = error != 0 ? error : errno;
    if (created) ::unlink(temporary.c_str());
    return failure == EISDIR ? ERROR_ACCESS_DENIED : winapi::errnoToError(failure, target.c_str());
  }
  return ERROR_FILE_EXISTS;
}

// Renames after the checks; the directory entry reaches the disk when `writeThrough` is set. With
// `copyAllowed` an entry other than a directory moves to another file system by a copy and the
// removal of the source; a source that cannot be removed then stays, and the move still succeeds.
BOOL renameChecked(const std::string& source, const std::string& target, bool replace,
                   bool writeThrough, bool copyAllowed) {
  DeletionHold sourceHold;
  DeletionHold targetHold;
  if (const DWORD refusal = renameRefusal(source, target, replace, sourceHold, targetHold);
      refusal != 0) {
    return fail(refusal);
  }
  const int result =
      replace ? ::rename(source.c_str(), target.c_str())
              : ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (result != 0) {
    const int error = errno;
    struct stat st {};
    if (error != EXDEV || !copyAllowed || ::lstat(source.c_str(), &st) != 0 ||
        S_ISDIR(st.st_mode)) {
      return fail(renameErrorCode(error, target));
    }
    if (const DWORD code = copyEntryCode(source, target, replace, writeThrough); code != 0) {
      return fail(code == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : code);
    }
  }
  if (writeThrough) {
    if (const int error = syncParentDirectory(target); error != 0) {
      return fail(winapi::errnoToError(error, target.c_str()));
    }
  }
  if (result != 0) ::unlink(source.c_str());
  return 1;
}

}  // namespace

BOOL MoveFileExW(const wchar_t* existing, const wchar_t* newName, DWORD flags) {
  if (existing == nullptr || newName == nullptr ||
      (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) !=
          0) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const std::string source = narrow(existing, -1);
  const std::string target = narrow(newName, -1);
  if (source.empty() || target.empty()) return fail(ERROR_PATH_NOT_FOUND);
  return renameChecked(source, target, (flags & MOVEFILE_REPLACE_EXISTING) != 0,
                       (flags & MOVEFILE_WRITE_THROUGH) != 0, (flags & MOVEFILE_COPY_ALLOWED) != 0);
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* info,
                                DWORD size) {
  const std::string source = winapi::fileHandlePath(file);
  if (source.empty()) return fail(ERROR_INVALID_HANDLE);
  if (const DWORD refusal = g_renameByHandleRefusal.load(); refusal != 0) return fail(refusal);
  constexpr std::size_t kHeader = offsetof(FILE_RENAME_INFO, FileName);
  if (infoClass != FileRenameInfoEx || info == nullptr || size < kHeader) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const auto* rename = static_cast<const FILE_RENAME_INFO*>(info);
  const DWORD nameBytes = rename->FileNameLength;
  if (rename->RootDirectory != nullptr || nameBytes == 0 || nameBytes % sizeof(wchar_t) != 0 ||
      kHeader + nameBytes > size) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  std::string target = narrow(rename->FileName, static_cast<int>(nameBytes / sizeof(wchar_t)));
  if (target.empty()) return fail(ERROR_INVALID_PARAMETER);
  // The name is counted, not ended by a NUL; the system would read one as the end of the name.
  if (target.find('\0') != std::string::npos) return fail(ERROR_INVALID_NAME);
  if (target.find('/') == std::string::npos) target = childOf(parentOf(source), target);
  if (!renameChecked(source, target, (rename->Flags & FILE_RENAME_FLAG_REPLACE_IF_EXISTS) != 0,
                     false, false)) {
    return 0;
  }
  winapi::setFileHandlePath(file, target);
  return 1;
}

namespace winapi {

void setRenameByHandleRefusal(DWORD code) { g_renameByHandleRefusal.store(code); }

BOOL copyEntry(const wchar_t* source, const wchar_t* target, bool replace) {
  if (source == nullptr || target == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const std::string from = narrow(source, -1);
  const std::string to = narrow(target, -1);
  if (from.empty() || to.empty()) return fail(ERROR_PATH_NOT_FOUND);
  if (const DWORD code = copyEntryCode(from, to, replace, false); code != 0) return fail(code);
  return 1;
}

BOOL copyEntryTimes(const wchar_t* source, const wchar_t* target, bool accessTimeToo) {
  if (source == nullptr || target == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const std::string from = narrow(source, -1);
  const std::string to = narrow(target, -1);
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return fail(errnoToError(errno, from.c_str()));
  const struct timespec times[2] = {accessTimeToo ? st.st_atim : timespec{0, UTIME_OMIT},
                                    st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(errnoToError(errno, to.c_str()));
  }
  return 1;
}

BOOL sharedFileIdentity(const wchar_t* path, std::uint64_t* device, std::uint64_t* file) {
  struct stat st {};
  if (path == nullptr || device == nullptr || file == nullptr ||
      ::lstat(narrow(path, -1).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) {
    return 0;
  }
  *device = static_cast<std::uint64_t>(st.st_dev);
  *file = static_cast<std::uint64_t>(st.st_ino);
  return 1;
}

BOOL copyFileOwnershipAndMode(HANDLE file, const wchar_t* modelPath) {
  const int fd = fileDescriptor(file);
  if (fd < 0) return 0;
  const std::string model = narrow(modelPath, -1);
  struct stat st {};
  if (model.empty() || ::stat(model.c_str(), &st) != 0) return 1;
  // Only a privileged caller can give a file away; everyone else keeps owning the new file.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0)
    static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), st.st_gid));
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(errnoToError(errno, model.c_str()));
  return 1;
}

}  // namespace winapi
