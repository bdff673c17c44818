/*
 * Checks glob compiling and matching in three layers. Fixed tables pin the syntax, the error texts
 * and the shape given to each kind of pattern. A random test then compares Glob with a naive
 * matcher that reads tokens from reference() and backtracks in ref_match(). A second one compares
 * GlobSet with its own globs asked one at a time, so the reference vouches for Glob and Glob
 * vouches for the set. The generators have fixed seeds, so a failing round comes up again on the
 * next run with the same standard library.
 */
#include "discovery/glob.h"

#include <gtest/gtest.h>

#include <random>

namespace zorvid_core {
namespace {

// A pattern that does not compile is recorded with EXPECT, which lets the test go on, so the empty
// glob is returned in its place and the failed result is never dereferenced.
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
    // Rows that leave this out are matched with case respected.
    bool case_insensitive = false;
  };
  const Case cases[] = {
      // Literals and the file-type forms.
      {"Makefile", "Makefile", true},
      {"Makefile", "makefile", false},
      {"Makefile", "makefile", true, true},
      {"CMakeLists.txt", "CMakeLists.txt", true},
      {"CMakeLists.txt", "CMakeLists.txtx", false},
      {"CMakeLists.txt", "cmakelists.TXT", true, true},  // folded keys longer than 8 bytes
      {"CMakeLists.txt", "cmakelists.TXX", false, true},
      {"*.Markdown", "x.MARKDOWN", true, true},
      {"*.tar.GZ", "A.TAR.gz", true, true},
      {"**/Gen/*.TMP", "a/gen/b/x.tmp", false, true},
      {"**/Gen/*.TMP", "a/gen/x.tmp", true, true},
      {"**/gen/*.tmp", "a/gen/x.tmp", true},
      {"**/gen/*.tmp", "a/gen/b/x.tmp", false},
      {"**/gen/*.tmp", "a/xgen/x.tmp", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "ac", false},
      {"a*bb*c", "abbc", true},
      {"a*bb*c", "abc", false},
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
    // Names the row in a failure message, which would otherwise show only two booleans.
    SCOPED_TRACE(std::string(c.glob) + " vs " + c.text);
    const Glob g = must_compile(c.glob, c.case_insensitive);
    EXPECT_EQ(g.matches(c.text), c.match);
    // A set of one glob answers the same through its fast paths.
    GlobSet set(std::vector<Glob>{g});
    EXPECT_EQ(set.is_match(c.text), c.match);
  }
}

// A "]" right after "[!" is a member, so "x[!]" still lacks its closing bracket; likewise the ":]"
// in "[[:alpha:]" ends only the name. "[a\" has both an open class and a trailing backslash, and
// the open class is what gets reported.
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
    // ASSERT, because error() is read next and there is none when the glob compiled.
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().display(), c.error);
  }
}

// "*.tar.gz" is a Suffix and not an Extension, since the last extension of x.tar.gz is only "gz"
// and a lookup by extension could not find "tar.gz". An escaped star is plain text, so "a\*b"
// stays a Literal whose literal() has lost the backslash.
TEST(Glob, ShapesPickTheFastPaths) {
  struct Case {
    const char* glob;
    Glob::Shape shape;
    const char* literal;
  };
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
    // Both comparisons have a string object on one side, so they compare characters and not
    // pointers. Only "MAIN.RS" and "*.RS" ignore case.
    globs.push_back(must_compile(p, std::string_view(p) == "MAIN.RS" || p == std::string("*.RS")));
  }
  const GlobSet set(std::move(globs));
  EXPECT_EQ(set.matches("main.rs"), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // "*" is index 4 and the case-ignoring "*.RS" is 6; the two "*.rs" globs at 0 and 7 respect case
  // and stay out.
  EXPECT_EQ(set.matches("x.RS"), (std::vector<std::size_t>{4, 6}));
  EXPECT_EQ(set.matches("dir/main.rs"), (std::vector<std::size_t>{}));
  EXPECT_EQ(set.last_match("main.rs"), 7U);
  // "*.[rs]s" (2), "*" (4) and "m*" (5) match here, so 5 is the highest.
  EXPECT_EQ(set.last_match("mod.ss"), 5U);
  EXPECT_EQ(set.last_match("dir/x"), std::nullopt);
  EXPECT_FALSE(GlobSet().is_match("x"));
}

