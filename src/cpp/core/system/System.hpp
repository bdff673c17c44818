// system/System.hpp: host, user and path services of the operating system: the host name and the
// current process, the user's home and settings directories, full path names and the hidden
// attribute, expansion of %NAME% references, scopes that release system handles, the clipboard,
// the terminal tests of the standard streams, program lookup, the administrator and version tests,
// and UUID texts.
//
// Operations that answer an Error report a failed system call as a "system" error with the
// system's code; operations that answer a FilePath, bool or text log such a failure as an ERROR
// record and answer an empty path, false or empty text. Nothing here keeps state except the host
// name cache, so every operation may run on any thread. This header never includes the system
// layer: a system handle is held as `Handle`.
#pragma once

#include <cstdint>
#include <string>

#include "core/system/Environment.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/FilePath.hpp"

namespace brenlo::core::system {

// A system handle (the Windows HANDLE).
using Handle = void*;

// Host and process.

// The host name: "HOSTNAME" when set, else the system's name; found once per process and cached
// (a failed query is not cached, so the next call asks again). Empty text when none is found.
std::string getHostname();
// True when both paths resolve (realPath) and the full paths are equal; a path that does not
// resolve is logged and gives false.
bool realPathsEqual(const FilePath& a, const FilePath& b);
// The current process id as decimal text.
std::string currentProcessIdText();
// The current process id.
std::uint32_t currentPid();
// The value of "USERNAME"; empty when unset.
std::string username();

// Handles.

// Closes `*handle` unless it is null, and sets it to null whatever the close answers. A failed
// close gives the system error.
Error closeHandle(Handle* handle, const ErrorLocation& location);

// Closes the handle a caller's variable holds when the scope ends, unless it is null or the
// invalid-handle value (a failed open). The scope never owns the variable, so it may be made before
// the handle is opened, and the caller may close the handle earlier and set it to null. A failed
// close is logged as an ERROR record.
class CloseHandleOnExitScope {
 public:
  CloseHandleOnExitScope(Handle* handle, ErrorLocation location);
  virtual ~CloseHandleOnExitScope();
  CloseHandleOnExitScope(const CloseHandleOnExitScope&) = delete;
  CloseHandleOnExitScope& operator=(const CloseHandleOnExitScope&) = delete;

 private:
  Handle* m_handle;
  ErrorLocation m_location;
};

// Clipboard and metafiles.

// Holds the clipboard from a successful open() until the scope ends.
class ClipboardScope {
 public:
  ClipboardScope() = default;
  ~ClipboardScope();
  ClipboardScope(const ClipboardScope&) = delete;
  ClipboardScope& operator=(const ClipboardScope&) = delete;
  Error open();

 private:
  bool m_opened = false;
};

// Holds an enhanced metafile from a successful open() until the scope ends, unless the handle was
// handed over (release()).
class EnhMetaFile {
 public:
  EnhMetaFile() = default;
  ~EnhMetaFile();
  EnhMetaFile(const EnhMetaFile&) = delete;
  EnhMetaFile& operator=(const EnhMetaFile&) = delete;
  Error open(const FilePath& path);
  Handle handle() const { return m_handle; }
  // Hands the metafile over to whoever now owns it: the scope no longer deletes it.
  void release() { m_handle = nullptr; }

 private:
  Handle m_handle = nullptr;
};

// Puts the enhanced metafile at `path` on the clipboard, which then owns it. The clipboard is held
// only inside the call; on failure the metafile is deleted.
Error copyMetafileToClipboard(const FilePath& path);

// Settings and home directories.

// The per-user settings directory of `appName` (below the local application-data folder);
// `userHome` is not used on this platform. With `ensureDirectory` a missing directory is created
// (a failure is logged, the path still answered). Empty when the folder cannot be had (logged).
FilePath userSettingsPath(const FilePath& userHome, const std::string& appName,
                          bool ensureDirectory);
// The per-machine settings directory of `appName` (below the program-data folder). With `create`
// the directory is created, and a failure to do so is logged and answers the empty path.
FilePath systemSettingsPath(const std::string& appName, bool create);
// The user's home directory: the variables named in `environmentOverride` ("|"-separated) first.
FilePath userHomePath(const std::string& environmentOverride = std::string());

// Paths.

// The full path name of `path`: made absolute against the current directory with "." and ".."
// resolved, lexically (links are not resolved, a missing path resolves like any other). Errors
// carry "path" when the first query fails.
Error realPath(const FilePath& path, FilePath* realPath);
Error realPath(const std::string& path, FilePath* realPath);
// Sets the hidden attribute of the file or directory.
Error makeFileHidden(const FilePath& path);
// Whether the entry has the hidden attribute (not: whether its name begins with "."); false when
// it cannot be read.
bool hasHiddenAttribute(const std::string& path);
bool hasHiddenAttribute(const FilePath& path);
// Whether the path lies on a network drive; false for the empty path.
bool isOnNetworkDrive(const FilePath& path);
// Replaces the path by its long form when that differs; otherwise leaves it unchanged.
void expandToLongPath(FilePath* path);
// `value` with each %NAME% reference replaced by the variable's value (unset variables stay as
// written).
Error expandEnvironmentVariables(std::string value, std::string* result);
// Sets "HOME" in the vector to its "USERPROFILE" value (also when that is empty).
void copyUserProfileToHome(Options* environment);

// Terminals.

bool stderrIsTerminal();
bool stdoutIsTerminal();

// Small operations.

// Ends the process with exit status 1.
[[noreturn]] void exitWithFailure();
// Logs the message as an ERROR record at `location`; answers true.
bool logMessageAndContinue(const std::string& message, const ErrorLocation& location);
// Logs the error (when it is one) at `location`; answers true.
bool logErrorAndContinue(const Error& error, const ErrorLocation& location);
Error returnSuccess();

// Programs and host queries.

// Finds a program file. A text with "/", "\" or ":" is a path: the text itself, then (without an
// extension) the text + ".exe", ".com", ".bat", ".cmd". A bare name is looked up in the system
// directory, the Windows directory and the ";"-separated "PATH" entries (trimmed, quotes removed),
// as name + each suffix, or only as the name when it has an extension. Not found: system error 2
// with "path".
Error findProgramOnPath(const std::string& program, FilePath* programPath);
// The running executable; `argv0` is not used on this platform.
Error executablePath(const char* argv0, FilePath* executablePath);
// `path` completed against the executable's directory ("..": its parent).
Error executableRelativePath(const std::string& path, const char* argv0, FilePath* result);
// Appends ".exe" when the path has no extension.
void ensureExeExtension(FilePath* executablePath);
// "%COMSPEC%" expanded; empty when it cannot be.
FilePath commandShellPath();
// Whether the process runs with administrator rights, for a limited token whether its linked
// token is an administrator's. Failures are logged and answer false.
bool effectiveUserIsRoot();
// "PROCESSOR_ARCHITECTURE" is exactly "AMD64".
bool isProcess64Bit();
// "PROCESSOR_ARCHITEW6432" is set, or isProcess64Bit().
bool isWindows64Bit();
bool isWindows7OrLater();

// UUIDs.

// A new random UUID as lower-case text: 36 characters with dashes, 32 without.
std::string createUuidText(bool includeDashes = true);
// Eight upper-case hexadecimal digits derived from a new UUID.
std::string createShortUuid();

}  // namespace brenlo::core::system
