// Base.hpp: the base of the Windows-API layer that the core library's Win32*.cpp sources call,
// implemented on Linux. The Windows calls, types and constants keep their Windows names in the
// global namespace, so the callers read as they would on Windows; the layer's own helpers live in
// the namespace winapi. This header holds the Windows scalar types, the calling thread's last
// error, the Windows error numbers with their message texts and the mapping from errno to those
// numbers at the layer's boundary. Everything here is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Windows scalar types. DWORD must be 32 bits (Linux's unsigned long is 64 bits).
using DWORD = std::uint32_t;
using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using LONG = std::int32_t;
using HRESULT = std::int32_t;
using HANDLE = void*;

// Windows error numbers the core library produces or reacts to.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_ACCESS = 12;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_INVALID_DRIVE = 15;
inline constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_BAD_COMMAND = 22;
inline constexpr DWORD ERROR_BAD_LENGTH = 24;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INVALID_AT_INTERRUPT_TIME = 104;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INVALID_TARGET_HANDLE = 114;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_WAIT_NO_CHILDREN = 128;
inline constexpr DWORD ERROR_CHILD_NOT_COMPLETE = 129;
inline constexpr DWORD ERROR_IS_JOINED = 134;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BAD_ARGUMENTS = 160;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;
inline constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;
inline constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr DWORD WSANOTINITIALISED = 10093;

// The calling thread's last error. Each thread starts with 0.
DWORD GetLastError() noexcept;
void SetLastError(DWORD code) noexcept;

namespace winapi {

// The number of UTF-16 code units `text` takes on Windows, where the wide calls count their
// buffers: wchar_t holds one code point here, and a code point above U+FFFF takes two units.
std::size_t utf16Length(std::wstring_view text) noexcept;

// The system's message text for a Windows error number, without a line break at the end, or
// nullptr when the system has none.
const char* findErrorMessage(DWORD code) noexcept;

// The message text of a Windows error number; "Unknown error (<code>)" for a number without one.
std::string errorMessage(DWORD code);

// The Windows error number for an errno value met by a call on `path` (may be null). ENOENT gives
// ERROR_FILE_NOT_FOUND when the path's parent directory exists and ERROR_PATH_NOT_FOUND when it
// does not (without a path: ERROR_FILE_NOT_FOUND); EEXIST gives ERROR_FILE_EXISTS (the code of
// CREATE_NEW; a call that reports ERROR_ALREADY_EXISTS sets it itself). Numbers without a Windows
// counterpart give ERROR_INVALID_FUNCTION.
DWORD errnoToError(int errnoValue, const char* path = nullptr) noexcept;

// The Windows error number for an errno value met where `path` had to name a directory (listing
// it, making it the current directory): ENOTDIR gives ERROR_DIRECTORY when `path` itself is
// something other than a directory, and ERROR_PATH_NOT_FOUND when an element before it is not a
// directory; every other value maps as errnoToError() maps it.
DWORD directoryErrnoToError(int errnoValue, const char* path) noexcept;

// Sets the last error from an errno value as errnoToError() maps it and returns the code. The
// usual ending of a failing layer call: `return (setLastErrorFromErrno(errno, path), FALSE);`.
DWORD setLastErrorFromErrno(int errnoValue, const char* path = nullptr) noexcept;

}  // namespace winapi