// The glob's meaning spelled out: "*" is any run without "/", "?" one byte other than "/", a
// boundary "**" any text, and "**/" either nothing or any text ending in "/". A naive
// backtracking over that reading is the oracle; the matcher's pruning must never change an
// answer.
struct RefToken {
  char kind;        // 'l' literal byte, '?', '*', 'A' any text, 'D' nothing or text ending in "/"
  std::string set;  // kind '[': the members (the tests use plain sets such as [ab])
  // Set for kind 'l' only.
  char c = 0;
};

std::vector<RefToken> reference(std::string_view glob) {
  std::vector<RefToken> out;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '*') {
      std::size_t j = i;
      while (j < glob.size() && glob[j] == '*') ++j;
      const bool before = i == 0 || glob[i - 1] == '/';
      const bool after = j == glob.size() || glob[j] == '/';
      if (j - i >= 2 && before && after) {
        out.push_back({j < glob.size() ? 'D' : 'A', "", 0});
        if (j < glob.size()) ++j;  // "**/" takes its "/" along
      } else {
        out.push_back({'*', "", 0});
      }
      // The loop's own ++i then lands on j, the first character not yet read.
      i = j - 1;
    } else if (c == '?') {
      out.push_back({'?', "", 0});
    } else if (c == '[') {
      const std::size_t close = glob.find(']', i);
      out.push_back({'[', std::string(glob.substr(i + 1, close - i - 1)), 0});
      i = close;
    } else {
      out.push_back({'l', "", c});
    }
  }
  return out;
}

