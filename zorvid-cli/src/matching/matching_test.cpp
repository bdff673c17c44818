/*
 * Checks the matcher from the joined pattern text through building, weighing, searching and
 * replacing, down to the pattern rewrite and the step to the next character. Tables of cases run
 * through opts and build to a matcher, and show prints its spans as one string, so a single
 * comparison covers their number, order and place. Offsets count bytes, so "é" takes two. The
 * Differential tests hold no expected spans: they set one engine against the other, or the literal
 * path against the engine, on the same texts. Each test builds its own matchers, so the tests
 * share no state and may run in any order.
 */
#include "matching/matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "matching/pattern_translate.h"
#include "text/encoding.h"

namespace zorvid::matching {
namespace {

// Everything but the engine keeps its default; a test that needs more changes the returned copy.
MatcherOptions opts(Engine engine = Engine::Auto) {
  MatcherOptions o;
  o.engine = engine;
  return o;
}

// For patterns that have to build; tests that expect a refusal call build_search_matcher
// themselves. The result is moved out because a SearchMatcher can be moved but not copied.
SearchMatcher build(const std::vector<std::string>& patterns, const MatcherOptions& o) {
  auto m = build_search_matcher(patterns, o);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return std::move(*m);
}

// A failed search is recorded as a test failure and then reads as no spans, so the caller's
// comparison still runs. Tests that expect the search itself to fail call find_spans directly.
// EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one.
std::vector<Span> spans(const SearchMatcher& m, std::string_view text) {
  auto s = m.find_spans(text);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : std::vector<Span>{};
}

// The spans {1,3} and {4,6} become "(1,3)(4,6)", and no match at all becomes the empty string.
std::string show(const std::vector<Span>& spans) {
  std::string out;
  for (const Span& s : spans)
    out += "(" + std::to_string(s.start) + "," + std::to_string(s.end) + ")";
  return out;
}

TEST(CombinePatterns, WrapsEscapesAndJoins) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    // In the order of the assignments below: fixed_strings, word_regexp, line_regexp.
    bool fixed, word, line;
    const char* expected;
  };
  // Each pattern is escaped and wrapped before the join, so with word_regexp "a" and "b" carry
  // their own \b pairs instead of sharing one. In a join each pattern also gets a group of its
  // own, "(?:x)", which keeps its flags and alternations to itself; a single pattern needs none
  // and stays "a.b". The escaping row ends in " z" to show that a space and a letter stay as they
  // are.
  const Case cases[] = {
      {"single pattern is not wrapped", {"a.b"}, false, false, false, "a.b"},
      {"two patterns", {"x", "y"}, false, false, false, "(?:(?:x)|(?:y))"},
      {"word wrapping per pattern",
       {"a", "b"},
       false,
       true,
       false,
       "(?:(?:\\b(?:a)\\b)|(?:\\b(?:b)\\b))"},
      {"line wins over word", {"a"}, false, true, true, "^(?:a)$"},
      {"fixed and line", {"a.b"}, true, false, true, "^(?:a\\.b)$"},
      {"fixed escapes every meta character",
       {"\\.+*?()|[]{}^$#&-~ z"},
       true,
       false,
       false,
       "\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$\\#\\&\\-\\~ z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatcherOptions o;
    o.fixed_strings = c.fixed;
    o.word_regexp = c.word;
    o.line_regexp = c.line;
    EXPECT_EQ(combine_patterns(c.patterns, o), c.expected);
  }
}

TEST(BuildSearchMatcher, JoinedPatternsStayApart) {
  MatcherOptions o;
  // A trailing inline flag of one pattern must not reach the next one.
  auto m = build_search_matcher({"foo(?i)", "bar"}, o);
  // gtest evaluates the text after << only when the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(m) << m.error().message();
  // The joined text is "(?:(?:foo(?i))|(?:bar))": the flag ends with the group around its own
  // pattern. value_or supplies the wrong answer when the search fails, false where a match is due
  // and true where none is, so an error cannot pass for a result.
  EXPECT_TRUE(m->is_match("bar").value_or(false));
  EXPECT_FALSE(m->is_match("BAR").value_or(true));
  // Halves of a group do not splice into one valid pattern, on either engine.
  for (Engine engine : {Engine::Default, Engine::Auto, Engine::Pcre2}) {
    o.engine = engine;
    // Wrapped and joined, these halves read "(?:(?:a))|(?:(b))", whose parentheses balance.
    // Parsing the joined text alone would therefore accept them; the refusal depends on each
    // pattern being judged by itself.
    auto spliced = build_search_matcher({"a)", "(b"}, o);
    ASSERT_FALSE(spliced);
    EXPECT_THAT(spliced.error().message(), ::testing::StartsWith("regex error: "));
  }
}

TEST(BuildSearchMatcher, ErrorTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    Engine engine;
    bool fixed;
    // When absent, the default limit of MatcherOptions stays in force.
    std::optional<std::uint64_t> size_limit;
    const char* error;
  };
  // Offsets count in the pattern as the user wrote it: in "\w(" the open group is at 2, however
  // long the engine's spelling of \w may be. In the nesting row the parentheses stand at 0 to 250,
  // so the one at 250 is the 251st and the first past the limit of 250. A size limit is final even
  // under Auto: its text names no fall-back, unlike the syntax error of "a(", which reports both
  // engines.
  const Case cases[] = {
      {"default engine refuses look-behind",
       {"(?<=a)b"},
       Engine::Default,
       false,
       {},
       "regex error: invalid or unsupported group syntax (?< at offset 0"},
      {"linear syntax error",
       {"a("},
       Engine::Default,
       false,
       {},
       "regex error: missing ) to close the group at offset 1"},
      {"error points into the pattern as written",
       {"\\w("},
       Engine::Default,
       false,
       {},
       "regex error: missing ) to close the group at offset 2"},
      {"both engines refuse under auto",
       {"a("},
       Engine::Auto,
       false,
       {},
       "regex error: missing ) to close the group at offset 1; PCRE-style fallback failed: "
       "missing closing parenthesis at "
       "offset 2"},
      {"pcre2 refuses",
       {"(?<=a+)b"},
       Engine::Pcre2,
       false,
       {},
       "regex error: PCRE-style engine rejected the pattern: lookbehind assertion is not fixed "
       "length at offset 0"},
      {"size limit even under auto",
       {"\\pL{100}"},
       Engine::Auto,
       false,
       1000,
       "regex error: Compiled regex exceeds size limit of 1000 bytes."},
      {"size limit on a plain literal",
       {"abc"},
       Engine::Auto,
       true,
       10,
       "regex error: Compiled regex exceeds size limit of 10 bytes."},
      {"nesting beyond the limit",
       {std::string(251, '(') + std::string(251, ')')},
       Engine::Default,
       false,
       {},
       "regex error: nesting limit of 250 exceeded at offset 250"},
  };
  for (const Case& c : cases) {
    // The multiline flag must change neither the wording nor the offsets, so a prefix added for it
    // may not shift them.
    for (bool multiline : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (multiline ? " multiline" : ""));
      MatcherOptions o = opts(c.engine);
      o.fixed_strings = c.fixed;
      o.regex_size_limit = c.size_limit;
      o.multiline = multiline;
      auto m = build_search_matcher(c.patterns, o);
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.error);
    }
  }
}

