/*
 * Each test lays out a small directory tree of ignore files, repositories and sources, builds an
 * IgnoreMatcher for a root in it and compares its answers with expected ones. The fixture's
 * matcher() gathers the ignore files and repository roots below the root, and decide() turns a
 * standard_decision into text that the case tables can hold. The later tests run whole developer
 * layouts and check the matcher against walk_dir on the same tree. The last one adds a
 * case-insensitive layer built from a real git repository. Files have to be written before the
 * matcher is built, because the helper lists what is on disk at that moment.
 */
#include "discovery/gitignore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "discovery/walker.h"
#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

// A fresh tree per test, with HOME pointing into it so that no global gitignore of the
// machine takes part.
class IgnoreTree : public zorvid_testing::TempTreeWithHome {
 protected:
  // An empty ".git" directory is enough to mark a repository for these tests, so they need no git
  // command.
  void make_repo(const fs::path& rel) { fs::create_directories(root_ / rel / ".git"); }

  // What a walk of `root` would collect: every ".gitignore" and ".ignore" below it.
  std::optional<IgnoreMatcher> matcher(const fs::path& rel_root, bool no_require_git = false,
                                       std::shared_ptr<CaseInsensitiveIgnore> layer = nullptr) {
    // The directory has to exist by now: the recursive iterator below throws for a missing root,
    // which is why some tests create it explicitly.
    const fs::path root = root_ / rel_root;
    std::vector<fs::path> gitignores, dot_ignores, repos;
    // The iteration order is unspecified, so the lists reach the matcher unsorted and the expected
    // precedence cannot come from the order of collection.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().filename() == ".gitignore") gitignores.push_back(e.path());
      if (e.path().filename() == ".ignore") dot_ignores.push_back(e.path());
      // The test is on the name alone, so a ".git" file, as submodules have, marks its parent as a
      // repository just as a directory does. Repositories above the root are not collected here.
      if (e.path().filename() == ".git") repos.push_back(e.path().parent_path());
    }
    return matcher_from_ignore_paths_with_options_and_ignorecase(
        root, gitignores, dot_ignores, repos, no_require_git, std::move(layer));
  }
};

// Gives the decision as text. A missing matcher becomes its own string, so a comparison fails with
// a readable message instead of dereferencing an empty optional. With check_parents false the path
// is judged alone; with true the directories leading to it count as well.
std::string decide(const std::optional<IgnoreMatcher>& m, std::string_view path, bool is_dir,
                   bool check_parents) {
  if (!m) return "no matcher";
  return to_string(m->standard_decision(path, is_dir, check_parents));
}

// The ".ignore" lies one directory further out than the ".gitignore" that names keep.txt. By depth
// alone the file would be ignored, so "whitelisted" shows that the kind of file outranks its
// depth.
TEST_F(IgnoreTree, DotIgnoreIsAskedBeforeAnyGitignore) {
  make_repo("r");
  write("r/.ignore", "!build/keep.txt\n");
  write("r/build/.gitignore", "keep.txt\n");
  const auto m = matcher("r");
  EXPECT_EQ(decide(m, "build/keep.txt", false, false), "whitelisted");
  EXPECT_FALSE(m->is_ignored("build/keep.txt", false));
}

// Checks both the stored order of the nested files and the decisions that follow from it.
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
  // Deeper directories come first, and within one directory ".ignore" precedes ".gitignore". The
  // root's own file has the empty prefix, hence the leading space in its entry.
  EXPECT_EQ(order, (std::vector<std::string>{"a/b .gitignore", "a .ignore", "a .gitignore",
                                             " .gitignore"}));
  struct Case {
    const char* path;
    const char* expect;
  };
  // For a/b/y.txt the innermost file has no matching rule, so the question passes to a/.gitignore,
  // whose "!*.txt" answers before the root's "*.txt" is reached. The rule "q" belongs to a/.ignore
  // and so touches a/q but not q at the root.
  const Case cases[] = {
      {"top.txt", "ignored"},       {"a/y.txt", "whitelisted"}, {"a/b/x.txt", "ignored"},
      {"a/b/y.txt", "whitelisted"}, {"a/q", "ignored"},         {"q", "no match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(decide(m, c.path, false, false), c.expect);
  }
}

