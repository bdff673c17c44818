/*
 * Answers path and directory queries with Windows calling conventions on top of POSIX calls. Wide
 * paths are narrowed before they reach the system and widened on the way back, and most answers
 * leave through one helper that decides whether the text fits the caller's buffer. Failures answer
 * 0 and leave the reason in the last error. Settings that tests install live in function-local
 * statics behind a single mutex, and the queries copy what they need out of them before doing
 * slower work. Environment expansion is separate: it works on bytes and reads environ without a
 * lock of its own.
 */
#include "winapi/Paths.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "winapi/CodePages.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

// Paths up to their first NUL, byte-exact (CodePages.hpp).
std::string narrow(const std::wstring& text) { return winapi::pathToNarrow(text.c_str()); }

std::wstring widen(const std::string& text) { return winapi::pathToWide(text.c_str()); }

// Copies `text` into the caller's buffer when it fits (decided in UTF-16 units); answers the
// elements written, or the UTF-16 size needed including the NUL.
DWORD answerText(const std::wstring& text, wchar_t* buffer, DWORD size) {
  // U+1F600 is one wchar_t but two UTF-16 units: it needs a size of 3, and once it fits the answer
  // is 1. An element never counts more than its units, so a text that passes this test also fits
  // as wchar_t elements, NUL included.
  const std::size_t units = winapi::utf16Length(text);
  if (buffer == nullptr || units + 1 > size) return static_cast<DWORD>(units + 1);
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

// Guards the three statics below. They hand out references, so the lock must be held for as long
// as a reference is in use.
std::mutex& settingsMutex() {
  static std::mutex mutex;
  return mutex;
}
winapi::testing::DirectorySettings& directorySettings() {
  static winapi::testing::DirectorySettings settings;
  return settings;
}
winapi::testing::ModuleSettings& moduleSettings() {
  static winapi::testing::ModuleSettings settings;
  return settings;
}
std::vector<DWORD>& moduleSizes() {
  static std::vector<DWORD> sizes;
  return sizes;
}

// Copies the configured or default directory under the lock and fills the caller's buffer after
// releasing it. An injected failure wins over a configured directory.
unsigned directoryAnswer(bool system, wchar_t* buffer, unsigned size) {
  std::wstring directory;
  {
    std::lock_guard<std::mutex> hold(settingsMutex());
    const auto& settings = directorySettings();
    if (system ? settings.failSystem : settings.failWindows) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    const auto& configured = system ? settings.systemDirectory : settings.windowsDirectory;
    directory = configured ? *configured : std::wstring(system ? L"/usr/bin" : L"/usr");
  }
  return answerText(directory, buffer, size);
}

// The lexical full path of `path` (see GetFullPathNameW); false with errno when the current
// directory is needed and cannot be had.
bool fullPath(const std::string& path, std::string* result) {
  // The path must not be empty, since front() is read at once; GetFullPathNameW rejects an empty
  // one first.
  std::string text = path;
  if (text.front() != '/') {
    std::vector<char> cwd(PATH_MAX);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      // ERANGE only says that the buffer is too small, so it is doubled and tried again; any other
      // error ends the call with errno still set for the caller.
      if (errno != ERANGE) return false;
      cwd.resize(cwd.size() * 2);
    }
    // The root "/" as the current directory gives "/x", not the network name "//x".
    const std::string directory(cwd.data());
    text = directory + (directory.back() == '/' ? "" : "/") + text;
  }
  // Exactly two leading slashes mark a network name: "//host/a" does, "///a" does not and becomes
  // "/a".
  const bool network = text.size() > 2 && text[0] == '/' && text[1] == '/' && text[2] != '/';
  const bool trailingSlash = text.back() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes text.size(), where the last search yields an empty part that is skipped;
  // end + 1 then ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    if (part == "..") {
      // A ".." at the root is dropped, so "/a/../../b" gives "/b".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // Each part brings its own slash, so one extra slash in front restores "//host/a". When no part
  // is left, the result is the bare root, "//" or "/"; otherwise a trailing slash of the input is
  // kept.
  std::string joined = network ? "/" : "";
  for (const std::string& part : parts) joined += "/" + part;
  if (joined.empty() || joined == "/")
    joined = network ? "//" : "/";
  else if (trailingSlash)
    joined += "/";
  *result = joined;
  return true;
}

