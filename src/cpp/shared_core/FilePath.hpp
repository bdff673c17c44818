// FilePath.hpp: the core library's file-system path and its operations.
//
// A FilePath is a cheap-to-copy, immutable value: copies share one record holding the path as wide
// text, exactly as it was given (no separator conversion, no normalisation). Paths that FilePath
// derives itself (parents, children, completions) are built from the generic text and hold "/"
// separators. Text forms are UTF-8.
//
// Failures: operations that can fail return Error with the property "path" first (further
// properties such as a second "path" with the caller's text follow it); queries that answer a
// FilePath, text, bool or number write the error as an ERROR record and answer a fall-back value
// (this path, "", false, 0). No operation lets an exception of the path library escape.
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
#include <vector>

#include "shared_core/Error.hpp"

namespace brenlo::core {

class FilePath {
 public:
  // The empty path.
  FilePath();
  // UTF-8 text, converted to wide text and stored as given.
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

  // Creation and removal.
  // Creates this path (empty text) or `text` completed against it, with all missing parents.
  Error createDirectory(const std::string& text = std::string()) const;
  // Creates the directory when nothing exists at this path.
  Error ensureDirectory() const;
  // Removes a file, or a directory with everything below it; a missing path is no failure.
  Error remove() const;
  Error removeIfExists() const;
  // Makes this directory the process's current directory, creating it first when asked.
  Error makeCurrentPath(bool autoCreate = false) const;

 private:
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