TEST(BuildSearchMatcher, FixedStringsNeverFallBack) {
  // Escaped text is always valid for the linear-time engine, so refusal needs a limit; the
  // error must not mention the backtracking engine.
  MatcherOptions o = opts(Engine::Auto);
  o.fixed_strings = true;
  auto m = build_search_matcher({"a+b"}, o);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind(), SearchMatcher::Kind::Linear);
  // Read as an expression, "a+b" would match "aab" at (0,3). The single span at 4 shows that the
  // plus sign was escaped.
  EXPECT_EQ(show(spans(*m, "aab a+b")), "(4,7)");
}

// The trial build tells a matcher that is slow to build from a quick one, in milliseconds, and
// refuses at once only what the real build refuses whatever the programs' size, with the same
// text: a pattern past its size limit is only slow to build, and the real build refuses it.
TEST(WeighSearchMatcher, TellsTheCostAndOnlyTheRealBuildsFaults) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    Engine engine;
    std::optional<std::uint64_t> size_limit;
    std::optional<CompileCost> cost;  // none: refused by both with `error`
    const char* error;                // of the real build; none when it builds
  };
  const char* const large = "\\w{30}\\w{30}";  // far past the trial's budget
  // One large pattern makes the whole matcher Large, even beside "hello". The backtracking rows
  // are Large as well, because the cost counts the linear-time programs built for such a matcher
  // too. The last two rows part the cost from the limit: \w{100} exceeds both the trial's 65536
  // bytes and its own 100000, while \w fits the trial and is Small although the real build refuses
  // it at 1000.
  const Case cases[] = {
      {"literal", {"hello"}, Engine::Auto, {}, CompileCost::Small, nullptr},
      {"small expression", {"fo+\\d{1,3}ba[rz]\\b"}, Engine::Auto, {}, CompileCost::Small, nullptr},
      {"unicode class", {"\\w+"}, Engine::Default, {}, CompileCost::Small, nullptr},
      {"large expression", {large}, Engine::Auto, {}, CompileCost::Large, nullptr},
      {"large extra pattern", {"hello", large}, Engine::Default, {}, CompileCost::Large, nullptr},
      {"large scan of the backtracking engine",
       {std::string("(?<=x)") + large},
       Engine::Auto,
       {},
       CompileCost::Large,
       nullptr},
      {"large with the backtracking engine",
       {large},
       Engine::Pcre2,
       {},
       CompileCost::Large,
       nullptr},
      {"syntax",
       {"a("},
       Engine::Default,
       {},
       {},
       "regex error: missing ) to close the group at offset 1"},
      {"syntax under auto",
       {"a("},
       Engine::Auto,
       {},
       {},
       "regex error: missing ) to close the group at offset 1; PCRE-style fallback failed: "
       "missing closing parenthesis at offset 2"},
      {"past its own limit",
       {"\\w{100}"},
       Engine::Auto,
       100000,
       CompileCost::Large,
       "regex error: Compiled regex exceeds size limit of 100000 bytes."},
      {"past a limit below the trial's",
       {"\\w"},
       Engine::Auto,
       1000,
       CompileCost::Small,
       "regex error: Compiled regex exceeds size limit of 1000 bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatcherOptions o = opts(c.engine);
    o.regex_size_limit = c.size_limit;
    // Both calls get the same patterns and options, since a weighing speaks only for a build with
    // exactly these.
    const auto cost = weigh_search_matcher(c.patterns, o);
    const auto built = build_search_matcher(c.patterns, o);
    // The two outcomes are checked apart: a row with both a cost and an error is weighed
    // successfully and then refused by the real build. A row without a cost must fail in both,
    // with the same text.
    if (c.cost) {
      ASSERT_TRUE(cost) << cost.error().message();
      EXPECT_EQ(*cost, *c.cost);
    } else {
      ASSERT_FALSE(cost);
      EXPECT_EQ(cost.error().message(), c.error);
    }
    if (c.error != nullptr) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message(), c.error);
    } else {
      EXPECT_TRUE(built) << built.error().message();
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers run the trial several times slower; a trial that sat out the real build would
// still take seconds more than this.
constexpr auto kTrialBound = std::chrono::seconds(5);
#else
// One second leaves a busy machine room above the milliseconds of a trial.
constexpr auto kTrialBound = std::chrono::seconds(1);
#endif

// However slow the real build, the trial gives up within its budget: a pattern whose build
// takes seconds is weighed in milliseconds.
TEST(WeighSearchMatcher, GivesUpWithinItsBudget) {
  for (const Engine engine : {Engine::Auto, Engine::Pcre2}) {
    // A steady clock cannot jump when the system time is set. The time is taken right after the
    // call, before the checks, so that their work is not counted.
    const auto start = std::chrono::steady_clock::now();
    const auto cost = weigh_search_matcher({"\\w{1000}\\w{1000}"}, opts(engine));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(cost) << cost.error().message();
    EXPECT_EQ(*cost, CompileCost::Large);
    EXPECT_LT(took, kTrialBound) << to_string(engine);
  }
}

TEST(BuildSearchMatcher, FixedStringsMatchOnlyThemselves) {
  // Holds 19 bytes, the last of them a space; the spans expected below depend on that length.
  const std::string meta = "\\.+*?()|[]{}^$#&-~ ";
  for (Engine e : {Engine::Default, Engine::Pcre2}) {
    for (bool ci : {false, true}) {
      SCOPED_TRACE(std::string(to_string(e)) + (ci ? " ci" : ""));
      MatcherOptions o = opts(e);
      o.fixed_strings = true;
      o.case_insensitive = ci;
      auto m = build({meta, "a+b"}, o);
      // The text starts with "aab ", so the meta characters lie at 4 to 23 and, after one more
      // space, "a+b" at 24 to 27. No span covers "aab", which an unescaped "a+b" would match. Both
      // engines must agree, with and without case folding.
      EXPECT_EQ(show(spans(m, "aab " + meta + " a+b")), "(4,23)(24,27)");
    }
  }
}

TEST(BuildSearchMatcher, AutoFallsBackForLookAround) {
  auto m = build({"(?<=a)b"}, opts(Engine::Auto));
  EXPECT_EQ(m.kind(), SearchMatcher::Kind::Backtracking);
  // The b at 1 follows an a; the b at 3 follows a space and is left out. The look-behind is tested
  // but does not belong to the span.
  EXPECT_EQ(show(spans(m, "ab b")), "(1,2)");
  auto backref = build({"(\\w)\\1"}, opts(Engine::Auto));
  // In "abccd ee" the doubled letters are "cc" at 2 and "ee" at 6.
  EXPECT_EQ(show(spans(backref, "abccd ee")), "(2,4)(6,8)");
  // Auto falls back only when the linear-time engine refuses the pattern, so a plain repetition
  // stays Linear.
  EXPECT_EQ(build({"a+"}, opts(Engine::Auto)).kind(), SearchMatcher::Kind::Linear);
}

TEST(BuildSearchMatcher, BacktrackingFlags) {
  // Flags reach the backtracking engine as (?is:...).
  MatcherOptions o = opts(Engine::Pcre2);
  o.case_insensitive = true;
  o.multiline_dotall = true;
  auto m = build({"A.B"}, o);
  // Takes both flags at once: A and B have to fold to the small letters, and the dot has to cross
  // the line feed at 2.
  EXPECT_EQ(show(spans(m, "xa\nbx")), "(1,4)");
  // The options are reused, so case_insensitive is still on and "^B$" can find the small b. With
  // multiline, ^ and $ also hold at inner line ends, which puts the match at 2 to 3, right after
  // "a\n".
  o.multiline_dotall = false;
  o.multiline = true;
  auto lines = build({"^B$"}, o);
  EXPECT_EQ(show(spans(lines, "a\nb\nc")), "(2,3)");
}

TEST(BuildSearchMatcher, NamedGroups) {
  // The linear-time syntax names groups (?P<name>...); (?<name>...) goes to the backtracking
  // engine under "auto".
  struct Case {
    const char* pattern;
    Engine engine;
    SearchMatcher::Kind kind;
  };
  const Case cases[] = {
      {"(?P<y>\\d+)-(?P<m>\\d+)", Engine::Default, SearchMatcher::Kind::Linear},
      {"(?<y>\\d+)-(?P<m>\\d+)", Engine::Auto, SearchMatcher::Kind::Backtracking},
      {"(?<y>\\d+)-(?P<m>\\d+)", Engine::Pcre2, SearchMatcher::Kind::Backtracking},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto m = build({c.pattern}, opts(c.engine));
    EXPECT_EQ(m.kind(), c.kind);
    // Uses the braced and the bare form in one template. The groups y = "2024" and m = "05" come
    // out in swapped order, whichever engine captured them.
    auto out = m.expansions("2024-05", "${m}/$y");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].text, "05/2024");
  }
}

