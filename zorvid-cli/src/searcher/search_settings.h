// search_settings.h: the views a search derives from its SearchOptions: the case decision, the
// list of patterns (positional, -e, and the lines of a pattern file), the compiled matcher with
// its MatcherOptions, the MatchOptions of one file search, the effective passthru switch, the
// output configuration and the file-type filter. A run derives them once, in its
// PreparedSearch (prepared_search.h); the index server calls build_type_filter with the
// members of its "search" request.
//
// Every function reads its arguments only; the values are built anew by each call, so searches
// on several threads may derive them at the same time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sys/app_error.h"
#include "discovery/filetypes.h"
#include "matching/matching.h"
#include "output/output.h"
#include "searcher/search_options.h"

namespace zorvid::search {

// Whether `pattern` holds an upper-case character: an ASCII A to Z, or a character from U+00C0
// upward whose general category is upper-case letter. Invalid UTF-8 holds none.
bool has_upper_case(std::string_view pattern);

// The case decision of one search: --ignore-case, else not with --case-sensitive, else with
// --smart-case exactly when the positional pattern has no upper-case character (-e and -f
// patterns are not looked at), else case-sensitive.
bool decide_case_insensitive(const SearchOptions& options);

// --passthru in force: given, --max-count is not 0, and no mode that prints no lines (-l,
// --files-without-match, -c, --count-matches, -q) is on.
bool effective_passthru(const SearchOptions& options);

// The patterns in order: the positional one (when non-empty, or when -e and -f supply none),
// each -e, then the lines of the -f file with a final "\r" dropped and trimmed of white space;
// an empty line is an empty pattern (it matches every line), a file of zero bytes holds none.
// Fails with "{file}: {os error}" when the file cannot be read and with
// "{file}: pattern file is not valid UTF-8" when its bytes are not UTF-8. Reads the file on
// every call: a run reads it once, through its PreparedSearch.
AppResult<std::vector<std::string>> all_patterns(const SearchOptions& options);

matching::MatcherOptions matcher_options(const SearchOptions& options, bool case_insensitive);

// The file search's settings. `color_on`: matches are highlighted on this run (colour always,
// or auto on a terminal), which needs every match of a line located.
matching::MatchOptions match_options(const SearchOptions& options, bool color_on);

// The writer's settings of a run; path_display is copied as the record holds it.
output::OutputConfig make_output_config(const SearchOptions& options);

// The type filter of a search: every clearing, then every addition, then the selection. With
// all four lists empty every path passes. Fails with the first failing addition's message or
// "unrecognized file type: {}".
AppResult<zorvid_core::TypeFilter> build_type_filter(const std::vector<std::string>& type_add,
                                                     const std::vector<std::string>& type_clear,
                                                     const std::vector<std::string>& types,
                                                     const std::vector<std::string>& types_not);
AppResult<zorvid_core::TypeFilter> type_filter(const SearchOptions& options);

}  // namespace zorvid::search