// The rule "*" covers what lies inside a/b. The directory itself is an entry of a, so its own
// ignore file has no say about it, even though the pattern would match any name.
TEST_F(IgnoreTree, DirectoryOfAnEntryIsNotAskedOfIt) {
  make_repo("r");
  write("r/a/b/.gitignore", "*\n");
  const auto m = matcher("r");
  EXPECT_EQ(decide(m, "a/b", true, false), "no match");
  EXPECT_EQ(decide(m, "a/b/c", false, false), "ignored");
}

// One file may be named with a leading "./", a leading "/" or backslashes, and each form has to
// reach nested, ancestor and exclude rules alike.
TEST_F(IgnoreTree, PathFormsAnswerAlike) {
  make_repo("repo");
  write("repo/.gitignore", "/above.c\n");  // an ancestor of the root repo/root
  // Exclude rules are anchored at the repository, not at the matcher's root: excluded.c asked
  // below repo/root is root/excluded.c for this file.
  write("repo/.git/info/exclude", "/root/excluded.c\n");
  write("repo/root/.gitignore", "/src/x.c\n");
  write("repo/root/src/.ignore", "y.c\n");
  const auto m = matcher("repo/root");
  ASSERT_TRUE(m);
  // The exclude file is not among the ancestors; the single entry is repo/.gitignore.
  ASSERT_EQ(m->ancestors().size(), 1U);
  // The prefix is the way from the ancestor's directory down to the root. It is put before a path
  // to get the name the ancestor's rules see: above.c becomes root/above.c.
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
  // With the rule now spelled from the ancestor's directory, the same file is matched. A second
  // matcher is built to take in the rewritten text.
  write("repo/.gitignore", "/root/above.c\n");
  const auto again = matcher("repo/root");
  for (const char* p : {"above.c", "./above.c", "/above.c", "sub\\..\\above.c"}) {
    SCOPED_TRACE(p);
    // Backslashes become separators, but ".." is not resolved: the last form stays a path through
    // sub and does not equal root/above.c.
    EXPECT_EQ(decide(again, p, false, false),
              std::string(p) == "sub\\..\\above.c" ? "no match" : "ignored");
  }
}

TEST_F(IgnoreTree, AncestorRuleReachesThroughParents) {
  make_repo("repo");
  write("repo/.gitignore", "sub/gen/\n");
  // Nothing is written below repo/sub, so it has to be created for matcher() to iterate over it.
  fs::create_directories(root_ / "repo/sub/gen");
  const auto m = matcher("repo/sub");
  // The rule "sub/gen/" matches only a directory. The file gen/out.c is therefore ignored through
  // its parent gen, seen by the ancestor as sub/gen, and does not match when asked alone.
  // is_ignored gives the answer that includes parents.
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
  // For the root ci/build, the path f.txt has build only at the root itself, which is not asked,
  // so it stays. From the root ci the same directory lies below the root, and build/f.txt is
  // ignored. A rule matching the file's own name, as "*.log" does for x.log, applies whatever the
  // root is.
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
    // Only directories are added from case to case, so the earlier ones cannot change a later
    // answer.
    fs::create_directories(root_ / "repo" / c.root);
    const auto m = matcher(fs::path("repo") / c.root);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->is_ignored(c.path, c.is_dir), c.ignored);
    // No p4ignore rules and no layer exist here, so the standard decision with parents has to
    // agree with is_ignored.
    EXPECT_EQ(m->standard_decision(c.path, c.is_dir, true) == IgnoreDecision::Ignored, c.ignored);
  }
}