TEST(SearchMatcher, FindSpansEmptyMatches) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* expected;
  };
  // As visit_matches walks "baa" with "a*", it reports (0,0), finds the same empty match again,
  // steps to 1 and reports (1,3). The empty match at 3 touches the end of that one and is dropped.
  // With "|a" the empty alternative wins at 0, so the letter itself is never matched, and (1,1) is
  // reported because the last match ended at 0.
  const Case cases[] = {
      {"a*", "aaa", "(0,3)"},    {"x*", "ab", "(0,0)(1,1)(2,2)"}, {"a*", "baa", "(0,0)(1,3)"},
      {"|a", "a", "(0,0)(1,1)"}, {"x*", "é", "(0,0)(2,2)"},  // empty matches only on character
                                                             // boundaries
  };
  for (Engine e : {Engine::Default, Engine::Pcre2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(to_string(e)) + " " + c.pattern + " on " + c.text);
      EXPECT_EQ(show(spans(build({c.pattern}, opts(e)), c.text)), c.expected);
    }
  }
}

TEST(SearchMatcher, Expansions) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* text;
    const char* replacement;
    const char* expected;
  };
  // A bare name runs over letters, digits and underscores as far as it can: "$1x" asks for a group
  // "1x" and expands to nothing, while "${1}x" gives "ax". Unknown groups and groups that took no
  // part both leave nothing, so "$7|$99999999999" becomes "|", and the second number, too big for
  // 32 bits, must not be an error. A dollar without a name behind it is copied, as in "$-$".
  const Case cases[] = {
      {"numbers and dollar", "(a)(b)", "ab", "$2$1$$", "ba$"},
      {"braced number", "(a)(b)", "ab", "${1}x", "ax"},
      {"1x is a name that does not exist", "(a)(b)", "ab", "$1x", ""},
      {"whole match", "(a)(b)", "ab", "<$0>", "<ab>"},
      {"group that did not take part", "(a)|(b)", "b", "[$1]", "[]"},
      {"group number beyond the groups", "(a)", "a", "$7|$99999999999", "|"},
      {"dollar before other character", "a", "a", "$-$", "$-$"},
      {"unclosed brace is literal", "(a)", "a", "${1", "${1"},
      {"named group", "(?P<w>a)", "a", "${w}$w", "aa"},
  };
  for (Engine e : {Engine::Default, Engine::Pcre2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(to_string(e)) + " " + c.name);
      auto m = build({c.pattern}, opts(e));
      auto out = m.expansions(c.text, c.replacement);
      ASSERT_TRUE(out);
      ASSERT_EQ(out->size(), 1u);
      EXPECT_EQ((*out)[0].text, c.expected);
    }
  }
}

