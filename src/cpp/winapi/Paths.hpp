// winapi/Paths.hpp: path names, system directories, the module path, drive and network tests and
// environment-string expansion of the Windows-API layer, implemented on Linux. Paths use POSIX
// grammar: "/" separates and "\" is an ordinary character.
//
// Wide buffers: wchar_t holds one code point. Whether a text fits a caller's buffer, and the size
// needed, are decided in UTF-16 units as on Windows; a call that fits answers the number of
// wchar_t elements written (without the NUL), one that does not the size needed in UTF-16 units
// including the NUL. Thread-safe; the test settings are process-wide.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "winapi/Base.hpp"

using HMODULE = void*;

inline constexpr unsigned DRIVE_UNKNOWN = 0;
inline constexpr unsigned DRIVE_NO_ROOT_DIR = 1;
inline constexpr unsigned DRIVE_REMOTE = 4;

// The full path name of `path`, found lexically: a relative path is joined to the current
// directory, "." and ".." elements are resolved and repeated "/" collapse (a leading "//" of a
// network name stays). Links are not resolved and the file system is not read, so a missing path
// resolves like any other. 0 with 123 for an empty path, with the errno code when the current
// directory cannot be had. `filePart` (may be null) gets the last element.
DWORD GetFullPathNameW(const wchar_t* path, DWORD size, wchar_t* buffer, wchar_t** filePart);

// Long and short names: Linux has no 8.3 aliases, so both answer the path as given once it exists;
// 0 with 2 or 3 when it does not.
DWORD GetLongPathNameW(const wchar_t* path, wchar_t* buffer, DWORD size);
DWORD GetShortPathNameW(const wchar_t* path, wchar_t* buffer, DWORD size);

// The system directory ("/usr/bin" by default) and the Windows directory ("/usr"), or the ones a
// test configured. 0 only when a test injects it.
unsigned GetSystemDirectoryW(wchar_t* buffer, unsigned size);
unsigned GetWindowsDirectoryW(wchar_t* buffer, unsigned size);

// The running executable (`module` must be null), read from /proc/self/exe. A path that does not
// fit is cut to size - 1 units and NUL, the answer is `size` and the last error 122.
DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size);

// POSIX paths have no drive roots: DRIVE_NO_ROOT_DIR for every argument.
unsigned GetDriveTypeW(const wchar_t* rootPath);

// TRUE for a network name (a text that begins with "//") and for an absolute path whose nearest
// existing ancestor lies on a network file system (NFS, SMB/CIFS, AFS, 9P, Ceph).
BOOL PathIsNetworkPathW(const wchar_t* path);

// Replaces each "%NAME%" by the value of the environment variable NAME (matched without regard to
// case); a reference to an unset variable and a lone "%" stay as written. UTF-8 text. Answers the
// bytes needed including the NUL; the text is written only when `size` is large enough. Callers
// hold the library's environment lock.
DWORD ExpandEnvironmentStringsA(const char* source, char* destination, DWORD size);

namespace winapi::testing {

struct DirectorySettings {
  std::optional<std::wstring> systemDirectory;   // unset: "/usr/bin"
  std::optional<std::wstring> windowsDirectory;  // unset: "/usr"
  bool failSystem = false;                       // GetSystemDirectoryW answers 0 with 5
  bool failWindows = false;                      // GetWindowsDirectoryW answers 0 with 5
};
void setDirectorySettings(const DirectorySettings& settings);

struct ModuleSettings {
  std::optional<std::wstring> path;  // unset: /proc/self/exe
  bool fail = false;                 // GetModuleFileNameW answers 0 with 5
};
void setModuleSettings(const ModuleSettings& settings);
// The buffer sizes of the GetModuleFileNameW calls made since the last setModuleSettings.
std::vector<DWORD> moduleFileNameSizes();

}  // namespace winapi::testing
