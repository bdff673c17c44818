// Host name, full paths, known folders, settings directories, handle and clipboard scopes,
// expansion of %NAME% references, terminal tests and UUID texts over the system calls.
#include <algorithm>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "core/FileUtils.hpp"
#include "core/SafeConvert.hpp"
#include "core/system/System.hpp"
#include "core/system/Win32SystemDirectories.hpp"
#include "shared_core/Hash.hpp"
#include "shared_core/Logger.hpp"
#include "shared_core/system/EnvironmentLock.hpp"
#include "shared_core/system/Win32StringUtils.hpp"
#include "shared_core/system/Win32User.hpp"
#include "winapi/Clipboard.hpp"
#include "winapi/Files.hpp"
#include "winapi/KnownFolders.hpp"
#include "winapi/Paths.hpp"
#include "winapi/Process.hpp"
#include "winapi/SystemInfo.hpp"

namespace brenlo::core::system {

namespace {

// A starting size, not a limit: realPath allocates again when the system answers that a path needs
// more room.
constexpr DWORD kFullPathBufferSize = 512;
constexpr unsigned kDirectoryBufferSize = 260;
// One more than kMaxPathCharacters, so that a text of 32767 characters still fits together with
// its closing NUL.
constexpr unsigned kMaxDirectoryBufferSize = 32768;
constexpr unsigned kMaxPathCharacters = 32767;
constexpr int kHostnameLength = 255;

// The system keeps one last-error value per thread and later calls may overwrite it, so use this
// directly after the call that failed.
Error lastSystemError(const ErrorLocation& location) {
  return systemError(static_cast<int>(::GetLastError()), location);
}

// The known folder's path; system error 2 with "description" and "error-code" when the folder
// cannot be had.
Error knownFolderPath(const KNOWNFOLDERID& folderId, DWORD flags, const std::string& folderName,
                      FilePath* path) {
  wchar_t* text = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(folderId, flags, nullptr, &text);
  // A null text is treated as a failure too, because no string could be built from it below.
  // CoTaskMemFree accepts null, so the failure branch needs no test of its own.
  if (result < 0 || text == nullptr) {
    ::CoTaskMemFree(text);
    // Callers see the same code 2 whatever went wrong; the HRESULT, which tells the causes apart,
    // survives only as a hexadecimal property.
    Error error = systemError(2, folderName, ERROR_LOCATION);
    error.addProperty("error-code", safe_convert::numberToHexString(result, true));
    return error;
  }
  *path = FilePath(std::wstring(text));
  ::CoTaskMemFree(text);
  return Success();
}

}  // namespace

// Host and process.

std::string getHostname() {
  // The name is worked out once and then served from the cache: the HOSTNAME variable comes first,
  // the system's host name second. An empty result is not kept, so a later call tries again.
  try {
    static std::string cache;
    // If constructing the mutex throws, the static counts as not yet initialised and the next call
    // constructs it again.
    static brenlo_boost::mutex mutex;
    brenlo_boost::lock_guard<brenlo_boost::mutex> hold(mutex);
    if (cache.empty()) {
      const std::string variable = getenv("HOSTNAME");
      if (!variable.empty()) {
        cache = variable;
      } else {
        // The array is zeroed and one longer than the length passed, so a name that fills all 255
        // characters still ends in a NUL.
        char name[kHostnameLength + 1] = {};
        if (winapi::gethostname(name, kHostnameLength) == 0) cache = name;
      }
    }
    // The returned copy is made before the lock is released, so no other thread can be writing the
    // cache meanwhile.
    return cache;
  } catch (const brenlo_boost::thread_resource_error&) {
    log::logError(Error("thread", 1, "Thread resource error", ERROR_LOCATION));
  } catch (const std::exception& e) {
    log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
  } catch (...) {
    log::logErrorMessage("Unknown exception", ERROR_LOCATION);
  }
  return std::string();
}

// Compares the full forms, so two spellings of one path, one of them with "..", can be equal. A
// path that cannot be resolved equals nothing, not even itself.
bool realPathsEqual(const FilePath& a, const FilePath& b) {
  FilePath realA;
  Error error = realPath(a, &realA);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return false;
  }
  FilePath realB;
  error = realPath(b, &realB);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return false;
  }
  return realA == realB;
}

