// FilePathImpl.hpp: private to the FilePath sources. The record that FilePath copies share, and
// the one convention by which every FilePath operation turns a failure of the path library into an
// Error.
#pragma once

#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared_core/BoostAlias.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/FilePath.hpp"

namespace brenlo::core {

namespace fs = brenlo_boost::filesystem;

// On Linux the path library keeps native text: the bytes of the names, UTF-8 or not. The record
// stores the wide text converted with the byte-exact path conversion (Win32StringUtils.hpp), so it
// holds exactly what was given, and a name read from the file system comes back unchanged.
struct FilePath::Impl {
  explicit Impl(const std::wstring& text);
  fs::path path;
};

struct FilePathAccess {
  static const fs::path& path(const FilePath& filePath);
};

// Installs the UTF-8 conversion facet of the path library. Runs once, before the first path is
// built; without it, wide paths outside ASCII cannot be converted when the process has no UTF-8
// locale (LANG unset).
void ensurePathCodecvt();

// The generic form of a native path text: the root name copied, one "/" for the root directory,
// the elements separated by exactly one "/", a trailing separator kept as one "/".
std::string genericForm(const std::string& text);

// A path library value of a path text, converted as FilePath converts it (the bytes kept).
fs::path pathFromUtf8(const std::string& text);

// Whether the text of `path` holds a NUL, which no call of the system may see (checkPathName).
bool holdsNul(const fs::path& path);
bool holdsNul(const FilePath& path);

// The "system" error 123 (ERROR_INVALID_NAME) without properties.
Error invalidNameError(const ErrorLocation& location);

// checkPathName for an operation on two paths: the error has "path" = `path` and "target-path" =
// `target`, whichever of the two holds the NUL.
Error checkPathNames(const FilePath& path, const FilePath& target, const ErrorLocation& location);

// The generic text of a path library value (UTF-8, or the name's own bytes where they are not):
// the text FilePath builds derived paths from.
std::string genericUtf8(const fs::path& path);

// The Error of a path-library error code: the code is brought to the platform's error numbers
// (errno values of the POSIX path library map to their Windows codes and texts), with `location`.
// `path` helps decide between "file not found" and "path not found".
Error filesystemError(const brenlo_boost::system::error_code& code, const fs::path& path,
                      const ErrorLocation& location);

// filesystemError for an operation that needs `path` to be a directory: "not a directory" for
// `path` itself is the Windows code 267 (ERROR_DIRECTORY), not "path not found".
Error directoryExpectedError(const FilePath& path, const fs::filesystem_error& e,
                             const ErrorLocation& location);

// The convention: filesystemError of the exception's code (its text is not kept) and the property
// "path" = the generic text of `path`.
Error filesystemError(const FilePath& path, const fs::filesystem_error& e,
                      const ErrorLocation& location);

// filesystemError for `path`, written as an ERROR record located at `location`.
void logFilesystemError(const FilePath& path, const fs::filesystem_error& e,
                        const ErrorLocation& location);

// The platform's share modes for a change that deletes or replaces the file at `path`: a removal,
// or a rename from or onto it. A regular file is held as the platform opens a file for deletion,
// so that no open that refuses to share deletion can be made while the hold lives; refused() tells
// that such an open came first, and the change must then not be made. Other entries (directories,
// links, which are removed themselves and not what they point to, FIFOs...) need no hold.
class DeletionHold {
 public:
  explicit DeletionHold(const fs::path& path);
  ~DeletionHold();
  DeletionHold(const DeletionHold&) = delete;
  DeletionHold& operator=(const DeletionHold&) = delete;
  bool refused() const { return m_refused; }

 private:
  void* m_handle = nullptr;  // the platform's handle of the hold, or null
  bool m_refused = false;
};

// The Error of a change that DeletionHold refused: the "system" error 32 (sharing violation) with
// the property "path" = the generic text of `path`.
Error sharingViolationError(const FilePath& path, const ErrorLocation& location);

// The device and file number of a regular file with more names than one.
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

// One copy of a tree (FilePath::copyTree).
struct FilePath::TreeCopy {
  bool overwrite = false;
  // Copy as a move to another device does: every entry as the platform moves it (a regular file
  // with its times, owner and holes), the names one file has inside the tree as names of one copy,
  // each directory with the times of the directory it copies; and keep what the move needs to
  // give up: every entry made and the first item that failed.
  bool asMoved = false;
  // The first item that failed; the copy goes on past it (asMoved only).
  Error firstItemError;
  // Every entry the copy made that was not there before, a directory before its contents
  // (asMoved only).
  std::vector<FilePath> made;
  // Each directory the copy made and the directory it copies, a directory before its contents.
  std::vector<std::pair<FilePath, FilePath>> directories;
  // The copy of each file met with more names than one, by the file's identity (asMoved only).
  std::map<FileIdentity, FilePath> copiesOfSharedFiles;

  // Records `directory`, which the copy made for `source`: it is kept to its owner until
  // FilePath::finishDirectories, and for a move it gets the source's times at once, before the
  // copy reads the source (which may set its access time).
  void madeDirectory(const FilePath& directory, const FilePath& source);
};

// The identity of the regular file `path` (a link not followed) when it has more names than one,
// by which a copy of a tree finds the other names of one file; nothing for any other entry.
std::optional<FileIdentity> sharedFileIdentity(const FilePath& path);

// Gives the entry `target` the modification time of the entry `source` and, with `accessTimeToo`,
// its access time, links not followed. A failure is the system's error with "path" = `target`.
Error copyEntryTimes(const FilePath& source, const FilePath& target, bool accessTimeToo,
                     const ErrorLocation& location);

// The process-wide counter of write probes; each attempt takes the next value.
std::atomic<std::uint32_t>& writeProbeCounter();

// The name of a write probe in `directory`: the directory, "/" unless it ends in one, "bl-", the
// low 16 bits of (counter + process id) as four lower-case hexadecimal digits, ".tmp".
std::wstring writeProbeName(const std::wstring& directory, std::uint32_t counter,
                            std::uint32_t processId);
}  // namespace brenlo::core
