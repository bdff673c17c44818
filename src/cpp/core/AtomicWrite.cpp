// The atomic write: line endings, link resolution, the once-per-directory cleanup of stale
// temporary files, then create, write and rename a temporary file (core/Win32AtomicWrite.cpp).
// When the directory refuses new files but the target exists and may be written, the target is
// rewritten in place as the one non-atomic fall-back; a failed rename never falls back.
#include "core/AtomicWrite.hpp"

#include <boost/thread/exceptions.hpp>
#include <boost/thread/mutex.hpp>
#include <ctime>
#include <exception>
#include <set>
#include <vector>

#include "core/AtomicWriteSteps.hpp"
#include "core/FileSerializer.hpp"
#include "shared_core/BoostAlias.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core {

namespace {

constexpr int kMaxSymlinks = 40;
constexpr std::int64_t kStaleTempFileSeconds = 3600;
const char kTempFilePrefix[] = ".brenlo-tmp-";

// The directories this process has already cleaned; they only grow. Never destroyed, so writes
// from static destructors still find them.
std::set<std::string>& staleCleanupDirectories() {
  static auto* directories = new std::set<std::string>();
  return *directories;
}

brenlo_boost::mutex& staleCleanupMutex() {
  static auto* mutex = new brenlo_boost::mutex();
  return *mutex;
}

// The file a chain of symbolic links ends in; `path` itself when it is no link. Each link text is
// taken relative to the link's own directory.
Error resolveSymlinks(const FilePath& path, FilePath* resolved) {
  if (!path.isSymlink()) {
    *resolved = path;
    return Success();
  }
  FilePath current = path;
  for (int followed = 0;; ++followed) {
    if (followed == kMaxSymlinks) {
      Error error = systemError(114, ERROR_LOCATION);
      error.addProperty("path", path.getAbsolutePath());
      return error;
    }
    std::string text;
    Error error = current.readSymlink(text);
    if (error) return error;
    FilePath next = current.getParent().completePath(text);
    if (!next.isSymlink()) {
      *resolved = next;
      return Success();
    }
    current = next;
  }
}

void removeStaleAtomicWriteTempFilesOnce(const FilePath& directory) {
  if (!directory.isDirectory()) return;
  try {
    bool isNew = false;
    {
      brenlo_boost::mutex::scoped_lock hold(staleCleanupMutex());
      isNew = staleCleanupDirectories().insert(directory.getAbsolutePath()).second;
    }
    if (!isNew) return;
  } catch (const brenlo_boost::thread_resource_error& e) {
    log::logError(Error(e.code(), ERROR_LOCATION));
  } catch (const std::exception& e) {
    log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
  } catch (...) {
    log::logErrorMessage("Unknown exception", ERROR_LOCATION);
  }
  removeStaleAtomicWriteTempFiles(directory, kStaleTempFileSeconds);
}

}  // namespace

void removeStaleAtomicWriteTempFiles(const FilePath& directory, std::int64_t maxAgeSeconds) {
  if (!directory.isDirectory()) return;
  std::vector<FilePath> children;
  Error error = directory.getChildren(children);
  if (error) {
    log::logError(error);
    return;
  }
  const std::int64_t now = std::time(nullptr);
  for (const FilePath& child : children) {
    if (child.getFilename().rfind(kTempFilePrefix, 0) != 0 || child.isDirectory()) continue;
    if (now - child.getLastWriteTime() < maxAgeSeconds) continue;
    error = child.removeIfExists();
    if (error) log::logError(error);
  }
}

Error writeStringToFileAtomic(const FilePath& path, const std::string& content,
                              string_utils::LineEnding lineEnding,
                              const AtomicWriteOptions& options) {
  // Else the temporary file would replace the file named by the text before the NUL.
  if (Error error = checkPathName(path, ERROR_LOCATION)) return error;
  std::string text = content;
  string_utils::rewriteLineEndings(&text, lineEnding);

  FilePath target;
  Error error = resolveSymlinks(path, &target);
  if (error) return error;

  removeStaleAtomicWriteTempFilesOnce(target.getParent());

  atomic_write::TempFile temp = atomic_write::emptyTempFile();
  error = atomic_write::createTempFile(target, &temp);
  if (error) {
    if (options.fallbackToDirectWrite && error.getName() == systemCategory().name() &&
        error.getCode() == 5 && target.exists()) {
      return writeWithOpenRetries(target, text, true, options.replaceRetryTimeout,
                                  options.writeThrough);
    }
    return error;
  }
  error = atomic_write::writeTempFile(&temp, target, text, options);
  if (error) return error;
  error = atomic_write::replaceFile(temp.path, target, options);
  if (error) {
    static_cast<void>(temp.path.removeIfExists());
    return error;
  }
  return Success();
}

}  // namespace brenlo::core
