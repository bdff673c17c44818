// FilePath.hpp: the core library's file-system path and its operations.
//
// A FilePath is a cheap-to-copy, immutable value: copies share one record holding the path as wide
// text, exactly as it was given (no separator conversion, no normalisation). Paths that FilePath
// derives itself (parents, children, completions) are built from the generic text and hold "/"
// separators. Text forms are UTF-8. A name on disk that is not UTF-8 is kept byte-exact: its
// text forms hold the name's own bytes, and its wide text carries each byte that is not part of a
// UTF-8 sequence as a lone surrogate U+DC80-U+DCFF, so such a file can be listed, copied, moved
// and removed like any other.
//
// Failures: operations that can fail return Error with the property "path" first (further
// properties such as a second "path" with the caller's text follow it); queries that answer a
// FilePath, text, bool or number write the error as an ERROR record and answer a fall-back value
// (this path, "", false, 0). No operation lets an exception of the path library escape. A text
// holding a NUL is kept as it is, but names no file (checkPathName).
//
// Thread-safety: a FilePath may be copied, compared and read from any number of threads at once.
// File-system operations take no lock; the file system is the shared resource. Changing the current
// directory affects the whole process.
#pragma once

#include <boost/noncopyable.hpp>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "shared_core/Error.hpp"

namespace brenlo::core {

class FilePath {
 public:
  // The empty path.
  FilePath();
  // UTF-8 text (or a name's own bytes), converted to wide text and stored as given.
  FilePath(const std::string& path);   // NOLINT(google-explicit-constructor): a path is its text
  FilePath(const std::wstring& path);  // NOLINT(google-explicit-constructor)
  // A null pointer gives the empty path and a DEBUG record.
  FilePath(const char* path);     // NOLINT(google-explicit-constructor)
  FilePath(const wchar_t* path);  // NOLINT(google-explicit-constructor)

  // Text forms; each gives "" for the empty path and none makes a relative path absolute.
  // The generic form ("/" separators, runs of separators collapsed) as UTF-8: the form of error
  // properties, stream output and every text the library needs.
  std::string getAbsolutePath() const;
  // The stored text as UTF-8, separators as stored.
  std::string getAbsolutePathNative() const;
  // A copy of the stored wide text.
  std::wstring getAbsolutePathW() const;

  // Element-wise comparison of the stored paths; letter case counts.
  bool operator==(const FilePath& other) const;
  bool operator!=(const FilePath& other) const;
  bool operator<(const FilePath& other) const;

  bool isEmpty() const;

  // Path algebra (text only, except the canonical forms).

  // `text` made absolute against this path (a relative text is appended; an absolute text is used
  // unchanged; an empty text gives this path made absolute). Logs a failure and returns this path.
  FilePath completePath(const std::string& text) const;
  // Completes `child`, which must be relative and stay inside this directory ("a/../b" is
  // accepted, "a/../.." and "/x" are refused). On failure `out` is this path and the Error has the
  // properties "path" = this path and "path" = the child text; a refusal has code 2.
  Error completeChildPath(const std::string& child, FilePath& out) const;
  // The same; a failure is logged and this path is returned.
  FilePath completeChildPath(const std::string& child) const;
  // The path without its last element; "x" gives the empty path.
  FilePath getParent() const;
  // This path relative to `parent` after both were made lexically normal: "." for equal paths,
  // ".." elements where this path lies outside the parent, "" when the roots differ.
  std::string getRelativePath(const FilePath& parent) const;
  std::string getFilename() const;
  std::string getStem() const;
  // The extension with its dot (".gz" for "report.tar.gz"), "" when the name has none.
  std::string getExtension() const;
  std::string getExtensionLowerCase() const;
  // "." elements and "x/.." pairs removed in the text only.
  std::string getLexicallyNormalPath() const;
  // The longest existing leading part made canonical, the rest appended; falls back (logged) to
  // the lexically normal text.
  std::string getWeaklyCanonicalPath() const;
  // The canonical text of an existing path; falls back (logged) to getWeaklyCanonicalPath().
  std::string getCanonicalPath() const;
  // Lexical containment: this path equals `scopePath` or lies below it (letter case counts).
  bool isWithin(const FilePath& scopePath) const;
  // "~" for the home directory itself, "~/" + the relative text for a path inside it, else the
  // path's text.
  static std::string createAliasedPath(const FilePath& path, const FilePath& userHomePath);

  // The MIME content type named by the extension (case ignored), or `defaultType`.
  std::string getMimeContentType(const std::string& defaultType) const;

