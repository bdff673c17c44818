/*
 * Checks glob matching in two ways: fixed tables of expected answers, and random patterns compared
 * with an equivalent regular expression. Patterns that should compile go through one helper, and
 * the resulting Glob is asked directly and also through a GlobSet, because the set has fast paths
 * that could disagree with the plain matcher. Further tables pin the compile error texts and the
 * shape and literal that a pattern is classified into. A set of several globs is checked for the
 * indices it reports, which follow insertion order.
 */
#include "glob.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace zorvid_core {
namespace {

// Compiles a pattern that the caller expects to be valid. A fatal assertion cannot be used in a
// function that returns a value, so a failure is recorded with its error text and the empty glob
// is returned, which lets the calling test go on to its remaining rows.
Glob must_compile(std::string_view pattern, bool case_insensitive = false) {
  auto g = Glob::compile(pattern, GlobOptions{case_insensitive});
  EXPECT_TRUE(g) << pattern << ": " << (g ? "" : g.error().display());
  return g ? *g : *Glob::compile("");
}

TEST(Glob, MatchTable) {
  struct Case {
    const char* glob;
    const char* text;
    bool match;
    // The default lets rows with three values mean case-sensitive matching; a fourth value of true
    // turns folding on.
    bool case_insensitive = false;
  };
  // Rows often come in pairs that pin one rule from both sides. In `[a-c-e]` the second dash
  // follows a finished range and so is a plain member: "-" matches, while "d" does not, as it
  // would if c-e were read as a range.
  const Case cases[] = {
      // Literals and the file-type forms.
      {"Makefile", "Makefile", true},
      {"Makefile", "makefile", false},
      {"Makefile", "makefile", true, true},
      {"CMakeLists.txt", "CMakeLists.txt", true},
      {"CMakeLists.txt", "CMakeLists.txtx", false},
      {"*.rs", "main.rs", true},
      {"*.rs", ".rs", true},
      {"*.rs", "main.rs.bak", false},
      {"*.rs", "src/main.rs", false},
      {"*.rs", "MAIN.RS", true, true},
      {"*.tar.gz", "x.tar.gz", true},
      {"*.tar.gz", "x.gz", false},
      {"*.[ch]", "a.c", true},
      {"*.[ch]", "a.h", true},
      {"*.[ch]", "a.o", false},
      {"*.[chH].in", "x.H.in", true},
      {"*.[0-9][cEFMmpSx]", "ls.1x", true},
      {"*.[0-9][cEFMmpSx]", "ls.xx", false},
      {"[Gg][Nn][Uu]makefile", "GNUmakefile", true},
      {"[Mm]akefile", "makefile", true},
      {"Makefile.*", "Makefile.am", true},
      {"Makefile.*", "Makefile.d/x", false},
      {"README*", "README.md", true},
      {"*README", "XREADME", true},
      {"*Dockerfile*", "prod.Dockerfile.j2", true},
      {"*~", "notes.txt~", true},
      // Stars stay within one component.
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "ax/b", false},
      {"*", "", true},
      {"*", "a/b", false},
      {"a/*", "a/b", true},
      {"a/*", "a/b/c", false},
      {"*/b", "a/b", true},
      {"*/b", "b", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "ac", false},
      // "**" in every position.
      {"**", "a/b/c", true},
      {"**", "", true},
      {"**/b", "b", true},
      {"**/b", "a/b", true},
      {"**/b", "a/x/b", true},
      {"**/b", "ab", false},
      {"a/**", "a/b/c", true},
      {"a/**", "a/", true},
      {"a/**", "a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a**b", "axxb", true},  // not at a boundary: a plain star
      {"a**b", "ax/xb", false},
      {"**a", "xa", true},
      {"**a", "x/a", false},
      {"a/**b", "a/xb", true},
      {"a/**b", "a/x/b", false},
      {"**/*.c", "src/deep/x.c", true},
      {"**/*.c", "x.c", true},
      {"a/**/**/b", "a/b", true},
      {"a/**/**/b", "a/x/y/z/b", true},
      // Classes.
      {"[abc]", "b", true},
      {"[!abc]", "b", false},
      {"[!abc]", "d", true},
      {"[^abc]", "d", true},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[c-a]", "b", false},
      {"[]a]", "]", true},
      {"[]a]", "a", true},
      {"[!]a]", "b", true},
      {"[!]a]", "]", false},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[a-c-e]", "-", true},
      {"[a-c-e]", "d", false},
      {"[\\]]", "]", true},
      {"[a\\-c]", "b", false},
      {"[a\\-c]", "-", true},
      {"[!a]", "/", false},
      {"[/]", "/", false},
      {"[[:alpha:]]", "q", true},
      {"[[:alpha:]]", "1", false},
      {"[[:digit:]x]", "x", true},
      {"[[:digit:][:upper:]]", "Q", true},
      {"[[:upper:]]", "q", true, true},
      {"[[:space:]]", "\t", true},
      {"[[:punct:]]", "!", true},
      {"[[:xdigit:]]", "F", true},
      {"[[:alpha]", ":", true},  // no ":]": a plain "[" among the members
      {"[[:alpha]", "[", true},
      {"[A-Z]", "q", true, true},
      {"[a-z]", "Q", true, true},
      {"[!a]", "A", false, true},
      // Escapes.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?", "?", true},
      {"a\\ b", "a b", true},
      {"\\[a]", "[a]", true},
      {"\\!x", "!x", true},
      {"\\#x", "#x", true},
      // Bytes above ASCII are compared as bytes.
      {"caf\xc3\xa9", "caf\xc3\xa9", true},
      {"caf?", "caf\xc3\xa9", false},
      {"caf??", "caf\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(std::string(c.glob) + " vs " + c.text);
    const Glob g = must_compile(c.glob, c.case_insensitive);
    EXPECT_EQ(g.matches(c.text), c.match);
    // A set of one glob answers the same through its fast paths.
    GlobSet set(std::vector<Glob>{g});
    // Compared with the table and not with g.matches, so a row fails here even if the glob and the
    // set are wrong in the same way.
    EXPECT_EQ(set.is_match(c.text), c.match);
  }
}

TEST(Glob, CompileErrors) {
  struct Case {
    const char* glob;
    const char* error;
  };
  const Case cases[] = {
      {"[a", "invalid glob `[a`: unclosed character class"},
      {"x[!]", "invalid glob `x[!]`: unclosed character class"},
      {"[a\\", "invalid glob `[a\\`: unclosed character class"},
      {"[[:alpha:]", "invalid glob `[[:alpha:]`: unclosed character class"},
      {"[[:nope:]]", "invalid glob `[[:nope:]]`: unknown character class name"},
      {"a\\", "invalid glob `a\\`: a backslash at the end escapes nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob);
    auto g = Glob::compile(c.glob);
    // Must be fatal: error() may be read only when compilation failed. It ends the whole test, so
    // later rows are not tried.
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().display(), c.error);
  }
}

TEST(Glob, ShapesPickTheFastPaths) {
  struct Case {
    const char* glob;
    Glob::Shape shape;
    const char* literal;
  };
  // The literal is the text left to compare once the shape is known, with escapes resolved: `a\*b`
  // gives "a*b". An Extension drops the dot ("rs"), while a Suffix keeps it (".tar.gz"), and
  // General leaves the literal empty.
  const Case cases[] = {
      {"Makefile", Glob::Shape::Literal, "Makefile"},
      {"a\\*b", Glob::Shape::Literal, "a*b"},
      {"*.rs", Glob::Shape::Extension, "rs"},
      {"*.tar.gz", Glob::Shape::Suffix, ".tar.gz"},
      {"*~", Glob::Shape::Suffix, "~"},
      {"Makefile.*", Glob::Shape::Prefix, "Makefile."},
      {"*.[ch]", Glob::Shape::General, ""},
      {"**.rs", Glob::Shape::Extension, "rs"},  // "**" not at a boundary is one star
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob);
    const Glob g = must_compile(c.glob);
    EXPECT_EQ(g.shape(), c.shape);
    EXPECT_EQ(g.literal(), c.literal);
  }
}

