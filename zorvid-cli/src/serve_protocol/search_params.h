// search_params.h: the parameters of one "search" request, read once into typed fields, and
// the parts of the search built from them with the search client's own pieces: the glob
// filter (GlobFilter::create), the type filter (build_type_filter), the matcher and the
// per-file MatchOptions (SearchSwitches) and the trigram plan (pattern_plan). A request that
// cannot be searched is refused with the message of its first fault, in the order the
// protocol reports them.
//
// A value of its own once parsed: reads nothing but its params, keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "discovery/filetypes.h"
#include "index/query.h"
#include "matching/matching.h"
#include "searcher/glob_filter.h"
#include "searcher/search_settings.h"
#include "serve_protocol/protocol.h"
#include "serve_protocol/search_rows.h"
#include "text/encoding.h"

namespace zorvid::serve {

// One request's members in the order they are read, named as the request names them, and the
// parts built from them.
struct SearchParams {
  // "pattern" (always the first, empty when missing), then the strings of "extra_patterns".
  std::vector<std::string> patterns;
  bool case_insensitive = false;
  bool fixed_string = false;
  bool word_boundary = false;
  std::optional<std::uint64_t> max_count;
  search::GlobFilter globs;       // "glob", "iglob", "glob_case_insensitive"
  zorvid_core::TypeFilter types;  // "type_add", "type_clear", "types", "types_not"
  bool invert_match = false;
  bool only_matching = false;
  std::uint64_t after_context = 0;
  std::uint64_t before_context = 0;
  bool multiline = false;
  bool multiline_dotall = false;
  bool files_only = false;
  bool text = false;
  bool binary_lines = false;
  std::optional<std::uint64_t> max_filesize;
  bool line_regexp = false;
  bool no_unicode = false;
  matching::Engine engine = matching::Engine::Auto;
  std::optional<std::uint64_t> regex_size_limit;
  std::optional<std::uint64_t> dfa_size_limit;
  std::optional<std::string> replace;
  bool passthru = false;
  bool stop_on_nonmatch = false;
  bool vimgrep = false;
  bool detail = true;     // only an explicit false turns it off
  bool positions = true;  // only an explicit false turns it off
  zorvid_core::EncodingMode encoding;
  SearchScope scope;  // "scope", "hidden", "max_depth"
  bool stats = false;
  // Each searched file's byte count in its first row, and the totals in the result
  // ("bytes_searched", "searches"): what a client's JSON statistics need. Earlier clients never
  // ask, and earlier servers ignore it.
  bool searched_bytes = false;

  // Built from the fields above; always present in a parsed value.
  std::optional<matching::SearchMatcher> matcher;
  // What the matcher cost to build: Large for a matcher that may hold hundreds of MiB.
  matching::CompileCost matcher_cost = matching::CompileCost::Small;
  // Every file of the index with an encoding other than auto or an inverted search, else the
  // patterns' plan.
  zorvid_core::QueryPlan plan;

  // What the matcher and the per-file matching are made from: the request's switches, with
  // one match per file for a plain "files_only" listing and every match of a line located
  // when the rows show them ("detail") or the counts need them ("stats").
  search::SearchSwitches switches() const;
  // The settings of the rows of each file.
  RowSettings row_settings() const;
};

// Reads `params` (anything that is not an object has no members; a member of another JSON type
// than its own takes its default) and builds the search's parts. Fails with the message of
// the first fault, checked in this order: the globs, the types, the engine ("unrecognized
// regex engine"), the encoding, the patterns, the plan, the scope. The matcher is built whole,
// with what its engine would otherwise compile at the first match of a search.
std::variant<SearchParams, std::string> parse_search_params(const nlohmann::json& params);

// A search whose matcher is slow to build (matching::CompileCost::Large), left to
// parse_search_params where a build of seconds holds up no other request.
struct SlowToCompile {};

// parse_search_params in milliseconds: the same value or fault, but SlowToCompile in place of
// a matcher that is slow to build, and so of the faults checked after it.
std::variant<SearchParams, std::string, SlowToCompile> parse_search_params_if_quick(
    const nlohmann::json& params);

// The parameters of a search, or the message of their fault.
using ParsedSearch = std::variant<std::shared_ptr<const SearchParams>, std::string>;

// The parsed parameters of the last few searches, by the text of their params: the same search
// asked again (a tool or an editor re-running its query) reuses the matcher compiled for it,
// and what its engines have learnt of the texts since, with the filters and the plan. Sharing
// is safe: a parsed value reads nothing but its params, and a built matcher serves any number
// of threads at once. Params whose text is longer than kMaxKeyBytes are parsed each time, and
// a request that cannot be searched is never kept. Nor is a search whose matcher was slow to
// build (CompileCost::Large): such a matcher holds up to hundreds of MiB, which would stay with
// an idle server; its memory goes back to the system once its search is done. Safe to call
// from any thread.
class SearchParamsCache {
 public:
  static constexpr std::size_t kEntries = 8;
  static constexpr std::size_t kMaxKeyBytes = 4096;

  // The cache of the server's searches. Never destroyed: a request still being answered when
  // the server stops ends with the process, after static destructors have run.
  static SearchParamsCache& shared();

  ParsedSearch parse(const nlohmann::json& params);
  // The same in milliseconds (parse_search_params_if_quick): nothing for a search not kept
  // whose matcher is slow to build.
  std::optional<ParsedSearch> parse_if_quick(const nlohmann::json& params);

 private:
  std::optional<ParsedSearch> parse_or_leave(const nlohmann::json& params, bool quick_only);

  std::mutex mutex_;
  // The most recently asked first.
  std::list<std::pair<std::string, std::shared_ptr<const SearchParams>>> entries_;
};

}  // namespace zorvid::serve
