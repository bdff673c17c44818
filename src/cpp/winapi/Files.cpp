// Share modes on Linux: every open holds shared open-file-description locks on reserved bytes, one
// byte per access it has (read, write, delete) and one per access it refuses to share. A new open
// conflicts when another description holds "has X" for an access X it does not share, or "denies
// Y" for an access Y it wants. The check and the placing of the new locks run under an exclusive
// flock of the file, so two openers cannot both pass the check. Shared locks need a readable
// descriptor, so files opened for writing are opened read-write where the permissions allow it;
// a descriptor that cannot be readable goes without share emulation.
#include "winapi/Files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "winapi/CodePages.hpp"
#include "winapi/Process.hpp"
#include "winapi/SystemInfo.hpp"

namespace {

constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorPathNotFound = 3;
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorSharingViolation = 32;
constexpr DWORD kErrorFileExists = 80;

// Reserved lock bytes, far beyond the end of any real file.
constexpr off_t kLockBase = 0x7FFFFFFFFFFF0000LL;
enum LockByte : off_t {
  kHasRead = 0,
  kHasWrite = 1,
  kHasDelete = 2,
  kDeniesRead = 3,
  kDeniesWrite = 4,
  kDeniesDelete = 5,
};

constexpr DWORD kRead = 1;
constexpr DWORD kWrite = 2;
constexpr DWORD kDelete = 4;

struct FileObject {
  int fd = -1;
  std::string path;
  bool deleteOnClose = false;
};

std::string narrowPath(const wchar_t* path) {
  if (path == nullptr) return std::string();
  return winapi::pathToNarrow(path);
}

bool parentExists(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string parent =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st {};
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The Windows code of a failed open, unlink or stat of `path`.
DWORD codeForErrno(int error, const std::string& path, bool creating) {
  if (error == ENOENT) {
    return !creating && parentExists(path) ? kErrorFileNotFound : kErrorPathNotFound;
  }
  if (error == ENOTDIR) return kErrorPathNotFound;
  if (error == EISDIR) return kErrorAccessDenied;
  return winapi::errnoToError(error, path.c_str());
}

HANDLE fail(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

bool heldByAnother(int fd, off_t byte) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kLockBase + byte;
  probe.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

bool holdShared(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockBase + byte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Checks `wanted` (kRead | kWrite | kDelete) and `shared` against the other openers of the file
// and, when `place` is set and nothing conflicts, records this open's own accesses and refusals.
bool passesShareCheck(int fd, DWORD wanted, DWORD shared, bool place) {
  if (::flock(fd, LOCK_EX) != 0) return true;  // no locking on this file system
  bool conflict = false;
  const struct {
    DWORD access;
    off_t has;
    off_t denies;
  } kinds[] = {{kRead, kHasRead, kDeniesRead},
               {kWrite, kHasWrite, kDeniesWrite},
               {kDelete, kHasDelete, kDeniesDelete}};
  for (const auto& kind : kinds) {
    if ((wanted & kind.access) != 0 && heldByAnother(fd, kind.denies)) conflict = true;
    if ((shared & kind.access) == 0 && heldByAnother(fd, kind.has)) conflict = true;
  }
  if (!conflict && place) {
    for (const auto& kind : kinds) {
      if ((wanted & kind.access) != 0) holdShared(fd, kind.has);
      if ((shared & kind.access) == 0) holdShared(fd, kind.denies);
    }
  }
  ::flock(fd, LOCK_UN);
  return !conflict;
}

DWORD accessKinds(DWORD access) {
  DWORD kinds = 0;
  if ((access & GENERIC_READ) != 0) kinds |= kRead;
  if ((access & (GENERIC_WRITE | FILE_APPEND_DATA)) != 0) kinds |= kWrite;
  if ((access & DELETE) != 0) kinds |= kDelete;
  return kinds;
}

DWORD shareKinds(DWORD share) {
  DWORD kinds = 0;
  if ((share & FILE_SHARE_READ) != 0) kinds |= kRead;
  if ((share & FILE_SHARE_WRITE) != 0) kinds |= kWrite;
  if ((share & FILE_SHARE_DELETE) != 0) kinds |= kDelete;
  return kinds;
}

// Live file objects: a handle that is not in the set (closed, released, or never a file) is
// refused with 6 instead of being used after it was freed.
std::mutex& filesMutex() {
  static std::mutex mutex;
  return mutex;
}
// Guarded by filesMutex(); outlives static destruction.
std::set<const void*>& liveFiles() {
  static auto* files = new std::set<const void*>();
  return *files;
}

void registerFile(const FileObject* object) {
  std::lock_guard<std::mutex> hold(filesMutex());
  liveFiles().insert(object);
}

// The file object of a live handle, which is no longer live afterwards; nullptr otherwise.
FileObject* unregisterFile(HANDLE handle) {
  std::lock_guard<std::mutex> hold(filesMutex());
  if (liveFiles().erase(handle) == 0) return nullptr;
  return static_cast<FileObject*>(handle);
}

bool isLiveFile(HANDLE handle) {
  std::lock_guard<std::mutex> hold(filesMutex());
  return liveFiles().count(handle) != 0;
}

// The hidden attribute is kept as an extended attribute of the entry, so it persists with the
// file. Where the file system refuses user attributes (symbolic links, some file systems), the
// entry's device and inode go into a table of this process instead.
constexpr const char* kHiddenMarker = "user.brenlo.hidden";

std::mutex& hiddenTableMutex() {
  static std::mutex mutex;
  return mutex;
}
// Guarded by hiddenTableMutex().
std::set<std::pair<dev_t, ino_t>>& hiddenTable() {
  static auto* table = new std::set<std::pair<dev_t, ino_t>>();  // outlives static destruction
  return *table;
}

bool hasHiddenMarker(const std::string& path, const struct stat& st) {
  char value = 0;
  if (::lgetxattr(path.c_str(), kHiddenMarker, &value, 1) >= 0) return true;
  std::lock_guard<std::mutex> hold(hiddenTableMutex());
  return hiddenTable().count({st.st_dev, st.st_ino}) != 0;
}

// Sets or clears the marker; false with errno set when it cannot be changed.
bool setHiddenMarker(const std::string& path, const struct stat& st, bool hidden) {
  const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  if (hidden) {
    if (::lsetxattr(path.c_str(), kHiddenMarker, "1", 1, 0) == 0) return true;
    if (errno != ENOTSUP && errno != EPERM) return false;
    std::lock_guard<std::mutex> hold(hiddenTableMutex());
    hiddenTable().insert(key);
    return true;
  }
  if (::lremovexattr(path.c_str(), kHiddenMarker) != 0 && errno != ENODATA && errno != ENOTSUP &&
      errno != EPERM) {
    return false;
  }
  std::lock_guard<std::mutex> hold(hiddenTableMutex());
  hiddenTable().erase(key);
  return true;
}

DWORD attributesOf(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    SetLastError(codeForErrno(errno, name, false));
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target {};
    if (::stat(name.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
  } else if ((st.st_mode & S_IWUSR) == 0) {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (hasHiddenMarker(name, st)) attributes |= FILE_ATTRIBUTE_HIDDEN;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

}  // namespace

namespace {

// CreateFileW's work; a file it creates gets the permission bits `mode` (before the umask).
HANDLE openFile(const wchar_t* path, DWORD access, DWORD share, DWORD creationDisposition,
                DWORD flagsAndAttributes, mode_t mode) {
  if (path == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const std::string name = narrowPath(path);
  if (name.empty()) return fail(kErrorPathNotFound);

  const bool writes = (access & (GENERIC_WRITE | FILE_APPEND_DATA)) != 0;
  const bool appendOnly = (access & FILE_APPEND_DATA) != 0 && (access & GENERIC_WRITE) == 0;
  int flags = O_CLOEXEC | O_NOCTTY;
  bool creating = false;
  switch (creationDisposition) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      creating = true;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      creating = true;
      break;
    case OPEN_EXISTING:
      break;
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
  if (appendOnly) flags |= O_APPEND;

  // A readable descriptor can hold the share locks; fall back to write-only when the file's
  // permissions refuse reading.
  int fd = ::open(name.c_str(), flags | (writes ? O_RDWR : O_RDONLY), mode);
  bool lockable = true;
  if (fd < 0 && writes && errno == EACCES) {
    fd = ::open(name.c_str(), flags | O_WRONLY, mode);
    lockable = false;
  }
  if (fd < 0) {
    if (errno == EEXIST) return fail(kErrorFileExists);
    return fail(codeForErrno(errno, name, creating));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(kErrorAccessDenied);
  }
  if (lockable &&
      !passesShareCheck(fd,
                        accessKinds(access) |
                            ((flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0 ? kDelete : 0),
                        shareKinds(share), true)) {
    ::close(fd);
    return fail(kErrorSharingViolation);
  }
  // Only a regular file has a length to empty: a device such as /dev/null or /dev/full is opened
  // as it is (ftruncate would refuse it).
  struct stat opened {};
  if (creationDisposition == CREATE_ALWAYS && ::fstat(fd, &opened) == 0 &&
      S_ISREG(opened.st_mode) && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(codeForErrno(error, name, true));
  }
  auto* object = new FileObject{fd, name, (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0};
  registerFile(object);
  return object;
}

}  // namespace

HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share,
                   SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  if (securityAttributes != nullptr || templateFile != nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  return openFile(path, access, share, creationDisposition, flagsAndAttributes, 0666);
}

BOOL CloseHandle(HANDLE handle) {
  if (BOOL closed = 0; winapi::closeProcessObject(handle, &closed)) return closed;
  if (BOOL closed = 0; winapi::closeTokenObject(handle, &closed)) return closed;
  FileObject* object = unregisterFile(handle);
  if (object == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  if (object->deleteOnClose) ::unlink(object->path.c_str());
  const int result = ::close(object->fd);
  delete object;
  if (result != 0) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  return 1;
}

BOOL DeleteFileW(const wchar_t* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string name = narrowPath(path);
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    SetLastError(codeForErrno(errno, name, false));
    return 0;
  }
  if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0)) {
    SetLastError(kErrorAccessDenied);
    return 0;
  }
  HANDLE hold = nullptr;
  if (!winapi::holdForDeletion(path, &hold)) return 0;
  const int unlinked = ::unlink(name.c_str());
  const int error = errno;
  if (hold != nullptr) CloseHandle(hold);
  if (unlinked != 0) {
    SetLastError(codeForErrno(error, name, false));
    return 0;
  }
  return 1;
}

DWORD GetFileAttributesW(const wchar_t* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributesOf(narrowPath(path));
}

DWORD GetFileAttributesA(const char* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributesOf(path);
}

BOOL SetFileAttributesW(const wchar_t* path, DWORD attributes) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string name = narrowPath(path);
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    SetLastError(codeForErrno(errno, name, false));
    return 0;
  }
  if (!setHiddenMarker(name, st, (attributes & FILE_ATTRIBUTE_HIDDEN) != 0)) {
    SetLastError(codeForErrno(errno, name, false));
    return 0;
  }
  if (!S_ISLNK(st.st_mode)) {
    const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    mode_t mode = st.st_mode & 07777;
    if (readOnly) {
      mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
    } else if ((mode & S_IWUSR) == 0) {
      mode |= S_IWUSR;
    }
    if (mode != (st.st_mode & 07777) && ::chmod(name.c_str(), mode) != 0) {
      SetLastError(codeForErrno(errno, name, false));
      return 0;
    }
  }
  return 1;
}

namespace winapi {

int releaseFileDescriptor(HANDLE handle) {
  FileObject* object = unregisterFile(handle);
  if (object == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return -1;
  }
  const int fd = object->fd;
  delete object;
  return fd;
}

BOOL holdForDeletion(const wchar_t* path, HANDLE* hold) {
  *hold = nullptr;
  const std::string name = narrowPath(path);
  if (name.empty()) return 1;
  // Without following a link or waiting on a FIFO; whatever is not a regular file goes unheld.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 1;
  }
  if (!passesShareCheck(fd, kDelete, kRead | kWrite | kDelete, true)) {
    ::close(fd);
    SetLastError(kErrorSharingViolation);
    return 0;
  }
  auto* object = new FileObject{fd, name, false};
  registerFile(object);
  *hold = object;
  return 1;
}

HANDLE createOwnerOnlyFile(const wchar_t* path, DWORD access, DWORD share,
                           DWORD creationDisposition, DWORD flagsAndAttributes) {
  return openFile(path, access, share, creationDisposition, flagsAndAttributes, 0600);
}

int fileDescriptor(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(kErrorInvalidHandle);
    return -1;
  }
  return static_cast<FileObject*>(handle)->fd;
}

std::string fileHandlePath(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(kErrorInvalidHandle);
    return std::string();
  }
  return static_cast<FileObject*>(handle)->path;
}

void setFileHandlePath(HANDLE handle, const std::string& path) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    static_cast<FileObject*>(handle)->path = path;
  }
}

}  // namespace winapi

