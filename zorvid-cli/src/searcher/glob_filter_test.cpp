/*
 * Runs GlobFilter through its create step and then through matches, using a table of glob lists
 * and paths. Separate tests cover the stored order and selecting count, the error of a glob that
 * does not compile, and the compiled set handed to the directory walker. Each test builds its own
 * filters and asserts the outcome of create before reading the value or the error.
 */
#include "searcher/glob_filter.h"

#include <gtest/gtest.h>

namespace zorvid::search {
namespace {

// Rows fill this by position. The two glob lists have the same type, so swapping them still
// compiles and changes only how case is treated.
struct Case {
  const char* name;
  std::vector<std::string> globs;
  std::vector<std::string> iglobs;
  bool glob_case_insensitive;
  const char* path;
  bool passes;
};

TEST(GlobFilter, Matches) {
  // With "src/" then "!*.md", the ancestor "src" is selected, but the ancestor step looks only for
  // exclusions, so "src/x.md" goes on to its own check and "!*.md" rejects it.
  const Case cases[] = {
      {"no globs", {}, {}, false, "anything/at/all.bin", true},
      {"selecting glob passes a match at any depth", {"*.rs"}, {}, false, "src/main.rs", true},
      {"selecting glob rejects a non-match", {"*.rs"}, {}, false, "README.md", false},
      {"excluding glob alone passes the rest", {"!*.md"}, {}, false, "src/lib.rs", true},
      {"excluding glob alone rejects its match", {"!*.md"}, {}, false, "docs/a.md", false},
      {"excluded directory rejects a file below", {"!target/"}, {}, false, "target/x.rs", false},
      {"directory glob does not reject a file of that name",
       {"!target/"},
       {},
       false,
       "target",
       true},
      {"last matching glob decides", {"*.rs", "!main.rs"}, {}, false, "main.rs", false},
      {"swapped, the selecting glob is last", {"!main.rs", "*.rs"}, {}, false, "main.rs", true},
      {"iglob ignores case", {}, {"*.TXT"}, false, "a.txt", true},
      {"glob respects case", {"*.TXT"}, {}, false, "a.txt", false},
      {"glob with --glob-case-insensitive", {"*.TXT"}, {}, true, "a.txt", true},
      {"backslashes are separators", {"!target/"}, {}, false, "target\\x.rs", false},
      {"anchored glob", {"/src/*.rs"}, {}, false, "lib/src/a.rs", false},
      {"anchored glob at the top", {"/src/*.rs"}, {}, false, "src/a.rs", true},
      {"double star spans directories", {"a/**/z.c"}, {}, false, "a/b/c/z.c", true},
      {"a selecting glob on an ancestor decides nothing",
       {"src/", "!*.md"},
       {},
       false,
       "src/x.md",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = GlobFilter::create(c.globs, c.iglobs, c.glob_case_insensitive);
    // A failed assertion here ends the whole test, leaving later rows unrun, while a wrong verdict
    // below lets them continue.
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->matches(c.path), c.passes);
  }
}

TEST(GlobFilter, OrderAndCounts) {
  auto f = GlobFilter::create({"*.rs", "!x"}, {"*.MD"}, false);
  ASSERT_TRUE(f);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"*.rs", false}, {"!x", false}, {"*.MD", true}};
  EXPECT_EQ(f->globs(), expected) << "every --glob first, then every --iglob";
  // "*.rs" and "*.MD" count; "!x" does not.
  EXPECT_EQ(f->num_including(), 2u);
}

TEST(GlobFilter, InvalidGlobIsReported) {
  // The valid first glob shows that one bad entry fails the whole filter.
  auto f = GlobFilter::create({"*.rs", "[a"}, {}, false);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "invalid glob `[a`: unclosed character class");
}

TEST(GlobFilter, WalkOverrides) {
  auto f = GlobFilter::create({"*.rs", "!main.rs"}, {}, false);
  ASSERT_TRUE(f);
  const zorvid_core::OverrideSet& set = f->walk_overrides();
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.num_whitelists(), 1u);
  EXPECT_TRUE(set.matched("src/lib.rs", false).is_whitelist());
  // Both globs match this path, and the later "!main.rs" decides.
  EXPECT_TRUE(set.matched("src/main.rs", false).is_ignore());
  // The set only reports that nothing matched; matches() would reject this path because a
  // selecting glob exists.
  EXPECT_TRUE(set.matched("README", false).is_none());
  EXPECT_TRUE(set.matched("proj/lib.rs", false).is_whitelist())
      << "a path that begins with the root's name is still root-relative";
}

}  // namespace
}  // namespace zorvid::search