TEST(GlobSet, ReportsEveryMatchInOrder) {
  std::vector<Glob> globs;
  for (const char* p : {"*.rs", "main.rs", "*.[rs]s", "MAIN.RS", "*", "m*", "*.RS", "*.rs"}) {
    // Both comparisons go through a string type so that they compare text, not pointers. Just the
    // two upper-case patterns, at indices 3 and 6, ignore case.
    globs.push_back(must_compile(p, std::string_view(p) == "MAIN.RS" || p == std::string("*.RS")));
  }
  const GlobSet set(std::move(globs));
  // The duplicate `*.rs` is reported under both of its indices, 0 and 7, so equal globs must not
  // be merged into one result.
  EXPECT_EQ(set.matches("main.rs"), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Index 4 is `*` and index 6 is the case-insensitive `*.RS`; the case-sensitive `*.rs` at 0 and
  // 7 must stay out.
  EXPECT_EQ(set.matches("x.RS"), (std::vector<std::size_t>{4, 6}));
  EXPECT_EQ(set.matches("dir/main.rs"), (std::vector<std::size_t>{}));
  EXPECT_EQ(set.last_match("main.rs"), 7U);
  // Indices 2, 4 and 5 match "mod.ss", through `*.[rs]s`, `*` and `m*`, and the highest one is the
  // answer.
  EXPECT_EQ(set.last_match("mod.ss"), 5U);
  EXPECT_EQ(set.last_match("dir/x"), std::nullopt);
  EXPECT_FALSE(GlobSet().is_match("x"));
}

// The glob's meaning written as a regular expression: "*" is [^/]*, "?" is [^/], a boundary
// "**" is .*, and "**/" is (.*/)?. The matcher's pruning must never change an answer.
std::string to_regex(std::string_view glob) {
  std::string re;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '*') {
      // After the loop, j is one past the run of stars, so a run of three or more is handled like
      // two.
      std::size_t j = i;
      while (j < glob.size() && glob[j] == '*') ++j;
      const bool before = i == 0 || glob[i - 1] == '/';
      const bool after = j == glob.size() || glob[j] == '/';
      if (j - i >= 2 && before && after) {
        if (j < glob.size()) {
          re += "(.*/)?";
          ++j;
        } else {
          re += ".*";
        }
      } else {
        re += "[^/]*";
      }
      // The loop's own increment then lands on j, the first character not yet translated.
      i = j - 1;
    } else if (c == '?') {
      re += "[^/]";
    } else {
      // Enough for the random alphabet below, where the dot is the one remaining character special
      // to a regex. Adding brackets or backslashes to that alphabet would need a translation here
      // first.
      if (c == '.' || c == '/') re += '\\';
      re += c;
    }
  }
  return re;
}