TEST(SearchMatcher, ReplaceAll) {
  for (Engine e : {Engine::Default, Engine::Pcre2}) {
    SCOPED_TRACE(std::string(to_string(e)));
    auto m = build({"X"}, opts(e));
    auto out = m.replace_all("aXbX", "--");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "a--b--");
    // The spans count in the new text, not in the old one. The second X stands at 3 in "aXbX", but
    // its replacement lies at 4 to 6 because the first one made the text a byte longer.
    EXPECT_EQ(show(out->spans), "(1,3)(4,6)");
    // Without a match the text comes back unchanged, as a success with no spans.
    auto none = m.replace_all("abc", "--");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->text, "abc");
    EXPECT_TRUE(none->spans.empty());
  }
}

TEST(SearchMatcher, UnicodeClasses) {
  struct Case {
    const char* name;
    const char* pattern;
    bool no_unicode;
    const char* text;
    const char* expected;
  };
  // In "éfoo foo" the é takes bytes 0 and 1, so the words begin at 2 and 6. With Unicode, é is a
  // word character and leaves no boundary before the first f: \b finds (6,9) and \B finds (2,5).
  // With no_unicode the é is no word character, and the boundary at 2 lets \b match (2,5).
  const Case cases[] = {
      {"\\w takes letters with accents", "\\w+", false, "é-x", "(0,2)(3,4)"},
      {"\\w takes combining marks", "\\w+", false, "e\xCC\x81!", "(0,3)"},
      {"\\d takes Arabic-Indic digits", "\\d", false, "\xD9\xA3", "(0,2)"},
      {"\\s takes ideographic space", "\\s", false, "a\xE3\x80\x80", "(1,4)"},
      {"\\W inside a class", "[\\W]", false, "é.", "(2,3)"},
      {"negated class of \\w", "[^\\w]+", false, "éa, b", "(3,5)"},
      {"\\b sees Unicode words", "\\bfo+\\b", false, "éfoo foo", "(6,9)"},
      {"\\B between Unicode letters", "\\Bfo+", false, "éfoo foo", "(2,5)"},
      {"no_unicode keeps ASCII \\w", "\\w+", true, "é-x", "(3,4)"},
      {"no_unicode keeps ASCII \\b", "\\bfo+\\b", true, "éfoo", "(2,5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatcherOptions o = opts(Engine::Default);
    o.no_unicode = c.no_unicode;
    EXPECT_EQ(show(spans(build({c.pattern}, o), c.text)), c.expected);
    // Rows with Unicode on must give the same spans on the backtracking engine.
    if (!c.no_unicode) {
      EXPECT_EQ(show(spans(build({c.pattern}, opts(Engine::Pcre2)), c.text)), c.expected);
    }
  }
}

// Without Unicode, -i and (?i) fold ASCII letters only, in both engines and in every part of
// a pattern that holds letters: U+212A KELVIN SIGN is not "k", U+017F LONG S is not "s".
TEST(SearchMatcher, NoUnicodeFoldsAsciiCaseOnly) {
  const std::string kelvin = "\xE2\x84\xAA";
  const std::string long_s = "\xC5\xBF";
  struct Case {
    const char* name;
    const char* pattern;
    bool dash_i;
    std::string text;
    bool matches;
  };
  // Folding has to reach letters in each form they can be written: plain, repeated, in a range, as
  // an escape, quoted and in a POSIX class. The range [Y-c] runs through Z, some punctuation and
  // a, so it has no small y of its own and takes it only by folding Y. A negated class works the
  // other way round: [^k] excludes K as well but keeps the KELVIN SIGN, which is no longer a case
  // of k. Switching i off for one group leaves the letters outside it folding.
  const Case cases[] = {
      {"literal, ASCII other case", "k", true, "K", true},
      {"literal, KELVIN SIGN", "k", true, kelvin, false},
      {"repetition, ASCII other case", "k+", true, "xKk", true},
      {"repetition, KELVIN SIGN", "k+", true, kelvin, false},
      {"LONG S", "s.", true, long_s + "x", false},
      {"class range, ASCII other case", "[j-l]", true, "K", true},
      {"class range, KELVIN SIGN", "[j-l]", true, kelvin, false},
      {"class range across the alphabet", "[Y-c]", true, "y", true},
      {"negated class excludes both cases", "^[^k]$", true, "K", false},
      {"negated class keeps KELVIN SIGN", "^[^k]$", true, kelvin, true},
      {"hexadecimal escape", "\\x6b", true, "K", true},
      {"hexadecimal escape in a class", "[\\x{6b}]", true, "K", true},
      {"quoted text", "\\Qk.\\E", true, "K.", true},
      {"quoted text stays literal", "\\Qk.\\E", true, "Kx", false},
      {"inline flag without -i", "(?i)k", false, "K", true},
      {"inline flag without -i, KELVIN SIGN", "(?i)k", false, kelvin, false},
      {"flag turned off in a group", "(?-i:k)x", true, "KX", false},
      {"flag turned off in a group, other letters fold", "(?-i:k)x", true, "kX", true},
      {"flags other than i stay", "(?s:k.)", true, "K\n", true},
      {"named group", "(?P<key>k)", true, "K", true},
      {"POSIX class of one case", "^[[:upper:]]+$", true, "kK", true},
      {"no -i stays case-sensitive", "k", false, "K", false},
  };
  for (Engine engine : {Engine::Default, Engine::Pcre2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (engine == Engine::Pcre2 ? " (pcre2)" : " (default)"));
      MatcherOptions o = opts(engine);
      o.no_unicode = true;
      o.case_insensitive = c.dash_i;
      auto m = build_search_matcher({c.pattern}, o);
      ASSERT_TRUE(m) << m.error().message();
      // A failed search yields the opposite of the expected answer, so it cannot pass.
      EXPECT_EQ(m->is_match(c.text).value_or(!c.matches), c.matches);
    }
  }
  // With Unicode the engines fold KELVIN SIGN as before.
  MatcherOptions unicode = opts(Engine::Default);
  unicode.case_insensitive = true;
  EXPECT_TRUE(build({"k+"}, unicode).is_match(kelvin).value_or(false));
}

