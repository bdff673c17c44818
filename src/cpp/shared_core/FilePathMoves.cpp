// Removal and the current directory.
#include "shared_core/FilePath.hpp"
#include "shared_core/FilePathImpl.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core {

Error FilePath::remove() const {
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
  if (!exists()) return Success();
  return remove();
}

Error FilePath::makeCurrentPath(bool autoCreate) const {
  if (autoCreate) {
    Error error = ensureDirectory();
    if (error) return error;
  }
  try {
    fs::current_path(m_impl->path);
    return Success();
  } catch (const fs::filesystem_error& e) {
    return filesystemError(*this, e, ERROR_LOCATION);
  }
}

}  // namespace brenlo::core
