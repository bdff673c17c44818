// dir_entries.h: which entries of an index directory are the index's own. A full build replaces the
// index files of the directory it is given, so before it writes anything it makes sure that every
// entry there is one that an index directory holds (the index files, the build lock, the server's
// lock, announcement and staging directories, the backups under ".retired", spill directories of
// builds) and that an entry with such a name is of the kind that name stands for: a regular file
// for the index files, locks and announcement, a directory for a staging, backup or spill name
// (never a symbolic link). Where the directory shows that it held an index (shows_an_index), what
// an index file holds is not examined: a damaged or cut-short index is still the index's own, and a
// build replaces it. Where it does not, a file with an index file's name counts only when it reads
// as that file, and a directory with a staging, backup or spill name only when it holds nothing
// but what the program writes there, so that a user's own meta.json, index.bin or serve.json is
// never replaced, nor a user's ".index-build" or "spill-1-1.tmp" removed with its files. A file
// of the user's with another name is never taken for the index's. Reads only; no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorvid_core {

// The name of the staging directory in which the index command builds a new index before it
// moves the files into place.
inline constexpr const char* kIndexBuildStaging = ".index-build";

// The index server's record of its process id and port, which it writes while it runs.
inline constexpr const char* kServerRecordFile = "serve.json";

// How much of an entry with an index file's name is examined: its kind only, or also its
// contents (meta.json parses as index metadata, files.bin and files-extra.bin carry their
// headers, lookup.bin is laid out as runs of postings that end where index.bin does,
// filestamps.json parses as evidence, serve.json is an object of exactly the members "pid" and
// "port", unsigned integers of 32 and 16 bits; an empty data file is the server's empty index; a
// staging, backup or spill directory holds nothing but what the program writes there: index
// files, spill directories and their segments "seg-{n}.bin", and in ".retired" its generations,
// commit markers and journals).
enum class IndexFileCheck { Kind, Contents };

// Nothing when the entry `name` of `index_dir` is the index's own; otherwise why not, as the end
// of a sentence about it: "which is not part of an index", "which does not read as an index's
// meta.json (not a regular file)", or with Contents "... (JSON error: ...)". Entries are
// examined without following links.
std::optional<std::string> foreign_index_entry(const std::filesystem::path& index_dir,
                                               const std::string& name,
                                               IndexFileCheck check = IndexFileCheck::Kind);

// Whether `index_dir` shows that it held an index: a lock or ".retired" left by a build or a
// server is there (of its own kind, and ".retired" holding only what the program writes there),
// or a non-empty index file reads as the index's own.
bool shows_an_index(const std::filesystem::path& index_dir);

// Whether `name` is one that an index directory holds, whatever the entry is.
bool index_entry_name(const std::string& name);

}  // namespace zorvid_core