// Folds ASCII letters only, whatever the locale: 'A' is 65 and becomes 97, 'a'. Other bytes come
// back unchanged.
char fold_for_test(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether the tokens from pi on match the text from ti on, right up to its end. Each call moves
// one token forward, so the depth is bounded by the pattern, but several stars multiply the work.
// That is affordable only because the random patterns have at most 7 pieces and the texts at most
// 8 bytes.
bool ref_match(const std::vector<RefToken>& p, std::size_t pi, std::string_view t, std::size_t ti,
               bool ci) {
  if (pi == p.size()) return ti == t.size();
  const RefToken& tok = p[pi];
  auto same = [&](char a, char b) { return ci ? fold_for_test(a) == fold_for_test(b) : a == b; };
  switch (tok.kind) {
    case 'l':
      return ti < t.size() && same(t[ti], tok.c) && ref_match(p, pi + 1, t, ti + 1, ci);
    case '?':
      return ti < t.size() && t[ti] != '/' && ref_match(p, pi + 1, t, ti + 1, ci);
    case '[': {
      // Tested before the members, so a class could not match "/" even if it listed it.
      if (ti >= t.size() || t[ti] == '/') return false;
      bool in = false;
      for (char m : tok.set) in = in || same(m, t[ti]);
      return in && ref_match(p, pi + 1, t, ti + 1, ci);
    }
    case '*':
      for (std::size_t end = ti; end <= t.size(); ++end) {
        if (ref_match(p, pi + 1, t, end, ci)) return true;
        if (end < t.size() && t[end] == '/') return false;
      }
      return false;
    case 'A':
      // Runs up to and including t.size(), so the token can also take the whole remaining text or
      // none of it.
      for (std::size_t end = ti; end <= t.size(); ++end) {
        if (ref_match(p, pi + 1, t, end, ci)) return true;
      }
      return false;
    default:  // 'D'
      if (ref_match(p, pi + 1, t, ti, ci)) return true;
      for (std::size_t end = ti; end < t.size(); ++end) {
        if (t[end] == '/' && ref_match(p, pi + 1, t, end + 1, ci)) return true;
      }
      return false;
  }
}

TEST(Glob, AgreesWithTheReferenceOnRandomPatterns) {
  std::mt19937 rng(7);
  // Few symbols make matches and near misses frequent. "[ab]" is a single piece, so every pattern
  // compiles and suits reference(); "**" arises when two stars are drawn in a row.
  const std::string pattern_alphabet[] = {"a", "b", "/", "*", "?", ".", "[ab]", "B"};
  const std::string text_alphabet[] = {"a", "b", "/", ".", "A", "B"};
  auto pick = [&](const auto& alphabet) {
    // The distribution includes its upper bound, hence the - 1.
    return alphabet[std::uniform_int_distribution<std::size_t>(0, std::size(alphabet) - 1)(rng)];
  };
  for (int round = 0; round < 3000; ++round) {
    std::string pattern, text;
    const int plen = std::uniform_int_distribution<int>(0, 7)(rng);
    for (int k = 0; k < plen; ++k) pattern += pick(pattern_alphabet);
    // Rounds 0, 3, 6 and so on ignore case.
    const bool ci = round % 3 == 0;
    const std::vector<RefToken> ref = reference(pattern);
    const Glob g = must_compile(pattern, ci);
    const GlobSet set(std::vector<Glob>{g});
    for (int t = 0; t < 20; ++t) {
      text.clear();
      const int tlen = std::uniform_int_distribution<int>(0, 8)(rng);
      for (int k = 0; k < tlen; ++k) text += pick(text_alphabet);
      ASSERT_EQ(g.matches(text), ref_match(ref, 0, text, 0, ci))
          << "glob " << pattern << " text " << text << (ci ? " ignoring case" : "");
      // By now g has agreed with the reference on this text, so a difference here points to the
      // set.
      ASSERT_EQ(set.is_match(text), g.matches(text)) << "glob " << pattern << " text " << text;
    }
  }
}

TEST(GlobSet, AgreesWithEachGlobOnRandomSets) {
  // The set files globs under literal, extension, tail and prefix keys; whatever it files
  // where, its answers must equal asking every glob one by one.
  std::mt19937 rng(11);
  // The pieces join into globs of different shapes: "*" with ".c" gives an extension, "*" with
  // "abcde.t" a glob whose ending is longer than the 4 bytes of a tail key, so finding the key
  // does not yet prove a match.
  const std::vector<std::string> pieces = {"a",    "B",  ".",   "/",  "*",       "**",  "?",
                                           "[ab]", ".c", "x.C", "cc", "abcde.t", "[!/]"};
  const std::vector<std::string> text_pieces = {"a", "b", "B",  ".",       "/",      "c",
                                                "C", "x", ".c", "abcde.t", "ABCDE.T"};
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  // Reused for all texts, so indices left over from an earlier call would show up as a mismatch.
  std::vector<std::size_t> got;
  for (int round = 0; round < 200; ++round) {
    std::vector<Glob> globs;
    for (int g = 0; g < 24; ++g) {
      std::string p;
      const int n = std::uniform_int_distribution<int>(1, 4)(rng);
      for (int k = 0; k < n; ++k) p += pick(pieces);
      // About one glob in three ignores case, which puts exact and folded keys side by side in one
      // set.
      globs.push_back(must_compile(p, rng() % 3 == 0));
    }
    const GlobSet set(globs);
    for (int t = 0; t < 40; ++t) {
      std::string text;
      const int n = std::uniform_int_distribution<int>(0, 5)(rng);
      for (int k = 0; k < n; ++k) text += pick(text_pieces);
      std::vector<std::size_t> want;
      for (std::size_t i = 0; i < globs.size(); ++i) {
        // Collected in ascending order, the order matches() promises, so want.back() is also the
        // answer expected from last_match().
        if (globs[i].matches(text)) want.push_back(i);
      }
      set.matches(text, got);
      ASSERT_EQ(got, want) << "text " << text;
      ASSERT_EQ(set.last_match(text),
                want.empty() ? std::nullopt : std::optional<std::size_t>(want.back()))
          << "text " << text;
    }
  }
}

}  // namespace
}  // namespace zorvid_core