DWORD pathNameAnswer(const wchar_t* path, wchar_t* buffer, DWORD size) {
  if (path == nullptr || *path == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The file system is asked only whether the path exists. stat follows links, so a link whose
  // target is missing fails, and the text answered is the caller's own, unresolved.
  const std::string name = narrow(path);
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    winapi::setLastErrorFromErrno(errno, name.c_str());
    return 0;
  }
  return answerText(path, buffer, size);
}

bool isNetworkFileSystem(long type) {
  // The unsigned cast lets constants with the top bit set, such as 0xFF534D42, match where long
  // has 32 bits.
  switch (static_cast<unsigned long>(type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x5346414FUL:  // AFS
    case 0x01021997UL:  // 9P
    case 0x00C36400UL:  // Ceph
      return true;
    default:
      return false;
  }
}

// Folds only A to Z, independent of the locale; bytes above 127 must match exactly. The length of
// a is passed because an environment name ends at "=", not at a NUL.
bool equalsIgnoringCase(const char* a, std::size_t aLength, const std::string& b) {
  if (aLength != b.size()) return false;
  for (std::size_t i = 0; i < aLength; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

// The first match in environ order wins when names differ only in case. The result points into the
// environment block, so it must be used before the environment changes.
const char* findVariable(const std::string& name) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr || equals == *entry) continue;
    if (equalsIgnoringCase(*entry, static_cast<std::size_t>(equals - *entry), name)) {
      return equals + 1;
    }
  }
  return nullptr;
}

}  // namespace