std::string currentProcessIdText() { return safe_convert::numberToString(currentPid(), true); }

std::uint32_t currentPid() { return ::GetCurrentProcessId(); }

std::string username() { return getenv("USERNAME"); }

// Handles.

Error closeHandle(Handle* handle, const ErrorLocation& /*location*/) {
  // Null in either place counts as already closed. The variable is set to null even when
  // CloseHandle fails, so a second call on it does nothing.
  if (handle == nullptr || *handle == nullptr) return Success();
  const BOOL closed = ::CloseHandle(*handle);
  *handle = nullptr;
  if (closed == 0) return lastSystemError(ERROR_LOCATION);
  return Success();
}

// Keeps the address, not the handle's value. A scope can therefore be set up before the handle is
// opened, but the variable must outlive it.
CloseHandleOnExitScope::CloseHandleOnExitScope(Handle* handle, ErrorLocation location)
    : m_handle(handle), m_location(std::move(location)) {}

CloseHandleOnExitScope::~CloseHandleOnExitScope() {
  // A destructor is noexcept by default, so an exception escaping from it, for example out of the
  // logging, would end the process.
  try {
    // INVALID_HANDLE_VALUE has to be sorted out here, since closeHandle itself stops only at null.
    if (m_handle == nullptr || *m_handle == nullptr || *m_handle == INVALID_HANDLE_VALUE) return;
    const Error error = closeHandle(m_handle, m_location);
    if (error) log::logError(error, ERROR_LOCATION);
  } catch (...) {
  }
}

// Clipboard and metafiles.

ClipboardScope::~ClipboardScope() {
  try {
    // m_opened is set only after OpenClipboard has succeeded, so a failed open() leaves nothing to
    // close.
    if (m_opened && ::CloseClipboard() == 0) log::logError(lastSystemError(ERROR_LOCATION));
  } catch (...) {
  }
}

Error ClipboardScope::open() {
  if (::OpenClipboard(nullptr) == 0) return lastSystemError(ERROR_LOCATION);
  m_opened = true;
  return Success();
}

EnhMetaFile::~EnhMetaFile() {
  try {
    if (m_handle != nullptr && ::DeleteEnhMetaFile(static_cast<HENHMETAFILE>(m_handle)) == 0) {
      log::logError(lastSystemError(ERROR_LOCATION));
    }
  } catch (...) {
  }
}

Error EnhMetaFile::open(const FilePath& path) {
  if (Error error = checkPathName(path, ERROR_LOCATION)) return error;
  HENHMETAFILE metafile = ::GetEnhMetaFileW(path.getAbsolutePathW().c_str());
  if (metafile == nullptr) return lastSystemError(ERROR_LOCATION);
  m_handle = metafile;
  return Success();
}

Error copyMetafileToClipboard(const FilePath& path) {
  EnhMetaFile metafile;
  // The file is read before the clipboard is touched, so a missing or unreadable metafile leaves
  // the clipboard's contents alone.
  Error error = metafile.open(path);
  if (error) return error;
  // Declared after the metafile and so destroyed before it: the clipboard is closed first, then a
  // metafile that was not handed over is deleted.
  ClipboardScope clipboard;
  error = clipboard.open();
  if (error) return error;
  // The old contents are gone from here on, even if placing the metafile then fails.
  if (::EmptyClipboard() == 0) return lastSystemError(ERROR_LOCATION);
  if (::SetClipboardData(CF_ENHMETAFILE, metafile.handle()) == nullptr) {
    return lastSystemError(ERROR_LOCATION);
  }
  metafile.release();  // the clipboard owns it now
  return Success();
}

// Settings and home directories.

