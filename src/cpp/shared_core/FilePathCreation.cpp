// Creation of directories and files, and copies of files and trees.
#include "shared_core/FilePath.hpp"
#include "shared_core/FilePathImpl.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core {

Error FilePath::createDirectory(const std::string& text) const {
  try {
    const fs::path target =
        text.empty() ? m_impl->path : fs::absolute(pathFromUtf8(text), m_impl->path);
    if (holdsNul(target)) {
      Error error = invalidNameError(ERROR_LOCATION);
      error.addProperty("path", getAbsolutePath());
      error.addProperty("target-dir", text);
      return error;
    }
    fs::create_directories(target);
    return Success();
  } catch (const fs::filesystem_error& e) {
    Error error = filesystemError(*this, e, ERROR_LOCATION);
    error.addProperty("target-dir", text);
    return error;
  }
}

Error FilePath::ensureDirectory() const {
  if (exists()) return Success();
  return createDirectory(std::string());
}

Error FilePath::ensureFile(bool createParents) const {
  if (exists()) return Success();
  if (createParents) {
    Error error = getParent().ensureDirectory();
    if (error) return error;
  }
  std::shared_ptr<std::ostream> stream;
  Error error = openForWrite(stream, true);
  if (error) return error;
  stream->flush();
  return Success();
}

Error FilePath::copy(const FilePath& target, bool overwrite) const {
  if (Error error = checkPathNames(*this, target, ERROR_LOCATION)) return error;
  try {
    fs::copy_file(m_impl->path, target.m_impl->path,
                  overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none);
    return Success();
  } catch (const fs::filesystem_error& e) {
    Error error = filesystemError(*this, e, ERROR_LOCATION);
    error.addProperty("target-path", target.getAbsolutePath());
    return error;
  }
}

namespace {

constexpr int kErrorFileExists = 80;

// The kind of the entry itself (links not followed); file_not_found when nothing is there.
fs::file_type entryType(const fs::path& path, brenlo_boost::system::error_code& code) {
  return fs::symlink_status(path, code).type();
}

// A directory a copy has just made is closed to all but its owner while it is filled; it gets
// its source's mode at the end. A failure here only leaves the default mode until then.
void keepToOwner(const FilePath& directory) {
  brenlo_boost::system::error_code ignored;
  fs::permissions(FilePathAccess::path(directory), fs::owner_all, ignored);
}

}  // namespace

Error FilePath::copyItem(const FilePath& target, bool overwrite) const {
  brenlo_boost::system::error_code code;
  const fs::file_type type = entryType(m_impl->path, code);
  if (type == fs::status_error || type == fs::file_not_found) {
    Error error = filesystemError(code, m_impl->path, ERROR_LOCATION);
    error.addProperty("path", getAbsolutePath());
    error.addProperty("target-path", target.getAbsolutePath());
    return error;
  }
  if (type != fs::regular_file) return copyEntry(target, overwrite);
  brenlo_boost::system::error_code targetCode;
  const fs::file_type targetType = entryType(target.m_impl->path, targetCode);
  bool absent = targetType == fs::file_not_found;
  if (overwrite && targetType == fs::symlink_file) {
    // A link at the target is replaced, not written through.
    absent = fs::remove(target.m_impl->path, targetCode);
  }
  Error error = copy(target, overwrite);
  if (error && absent && error.getCode() != kErrorFileExists) {
    fs::remove(target.m_impl->path, targetCode);  // what the failed copy left
  }
  return error;
}

Error FilePath::copyTree(const FilePath& target, bool overwrite, Error* firstItemError,
                         std::vector<FilePath>* made,
                         std::vector<CopiedDirectory>& directories) const {
  if (Error error = checkPathNames(*this, target, ERROR_LOCATION)) return error;
  brenlo_boost::system::error_code code;
  const bool targetExisted = entryType(target.m_impl->path, code) != fs::file_not_found;
  Error error = target.ensureDirectory();
  if (error) return error;
  if (!targetExisted) {
    keepToOwner(target);
    directories.emplace_back(target, *this);
    if (made != nullptr) made->push_back(target);
  }
  const FilePath source = *this;
  std::vector<CopiedDirectory>* copied = &directories;
  // The relative text of a directory that failed: nothing below it is copied, since its
  // destination is no directory of this copy.
  auto skipped = std::make_shared<std::string>();
  return getChildrenRecursive([source, target, overwrite, firstItemError, made, copied, skipped](
                                  int, const FilePath& item) {
    const std::string relative = item.getRelativePath(source);
    if (!skipped->empty() && relative.compare(0, skipped->size() + 1, *skipped + "/") == 0) {
      return true;
    }
    const FilePath destination = target.completePath(relative);
    brenlo_boost::system::error_code typeCode;
    const fs::file_type existing = entryType(destination.m_impl->path, typeCode);
    Error itemError;
    if (entryType(item.m_impl->path, typeCode) == fs::directory_file) {
      if (existing == fs::file_not_found) {
        itemError = destination.createDirectory();
        if (!itemError) {
          keepToOwner(destination);
          copied->emplace_back(destination, item);
        }
      } else if (existing != fs::directory_file) {
        // A file or a link where the directory belongs; the tree is not copied through it.
        itemError = fileExistsError(destination, ERROR_LOCATION);
      }
      if (itemError) *skipped = relative;
    } else {
      itemError = item.copyItem(destination, overwrite);
    }
    if (itemError) {
      log::logError(itemError);
      if (firstItemError != nullptr && !*firstItemError) *firstItemError = itemError;
    } else if (existing == fs::file_not_found && made != nullptr) {
      made->push_back(destination);
    }
    return true;
  });
}

void FilePath::giveDirectoriesTheirModes(const std::vector<CopiedDirectory>& directories) {
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    const fs::path& destination = it->first.m_impl->path;
    brenlo_boost::system::error_code code;
    const fs::perms mode = fs::symlink_status(it->second.m_impl->path, code).permissions();
    if (!code) fs::permissions(destination, mode & fs::perms_mask, code);
    if (code) log::logError(filesystemError(code, destination, ERROR_LOCATION));
  }
}

Error FilePath::copyDirectoryRecursive(const FilePath& target, bool overwrite) const {
  std::vector<CopiedDirectory> directories;
  const Error error = copyTree(target, overwrite, nullptr, nullptr, directories);
  giveDirectoriesTheirModes(directories);
  return error;
}

}  // namespace brenlo::core