TEST(SearchMatcher, UnicodeFlagScopesClasses) {
  // Neither engine knows the flag u; the linear-time syntax refuses it, and under "auto" the
  // backtracking engine gets it as the scope of the Unicode spelling of \w, \d, \s and \b.
  struct Case {
    const char* pattern;
    const char* text;
    const char* expected;
  };
  // In "éaé" the ASCII \w+ may take just the a at 2, and the Unicode \w after it takes the second
  // é, giving (2,5). A flag set inside a group ends with that group: in "((?-u)\w)\w" the second
  // \w takes é again. The ASCII \b sees a boundary between é and x, where the Unicode one would
  // see none.
  const Case cases[] = {
      {"(?-u:\\w+)\\w", "éaé", "(2,5)"}, {"((?-u)\\w)\\w", "aé é", "(0,3)"},
      {"(?u)\\w+", "é", "(0,2)"},        {"(?iu)A", "a", "(0,1)"},
      {"(?-u:\\b)x", "éx", "(2,3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto m = build({c.pattern}, opts(Engine::Auto));
    EXPECT_EQ(m.kind(), SearchMatcher::Kind::Backtracking);
    EXPECT_EQ(show(spans(m, c.text)), c.expected);
  }
}

TEST(SearchMatcher, WordRegexpWithUnicodeNeighbours) {
  MatcherOptions o;
  o.word_regexp = true;
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed" : "regex");
    o.fixed_strings = fixed;
    // The first foo, at 2, has the letter é before it, and the second, at 7, has an underscore
    // behind it; the one at 11 stands free. The fixed form and the regular expression must agree
    // on this, although a literal can be found without an engine.
    EXPECT_EQ(show(spans(build({"foo"}, o), "éfoo foo_ foo")), "(11,14)");
    EXPECT_EQ(show(spans(build({"é"}, o), "aé é")), "(4,6)");
    // A word that starts with a non-word character needs a word character before it.
    EXPECT_EQ(show(spans(build({"-x"}, o), "a-x -x")), "(1,3)");
  }
}

TEST(SearchMatcher, CaseInsensitiveLiteralFoldsLikeTheEngine) {
  // Folding can change the length of a match: the KELVIN SIGN takes three bytes and LONG S two.
  // For "ks" the matches below are 2, 3 and 4 bytes long, so a span's end cannot be computed from
  // the length of the literal.
  MatcherOptions o;
  o.case_insensitive = true;
  // U+212A KELVIN SIGN and U+017F LONG S fold to k and s.
  EXPECT_EQ(show(spans(build({"ks"}, o), "KS k\xC5\xBF \xE2\x84\xAAs")), "(0,2)(3,6)(7,11)");
  // The alternation is two literals, and each folds in both directions: "foo" finds "FoO" and
  // "BAR" finds "bar".
  EXPECT_EQ(show(spans(build({"foo|BAR"}, o), "xFoO bar")), "(1,4)(5,8)");
  // A match through the Kelvin sign starts before the plain match of a shorter literal.
  EXPECT_EQ(show(spans(build({"abck|b"}, o), "abc\xE2\x84\xAA b")), "(0,6)(7,8)");
  // The line has to be covered completely by the folded match: one byte for o and three for the
  // KELVIN SIGN, 4 in all, though the pattern has two letters.
  o.line_regexp = true;
  EXPECT_EQ(show(spans(build({"ok"}, o), "o\xE2\x84\xAA")), "(0,4)");
}

TEST(SearchMatcher, MatchesEmptyAndFirstMatch) {
  EXPECT_TRUE(build({"a*"}, opts()).matches_empty());
  EXPECT_FALSE(build({"a"}, opts()).matches_empty());
  // A word boundary has an empty span but needs a word character beside it, and the empty text has
  // none.
  EXPECT_FALSE(build({"\\b"}, opts()).matches_empty());
  auto m = build({"b+"}, opts());
  auto first = m.first_match("abbcb");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  // The run at 1 to 3 is taken whole, and the later b at 4 is not looked at. The extra parentheses
  // keep the preprocessor from splitting the macro argument at the comma inside the braces.
  EXPECT_EQ(**first, (Span{1, 3}));
  auto yes = m.is_match("xxb");
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
}

