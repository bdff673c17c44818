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

namespace {

constexpr int kErrorSharingViolation = 32;
constexpr int kErrorFileExists = 80;
constexpr int kErrorInvalidParameter = 87;

// The kind of the entry itself (links not followed); file_not_found when nothing is there.
fs::file_type entryType(const fs::path& path, brenlo_boost::system::error_code& code) {
  return fs::symlink_status(path, code).type();
}

// Whether both paths reach one file (links followed, as a copy opens them): the same path written
// otherwise, a second name of the file, or a link to it. False when either does not exist.
bool isSameFile(const fs::path& source, const fs::path& target) {
  brenlo_boost::system::error_code code;
  return fs::equivalent(source, target, code);
}

// Whether the directory `target` would be `source` itself or lie inside it, links and ".."
// resolved: the existing part of the target's path made canonical, and each of its directories
// compared with the source as a file (so that a second mount of the source is seen too).
bool isSourceOrInside(const fs::path& source, const fs::path& target) {
  brenlo_boost::system::error_code code;
  fs::path directory = fs::weakly_canonical(target, code);
  if (code) directory = target.lexically_normal();
  for (; !directory.empty(); directory = directory.parent_path()) {
    if (isSameFile(source, directory)) return true;
    if (!directory.has_relative_path()) break;
  }
  return false;
}

Error copyRefusal(int code, const std::string& description, const FilePath& source,
                  const FilePath& target, const ErrorLocation& location) {
  Error error = systemError(code, description, location);
  error.addProperty("path", source.getAbsolutePath());
  error.addProperty("target-path", target.getAbsolutePath());
  return error;
}

Error sameFileError(const FilePath& source, const FilePath& target, const ErrorLocation& location) {
  return copyRefusal(kErrorSharingViolation, "The source and the target are the same file", source,
                     target, location);
}

// A directory a copy has just made is closed to all but its owner while it is filled; it gets
// its source's mode at the end. A failure here only leaves the default mode until then.
void keepToOwner(const FilePath& directory) {
  brenlo_boost::system::error_code ignored;
  fs::permissions(FilePathAccess::path(directory), fs::owner_all, ignored);
}

}  // namespace

void FilePath::TreeCopy::madeDirectory(const FilePath& directory, const FilePath& source) {
  keepToOwner(directory);
  directories.emplace_back(directory, source);
  if (!asMoved) return;
  made.push_back(directory);
  const Error error = copyEntryTimes(source, directory, true, ERROR_LOCATION);
  if (error) log::logError(error);
}