// The tree holds no ".git" at all. Git's own sources, being ancestor, walked and global files,
// then stay silent, while ".ignore" works without a repository.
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
  // The flag lifts the need for a repository, and all four sources answer on the same tree.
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
  // The global file tries to re-include from-walk.txt. The file in the root is asked earlier and
  // its "ignored" stands, which fixes the global file's lower rank.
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
  // Paths come with their kind. The root's own ".gitignore" is left out because the walk supplies
  // it, and root_/.gitignore is left out because it lies above the repository.
  const auto paths = ancestor_ignore_paths(root_ / "repo/root", false);
  ASSERT_EQ(paths.size(), 1U);
  EXPECT_EQ(paths[0].first, root_ / "repo/.gitignore");
  // A repository's rules stop at its root even where git's rules need no repository, as the
  // walker stops them; outside any repository every ancestor counts.
  EXPECT_EQ(ancestor_ignore_paths(root_ / "repo/root", true), paths);
  // Removing ".git" turns the same directories into a plain tree, so the search no longer stops at
  // repo.
  fs::remove_all(root_ / "repo/.git");
  const auto all = ancestor_ignore_paths(root_ / "repo/root", true);
  // At least two, not exactly two: directories above the temporary tree may hold ignore files of
  // their own.
  ASSERT_GE(all.size(), 2U);
  EXPECT_EQ(all[1].first, root_ / ".gitignore");
}

// The kind sorts before the distance: a/.ignore comes ahead of a/.gitignore, and the ".ignore"
// files among themselves go from the nearest outwards.
TEST_F(IgnoreTree, AncestorPathsNearestFirstDotIgnoreFirst) {
  make_repo("a");
  write("a/.gitignore", "x\n");
  write("a/.ignore", "x\n");
  write("a/b/.ignore", "x\n");
  write("a/b/c/.gitignore", "x\n");  // the root's own file is not an ancestor file
  fs::create_directories(root_ / "a/b/c");
  // The trailing slash is deliberate. The parent of "a/b/c/" as a filesystem path is "a/b/c", so a
  // search that did not allow for it would list the root's own file.
  const auto paths = ancestor_ignore_paths(root_ / "a/b/c/", false);
  ASSERT_GE(paths.size(), 3U);
  EXPECT_EQ(paths[0], std::make_pair(root_ / "a/b/.ignore", IgnoreKind::DotIgnore));
  EXPECT_EQ(paths[1], std::make_pair(root_ / "a/.ignore", IgnoreKind::DotIgnore));
  EXPECT_EQ(paths[2], std::make_pair(root_ / "a/.gitignore", IgnoreKind::DotGitignore));
}

TEST_F(IgnoreTree, P4ignoreRulesComeAfterTheStandardDecision) {
  make_repo("r");
  write("r/.gitignore", "!keep.o\n");
  // matcher() does not collect this file, so the function it calls has to find it in the root by
  // itself.
  write("r/p4ignore.ini", "*.o\nbuild/\n!build/keep/\n");
  const auto m = matcher("r");
  ASSERT_TRUE(m);
  // The standard decision whitelists keep.o, yet is_ignored still says yes: a whitelisting by
  // ".gitignore" does not shield a path from the p4ignore rule "*.o".
  EXPECT_EQ(decide(m, "keep.o", false, true), "whitelisted");
  EXPECT_TRUE(m->is_ignored("keep.o", false));
  // Without P4IgnoreMatcher's directory exception, the directory itself is ignored.
  EXPECT_TRUE(m->is_ignored("build", true));
  // The re-included build/keep/ is nearer to the file than the ignored build/, and it decides.
  EXPECT_FALSE(m->is_ignored("build/keep/a.c", false));
  EXPECT_EQ(decide(m, "build", true, true), "no match");  // root rules are deferred
}

// Having no files and having files without rules both end in an empty optional, so callers have to
// test the result before using it. The second call lifts the repository requirement, so that the
// empty ".gitignore" is not passed over merely for lack of a repository.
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
  // The empty root file leaves no entry behind, not even one with zero rules.
  ASSERT_EQ(m->nested().size(), 1U);
  EXPECT_EQ(m->nested()[0].prefix, "sub");
}

