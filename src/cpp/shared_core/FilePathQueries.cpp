// Questions about a path that change nothing: existence and the kind of entry.
#include "shared_core/FilePath.hpp"
#include "shared_core/FilePathImpl.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core {

bool FilePath::exists() const {
  if (isEmpty()) return false;
  try {
    const fs::file_type type = fs::status(m_impl->path).type();
    return type != fs::status_error && type != fs::file_not_found;
  } catch (const fs::filesystem_error& e) {
    if (e.code() == brenlo_boost::system::errc::permission_denied) return false;
    logFilesystemError(*this, e, ERROR_LOCATION);
    return false;
  }
}

bool FilePath::isDirectory() const {
  try {
    return fs::status(m_impl->path).type() == fs::directory_file;
  } catch (const fs::filesystem_error& e) {
    logFilesystemError(*this, e, ERROR_LOCATION);
    return false;
  }
}

}  // namespace brenlo::core