  // Queries of the file system. Failures are logged and answer false.
  // Something exists at the path (permission denied is silent).
  bool exists() const;
  bool isDirectory() const;
  // Something exists at the UTF-8 path `path`; every failure is logged, permission denied too.
  static bool exists(const std::string& path);
  bool isRegularFile() const;
  // The entry itself is a symbolic link (not followed).
  bool isSymlink() const;
  // A directory that is a link or a mount point of the platform: a directory junction on Windows,
  // a symbolic link to a directory here.
  bool isJunction() const;
  // Both paths exist and reach one file (a link or a second name of it), not merely equal text.
  bool isEquivalentTo(const FilePath& other) const;
  // Ordering of the lower-cased generic texts.
  bool isLessThanCaseInsensitive(const FilePath& other) const;
  // The text has a root name or a root directory.
  static bool isRootPath(const std::string& path);

  // Text tests, no file-system access.
  // getExtension() equals `extension` (with its dot) exactly.
  bool hasExtension(const std::string& extension) const;
  // getExtensionLowerCase() equals `extension`; the argument is not lower-cased.
  bool hasExtensionLowerCase(const std::string& extension) const;
  // The MIME type (default "application/octet-stream") begins with "text/" or ends with "+xml".
  bool hasTextMimeType() const;
  // The path has a root directory (and the root name the platform needs): "/x" here.
  bool isAbsolutePath() const;
  bool isRelativePath() const;
  // The file name begins with ".".
  bool isHidden() const;
  // Listing and walking. A missing path gives pathNotFoundError (code 3); a path that is no
  // directory gives code 267 (ERROR_DIRECTORY); a failure while listing gives the path library's
  // error with "path" = this directory.
  // Appends the entries of this directory to `out` (not cleared first), in the platform's order.
  Error getChildren(std::vector<FilePath>& out) const;
  // The walk's step: (depth, entry) -> true to go on, false to stop the whole walk. Depth 0 is an
  // entry directly inside the walked directory.
  using RecursiveIterationFunction = std::function<bool(int, const FilePath&)>;
  // Pre-order walk of everything below this directory; links to directories are not followed.
  // Stopping early is Success. `callback` must be set.
  Error getChildrenRecursive(const RecursiveIterationFunction& callback) const;
  // The size of a regular file; 0 for anything else. Failures are logged.
  std::uint64_t getSize() const;
  // A file's size, or the total size of the files below a directory (the total so far on a
  // failure, which is logged).
  std::uint64_t getSizeRecursive() const;
  // Modification time in seconds since the Unix epoch; `out` is unchanged on failure.
  Error getLastWriteTime(std::int64_t& out) const;
  // The same; 0 for a missing path or a failure (logged).
  std::int64_t getLastWriteTime() const;

