/*
 * Turns one SearchOptions into the parts a run works with. The constructor does what a search and
 * a listing share, the filters and the index verdict, and for_search then adds the case decision,
 * the patterns, the match options and the inputs of the matcher. Compilation waits for the first
 * call of matcher(), which filters_and_matcher and no_match_filter also go through.
 */
#include "searcher/prepared_search.h"

#include <utility>

#include "searcher/search_settings.h"

namespace zorvid::search {

namespace {

// An index is built with the default size limit: files above it are only named in its path
// table, never indexed. A search applies a lower limit itself; a listing cannot apply any.
bool size_limit_needs_walk(const SearchOptions& o, IndexUse use) {
  if (!o.max_filesize_explicit) return false;
  if (use == IndexUse::Listing) return true;
  // No limit, or one above the default, could admit files whose contents the index lacks. A limit
  // equal to the default still lets the index answer.
  return !o.max_filesize || *o.max_filesize > kDefaultMaxFilesize;
}

}  // namespace

IndexBypass index_bypass(const SearchOptions& o, const GlobFilter& globs, IndexUse use) {
  const bool decoding = o.encoding.kind() != zorvid_core::EncodingMode::Kind::Auto || o.text ||
                        o.binary;
  if ((use == IndexUse::Search && decoding) || globs.num_including() > 0 || o.no_index ||
      o.no_ignore || o.no_ignore_dot || o.no_ignore_exclude || o.no_ignore_global ||
      o.no_ignore_parent || o.no_ignore_vcs) {
    // Tested before coverage, so --follow with --no-index gives Selection.
    return IndexBypass::Selection;
  }
  if (o.follow || o.one_file_system || !o.ignore_file.empty() || o.ignore_file_case_insensitive ||
      o.no_require_git || size_limit_needs_walk(o, use)) {
    return IndexBypass::Coverage;
  }
  return IndexBypass::None;
}

PreparedSearch::PreparedSearch(const SearchOptions& options, IndexUse use)
    : options_(&options),
      patterns_(unexpected(AppError("the patterns of a listing are never read"))),
      matcher_(std::make_shared<LazyMatcher>(
          AppError("the patterns of a listing are never compiled"))),
      globs_(GlobFilter::create(options.glob, options.iglob, options.glob_case_insensitive)),
      types_(type_filter(options)) {
  // The qualifier is needed because the member of the same name hides the free function. The
  // verdict reads globs_, so it comes after the initializers.
  index_bypass_ = search::index_bypass(options, globs_ ? *globs_ : GlobFilter(), use);
}

PreparedSearch PreparedSearch::for_search(const SearchOptions& options, bool color_on) {
  PreparedSearch prepared(options, IndexUse::Search);
  prepared.case_insensitive_ = decide_case_insensitive(options);
  prepared.patterns_ = all_patterns(options);
  const SearchSwitches switches = search_switches(options, prepared.case_insensitive_, color_on);
  if (prepared.patterns_) {
    // Set before the object is returned, so no other thread can be in matcher() yet.
    prepared.matcher_->compile = true;
    prepared.matcher_->options = matcher_options(switches);
  } else {
    // `compile` stays false here, so matcher() hands out this error untouched.
    prepared.matcher_->value = unexpected(prepared.patterns_.error());
  }
  prepared.match_ = match_options(switches);
  return prepared;
}

PreparedSearch PreparedSearch::for_listing(const SearchOptions& options) {
  return PreparedSearch(options, IndexUse::Listing);
}

const AppResult<matching::SearchMatcher>& PreparedSearch::matcher() const {
  LazyMatcher& lazy = *matcher_;
  // Threads that ask together wait until the value is ready. The state sits behind a shared
  // pointer, so this const method can fill it and copies of the run reuse the result.
  std::call_once(lazy.once, [&] {
    if (lazy.compile) lazy.value = matching::build_search_matcher(*patterns_, lazy.options);
  });
  return lazy.value;
}

AppResult<void> PreparedSearch::filters_and_matcher() const {
  if (!globs_) return unexpected(globs_.error());
  if (!types_) return unexpected(types_.error());
  // Asked last, so a bad glob or type returns without compiling the patterns.
  if (!matcher()) return unexpected(matcher().error());
  return {};
}

const matching::SearchMatcher* PreparedSearch::no_match_filter() const {
  const SearchOptions& o = *options_;
  const bool every_file_counts = o.invert_match || match_.invert_match || match_.passthru ||
                                 o.passthru || o.files_without_match || o.include_zero ||
                                 o.json || o.stats;
  // The flags are tested first, so a run that must decode every file does not trigger compilation
  // here.
  if (every_file_counts || !matcher()) return nullptr;
  return &*matcher();
}

}  // namespace zorvid::search
