// Program lookup, the executable's path, the administrator test and the architecture and version
// tests over the system calls.
#include <algorithm>
#include <string>
#include <vector>

#include "core/SafeConvert.hpp"
#include "core/StringUtils.hpp"
#include "core/system/System.hpp"
#include "core/system/Win32SystemDirectories.hpp"
#include "shared_core/Logger.hpp"
#include "winapi/Files.hpp"
#include "winapi/Paths.hpp"
#include "winapi/Process.hpp"
#include "winapi/SystemInfo.hpp"

namespace brenlo::core::system {

namespace {

constexpr DWORD kModuleBufferSize = 260;
// Room for 32767 characters and the closing NUL; executablePath does not grow its buffer beyond
// this.
constexpr DWORD kMaxModuleBufferSize = 32768;
constexpr DWORD kMaxPathCharacters = 32767;
// The order is the order of preference: with both run.com and run.bat in a directory, run.com is
// found.
constexpr const char* kProgramSuffixes[] = {".exe", ".com", ".bat", ".cmd"};

Error lastSystemError(const ErrorLocation& location) {
  return systemError(static_cast<int>(::GetLastError()), location);
}

// The colon counts too, so "C:tool" is taken as a path and not looked up in the directories.
bool isPathSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

// Surrounding white space off, then the double quotes at the end and at the start.
std::string cleanDirectoryEntry(const std::string& entry) {
  // White space must go first, or a blank after the closing quote would hide the quote. Blanks
  // inside the quotes stay.
  std::string text = string_utils::trimWhitespace(entry);
  while (!text.empty() && text.back() == '"') text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && text[start] == '"') ++start;
  return text.substr(start);
}

}  // namespace

Error findProgramOnPath(const std::string& program, FilePath* programPath) {
  if (program.empty()) return fileNotFoundError(program, ERROR_LOCATION);
  // The search runs backwards, and base() points just behind the last separator: "my.tools/run"
  // gives "run". Without a separator it points to the beginning and the whole text is the file
  // name.
  const auto separator = std::find_if(program.rbegin(), program.rend(), isPathSeparator);
  const std::string fileName(separator.base(), program.end());
  const bool hasExtension = fileName.find('.') != std::string::npos;
  std::vector<std::string> suffixes;
  if (hasExtension) {
    // One empty suffix makes the loops below try the name exactly once, as written.
    suffixes.emplace_back();
  } else {
    suffixes.assign(std::begin(kProgramSuffixes), std::end(kProgramSuffixes));
  }

  // A program given with a path is looked for only there; it does not fall through to the
  // directories.
  if (separator != program.rend()) {
    std::vector<std::string> candidates{program};
    if (!hasExtension) {
      for (const std::string& suffix : suffixes) candidates.push_back(program + suffix);
    }
    for (const std::string& candidate : candidates) {
      const FilePath path(candidate);
      if (path.isRegularFile()) {
        *programPath = path;
        return Success();
      }
    }
    return fileNotFoundError(program, ERROR_LOCATION);
  }

  std::vector<std::string> directories;
  // These two come before PATH, so a program in them wins over one of the same name in PATH. A
  // directory that cannot be had was logged by win32Directory and is left out.
  for (const detail::DirectoryFunction function :
       {detail::DirectoryFunction(&::GetSystemDirectoryW),
        detail::DirectoryFunction(&::GetWindowsDirectoryW)}) {
    const FilePath directory = detail::win32Directory(function);
    if (!directory.isEmpty()) directories.push_back(directory.getAbsolutePath());
  }
  for (const std::string& entry : string_utils::split(getenvPath("PATH"), ';')) {
    directories.push_back(entry);
  }
  if (directories.empty()) return fileNotFoundError(program, ERROR_LOCATION);

  for (const std::string& entry : directories) {
    const std::string text = cleanDirectoryEntry(entry);
    if (text.empty()) continue;
    const FilePath directory(text);
    if (!directory.exists()) continue;
    // All suffixes are tried in one directory before the next one, so tool.cmd in an earlier
    // directory wins over tool.exe in a later one.
    for (const std::string& suffix : suffixes) {
      const FilePath candidate = directory.completeChildPath(program + suffix);
      if (candidate.isRegularFile()) {
        *programPath = candidate;
        return Success();
      }
    }
  }
  return fileNotFoundError(program, ERROR_LOCATION);
}

