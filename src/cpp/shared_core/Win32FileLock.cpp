// The lock of a FileLock: LockFileEx on the first byte of the lock file, through a handle that
// shares everything, so any number of holders can open the file while one of them has the lock.
#include "shared_core/FileLock.hpp"

#include "winapi/FileRanges.hpp"
#include "winapi/Files.hpp"

namespace brenlo::core {

namespace {

Error lockError(const FilePath& path, const ErrorLocation& location) {
  Error error = systemError(static_cast<int>(::GetLastError()), location);
  error.addProperty("path", path.getAbsolutePath());
  return error;
}

}  // namespace

FileLock::~FileLock() { release(); }

Error FileLock::acquire(const FilePath& lockFile, bool* created) {
  release();
  if (Error error = checkPathName(lockFile, ERROR_LOCATION)) return error;
  const bool existed = lockFile.exists();
  HANDLE handle = ::CreateFileW(lockFile.getAbsolutePathW().c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lockError(lockFile, ERROR_LOCATION);
  if (created != nullptr) *created = !existed;
  OVERLAPPED start{};
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &start)) {
    Error error = lockError(lockFile, ERROR_LOCATION);
    ::CloseHandle(handle);
    return error;
  }
  m_handle = handle;
  return Success();
}

void FileLock::release() {
  if (m_handle == nullptr) return;
  OVERLAPPED start{};
  ::UnlockFileEx(m_handle, 0, 1, 0, &start);
  ::CloseHandle(m_handle);
  m_handle = nullptr;
}

}  // namespace brenlo::core
