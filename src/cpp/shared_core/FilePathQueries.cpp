// Questions about a path that change nothing: existence, the kind of entry, identity, ordering
// and the text tests.
#include <locale>

#include "shared_core/FilePath.hpp"
#include "shared_core/FilePathImpl.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core {

// A path holding a NUL names no file (checkPathName): the queries answer as for a missing path,
// without asking the system.

bool FilePath::exists() const {
  if (isEmpty() || holdsNul(*this)) return false;
  try {
    const fs::file_type type = fs::status(m_impl->path).type();
    // fs::status follows symbolic links, so a link whose target is gone counts as missing here,
    // while isSymlink() still answers true for it.
    return type != fs::status_error && type != fs::file_not_found;
  } catch (const fs::filesystem_error& e) {
    // A refused lookup is an ordinary "no" and stays out of the log; the static overload below
    // logs it like other failures.
    if (e.code() == brenlo_boost::system::errc::permission_denied) return false;
    logFilesystemError(*this, e, ERROR_LOCATION);
    return false;
  }
}

// Needs no exists() call first: a missing entry has a type other than directory_file, so one
// status lookup settles both questions.
bool FilePath::isDirectory() const {
  if (holdsNul(*this)) return false;
  try {
    return fs::status(m_impl->path).type() == fs::directory_file;
  } catch (const fs::filesystem_error& e) {
    logFilesystemError(*this, e, ERROR_LOCATION);
    return false;
  }
}

bool FilePath::exists(const std::string& path) {
  if (path.empty()) return false;
  const FilePath filePath(path);
  if (holdsNul(filePath)) return false;
  try {
    const fs::file_type type = fs::status(filePath.m_impl->path).type();
    return type != fs::status_error && type != fs::file_not_found;
  } catch (const fs::filesystem_error& e) {
    logFilesystemError(filePath, e, ERROR_LOCATION);
    return false;
  }
}

bool FilePath::isRegularFile() const {
  // exists() filters out empty and missing paths. The type is looked up afresh below, so an entry
  // removed between the two calls still gives false.
  if (!exists()) return false;
  try {
    return fs::status(m_impl->path).type() == fs::regular_file;
  } catch (const fs::filesystem_error& e) {
    logFilesystemError(*this, e, ERROR_LOCATION);
    return false;
  }
}

bool FilePath::isSymlink() const {
  if (isEmpty() || holdsNul(*this)) return false;
  try {
    // symlink_status looks at the link itself; status would report the type of its target and
    // never symlink_file.
    return fs::symlink_status(m_impl->path).type() == fs::symlink_file;
  } catch (const fs::filesystem_error& e) {
    logFilesystemError(*this, e, ERROR_LOCATION);
    return false;
  }
}

// Compares the entries on disk, not the text: two different spellings, or a link and its target,
// are equivalent. A missing path is equivalent to nothing, not even itself.
bool FilePath::isEquivalentTo(const FilePath& other) const {
  if (!exists() || !other.exists()) return false;
  try {
    return fs::equivalent(m_impl->path, other.m_impl->path);
  } catch (const fs::filesystem_error& e) {
    Error error = filesystemError(*this, e, ERROR_LOCATION);
    error.addProperty("equivalent-to", other.getAbsolutePath());
    log::logError(error, ERROR_LOCATION);
    return false;
  }
}

bool FilePath::isLessThanCaseInsensitive(const FilePath& other) const {
  // A default-constructed locale copies the global one, so the order depends on that setting.
  // Folding goes byte by byte: "/B" becomes "/b" and sorts after "/a", though raw 'B' (66)
  // precedes 'a' (97).
  const std::locale locale;
  auto lower = [&locale](std::string text) {
    for (char& c : text) c = std::tolower(c, locale);
    return text;
  };
  // std::string compares its bytes as unsigned values, a proper prefix first.
  return lower(getAbsolutePath()) < lower(other.getAbsolutePath());
}

// True for any text that starts at a root, so "/usr" passes as well as "/", and "usr" does not.
bool FilePath::isRootPath(const std::string& path) {
  if (path.empty()) return false;
  try {
    return pathFromUtf8(path).has_root_path();
  } catch (const fs::filesystem_error& e) {
    logFilesystemError(FilePath(path), e, ERROR_LOCATION);
    return false;
  }
}

bool FilePath::hasExtension(const std::string& extension) const {
  return getExtension() == extension;
}

bool FilePath::hasExtensionLowerCase(const std::string& extension) const {
  return getExtensionLowerCase() == extension;
}

bool FilePath::hasTextMimeType() const {
  const std::string type = getMimeContentType("application/octet-stream");
  // rfind at position 0 is a prefix test. The size check keeps size() - 4 from wrapping below
  // zero; "image/svg+xml" has 13 characters, so the comparison starts at 9 and matches.
  return type.rfind("text/", 0) == 0 ||
         (type.size() >= 4 && type.compare(type.size() - 4, 4, "+xml") == 0);
}

bool FilePath::isAbsolutePath() const { return m_impl->path.is_absolute(); }

bool FilePath::isRelativePath() const { return !isAbsolutePath(); }

bool FilePath::isHidden() const {
  const std::string name = getFilename();
  return !name.empty() && name[0] == '.';
}

bool isFileNotFoundError(const Error& error) {
  return error == systemError(2, ErrorLocation()) || error == systemError(3, ErrorLocation());
}

bool isNotFoundError(const Error& error) { return isFileNotFoundError(error); }

bool isPathNotFoundError(const Error& error) { return isFileNotFoundError(error); }

}  // namespace brenlo::core
