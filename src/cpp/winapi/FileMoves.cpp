// Renames on Linux with the refusals of Windows. rename(2) replaces read-only files and files
// other processes have open; Windows refuses both, so the target is checked first: its owner
// write bit, and whether a handle of the layer holds it without sharing deletion (a probe open
// for DELETE that shares everything conflicts exactly then). The checks and the rename are not
// one atomic step; a handle opened in between is not noticed.
#include "winapi/FileMoves.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>

#include "winapi/CodePages.hpp"
#include "winapi/Files.hpp"

namespace {

std::atomic<DWORD> g_renameByHandleRefusal{0};

// A path of `length` elements, or up to its NUL when `length` is -1.
std::string narrow(const wchar_t* text, int length) {
  if (text == nullptr) return std::string();
  return winapi::pathToNarrow(length < 0 ? std::wstring_view(text)
                                         : std::wstring_view(text, static_cast<std::size_t>(length)));
}

std::wstring widen(const std::string& text) { return winapi::pathToWide(text); }

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return 0;
}

// Whether a handle of the layer holds `path` (a regular file) without sharing deletion.
bool heldWithoutDeleteSharing(const std::string& path) {
  const std::wstring wide = widen(path);
  HANDLE probe =
      CreateFileW(wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(probe);
  return false;
}

// 0 when `source` may be renamed onto `target`, else the Windows code of the refusal.
DWORD renameRefusal(const std::string& source, const std::string& target, bool replace) {
  struct stat from {};
  if (::lstat(source.c_str(), &from) != 0) return winapi::errnoToError(errno, source.c_str());
  if (S_ISREG(from.st_mode) && heldWithoutDeleteSharing(source)) return ERROR_SHARING_VIOLATION;
  struct stat to {};
  if (::lstat(target.c_str(), &to) != 0) {
    if (errno == ENOENT)
      return ::access(parentOf(target).c_str(), F_OK) == 0 ? 0 : ERROR_PATH_NOT_FOUND;
    return winapi::errnoToError(errno, target.c_str());
  }
  if (!replace) return ERROR_ALREADY_EXISTS;
  if (S_ISDIR(to.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISLNK(to.st_mode) && (to.st_mode & S_IWUSR) == 0) return ERROR_ACCESS_DENIED;
  if (S_ISREG(to.st_mode) && heldWithoutDeleteSharing(target)) return ERROR_SHARING_VIOLATION;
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

// Renames after the checks; the directory entry reaches the disk when `writeThrough` is set.
BOOL renameChecked(const std::string& source, const std::string& target, bool replace,
                   bool writeThrough) {
  if (const DWORD refusal = renameRefusal(source, target, replace); refusal != 0) {
    return fail(refusal);
  }
  const int result =
      replace ? ::rename(source.c_str(), target.c_str())
              : ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (result != 0) return fail(renameErrorCode(errno, target));
  if (writeThrough) {
    const int directory = ::open(parentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return fail(winapi::errnoToError(errno, target.c_str()));
    const int synced = ::fsync(directory);
    const int error = errno;
    ::close(directory);
    if (synced != 0) return fail(winapi::errnoToError(error, target.c_str()));
  }
  return 1;
}

}  // namespace

BOOL MoveFileExW(const wchar_t* existing, const wchar_t* newName, DWORD flags) {
  if (existing == nullptr || newName == nullptr ||
      (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) != 0) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const std::string source = narrow(existing, -1);
  const std::string target = narrow(newName, -1);
  if (source.empty() || target.empty()) return fail(ERROR_PATH_NOT_FOUND);
  return renameChecked(source, target, (flags & MOVEFILE_REPLACE_EXISTING) != 0,
                       (flags & MOVEFILE_WRITE_THROUGH) != 0);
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
  if (target.find('/') == std::string::npos) target = parentOf(source) + "/" + target;
  if (!renameChecked(source, target, (rename->Flags & FILE_RENAME_FLAG_REPLACE_IF_EXISTS) != 0,
                     false)) {
    return 0;
  }
  winapi::setFileHandlePath(file, target);
  return 1;
}

namespace winapi {

void setRenameByHandleRefusal(DWORD code) { g_renameByHandleRefusal.store(code); }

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
