// Reading the file system without changing it: directory listings, a depth-reporting walk the
// caller can stop, sizes of files and trees, and modification times.
#include <cstdint>
#include <memory>

#include "shared_core/FilePath.hpp"
#include "shared_core/FilePathImpl.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core {

namespace {

// The Windows code the path library gives for the size of something that is not a regular file.
constexpr int kErrorNotSupported = 50;

}  // namespace

// Entries are appended to `out`, which is not cleared first. When the listing fails midway, those
// already added stay there, so a caller must not take a filled vector for success.
Error FilePath::getChildren(std::vector<FilePath>& out) const {
  if (Error error = checkPathName(*this, ERROR_LOCATION)) return error;
  if (!exists()) return pathNotFoundError(*this, ERROR_LOCATION);
  try {
    for (fs::directory_iterator it(m_impl->path), end; it != end; ++it) {
      out.emplace_back(genericUtf8(it->path()));
    }
    return Success();
  } catch (const fs::filesystem_error& e) {
    return directoryExpectedError(*this, e, ERROR_LOCATION);
  }
}

// Walks depth first and reports a directory before its contents, with depth 0 for direct children;
// `copyTree` needs that order to make a directory before filling it. Links to directories are
// reported but not entered.
Error FilePath::getChildrenRecursive(const RecursiveIterationFunction& callback) const {
  if (Error error = checkPathName(*this, ERROR_LOCATION)) return error;
  if (!exists()) return pathNotFoundError(*this, ERROR_LOCATION);
  try {
    for (fs::recursive_directory_iterator it(m_impl->path), end; it != end; ++it) {
      const FilePath entry(genericUtf8(it->path()));
      // A false result ends the whole walk, not just the current directory, and still counts as
      // success. The handler below also covers the callback, so a `filesystem_error` it throws
      // comes back as this walk's Error.
      if (!callback(it.depth(), entry)) break;
    }
    return Success();
  } catch (const fs::filesystem_error& e) {
    return directoryExpectedError(*this, e, ERROR_LOCATION);
  }
}

// Zero stands for an empty file as well as for a missing entry, a directory or a failure, so it
// does not prove that a file is empty.
std::uint64_t FilePath::getSize() const {
  try {
    // `status` follows links, so a link to a regular file yields the size of that file.
    if (exists() && fs::status(m_impl->path).type() == fs::regular_file) {
      return fs::file_size(m_impl->path);
    }
    return 0;
  } catch (const fs::filesystem_error& e) {
    Error error = filesystemError(*this, e, ERROR_LOCATION);
    if (error.getCode() != kErrorNotSupported) log::logError(error);
    return 0;
  }
}

// Adds the lengths of the files, not the disk space used: a file with two names inside the tree
// counts twice. An entry whose size cannot be read adds 0 and the walk goes on.
std::uint64_t FilePath::getSizeRecursive() const {
  if (!isDirectory()) return getSize();
  auto total = std::make_shared<std::uint64_t>(0);
  const Error error = getChildrenRecursive([total](int, const FilePath& entry) {
    if (!entry.isDirectory()) *total += entry.getSize();
    return true;
  });
  // A walk that breaks off is only logged, and the sum reached so far is returned.
  if (error) log::logError(error);
  return *total;
}

// Unlike the overload without parameters, this one lets a caller tell a failure from a time of 0.
// `out` is written only on success.
Error FilePath::getLastWriteTime(std::int64_t& out) const {
  if (Error error = checkPathName(*this, ERROR_LOCATION)) return error;
  if (!exists()) return pathNotFoundError(*this, ERROR_LOCATION);
  brenlo_boost::system::error_code code;
  const std::time_t time = fs::last_write_time(m_impl->path, code);
  if (code) {
    Error error = filesystemError(code, m_impl->path, ERROR_LOCATION);
    error.addProperty("path", getAbsolutePath());
    return error;
  }
  out = static_cast<std::int64_t>(time);
  return Success();
}

std::int64_t FilePath::getLastWriteTime() const {
  try {
    if (!exists()) return 0;
    return static_cast<std::int64_t>(fs::last_write_time(m_impl->path));
  } catch (const fs::filesystem_error& e) {
    logFilesystemError(*this, e, ERROR_LOCATION);
    return 0;
  }
}

}  // namespace brenlo::core