TEST(SearchMatcher, PrefilterSkipsBacktrackingEngine) {
  auto m = build({"foo(?=bar)"}, opts(Engine::Auto));
  ASSERT_EQ(m.kind(), SearchMatcher::Kind::Backtracking);
  // The foo at 0 contains the literal but is followed by "baz", so finding the literal is not
  // enough to report a match. The look-ahead's "bar" stays outside the span, which ends at 10.
  EXPECT_EQ(show(spans(m, "foobaz foobar")), "(7,10)");
  EXPECT_TRUE(spans(m, "nothing here").empty());
}

TEST(SearchMatcher, BacktrackingErrorsAreMatchErrors) {
  auto m = build({"(a+)+$"}, opts(Engine::Pcre2));
  // The run of 40 letters can be divided among the nested repetitions in exponentially many ways,
  // and each fails at the final b. The backtracking engine therefore reaches its limit instead of
  // an answer.
  const std::string text = std::string(40, 'a') + "b";
  auto out = m.find_spans(text);
  ASSERT_FALSE(out);
  // rfind with position 0 looks at the start of the text alone, so this tests for the prefix and
  // leaves the engine's own wording free.
  EXPECT_EQ(out.error().message().rfind("regex match error: ", 0), 0u) << out.error().message();
}

TEST(SearchMatcher, LinearEngineNeverFailsOnWordBoundaries) {
  // Non-ASCII texts go to the exact backtracking program for \b; when that exceeds its
  // budget the linear-time engine answers with ASCII word boundaries instead of failing.
  auto m = build({"\\b(a+)+\\b$"}, opts(Engine::Default));
  // The é makes the text non-ASCII, which sends the search to the exact program first; the run of
  // letters before b then makes that program give up.
  const std::string text = "é " + std::string(40, 'a') + "b";
  // The precondition of the test: the backtracking engine really fails on this text. Otherwise the
  // success below would say nothing about the fall-back.
  ASSERT_FALSE(build({"\\b(a+)+\\b$"}, opts(Engine::Pcre2)).find_spans(text));
  auto out = m.find_spans(text);
  ASSERT_TRUE(out) << out.error().message();
  // No match is also the right answer, since no word boundary lies between the last a and the b.
  EXPECT_TRUE(out->empty());
  auto matched = m.is_match(text);
  ASSERT_TRUE(matched);
  EXPECT_FALSE(*matched);
}

TEST(SearchMatcher, JitStackHoldsLargeTexts) {
  // The default 32 KiB JIT stack gives up on this long a repetition of a group.
  auto m = build({"(?:a|b)*c"}, opts(Engine::Pcre2));
  // About a million repetitions of the group, 1048576 letters and then the c, so that the match
  // covers the whole text.
  const std::string text = std::string(1 << 20, 'a') + "c";
  auto out = m.find_spans(text);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(show(*out), "(0," + std::to_string(text.size()) + ")");
}

TEST(SearchMatcher, InvalidUtf8TextsAreSearched) {
  for (Engine e : {Engine::Default, Engine::Pcre2}) {
    SCOPED_TRACE(std::string(to_string(e)));
    // The offsets count the bytes as given, with the stray byte as one of them, so b is at 2. The
    // literal is written in two pieces because b is a hexadecimal digit and would otherwise be
    // read as part of the escape.
    EXPECT_EQ(show(spans(build({"b"}, opts(e)),
                         "a\xFF"
                         "b")),
              "(2,3)");
  }
}

// The two engines agree on spans wherever both accept the pattern.
TEST(Differential, LinearAndBacktrackingAgree) {
  const char* patterns[] = {
      "a|ab",         "ab|a",    "a+?",   "a*?b",       "(a|b)*c", "[a-c]+", "\\w+",
      "\\W+",         "\\d+",    "\\s+",  "\\bx",       "x\\b",    "\\Bx",   "^a",
      "a$",           "^",       "$",     ".",          ".*",      "(?i)é",  "(?i)k",
      "(?m)^\\w+$",   "(?s)a.b", "[^a]",  "x*",         "(?:ab)+", "a{2,3}", "\\pL+",
      "[[:alpha:]]+", "\\x{e9}", "(a)|b", "\\p{Greek}", "(?U)a+",  "é|e",
  };
  // Each pattern runs on each text, so these bring together what could part the engines: the empty
  // text, CRLF and bare line feeds, a final line feed, letters whose case folds outside ASCII,
  // digits of another script and a no-break space.
  const char* texts[] = {
      "",
      "a",
      "ab",
      "abc abab",
      "aaab",
      "xx x_x xé",
      "Ωmega ω",
      "ÉéE",
      "k K \xE2\x84\xAA",
      "line1\nline2\n",
      "a\nb\r\nc",
      "12 ٣٤ x",
      "a\xC2\xA0"
      "b\tc",
      "axb a\nb",
      "éxé x",
  };
  // Counts the patterns that both engines accepted. A refusal skips the comparison in the loop,
  // and the check at the end turns that into a failure instead of a silent gap.
  std::size_t compared = 0;
  for (const char* p : patterns) {
    auto linear = build_search_matcher({p}, opts(Engine::Default));
    auto back = build_search_matcher({p}, opts(Engine::Pcre2));
    if (!linear || !back) continue;
    ++compared;
    for (const char* t : texts) {
      SCOPED_TRACE(std::string(p) + " on \"" + t + "\"");
      EXPECT_EQ(show(spans(*linear, t)), show(spans(*back, t)));
    }
  }
  EXPECT_EQ(compared, std::size(patterns));  // every pattern is accepted by both
}