FilePath userSettingsPath(const FilePath& /*userHome*/, const std::string& appName,
                          bool ensureDirectory) {
  FilePath folder;
  Error error = knownFolderPath(FOLDERID_LocalAppData, 0,
                                "unable to compute user settings (LocalAppData) path", &folder);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return FilePath();
  }
  FilePath path = folder.completeChildPath(appName);
  // A directory that cannot be made is only logged and its path still returned; systemSettingsPath
  // answers the same failure with the empty path.
  if (ensureDirectory) {
    error = path.ensureDirectory();
    if (error) log::logError(error, ERROR_LOCATION);
  }
  return path;
}

FilePath systemSettingsPath(const std::string& appName, bool create) {
  FilePath folder;
  // With create the system makes a missing ProgramData folder; without it the path is given back
  // unchecked, so a mere query neither creates anything nor fails because the folder is absent.
  Error error = knownFolderPath(FOLDERID_ProgramData, create ? KF_FLAG_CREATE : KF_FLAG_DONT_VERIFY,
                                "unable to retrieve per machine configuration path", &folder);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return FilePath();
  }
  FilePath path = folder.completePath(appName);
  if (create) {
    error = path.ensureDirectory();
    if (error) {
      log::logError(error, ERROR_LOCATION);
      return FilePath();
    }
  }
  return path;
}

FilePath userHomePath(const std::string& environmentOverride) {
  return getUserHomePath(environmentOverride);
}

namespace detail {

// Asks again with a larger buffer until the answer is smaller than the buffer, which means that
// the text and its NUL fitted. An answer of 300 to a buffer of 260 gives a second round with 300,
// where a 299-character path then fits.
FilePath win32Directory(DirectoryFunction function) {
  std::vector<wchar_t> buffer(kDirectoryBufferSize, L'\0');
  for (;;) {
    const auto size = static_cast<unsigned>(buffer.size());
    const unsigned answer = function(buffer.data(), size);
    if (answer == 0) {
      log::logError(lastSystemError(ERROR_LOCATION));
      return FilePath();
    }
    if (answer < size) return FilePath(std::wstring(buffer.data(), answer));
    if (size > kMaxPathCharacters) {
      log::logErrorMessage("System directory path exceeds " +
                               safe_convert::numberToString(kMaxPathCharacters, true) +
                               " characters",
                           ERROR_LOCATION);
      return FilePath();
    }
    // Growing by at least one makes the loop end even if the answer is no larger than the buffer.
    // The cap turns an answer of 40002 into 32768, and if that is too small as well, the test
    // above gives up.
    const unsigned grown = std::min(std::max(answer, size + 1), kMaxDirectoryBufferSize);
    buffer.assign(grown, L'\0');
  }
}

}  // namespace detail

// Paths.

Error realPath(const FilePath& path, FilePath* realPath) {
  // The system would read the text up to the NUL and answer for another path.
  if (Error error = checkPathName(path, ERROR_LOCATION)) return error;
  const std::wstring text = path.getAbsolutePathW();
  std::vector<wchar_t> buffer(kFullPathBufferSize, L'\0');
  // On success the answer is the length without the NUL; when the buffer is too small it is the
  // size needed with the NUL. Only an answer above the buffer size therefore calls for a second
  // round.
  DWORD answer = ::GetFullPathNameW(text.c_str(), kFullPathBufferSize, buffer.data(), nullptr);
  if (answer == 0) {
    Error error = lastSystemError(ERROR_LOCATION);
    error.addProperty("path", path.getAbsolutePath());
    return error;
  }
  if (answer > kFullPathBufferSize) {
    const DWORD size = answer;
    buffer.assign(size, L'\0');
    answer = ::GetFullPathNameW(text.c_str(), size, buffer.data(), nullptr);
    if (answer == 0) return lastSystemError(ERROR_LOCATION);
    // The full form can depend on the current directory, which may change between the two calls,
    // so the second answer may again be too large. Reading that many characters would run past the
    // buffer.
    if (answer > size) return systemError(24, ERROR_LOCATION);
  }
  *realPath = FilePath(std::wstring(buffer.data(), answer));
  return Success();
}

Error realPath(const std::string& path, FilePath* realPath) {
  return system::realPath(FilePath(path), realPath);
}

