// prepared_search.h: everything a run derives from its SearchOptions before it searches,
// built once per run and handed to every step that needs it: the server client, the local
// index search, the scan, the per-file search and the --files listing. One read of the
// pattern file feeds the index's query plan, the server request and the matcher, so they can
// never see two contents of a file that changes while the run goes on; the glob and type
// filters and the matcher are compiled once, not per target, and the match options once, not
// per file.
//
// A part that cannot be built keeps its error instead of failing the preparation: the step
// that needs the part reports it, so a run fails where and as it would without preparation
// (a server answers before the local matcher is needed, a bad glob is reported before a bad
// type, and so on).
//
// Immutable once built; the options it was built from must outlive it. Safe to share between
// the threads of one run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/filetypes.h"
#include "matching/matching.h"
#include "searcher/glob_filter.h"
#include "searcher/search_options.h"
#include "sys/app_error.h"

namespace zorvid::search {

// Who asks whether an index may answer: a search, which reads and decodes the files, or the
// --files listing, which only names them.
enum class IndexUse : std::uint8_t { Search, Listing };

// Whether a run's options let an index answer, and if not, why.
enum class IndexBypass : std::uint8_t {
  // The index may answer.
  None,
  // The options choose what is searched in a way the index was never asked about: --no-index,
  // an ignore source turned off, a glob that selects paths, or (for a search) a decoding
  // option (--encoding other than auto, --text, --binary). No index is looked for.
  Selection,
  // The index never took in what the options ask for: links followed, one file system, other
  // ignore files or their case rule, git rules outside a repository, or a size limit the
  // index cannot apply. A search still looks for an index first (and warns when there is
  // none), then walks.
  Coverage,
};

// The one rule for bypassing an index, shared by the search and the listing. The one
// difference between them is what the search reads of a file: the decoding options, and the
// size limit, which the search applies itself to each indexed file at or below the limit the
// index is built with, while a listing cannot apply any explicit limit.
IndexBypass index_bypass(const SearchOptions& options, const GlobFilter& globs, IndexUse use);

class PreparedSearch {
 public:
  // A search: reads the patterns (the -f file once), decides the case, compiles the matcher
  // and the filters, and derives the match options. `color_on`: matches are highlighted on
  // this run, which needs every match of a line located.
  static PreparedSearch for_search(const SearchOptions& options, bool color_on);
  // The --files listing: the filters and the index verdict only; no pattern is read.
  static PreparedSearch for_listing(const SearchOptions& options);

  const SearchOptions& options() const { return *options_; }
  bool case_insensitive() const { return case_insensitive_; }
  // The patterns in order (see all_patterns), or the error of reading the pattern file.
  const AppResult<std::vector<std::string>>& patterns() const { return patterns_; }
  // The compiled matcher, or the first error of reading the patterns or compiling them. It is
  // compiled the first time it is asked for (once, whichever thread asks): a search that the
  // index server answers never needs it.
  const AppResult<matching::SearchMatcher>& matcher() const;
  const AppResult<GlobFilter>& globs() const { return globs_; }
  const AppResult<zorvid_core::TypeFilter>& types() const { return types_; }
  // How each file is searched and its rows are walked.
  const matching::MatchOptions& match() const { return match_; }
  // Whether an index may answer this run (index_bypass of the options and the globs; with
  // globs that failed to compile, as if there were none: the failure is reported first).
  IndexBypass index_bypass() const { return index_bypass_; }

  // The first error among the globs, the types and the matcher, in that order; nothing when
  // all three are built.
  AppResult<void> filters_and_matcher() const;
  // The matcher when a file whose bytes hold no match may be passed over undecoded (see
  // read_opened): such a file prints nothing and is not matched. Null when every file must be
  // decoded: the search prints every line or the files without a match, or counts the bytes
  // it searched (--json, --stats, where a binary file would count differently), and when the
  // matcher failed.
  const matching::SearchMatcher* no_match_filter() const;

 private:
  PreparedSearch(const SearchOptions& options, IndexUse use);

  const SearchOptions* options_;
  bool case_insensitive_ = false;
  // The matcher and what it is compiled from; shared by copies of this value.
  struct LazyMatcher {
    explicit LazyMatcher(AppError error) : value(unexpected(std::move(error))) {}
    std::once_flag once;
    bool compile = false;  // false: `value` holds its final error already
    matching::MatcherOptions options;
    AppResult<matching::SearchMatcher> value;
  };

  AppResult<std::vector<std::string>> patterns_;
  std::shared_ptr<LazyMatcher> matcher_;
  AppResult<GlobFilter> globs_;
  AppResult<zorvid_core::TypeFilter> types_;
  matching::MatchOptions match_;
  IndexBypass index_bypass_ = IndexBypass::None;
};

}  // namespace zorvid::search
