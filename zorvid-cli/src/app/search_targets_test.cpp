/*
 * Checks the steps in front of a search: splitting pattern and paths, cleaning path arguments and
 * choosing how a target is shown. The first two are plain tables of input and expected output. The
 * display test needs real files, because the choice depends on what the path is on disk, so it
 * builds a small tree and removes it at the end.
 */
#include "app/search_targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zorvid {
namespace {

namespace fs = std::filesystem;

TEST(SplitPatternAndPaths, PatternSources) {
  using Paths = std::vector<std::string>;
  struct Case {
    const char* name;
    std::size_t regexp_count;
    std::optional<std::string> pattern_file;
    std::optional<std::string> pattern;
    Paths paths;
    std::string expected_pattern;
    Paths expected_paths;
  };
  const Case cases[] = {
      {"positional pattern", 0, std::nullopt, "foo", {"a", "b"}, "foo", {"a", "b"}},
      {"no pattern at all", 0, std::nullopt, std::nullopt, {}, "", {}},
      {"-e makes the pattern a path", 1, std::nullopt, "foo", {"a"}, "", {"foo", "a"}},
      {"-f makes the pattern a path", 0, "pats", "foo", {}, "", {"foo"}},
      {"-e without positionals", 2, std::nullopt, std::nullopt, {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [pattern, paths] =
        split_pattern_and_paths(c.regexp_count, c.pattern_file, c.pattern, c.paths);
    EXPECT_EQ(pattern, c.expected_pattern);
    EXPECT_EQ(paths, c.expected_paths);
  }
}

TEST(NormalizeSearchPaths, WhiteSpaceAndQuotes) {
  struct Case {
    const char* raw;
    const char* cleaned;
  };
  // Only the two ends of the text are compared, so 'a' 'b' loses its first and last quote and
  // keeps the inner ones, while unpaired or mixed quotes stay.
  const Case cases[] = {
      {"src", "src"},
      {"  src\t", "src"},
      {" \" 'src dir' \" ", "src dir"},
      {"'", "'"},
      {"'src", "'src"},
      {"\"src'", "\"src'"},
      {"''", ""},
      {"\xE2\x80\x83src\xE2\x80\x83", "src"},  // EM SPACE on both ends
      {"'a' 'b'", "a' 'b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::vector<SearchTarget> targets = normalize_search_paths({c.raw});
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].path, c.cleaned);
    EXPECT_EQ(targets[0].display, c.cleaned);
  }
  // No argument at all gives the default target, unlike the quoted empty argument above, which
  // gives an empty path.
  EXPECT_EQ(normalize_search_paths({}), (std::vector<SearchTarget>{{".", ""}}));
}

TEST(SearchTargetDisplay, ByKindOfTarget) {
  const fs::path dir = fs::path(::testing::TempDir()) / "search_targets.display";
  fs::create_directories(dir / "sub");
  // The temporary stream closes at the end of the statement, so the file exists before the checks.
  std::ofstream(dir / "file.txt") << "x";
  fs::create_symlink(dir / "file.txt", dir / "link");
  const std::string d = dir.string();
  struct Case {
    SearchTarget target;
    output::PathDisplay expected;
  };
  // The first row is decided by its empty display alone; the link row shows that links are
  // followed.
  const Case cases[] = {
      {{".", ""}, output::PathDisplay::as_is()},
      {{d + "/sub", "shown"}, output::PathDisplay::prefix("shown/")},
      {{d + "/sub", "shown/"}, output::PathDisplay::prefix("shown/")},
      {{d + "/file.txt", "f"}, output::PathDisplay::fixed("f")},
      {{d + "/link", "l"}, output::PathDisplay::fixed("l")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.path);
    EXPECT_EQ(c.target.path_display(), c.expected);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zorvid
