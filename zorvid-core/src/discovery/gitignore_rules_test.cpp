/*
 * Tests the rule set in two ways. Tables with fixed expectations cover matching, parent lookup,
 * root stripping, file reading, path helpers and the choice of the global file. Differential tests
 * then give the same rules and paths to the installed git and compare its verdict and deciding
 * line with ours. For those, the GitDifferential fixture writes a tree and a .gitignore, runs git
 * check-ignore, parses its output and counts the kinds of answers, so that a test can also demand
 * that git gave enough of each.
 */
#include "discovery/gitignore_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

using zorvid_testing::TempTree;

// Builds a set from newline-separated rules that belong to no file, so their line_number is 0. A
// line that fails to compile fails the test at once and is printed.
Gitignore rules_of(std::string_view text, fs::path root = "", bool ci = false) {
  GitignoreBuilder b(std::move(root));
  b.case_insensitive(ci);
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) EXPECT_TRUE(b.add_line("", line)) << line;
  return b.build();
}

// Puts the verdict and the deciding rule's text in one string, so a table row also fails when the
// right verdict comes from the wrong rule.
std::string describe(const RuleMatch& m) {
  if (m.is_none()) return "none";
  return std::string(m.is_ignore() ? "ignore " : "whitelist ") + m.rule->original;
}