TEST_F(IgnoreTree, FilesOutsideTheRootArePassedOver) {
  make_repo("r");
  write("r/root/.gitignore", "a\n");
  write("r/other/.gitignore", "b\n");
  // Of the three paths, one lies in a sibling of the root and one does not exist. Neither is an
  // error; they just add nothing.
  const auto m = matcher_from_ignore_paths_with_options_and_ignorecase(
      root_ / "r/root", {root_ / "r/root/.gitignore", root_ / "r/other/.gitignore", root_ / "nope"},
      {}, {}, false, nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->nested().size(), 1U);
}

// Hands the sources over directly, without a file system, to pin down sorting, prefix clean-up and
// the dropping of empty rule sets.
TEST(IgnoreMatcherSources, SortAndDropWithoutFiles) {
  auto rules = [](const char* line) {
    GitignoreBuilder b("");
    // EXPECT and not ASSERT, because a fatal assertion returns void and this lambda returns a
    // value.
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
  // The second argument defers the root rules, which keeps them out of standard_decision; the next
  // test passes false.
  const auto m = IgnoreMatcher::with_all_sources(Gitignore(), true, nested, {}, std::nullopt,
                                                 Gitignore(), nullptr);
  ASSERT_TRUE(m);
  std::vector<std::string> order;
  for (const NestedIgnore& n : m->nested()) {
    order.push_back(n.prefix + (n.kind == IgnoreKind::DotIgnore ? ":i" : ":g") + ":" +
                    n.rules.rule(0).original);
  }
  // The expected order follows prefix length: "a/b" has 3 characters, "ab" 2, "a" 1 and the root
  // 0, with ".ignore" first at equal prefixes. "/a/" has been trimmed to "a", and "c" is gone
  // because it had no rules. The entries "first" and "second" tie on both keys and keep their
  // input order, so the sort has to be stable.
  EXPECT_EQ(order, (std::vector<std::string>{"a/b:i:first", "a/b:i:second", "a/b:g:x", "ab:i:x",
                                             "a:i:x", "a:g:x", ":g:x"}));
  EXPECT_FALSE(IgnoreMatcher::with_all_sources(Gitignore(), true, {}, {}, std::nullopt, Gitignore(),
                                               nullptr));
  // An exclude entry without rules does not count as a source.
  EXPECT_FALSE(IgnoreMatcher::with_all_sources(Gitignore(), true, {}, {},
                                               RepoExclude{"", Gitignore()}, Gitignore(), nullptr));
}

TEST(IgnoreMatcherSources, UndeferredRootRulesAreAskedWithTheRestAndParents) {
  // The builder's root "/r" is what lets the absolute /r/gen/x below stand for the same file as
  // gen/x.
  GitignoreBuilder root("/r");
  ASSERT_TRUE(root.add_line("", "gen/"));
  const auto m = IgnoreMatcher::with_all_sources(root.build(), false, {}, {}, std::nullopt,
                                                 Gitignore(), nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->standard_decision("gen/x", false, true), IgnoreDecision::Ignored);
  EXPECT_EQ(m->standard_decision("/r/gen/x", false, true), IgnoreDecision::Ignored);
  // "gen/" matches the directory, not gen/x itself, so without parents nothing is found.
  EXPECT_EQ(m->standard_decision("gen/x", false, false), IgnoreDecision::NoMatch);
  // With no layer the fingerprint equals a default-constructed one.
  EXPECT_EQ(m->tracked_membership_fingerprint(), LayerFingerprint{});
}

// Trees laid out as developers keep their code, each with the decisions that git (and the
// walker) make in it: a path belongs to the nearest directory holding a ".git", and git's rules
// of an enclosing directory stop there. An entry ending in "/" is a directory; HOME is the
// tree's home/, whose global gitignore ignores *.bak.
struct RepoCase {
  const char* path;
  bool is_dir;
  const char* with_parents;     // standard_decision with check_parents (is_ignored's)
  const char* without_parents;  // standard_decision of one path (the visibility record's)
};

// One tree and the questions put to it. Entry paths, paired with the file's text, start at the
// temporary directory, while the paths in cases start at root.
struct TreeLayout {
  const char* name;
  const char* root;
  bool no_require_git;
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<RepoCase> cases;
};

// Each layout lists this entry, because the tests wipe the whole tree, home included, between
// layouts.
const std::pair<std::string, std::string> kGlobal = {"home/.config/git/ignore", "*.bak\n"};

// Shared by two layouts that differ in their root alone. Under either root, a.log escapes the
// outer "*.log" because inner is a repository of its own, and b.tmp falls to the inner "*.tmp".
std::vector<std::pair<std::string, std::string>> nested_repo_entries() {
  return {{"r/.git/HEAD", ""},       {"r/.gitignore", "*.log\n"},
          {"r/inner/.git/HEAD", ""}, {"r/inner/.gitignore", "*.tmp\n"},
          {"r/inner/sub/a.log", ""}, {"r/inner/sub/b.tmp", ""},
          {"r/b.log", ""},           kGlobal};
}

// The two expectations differ where a directory rule is at work: app/dist/bundle.js is ignored
// through its parent dist, but by itself matches nothing. A "gitdir:" line is taken relative to
// the directory of its ".git" file, so ws/lib with ../../gitdirs/lib leads to gitdirs/lib, whose
// info/exclude then ignores secret.c. The table is built once, on the first call, and handed out
// by reference to both tests.
const std::vector<TreeLayout>& repo_layouts() {
  static const std::vector<TreeLayout> layouts = {
      {"a workspace of clones, itself no repository",
       "ws",
       false,
       {{"ws/.gitignore", "*.txt\n"},  // outside every repository: no rule at all
        {"ws/.ignore", "*.tmp\n"},     // ".ignore" files know no repositories
        {"ws/loose.txt", ""},
        {"ws/loose.bak", ""},
        {"ws/loose.tmp", ""},
        {"ws/app/.git/info/exclude", "excluded.js\n"},
        {"ws/app/.gitignore", "node_modules/\ndist/\n*.log\n"},
        {"ws/app/src/main.js", ""},
        {"ws/app/dist/bundle.js", ""},
        {"ws/app/node_modules/lib/index.js", ""},
        {"ws/app/debug.log", ""},
        {"ws/app/excluded.js", ""},
        {"ws/app/notes.txt", ""},
        {"ws/app/x.bak", ""},
        {"ws/app/x.tmp", ""},
        {"ws/lib/.git", "gitdir: ../../gitdirs/lib\n"},  // a clone with its git directory apart
        {"gitdirs/lib/info/exclude", "secret.c\n"},
        {"ws/lib/secret.c", ""},
        {"ws/lib/lib.c", ""},
        kGlobal},
       {{"loose.txt", false, "no match", "no match"},
        {"loose.bak", false, "no match", "no match"},
        {"loose.tmp", false, "ignored", "ignored"},
        {"app/src/main.js", false, "no match", "no match"},
        {"app/dist/bundle.js", false, "ignored", "no match"},
        {"app/dist", true, "ignored", "ignored"},
        {"app/node_modules/lib/index.js", false, "ignored", "no match"},
        {"app/debug.log", false, "ignored", "ignored"},
        {"app/excluded.js", false, "ignored", "ignored"},
        {"app/notes.txt", false, "no match", "no match"},
        {"app/x.bak", false, "ignored", "ignored"},
        {"app/x.tmp", false, "ignored", "ignored"},
        {"lib/secret.c", false, "ignored", "ignored"},
        {"lib/lib.c", false, "no match", "no match"}}},
      {"a superproject with a submodule (a .git file) and a nested clone",
       "super",
       false,
       {{"super/.git/HEAD", ""},
        {"super/.gitignore", "*.log\nbuild/\nvendor/\n.*\n!.gitignore\n!.github/\n"},
        {"super/.git/modules/lib/info/exclude", "local.c\n"},
        {"super/modules/lib/.git", "gitdir: ../../.git/modules/lib\n"},
        {"super/a.log", ""},
        {"super/build/x.c", ""},
        {"super/.github/ci.yml", ""},
        {"super/modules/lib/lib.c", ""},
        {"super/modules/lib/build/config.c", ""},
        {"super/modules/lib/app.log", ""},
        {"super/modules/lib/local.c", ""},
        {"super/modules/lib/.github/workflows/ci.yml", ""},
        {"super/vendor/dep/.git/HEAD", ""},
        {"super/vendor/dep/x.c", ""},
        kGlobal},
       {{"a.log", false, "ignored", "ignored"},
        {"build/x.c", false, "ignored", "no match"},
        {".github", true, "whitelisted", "whitelisted"},
        {".github/ci.yml", false, "whitelisted", "no match"},
        {"modules/lib", true, "no match", "no match"},
        {"modules/lib/build/config.c", false, "no match", "no match"},
        {"modules/lib/build", true, "no match", "no match"},
        {"modules/lib/app.log", false, "no match", "no match"},
        {"modules/lib/local.c", false, "ignored", "ignored"},
        {"modules/lib/.github", true, "no match", "no match"},
        {"modules/lib/x.bak", false, "ignored", "ignored"},
        // The superproject's rules may ignore a nested repository's directory, and with it
        // everything below it; they never reach into it.
        {"vendor/dep", true, "ignored", "no match"},
        {"vendor/dep/x.c", false, "ignored", "no match"}}},
      {"a repository inside a repository",
       "r",
       false,
       nested_repo_entries(),
       {{"b.log", false, "ignored", "ignored"},
        {"inner/sub/a.log", false, "no match", "no match"},
        {"inner/sub/b.tmp", false, "ignored", "ignored"}}},
      {"a root inside the inner repository: the outer one's files above it stop at its root",
       "r/inner/sub",
       false,
       nested_repo_entries(),
       {{"a.log", false, "no match", "no match"}, {"b.tmp", false, "ignored", "ignored"}}},
      {"--no-require-git: git's rules outside the repositories, which still stop them",
       "ws",
       true,
       {{"ws/.gitignore", "*.log\n"},
        {"ws/.ignore", "*.bak2\n"},
        {"ws/app/.git/HEAD", ""},
        {"ws/app/.gitignore", "*.tmp\n"},
        {"ws/x.log", ""},
        {"ws/y.bak", ""},
        {"ws/app/a.log", ""},
        {"ws/app/a.tmp", ""},
        {"ws/app/z.bak2", ""},
        kGlobal},
       {{"x.log", false, "ignored", "ignored"},
        {"y.bak", false, "ignored", "ignored"},
        {"app/a.log", false, "no match", "no match"},
        {"app/a.tmp", false, "ignored", "ignored"},
        {"app/z.bak2", false, "ignored", "ignored"}}},
  };
  return layouts;
}

class RepoLayouts : public IgnoreTree {
 protected:
  void lay_out(const TreeLayout& layout) {
    for (const auto& [path, text] : layout.entries) {
      // back() needs a non-empty path, so an entry may not have an empty name.
      if (path.back() == '/') {
        fs::create_directories(root_ / path);
      } else {
        write(path, text);
      }
    }
  }
};

TEST_F(RepoLayouts, GitRulesEndWhereTheirRepositoryEnds) {
  for (const TreeLayout& layout : repo_layouts()) {
    SCOPED_TRACE(layout.name);
    lay_out(layout);
    const auto m = matcher(layout.root, layout.no_require_git);
    for (const RepoCase& c : layout.cases) {
      SCOPED_TRACE(c.path);
      // Both answers are checked for each path, since a rule that leaks across a repository border
      // may show in just one of them.
      EXPECT_EQ(decide(m, c.path, c.is_dir, true), c.with_parents);
      EXPECT_EQ(decide(m, c.path, c.is_dir, false), c.without_parents);
    }
    // Layouts reuse names such as ws and r, so leftovers would bring foreign rules into the next
    // one. The root directory is recreated because the fixture expects it to exist.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
}

// The matcher built from what a walk met ignores exactly the files that walk left out: the
// server's rules and the index's visibility pass answer as the scan does.
TEST_F(RepoLayouts, MatcherOfAWalkAnswersAsTheWalk) {
  for (const TreeLayout& layout : repo_layouts()) {
    SCOPED_TRACE(layout.name);
    lay_out(layout);
    const std::string root = (root_ / layout.root).string();
    WalkOptions options;
    // Without this the walk would also leave out dot files for being hidden, and they would count
    // as differences although no rule ignores them.
    options.hidden = true;
    options.collect_visibility = true;
    options.no_require_git = layout.no_require_git;
    const WalkResult walk = walk_dir(root, options);
    // The walk and the iteration below start from the same root string, so their full paths can be
    // compared as text.
    const std::set<std::string> walked(walk.all_files.begin(), walk.all_files.end());
    // Takes the walk's own lists, not those of matcher(), which gathers files from ignored
    // directories too.
    const auto m = build_gitignore_matcher_from_files_with_ignorecase(
        root, walk.gitignore_files, walk.dot_ignore_files, walk.repo_roots, layout.no_require_git,
        nullptr);
    ASSERT_TRUE(m);
    std::size_t ignored = 0;
    // This iteration filters nothing and enters ".git" as well, so the two sides have to agree on
    // those files too.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), root).string();
      SCOPED_TRACE(rel);
      EXPECT_EQ(m->is_ignored(rel, false), !walked.contains(e.path().string()));
      if (!walked.contains(e.path().string())) ++ignored;
    }
    // If both sides ignored nothing, the comparison above would pass without testing a rule.
    EXPECT_GT(ignored, 0U) << "the layout ignores nothing";
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
}

class IgnoreWithLayer : public IgnoreTree {
 protected:
  void SetUp() override {
    // The base set-up comes first because it prepares the tree. A skip raised in SetUp keeps the
    // test body from running.
    IgnoreTree::SetUp();
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  }
};

// The layer answers by git's case-insensitive matching and by the set of tracked files, and is
// asked after the standard decision has found nothing.
TEST_F(IgnoreWithLayer, LayerDecidesLast) {
  const fs::path repo = root_ / "repo";
  write("repo/.gitignore", "*.LOG\n");
  write("repo/tracked.log", "t");
  // HOME and GIT_CONFIG_NOSYSTEM keep the machine's own git settings out of the result. The string
  // ends in a space so that a subcommand can be appended.
  const std::string git =
      "cd '" + repo.string() + "' && HOME='" + root_.string() + "' GIT_CONFIG_NOSYSTEM=1 git ";
  // core.ignorecase is set explicitly because git init chooses it by the file system. "add" needs
  // -f: with case ignored, "*.LOG" matches tracked.log, and a plain add would refuse it and break
  // the chain. No commit is needed, as adding to the index makes the file tracked.
  ASSERT_EQ(std::system((git + "init -q . && " + git + "config core.ignorecase true && " + git +
                         "add -f tracked.log >/dev/null")
                            .c_str()),
            0);
  // Built after the add, so that tracked.log is already in the index.
  const auto layer = CaseInsensitiveIgnore::build(repo, true, true, true, false);
  ASSERT_TRUE(layer);
  const auto m = matcher("repo", false, layer);
  ASSERT_TRUE(m);
  // The case-sensitive ".gitignore" rule does not match, the layer does.
  EXPECT_EQ(m->standard_decision("new.log", false, true), IgnoreDecision::NoMatch);
  EXPECT_TRUE(m->is_ignored("new.log", false));
  // The layer has to accept the same path forms as the other rules; this one means sub/new.log,
  // and sub need not exist on disk.
  EXPECT_TRUE(m->is_ignored("./sub\\new.log", false));
  // Ignore rules do not apply to tracked files, so this one stays although its name matches when
  // case is ignored.
  EXPECT_FALSE(m->is_ignored("tracked.log", false));
  const LayerFingerprint fp = m->tracked_membership_fingerprint();
  EXPECT_TRUE(fp.has_layer);
  ASSERT_TRUE(fp.fingerprint);
  // The one tracked file is tracked.log; new.log was never created.
  EXPECT_EQ(fp.fingerprint->count, 1U);
  // The index has not changed since the layer was built, so the current state gives the same
  // fingerprint as the stored one.
  EXPECT_EQ(m->current_tracked_membership_fingerprint(), fp);
}

}  // namespace
}  // namespace zorvid_core