// Literal fast path against the engine on random texts.
TEST(Differential, LiteralPathAgreesWithEngine) {
  // The fixed seed gives the same sequence of texts on each run with the same standard library, so
  // a failure can be repeated.
  std::mt19937 rng(7);
  // Whole words, fragments and separators instead of random letters, so that matches and near
  // misses are frequent. Fragments also join: "fo" and "o" make a foo across two pieces. The
  // non-ASCII pieces drive the folding and the word boundaries off the plain ASCII path.
  const char* pieces[] = {"foo", "Foo", "FOO", "bar", "baz",          "o",        "f",
                          " ",   "\n",  "_",   "é",   "\xE2\x84\xAA", "\xC5\xBF", "k",
                          "s",   "-",   "fo",  "oba", "\r\n"};
  // Adds whole pieces until the text has at least n bytes. No character is cut in half, and since
  // the longest piece has 3 bytes the text ends at most 2 bytes past n.
  auto random_text = [&](std::size_t n) {
    std::string t;
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    while (t.size() < n) t += pieces[pick(rng)];
    return t;
  };
  struct Case {
    const char* name;
    std::vector<std::string> literals;  // literal form
    std::vector<std::string> regexes;   // same language, not recognised as literal
    bool ci, word, line;
  };
  const Case cases[] = {
      {"single", {"foo"}, {"(?:foo)"}, false, false, false},
      {"set in order", {"fo|foo", "bar"}, {"(?:fo|foo)", "(?:bar)"}, false, false, false},
      {"case-insensitive", {"foo", "baks"}, {"(?:foo)", "(?:baks)"}, true, false, false},
      {"word", {"foo", "o"}, {"(?:foo)", "(?:o)"}, false, true, false},
      {"word, case-insensitive with s", {"fooS", "s"}, {"(?:fooS)", "(?:s)"}, true, true, false},
      {"line", {"foo", "bar"}, {"(?:foo)", "(?:bar)"}, false, false, true},
      {"one byte", {"o"}, {"(?:o)"}, true, false, false},
      {"short needle inside a long one", {"fook", "o"}, {"(?:fook)", "(?:o)"}, true, false, false},
      {"case-insensitive line", {"foos", "bar"}, {"(?:foos)", "(?:bar)"}, true, false, true},
      {"long", {"foobarbazfoo"}, {"(?:foobarbazfoo)"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatcherOptions o = opts(Engine::Default);
    o.case_insensitive = c.ci;
    o.word_regexp = c.word;
    o.line_regexp = c.line;
    // Both matchers get the same options, so the one difference between them is the group around
    // each literal, which changes how the pattern is searched but not what it matches.
    auto literal = build(c.literals, o);
    auto regex = build(c.regexes, o);
    // Rounds 0, 40, 80 and so on to 280 use about 3000 bytes; the others use their own number as
    // the length, so short texts, where edges matter, are covered one size after the other.
    for (int round = 0; round < 300; ++round) {
      const std::string text =
          random_text(static_cast<std::size_t>(round % 40 == 0 ? 3000 : round));
      SCOPED_TRACE(text);
      // Stops at the first difference, whose text the trace prints, instead of reporting the
      // remaining rounds as well.
      ASSERT_EQ(show(spans(literal, text)), show(spans(regex, text)));
    }
  }
}

// The server matches the files of one request on several threads with one matcher.
// may_match_bytes rules a file out only when neither its bytes nor their repaired text hold
// a match, and does rule out the files that lack every match's literal.
TEST(SearchMatcher, BytesWithoutTheLiteralHoldNoMatch) {
  struct Case {
    std::vector<std::string> patterns;
    bool case_insensitive, word;
    // An entry takes effect only when the same string also stands in the list of texts below, so a
    // new one has to be added to both. An empty list demands nothing, but whatever the matcher
    // does rule out is still checked.
    std::vector<std::string> ruled_out;  // texts may_match_bytes must rule out
  };
  // The literal "a" plus U+FFFD has no text to rule out, since the bytes "a\xFF" turn into it when
  // repaired. "x.y" has none either, because its dot could take the repaired character. In
  // "caf\xE9" the repair puts in U+FFFD, not é, so the file can be ruled out. For the look-behind,
  // "foo" must go because bar is missing.
  const std::vector<Case> cases = {
      {{"needle"}, false, false, {"hay", "NEEDLE", "need\xFFle"}},
      {{"needle"}, true, false, {"hay", "need le"}},
      {{"needle"}, false, true, {"hay"}},
      {{"ask"}, true, false, {"as"}},
      {{"alpha", "beta"}, false, false, {"gamma", "alph\xFF"}},
      {{"[A-Z]+_TIMEOUT"}, false, false, {"X_TIMEOU", "\xFF_TIME"}},
      {{"caf\xC3\xA9"}, false, false, {"caf\xE9", "cafe"}},
      {{"a\xEF\xBF\xBD"}, false, false, {}},
      {{"x.y"}, false, false, {}},
      {{"(?<=foo)bar"}, false, false, {"foo"}},
  };
  // Each case runs on all of these, including the texts meant for other cases. "as" with the
  // KELVIN SIGN matches "ask" when case is folded, so a filter that knew only the ASCII letters
  // would rule it out wrongly.
  const std::vector<std::string> texts = {
      "hay",        "NEEDLE",          "needle",       "a needles b", "need\xFFle", "need le",
      "as",         "a\xE2\x84\xAA",  "as\xE2\x84\xAA",  "gamma",       "alph\xFF",   "beta",
      "X_TIMEOU",   "AB_TIMEOUT",      "\xFF_TIME",    "caf\xE9",     "cafe",        "caf\xC3\xA9",
      "a\xFF",      "a\xEF\xBF\xBD",   "x\xFFy",       "foobar",      "foo",         "",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.patterns));
    MatcherOptions o = opts();
    o.case_insensitive = c.case_insensitive;
    o.word_regexp = c.word;
    const SearchMatcher m = build(c.patterns, o);
    for (const std::string& text : texts) {
      SCOPED_TRACE(testing::PrintToString(text));
      const bool ruled_out = !m.may_match_bytes(text);
      const bool expected = std::find(c.ruled_out.begin(), c.ruled_out.end(), text) !=
                            c.ruled_out.end();
      if (expected) {
        EXPECT_TRUE(ruled_out);
      }
      // A text that is not ruled out proves nothing: the filter may let through files without a
      // match, but may not drop one that has a match.
      if (!ruled_out) continue;
      // Tests both forms the answer stands for: the bytes as they are and the text with its
      // invalid UTF-8 repaired.
      for (const std::string& seen : {text, zorvid_core::lossy_utf8_into(text, nullptr)}) {
        auto matched = m.is_match(seen);
        ASSERT_TRUE(matched);
        EXPECT_FALSE(*matched) << "ruled out, but " << testing::PrintToString(seen) << " matches";
      }
    }
  }
}

