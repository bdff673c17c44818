/*
 * Gives POSIX code a Windows-style error model: errno values become Windows error codes, a
 * per-thread slot holds the last one, and a sorted table turns codes into text. A failing call's
 * errno goes through setLastErrorFromErrno, which translates it with errnoToError and stores the
 * result for GetLastError on the same thread. Some translations also probe the file system,
 * because one errno can stand for several Windows codes. The message lookup is independent of the
 * slot and takes the code as an argument.
 */
#include "winapi/Base.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>

namespace {

// Each thread starts at ERROR_SUCCESS and sees only its own value. Only SetLastError writes it, so
// a code stays until the next store; success elsewhere does not clear it.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// The text points to a string literal, so it lives as long as the program and findErrorMessage can
// hand it out without copying.
struct MessageEntry {
  DWORD code;
  const char* text;
};

// The system's texts, sorted by number.
constexpr MessageEntry kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_ACCESS, "The access code is invalid."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_BAD_COMMAND, "The device does not recognize the command."},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_INVALID_AT_INTERRUPT_TIME, "Cannot request exclusive semaphores at interrupt time."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INVALID_TARGET_HANDLE, "The target internal file identifier is incorrect."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_WAIT_NO_CHILDREN, "There are no child processes to wait for."},
    {ERROR_CHILD_NOT_COMPLETE, "The %1 application cannot be run in Win32 mode."},
    {ERROR_IS_JOINED,
     "An attempt was made to use a JOIN or SUBST command on a drive that has already been joined."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BAD_ARGUMENTS, "One or more arguments are not correct."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_OLD_WIN_VERSION, "The specified program requires a newer version of Windows."},
    {ERROR_CLIPBOARD_NOT_OPEN, "Thread does not have a clipboard open."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    {WSANOTINITIALISED, "Either the application has not called WSAStartup, or WSAStartup failed."},
};

// The comparison is strict, so a duplicate code fails as well as a misplaced one. It runs at
// compile time, which means a new message put in the wrong place stops the build instead of
// breaking the binary search in findErrorMessage.
constexpr bool isSorted() {
  for (std::size_t i = 1; i < std::size(kMessages); ++i) {
    if (kMessages[i - 1].code >= kMessages[i].code) return false;
  }
  return true;
}
static_assert(isSorted(), "the message table must be sorted by number");

// Whether the directory that would hold `path` exists. A path without "/" lies in the current
// directory, which exists.
bool parentDirectoryExists(const char* path) {
  // Trailing slashes go first, so that "/a/b/" is checked for "/a" and not for "/a/b". The size
  // test keeps a lone "/" from becoming empty.
  std::string_view text(path);
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return true;
  // For an entry directly below the root, such as "/x", the slash is at 0 and the parent must keep
  // that one character; otherwise it would be an empty path, which stat rejects.
  std::string parent(text.substr(0, slash == 0 ? 1 : slash));
  struct stat status {};
  return ::stat(parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

DWORD GetLastError() noexcept { return t_lastError; }

void SetLastError(DWORD code) noexcept { t_lastError = code; }

namespace winapi {

const char* findErrorMessage(DWORD code) noexcept {
  const auto* entry =
      std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                       [](const MessageEntry& e, DWORD value) { return e.code < value; });
  // lower_bound yields the first entry not below the code, which for an unlisted code is its
  // larger neighbour or the end. Code 7, for example, lands on 8 (ERROR_NOT_ENOUGH_MEMORY), and
  // the comparison turns that into null.
  if (entry == std::end(kMessages) || entry->code != code) return nullptr;
  return entry->text;
}

// Never empty: an unlisted code such as 7 gives "Unknown error (7)". Placeholders like %1 in table
// texts are returned unfilled.
std::string errorMessage(DWORD code) {
  if (const char* text = findErrorMessage(code)) return text;
  return "Unknown error (" + std::to_string(code) + ")";
}

DWORD errnoToError(int errnoValue, const char* path) noexcept {
  switch (errnoValue) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      // ENOENT covers both a missing file and a missing directory on the way to it, so the parent
      // is probed to tell them apart. With a null path there is nothing to probe and the answer is
      // ERROR_FILE_NOT_FOUND. The probe's stat may change errno, but not errnoValue, which is a
      // copy.
      if (path != nullptr && !parentDirectoryExists(path)) return ERROR_PATH_NOT_FOUND;
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EINVAL:
    case ESRCH:
      return ERROR_INVALID_PARAMETER;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EIO:
      return ERROR_IO_DEVICE;
    case ENOSYS:
    // On Linux ENOTSUP has the same value as EOPNOTSUPP, so a separate case for it would not
    // compile there.
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EBUSY:
      return ERROR_BUSY;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case ECHILD:
      return ERROR_WAIT_NO_CHILDREN;
    case E2BIG:
      return ERROR_BAD_ARGUMENTS;
    case ENXIO:
    case ENODEV:
      return ERROR_INVALID_DRIVE;
    default:
      // Unlisted values, EINTR and EAGAIN among them, still come out as a failure, never as
      // ERROR_SUCCESS.
      return ERROR_INVALID_FUNCTION;
  }
}

DWORD directoryErrnoToError(int errnoValue, const char* path) noexcept {
  if (errnoValue != ENOTDIR) return errnoToError(errnoValue, path);
  struct stat status {};
  // If the path itself exists but is no directory, the caller named a file: "/a/f" gives
  // ERROR_DIRECTORY. For "/a/f/x" with f a file, stat fails too and the result is
  // ERROR_PATH_NOT_FOUND.
  if (path != nullptr && ::stat(path, &status) == 0 && !S_ISDIR(status.st_mode)) {
    return ERROR_DIRECTORY;
  }
  return ERROR_PATH_NOT_FOUND;
}

std::size_t utf16Length(std::wstring_view text) noexcept {
  std::size_t units = 0;
  // Characters above 0xFFFF need a surrogate pair in UTF-16, so "a" followed by U+1F600 counts 1 +
  // 2 = 3.
  for (const wchar_t c : text) units += static_cast<std::uint32_t>(c) > 0xFFFFU ? 2 : 1;
  return units;
}

// An errnoValue of 0 stores ERROR_SUCCESS and so clears the slot.
DWORD setLastErrorFromErrno(int errnoValue, const char* path) noexcept {
  const DWORD code = errnoToError(errnoValue, path);
  SetLastError(code);
  return code;
}

}  // namespace winapi
