// dir_entries.h: which entries of an index directory are the index's own. A full build replaces
// the index files of the directory it is given, so before it writes anything it makes sure that
// every entry there is one that an index directory holds (the index files, the build lock, the
// server's lock, announcement and staging directories, the backups under ".retired", spill
// directories of builds) and that an entry with such a name is what that name stands for:
// each of the six index files reads as that file (meta.json as index metadata, files.bin and
// files-extra.bin with their headers, lookup.bin and index.bin laid out as runs of postings,
// filestamps.json as evidence), a lock or announcement is a regular file and a staging,
// backup or spill name is a directory. A file of the user's that happens to carry one of these
// names is then never taken for the index's and replaced. Reads only; no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorvid_core {

// The name of the staging directory in which the index command builds a new index before it
// moves the files into place.
inline constexpr const char* kIndexBuildStaging = ".index-build";

// Nothing when the entry `name` of `index_dir` is the index's own; otherwise why not, as the end
// of a sentence about it: "which is not part of an index", or "which does not read as an
// index's meta.json (JSON error: ...)". Entries are examined without following links.
std::optional<std::string> foreign_index_entry(const std::filesystem::path& index_dir,
                                               const std::string& name);

}  // namespace zorvid_core
