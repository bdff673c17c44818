// Moves, removal, the current directory, links and modification times.
#include "shared_core/FilePath.hpp"
#include "shared_core/FilePathImpl.hpp"
#include "shared_core/Logger.hpp"
#include "shared_core/system/Win32User.hpp"

namespace brenlo::core {

Error FilePath::remove() const {
  if (Error error = checkPathName(*this, ERROR_LOCATION)) return error;
  try {
    if (isDirectory()) {
      fs::remove_all(m_impl->path);
    } else {
      fs::remove(m_impl->path);
    }
    return Success();
  } catch (const fs::filesystem_error& e) {
    return filesystemError(*this, e, ERROR_LOCATION);
  }
}

Error FilePath::removeIfExists() const {
  if (Error error = checkPathName(*this, ERROR_LOCATION)) return error;
  if (!exists()) return Success();
  return remove();
}

Error FilePath::makeCurrentPath(bool autoCreate) const {
  if (Error error = checkPathName(*this, ERROR_LOCATION)) return error;
  if (autoCreate) {
    Error error = ensureDirectory();
    if (error) return error;
  }
  try {
    fs::current_path(m_impl->path);
    return Success();
  } catch (const fs::filesystem_error& e) {
    return directoryExpectedError(*this, e, ERROR_LOCATION);
  }
}

namespace {

// Whether the entry itself (a link not followed) is a directory.
bool isDirectoryEntry(const fs::path& path) {
  brenlo_boost::system::error_code code;
  return fs::symlink_status(path, code).type() == fs::directory_file;
}

}  // namespace

Error FilePath::move(const FilePath& target, MoveType type, bool overwrite) const {
  if (Error error = checkPathNames(*this, target, ERROR_LOCATION)) return error;
  try {
    fs::rename(m_impl->path, target.m_impl->path);
    return Success();
  } catch (const fs::filesystem_error& e) {
    if (e.code() == brenlo_boost::system::errc::cross_device_link) {
      // As the rename with copying allowed does on Windows, anything but a directory moves to the
      // other device itself, unless the fall-back is to put it into a directory there.
      if (!isDirectoryEntry(m_impl->path) && !(type == MoveCrossDevice && target.isDirectory())) {
        return moveAcrossDevices(target);
      }
      if (type == MoveCrossDevice) return moveFallback(target, overwrite);
    }
    Error error = filesystemError(*this, e, ERROR_LOCATION);
    error.addProperty("target-path", target.getAbsolutePath());
    return error;
  }
}

Error FilePath::moveFallback(const FilePath& target, bool overwrite) const {
  const FilePath destination = target.isDirectory() ? target.completePath(getFilename()) : target;
  if (isDirectoryEntry(m_impl->path)) {
    // The source goes only once every item arrived. A tree with a failed item stays where it is,
    // and what the copy made at the destination is removed again (in reverse, contents first);
    // entries that were there before stay.
    Error firstItemError;
    std::vector<FilePath> made;
    std::vector<CopiedDirectory> directories;
    Error error = copyTree(destination, overwrite, &firstItemError, &made, directories);
    if (!error) error = firstItemError;
    if (!error) giveDirectoriesTheirModes(directories);
    if (error) {
      for (auto it = made.rbegin(); it != made.rend(); ++it) {
        brenlo_boost::system::error_code code;
        fs::remove_all(FilePathAccess::path(*it), code);
        if (code) log::logError(filesystemError(code, FilePathAccess::path(*it), ERROR_LOCATION));
      }
    }
    if (error) return error;
  } else {
    Error error = copyItem(destination, overwrite);
    if (error) return error;
  }
  const Error error = remove();
  if (error) log::logError(error);
  return Success();
}

Error FilePath::resetDirectory() const {
  Error error = removeIfExists();
  if (error) return error;
  return ensureDirectory();
}

Error FilePath::setCurrentPath(const std::string& path) {
  return FilePath(path).makeCurrentPath(false);
}

FilePath FilePath::safeCurrentPath(const FilePath& revertToPath) {
  try {
    return FilePath(fs::current_path().string());
  } catch (const fs::filesystem_error& e) {
    // A removed current directory is an everyday case (ENOENT) and is passed over silently.
    if (e.code() != brenlo_boost::system::errc::no_such_file_or_directory) {
      log::logError(filesystemError(e.code(), e.path1(), ERROR_LOCATION));
    }
  } catch (const std::exception& e) {
    log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
  } catch (...) {
    log::logErrorMessage("Unknown exception", ERROR_LOCATION);
  }
  const FilePath fallback = revertToPath.exists() ? revertToPath : system::getUserHomePath("");
  const Error error = fallback.makeCurrentPath(false);
  if (error) log::logError(error);
  return fallback;
}

Error FilePath::readSymlink(std::string& target) const {
  if (Error error = checkPathName(*this, ERROR_LOCATION)) return error;
  try {
    target = genericUtf8(fs::read_symlink(m_impl->path));
    return Success();
  } catch (const fs::filesystem_error& e) {
    return filesystemError(*this, e, ERROR_LOCATION);
  }
}

FilePath FilePath::resolveSymlink() const {
  if (!isSymlink()) return *this;
  try {
    return FilePath(genericUtf8(fs::read_symlink(m_impl->path)));
  } catch (const fs::filesystem_error& e) {
    logFilesystemError(*this, e, ERROR_LOCATION);
    return *this;
  }
}

void FilePath::setLastWriteTime(std::int64_t seconds) const {
  if (!exists()) return;
  try {
    fs::last_write_time(m_impl->path, static_cast<std::time_t>(seconds));
  } catch (const fs::filesystem_error& e) {
    logFilesystemError(*this, e, ERROR_LOCATION);
  }
}

}  // namespace brenlo::core