// Each row queries matched() alone, so no row depends on a parent directory being ignored.
TEST(Gitignore, MatchTable) {
  struct Case {
    const char* name;
    const char* rules;
    const char* path;
    bool is_dir;
    const char* expect;
  };
  // Backslashes are doubled for C++. In the row "escaped space, then cut" the rule is `name\` plus
  // two spaces: the second is trimmed and the first is kept, so the pattern wants "name " and the
  // path "name" finds nothing.
  const Case cases[] = {
      {"basename rule at any depth", "*.o", "a/b/x.o", false, "ignore *.o"},
      {"no rule", "*.o", "a/b/x.c", false, "none"},
      {"last matching rule decides", "*.o\n!keep.o", "src/keep.o", false, "whitelist !keep.o"},
      {"order reversed", "!keep.o\n*.o", "src/keep.o", false, "ignore *.o"},
      {"directory-only rule skips files", "build/", "build", false, "none"},
      {"directory-only rule takes dirs", "build/", "x/build", true, "ignore build/"},
      {"leading slash anchors", "/build", "x/build", false, "none"},
      {"leading slash at root", "/build", "build", false, "ignore /build"},
      {"middle slash anchors", "doc/out", "x/doc/out", false, "none"},
      {"middle slash at root", "doc/out", "doc/out", false, "ignore doc/out"},
      {"star does not cross slash", "doc/*.txt", "doc/a/b.txt", false, "none"},
      {"leading double star", "**/gen", "a/b/gen", true, "ignore **/gen"},
      {"leading double star at root", "**/gen", "gen", false, "ignore **/gen"},
      {"trailing double star", "out/**", "out/a/b", false, "ignore out/**"},
      {"trailing double star not the dir", "out/**", "out", true, "none"},
      {"middle double star", "a/**/z", "a/z", false, "ignore a/**/z"},
      {"middle double star deep", "a/**/z", "a/b/c/z", false, "ignore a/**/z"},
      {"class and range", "x[0-9].log", "x7.log", false, "ignore x[0-9].log"},
      {"negated class", "x[!0-9].log", "x7.log", false, "none"},
      {"posix class", "[[:upper:]]*", "Readme", false, "ignore [[:upper:]]*"},
      {"escaped bang", "\\!important", "!important", false, "ignore \\!important"},
      {"escaped hash", "\\#notes", "#notes", false, "ignore \\#notes"},
      {"comment is no rule", "#notes", "#notes", false, "none"},
      {"trailing spaces cut", "name   ", "name", false, "ignore name   "},
      {"escaped trailing space kept", "name\\ ", "name ", false, "ignore name\\ "},
      {"escaped space, then cut", "name\\  ", "name", false, "none"},
      {"escaped star", "a\\*", "ab", false, "none"},
      {"negated dir rule", "*\n!sub/", "sub", true, "whitelist !sub/"},
      {"negation does not apply to files", "*\n!sub/", "sub", false, "ignore *"},
      {"leading ./ dropped", "/a/b", "./a/b", false, "ignore /a/b"},
      {"trailing slash on the path dropped", "/a/b", "a/b/", true, "ignore /a/b"},
      {"case matters", "*.LOG", "x.log", false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Gitignore g = rules_of(c.rules);
    EXPECT_EQ(describe(g.matched(c.path, c.is_dir)), c.expect);
  }
}

// Runs both lookups on the same path, `plain` for the path alone and `with_parents` for the upward
// walk, so a row shows what the walk adds.
TEST(Gitignore, PathOrAnyParents) {
  struct Case {
    const char* name;
    const char* rules;
    const char* path;
    bool is_dir;
    const char* plain;
    const char* with_parents;
  };
  // In "the path itself first", "!*.c" already decides "build/y.c", so the walk never asks about
  // "build", although "build/" would ignore it.
  const Case cases[] = {
      {"parent dir rule reaches files", "build/", "build/x/y.c", false, "none", "ignore build/"},
      {"the path itself first", "build/\n!*.c", "build/y.c", false, "whitelist !*.c",
       "whitelist !*.c"},
      {"nearest parent first", "/a\n!/a/b", "a/b/c", false, "none", "whitelist !/a/b"},
      {"no parent matches", "x", "a/b/c", false, "none", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Gitignore g = rules_of(c.rules);
    EXPECT_EQ(describe(g.matched(c.path, c.is_dir)), c.plain);
    EXPECT_EQ(describe(g.matched_path_or_any_parents(c.path, c.is_dir)), c.with_parents);
  }
}

TEST(Gitignore, PathsMayBeginWithTheRoot) {
  // Holds one anchored and one basename rule, because only the anchored one shows whether the root
  // was really removed from the path.
  const Gitignore g = rules_of("/gen/\n*.o", "/repo/sub");
  EXPECT_TRUE(g.matched("/repo/sub/gen", true).is_ignore());
  EXPECT_TRUE(g.matched("gen", true).is_ignore());
  EXPECT_TRUE(g.matched("/repo/sub/x/a.o", false).is_ignore());
  // "/repo/subway" shares its first characters with the root but is another directory. Cutting the
  // bare prefix would be wrong here, since the anchored rule must not reach this "gen".
  EXPECT_TRUE(g.matched("/repo/subway/gen", true).is_none());
  // The root itself leaves an empty relative path, for which the answer is None.
  EXPECT_TRUE(g.matched("/repo/sub", true).is_none());
  // The builder removes "./" from the root, so a query has to begin with "sub" for the prefix to
  // be recognised.
  const Gitignore dotted = rules_of("/gen", "./sub");
  EXPECT_EQ(dotted.root(), fs::path("sub"));
  EXPECT_TRUE(dotted.matched("sub/gen", false).is_ignore());
}

// The setting is switched between lines of one builder: the first two rules ignore case and the
// third does not, although all three end up in the same set.
TEST(Gitignore, CaseInsensitivityIsPerLine) {
  GitignoreBuilder b("");
  b.case_insensitive(true);
  ASSERT_TRUE(b.add_line("", "*.LOG"));
  ASSERT_TRUE(b.add_line("", "/Build/"));
  b.case_insensitive(false);
  ASSERT_TRUE(b.add_line("", "*.TMP"));
  const Gitignore g = b.build();
  EXPECT_TRUE(g.matched("a.log", false).is_ignore());
  EXPECT_TRUE(g.matched("BUILD", true).is_ignore());
  EXPECT_TRUE(g.matched("a.tmp", false).is_none());
  EXPECT_TRUE(g.matched("a.TMP", false).is_ignore());
}

TEST_F(TempTree, AddFileKeepsValidLinesAndReportsBadOnes) {
  // Six lines: a rule behind a byte-order mark and ending in "\r\n", an unclosed class, a blank, a
  // comment, a pattern ending in a lone backslash, and a negated rule. Two are refused and two are
  // skipped, which leaves two rules.
  write(".gitignore", "\xEF\xBB\xBF*.o\r\n[oops\n\n# comment\nbad\\\n!keep.o\n");
  GitignoreBuilder b(root_);
  const std::vector<IgnoreError> errors = b.add(root_ / ".gitignore");
  ASSERT_EQ(errors.size(), 2U);
  EXPECT_EQ(errors[0].display(), (root_ / ".gitignore").string() +
                                     ": line 2: invalid glob `[oops`: unclosed character class");
  EXPECT_EQ(errors[1].inner_display(),
            "line 5: invalid glob `bad\\`: a backslash at the end escapes nothing");
  const Gitignore g = b.build();
  EXPECT_EQ(g.num_rules(), 2U);
  // The absolute path also checks that a root taken from the temporary directory is stripped
  // before matching.
  const RuleMatch m = g.matched(root_.string() + "/x.o", false);
  ASSERT_TRUE(m.is_ignore());
  EXPECT_EQ(m.rule->original, "*.o");  // the byte-order mark and "\r" are not part of it
  EXPECT_EQ(m.rule->line_number, 1U);
  EXPECT_EQ(m.rule->from, root_ / ".gitignore");
  EXPECT_TRUE(g.matched("keep.o", false).is_whitelist());
}

// Unlike build_global, a direct add() must report a missing file; the builder stays usable and
// builds an empty set.
TEST_F(TempTree, AddMissingFileIsAnError) {
  GitignoreBuilder b(root_);
  const auto errors = b.add(root_ / "nope");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].display(),
            (root_ / "nope").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(b.build().num_rules(), 0U);
}

using GlobalGitignore = zorvid_testing::TempTreeWithHome;

// Relies on the fixture making root_/home the home directory and on XDG_CONFIG_HOME being unset or
// empty.
TEST_F(GlobalGitignore, DefaultLocationUnderDotConfig) {
  write("home/.config/git/ignore", "*.swp\n");
  const Gitignore g = GitignoreBuilder::build_global(root_ / "w");
  EXPECT_EQ(g.num_rules(), 1U);
  EXPECT_TRUE(g.matched("a/b.swp", false).is_ignore());
}

// The two ignore files are alternatives, not layers: once the variable is set, the file under
// ~/.config is not read.
TEST_F(GlobalGitignore, XdgConfigHomeWins) {
  write("home/.config/git/ignore", "*.swp\n");
  write("xdg/git/ignore", "*.bak\n");
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  const Gitignore g = GitignoreBuilder::build_global(root_);
  EXPECT_TRUE(g.matched("x.bak", false).is_ignore());
  EXPECT_TRUE(g.matched("x.swp", false).is_none());
}

// Both config files carry the setting, and the later ~/.gitconfig must replace "~/wrong". The
// value also exercises a section name in another case, a quoted blank, a comment after the quotes
// and the expansion of "~".
TEST_F(GlobalGitignore, ExcludesFileFromConfigWithTilde) {
  write("home/.config/git/config", "[core]\n\texcludesFile = ~/wrong\n");
  write("home/.gitconfig",
        "[user]\n  name = x\n[Core]\n  excludesfile = \"~/my ignores\" ; comment\n");
  write("home/my ignores", "secret.txt\n");
  write("home/.config/git/ignore", "*.swp\n");
  EXPECT_EQ(GitignoreBuilder::global_excludes_path(), root_ / "home" / "my ignores");
  std::vector<IgnoreError> errors;
  const Gitignore g = GitignoreBuilder::build_global(root_, &errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(g.matched("d/secret.txt", false).is_ignore());
  // A configured excludes file takes the place of the default ignore file, so the "*.swp" rule
  // there has no effect.
  EXPECT_TRUE(g.matched("x.swp", false).is_none());
}

// The configured path is returned although nothing exists there, and build_global must then stay
// silent instead of passing on a read failure.
TEST_F(GlobalGitignore, MissingFileGivesAnEmptySetWithoutError) {
  write("home/.gitconfig", "[core]\nexcludesFile = /nonexistent/zz\n");
  std::vector<IgnoreError> errors;
  const Gitignore g = GitignoreBuilder::build_global(root_, &errors);
  EXPECT_EQ(g.num_rules(), 0U);
  EXPECT_TRUE(errors.empty());
}

// The number of replacements depends on where decoding fails. E2 82 is a valid beginning of a
// sequence, so it gives one U+FFFD. ED cannot be followed by A0, so the surrogate's three bytes
// are replaced one by one.
TEST(PathText, ReplacesInvalidUtf8AndBackslashes) {
  EXPECT_EQ(path_text("a\\b/c"), "a/b/c");
  EXPECT_EQ(path_text("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(path_text("x\xffy"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(path_text("x\xe2\x82"), "x\xEF\xBF\xBD");  // truncated sequence: one U+FFFD
  EXPECT_EQ(path_text("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// An expected value of nullopt means the path is not below the base, which differs from "", the
// answer for the base itself.
TEST(StripBase, WholeComponentsOnly) {
  struct Case {
    const char* name;
    const char* path;
    const char* base;
    std::optional<std::string> rest;
  };
  const Case cases[] = {
      {"below", "/r/a/b", "/r", "a/b"},
      {"the base itself", "/r", "/r", ""},
      {"a trailing slash on the base keeps the next name", "/r/a/b", "/r/", "a/b"},
      {"a trailing slash on the path", "/r/a/", "/r", "a"},
      {"a name that only starts like the base", "/rx/a", "/r", std::nullopt},
      {"above the base", "/r", "/r/a", std::nullopt},
      {"relative paths", "src/x.c", "src", "x.c"},
      {"an empty base keeps the whole path", "a/b", "", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rest = strip_base(c.path, c.base);
    // Must be an ASSERT: the comparison below reads the expected text, which exists only when both
    // sides agree that there is a result.
    ASSERT_EQ(rest.has_value(), c.rest.has_value());
    if (rest) {
      EXPECT_EQ(rest->native(), *c.rest);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Differential test: the real git decides the same as we do on every generated row.

struct GitAnswer {
  // The defaults stand for a path no rule matched; real line numbers start at 1, so 0 cannot be
  // confused with one.
  RuleMatch::Kind kind = RuleMatch::Kind::None;
  std::size_t line = 0;
};

// git reports a path below an ignored directory as ignored by that directory's rule: it
// asks each leading directory from the top, then the path itself.
GitAnswer ours_like_git(const Gitignore& g, const std::string& path, bool is_dir) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const RuleMatch m = g.matched(path.substr(0, slash), true);
    // Only an ignored directory ends the walk. A whitelisted one says nothing about its contents,
    // so deeper components are still asked.
    if (m.is_ignore()) return {m.kind, m.rule->line_number};
  }
  const RuleMatch m = g.matched(path, is_dir);
  if (m.is_none()) return {};
  return {m.kind, m.rule->line_number};
}

// Binary mode and iterators keep every byte, including the NUL separators in git's output.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Compares our verdicts with those of the git found on the PATH. A test calls compare() once per
// rule text, and the counts in seen_ add up over all its rounds.
class GitDifferential : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    // Without git there is nothing to compare with, so the tests are skipped instead of failing.
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  }

  // Runs git check-ignore in a fresh repository holding `rules` and the given tree.
  std::map<std::string, GitAnswer> ask_git(const std::string& rules,
                                           const std::map<std::string, bool>& tree, int round) {
    // The round number keeps the repositories of one test apart, and each starts without files
    // from another.
    const fs::path repo = root_ / ("r" + std::to_string(round));
    fs::create_directories(repo);
    for (const auto& [path, is_dir] : tree) {
      if (is_dir) {
        fs::create_directories(repo / path);
      } else {
        // Creates the parents itself, so it does not matter in which order the map lists files and
        // directories.
        fs::create_directories((repo / path).parent_path());
        std::ofstream(repo / path) << "x";
      }
    }
    std::ofstream(repo / ".gitignore", std::ios::binary) << rules;
    std::string input;
    // Ends each path with a NUL to suit -z, so names with blanks such as "n x " arrive unchanged.
    for (const auto& [path, is_dir] : tree) input += path + '\0';
    std::ofstream(root_ / "in", std::ios::binary) << input;
    // Points git's home and XDG directories into the temporary tree and turns off the system
    // configuration, so ignore rules of the machine's user cannot change the answers.
    const std::string env = "HOME='" + root_.string() + "' XDG_CONFIG_HOME='" + root_.string() +
                            "/xdg' GIT_CONFIG_NOSYSTEM=1 ";
    // The directory names stand in single quotes for the shell, so the temporary path must not
    // contain one. With --no-index, git judges by the rules alone, whether or not a path is
    // tracked.
    const std::string cmd = "cd '" + repo.string() + "' && " + env + "git init -q . && " + env +
                            "git check-ignore --no-index -v -n -z --stdin < '" + root_.string() +
                            "/in' > '" + root_.string() + "/out'";
    const int status = std::system(cmd.c_str());
    // check-ignore exits with 0 when some path is ignored and with 1 when none is; both are valid
    // results, and higher codes are failures.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << cmd;
    // -z -v -n: source NUL line NUL pattern NUL path NUL, empty fields when nothing matched.
    const std::string out = read_file(root_ / "out");
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t nul = out.find('\0', at);
      fields.push_back(out.substr(at, nul - at));
      at = nul + 1;
    }
    std::map<std::string, GitAnswer> answers;
    // Because of -n, unmatched paths are listed too, so each queried path must yield exactly four
    // fields.
    EXPECT_EQ(fields.size(), tree.size() * 4);
    for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
      GitAnswer a;
      if (!fields[i].empty()) {
        // git prints the pattern as written, so a leading "!" marks a negated rule. An escaped
        // one, as in `\!bang`, begins with a backslash and counts as an ignore rule.
        a.kind = fields[i + 2][0] == '!' ? RuleMatch::Kind::Whitelist : RuleMatch::Kind::Ignore;
        a.line = std::stoul(fields[i + 1]);
      }
      answers[fields[i + 3]] = a;
      ++seen_[static_cast<int>(a.kind)];
    }
    fs::remove_all(repo);
    return answers;
  }

  // How many answers of each kind git gave: a table where git never ignores or whitelists
  // anything would prove little.
  std::map<int, int> seen_;

  // Loads the rules into our builder, lets git judge the same tree and compares every path in both
  // verdict and deciding line. The line matters because two rules can agree on the verdict while
  // the wrong one was chosen.
  void compare(const std::string& rules, const std::map<std::string, bool>& tree, int round) {
    // Lines git would never match (bad classes, a lone trailing backslash) are refused here.
    const fs::path file = root_ / "rules";
    // Goes through a file, not add_line, so our rules get line numbers that can be compared with
    // git's. It lies outside the repository and does not appear in git's tree.
    std::ofstream(file, std::ios::binary) << rules;
    // The empty root fits the relative paths of the tree; nothing has to be stripped from them.
    GitignoreBuilder fb("");
    (void)fb.add(file);
    const Gitignore g = fb.build();
    const auto git = ask_git(rules, tree, round);
    for (const auto& [path, is_dir] : tree) {
      const GitAnswer ours = ours_like_git(g, path, is_dir);
      auto it = git.find(path);
      // An ASSERT leaves only compare(), not the test that called it, so a caller with more rounds
      // has to check for a fatal failure itself.
      ASSERT_NE(it, git.end()) << path;
      EXPECT_EQ(static_cast<int>(ours.kind), static_cast<int>(it->second.kind))
          << "rules:\n"
          << rules << "path: " << path << (is_dir ? " (dir)" : "");
      EXPECT_EQ(ours.line, it->second.line)
          << "rules:\n"
          << rules << "path: " << path << (is_dir ? " (dir)" : "");
    }
  }
};

// Every file of the list and all their parent directories.
std::map<std::string, bool> tree_of(const std::vector<std::string>& files) {
  // Two passes, directories first: "a/b/c" enters "a" and "a/b" as directories before any name is
  // entered as a file, and the second pass does not overwrite them.
  std::map<std::string, bool> tree;
  for (const std::string& f : files) {
    for (std::size_t s = f.find('/'); s != std::string::npos; s = f.find('/', s + 1)) {
      tree[f.substr(0, s)] = true;
    }
  }
  for (const std::string& f : files) {
    if (!tree.count(f)) tree[f] = false;
  }
  return tree;
}

// Each row isolates one rule form, and nearly all names of the shared list are there to be hit or
// narrowly missed by some row.
TEST_F(GitDifferential, HandWrittenRuleForms) {
  struct Case {
    const char* name;
    const char* rules;
    std::vector<std::string> files;
  };
  // The list holds close pairs such as "n x" and "n x ", "Readme" and "readme", or "log7.txt" and
  // "logx.txt", so a rule that is slightly too wide or too narrow changes at least one answer.
  const std::vector<std::string> files = {
      "a.o",       "src/a.o", "src/keep.o", "build/out/x", "build/keep.txt", "doc/out/y",
      "x/doc/out", "gen/z.c", "a/b/gen/q",  "n x",         "n x ",           "!bang",
      "#hash",     "Readme",  "readme",     "log7.txt",    "logx.txt",       "deep/a/b/c/z",
      "deep/z",    "a]b",     "a-b",        "top/sub/f",   "top/g",          "x.tar.gz"};
  const Case cases[] = {
      {"negation", "*.o\n!keep.o\n", files},
      {"negation cannot reach into an ignored dir", "build/\n!build/keep.txt\n", files},
      {"re-include through star", "build/*\n!build/keep.txt\n", files},
      {"double star forms", "**/gen\ndeep/**/z\ntop/**\n**/out/\n", files},
      {"trailing slash and anchoring", "out/\n/gen\ndoc/out\n", files},
      {"middle slash anchors", "sub/f\ntop/g\n", files},
      {"classes and ranges", "log[0-9].txt\n[!R]eadme\na[]]b\na[x-]b\n[[:upper:]]*\n", files},
      {"escapes", "\\!bang\n\\#hash\nn\\ x\\ \n", files},
      {"trailing spaces", "n x   \nlog7.txt \n", files},
      {"comments and blanks", "# *.o\n\n   \n*.gz\n", files},
      {"whitelist everything then ignore", "*\n!*/\n!*.o\nsrc/*.o\n", files},
      {"question mark", "a.?\n?.tar.gz\n", files},
      {"star star not at boundary", "de**z\nbuild**\n", files},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compare(c.rules, tree_of(c.files), round++);
  }
  // The minimums are summed over all rows and check git's answers, not ours. They guard against a
  // table that passes only because nothing was ever matched.
  EXPECT_GT(seen_[static_cast<int>(RuleMatch::Kind::Ignore)], 50);
  EXPECT_GT(seen_[static_cast<int>(RuleMatch::Kind::Whitelist)], 5);
  EXPECT_GT(seen_[static_cast<int>(RuleMatch::Kind::None)], 50);
}

// Builds 80 random trees, each with its own random rules, to reach combinations the handwritten
// table does not list.
TEST_F(GitDifferential, GeneratedRuleTables) {
  // The fixed seed repeats the same rounds on every run with the same standard library, so the
  // round number in a failure message is enough to find the case again.
  std::mt19937 rng(20240611);
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  // Draws from 0 to 99, so chance(25) is true for the 25 values 0 to 24.
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  // The vocabulary is small and overlaps with the pattern pieces below, so random rules hit random
  // paths often enough to be useful.
  const std::vector<std::string> names = {"a", "b", "ab", "x.o", "y.c", "a b", "B", "ca", "a.b.c"};
  const std::vector<std::string> parts = {"a",    "b",   "*",  "**",          "?",     "[ab]",
                                          "[!a]", "*.o", "a*", "*b",          "a\\ b", "[a-c]",
                                          "B",    "*.*", "?b", "[[:lower:]]*"};
  for (int round = 0; round < 80; ++round) {
    std::vector<std::string> files;
    const int nfiles = std::uniform_int_distribution<int>(4, 12)(rng);
    for (int i = 0; i < nfiles; ++i) {
      std::string f;
      const int depth = std::uniform_int_distribution<int>(1, 3)(rng);
      // One to three names joined by slashes, for example "ab/x.o". Duplicates are harmless
      // because tree_of puts the paths into a map.
      for (int d = 0; d < depth; ++d) f += (d ? "/" : "") + pick(names);
      files.push_back(f);
    }
    // A file path must not also be a directory of another file.
    std::set<std::string> dirs;
    for (const auto& f : files) {
      for (std::size_t s = f.find('/'); s != std::string::npos; s = f.find('/', s + 1)) {
        dirs.insert(f.substr(0, s));
      }
    }
    // If both "a" and "a/b" were drawn, "a" is dropped, since it cannot be a file and a directory
    // at once. A path of the greatest depth drawn is never removed, so the list cannot become
    // empty.
    std::erase_if(files, [&](const std::string& f) { return dirs.count(f) != 0; });
    std::string rules;
    const int nrules = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int r = 0; r < nrules; ++r) {
      std::string rule;
      if (chance(25)) rule += "!";
      if (chance(20)) rule += "/";
      const int comps = std::uniform_int_distribution<int>(1, 3)(rng);
      for (int c = 0; c < comps; ++c) rule += (c ? "/" : "") + pick(parts);
      if (chance(25)) rule += "/";
      if (chance(10)) rule += "  ";
      rules += rule + "\n";
    }
    SCOPED_TRACE("round " + std::to_string(round));
    compare(rules, tree_of(files), round);
    // Ends the test after a fatal failure inside compare(), which would otherwise only end that
    // call while the loop went on.
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(seen_[static_cast<int>(RuleMatch::Kind::Ignore)], 100);
  EXPECT_GT(seen_[static_cast<int>(RuleMatch::Kind::Whitelist)], 10);
  EXPECT_GT(seen_[static_cast<int>(RuleMatch::Kind::None)], 100);
}

// Which global ignore file git and we take, from the environment and the configuration files:
// each candidate excludes file ignores its own extension, and git check-ignore decides which
// of the files a.one ... a.def it ignores under each environment.
TEST_F(GitDifferential, GlobalConfigurationLikeGit) {
  const std::string r = root_.string();
  // Each excludes file ignores a single extension of its own, so the one file git reports as
  // ignored reveals which excludes file it used.
  write("ex-global", "*.one\n");
  write("ex-home", "*.two\n");
  write("ex-xdg", "*.three\n");
  write("global.cfg", "[core]\n\texcludesFile = " + r + "/ex-global\n");
  // Valid configuration without the setting. It checks that the variable alone already shuts out
  // both user files, even when its own file has nothing to say about excludes.
  write("global-other.cfg", "[user]\n\tname = x\n");
  write("home/.gitconfig", "[core]\n\texcludesFile = " + r + "/ex-home\n");
  write("xdg/git/config", "[core]\n\texcludesFile = " + r + "/ex-xdg\n");
  write("xdg/git/ignore", "*.def\n");
  write("home/.config/git/config", "[core]\n\texcludesFile = " + r + "/ex-xdg\n");
  write("home/.config/git/ignore", "*.def\n");
  write("bare-home/.config/git/config", "[core]\n\texcludesFile = " + r + "/ex-xdg\n");
  // No candidate covers "a.none", so a result that ignored everything would be noticed.
  const std::vector<std::string> files = {"a.one", "a.two", "a.three", "a.def", "a.none"};

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;  // unset when the value is "-"
  };
  // Expected choices, in order: the first row gives "a.one". The next three give "a.def", because
  // the user files are shut out and the default under xdg/git remains. ~/.gitconfig then gives
  // "a.two", and the last two rows give "a.three" through the XDG config and its ~/.config
  // counterpart.
  const Case cases[] = {
      {"GIT_CONFIG_GLOBAL replaces both user files",
       {{"HOME", r + "/home"}, {"XDG_CONFIG_HOME", r + "/xdg"},
        {"GIT_CONFIG_GLOBAL", r + "/global.cfg"}}},
      {"GIT_CONFIG_GLOBAL without the setting: the default ignore file",
       {{"HOME", r + "/home"}, {"XDG_CONFIG_HOME", r + "/xdg"},
        {"GIT_CONFIG_GLOBAL", r + "/global-other.cfg"}}},
      {"GIT_CONFIG_GLOBAL empty: no global configuration",
       {{"HOME", r + "/home"}, {"XDG_CONFIG_HOME", r + "/xdg"}, {"GIT_CONFIG_GLOBAL", ""}}},
      {"GIT_CONFIG_GLOBAL names a missing file",
       {{"HOME", r + "/home"}, {"XDG_CONFIG_HOME", r + "/xdg"},
        {"GIT_CONFIG_GLOBAL", r + "/missing.cfg"}}},
      {"~/.gitconfig wins over the XDG config",
       {{"HOME", r + "/home"}, {"XDG_CONFIG_HOME", r + "/xdg"}, {"GIT_CONFIG_GLOBAL", "-"}}},
      {"XDG config alone",
       {{"HOME", r + "/bare-home"}, {"XDG_CONFIG_HOME", r + "/xdg"}, {"GIT_CONFIG_GLOBAL", "-"}}},
      {"~/.config/git/config without XDG_CONFIG_HOME",
       {{"HOME", r + "/bare-home"}, {"XDG_CONFIG_HOME", "-"}, {"GIT_CONFIG_GLOBAL", "-"}}},
  };
  // setenv and unsetenv change the whole test process, so the three variables are remembered here
  // and put back after the loop.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL"}) {
    const char* v = std::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::set<std::string> answers;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every setting is made twice: in this process, where build_global reads it, and on the
    // command line, where git receives it. Both must describe the same environment or the
    // comparison means nothing.
    std::string env = "GIT_CONFIG_NOSYSTEM=1 ";
    std::string unset;
    for (const auto& [name, value] : c.env) {
      if (value == "-") {
        ::unsetenv(name);
        // A variable to be left out is removed with `env -u`, because passing it as empty would
        // mean something else for GIT_CONFIG_GLOBAL.
        unset += std::string(" -u ") + name;
      } else {
        ::setenv(name, value.c_str(), 1);
        env += std::string(name) + "='" + value + "' ";
      }
    }
    const fs::path repo = root_ / ("g" + std::to_string(round++));
    fs::create_directories(repo);
    std::string input;
    for (const auto& f : files) {
      std::ofstream(repo / f) << "x";
      // Newlines suffice as separators because -z is not given and the names contain no special
      // characters.
      input += f + "\n";
    }
    std::ofstream(root_ / "in", std::ios::binary) << input;
    const std::string cmd = "cd '" + repo.string() + "' && env" + unset + " " + env +
                            "git init -q . && env" + unset + " " + env +
                            "git check-ignore --no-index --stdin < '" + r + "/in' > '" + r +
                            "/out'";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << cmd;
    // Without -v git prints just the ignored paths, one per line in input order. The loop below
    // builds `ours` in that order and form, so the two texts can be compared directly.
    std::string git_ignored = read_file(root_ / "out");

    const Gitignore g = GitignoreBuilder::build_global(repo);
    std::string ours;
    for (const auto& f : files) {
      // Passes an absolute path, which works because the global set is rooted at this repository
      // and strips that prefix.
      if (g.matched((repo / f).string(), false).is_ignore()) ours += f + "\n";
    }
    EXPECT_EQ(ours, git_ignored);
    // Collects git's own answers, so the final check shows that the environments really led git to
    // different files.
    answers.insert(git_ignored);
  }
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // git chose among all three configured files and the default one.
  EXPECT_EQ(answers, (std::set<std::string>{"a.one\n", "a.two\n", "a.three\n", "a.def\n"}));
}

}  // namespace
}  // namespace zorvid_core
