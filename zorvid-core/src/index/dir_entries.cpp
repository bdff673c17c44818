#include "index/dir_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/error.h"

namespace zorvid_core {

namespace fs = std::filesystem;

namespace {

enum class Kind { File, Directory };

// The names an index directory holds, and what each must be.
std::optional<Kind> own_kind(const std::string& name) {
  static const std::set<std::string> kFiles = {"lookup.bin",      "index.bin",  "files.bin",
                                               "files-extra.bin", "meta.json",  "filestamps.json",
                                               "build.lock",      "serve.lock", "serve.json"};
  static const std::set<std::string> kDirectories = {
      ".reload-build", ".filename-index-staging", ".stale-delta", ".stale-merge", ".flush-staging",
      ".retired",      kIndexBuildStaging};
  if (kFiles.count(name) != 0) return Kind::File;
  if (kDirectories.count(name) != 0) return Kind::Directory;
  if (name.starts_with("spill-") && name.ends_with(".tmp")) return Kind::Directory;
  return std::nullopt;
}

std::string unlike(const std::string& name, const std::string& why) {
  return "which does not read as an index's " + name + " (" + why + ")";
}

}  // namespace

bool index_entry_name(const std::string& name) { return own_kind(name).has_value(); }

std::optional<std::string> foreign_index_entry(const fs::path& index_dir, const std::string& name) {
  const std::optional<Kind> kind = own_kind(name);
  if (!kind) return "which is not part of an index";
  struct stat st {};
  if (::lstat((index_dir / name).c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;  // gone since the directory was listed
    return unlike(name, os_error_text(errno));
  }
  if (*kind == Kind::Directory) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return unlike(name, "not a directory");
  }
  if (!S_ISREG(st.st_mode)) return unlike(name, "not a regular file");
  // What the file holds does not matter: a damaged or cut-short index file is still the
  // index's, and the build replaces it.
  return std::nullopt;
}

}  // namespace zorvid_core
