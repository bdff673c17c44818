#include "discovery/gitignore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

// A fresh tree per test, with HOME pointing into it so that no global gitignore of the
// machine takes part.
class IgnoreTree : public zorvid_testing::TempTreeWithHome {
 protected:
  void make_repo(const fs::path& rel) { fs::create_directories(root_ / rel / ".git"); }

  // What a walk of `root` would collect: every ".gitignore" and ".ignore" below it.
  std::optional<IgnoreMatcher> matcher(const fs::path& rel_root, bool no_require_git = false,
                                       std::shared_ptr<CaseInsensitiveIgnore> layer = nullptr) {
    const fs::path root = root_ / rel_root;
    std::vector<fs::path> gitignores, dot_ignores;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().filename() == ".gitignore") gitignores.push_back(e.path());
      if (e.path().filename() == ".ignore") dot_ignores.push_back(e.path());
    }
    return matcher_from_ignore_paths_with_options_and_ignorecase(root, gitignores, dot_ignores,
                                                                 no_require_git, std::move(layer));
  }
};

std::string decide(const std::optional<IgnoreMatcher>& m, std::string_view path, bool is_dir,
                   bool check_parents) {
  if (!m) return "no matcher";
  return to_string(m->standard_decision(path, is_dir, check_parents));
}

TEST_F(IgnoreTree, DotIgnoreIsAskedBeforeAnyGitignore) {
  make_repo("r");
  write("r/.ignore", "!build/keep.txt\n");
  write("r/build/.gitignore", "keep.txt\n");
  const auto m = matcher("r");
  EXPECT_EQ(decide(m, "build/keep.txt", false, false), "whitelisted");
  EXPECT_FALSE(m->is_ignored("build/keep.txt", false));
}