DWORD GetFullPathNameW(const wchar_t* path, DWORD size, wchar_t* buffer, wchar_t** filePart) {
  if (path == nullptr || *path == L'\0') {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::string full;
  if (!fullPath(narrow(path), &full)) {
    winapi::setLastErrorFromErrno(errno);
    return 0;
  }
  const std::wstring wide = widen(full);
  const DWORD answer = answerText(wide, buffer, size);
  if (filePart != nullptr) {
    *filePart = nullptr;
    // A text that did not fit answers at least wide.size() + 1, so equality proves that the buffer
    // was written. A path that ends in a slash, the root included, has no last element and leaves
    // null.
    if (answer == wide.size() && buffer != nullptr && wide.back() != L'/') {
      *filePart = buffer + wide.rfind(L'/') + 1;
    }
  }
  return answer;
}

DWORD GetLongPathNameW(const wchar_t* path, wchar_t* buffer, DWORD size) {
  return pathNameAnswer(path, buffer, size);
}

DWORD GetShortPathNameW(const wchar_t* path, wchar_t* buffer, DWORD size) {
  return pathNameAnswer(path, buffer, size);
}

unsigned GetSystemDirectoryW(wchar_t* buffer, unsigned size) {
  return directoryAnswer(true, buffer, size);
}

unsigned GetWindowsDirectoryW(wchar_t* buffer, unsigned size) {
  return directoryAnswer(false, buffer, size);
}

DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size) {
  std::wstring path;
  {
    std::lock_guard<std::mutex> hold(settingsMutex());
    // Recorded before the checks, so calls that fail are listed for the tests too.
    moduleSizes().push_back(size);
    if (module != nullptr || buffer == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (moduleSettings().fail) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    if (moduleSettings().path) path = *moduleSettings().path;
  }
  // A configured path that is empty is treated like an unset one.
  if (path.empty()) {
    std::vector<char> target(PATH_MAX);
    for (;;) {
      const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
      if (length < 0) {
        winapi::setLastErrorFromErrno(errno);
        return 0;
      }
      // readlink cuts silently and writes no NUL. A length equal to the buffer size may therefore
      // be a cut path, and only a shorter one is accepted.
      if (static_cast<std::size_t>(length) < target.size()) {
        std::string text(target.data(), static_cast<std::size_t>(length));
        // Linux appends this to the link text once the running executable has been unlinked.
        const std::string deleted = " (deleted)";
        if (text.size() > deleted.size() &&
            text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0) {
          text.resize(text.size() - deleted.size());
        }
        path = widen(text);
        break;
      }
      target.resize(target.size() * 2);
    }
  }
  // Must come before the cutting below, where size - 1 would wrap around.
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (winapi::utf16Length(path) < size) {
    std::wmemcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  }
  // Cut to size - 1 UTF-16 units, never in the middle of a code point.
  std::size_t units = 0;
  std::size_t kept = 0;
  while (kept < path.size()) {
    // With size 4, "/a" followed by U+1F600 keeps only "/a": the next element would bring the
    // units to 4, above the limit of 3. The answer is still 4.
    const std::size_t next = static_cast<std::uint32_t>(path[kept]) > 0xFFFFU ? 2 : 1;
    if (units + next > size - 1) break;
    units += next;
    ++kept;
  }
  std::wmemcpy(buffer, path.c_str(), kept);
  buffer[kept] = L'\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

unsigned GetDriveTypeW(const wchar_t* /*rootPath*/) { return DRIVE_NO_ROOT_DIR; }

BOOL PathIsNetworkPathW(const wchar_t* path) {
  if (path == nullptr) return 0;
  if (path[0] == L'/' && path[1] == L'/') return 1;
  if (path[0] != L'/') return 0;
  std::string text = narrow(path);
  // Climbs from "/mnt/x/y" to "/mnt/x", "/mnt" and "/" until statfs succeeds. The text shrinks on
  // each turn, and a failure at "/" itself ends the loop.
  for (;;) {
    struct statfs info {};
    if (::statfs(text.c_str(), &info) == 0) return isNetworkFileSystem(info.f_type) ? 1 : 0;
    const std::size_t slash = text.find_last_of('/');
    if (slash == std::string::npos || text == "/") return 0;
    text = slash == 0 ? std::string("/") : text.substr(0, slash);
  }
}

DWORD ExpandEnvironmentStringsA(const char* source, char* destination, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string text(source);
  std::string result;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t open = text.find('%', position);
    if (open == std::string::npos) {
      result.append(text, position, std::string::npos);
      break;
    }
    result.append(text, position, open - position);
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string::npos) {
      result.append(text, open, std::string::npos);
      break;
    }
    // With X unset, "%X%HOME%" copies "%X%" whole and goes on after its second "%", so that sign
    // does not open "%HOME%". "%%" has an empty name and stays as it is. Inserted values are not
    // expanded again.
    const std::string name = text.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : findVariable(name);
    if (value != nullptr) {
      result += value;
    } else {
      result.append(text, open, close - open + 1);
    }
    position = close + 1;
  }
  const auto needed = static_cast<DWORD>(result.size() + 1);
  // A null or short destination is left untouched, so a first call can measure the size for a
  // second.
  if (destination != nullptr && size >= needed) {
    std::memcpy(destination, result.c_str(), result.size() + 1);
  }
  return needed;
}

namespace winapi::testing {

void setDirectorySettings(const DirectorySettings& settings) {
  std::lock_guard<std::mutex> hold(settingsMutex());
  directorySettings() = settings;
}

void setModuleSettings(const ModuleSettings& settings) {
  std::lock_guard<std::mutex> hold(settingsMutex());
  moduleSettings() = settings;
  // Cleared under the same lock as the new settings, so the recorded sizes belong to the settings
  // in force.
  moduleSizes().clear();
}

std::vector<DWORD> moduleFileNameSizes() {
  std::lock_guard<std::mutex> hold(settingsMutex());
  return moduleSizes();
}

}  // namespace winapi::testing
