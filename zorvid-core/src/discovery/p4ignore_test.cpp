/*
 * Writes small ignore files into a temporary tree and checks the matcher, its prefixes, the
 * filtered lines and the rules a builder receives. Each test gets a fresh fixture, so no file
 * carries over from one to the next.
 */
#include "discovery/p4ignore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

class P4Tree : public zorvid_testing::TempTree {};

// The first line ends in "\r\n" so that a "\r" left in the rule would show.
TEST_F(P4Tree, ReincludedDirectoriesAreKept) {
  write("p4ignore.ini", "build/\r\n!build/keep/\n");
  const auto m = build_p4ignore_matcher(root_);
  ASSERT_TRUE(m);
  struct Case {
    const char* path;
    bool is_dir;
    bool ignored;
  };
  // Keeping "build" does not extend to what lies in it: "build/sub" is neither the prefix nor a
  // parent of it, so the "build/" rule still applies.
  const Case cases[] =
      {
          {"build", true, false},  // build/keep lies below it
          {"build/other.o", false, true},   {"build/keep", true, false},
          {"build/keep/a.c", false, false}, {"build/sub", true, true},
          {"x/build", true, true},  // the re-included prefix is build/keep, at the root only
          {"src/a.c", false, false},
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(m->is_ignored(c.path, c.is_dir), c.ignored);
  }
}

TEST_F(P4Tree, ReincludedPrefixes) {
  // Only outer slashes are trimmed, so "x//y" keeps its double one. "! " yields a single space,
  // and "  !notfirst" yields nothing because its first character is not "!".
  write("p4ignore.ini", "*\n!/build/keep/\n!docs/*.md\n!*.txt\n!//x//y//\n! \n  !notfirst\n");
  const auto m = build_p4ignore_matcher(root_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->reincluded_prefixes(),
            (std::vector<std::string>{"build/keep", "docs", "x//y", " "}));
}

TEST_F(P4Tree, BackslashesAreSlashes) {
  write("p4ignore.ini", "out\\tmp\\\n!out\\tmp\\keep\\\n");
  const auto m = build_p4ignore_matcher(root_);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_ignored("out/tmp/x", false));
  EXPECT_TRUE(m->is_ignored("out/tmp/sub", true));
  EXPECT_FALSE(m->is_ignored("out/tmp", true));  // out/tmp/keep lies below it
  EXPECT_FALSE(m->is_ignored("out/tmp/keep/f", false));
  EXPECT_EQ(m->reincluded_prefixes(), (std::vector<std::string>{"out/tmp/keep"}));
}

TEST_F(P4Tree, NoMatcherCases) {
  EXPECT_FALSE(build_p4ignore_matcher(root_));  // no file
  write("p4ignore.ini", "# comment\n\n   \n\t# indented comment\n");
  EXPECT_FALSE(build_p4ignore_matcher(root_));
  // The byte ff occurs nowhere in UTF-8, and it costs the whole file, the good "*.o" line
  // included.
  write("p4ignore.ini", "*.o\n\xff\xfe\n");
  EXPECT_FALSE(build_p4ignore_matcher(root_));  // not UTF-8
  EXPECT_FALSE(p4ignore_lines(root_));
  write("p4ignore.ini", "[bad\n");
  EXPECT_FALSE(build_p4ignore_matcher(root_));  // the only line is refused
  fs::remove(root_ / "p4ignore.ini");
  write("sub/p4ignore.ini", "*\n");
  EXPECT_FALSE(build_p4ignore_matcher(root_));  // only the root's file counts
}

TEST_F(P4Tree, LinesAndRulesAdded) {
  write("p4ignore.ini", "# c\n*.o\n  \n[bad\n  lead\n");
  const auto lines = p4ignore_lines(root_);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->first, root_ / "p4ignore.ini");
  EXPECT_EQ(lines->second, (std::vector<std::string>{"*.o", "[bad", "  lead"}));
  GitignoreBuilder b(root_);
  EXPECT_TRUE(add_p4ignore_rules(b, root_));
  const Gitignore g = b.build();
  EXPECT_EQ(g.num_rules(), 2U);  // "[bad" is refused, the others count
  EXPECT_EQ(g.rule(0).from, root_ / "p4ignore.ini");
  // With no file to read, nothing is added and the result is false.
  EXPECT_FALSE(add_p4ignore_rules(b, root_ / "missing"));
}

}  // namespace
}  // namespace zorvid_core