TEST_F(IgnoreTree, NestedFilesInnermostFirst) {
  make_repo("r");
  write("r/.gitignore", "*.txt\n");
  write("r/a/.gitignore", "!*.txt\n");
  write("r/a/b/.gitignore", "x.txt\n");
  write("r/a/.ignore", "q\n");
  const auto m = matcher("r");
  ASSERT_TRUE(m);
  std::vector<std::string> order;
  for (const NestedIgnore& n : m->nested()) {
    order.push_back(n.prefix + (n.kind == IgnoreKind::DotIgnore ? " .ignore" : " .gitignore"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a/b .gitignore", "a .ignore", "a .gitignore",
                                             " .gitignore"}));
  struct Case {
    const char* path;
    const char* expect;
  };
  const Case cases[] = {
      {"top.txt", "ignored"},       {"a/y.txt", "whitelisted"}, {"a/b/x.txt", "ignored"},
      {"a/b/y.txt", "whitelisted"}, {"a/q", "ignored"},         {"q", "no match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(decide(m, c.path, false, false), c.expect);
  }
}

TEST_F(IgnoreTree, DirectoryOfAnEntryIsNotAskedOfIt) {
  make_repo("r");
  write("r/a/b/.gitignore", "*\n");
  const auto m = matcher("r");
  EXPECT_EQ(decide(m, "a/b", true, false), "no match");
  EXPECT_EQ(decide(m, "a/b/c", false, false), "ignored");
}

TEST_F(IgnoreTree, PathFormsAnswerAlike) {
  make_repo("repo");
  write("repo/.gitignore", "/above.c\n");  // an ancestor of the root repo/root
  write("repo/.git/info/exclude", "/root/excluded.c\n");
  write("repo/root/.gitignore", "/src/x.c\n");
  write("repo/root/src/.ignore", "y.c\n");
  const auto m = matcher("repo/root");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->ancestors().size(), 1U);
  EXPECT_EQ(m->ancestors()[0].prefix, "root");
  struct Case {
    const char* path;
    const char* expect;
  };
  const Case cases[] = {
      {"src/x.c", "ignored"},      {"./src/x.c", "ignored"},   {"/src/x.c", "ignored"},
      {"src\\x.c", "ignored"},     {"././src/x.c", "ignored"}, {"src/y.c", "ignored"},
      {"/src/y.c", "ignored"},     {"src\\y.c", "ignored"},    {"excluded.c", "ignored"},
      {"./excluded.c", "ignored"}, {"/excluded.c", "ignored"}, {"other.c", "no match"},
      {"above.c", "no match"},  // the ancestor's anchored rule names repo/above.c
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(decide(m, c.path, false, false), c.expect);
  }
  write("repo/.gitignore", "/root/above.c\n");
  const auto again = matcher("repo/root");
  for (const char* p : {"above.c", "./above.c", "/above.c", "sub\\..\\above.c"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(decide(again, p, false, false),
              std::string(p) == "sub\\..\\above.c" ? "no match" : "ignored");
  }
}

TEST_F(IgnoreTree, AncestorRuleReachesThroughParents) {
  make_repo("repo");
  write("repo/.gitignore", "sub/gen/\n");
  fs::create_directories(root_ / "repo/sub/gen");
  const auto m = matcher("repo/sub");
  EXPECT_EQ(decide(m, "gen/out.c", false, true), "ignored");
  EXPECT_EQ(decide(m, "gen/out.c", false, false), "no match");
  EXPECT_TRUE(m->is_ignored("gen/out.c", false));
}

// Rules of the files above the root (".gitignore", ".ignore", the exclude file) exclude below
// the root only: the root, named by the user, and the directories above it are never asked
// about, so a server rooted at an ignored directory takes in what a walk of it finds.
TEST_F(IgnoreTree, RulesAboveTheRootExcludeNothingAtOrAboveIt) {
  make_repo("repo");
  write("repo/.gitignore", "build/\nout/\n*.log\n");
  write("repo/.ignore", "gen/\n");
  write("repo/.git/info/exclude", "tmp/\n");
  struct Case {
    const char* name;
    const char* root;  // below repo
    const char* path;  // below the root
    bool is_dir;
    bool ignored;
  };
  const Case cases[] = {
      {"the repository's walk: a file through its parent", "", "ci/build/f.txt", false, true},
      {"a root above the matched directory", "ci", "build/f.txt", false, true},
      {"a file right below a matched root", "ci/build", "f.txt", false, false},
      {"a directory right below a matched root", "ci/build", "sub", true, false},
      {"the root itself", "ci/build", "", true, false},
      {"a file that matches itself", "ci/build", "x.log", false, true},
      {"a matched directory below the root", "ci/build", "out/o.c", false, true},
      {"a root deeper in the matched directory", "ci/build/sub", "f.txt", false, false},
      {"a root matched by an ancestor .ignore", "ci/gen", "f.txt", false, false},
      {"an ancestor .ignore below the root", "ci", "gen/f.txt", false, true},
      {"a root matched by the exclude file", "ci/tmp", "a/f.txt", false, false},
      {"the exclude file below the root", "ci", "tmp/f.txt", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(root_ / "repo" / c.root);
    const auto m = matcher(fs::path("repo") / c.root);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->is_ignored(c.path, c.is_dir), c.ignored);
    EXPECT_EQ(m->standard_decision(c.path, c.is_dir, true) == IgnoreDecision::Ignored, c.ignored);
  }
}

TEST_F(IgnoreTree, GitRulesNeedARepositoryUnlessToldOtherwise) {
  write("outer/.gitignore", "from-ancestor.txt\n");
  write("outer/root/.gitignore", "from-walk.txt\n");
  write("outer/root/.ignore", "from-dot-ignore.txt\n");
  write("home/.config/git/ignore", "from-global.txt\n");
  const auto m = matcher("outer/root");
  for (const char* p : {"from-ancestor.txt", "from-walk.txt", "from-global.txt"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(decide(m, p, false, true), "no match");
  }
  EXPECT_EQ(decide(m, "from-dot-ignore.txt", false, true), "ignored");
  const auto with = matcher("outer/root", /*no_require_git=*/true);
  for (const char* p :
       {"from-ancestor.txt", "from-walk.txt", "from-global.txt", "from-dot-ignore.txt"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(decide(with, p, false, true), "ignored");
  }
}

TEST_F(IgnoreTree, InsideARepositoryEverySourceTakesPart) {
  make_repo("repo");
  write("repo/.git/info/exclude", "from-exclude.txt\n");
  write("repo/.gitignore", "from-repo-root.txt\n");
  write(".gitignore", "above-repo.txt\n");  // above the repository: not used
  write("repo/root/.gitignore", "from-walk.txt\n");
  write("home/.config/git/ignore", "from-global.txt\n!from-walk.txt\n");
  const auto m = matcher("repo/root");
  struct Case {
    const char* path;
    const char* expect;
  };
  const Case cases[] = {
      {"from-exclude.txt", "ignored"}, {"from-repo-root.txt", "ignored"},
      {"above-repo.txt", "no match"},  {"from-walk.txt", "ignored"},  // walk files come first
      {"from-global.txt", "ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(decide(m, c.path, false, true), c.expect);
  }
  const auto paths = ancestor_ignore_paths(root_ / "repo/root", false);
  ASSERT_EQ(paths.size(), 1U);
  EXPECT_EQ(paths[0].first, root_ / "repo/.gitignore");
  const auto all = ancestor_ignore_paths(root_ / "repo/root", true);
  ASSERT_GE(all.size(), 2U);
  EXPECT_EQ(all[1].first, root_ / ".gitignore");
}

TEST_F(IgnoreTree, AncestorPathsNearestFirstDotIgnoreFirst) {
  make_repo("a");
  write("a/.gitignore", "x\n");
  write("a/.ignore", "x\n");
  write("a/b/.ignore", "x\n");
  write("a/b/c/.gitignore", "x\n");  // the root's own file is not an ancestor file
  fs::create_directories(root_ / "a/b/c");
  const auto paths = ancestor_ignore_paths(root_ / "a/b/c/", false);
  ASSERT_GE(paths.size(), 3U);
  EXPECT_EQ(paths[0], std::make_pair(root_ / "a/b/.ignore", IgnoreKind::DotIgnore));
  EXPECT_EQ(paths[1], std::make_pair(root_ / "a/.ignore", IgnoreKind::DotIgnore));
  EXPECT_EQ(paths[2], std::make_pair(root_ / "a/.gitignore", IgnoreKind::DotGitignore));
}

TEST_F(IgnoreTree, P4ignoreRulesComeAfterTheStandardDecision) {
  make_repo("r");
  write("r/.gitignore", "!keep.o\n");
  write("r/p4ignore.ini", "*.o\nbuild/\n!build/keep/\n");
  const auto m = matcher("r");
  ASSERT_TRUE(m);
  EXPECT_EQ(decide(m, "keep.o", false, true), "whitelisted");
  EXPECT_TRUE(m->is_ignored("keep.o", false));
  // Without P4IgnoreMatcher's directory exception, the directory itself is ignored.
  EXPECT_TRUE(m->is_ignored("build", true));
  EXPECT_FALSE(m->is_ignored("build/keep/a.c", false));
  EXPECT_EQ(decide(m, "build", true, true), "no match");  // root rules are deferred
}

TEST_F(IgnoreTree, NothingToMatchGivesNoMatcher) {
  write("plain/a.txt", "a");
  EXPECT_FALSE(matcher("plain"));
  write("plain/.gitignore", "");
  write("plain/sub/.ignore", "# only a comment\n");
  EXPECT_FALSE(matcher("plain", true));
}

TEST_F(IgnoreTree, EmptyFilesAreDropped) {
  make_repo("r");
  write("r/.gitignore", "");
  write("r/sub/.gitignore", "x\n");
  const auto m = matcher("r");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->nested().size(), 1U);
  EXPECT_EQ(m->nested()[0].prefix, "sub");
}

TEST_F(IgnoreTree, FilesOutsideTheRootArePassedOver) {
  make_repo("r");
  write("r/root/.gitignore", "a\n");
  write("r/other/.gitignore", "b\n");
  const auto m = matcher_from_ignore_paths_with_options_and_ignorecase(
      root_ / "r/root", {root_ / "r/root/.gitignore", root_ / "r/other/.gitignore", root_ / "nope"}, {},
      false, nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->nested().size(), 1U);
}

TEST(IgnoreMatcherSources, SortAndDropWithoutFiles) {
  auto rules = [](const char* line) {
    GitignoreBuilder b("");
    EXPECT_TRUE(b.add_line("", line));
    return b.build();
  };
  std::vector<NestedIgnore> nested = {
      {"", IgnoreKind::DotGitignore, rules("x")},
      {"/a/", IgnoreKind::DotGitignore, rules("x")},
      {"a/b", IgnoreKind::DotGitignore, rules("x")},
      {"ab", IgnoreKind::DotIgnore, rules("x")},
      {"a", IgnoreKind::DotIgnore, rules("x")},
      {"c", IgnoreKind::DotIgnore, Gitignore()},
      {"a/b", IgnoreKind::DotIgnore, rules("first")},
      {"a/b", IgnoreKind::DotIgnore, rules("second")},
  };
  const auto m = IgnoreMatcher::with_all_sources(Gitignore(), true, nested, {}, std::nullopt,
                                                 Gitignore(), nullptr);
  ASSERT_TRUE(m);
  std::vector<std::string> order;
  for (const NestedIgnore& n : m->nested()) {
    order.push_back(n.prefix + (n.kind == IgnoreKind::DotIgnore ? ":i" : ":g") + ":" +
                    n.rules.rule(0).original);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a/b:i:first", "a/b:i:second", "a/b:g:x", "ab:i:x",
                                             "a:i:x", "a:g:x", ":g:x"}));
  EXPECT_FALSE(IgnoreMatcher::with_all_sources(Gitignore(), true, {}, {}, std::nullopt, Gitignore(),
                                               nullptr));
  // An exclude entry without rules does not count as a source.
  EXPECT_FALSE(IgnoreMatcher::with_all_sources(Gitignore(), true, {}, {},
                                               RepoExclude{"", Gitignore()}, Gitignore(), nullptr));
}

TEST(IgnoreMatcherSources, UndeferredRootRulesAreAskedWithTheRestAndParents) {
  GitignoreBuilder root("/r");
  ASSERT_TRUE(root.add_line("", "gen/"));
  const auto m = IgnoreMatcher::with_all_sources(root.build(), false, {}, {}, std::nullopt,
                                                 Gitignore(), nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->standard_decision("gen/x", false, true), IgnoreDecision::Ignored);
  EXPECT_EQ(m->standard_decision("/r/gen/x", false, true), IgnoreDecision::Ignored);
  EXPECT_EQ(m->standard_decision("gen/x", false, false), IgnoreDecision::NoMatch);
  EXPECT_EQ(m->tracked_membership_fingerprint(), LayerFingerprint{});
}

class IgnoreWithLayer : public IgnoreTree {
 protected:
  void SetUp() override {
    IgnoreTree::SetUp();
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  }
};

TEST_F(IgnoreWithLayer, LayerDecidesLast) {
  const fs::path repo = root_ / "repo";
  write("repo/.gitignore", "*.LOG\n");
  write("repo/tracked.log", "t");
  const std::string git =
      "cd '" + repo.string() + "' && HOME='" + root_.string() + "' GIT_CONFIG_NOSYSTEM=1 git ";
  ASSERT_EQ(std::system((git + "init -q . && " + git + "config core.ignorecase true && " + git +
                         "add -f tracked.log >/dev/null")
                            .c_str()),
            0);
  const auto layer = CaseInsensitiveIgnore::build(repo, true, true, true, false);
  ASSERT_TRUE(layer);
  const auto m = matcher("repo", false, layer);
  ASSERT_TRUE(m);
  // The case-sensitive ".gitignore" rule does not match, the layer does.
  EXPECT_EQ(m->standard_decision("new.log", false, true), IgnoreDecision::NoMatch);
  EXPECT_TRUE(m->is_ignored("new.log", false));
  EXPECT_TRUE(m->is_ignored("./sub\\new.log", false));
  EXPECT_FALSE(m->is_ignored("tracked.log", false));
  const LayerFingerprint fp = m->tracked_membership_fingerprint();
  EXPECT_TRUE(fp.has_layer);
  ASSERT_TRUE(fp.fingerprint);
  EXPECT_EQ(fp.fingerprint->count, 1U);
  EXPECT_EQ(m->current_tracked_membership_fingerprint(), fp);
}

}  // namespace
}  // namespace zorvid_core