  // Creation and removal.
  // Creates this path (empty text) or `text` completed against it, with all missing parents.
  Error createDirectory(const std::string& text = std::string()) const;
  // Creates the directory when nothing exists at this path.
  Error ensureDirectory() const;
  // Copies this regular file to `target`; without `overwrite` an existing target is a failure.
  // A target that is this very file (the same path written otherwise, a second name of it, a link
  // to it) is refused with the sharing violation 32 and the description "The source and the
  // target are the same file", and the file keeps its bytes. A failure has "path" then
  // "target-path".
  Error copy(const FilePath& target, bool overwrite) const;
  // Copies this directory's tree into `target` (created when missing) item by item, as `cp -a`
  // copies: a symbolic link as a link with its target text unchanged (never what it points to), a
  // FIFO, socket or device node made anew (never opened), a regular file with copy(). A failed item
  // is logged and the copy goes on (below a directory that failed, nothing is copied); the result
  // is the walk's own (Success, or the missing source or an unreadable directory). A target that
  // is this directory or lies inside it, links and ".." resolved, is refused before anything is
  // made, with code 87, a description, "path" and "target-path".
  Error copyDirectoryRecursive(const FilePath& target, bool overwrite) const;
  // Removes a file, or a directory with everything below it; a missing path is no failure. A
  // file open without sharing deletion (a write stream) is not removed: code 32 with "path". A
  // tree holding such a file is left whole, and the error names the file in a second "path".
  Error remove() const;
  Error removeIfExists() const;
  // Makes this directory the process's current directory, creating it first when asked. A path
  // that is no directory gives code 267.
  Error makeCurrentPath(bool autoCreate = false) const;
  // How move() handles a rename that cannot cross devices.
  enum MoveType {
    MoveDirect = 0,       // rename only
    MoveCrossDevice = 1,  // rename, else copy and then remove the source
  };
  // Renames this path to `target`; an existing target file is replaced. Anything but a directory
  // also moves to another device (copied as it is, then removed), as a rename with copying allowed
  // does on Windows. With MoveCrossDevice a directory, or an entry moved onto a directory on
  // another device, is copied (a tree item by item, as copyDirectoryRecursive copies, but as `mv`
  // keeps them: every file and directory with its modification time, the names one file has
  // inside the tree as names of one copy, and the holes of sparse files) and then the source is
  // removed; when an item cannot be copied the source stays and what the move had made at the
  // destination is removed again. A file open without sharing deletion is neither moved nor
  // replaced (code 32). A failure has "path" then "target-path".
  Error move(const FilePath& target, MoveType type = MoveDirect, bool overwrite = false) const;
  // Removes whatever is at this path, then creates the directory empty.
  Error resetDirectory() const;
  // makeCurrentPath(false) of a UTF-8 path.
  static Error setCurrentPath(const std::string& path);
  // The current directory. When it cannot be read, `revertToPath` (or, when that does not exist,
  // the user's home directory) is made current and returned; failures are logged, a removed
  // current directory silently.
  static FilePath safeCurrentPath(const FilePath& revertToPath);
  // The target text stored in this symbolic link; `target` is unchanged on failure.
  Error readSymlink(std::string& target) const;
  // The link's target as stored (one level, not completed), or this path when it is no link.
  FilePath resolveSymlink() const;
  // Sets the modification time (seconds since the Unix epoch) of an existing path; logs failures.
  void setLastWriteTime(std::int64_t seconds) const;
  // The text is "~", or begins with "~/" or with "~" and a backslash.
  static bool isAliasedPath(const std::string& path);
  // "" and "~" give the home path; "~/x" gives the home text followed by "/x"; any other text is
  // completed against the current directory (safeCurrentPath(userHomePath)).
  static FilePath resolveAliasedPath(const std::string& aliasedPath, const FilePath& userHomePath);
  // The same after "$USER", "${USER}" (by `user`), "$HOME" and "${HOME}" (by the home text) were
  // replaced, in that order.
  static FilePath resolveAliasedPath(const std::string& aliasedPath, const FilePath& userHomePath,
                                     const std::string& user);
  // A fresh name of 16 random hexadecimal digits ("3f0a-91c2-7d4e-b608") below `basePath` (made
  // absolute), followed by `extension` as given (no dot added). Nothing is created; `out` is
  // written only on Success.
  static Error uniqueFilePath(const std::string& basePath, const std::string& extension,
                              FilePath& out);
  static Error uniqueFilePath(const std::string& basePath, FilePath& out);
  // uniqueFilePath in the system's temporary directory.
  static Error tempFilePath(const std::string& extension, FilePath& out);
  static Error tempFilePath(FilePath& out);
  // A byte stream on this existing file. Others may read and delete it meanwhile, nobody may write
  // it. Failures: the system's code (2 missing, 5 a directory, 32 shared) with "path"; `out` is
  // unchanged after a failed open and empty after a stream failure.
  Error openForRead(std::shared_ptr<std::istream>& out) const;
  // A byte stream that empties the file (truncate) or appends every write to its end; a missing
  // file is created, a missing directory is not (code 3). Nobody else may open the file while the
  // stream lives (32).
  Error openForWrite(std::shared_ptr<std::ostream>& out, bool truncate = true) const;
  // Whether a new file can be created in this directory, by creating and removing a probe file
  // "bl-XXXX.tmp". A refusal (access denied, write-protected) is `writeable` = false with Success;
  // a question that cannot be answered (missing directory, names exhausted) is an Error.
  Error isWriteable(bool& writeable) const;
  // Whether this existing file can be opened for appending; nothing is written. A directory gives
  // code 21.
  Error testWritePermissions() const;
  // Creates an empty file when nothing exists at this path, with its parents when asked.
  Error ensureFile(bool createParents = false) const;

