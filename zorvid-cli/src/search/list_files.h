// list_files.h: --files, the files a search of a target would look at, one per line, without
// searching them. The paths come from a running index server, else from the local index's
// path table and extra paths, else from a walk of the file system; the same glob, type,
// visibility, depth and sort rules as the searches apply to all three. The command line calls
// list_files once per existing target. Runs on the caller's thread (a walk uses the walker's
// threads); keeps nothing between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/filetypes.h"
#include "discovery/visibility.h"
#include "index/reader.h"
#include "search/listed_paths.h"
#include "search/search_paths.h"
#include "searcher/glob_filter.h"
#include "searcher/prepared_search.h"
#include "searcher/search_options.h"
#include "sys/app_error.h"

namespace zorvid::search {

namespace fs = std::filesystem;

// The listing data of a trusted local index: the reader's paths in file-id order, then the
// extra paths of files-extra.bin in file order, with the visibility record of its header and
// what meta.json records of the indexed root.
struct IndexedFilePaths {
  zorvid_core::IndexReader reader;
  std::vector<std::string> extra_paths;
  zorvid_core::PathVisibility visibility;
  RecordedRoot root;

  // Both lists, in that order.
  std::vector<std::string_view> all() const;
};

// The local index of a listing, or why the listing walks instead.
struct ListingIndex {
  std::optional<IndexedFilePaths> paths;  // absent: the listing walks
  // For an index whose lookup.bin or index.bin is not what meta.json stamped (a copy whose files
  // got new times, or damage), the warning a search of it gives, ending "- walking filesystem;
  // rebuild with `zorvid index`"; empty when the walk goes on without a message.
  std::string warning;
};

// The index as open_trusted_index finds it for a listing. Without paths ("unavailable": walk,
// without a message unless `warning` says otherwise) when lookup.bin is missing, coverage is
// incomplete, files-extra.bin is missing, unreadable or has no visibility header, the file-table
// identities of meta.json, files-extra.bin and files.bin differ, or the postings are not the
// stamped ones. Fails when meta.json cannot be loaded or the reader cannot be opened; the checks
// run in that one order, so a broken meta.json is reported even when files-extra.bin is missing
// too.
AppResult<ListingIndex> load_indexed_file_paths(const fs::path& index_dir);

// Filters root-relative `paths` (duplicates dropped, then `visibility` when given, the scope,
// --max-depth, the type and the glob filter), sorts them with --sort and prints them (without
// --sort in the order of `paths`). The first write or flush error is the result.
AppResult<void> write_indexed_file_paths(const fs::path& root, const fs::path& target,
                                         const IndexScope& scope,
                                         const std::vector<std::string_view>& paths,
                                         const zorvid_core::PathVisibility* visibility,
                                         const GlobFilter& glob_filter,
                                         const zorvid_core::TypeFilter& type_filter,
                                         const SearchOptions& options);
// The same for the paths of a server's listing.
AppResult<void> write_indexed_file_paths(const fs::path& root, const fs::path& target,
                                         const IndexScope& scope, const ListedPaths& paths,
                                         const zorvid_core::PathVisibility* visibility,
                                         const GlobFilter& glob_filter,
                                         const zorvid_core::TypeFilter& type_filter,
                                         const SearchOptions& options);

// Lists one target: a file prints its display path when it passes the type and glob filters;
// a directory is listed from the server, the local index or a walk. A target that does not
// exist prints nothing. Prints "warning: filename index unavailable ({}) - walking filesystem"
// (unless --no-messages) when the local index is there but cannot be read, the search's warning
// of postings that are not the stamped ones (ListingIndex), the warning of
// foreign_index_text and a walk when the root it records cannot be the target's tree (the
// server of such an index is not asked either), and with --stats
// "Filename search completed in {:.1}ms (via server|local index|filesystem walk)". Fails with
// canonicalisation errors other than a missing target, glob and type errors, the index
// directory's canonicalisation, and write errors. `listing` is the run's
// PreparedSearch::for_listing; its options' path_display is the target's.
AppResult<void> list_files(const fs::path& target, const std::optional<fs::path>& index_path,
                           const PreparedSearch& listing);

}  // namespace zorvid::search
