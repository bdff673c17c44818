// The writing half of the file serializer: the Windows file calls of one write attempt.
#include <algorithm>
#include <cstddef>
#include <string>

#include "core/FileSerializer.hpp"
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
  HANDLE handle =
      ::CreateFileW(filePath.getAbsolutePathW().c_str(), GENERIC_WRITE, 0, nullptr,
                    truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastError(filePath, ERROR_LOCATION);

  // Every failure reads the code before the handle is closed.
  if (!truncate && !::SetFilePointerEx(handle, LARGE_INTEGER{0}, nullptr, FILE_END)) {
    Error error = lastError(filePath, ERROR_LOCATION);
    ::CloseHandle(handle);
    return error;
  }
  Error error = writeAll(handle, contents, filePath);
  if (error) {
    ::CloseHandle(handle);
    return error;
  }
  if (flush && !::FlushFileBuffers(handle)) {
    error = lastError(filePath, ERROR_LOCATION);
    ::CloseHandle(handle);
    return error;
  }
  if (!::CloseHandle(handle)) return lastError(filePath, ERROR_LOCATION);
  return Success();
}

}  // namespace brenlo::core
