// generations.h: the generations of an index directory. A publication moves the published
// files it replaces into a backup directory ".retired/generation-{pid}-{n}" and, once the new
// reader is in use, writes the commit marker ".retired/committed-{pid}-{n}"; cleanup_retired
// removes committed generations (never one without a marker). Staging directories are removed
// with cleanup_staging. Plain file operations; nothing is kept between calls except the
// process-wide generation counter. Used by the staged publication (publication.h) of the index
// command and of the index server.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/expected.h"

namespace zorvid_core::index_cleanup {

namespace fs = std::filesystem;

inline constexpr const char* kRetiredDir = ".retired";

struct BackupDir {
  fs::path dir;     // .retired/generation-{id}
  fs::path marker;  // .retired/committed-{id}

  // Creates ".retired" (with parents) and a new empty generation directory in it, skipping
  // ids whose marker or directory exists already. A ".retired" that is not a directory of its
  // own (a symbolic link) fails with ENOTDIR.
  static Expected<BackupDir, std::error_code> create(const fs::path& index_dir);
  // Creates the marker file (exclusively) and closes it.
  Expected<void, std::error_code> commit() const;
};

// The names in index_dir/".retired" ("." and ".." left out), listed without following a link:
// a ".retired" that is not a directory of its own, a symbolic link to one included, fails with
// ENOTDIR, a missing one with ENOENT. The backups, markers and journals are only ever looked
// for there, so nothing outside the index directory is taken for them.
Expected<std::vector<std::string>, std::error_code> list_retired(const fs::path& index_dir);

// Removes one generation directory: its six index files, then the directory itself. Fails for
// a path that is not a directory ("not an index backup directory: {}", invalid argument) or
// with the first removal error.
Expected<void, std::error_code> remove_generation(const fs::path& dir);

// Removes every committed generation of `index_dir` and its marker; problems are printed as
// "[trace] ..." lines and never returned.
void cleanup_retired(const fs::path& index_dir);

// Removes a staging directory with everything below it; a failure is printed.
void cleanup_staging(const fs::path& dir);

}  // namespace zorvid_core::index_cleanup
