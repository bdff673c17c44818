// The FilePath value, its text forms, the error convention and the path algebra.
//
// Every operation that calls the path library calls its throwing form inside a handler for
// filesystem_error only and turns the exception into an Error from its code (FilePathImpl.hpp);
// the exception's own text is never kept.
#include "shared_core/FilePath.hpp"

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <cstring>
#include <locale>

#include "shared_core/FilePathImpl.hpp"
#include "shared_core/Logger.hpp"
#include "shared_core/system/Win32StringUtils.hpp"

namespace brenlo::core {

namespace {

// Windows error numbers of the path error factories.
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorPathNotFound = 3;
constexpr int kErrorFileExists = 80;
constexpr int kErrorInvalidName = 123;

// Set before main, so that wide paths convert whatever the process's locale is.
const bool kPathCodecvtInstalled = (ensurePathCodecvt(), true);

}  // namespace

// Callable from any initialiser or thread, because the function-local static runs the lambda once,
// on the first call, and a concurrent caller waits until it is done. The codecvt is global state
// of the path class, so the work must not be repeated while other threads convert paths.
void ensurePathCodecvt() {
  static const bool installed = [] {
    // The new locale is the classic one with a single facet replaced. The locale counts references
    // to the facet and deletes it with the last one, so the plain `new` needs no matching delete.
    fs::path::imbue(
        std::locale(std::locale::classic(), new fs::detail::utf8_codecvt_facet));  // NOLINT
    return true;
  }();
  static_cast<void>(installed);
}

FilePath::Impl::Impl(const std::wstring& text) : path(string_utils::wideToPathText(text)) {
  // Also reached by paths built before main, ahead of this file's own initialiser.
  ensurePathCodecvt();
}

const fs::path& FilePathAccess::path(const FilePath& filePath) { return filePath.m_impl->path; }

// Collapses each run of "/" to one and leaves all other characters alone, including "." elements
// and a trailing "/". "a//b///c" gives "a/b/c", "//server//x" gives "//server/x" and "///x" gives
// "/x".
std::string genericForm(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // A network root name ("//server") is copied as it is; a run of three or more separators is a
  // root directory.
  if (text.size() > 2 && text[0] == '/' && text[1] == '/' && text[2] != '/') {
    // For "//server//x" the search finds index 8, so "//server" is copied whole and the loop
    // starts at the separator behind it. Without a further separator the name is the entire text
    // and the loop has nothing left to do.
    const std::size_t end = text.find('/', 2);
    i = end == std::string::npos ? text.size() : end;
    out.assign(text, 0, i);
  } else if (text == "//") {
    // The loop would shorten this text to "/", which is a different root.
    return text;
  }
  for (; i < text.size(); ++i) {
    // Comparing with the last character written, not the last one read, keeps the first separator
    // of a run and drops the others. The empty test comes first because back() needs a character,
    // which a leading "/" does not have yet.
    if (text[i] == '/' && !out.empty() && out.back() == '/') continue;
    out += text[i];
  }
  return out;
}

// Makes the same round trip through wide text as the FilePath constructors, so a path built here
// is stored exactly as a FilePath of the same text would be.
fs::path pathFromUtf8(const std::string& text) {
  return fs::path(string_utils::wideToPathText(string_utils::pathTextToWide(text)));
}

std::string genericUtf8(const fs::path& path) { return genericForm(path.string()); }

// The search covers the string's full counted length, so it also finds a NUL that a C string
// function would take for the end.
bool holdsNul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

bool holdsNul(const FilePath& path) { return holdsNul(FilePathAccess::path(path)); }

// Carries no property yet; the callers add the paths that were refused.
Error invalidNameError(const ErrorLocation& location) {
  return systemError(kErrorInvalidName, location);
}

// Checks both paths of a two-path operation before it starts. One error serves either case and
// holds both texts, "path" before "target-path", without saying which of them has the NUL.
Error checkPathNames(const FilePath& path, const FilePath& target, const ErrorLocation& location) {
  if (!holdsNul(path) && !holdsNul(target)) return Success();
  Error error = invalidNameError(location);
  error.addProperty("path", path.getAbsolutePath());
  error.addProperty("target-path", target.getAbsolutePath());
  return error;
}

// Takes the code and the first path from the exception, then adds the FilePath that the operation
// was called on as "path".
Error filesystemError(const FilePath& path, const fs::filesystem_error& e,
                      const ErrorLocation& location) {
  Error error = filesystemError(e.code(), e.path1(), location);
  error.addProperty("path", path.getAbsolutePath());
  return error;
}

void logFilesystemError(const FilePath& path, const fs::filesystem_error& e,
                        const ErrorLocation& location) {
  log::logError(filesystemError(path, e, location), location);
}

// ---------------------------------------------------------------------------------------------
// The value

FilePath::FilePath() : m_impl(std::make_shared<Impl>(std::wstring())) {}

FilePath::FilePath(const std::string& path)
    : m_impl(std::make_shared<Impl>(string_utils::pathTextToWide(path))) {}

FilePath::FilePath(const std::wstring& path) : m_impl(std::make_shared<Impl>(path)) {}

// Delegating to the default constructor sets m_impl before the null test, so the early return
// leaves a valid empty path. The other members dereference m_impl without checking it.
FilePath::FilePath(const char* path) : FilePath() {
  if (path == nullptr) {
    log::logDebugMessage("Creating an empty FilePath from a null path", ERROR_LOCATION);
    return;
  }
  m_impl = std::make_shared<Impl>(string_utils::pathTextToWide(path));
}

FilePath::FilePath(const wchar_t* path) : FilePath() {
  if (path == nullptr) {
    log::logDebugMessage("Creating an empty FilePath from a null path", ERROR_LOCATION);
    return;
  }
  m_impl = std::make_shared<Impl>(std::wstring(path));
}

std::string FilePath::getAbsolutePath() const { return genericUtf8(m_impl->path); }

std::string FilePath::getAbsolutePathNative() const { return m_impl->path.string(); }

// Converted anew on each call, so keep the result when it is needed repeatedly.
std::wstring FilePath::getAbsolutePathW() const {
  return string_utils::pathTextToWide(m_impl->path.string());
}

// Elements are compared, not characters: "a//b" equals "a/b", while "a/./b" differs from it
// because nothing is normalised.
bool FilePath::operator==(const FilePath& other) const {
  return m_impl->path.compare(other.m_impl->path) == 0;
}

bool FilePath::operator!=(const FilePath& other) const { return !(*this == other); }

// Uses the same comparison as operator==, so two paths are equal exactly when neither is less, as
// ordered containers need.
bool FilePath::operator<(const FilePath& other) const {
  return m_impl->path.compare(other.m_impl->path) < 0;
}

bool FilePath::isEmpty() const { return m_impl->path.empty(); }

std::ostream& operator<<(std::ostream& stream, const FilePath& path) {
  return stream << path.getAbsolutePath();
}

void Error::addProperty(const std::string& name, const FilePath& value) {
  addProperty(name, value.getAbsolutePath());
}

void Error::addOrUpdateProperty(const std::string& name, const FilePath& value) {
  addOrUpdateProperty(name, value.getAbsolutePath());
}

// ---------------------------------------------------------------------------------------------
// Path error factories

Error fileExistsError(const FilePath& path, const ErrorLocation& location) {
  Error error = systemError(kErrorFileExists, location);
  error.addProperty("path", path.getAbsolutePath());
  return error;
}

Error fileNotFoundError(const std::string& path, const ErrorLocation& location) {
  Error error = systemError(kErrorFileNotFound, location);
  error.addProperty("path", path);
  return error;
}

// Goes through the text overload, so both forms give the same property.
Error fileNotFoundError(const FilePath& path, const ErrorLocation& location) {
  return fileNotFoundError(path.getAbsolutePath(), location);
}

Error pathNotFoundError(const FilePath& path, const ErrorLocation& location) {
  Error error = systemError(kErrorPathNotFound, location);
  if (!path.isEmpty()) error.addProperty("path", path.getAbsolutePath());
  return error;
}

Error pathNotFoundError(const std::string& path, const ErrorLocation& location) {
  Error error = systemError(kErrorPathNotFound, location);
  error.addProperty("path", path);
  return error;
}

Error checkPathName(const FilePath& path, const ErrorLocation& location) {
  if (!holdsNul(path)) return Success();
  Error error = invalidNameError(location);
  error.addProperty("path", path.getAbsolutePath());
  return error;
}

// ---------------------------------------------------------------------------------------------
// Path algebra

FilePath FilePath::completePath(const std::string& text) const {
  try {
    // Completion does not resolve "..": "../x" against "/srv/data" gives "/srv/data/../x". Callers
    // who need it resolved must normalise the result.
    return FilePath(genericUtf8(fs::absolute(pathFromUtf8(text), m_impl->path)));
  } catch (const fs::filesystem_error& e) {
    Error error = filesystemError(*this, e, ERROR_LOCATION);
    // Follows the "path" of this directory, so the record shows both the base and the text that
    // could not be completed.
    error.addProperty("path", text);
    log::logError(error);
    return *this;
  }
}

Error FilePath::completeChildPath(const std::string& child, FilePath& out) const {
  // An empty child answers this path as stored; unlike the completion below, it is not made
  // absolute.
  if (child.empty()) {
    out = *this;
    return Success();
  }
  const ErrorLocation location = ERROR_LOCATION;
  const fs::path childPath = pathFromUtf8(child);
  // Tested before completing, because fs::absolute would use a rooted child in place of this
  // directory.
  bool refused = childPath.has_root_name() || childPath.has_root_directory();
  if (!refused) {
    try {
      FilePath completed(genericUtf8(fs::absolute(childPath, m_impl->path)));
      // The completion is absolute, so the containment test uses this directory made absolute
      // the same way; a relative directory would otherwise contain none of its children.
      const FilePath scope(genericUtf8(fs::absolute(m_impl->path)));
      // isWithin normalises both sides. In "/d", the child "a/../b" becomes "/d/b" and is
      // accepted, while "a/../.." becomes "/" and is refused. An accepted `out` keeps its ".."
      // elements, since only the test works on normal forms.
      if (completed == *this || completed.isWithin(scope)) {
        out = completed;
        return Success();
      }
      refused = true;
    } catch (const fs::filesystem_error& e) {
      out = *this;
      Error error = filesystemError(*this, e, location);
      error.addProperty("path", child);
      return error;
    }
  }
  // Both refusals ("absolute path not permitted", "child path must be inside parent path") carry
  // the code of a file that is not found; the caller has the child in the second "path".
  out = *this;
  Error error = systemError(kErrorFileNotFound, location);
  error.addProperty("path", getAbsolutePath());
  error.addProperty("path", child);
  return error;
}

// The other overload sets its output on success and on failure alike, so `result` can be returned
// without looking at the error.
FilePath FilePath::completeChildPath(const std::string& child) const {
  FilePath result;
  const Error error = completeChildPath(child, result);
  if (error) log::logError(error);
  return result;
}

// "/a/b" gives "/a", and "/" gives the empty path, so a loop that climbs through parents must stop
// at the empty path. A trailing separator counts as an element: "/a/b/" gives "/a/b".
FilePath FilePath::getParent() const {
  try {
    return FilePath(genericUtf8(m_impl->path.parent_path()));
  } catch (const fs::filesystem_error& e) {
    log::logError(filesystemError(*this, e, ERROR_LOCATION));
    return *this;
  }
}

// With this path "/a/b/c" and the parent "/a/x", the common part is "/a"; one ".." leaves "x" and
// the rest follows, giving "../b/c".
std::string FilePath::getRelativePath(const FilePath& parent) const {
  const fs::path self = fs::path(getAbsolutePath()).lexically_normal();
  const fs::path base = fs::path(parent.getAbsolutePath()).lexically_normal();
  return genericUtf8(self.lexically_relative(base));
}

std::string FilePath::getFilename() const { return genericUtf8(m_impl->path.filename()); }

// Drops the last extension only: "report.tar.gz" gives "report.tar".
std::string FilePath::getStem() const { return genericUtf8(m_impl->path.stem()); }

std::string FilePath::getExtension() const { return genericUtf8(m_impl->path.extension()); }

std::string FilePath::getExtensionLowerCase() const {
  std::string extension = getExtension();
  // A default-constructed locale is a copy of the global one. Lower-casing goes byte by byte; in
  // the classic locale only A-Z change, so the bytes of other UTF-8 letters stay intact.
  const std::locale locale;
  for (char& c : extension) c = std::tolower(c, locale);
  return extension;
}

std::string FilePath::getLexicallyNormalPath() const {
  if (isEmpty()) return std::string();
  return genericUtf8(m_impl->path.lexically_normal());
}

std::string FilePath::getWeaklyCanonicalPath() const {
  if (isEmpty()) return std::string();
  // The check must come before the file-system calls; a refused name still gets an answer from its
  // text alone.
  if (Error error = checkPathName(*this, ERROR_LOCATION)) {
    log::logError(error, ERROR_LOCATION);
    return getLexicallyNormalPath();
  }
  try {
    // Inside the try because reading the current directory can itself throw, for instance after
    // that directory was removed.
    const fs::path current = fs::current_path();
    return genericUtf8(fs::weakly_canonical(m_impl->path, current).lexically_normal());
  } catch (const fs::filesystem_error& e) {
    logFilesystemError(*this, e, ERROR_LOCATION);
    return getLexicallyNormalPath();
  }
}

// First step of a chain of fall-backs: canonical, then weakly canonical, then lexically normal.
// Each step that fails logs its own record, so a path holding a NUL is logged here and again in
// getWeaklyCanonicalPath().
std::string FilePath::getCanonicalPath() const {
  if (isEmpty()) return std::string();
  if (Error error = checkPathName(*this, ERROR_LOCATION)) {
    log::logError(error, ERROR_LOCATION);
    return getWeaklyCanonicalPath();
  }
  try {
    const fs::path current = fs::current_path();
    return genericUtf8(fs::canonical(m_impl->path, current));
  } catch (const fs::filesystem_error& e) {
    logFilesystemError(*this, e, ERROR_LOCATION);
    return getWeaklyCanonicalPath();
  }
}

// Compares the normal forms element by element, so "/a/bc" is not within "/a/b" although the text
// begins alike. An empty scope has no elements to differ from, so every path counts as within it.
bool FilePath::isWithin(const FilePath& scopePath) const {
  if (*this == scopePath) return true;
  const std::string selfText = getLexicallyNormalPath();
  const std::string scopeText = scopePath.getLexicallyNormalPath();
  // A scope whose normal text is longer than this path's is refused before any element is
  // compared.
  if (string_utils::pathTextToWide(scopeText).size() >
      string_utils::pathTextToWide(selfText).size()) {
    return false;
  }
  // These locals own the paths that the references and iterators below point into, so they must
  // outlive the loop.
  const FilePath self(selfText);
  const FilePath scope(scopeText);
  const fs::path& selfPath = self.m_impl->path;
  const fs::path& scopeElements = scope.m_impl->path;
  auto selfIt = selfPath.begin();
  for (auto scopeIt = scopeElements.begin(); scopeIt != scopeElements.end(); ++scopeIt, ++selfIt) {
    // A trailing separator (the normal form's "/.") ends the scope.
    if (scopeIt->native() == ".") break;
    // The end test has to come before the dereference. It also returns before `selfIt` could be
    // advanced past the end, when this path has fewer elements than the scope.
    if (selfIt == selfPath.end() || selfIt->compare(*scopeIt) != 0) return false;
  }
  return true;
}

std::string FilePath::createAliasedPath(const FilePath& path, const FilePath& userHomePath) {
  if (path == userHomePath || path.getAbsolutePath() == userHomePath.getAbsolutePath()) {
    return "~";
  }
  // With the home "/home/u", "/home/u/a/b" becomes "~/a/b", while "/home/u2/a" keeps its text
  // because "u2" and "u" are different elements.
  if (!path.isWithin(userHomePath)) return path.getAbsolutePath();
  return "~/" + path.getRelativePath(userHomePath);
}

}  // namespace brenlo::core
