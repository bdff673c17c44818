// scan.h: the search without an index. A single named file is searched directly; a directory
// is walked (ignore rules, hidden files, types and globs, the size limit; the index directory
// excluded) and every text file that passes the filters is searched, on several threads, with
// output in walk order, or in the order of --sort. Without a sort the search starts with the
// first file the walk finds: the walk's threads hand files to the searchers as they go.
// Entered by the search driver and by the local index search whenever the index cannot or
// must not be used. Runs on the caller's thread apart from the walk and the file workers,
// which it joins before returning.
#pragma once

#include <filesystem>

#include "sys/app_error.h"
#include "output/output.h"
#include "searcher/prepared_search.h"
#include "searcher/search_options.h"
#include "discovery/walker.h"

namespace zorvid::search {

namespace fs = std::filesystem;

// Searches the canonical `target` without the index. `index_dir` is excluded from the walk
// whether or not it exists. Returns whether a searched file counted as matched. Fails with
// the errors of the glob filter, the type filter, the matcher (as `search` holds them, in that
// order), the index directory's
// canonicalisation, the read of a named file, the matcher during the search, and the writer.
// A walked file or directory that cannot be read or searched is reported as
// "zorvid: {path}: {error}" (unless --no-messages) and noted with note_file_error().
AppResult<bool> brute_force_search(const fs::path& target, const fs::path& index_dir,
                                   const PreparedSearch& search, output::OutputWriter& writer);

// How a message names `walked`, a path of a walk of `root`: as the results of `shown_as` name
// files, by the part below the root; the root itself as the target was given ("." for the
// default target).
std::string walked_path_shown(const output::OutputConfig& shown_as, const std::string& root,
                              const std::string& walked);

// Prints "zorvid: {path}: {reason}" for each entry of `failures` from a walk of `root`, the
// path as walked_path_shown gives it, unless `no_messages`; notes a failure (note_file_error)
// when there is one.
void report_unreadable_entries(const std::vector<zorvid_core::UnreadableEntry>& failures,
                               const output::OutputConfig& shown_as, const std::string& root,
                               bool no_messages);

// Fails with "{target}: {os error}", the target named as walked_path_shown names the root of a
// walk, when the directory `root` cannot be opened for reading: a walk of it finds nothing, and
// the index directory inside it cannot be looked at either.
AppResult<void> require_readable_root(const std::string& root,
                                      const output::OutputConfig& shown_as);

// Prints "zorvid: File system loop found: {link} points to an ancestor {directory}" for each
// entry of `loops` from a walk of `root` (with --follow), both paths as walked_path_shown gives
// them, unless `no_messages`. The walk counted each loop as an error already.
void report_link_loops(const std::vector<zorvid_core::LinkLoop>& loops,
                       const output::OutputConfig& shown_as, const std::string& root,
                       bool no_messages);

// The walk settings of a scan of `options`: entries at or below `skip` are dropped and the
// glob overrides apply.
zorvid_core::WalkOptions walk_options(const SearchOptions& options, std::vector<std::string> skip,
                                      zorvid_core::OverrideSet overrides);

}  // namespace zorvid::search
