// search_settings.h: the views a search derives from its SearchOptions: the case decision, the
// list of patterns (positional, -e, and the lines of a pattern file), the compiled matcher with
// its MatcherOptions, the MatchOptions of one file search, the effective passthru switch, the
// output configuration, the file-type filter and the trigram plan of the patterns. A run
// derives them once, in its PreparedSearch (prepared_search.h). The index server reads the
// same switches from the members of its "search" request and derives its matcher, its
// MatchOptions, its type filter and its plan through the same functions (SearchSwitches,
// build_type_filter, pattern_plan), so the two roads cannot tell a search apart.
//
// Every function reads its arguments only; the values are built anew by each call, so searches
// on several threads may derive them at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/app_error.h"
#include "discovery/filetypes.h"
#include "index/query.h"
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
// each -e, then the lines of the -f file (split at "\n", a final "\r" dropped, trimmed of
// Unicode white space at both ends), leaving out the lines that are then empty.
// Fails with "{file}: {os error}" when the file cannot be read and with
// "{file}: pattern file is not valid UTF-8" when its bytes are not UTF-8. Reads the file on
// every call: a run reads it once, through its PreparedSearch.
AppResult<std::vector<std::string>> all_patterns(const SearchOptions& options);

// What a search's matcher and its per-file matching are made from, once the search's own words
// are resolved: the command line's (the case decision, -C beside -A and -B, -q, --json, the
// colour) by search_switches, a server request's members by the server. Both roads make their
// MatcherOptions and MatchOptions from it with the two functions below.
struct SearchSwitches {
  // The matcher.
  bool case_insensitive = false;
  bool fixed_strings = false;
  bool word_regexp = false;
  bool line_regexp = false;
  bool multiline = false;
  bool multiline_dotall = false;
  bool no_unicode = false;
  matching::Engine engine = matching::Engine::Auto;
  std::optional<std::uint64_t> regex_size_limit;  // absent: the matcher's default
  std::optional<std::uint64_t> dfa_size_limit;    // absent: the matcher's default
  // The per-file matching.
  std::optional<std::uint64_t> max_count;
  std::optional<std::string> replace;
  std::uint64_t before_context = 0;
  std::uint64_t after_context = 0;
  bool invert_match = false;
  bool only_matching = false;
  bool passthru = false;
  bool stop_on_nonmatch = false;
  bool vimgrep = false;
  bool detail = false;  // every match of a line located, not only the first
};

matching::MatcherOptions matcher_options(const SearchSwitches& switches);
matching::MatchOptions match_options(const SearchSwitches& switches);

// The switches of a run. `color_on`: matches are highlighted on this run (colour always, or
// auto on a terminal), which needs every match of a line located.
SearchSwitches search_switches(const SearchOptions& options, bool case_insensitive, bool color_on);

matching::MatcherOptions matcher_options(const SearchOptions& options, bool case_insensitive);

// The file search's settings. `color_on` as for search_switches.
matching::MatchOptions match_options(const SearchOptions& options, bool color_on);

// The trigram plan of `patterns` that `matcher` was built from: every pattern's trigrams when
// the patterns are fixed strings or the matcher runs the linear-time engine (failing with the
// planner's message), else the relaxed plan of the backtracking engine's patterns, which
// cannot fail. Whether a search may narrow its files at all is the caller's decision.
AppResult<zorvid_core::QueryPlan> pattern_plan(const std::vector<std::string>& patterns,
                                               bool fixed_strings, bool case_insensitive,
                                               const matching::SearchMatcher& matcher);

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
