// The Windows steps of the atomic write: the temporary file is created exclusively and shared
// with nobody, written and closed, then renamed onto the target through a handle with POSIX
// semantics (readers of the old file keep it), else by path. A target that another process holds
// is retried until the time-out; a read-only target is refused at once.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/AtomicWriteSteps.hpp"
#include "core/FileSerializer.hpp"
#include "shared_core/BoostAlias.hpp"
#include "winapi/FileMoves.hpp"
#include "winapi/Files.hpp"

namespace brenlo::core::atomic_write {

namespace {

const char kTempFilePrefix[] = ".brenlo-tmp-";

Error withPaths(Error error, const FilePath& target, const FilePath& tempPath) {
  error.addProperty("path", target.getAbsolutePath());
  error.addProperty("temp-path", tempPath.getAbsolutePath());
  return error;
}

// The code of one rename of the temporary file through a handle; 0 on success.
DWORD renameByHandle(const FilePath& tempPath, const FilePath& target) {
  const std::wstring tempName = tempPath.getAbsolutePathW();
  HANDLE handle =
      CreateFileW(tempName.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();

  // The target keeps its "/" separators: the layer takes POSIX paths.
  const std::wstring targetName = target.getAbsolutePathW();
  const std::size_t size =
      offsetof(FILE_RENAME_INFO, FileName) + sizeof(wchar_t) * targetName.size() + sizeof(wchar_t);
  // Words of 8 bytes keep the record's handle member aligned.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(sizeof(wchar_t) * targetName.size());
  std::memcpy(info->FileName, targetName.data(), sizeof(wchar_t) * targetName.size());

  DWORD code = 0;
  if (!SetFileInformationByHandle(handle, FileRenameInfoEx, info, static_cast<DWORD>(size))) {
    code = GetLastError();
  }
  CloseHandle(handle);
  return code;
}

// Whether a target that refused the rename with access denied may still become replaceable: it
// is not read-only, and something other than access rights stands in the way of opening it for
// deletion (or nothing does any more).
bool mayBecomeReplaceable(const FilePath& target) {
  const std::wstring name = target.getAbsolutePathW();
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return false;
  }
  HANDLE handle =
      CreateFileW(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return true;
  }
  return GetLastError() != ERROR_ACCESS_DENIED;
}

}  // namespace

TempFile emptyTempFile() { return TempFile{FilePath(), INVALID_HANDLE_VALUE}; }

Error createTempFile(const FilePath& target, TempFile* file) {
  const FilePath directory = target.getParent();
  FilePath unique;
  Error error = FilePath::uniqueFilePath(directory.getAbsolutePath(), unique);
  if (error) return error;
  file->path = directory.completePath(kTempFilePrefix + unique.getFilename());

  const std::wstring tempName = file->path.getAbsolutePathW();
  HANDLE handle = winapi::createOwnerOnlyFile(tempName.c_str(), GENERIC_WRITE, 0, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) {
    return withPaths(systemError(static_cast<int>(GetLastError()), ERROR_LOCATION), target,
                     file->path);
  }
  // Before a byte is written, the file takes the target's owner and mode, so the new contents
  // are never readable by anyone who could not read the old ones.
  if (!winapi::copyFileOwnershipAndMode(handle, target.getAbsolutePathW().c_str())) {
    Error failure = withPaths(systemError(static_cast<int>(GetLastError()), ERROR_LOCATION), target,
                              file->path);
    CloseHandle(handle);
    static_cast<void>(file->path.removeIfExists());
    return failure;
  }
  file->handle = handle;
  return Success();
}

Error writeTempFile(TempFile* file, const FilePath& target, const std::string& content,
                    const AtomicWriteOptions& options) {
  Error error = writeAll(file->handle, content, target);
  if (!error && options.writeThrough && !FlushFileBuffers(file->handle)) {
    error = withPaths(systemError(static_cast<int>(GetLastError()), ERROR_LOCATION), target,
                      file->path);
  }
  if (error) {
    error.addOrUpdateProperty("temp-path", file->path.getAbsolutePath());
    CloseHandle(file->handle);
  } else if (!CloseHandle(file->handle)) {
    error = withPaths(systemError(static_cast<int>(GetLastError()), ERROR_LOCATION), target,
                      file->path);
  }
  file->handle = INVALID_HANDLE_VALUE;
  if (!error) return Success();
  static_cast<void>(file->path.removeIfExists());
  return error;
}

Error replaceFile(const FilePath& tempPath, const FilePath& target,
                  const AtomicWriteOptions& options) {
  namespace pt = brenlo_boost::posix_time;
  const pt::ptime deadline =
      pt::microsec_clock::universal_time() +
      pt::seconds(options.replaceRetryTimeout > 0 ? options.replaceRetryTimeout : 0);
  const std::wstring tempName = tempPath.getAbsolutePathW();
  const std::wstring targetName = target.getAbsolutePathW();
  bool renameThroughHandle = true;
  while (true) {
    DWORD code = 0;
    if (renameThroughHandle) {
      code = renameByHandle(tempPath, target);
      if (code == 0) return Success();
      // A file system without the handle rename: go on by path for the rest of this call.
      if (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED) {
        renameThroughHandle = false;
      }
    }
    if (code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION) {
      const DWORD flags =
          MOVEFILE_REPLACE_EXISTING | (options.writeThrough ? MOVEFILE_WRITE_THROUGH : 0u);
      if (MoveFileExW(tempName.c_str(), targetName.c_str(), flags)) return Success();
      code = GetLastError();
    }
    const bool worthRetrying = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                               (code == ERROR_ACCESS_DENIED && mayBecomeReplaceable(target));
    if (worthRetrying && pt::microsec_clock::universal_time() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return withPaths(systemError(static_cast<int>(code), ERROR_LOCATION), target, tempPath);
  }
}

}  // namespace brenlo::core::atomic_write