TEST(SearchMatcher, SharedBetweenThreads) {
  const SearchMatcher matchers[] = {
      build({"(?<=a)b+"}, opts(Engine::Auto)),     // backtracking: per-thread match data
      build({"\\bb+\\b"}, opts(Engine::Default)),  // exact program for non-ASCII texts
      build({"bb"}, opts(Engine::Default)),
  };
  const std::string text = "ab é abb bb ab\n";
  std::vector<std::string> expected;
  // The expected spans come from a single thread before the others start, so the threads are
  // measured against undisturbed results.
  for (const SearchMatcher& m : matchers) expected.push_back(show(spans(m, text)));
  std::vector<std::thread> threads;
  // One slot for each thread. No two threads write the same element, so the counting needs no
  // lock, and the vector keeps its size while they run.
  std::vector<int> failures(8, 0);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    // The index is captured by value because the loop changes it while the thread runs; the
    // matchers, the text and the counts are shared by reference and outlive the threads, which are
    // joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        for (std::size_t k = 0; k < std::size(matchers); ++k) {
          auto out = matchers[k].find_spans(text);
          if (!out || show(*out) != expected[k]) ++failures[t];
        }
      }
    });
  }
  // The counts may be read only after all threads have ended.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(LiteralAlternatives, Recognises) {
  using V = std::vector<std::string>;
  EXPECT_EQ(literal_alternatives("foo"), V{"foo"});
  // The escapes are resolved, so the result holds the text to look for, "a.b", and not its
  // spelling in the pattern.
  EXPECT_EQ(literal_alternatives("a\\.b|c d"), (V{"a.b", "c d"}));
  // Nothing is returned as soon as one part is no plain, non-empty literal: an empty alternative,
  // a dot, a class or a group. The last one is why the regexes of LiteralPathAgreesWithEngine
  // stand in groups.
  EXPECT_EQ(literal_alternatives("a|"), std::nullopt);
  EXPECT_EQ(literal_alternatives("a.b"), std::nullopt);
  EXPECT_EQ(literal_alternatives("\\w"), std::nullopt);
  EXPECT_EQ(literal_alternatives("(a)"), std::nullopt);
}

// Bytes that are not UTF-8 pass through the rewrite unchanged, grouped as their lead byte
// announces; a class item is read as a character only when it is a well-formed one.
TEST(TranslatePattern, BytesThatAreNotUtf8) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string text;
  };
  // A lead byte decides how many bytes stay together. \xC3 announces two, so the escape takes the
  // b along and b gets no other case; \xF8 announces nothing, so the b behind it becomes "[Bb]".
  // \xE2 announces three but stops at \E. The overlong \xC1\x81 would decode to A (1 * 64 + 1 =
  // 65), yet it is not well-formed and must not gain an a.
  const Case cases[] = {
      {"stray bytes outside a class", "a\x80\xFF", "[Aa]\x80\xFF"},
      {"an escape takes the bytes its lead announces", "\\\xC3" "b", "\\\xC3" "b"},
      {"an escape of a byte that announces nothing", "\\\xF8" "b", "\\\xF8[Bb]"},
      {"quoted text takes the bytes its lead announces", "\\Q\xE2" "b\\E", "\xE2" "b"},
      {"quoted text stops at its end", "\\Q\xE2\\Eb", "\xE2[Bb]"},
      {"class item cut short by the end", "[\xE2", "[\xE2"},
      {"class item cut short by the class end", "[\xE2]b", "[\xE2]b"},
      {"well-formed class item gains no case", "[\xC3\xA9]", "[\xC3\xA9]"},
      {"overlong letter in a class gains no case", "[\xC1\x81]", "[\xC1\x81]"},
      {"overlong range in a class gains no case", "[\xC1\x81-\xC1\x9A]", "[\xC1\x81-\xC1\x9A]"},
      {"range from a letter to a surrogate", "[a-\xED\xA0\x80]", "[a-\xED\xA0\x80]"},
      {"range of letters", "[a-c]", "[a-cA-C]"},
  };
  // With these two options the rewrite spells the cases out itself, a as "[Aa]" and a range as
  // "[a-cA-C]", instead of leaving the folding to the engine.
  TranslateOptions options;
  options.ascii_case_only = true;
  options.case_insensitive = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(translate_pattern(c.pattern, options).text, c.text);
  }
}

TEST(NextCharBoundary, StepsOverOneCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t pos;
    std::size_t next;
  };
  // visit_matches steps over an empty match with this function, so the result has to lie past the
  // position even on broken text, or the walk would not move on. From position 1 inside the
  // four-byte character it lands on 4, the end of that character. Six continuation bytes in a row
  // are cut at 4, the longest a UTF-8 character can be.
  const Case cases[] = {
      {"ASCII", "ab", 0, 1},
      {"two bytes", "\xC3\xA9z", 0, 2},
      {"four bytes", "\xF0\x9F\x98\x80z", 0, 4},
      {"from inside a character", "\xF0\x9F\x98\x80z", 1, 4},
      {"the last byte", "a", 0, 1},
      {"lead byte without its continuation", "\xC3(", 0, 1},
      {"continuation bytes after ASCII go with it", "a\x80\x80z", 0, 3},
      {"at most four bytes", "\x80\x80\x80\x80\x80\x80", 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::next_char_boundary(c.text, c.pos), c.next);
  }
}

}  // namespace
}  // namespace zorvid::matching
