#include "winapi/FileRanges.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// The first byte the share modes of CreateFileW reserve (see Files.cpp).
constexpr std::uint64_t kReservedBase = 0x7FFFFFFFFFFF0000ULL;

BOOL fail(DWORD code) {
  SetLastError(code);
  return 0;
}

// The descriptor of a live file handle, or -1 with the last error set (6 for a bad handle).
int descriptorOf(HANDLE file) {
  // GetFileSizeEx refuses handles that are not live files of the layer.
  LARGE_INTEGER size{0};
  if (!GetFileSizeEx(file, &size)) return -1;
  return winapi::fileDescriptor(file);
}

// Fills `lock` with the range of a LockFileEx or UnlockFileEx call; false for an invalid one.
bool rangeOf(DWORD reserved, DWORD lengthLow, DWORD lengthHigh, const OVERLAPPED* overlapped,
             short type, struct flock* lock) {
  if (overlapped == nullptr || reserved != 0) return false;
  const std::uint64_t offset =
      (static_cast<std::uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  const std::uint64_t length = (static_cast<std::uint64_t>(lengthHigh) << 32) | lengthLow;
  if (length == 0 || offset >= kReservedBase || length > kReservedBase - offset) return false;
  *lock = {};
  lock->l_type = type;
  lock->l_whence = SEEK_SET;
  lock->l_start = static_cast<off_t>(offset);
  lock->l_len = static_cast<off_t>(length);
  return true;
}

}  // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
                OVERLAPPED* overlapped) {
  struct flock lock {};
  const short type = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0 ? F_WRLCK : F_RDLCK;
  if (!rangeOf(reserved, lengthLow, lengthHigh, overlapped, type, &lock)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const int fd = descriptorOf(file);
  if (fd < 0) return 0;
  const int command = (flags & LOCKFILE_FAIL_IMMEDIATELY) != 0 ? F_OFD_SETLK : F_OFD_SETLKW;
  while (::fcntl(fd, command, &lock) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return fail(ERROR_LOCK_VIOLATION);
    // A descriptor without the access the lock needs.
    if (errno == EBADF) return fail(ERROR_ACCESS_DENIED);
    return fail(winapi::errnoToError(errno));
  }
  return 1;
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
                  OVERLAPPED* overlapped) {
  struct flock lock {};
  if (!rangeOf(reserved, lengthLow, lengthHigh, overlapped, F_UNLCK, &lock)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const int fd = descriptorOf(file);
  if (fd < 0) return 0;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    return fail(winapi::errnoToError(errno));
  }
  return 1;
}

BOOL SetEndOfFile(HANDLE file) {
  const int fd = descriptorOf(file);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(winapi::errnoToError(errno));
  if (!S_ISREG(st.st_mode)) return fail(ERROR_INVALID_PARAMETER);
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) return fail(winapi::errnoToError(errno));
  if (end > st.st_size) {
    // The blocks first: a partly reserved range is given back, so the file keeps its length.
    int error = 0;
    do {
      error = ::posix_fallocate(fd, st.st_size, end - st.st_size);
    } while (error == EINTR);
    if (error != 0) {
      while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
      }
      return fail(error == EBADF ? ERROR_ACCESS_DENIED : winapi::errnoToError(error));
    }
    return 1;
  }
  while (::ftruncate(fd, end) != 0) {
    if (errno == EINTR) continue;
    return fail(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED
                                                  : winapi::errnoToError(errno));
  }
  return 1;
}