Error makeFileHidden(const FilePath& path) {
  if (Error error = checkPathName(path, ERROR_LOCATION)) return error;
  const std::wstring text = path.getAbsolutePathW();
  const DWORD attributes = ::GetFileAttributesW(text.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastSystemError(ERROR_LOCATION);
  // The flag is added to the attributes just read; writing it alone would drop others such as
  // read-only.
  if (::SetFileAttributesW(text.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN) == 0) {
    return lastSystemError(ERROR_LOCATION);
  }
  return Success();
}

bool hasHiddenAttribute(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;  // names no file
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file would
  // count as hidden.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

bool hasHiddenAttribute(const FilePath& path) { return hasHiddenAttribute(path.getAbsolutePath()); }

bool isOnNetworkDrive(const FilePath& path) {
  const std::wstring text = path.getAbsolutePathW();
  if (text.empty()) return false;
  // Network paths of the \\server\share form have no drive letter and are settled here; a mapped
  // drive needs the drive type below.
  if (::PathIsNetworkPathW(text.c_str()) != 0) return true;
  if (text.size() >= 2 && text[1] == L':') {
    // GetDriveTypeW wants a root with its backslash: for "Z:\docs\a.txt" the text asked about is
    // "Z:\".
    const std::wstring root = std::wstring(1, text[0]) + L":\\";
    return ::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
  }
  return false;
}

void expandToLongPath(FilePath* path) {
  // POSIX paths keep their "/" separators here: there is no "\" form to convert to.
  const std::string text = path->getAbsolutePathNative();
  const std::string longPath = file_utils::toLongPathName(text);
  if (longPath != text) *path = FilePath(longPath);
}

Error expandEnvironmentVariables(std::string value, std::string* result) {
  if (value.empty()) {
    result->clear();
    return Success();
  }
  // Held over both calls, so code that changes the environment under the same lock cannot make the
  // text longer between measuring and filling. The mutex is not recursive: nothing called below
  // may take it again.
  std::lock_guard<std::mutex> hold(environmentLock());
  const DWORD size = ::ExpandEnvironmentStringsA(value.c_str(), nullptr, 0);
  if (size == 0) return lastSystemError(ERROR_LOCATION);
  std::vector<char> buffer(size, '\0');
  const DWORD answer = ::ExpandEnvironmentStringsA(value.c_str(), buffer.data(), size);
  if (answer == 0) return lastSystemError(ERROR_LOCATION);
  if (answer > size) return systemError(234, ERROR_LOCATION);
  *result = std::string(buffer.data());
  return Success();
}

void copyUserProfileToHome(Options* environment) {
  // Changes only the given set of variables, not the environment of this process.
  setEnvVar(environment, "HOME", getEnvVar(*environment, "USERPROFILE"));
}

// Terminals.

bool stderrIsTerminal() { return ::_isatty(2) != 0; }

bool stdoutIsTerminal() { return ::_isatty(1) != 0; }

// Small operations.

void exitWithFailure() { std::exit(1); }

bool logMessageAndContinue(const std::string& message, const ErrorLocation& location) {
  log::logErrorMessage(message, location);
  return true;
}

// Answers true for a failure as well as for success; success is not logged.
bool logErrorAndContinue(const Error& error, const ErrorLocation& location) {
  if (error) log::logError(error, location);
  return true;
}

Error returnSuccess() { return Success(); }

// UUIDs.

std::string createUuidText(bool includeDashes) {
  UUID uuid{};
  ::UuidCreate(&uuid);
  RPC_CSTR text = nullptr;
  std::string result;
  // If the conversion fails, the result stays empty, and removing dashes from it changes nothing.
  if (::UuidToStringA(&uuid, &text) == RPC_S_OK && text != nullptr) {
    result = reinterpret_cast<const char*>(text);  // NOLINT: RPC strings are unsigned char
    ::RpcStringFreeA(&text);
  }
  // The usual text has 36 characters, for 32 hexadecimal digits and 4 dashes; without the dashes
  // 32 remain.
  if (!includeDashes) std::erase(result, '-');
  return result;
}

std::string createShortUuid() { return crc32HexHash(createUuidText(false)); }

}  // namespace brenlo::core::system
