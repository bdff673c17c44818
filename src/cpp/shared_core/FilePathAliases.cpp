// The home alias "~" and fresh random names for files. Nothing here creates anything on disk.
#include "shared_core/FilePath.hpp"
#include "shared_core/FilePathImpl.hpp"

namespace brenlo::core {

namespace {

const std::string& homeAlias() {
  static const std::string alias = "~";
  return alias;
}

const std::string& homeAliasPrefix() {
  static const std::string prefix = "~/";
  return prefix;
}

// `from` must not be empty, since an empty text is found again at every position and the loop
// would not end. The search goes on behind the inserted text, so a replacement that itself holds
// `from` is not expanded again.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// "/home/ann//" gives "/home/ann", while "/" and the empty text both give an empty text, ready for
// a "/x" to be appended.
std::string withoutTrailingSeparators(const std::string& directory) {
  const std::size_t last = directory.find_last_not_of('/');
  return last == std::string::npos ? std::string() : directory.substr(0, last + 1);
}

// Searching backwards from position 0 can match only at the start, which makes each `rfind` a
// prefix test. "~ann/x" is no alias.
bool FilePath::isAliasedPath(const std::string& path) {
  return path == homeAlias() || path.rfind(homeAliasPrefix(), 0) == 0 || path.rfind("~\\", 0) == 0;
}

FilePath FilePath::resolveAliasedPath(const std::string& aliasedPath,
                                      const FilePath& userHomePath) {
  if (aliasedPath.empty() || aliasedPath == homeAlias()) return userHomePath;
  if (aliasedPath.rfind(homeAliasPrefix(), 0) == 0) {
    // The home and the rest join as paths: a home of "/" gives "/x" for "~/x", not "//x".
    return FilePath(withoutTrailingSeparators(userHomePath.getAbsolutePath()) +
                    aliasedPath.substr(1));
  }
  // Reached by any other text, "~ann/x" included, whose tilde is not expanded.
  return safeCurrentPath(userHomePath).completePath(aliasedPath);
}

// Variables are replaced first and the alias afterwards, so with user "ann" the text "~/$USER"
// becomes "~/ann" and then the home followed by "/ann".
FilePath FilePath::resolveAliasedPath(const std::string& aliasedPath, const FilePath& userHomePath,
                                      const std::string& user) {
  std::string resolved = aliasedPath;
  if (resolved.find('$') != std::string::npos) {
    // "$HOME/x" joins as a path too.
    const std::string home = withoutTrailingSeparators(userHomePath.getAbsolutePath());
    // The two spellings cannot match each other, because in "${USER}" a brace follows the dollar
    // sign.
    replaceAll(resolved, "$USER", user);
    replaceAll(resolved, "${USER}", user);
    replaceAll(resolved, "$HOME", home);
    replaceAll(resolved, "${HOME}", home);
  }
  // With a home of "/", "$HOME" alone has become empty here, and the other overload turns the
  // empty text back into the home.
  return resolveAliasedPath(resolved, userHomePath);
}

Error FilePath::uniqueFilePath(const std::string& basePath, const std::string& extension,
                               FilePath& out) {
  try {
    const fs::path base = pathFromUtf8(basePath);
    // Each "%" becomes a random hexadecimal digit. The name is not compared with existing entries,
    // so uniqueness rests on chance alone.
    const fs::path name = fs::unique_path(L"%%%%-%%%%-%%%%-%%%%");
    // The extension is appended as given, so the caller supplies its dot. `out` is assigned only
    // when nothing has thrown.
    out = FilePath(genericUtf8(fs::absolute(name, base)) + extension);
    return Success();
  } catch (const fs::filesystem_error& e) {
    return filesystemError(e.code(), e.path1(), ERROR_LOCATION);
  }
}

Error FilePath::uniqueFilePath(const std::string& basePath, FilePath& out) {
  return uniqueFilePath(basePath, std::string(), out);
}

Error FilePath::tempFilePath(const std::string& extension, FilePath& out) {
  fs::path directory;
  // Only the lookup of the temporary directory needs a handler here; `uniqueFilePath` turns its
  // own path library failures into an Error.
  try {
    directory = fs::temp_directory_path();
  } catch (const fs::filesystem_error& e) {
    return filesystemError(e.code(), e.path1(), ERROR_LOCATION);
  }
  return uniqueFilePath(directory.string(), extension, out);
}

Error FilePath::tempFilePath(FilePath& out) { return tempFilePath(std::string(), out); }

}  // namespace brenlo::core