Error executablePath(const char* /*argv0*/, FilePath* executablePath) {
  std::vector<wchar_t> buffer(kModuleBufferSize, L'\0');
  for (;;) {
    const auto size = static_cast<DWORD>(buffer.size());
    const DWORD answer = ::GetModuleFileNameW(nullptr, buffer.data(), size);
    if (answer == 0) return lastSystemError(ERROR_LOCATION);
    // A path that does not fit is cut off and the answer equals the buffer size, so equality means
    // "too small". The size needed is not told, hence the doubling: 260, 520 and so on to 16640,
    // then 32768.
    if (answer < size) {
      *executablePath = FilePath(std::wstring(buffer.data(), answer));
      return Success();
    }
    if (size > kMaxPathCharacters) {
      return systemError(38,
                         "executable path exceeds " +
                             safe_convert::numberToString(kMaxPathCharacters, true) + " characters",
                         ERROR_LOCATION);
    }
    buffer.assign(std::min(size * 2, kMaxModuleBufferSize), L'\0');
  }
}

Error executableRelativePath(const std::string& path, const char* argv0, FilePath* result) {
  FilePath executable;
  Error error = executablePath(argv0, &executable);
  if (error) return error;
  const FilePath directory = executable.getParent();
  *result = path == ".." ? directory.getParent() : directory.completePath(path);
  return Success();
}

void ensureExeExtension(FilePath* executablePath) {
  if (executablePath->getExtension().empty()) {
    *executablePath =
        executablePath->getParent().completePath(executablePath->getFilename() + ".exe");
  }
}

FilePath commandShellPath() {
  std::string expanded;
  if (expandEnvironmentVariables("%COMSPEC%", &expanded)) return FilePath();
  return FilePath(expanded);
}

// For a limited token the answer comes from the linked token, so an administrator whose process is
// not elevated still gets true. Failures are logged and answer false.
bool effectiveUserIsRoot() {
  HANDLE token = nullptr;
  // Set up before the token is opened: the scope reads the variable at the end, and a failed open
  // leaves it null.
  CloseHandleOnExitScope closeToken(&token, ERROR_LOCATION);
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
    log::logError(lastSystemError(ERROR_LOCATION));
    return false;
  }
  DWORD elevationType = 0;
  DWORD size = 0;
  if (::GetTokenInformation(token, TokenElevationType, &elevationType, sizeof(elevationType),
                            &size) == 0) {
    log::logError(lastSystemError(ERROR_LOCATION));
    return false;
  }
  if (elevationType != TokenElevationTypeLimited) return ::IsUserAnAdmin() != 0;

  TOKEN_LINKED_TOKEN linked{};
  if (::GetTokenInformation(token, TokenLinkedToken, &linked, sizeof(linked), &size) == 0) {
    log::logError(lastSystemError(ERROR_LOCATION));
    return false;
  }
  // The scope needs the address of a handle variable that it can set to null, so the linked token
  // gets one of its own.
  HANDLE linkedToken = linked.LinkedToken;
  CloseHandleOnExitScope closeLinkedToken(&linkedToken, ERROR_LOCATION);
  BYTE sid[SECURITY_MAX_SID_SIZE] = {};
  // Holds the buffer's capacity going in and the SID's real length coming out.
  DWORD sidSize = SECURITY_MAX_SID_SIZE;
  if (::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize) == 0) {
    log::logError(lastSystemError(ERROR_LOCATION));
    return false;
  }
  BOOL isMember = 0;
  if (::CheckTokenMembership(linkedToken, sid, &isMember) == 0) {
    log::logError(lastSystemError(ERROR_LOCATION));
    return false;
  }
  return isMember != 0;
}

// Compared exactly, so "amd64" and other architectures such as "ARM64" answer false.
bool isProcess64Bit() { return getenv("PROCESSOR_ARCHITECTURE") == "AMD64"; }

bool isWindows64Bit() {
  // Windows sets this variable for a 32-bit process on a 64-bit system, where
  // PROCESSOR_ARCHITECTURE names the 32-bit one.
  if (!getenv("PROCESSOR_ARCHITEW6432").empty()) return true;
  return isProcess64Bit();
}

bool isWindows7OrLater() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  // Windows 7 is version 6.1. The parts are compared in order of rank, so 10.0 passes although its
  // minor number is below 1.
  info.dwMajorVersion = 6;
  info.dwMinorVersion = 1;
  info.wServicePackMajor = 0;
  ULONGLONG mask = 0;
  mask = ::VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = ::VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = ::VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return ::VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                              mask) != 0;
}

}  // namespace brenlo::core::system