Error FilePath::copy(const FilePath& target, bool overwrite) const {
  if (Error error = checkPathNames(*this, target, ERROR_LOCATION)) return error;
  // The copy would empty the target before it found out that it is the source.
  if (isSameFile(m_impl->path, target.m_impl->path)) {
    return sameFileError(*this, target, ERROR_LOCATION);
  }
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

Error FilePath::copyItem(const FilePath& target, bool overwrite, bool asMoved) const {
  brenlo_boost::system::error_code code;
  const fs::file_type type = entryType(m_impl->path, code);
  if (type == fs::status_error || type == fs::file_not_found) {
    Error error = filesystemError(code, m_impl->path, ERROR_LOCATION);
    error.addProperty("path", getAbsolutePath());
    error.addProperty("target-path", target.getAbsolutePath());
    return error;
  }
  if (type != fs::regular_file) return copyEntry(target, overwrite);
  if (asMoved) {
    // The copy replaces the target in one step, so the source would go with it.
    if (isSameFile(m_impl->path, target.m_impl->path)) {
      return sameFileError(*this, target, ERROR_LOCATION);
    }
    return copyEntry(target, overwrite);
  }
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

Error FilePath::copyTree(const FilePath& target, TreeCopy& copy) const {
  if (Error error = checkPathNames(*this, target, ERROR_LOCATION)) return error;
  if (isSourceOrInside(m_impl->path, target.m_impl->path)) {
    return copyRefusal(kErrorInvalidParameter,
                       "The target directory is the source directory or lies inside it", *this,
                       target, ERROR_LOCATION);
  }
  brenlo_boost::system::error_code code;
  const bool targetExisted = entryType(target.m_impl->path, code) != fs::file_not_found;
  Error error = target.ensureDirectory();
  if (error) return error;
  if (!targetExisted) copy.madeDirectory(target, *this);
  const FilePath source = *this;
  TreeCopy* state = &copy;
  // The relative text of a directory that failed: nothing below it is copied, since its
  // destination is no directory of this copy.
  auto skipped = std::make_shared<std::string>();
  return getChildrenRecursive([source, target, state, skipped](int, const FilePath& item) {
    const std::string relative = item.getRelativePath(source);
    if (!skipped->empty() && relative.compare(0, skipped->size() + 1, *skipped + "/") == 0) {
      return true;
    }
    if (!item.copyTreeItem(target.completePath(relative), *state)) *skipped = relative;
    return true;
  });
}

bool FilePath::copyTreeItem(const FilePath& destination, TreeCopy& copy) const {
  brenlo_boost::system::error_code code;
  const fs::file_type existing = entryType(destination.m_impl->path, code);
  const bool directory = entryType(m_impl->path, code) == fs::directory_file;
  Error error;
  if (!directory) {
    error = copyFileOfTree(destination, existing != fs::file_not_found, copy);
  } else if (existing == fs::file_not_found) {
    error = destination.createDirectory();
    if (!error) copy.madeDirectory(destination, *this);
  } else if (existing != fs::directory_file) {
    // A file or a link where the directory belongs; the tree is not copied through it.
    error = fileExistsError(destination, ERROR_LOCATION);
  }
  if (error) {
    log::logError(error);
    if (copy.asMoved && !copy.firstItemError) copy.firstItemError = error;
    return !directory;
  }
  if (copy.asMoved && existing == fs::file_not_found && !directory) {
    copy.made.push_back(destination);
  }
  return true;
}

Error FilePath::copyFileOfTree(const FilePath& destination, bool destinationExists,
                               TreeCopy& copy) const {
  const std::optional<FileIdentity> identity =
      copy.asMoved && !destinationExists ? sharedFileIdentity(*this) : std::nullopt;
  if (!identity) return copyItem(destination, copy.overwrite, copy.asMoved);
  // One file under several names: the first name met is copied, the others become names of that
  // copy, as `mv` keeps them. A file system that refuses a further name gets a copy instead.
  const auto first = copy.copiesOfSharedFiles.find(*identity);
  if (first != copy.copiesOfSharedFiles.end()) {
    brenlo_boost::system::error_code code;
    fs::create_hard_link(first->second.m_impl->path, destination.m_impl->path, code);
    if (!code) return Success();
  }
  Error error = copyItem(destination, copy.overwrite, true);
  if (!error && first == copy.copiesOfSharedFiles.end()) {
    copy.copiesOfSharedFiles.emplace(*identity, destination);
  }
  return error;
}

void FilePath::finishDirectories(const TreeCopy& copy) {
  for (auto it = copy.directories.rbegin(); it != copy.directories.rend(); ++it) {
    const fs::path& destination = it->first.m_impl->path;
    brenlo_boost::system::error_code code;
    const fs::perms mode = fs::symlink_status(it->second.m_impl->path, code).permissions();
    if (!code) fs::permissions(destination, mode & fs::perms_mask, code);
    if (code) log::logError(filesystemError(code, destination, ERROR_LOCATION));
    if (copy.asMoved) {
      // Last: every entry made inside the directory has changed its modification time. Its
      // access time was taken when it was made, before the copy read the source.
      const Error error = copyEntryTimes(it->second, it->first, false, ERROR_LOCATION);
      if (error) log::logError(error);
    }
  }
}

Error FilePath::copyDirectoryRecursive(const FilePath& target, bool overwrite) const {
  TreeCopy copy;
  copy.overwrite = overwrite;
  const Error error = copyTree(target, copy);
  finishDirectories(copy);
  return error;
}

}  // namespace brenlo::core
