// Creation of directories and files, and copies of files and trees.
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

Error FilePath::copyTree(const FilePath& target, bool overwrite, Error* firstItemError) const {
  Error error = target.ensureDirectory();
  if (error) return error;
  const FilePath source = *this;
  return getChildrenRecursive(
      [source, target, overwrite, firstItemError](int, const FilePath& item) {
        const FilePath destination = target.completePath(item.getRelativePath(source));
        const Error itemError =
            item.isDirectory() ? destination.ensureDirectory() : item.copy(destination, overwrite);
        if (itemError) {
          log::logError(itemError);
          if (firstItemError != nullptr && !*firstItemError) *firstItemError = itemError;
        }
        return true;
      });
}

Error FilePath::copyDirectoryRecursive(const FilePath& target, bool overwrite) const {
  return copyTree(target, overwrite, nullptr);
}

}  // namespace brenlo::core
