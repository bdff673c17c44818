// search_local.h: the search over the published index of a directory target. It trusts the
// index only when its metadata, its path table and the visibility record of files-extra.bin
// agree on coverage and identity; otherwise it warns and hands the target to the scan. A
// trusted index turns the patterns into a trigram plan, reads only the candidate files the
// plan leaves (within the target's scope, visible, within --max-depth), and searches them with
// the scan's per-file search, on several threads when there are many, printing in candidate
// order. Entered by the search driver; keeps nothing between calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "sys/app_error.h"
#include "output/output.h"
#include "index/query.h"
#include "index/trusted_index.h"
#include "searcher/prepared_search.h"
#include "searcher/search_options.h"

namespace zorvid::search {

namespace fs = std::filesystem;

// The --stats text of a plan: "AND({n} trigrams)", "OR(" children joined by ", " ")", or
// "MatchAll (full scan)".
std::string plan_summary(const zorvid_core::QueryPlan& plan);

// The warning of an index the search may not use, which it prints before it scans ("...
// - scanning filesystem"; a listing walks instead: `going_on` "walking"); the status command
// names the same cause in the same words.
std::string untrusted_index_warning(const zorvid_core::UntrustedIndex& untrusted,
                                    std::string_view going_on = "scanning");

// For a search or a listing of `target` answered by its own index (`index_dir`, the target's
// default one), inside a tree whose index covers it: that tree's server and builds leave this
// index alone, and this warns on standard error when they have moved past it (a server runs, or
// the tree was built since). Nothing for an index named with --index-path.
void warn_of_nested_index(const fs::path& target, const fs::path& index_dir);

// The local index search of a directory target (the driver's last step). Falls back to the
// scan, after its warning unless --quiet or --no-messages, when open_trusted_index turns the
// index down (meta.json cannot be loaded, coverage is incomplete, the index files are unusable,
// files-extra.bin is missing or has no visibility header, or the file-table identities differ),
// and when the root the index records cannot be the target's tree (place_in_opened_index);
// without a message when the target lies outside the index root or when the options let no
// index answer (search.index_bypass()). Fails with the reader's error, the filters',
// the matcher's or the planner's, and write errors. A candidate that cannot be read or searched
// is reported as the scan reports it and noted with note_file_error(). `start` is when the
// driver began, for the --stats lines.
AppResult<bool> local_index_search(const fs::path& canonical_target, const fs::path& index_dir,
                                   const PreparedSearch& search, output::OutputWriter& writer,
                                   std::chrono::steady_clock::time_point start);

}  // namespace zorvid::search
