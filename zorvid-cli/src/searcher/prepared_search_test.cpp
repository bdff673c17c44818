#include "searcher/prepared_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_tree.h"

namespace zorvid::search {
namespace {

namespace fs = std::filesystem;

class PreparedPatternFile : public zorvid_testing::TempTree {};

// One run reads the pattern file once: the index search's query plan and the server request
// (patterns()) and the matcher see one content even when the file changes or vanishes after
// the run was prepared. A new run reads the file again.
TEST_F(PreparedPatternFile, ReadOncePerRunSoThePlanAndTheMatcherAgree) {
  const fs::path file = root_ / "patterns";
  std::ofstream(file, std::ios::binary) << "alpha\n";
  SearchOptions o;
  o.pattern_file = file.string();
  const PreparedSearch run = PreparedSearch::for_search(o, /*color_on=*/false);
  ASSERT_TRUE(run.patterns()) << run.patterns().error().message();
  EXPECT_EQ(*run.patterns(), std::vector<std::string>{"alpha"});

  std::ofstream(file, std::ios::binary | std::ios::trunc) << "beta\n";
  ASSERT_TRUE(run.matcher()) << run.matcher().error().message();
  auto alpha = run.matcher()->is_match("alpha");
  auto beta = run.matcher()->is_match("beta");
  ASSERT_TRUE(alpha && beta);
  EXPECT_TRUE(*alpha);
  EXPECT_FALSE(*beta);
  EXPECT_EQ(*run.patterns(), std::vector<std::string>{"alpha"});

  fs::remove(file);
  ASSERT_TRUE(run.patterns());
  EXPECT_EQ(*run.patterns(), std::vector<std::string>{"alpha"});

  std::ofstream(file, std::ios::binary) << "gamma\n";
  SearchOptions next;
  next.pattern_file = file.string();
  const PreparedSearch next_run = PreparedSearch::for_search(next, false);
  ASSERT_TRUE(next_run.patterns());
  EXPECT_EQ(*next_run.patterns(), std::vector<std::string>{"gamma"});
}

// A part that cannot be built keeps its error for the step that needs it; the filters report
// before the matcher, the globs before the types, and a listing never reads the patterns.
TEST_F(PreparedPatternFile, ErrorsWaitForTheStepThatNeedsThem) {
  SearchOptions o;
  o.pattern_file = (root_ / "missing").string();
  const PreparedSearch run = PreparedSearch::for_search(o, false);
  ASSERT_FALSE(run.patterns());
  ASSERT_FALSE(run.matcher());
  EXPECT_EQ(run.matcher().error().message(), run.patterns().error().message());
  ASSERT_FALSE(run.filters_and_matcher());
  EXPECT_EQ(run.filters_and_matcher().error().message(),
            o.pattern_file.value() + ": No such file or directory (os error 2)");

  o.types = {"no-such-type"};
  o.glob = {"[a"};
  const PreparedSearch bad_filters = PreparedSearch::for_search(o, false);
  ASSERT_FALSE(bad_filters.filters_and_matcher());
  EXPECT_EQ(bad_filters.filters_and_matcher().error().message(), bad_filters.globs().error().message());
  o.glob.clear();
  const PreparedSearch bad_type = PreparedSearch::for_search(o, false);
  ASSERT_FALSE(bad_type.filters_and_matcher());
  EXPECT_EQ(bad_type.filters_and_matcher().error().message(), "unrecognized file type: no-such-type");

  o.types.clear();
  const PreparedSearch listing = PreparedSearch::for_listing(o);
  EXPECT_TRUE(listing.globs());
  EXPECT_TRUE(listing.types());
}

// The matcher is compiled when a step first asks for it: a pattern that does not compile
// still gives the server request its patterns, and its error reaches every step that asks.
// Threads that ask at once get the one matcher, and copies of the run share it.
TEST(PreparedMatcher, CompiledWhenFirstAskedFor) {
  SearchOptions bad;
  bad.pattern = "(unclosed";
  const PreparedSearch run = PreparedSearch::for_search(bad, false);
  ASSERT_TRUE(run.patterns());
  EXPECT_EQ(*run.patterns(), std::vector<std::string>{"(unclosed"});
  ASSERT_FALSE(run.matcher());
  ASSERT_FALSE(run.filters_and_matcher());
  EXPECT_EQ(run.filters_and_matcher().error().message(), run.matcher().error().message());
  EXPECT_EQ(run.no_match_filter(), nullptr);

  SearchOptions good;
  good.pattern = "al+pha";
  const PreparedSearch prepared = PreparedSearch::for_search(good, false);
  const PreparedSearch copy = prepared;
  std::vector<const AppResult<matching::SearchMatcher>*> seen(4, nullptr);
  {
    std::vector<std::jthread> askers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      askers.emplace_back([&, i] { seen[i] = &(i % 2 == 0 ? prepared : copy).matcher(); });
    }
  }
  for (const auto* matcher : seen) EXPECT_EQ(matcher, seen.front());
  ASSERT_TRUE(*seen.front());
  auto hit = (*seen.front())->is_match("allpha");
  ASSERT_TRUE(hit);
  EXPECT_TRUE(*hit);
  EXPECT_EQ(prepared.no_match_filter(), &*prepared.matcher());
}

// The one rule for bypassing an index. Each row: what the options say, and the verdict for a
// search and for a listing; the two differ only in what a search reads of a file.
TEST(IndexBypass, SearchAndListingShareOneRule) {
  struct Case {
    const char* name;
    std::function<void(SearchOptions&)> set;
    IndexBypass search;
    IndexBypass listing;
  };
  using B = IndexBypass;
  const Case cases[] = {
      {"plain options", [](SearchOptions&) {}, B::None, B::None},
      {"--no-index", [](SearchOptions& o) { o.no_index = true; }, B::Selection, B::Selection},
      {"--no-ignore", [](SearchOptions& o) { o.no_ignore = true; }, B::Selection, B::Selection},
      {"--no-ignore-dot", [](SearchOptions& o) { o.no_ignore_dot = true; }, B::Selection,
       B::Selection},
      {"--no-ignore-exclude", [](SearchOptions& o) { o.no_ignore_exclude = true; }, B::Selection,
       B::Selection},
      {"--no-ignore-global", [](SearchOptions& o) { o.no_ignore_global = true; }, B::Selection,
       B::Selection},
      {"--no-ignore-parent", [](SearchOptions& o) { o.no_ignore_parent = true; }, B::Selection,
       B::Selection},
      {"--no-ignore-vcs", [](SearchOptions& o) { o.no_ignore_vcs = true; }, B::Selection,
       B::Selection},
      {"a selecting glob", [](SearchOptions& o) { o.glob = {"*.rs"}; }, B::Selection,
       B::Selection},
      {"an excluding glob only", [](SearchOptions& o) { o.glob = {"!*.rs"}; }, B::None, B::None},
      {"--text", [](SearchOptions& o) { o.text = true; }, B::Selection, B::None},
      {"--binary", [](SearchOptions& o) { o.binary = true; }, B::Selection, B::None},
      {"--encoding none",
       [](SearchOptions& o) { o.encoding = zorvid_core::EncodingMode::none(); }, B::Selection,
       B::None},
      {"--follow", [](SearchOptions& o) { o.follow = true; }, B::Coverage, B::Coverage},
      {"--one-file-system", [](SearchOptions& o) { o.one_file_system = true; }, B::Coverage,
       B::Coverage},
      {"--ignore-file", [](SearchOptions& o) { o.ignore_file = {"x"}; }, B::Coverage,
       B::Coverage},
      {"--ignore-file-case-insensitive",
       [](SearchOptions& o) { o.ignore_file_case_insensitive = true; }, B::Coverage, B::Coverage},
      {"--no-require-git", [](SearchOptions& o) { o.no_require_git = true; }, B::Coverage,
       B::Coverage},
      {"the default size limit", [](SearchOptions& o) { o.max_filesize = kDefaultMaxFilesize; },
       B::None, B::None},
      {"an explicit limit below the build's",
       [](SearchOptions& o) {
         o.max_filesize = 1024;
         o.max_filesize_explicit = true;
       },
       B::None, B::Coverage},
      {"an explicit limit equal to the build's",
       [](SearchOptions& o) {
         o.max_filesize = kDefaultMaxFilesize;
         o.max_filesize_explicit = true;
       },
       B::None, B::Coverage},
      {"an explicit limit above the build's",
       [](SearchOptions& o) {
         o.max_filesize = kDefaultMaxFilesize + 1;
         o.max_filesize_explicit = true;
       },
       B::Coverage, B::Coverage},
      {"--no-max-filesize",
       [](SearchOptions& o) {
         o.max_filesize.reset();
         o.max_filesize_explicit = true;
       },
       B::Coverage, B::Coverage},
      {"selection wins over coverage",
       [](SearchOptions& o) {
         o.follow = true;
         o.no_index = true;
       },
       B::Selection, B::Selection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchOptions o;
    o.pattern = "x";
    c.set(o);
    EXPECT_EQ(PreparedSearch::for_search(o, false).index_bypass(), c.search);
    EXPECT_EQ(PreparedSearch::for_listing(o).index_bypass(), c.listing);
  }
}

}  // namespace
}  // namespace zorvid::search
