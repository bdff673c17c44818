/*
 * Checks how one SearchOptions value becomes the settings a search runs with: case folding, the
 * list of patterns, passthru, match options, output mode and type filter. The table tests share
 * one form: a row's function changes a freshly made SearchOptions, and the result is compared with
 * the row's expectation, so no row sees another's options. The pattern-file tests write real files
 * under root_ and read them back through all_patterns, which yields a list or an error. Other
 * tests change one options object step by step, so the order of their statements matters.
 */
#include "searcher/search_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/temp_tree.h"

namespace zorvid::search {
namespace {

namespace fs = std::filesystem;

TEST(CaseDecision, FlagsAndSmartCase) {
  struct Case {
    const char* name;
    std::function<void(SearchOptions&)> set;
    bool insensitive;
  };
  const Case cases[] = {
      {"no flag", [](SearchOptions& o) { o.pattern = "abc"; }, false},
      {"smart case, lower-case pattern",
       [](SearchOptions& o) {
         o.smart_case = true;
         o.pattern = "abc";
       },
       true},
      {"smart case ignores -e patterns",
       [](SearchOptions& o) {
         // The capitals stand only in regexp; the positional pattern "abc" has none, and it alone
         // decides here, so the search folds case.
         o.smart_case = true;
         o.pattern = "abc";
         o.regexp = {"ABC"};
       },
       true},
      {"smart case, ASCII capital",
       [](SearchOptions& o) {
         o.smart_case = true;
         o.pattern = "aBc";
       },
       false},
      {"smart case, capital E with acute",
       [](SearchOptions& o) {
         o.smart_case = true;
         // These two bytes are U+00C9. A test for A to Z alone would find no capital here and
         // would fold case.
         o.pattern = "caf\xC3\x89";
       },
       false},
      {"smart case, lower-case e with acute",
       [](SearchOptions& o) {
         o.smart_case = true;
         o.pattern = "caf\xC3\xA9";
       },
       true},
      {"smart case, escape letters are not capitals of the text",
       [](SearchOptions& o) {
         o.smart_case = true;
         o.pattern = "\\d+";
       },
       true},
      {"ignore case beats case sensitive",
       [](SearchOptions& o) {
         // Together with the next row this fixes the precedence: ignore_case, then case_sensitive,
         // then smart_case.
         o.ignore_case = true;
         o.case_sensitive = true;
         o.pattern = "abc";
       },
       true},
      {"case sensitive beats smart case",
       [](SearchOptions& o) {
         // Smart case alone would fold this lower-case pattern, so a false result can come only
         // from case_sensitive.
         o.case_sensitive = true;
         o.smart_case = true;
         o.pattern = "abc";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchOptions o;
    c.set(o);
    EXPECT_EQ(decide_case_insensitive(o), c.insensitive);
  }
}

TEST(HasUpperCase, AsciiAndUnicodeCapitals) {
  EXPECT_TRUE(has_upper_case("\xC3\x80"));    // U+00C0
  EXPECT_TRUE(has_upper_case("x\xCE\xA9y"));  // U+03A9 GREEK CAPITAL OMEGA
  EXPECT_FALSE(has_upper_case("\xC3\x9F"));   // U+00DF sharp s is lower case
  // The literal is split because a hex escape takes every hex digit after it: a, b and c would
  // otherwise be read as part of the escape.
  EXPECT_FALSE(
      has_upper_case("\xFF"
                     "abc"));  // invalid bytes are no capitals
}

// Adds nothing to TempTree but the suite's name; the tests place their files in its root_.
class PatternFile : public zorvid_testing::TempTree {};

// A line is trimmed of white space at both ends (Unicode white space too) after its final
// "\r" is dropped, and a line left empty holds no pattern: an empty pattern would match every
// line of every file.
TEST_F(PatternFile, LinesAreTrimmedAndEmptyOnesSkipped) {
  const fs::path file = root_ / "patterns";
  // Binary mode keeps each "\r" as written, and the temporary stream closes the file at the end of
  // the statement, before all_patterns opens it. The last lines show the limits of trimming:
  // "qux\r\r" loses one "\r" as part of the line end and the other as white space, while "a b"
  // keeps its inner space.
  std::ofstream(file, std::ios::binary) << "  foo  \n\n\r\nbar\r\n\t\xE2\x80\x83"
                                           "baz\n \nqux\r\r\na b\n";
  SearchOptions o;
  o.pattern_file = file.string();
  auto patterns = all_patterns(o);
  ASSERT_TRUE(patterns) << patterns.error().message();
  const std::vector<std::string> lines = {"foo", "bar", "baz", "qux", "a b"};
  EXPECT_EQ(*patterns, lines);

  // pattern_file is still set, so all three sources are in play. Their order is fixed: the
  // positional pattern, then regexp, then the lines of the file.
  o.pattern = "first";
  o.regexp = {"second"};
  patterns = all_patterns(o);
  ASSERT_TRUE(patterns);
  std::vector<std::string> all = {"first", "second"};
  all.insert(all.end(), lines.begin(), lines.end());
  EXPECT_EQ(*patterns, all);
}

// A pattern file holds one pattern per line that is not blank; what follows the last line
// break is a line too.
TEST_F(PatternFile, EveryLineThatIsNotBlankIsOnePattern) {
  struct Case {
    const char* bytes;
    std::vector<std::string> patterns;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {}},
      {"\r\n", {}},
      {"  \n\t\r\n", {}},
      {"a\n\nb\n", {"a", "b"}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n  b \t", {"a", "b"}},
      {"\xC2\xA0"
       "a\xE3\x80\x80\n",
       {"a"}},  // no-break and ideographic spaces
  };
  for (const Case& c : cases) {
    // Most rows differ in white space only, so the trace prints the bytes with control characters
    // escaped.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const fs::path file = root_ / "patterns";
    // Each row writes the same path, so the file is truncated first: nothing of a longer earlier
    // row may remain.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    SearchOptions o;
    o.pattern_file = file.string();
    auto patterns = all_patterns(o);
    ASSERT_TRUE(patterns) << patterns.error().message();
    EXPECT_EQ(*patterns, c.patterns);
  }
}

TEST_F(PatternFile, SourcesOfPatterns) {
  SearchOptions o;
  // With no source set, the result is one empty pattern, not an empty list. An empty pattern file
  // differs: the first row of the test above expects no patterns at all.
  auto patterns = all_patterns(o);
  ASSERT_TRUE(patterns);
  EXPECT_EQ(*patterns, std::vector<std::string>{""}) << "an empty positional pattern alone";
  o.regexp = {"a"};
  patterns = all_patterns(o);
  ASSERT_TRUE(patterns);
  EXPECT_EQ(*patterns, std::vector<std::string>{"a"}) << "an empty positional pattern is dropped";
}

TEST_F(PatternFile, ReadFailuresAreErrors) {
  SearchOptions o;
  o.pattern_file = (root_ / "missing").string();
  auto patterns = all_patterns(o);
  ASSERT_FALSE(patterns);
  EXPECT_EQ(patterns.error().message(),
            *o.pattern_file + ": No such file or directory (os error 2)");

  // In UTF-8, 0xE9 opens a sequence of three bytes, and the line break after it cannot continue
  // one, so the file is invalid.
  std::ofstream(root_ / "latin1", std::ios::binary) << "caf\xE9\n";
  o.pattern_file = (root_ / "latin1").string();
  patterns = all_patterns(o);
  ASSERT_FALSE(patterns);
  EXPECT_EQ(patterns.error().message(), *o.pattern_file + ": pattern file is not valid UTF-8");
}

TEST(EffectivePassthru, OffInModesThatPrintNoLines) {
  struct Case {
    const char* name;
    std::function<void(SearchOptions&)> set;
    bool on;
  };
  const Case cases[] = {
      {"passthru", [](SearchOptions&) {}, true},
      {"max count 0", [](SearchOptions& o) { o.max_count = 0; }, false},
      {"max count 1", [](SearchOptions& o) { o.max_count = 1; }, true},
      {"count", [](SearchOptions& o) { o.count = true; }, false},
      {"count matches", [](SearchOptions& o) { o.count_matches = true; }, false},
      {"files with matches", [](SearchOptions& o) { o.files_only = true; }, false},
      {"files without match", [](SearchOptions& o) { o.files_without_match = true; }, false},
      {"quiet", [](SearchOptions& o) { o.quiet = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchOptions o;
    // Set before the row's function runs, so a false result shows that the row's option switched
    // passthru off.
    o.passthru = true;
    c.set(o);
    EXPECT_EQ(effective_passthru(o), c.on);
    // The match options must carry the effective value, not the raw flag, or the matcher and the
    // output would disagree.
    EXPECT_EQ(match_options(o, false).passthru, c.on);
  }
}

TEST(MatchOptions, DerivedFromSearchOptions) {
  SearchOptions o;
  // context fills only a side that has no value of its own: before becomes 2, while after keeps
  // its 5.
  o.context = 2;
  o.after_context = 5;
  o.max_count = 7;
  o.only_matching = true;
  matching::MatchOptions m = match_options(o, false);
  EXPECT_EQ(m.before_context, 2u);
  EXPECT_EQ(m.after_context, 5u);
  EXPECT_EQ(m.max_count, std::optional<std::uint64_t>(7));
  EXPECT_TRUE(m.only_matching);
  EXPECT_TRUE(m.detail);

  // Quiet lowers the limit from 7 to 1, since a single match already settles the result.
  o.quiet = true;
  EXPECT_EQ(match_options(o, false).max_count, std::optional<std::uint64_t>(1));
  // Quiet is cleared so that JSON is tested without it; only_matching is still set from above, so
  // the false below is due to json.
  o.quiet = false;
  o.json = true;
  EXPECT_FALSE(match_options(o, false).only_matching) << "JSON rows carry whole lines";

  // A fresh object, because o still carries only_matching, under which detail was on.
  SearchOptions plain;
  EXPECT_FALSE(match_options(plain, false).detail);
  EXPECT_TRUE(match_options(plain, true).detail) << "highlighting needs every match";
  plain.stats = true;
  EXPECT_TRUE(match_options(plain, false).detail);
}

TEST(OutputConfig, ModeAndContext) {
  struct Case {
    const char* name;
    std::function<void(SearchOptions&)> set;
    output::OutputMode mode;
    bool context;
  };
  const Case cases[] = {
      {"lines", [](SearchOptions&) {}, output::OutputMode::Lines, false},
      {"json wins",
       [](SearchOptions& o) {
         o.json = true;
         o.vimgrep = true;
       },
       output::OutputMode::Json, false},
      {"files before counts",
       [](SearchOptions& o) {
         o.files_only = true;
         o.count = true;
       },
       output::OutputMode::FilesWithMatches, false},
      {"count matches", [](SearchOptions& o) { o.count_matches = true; }, output::OutputMode::Count,
       false},
      {"vimgrep", [](SearchOptions& o) { o.vimgrep = true; }, output::OutputMode::Vimgrep, false},
      {"before context", [](SearchOptions& o) { o.before_context = 1; }, output::OutputMode::Lines,
       true},
      {"after 0 overrides context 2, before follows context",
       [](SearchOptions& o) {
         // An explicit 0 is not the same as unset: after stays 0, before takes 2 from context, and
         // one side above 0 is enough to turn context on.
         o.after_context = 0;
         o.context = 2;
       },
       output::OutputMode::Lines, true},
      {"both 0",
       [](SearchOptions& o) {
         // Both sides have their own 0, so the 3 is never used and context stays off.
         o.after_context = 0;
         o.before_context = 0;
         o.context = 3;
       },
       output::OutputMode::Lines, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchOptions o;
    c.set(o);
    const output::OutputConfig config = make_output_config(o);
    EXPECT_EQ(config.mode, c.mode);
    EXPECT_EQ(config.context, c.context);
  }
}

TEST(TypeFilter, ClearingsComeBeforeAdditions) {
  // The type rust is given a glob, cleared and selected in one call. Were the clearing applied
  // last, "*.foo" would be lost too; applied first, it removes only the built-in globs, so a.foo
  // matches and a.rs does not.
  auto filter = build_type_filter({"rust:*.foo"}, {"rust"}, {"rust"}, {});
  ASSERT_TRUE(filter) << filter.error().message();
  EXPECT_TRUE(filter->matches("src/a.foo"));
  EXPECT_FALSE(filter->matches("src/a.rs"));

  // With no type selected, the filter lets every path through instead of none.
  auto none = build_type_filter({}, {}, {}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->matches("anything"));

  // Selecting an unknown type is an error, not a filter that silently matches nothing.
  auto unknown = build_type_filter({}, {}, {"nosuchtype"}, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unrecognized file type: nosuchtype");
}

}  // namespace
}  // namespace zorvid::search