TEST(Glob, AgreesWithRegexOnRandomPatterns) {
  // The fixed seed repeats the same sequence on each run, so a failing pattern comes up again with
  // the same standard library.
  std::mt19937 rng(7);
  const char pattern_alphabet[] = {'a', 'b', '/', '*', '?', '.'};
  const char text_alphabet[] = {'a', 'b', '/', '.'};
  // Takes the array by reference, because std::size needs its real length. The distribution
  // includes both ends, hence the minus one.
  auto pick = [&](const auto& alphabet) {
    return alphabet[std::uniform_int_distribution<std::size_t>(0, std::size(alphabet) - 1)(rng)];
  };
  for (int round = 0; round < 3000; ++round) {
    std::string pattern, text;
    // Length zero is included: the empty pattern gives an empty regex, which matches just the
    // empty text.
    const int plen = std::uniform_int_distribution<int>(0, 7)(rng);
    for (int k = 0; k < plen; ++k) pattern += pick(pattern_alphabet);
    // Built once per pattern and reused for its 20 texts, as constructing a regex is costly.
    const std::regex re(to_regex(pattern));
    const Glob g = must_compile(pattern);
    const GlobSet set(std::vector<Glob>{g});
    for (int t = 0; t < 20; ++t) {
      text.clear();
      const int tlen = std::uniform_int_distribution<int>(0, 8)(rng);
      for (int k = 0; k < tlen; ++k) text += pick(text_alphabet);
      // regex_match requires the whole text to match, as a glob does; a search would also accept a
      // match inside a longer text.
      ASSERT_EQ(g.matches(text), std::regex_match(text, re))
          << "glob " << pattern << " text " << text << " regex " << to_regex(pattern);
      ASSERT_EQ(set.is_match(text), g.matches(text)) << "glob " << pattern << " text " << text;
    }
  }
}

}  // namespace
}  // namespace zorvid_core
