// The writing half of the file serializer: the Windows file calls of one write attempt.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/FileSerializer.hpp"
#include "winapi/FileRanges.hpp"
#include "winapi/Files.hpp"

namespace brenlo::core {

namespace {

// The most WriteFile is asked to write at once.
constexpr std::size_t kMaxWriteChunk = 2147483647;

Error lastError(const FilePath& filePath, const ErrorLocation& location) {
  Error error = systemError(static_cast<int>(::GetLastError()), location);
  error.addProperty("path", filePath);
  return error;
}

// Makes sure the file open through `handle` (at its start) can take `size` bytes before its
// contents are overwritten: a shorter file is grown to that length, which reserves its space, so
// a full disk fails here (112) with the old contents whole. `oldSize` gets the length before.
// Where the handle has no length to set (a device, a pipe), nothing is reserved and the write
// goes ahead as it is. The file position is at the start again on success.
Error reserveSpace(HANDLE handle, std::size_t size, const FilePath& filePath,
                   LARGE_INTEGER* oldSize) {
  if (!::GetFileSizeEx(handle, oldSize)) return lastError(filePath, ERROR_LOCATION);
  const auto wanted = static_cast<std::int64_t>(size);
  if (wanted <= oldSize->QuadPart) return Success();
  if (!::SetFilePointerEx(handle, LARGE_INTEGER{wanted}, nullptr, FILE_BEGIN)) return Success();
  if (!::SetEndOfFile(handle)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) {
      return lastError(filePath, ERROR_LOCATION);
    }
  }
  if (!::SetFilePointerEx(handle, LARGE_INTEGER{0}, nullptr, FILE_BEGIN)) {
    return lastError(filePath, ERROR_LOCATION);
  }
  return Success();
}

}  // namespace

Error writeAll(void* fileHandle, const std::string& contents, const FilePath& filePath) {
  std::size_t done = 0;
  while (done < contents.size()) {
    const auto chunk = static_cast<DWORD>(std::min(contents.size() - done, kMaxWriteChunk));
    DWORD written = 0;
    if (!::WriteFile(fileHandle, contents.data() + done, chunk, &written, nullptr)) {
      return lastError(filePath, ERROR_LOCATION);
    }
    done += written;
  }
  return Success();
}

Error writeContentsToFile(const FilePath& filePath, const std::string& contents, bool truncate,
                          bool flush) {
  // The file is opened without being emptied: a replacing write keeps the old contents until the
  // space for the new ones is reserved (reserveSpace), then overwrites them from the start and
  // cuts what is left of them.
  if (Error error = checkPathName(filePath, ERROR_LOCATION)) return error;
  HANDLE handle = ::CreateFileW(filePath.getAbsolutePathW().c_str(), GENERIC_WRITE, 0, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastError(filePath, ERROR_LOCATION);

  // Every failure reads the code before the handle is closed.
  LARGE_INTEGER oldSize{0};
  Error error;
  if (!truncate && !::SetFilePointerEx(handle, LARGE_INTEGER{0}, nullptr, FILE_END)) {
    error = lastError(filePath, ERROR_LOCATION);
  } else if (truncate) {
    error = reserveSpace(handle, contents.size(), filePath, &oldSize);
  }
  if (!error) error = writeAll(handle, contents, filePath);
  // The old contents were longer: cut them at the end of the new ones.
  if (!error && truncate && oldSize.QuadPart > static_cast<std::int64_t>(contents.size()) &&
      !::SetEndOfFile(handle)) {
    error = lastError(filePath, ERROR_LOCATION);
  }
  if (!error && flush && !::FlushFileBuffers(handle)) error = lastError(filePath, ERROR_LOCATION);
  if (error) {
    ::CloseHandle(handle);
    return error;
  }
  if (!::CloseHandle(handle)) return lastError(filePath, ERROR_LOCATION);
  return Success();
}

}  // namespace brenlo::core
