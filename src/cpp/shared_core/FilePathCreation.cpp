// Creation of directories.
#include "shared_core/FilePath.hpp"
#include "shared_core/FilePathImpl.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core {

Error FilePath::createDirectory(const std::string& text) const {
  try {
    const fs::path target =
        text.empty() ? m_impl->path : fs::absolute(pathFromUtf8(text), m_impl->path);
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

}  // namespace brenlo::core