 private:
  // One copy of a tree: how it copies and what it made (FilePathImpl.hpp).
  struct TreeCopy;
  // copyDirectoryRecursive as `copy` says; it records the directories it makes and, for a move,
  // every entry it made and the first item that failed. A target that is this directory or lies
  // inside it (links and ".." resolved) is refused before anything is made: the walk would meet
  // its own copy again and again. Every directory it makes stays open to its owner alone (0700)
  // until finishDirectories.
  Error copyTree(const FilePath& target, TreeCopy& copy) const;
  // The copy of this item of copyTree to `destination`; a failure is logged (and recorded in
  // `copy`). False for a directory that was not made: nothing below it is copied.
  bool copyTreeItem(const FilePath& destination, TreeCopy& copy) const;
  // The copy of this item of copyTree that is no directory: for a move, a second name of a file
  // already copied becomes a name of that copy.
  Error copyFileOfTree(const FilePath& destination, bool destinationExists, TreeCopy& copy) const;
  // Gives each directory the copy made the mode (permission, set-id and sticky bits) of the
  // directory it copies and, for a move, its times, contents first, as `cp -a` does once a
  // directory's contents are in: so a directory that its source keeps private is never open to
  // others, one without write permission could still be filled, and no later entry changes a
  // time already set. Failures are logged.
  static void finishDirectories(const TreeCopy& copy);
  // The copy of one entry that is no directory, as copyDirectoryRecursive copies it; `asMoved`
  // copies a regular file too as the platform moves it to another device (copyEntry: with its
  // times, owner and holes). A copy that fails leaves nothing where nothing was; a regular file is
  // never copied onto itself.
  Error copyItem(const FilePath& target, bool overwrite, bool asMoved) const;
  // The platform's copy of the entry itself: a regular file with its times, owner and holes, a
  // link, FIFO, socket or device node as it is.
  Error copyEntry(const FilePath& target, bool overwrite) const;
  // The platform's rename with copying allowed, for an entry that is no directory: an existing
  // target is replaced.
  Error moveAcrossDevices(const FilePath& target) const;
  // The copy-and-remove step of move().
  Error moveFallback(const FilePath& target, bool overwrite) const;
  // The copy of this directory's tree that moveFallback makes: as `mv` copies it, and all of it or
  // nothing (what it made is removed again when an item fails, and the failure is answered).
  Error copyTreeAsMoved(const FilePath& destination, bool overwrite) const;
  struct Impl;
  friend struct FilePathAccess;
  std::shared_ptr<Impl> m_impl;
};

std::ostream& operator<<(std::ostream& stream, const FilePath& path);

// Path error factories: "system" errors of the Windows codes 80 (file exists), 2 (file not found)
// and 3 (path not found) with the property "path". pathNotFoundError of the empty FilePath has no
// property; of a text it always has one.
Error fileExistsError(const FilePath& path, const ErrorLocation& location);
Error fileNotFoundError(const std::string& path, const ErrorLocation& location);
Error fileNotFoundError(const FilePath& path, const ErrorLocation& location);
Error pathNotFoundError(const FilePath& path, const ErrorLocation& location);
Error pathNotFoundError(const std::string& path, const ErrorLocation& location);
// Every call of the system reads a path up to its first NUL, so a path whose text holds one would
// act on the file that the text before the NUL names ("d/tree\0.tmp" on the tree d/tree). Such a
// path names no file: FilePath's operations, and every other operation of the library that hands a
// path to the system, refuse it with this error and touch nothing, and the queries answer as for a
// missing path. checkPathName gives the "system" error 123 (ERROR_INVALID_NAME) with the property
// "path" for it, and Success for every other path.
Error checkPathName(const FilePath& path, const ErrorLocation& location);
// The text of a directory to which "/" and a relative rest are appended as text (a "~/" alias, a
// "$HOME/..." reference, a home drive and its path), so that the two join as paths: the text
// without its trailing "/" separators. The root "/" gives "", and the join stays below the root:
// "//" followed by a name would be read as the network root of that name.
std::string withoutTrailingSeparators(const std::string& directory);
// The "system" errors of codes 2 and 3 (file or path not found); the three answer alike.
bool isFileNotFoundError(const Error& error);
bool isNotFoundError(const Error& error);
bool isPathNotFoundError(const Error& error);

// Removes a path when the scope ends, whichever way it ends. A failed removal is logged as an
// ERROR record located at `location` (the creator's site); no exception escapes.
class RemoveOnExitScope : boost::noncopyable {
 public:
  RemoveOnExitScope(FilePath path, ErrorLocation location);
  virtual ~RemoveOnExitScope();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Makes `restorePath` the current directory again when the scope ends. The constructor does not
// read the current directory. A failed restore is logged at `location`; no exception escapes.
class RestoreCurrentPathScope : boost::noncopyable {
 public:
  RestoreCurrentPathScope(FilePath restorePath, ErrorLocation location);
  virtual ~RestoreCurrentPathScope();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace brenlo::core