// Reads, writes, seeks, flushes and sizes: plain descriptor calls on the handle's descriptor,
// restarted after a signal. A descriptor that exists but was not opened for the access gives
// EBADF, which is Windows' access-denied here.
namespace {

FileObject* fileObject(HANDLE handle) {
  if (!isLiveFile(handle)) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return static_cast<FileObject*>(handle);
}

BOOL failWithErrno(int error, const FileObject& object) {
  SetLastError(error == EBADF ? kErrorAccessDenied
                              : winapi::errnoToError(error, object.path.c_str()));
  return 0;
}

}  // namespace

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
              OVERLAPPED* overlapped) {
  FileObject* object = fileObject(file);
  if (object == nullptr) return 0;
  if (bytesRead == nullptr || overlapped != nullptr || (buffer == nullptr && bytesToRead > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *bytesRead = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (*bytesRead < bytesToRead) {
    const ssize_t count = ::read(object->fd, bytes + *bytesRead, bytesToRead - *bytesRead);
    if (count < 0) {
      if (errno == EINTR) continue;
      return failWithErrno(errno, *object);
    }
    if (count == 0) break;
    *bytesRead += static_cast<DWORD>(count);
  }
  return 1;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               OVERLAPPED* overlapped) {
  FileObject* object = fileObject(file);
  if (object == nullptr) return 0;
  if (overlapped != nullptr || (buffer == nullptr && bytesToWrite > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD written = 0;
  const auto* bytes = static_cast<const char*>(buffer);
  BOOL result = 1;
  while (written < bytesToWrite) {
    const ssize_t count = ::write(object->fd, bytes + written, bytesToWrite - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      result = failWithErrno(errno, *object);
      break;
    }
    written += static_cast<DWORD>(count);
  }
  if (bytesWritten != nullptr) *bytesWritten = written;
  return result;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD moveMethod) {
  FileObject* object = fileObject(file);
  if (object == nullptr) return 0;
  int whence = SEEK_SET;
  switch (moveMethod) {
    case FILE_BEGIN:
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
  const off_t position = ::lseek(object->fd, static_cast<off_t>(distance.QuadPart), whence);
  if (position < 0) {
    // EINVAL: the position would lie before the start of the file.
    if (errno == EINVAL) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    return failWithErrno(errno, *object);
  }
  if (newPosition != nullptr) newPosition->QuadPart = static_cast<std::int64_t>(position);
  return 1;
}

BOOL FlushFileBuffers(HANDLE file) {
  FileObject* object = fileObject(file);
  if (object == nullptr) return 0;
  if (::fsync(object->fd) != 0) return failWithErrno(errno, *object);
  return 1;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  FileObject* object = fileObject(file);
  if (object == nullptr) return 0;
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  struct stat st {};
  if (::fstat(object->fd, &st) != 0) return failWithErrno(errno, *object);
  size->QuadPart = static_cast<std::int64_t>(st.st_size);
  return 1;
}
