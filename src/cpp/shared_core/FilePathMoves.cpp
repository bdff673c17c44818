// Moves, removal, the current directory, links and modification times.
//
// A file that is open without sharing deletion (a write stream, for one) is neither removed nor
// renamed, nor replaced by a rename onto it: the platform's share modes refuse the change with the
// sharing violation 32, as they refuse a conflicting open. A read stream shares deletion.
#include "shared_core/FilePath.hpp"
#include "shared_core/FilePathImpl.hpp"
#include "shared_core/Logger.hpp"
#include "shared_core/system/Win32User.hpp"

namespace brenlo::core {

namespace {

// Whether the entry itself (a link not followed) is a directory.
bool isDirectoryEntry(const fs::path& path) {
  brenlo_boost::system::error_code code;
  return fs::symlink_status(path, code).type() == fs::directory_file;
}

// The first regular file below the directory `directory` that an open holds without sharing
// deletion, or the empty path. Links are not followed. What cannot be listed is passed over: the
// removal reports it.
fs::path fileRefusingDeletion(const fs::path& directory) {
  brenlo_boost::system::error_code code;
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied,
                                      code);
  for (const fs::recursive_directory_iterator end; !code && it != end; it.increment(code)) {
    brenlo_boost::system::error_code typeCode;
    if (it->symlink_status(typeCode).type() != fs::regular_file) continue;
    if (DeletionHold(it->path()).refused()) return it->path();
  }
  return fs::path();
}

}  // namespace

Error FilePath::remove() const {
  if (Error error = checkPathName(*this, ERROR_LOCATION)) return error;
  try {
    if (isDirectory()) {
      // The whole tree is checked before anything goes, so a refused removal leaves it whole. A
      // file opened between the check and its removal is not noticed.
      if (isDirectoryEntry(m_impl->path)) {
        if (const fs::path held = fileRefusingDeletion(m_impl->path); !held.empty()) {
          Error error = sharingViolationError(*this, ERROR_LOCATION);
          error.addProperty("path", genericUtf8(held));
          return error;
        }
      }
      fs::remove_all(m_impl->path);
    } else {
      const DeletionHold hold(m_impl->path);
      if (hold.refused()) return sharingViolationError(*this, ERROR_LOCATION);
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

Error FilePath::move(const FilePath& target, MoveType type, bool overwrite) const {
  if (Error error = checkPathNames(*this, target, ERROR_LOCATION)) return error;
  try {
    {
      const DeletionHold sourceHold(m_impl->path);
      const DeletionHold targetHold(target.m_impl->path);
      if (sourceHold.refused() || targetHold.refused()) {
        Error error = sharingViolationError(*this, ERROR_LOCATION);
        error.addProperty("target-path", target.getAbsolutePath());
        return error;
      }
      fs::rename(m_impl->path, target.m_impl->path);
    }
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
  // The copy keeps what `mv` keeps (times, the names of one file, holes), and the source goes
  // only once all of it arrived.
  if (isDirectoryEntry(m_impl->path)) {
    if (Error error = copyTreeAsMoved(destination, overwrite)) return error;
  } else if (Error error = copyItem(destination, overwrite, true)) {
    return error;
  }
  const Error error = remove();
  if (error) log::logError(error);
  return Success();
}

Error FilePath::copyTreeAsMoved(const FilePath& destination, bool overwrite) const {
  TreeCopy copy;
  copy.overwrite = overwrite;
  copy.asMoved = true;
  Error error = copyTree(destination, copy);
  if (!error) error = copy.firstItemError;
  if (!error) {
    finishDirectories(copy);
    return Success();
  }
  // A tree with a failed item stays where it is, and what the copy made at the destination is
  // removed again (in reverse, contents first); entries that were there before stay.
  for (auto it = copy.made.rbegin(); it != copy.made.rend(); ++it) {
    brenlo_boost::system::error_code code;
    fs::remove_all(FilePathAccess::path(*it), code);
    if (code) log::logError(filesystemError(code, FilePathAccess::path(*it), ERROR_LOCATION));
  }
  return error;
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
