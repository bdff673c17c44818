/*
 * Checks how a text is split into lines, which lines and spans a search reports, and which rows a
 * consumer then receives. The usual path is that build() compiles patterns into a matcher,
 * FileMatches::find() collects the hits of a text, and show() or rows() turns the result into
 * strings to compare with literals. Rows come from for_each(), which is given the same options and
 * matcher as the find() call before it. Hits count lines from 0, while rows count them from 1. Two
 * random tests compare a search with a reference result instead of fixed literals.
 */
#include "matching/file_matches.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zorvid::matching {
namespace {

SearchMatcher build(const std::vector<std::string>& patterns, MatcherOptions o = {}) {
  auto m = build_search_matcher(patterns, o);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return std::move(*m);
}

// "line:(s,e)(s,e) line:..." for the hits.
std::string show(const FileMatches& fm) {
  // Spans are byte offsets from the start of their own line. A hit without spans prints as just
  // "1:", which is the form inverted searches give.
  std::string out;
  for (const LineHit& h : fm.hits) {
    if (!out.empty()) out += ' ';
    out += std::to_string(h.line) + ":";
    for (const Span& s : fm.spans_of(h)) {
      out += "(" + std::to_string(s.start) + "," + std::to_string(s.end) + ")";
    }
  }
  return out;
}

// A failed search yields the string "error" after recording the failure, so callers can compare
// strings without first checking for a result.
std::string find(std::string_view text, const SearchMatcher& m, const MatchOptions& o) {
  auto fm = FileMatches::find(text, m, o);
  EXPECT_TRUE(fm) << (fm ? "" : fm.error().message());
  return fm ? show(*fm) : "error";
}

TEST(LineIndex, StartsEndsAndLookup) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> starts;
  };
  // A start is recorded only where a line really begins: "ab\n" has the single start 0, because
  // offset 3 is the end of the text and not a new line, while "a\nb" has a second start at 2.
  const Case cases[] = {
      {"empty text has no lines", "", {}},
      {"final newline adds no line", "ab\n", {0}},
      {"no final newline", "a\nb", {0, 2}},
      {"empty lines", "\n\n", {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineIndex index(c.text);
    EXPECT_EQ(index.starts(), c.starts);
  }
  LineIndex crlf("a\r\nb\r");
  EXPECT_EQ(crlf.line_end(0), 1u);
  EXPECT_EQ(crlf.line_end(1), 4u);  // a lone "\r" ending the text is a terminator
  EXPECT_EQ(crlf.line_end(9), 5u);
  EXPECT_EQ(crlf.line_of(0), 0u);
  // Offset 2 is the "\n" itself, and a terminator byte belongs to the line it ends. Offset 100
  // lies past the text and falls back to the last line.
  EXPECT_EQ(crlf.line_of(2), 0u);
  EXPECT_EQ(crlf.line_of(3), 1u);
  EXPECT_EQ(crlf.line_of(100), 1u);
  EXPECT_EQ(LineIndex("").line_of(5), 0u);
}

TEST(FileMatchesFind, LineMode) {
  struct Case {
    const char* name;
    const char* pattern;
    std::string text;
    MatchOptions options;
    const char* expected;
  };
  MatchOptions detail;
  detail.detail = true;
  MatchOptions max2;
  max2.max_count = 2;
  MatchOptions max0;
  max0.max_count = 0;
  MatchOptions stop;
  stop.stop_on_nonmatch = true;
  const Case cases[] = {
      {"empty text", "a", "", {}, ""},
      {"text ending in newline", "ab", "ab\n", {}, "0:(0,2)"},
      {"max count 2 of five", "a", "a\na\na\na\na\n", max2, "0:(0,1) 1:(0,1)"},
      {"max count 0", "a", "a\n", max0, ""},
      {"stop on non-match", "a", "a\na\nb\na\n", stop, "0:(0,1) 1:(0,1)"},
      {"stop on non-match skipped by the scan", "a", "a\nb\nb\na\n", stop, "0:(0,1)"},
      {"caret at every line start", "^b", "a\nb", {}, "1:(0,1)"},
      {"match across a line break is not a line match", "a\\nb", "a\nb", {}, ""},
      {"first match only", "ab|cd", "abcd", {}, "0:(0,2)"},
      {"every match with detail", "ab|cd", "abcd", detail, "0:(0,2)(2,4)"},
      {"crlf excluded from content", "b$", "ab\r\ncb\r\n", {}, "0:(1,2) 1:(1,2)"},
      {"dollar before a lone final cr", "b$", "ab\r", {}, "0:(1,2)"},
      {"empty matches on every line", "x*", "a\n\nb", {}, "0:(0,0) 1:(0,0) 2:(0,0)"},
      {"scan hit crossing lines", "a\\s*b|c", "a\nb c\n", {}, "1:(2,3)"},
      {"word boundary at line edges", "\\bfoo\\b", "foo\nxfoo\nfoo\r\n", {}, "0:(0,3) 2:(0,3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find(c.text, build({c.pattern}), c.options), c.expected);
  }
}

TEST(FileMatchesFind, InvertedMode) {
  MatchOptions inverted;
  inverted.invert_match = true;
  // In inverted mode the hits are the lines without a match, and they carry no spans.
  auto a = build({"a"});
  EXPECT_EQ(find("a\nb\na\n", a, inverted), "1:");
  EXPECT_EQ(find("", a, inverted), "");
  MatchOptions stop = inverted;
  stop.stop_on_nonmatch = true;
  EXPECT_EQ(find("b\nb\na\nb\n", a, stop), "0: 1:");
  MatchOptions max1 = inverted;
  max1.max_count = 1;
  EXPECT_EQ(find("b\nc\n", a, max1), "0:");
  MatchOptions max0 = inverted;
  max0.max_count = 0;
  EXPECT_EQ(find("b\n", a, max0), "");
  // Anchors and backtracking patterns go through the same scan.
  EXPECT_EQ(find("ab\nba\n", build({"^a"}), inverted), "1:");
  EXPECT_EQ(find("ab\nb\n", build({"(?<=a)b"}), inverted), "1:");
}

TEST(FileMatchesFind, MultilineMode) {
  struct Case {
    const char* name;
    const char* pattern;
    std::string text;
    std::optional<std::uint64_t> max_count;
    bool vimgrep;
    const char* expected;
  };
  const Case cases[] = {
      {"span over two lines", "a\\nb", "xa\nby", {}, false, "0:(1,2) 1:(0,1)"},
      {"vimgrep keeps the first line", "a\\nb", "xa\nby", {}, true, "0:(1,2)"},
      {"adjacent matches merge", "ab|cd", "abcd", {}, false, "0:(0,4)"},
      {"middle line whole", "a\\n.*\\nc", "xa\nmid\ncx", {}, false, "0:(1,2) 1:(0,3) 2:(0,1)"},
      {"max count keeps one group", "a\\nb|c|d", "a\nbc\nd\n", 1, false, "0:(0,1) 1:(0,2)"},
      {"empty text", "x*", "", {}, false, ""},
      {"crlf kept out of spans", "b\\r?\\nc", "ab\r\ncd", {}, false, "0:(1,2) 1:(0,1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Multiline is set twice: in the options the pattern is compiled with and in the options of
    // the search. The two are separate structs, so a test has to keep them in step.
    MatcherOptions mo;
    mo.multiline = true;
    MatchOptions o;
    o.multiline = true;
    o.max_count = c.max_count;
    o.vimgrep = c.vimgrep;
    EXPECT_EQ(find(c.text, build({c.pattern}, mo), o), c.expected);
  }
}

TEST(FileMatchesFind, Counters) {
  MatchOptions detail;
  detail.detail = true;
  auto m = build({"a"});
  auto fm = FileMatches::find("aa\nb\na\n", m, detail);
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->match_count, 3u);
  EXPECT_EQ(fm->matched_lines, 2u);
}

TEST(FileMatchesFind, MatchErrorEndsTheSearch) {
  MatcherOptions mo;
  mo.engine = Engine::Pcre2;
  // The nested repeats can divide a run of 40 letters in exponentially many ways, and the "b"
  // after it makes them all fail at "$". The engine is expected to give up with an error, which
  // must reach the caller instead of passing for "no match".
  auto m = build({"(a+)+$"}, mo);
  auto fm = FileMatches::find("ok\n" + std::string(40, 'a') + "b\n", m, {});
  ASSERT_FALSE(fm);
  // rfind with position 0 can match just at the start, so this tests for a prefix and leaves the
  // engine's own wording open.
  EXPECT_EQ(fm.error().message().rfind("regex match error: ", 0), 0u);
}

// Whole-buffer scanning must give the hits of searching every line on its own.
TEST(FileMatchesFind, ScanAgreesWithLineByLine) {
  // The fixed seed repeats the same sequence of numbers on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(11);
  // The pieces mix both kinds of line ending, empty lines and the two-byte "é", so that byte
  // offsets differ from character counts.
  const char* pieces[] = {"foo", "bar", "a", "b", " ", "\n", "\r\n", "é", "x_", "\t", "ab", "\n\n"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  const char* patterns[] = {"foo", "a|b",     "^a",   "b$", "\\bab\\b", "a\\s+b",
                            "x*",  "(?<=a)b", "ba?r", "^$", "\\w+é",    "[ab]{2}"};
  for (const char* p : patterns) {
    auto m = build({p});
    for (bool detail : {false, true}) {
      for (bool invert : {false, true}) {
        MatchOptions o;
        o.detail = detail;
        o.invert_match = invert;
        // The minimum length grows by 3 bytes a round, from an empty text in round 0 to at least
        // 177 bytes in round 59.
        for (int round = 0; round < 60; ++round) {
          std::string text;
          while (text.size() < static_cast<std::size_t>(round * 3)) text += pieces[pick(rng)];
          SCOPED_TRACE(std::string(p) + (detail ? " detail" : "") + (invert ? " invert" : "") +
                       " on \"" + text + "\"");
          // The reference: every line searched on its own.
          std::string expected;
          LineIndex index(text);
          for (std::uint64_t i = 0; i < index.line_count(); ++i) {
            // The line is cut without its terminator, so "$" and the spans refer to the content
            // alone, as they must in the search under test.
            const std::string_view content = std::string_view(text).substr(
                index.starts()[i], index.line_end(i) - index.starts()[i]);
            auto spans = m.find_spans(content);
            ASSERT_TRUE(spans);
            // Skips a line that is no hit in this mode: one without matches in a normal search,
            // one with matches in an inverted search.
            if (invert == !spans->empty()) continue;
            if (!expected.empty()) expected += ' ';
            expected += std::to_string(i) + ":";
            if (invert) continue;
            // Reading the first span is valid here because lines without spans were skipped above.
            // Without detail that first span is all the search reports.
            for (std::size_t k = 0; k < (detail ? spans->size() : 1); ++k) {
              expected += "(" + std::to_string((*spans)[k].start) + "," +
                          std::to_string((*spans)[k].end) + ")";
            }
          }
          ASSERT_EQ(find(text, m, o), expected);
        }
      }
    }
  }
}

// Rows as "L<number>[m|c]:text|spans|columns|shifts|offset|shift|term".
std::vector<std::string> rows(std::string_view text, const SearchMatcher& m, const MatchOptions& o,
                              int fail_at = -1) {
  // The callback counts rows from 0, so the default fail_at of -1 never fires. A value of 1 makes
  // the second row return an error.
  auto fm = FileMatches::find(text, m, o);
  EXPECT_TRUE(fm);
  std::vector<std::string> out;
  int n = 0;
  auto done = fm->for_each(o, m, [&](const LineRow& r) -> AppResult<void> {
    if (n++ == fail_at) return unexpected(AppError("row failed"));
    std::string s = std::to_string(r.line_number) + (r.kind == LineRow::Kind::Match ? "m:" : "c:") +
                    std::string(r.text);
    if (r.kind == LineRow::Kind::Match) {
      s += "|";
      for (const Span& sp : r.spans)
        s += std::to_string(sp.start) + "-" + std::to_string(sp.end) + ",";
      s += "|";
      for (std::size_t i = 0; i < r.column_count(); ++i) s += std::to_string(r.column(i)) + ",";
      s += "|";
      for (auto c : r.column_shifts) s += std::to_string(c) + ",";
      s += "|" + std::to_string(r.offset) + "|" + std::to_string(r.offset_shift);
    }
    // Both kinds of row end with the offset of the line and the length of its terminator. A
    // context row has nothing else after its text, as in "2c:b|3|2" for a line at byte 3 that ends
    // in "\r\n".
    s += "|" + std::to_string(r.line_offset) + "|" + std::to_string(r.term_len);
    out.push_back(s);
    return {};
  });
  // The error is appended after the rows already delivered, so a test can see how far the walk
  // came and why it ended.
  if (!done) out.push_back("error: " + done.error().message());
  return out;
}

std::vector<std::string> line_numbers(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  // Cutting at the first ':' leaves the line number and the kind, such as "4m" or "5c".
  for (const std::string& r : rows) out.push_back(r.substr(0, r.find(':')));
  return out;
}

std::string lines_text(int n, const std::vector<int>& hits) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    // The indexes in hits count from 0, so hit 3 appears as row "4m". The filler word "line" does
    // not contain "hit" and cannot match.
    const bool hit = std::find(hits.begin(), hits.end(), i) != hits.end();
    text += (hit ? "hit" : "line") + std::to_string(i) + "\n";
  }
  return text;
}

TEST(FileMatchesForEach, ContextWindows) {
  using V = std::vector<std::string>;
  auto m = build({"hit"});
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t before, after;
    bool passthru;
    V expected;
  };
  const Case cases[] = {
      {"separate windows", lines_text(14, {3, 10}), 1, 1, false,
       V{"3c", "4m", "5c", "10c", "11m", "12c"}},
      {"overlapping windows merge", lines_text(8, {3, 5}), 1, 1, false,
       V{"3c", "4m", "5c", "6m", "7c"}},
      {"nothing before the first line", lines_text(3, {0}), 2, 0, false, V{"1m"}},
      {"nothing after the last line", lines_text(3, {2}), 0, 2, false, V{"3m"}},
      {"adjacent windows merge", lines_text(6, {1, 4}), 0, 2, false,
       V{"2m", "3c", "4c", "5m", "6c"}},
      {"hits inside after-context extend it", lines_text(8, {1, 2}), 0, 2, false,
       V{"2m", "3m", "4c", "5c"}},
      {"passthru ignores context counts", lines_text(3, {1}), 5, 5, true, V{"1c", "2m", "3c"}},
      {"no context", lines_text(5, {1, 3}), 0, 0, false, V{"2m", "4m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatchOptions o;
    o.before_context = c.before;
    o.after_context = c.after;
    o.passthru = c.passthru;
    EXPECT_EQ(line_numbers(rows(c.text, m, o)), c.expected);
  }
}

TEST(FileMatchesForEach, AfterContextOfLastHitAfterMaxCount) {
  MatchOptions o;
  // The second line also contains "a", but the limit is used up by the first, so it is delivered
  // as a context row and not as a match.
  o.max_count = 1;
  o.after_context = 1;
  EXPECT_EQ(line_numbers(rows("a\na\nb\n", build({"a"}), o)),
            (std::vector<std::string>{"1m", "2c"}));
}

TEST(FileMatchesForEach, MatchRows) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* pattern;
    std::string text;
    bool only_matching;
    std::optional<std::string> replace;
    bool invert;
    V expected;
  };
  // Columns refer to the original line, and the shift tells how far earlier replacements moved the
  // output. For "aaa" with XY, the second match is at column 2 and its shift is 1, as the first
  // grew by one byte. For "aaaa" with aa replaced by X, the second match is at column 3 with shift
  // -1. Rows holding a single match have terminator length 0, whereas whole lines keep the real
  // length.
  const Case cases[] = {
      {"plain row", "b", "abcb\r\n", false, {}, false, V{"1m:abcb|1-2,3-4,|2,4,||0|0|0|2"}},
      {"only matching, three rows",
       "a",
       "xaaa\n",
       true,
       {},
       false,
       V{"1m:a|0-1,|2,||1|0|0|0", "1m:a|0-1,|3,||2|0|0|0", "1m:a|0-1,|4,||3|0|0|0"}},
      {"only matching with X", "a", "aaa", true, "X", false,
       V{"1m:X|0-1,|1,|0,|0|0|0|0", "1m:X|0-1,|2,|0,|1|0|0|0", "1m:X|0-1,|3,|0,|2|0|0|0"}},
      {"only matching with XY", "a", "aaa", true, "XY", false,
       V{"1m:XY|0-2,|1,|0,|0|0|0|0", "1m:XY|0-2,|2,|1,|1|1|0|0", "1m:XY|0-2,|3,|2,|2|2|0|0"}},
      {"only matching shrinking", "aa", "aaaa", true, "X", false,
       V{"1m:X|0-1,|1,|0,|0|0|0|0", "1m:X|0-1,|3,|-1,|2|-1|0|0"}},
      {"replaced line", "[ab]", "a-b\n", false, "XX", false,
       V{"1m:XX-XX|0-2,3-5,|1,3,|0,1,|0|0|0|1"}},
      {"inverted hit with only matching", "z", "abc\n", true, {}, true, V{"1m:abc||||0|0|0|1"}},
      {"second line offsets", "b", "a\nxb\n", false, {}, false, V{"2m:xb|1-2,|2,||2|0|2|1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatchOptions o;
    o.only_matching = c.only_matching;
    o.replace = c.replace;
    o.invert_match = c.invert;
    // Without detail a line would keep one span, and the cases that expect several rows or spans
    // per line would fail.
    o.detail = true;
    EXPECT_EQ(rows(c.text, build({c.pattern}), o), c.expected);
  }
}

TEST(FileMatchesForEach, ContextRowOfCrlfLine) {
  MatchOptions o;
  o.after_context = 1;
  EXPECT_EQ(rows("a\r\nb\r\n", build({"a"}), o),
            (std::vector<std::string>{"1m:a|0-1,|1,||0|0|0|2", "2c:b|3|2"}));
}

TEST(FileMatchesForEach, RowErrorStopsTheWalk) {
  MatchOptions o;
  // The second of three rows is refused. The third must not be delivered, and the error has to
  // come back from for_each unchanged.
  EXPECT_EQ(rows("a\na\na\n", build({"a"}), o, 1),
            (std::vector<std::string>{"1m:a|0-1,|1,||0|0|0|1", "error: row failed"}));
}

TEST(FileMatchesForEach, MultilineHitsReplaceWithinTheLine) {
  MatcherOptions mo;
  mo.multiline = true;
  MatchOptions o;
  o.multiline = true;
  o.replace = "<$0>";
  // The replacement sees only what the pattern matches within each line.
  EXPECT_EQ(line_numbers(rows("xa\nby\n", build({"a\\nb|y"}, mo), o)),
            (std::vector<std::string>{"1m", "2m"}));
  // The "b" was part of a hit that began on the line before, but "a\nb" cannot match inside "by"
  // alone. It stays as it is, and just the "y" is wrapped.
  EXPECT_EQ(rows("xa\nby\n", build({"a\\nb|y"}, mo), o)[1], "2m:b<y>|1-4,|1,|1,|3|0|3|1");
}

}  // namespace
}  // namespace zorvid::matching

namespace zorvid::matching {
namespace {

// The required-literal prefilter only skips work: every mode gives the same rows with it as
// without it, on texts full of near misses (other cases, U+212A and U+017F, which fold to k
// and s, CRLF endings, literals split over lines).
TEST(FileMatchesFind, RequiredLiteralPrefilterChangesNoResult) {
  std::mt19937 rng(40);
  const char* pieces[] = {"_TIMEOUT", "_timeout", "_TimeOut", "ABC", "XY", "TASK", "task",
                          "\xE2\x84\xAA", "\xC5\xBF", "\xC3\xA9", "_", " ", "\n", "\r\n", "9",
                          "get", "set", "_value", "foo", "bar", "a", "_TIME", "OUT", "\t"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::vector<std::string> texts;
  // Text sizes run from empty to at least 234 bytes in steps of 6.
  for (int round = 0; round < 40; ++round) {
    std::string text;
    while (text.size() < static_cast<std::size_t>(round * 6)) text += pieces[pick(rng)];
    texts.push_back(std::move(text));
  }
  const char* patterns[] = {"[A-Z]+_[A-Z]+_TIMEOUT", "[A-Z]+_TIMEOUT", "\\w*_timeout\\b",
                            "(?:get|set)_value",      "TASK\\s*$",      "^XY\\w+",
                            "foo.*bar",               "task_?",         "(?i)tas.",
                            "(\\w)\\1_TIMEOUT",       "(?<=C)_TIMEOUT", "_TIMEOUT(?!X)",
                            "[^x]*_value",            "\xC3\xA9_?TASK", "_TIME\\s*OUT"};
  struct Flags {
    const char* name;
    bool ci, no_unicode, word, line, multiline;
    Engine engine;
  };
  // The rows vary case folding, word and line wrapping, multiline and the engine, since each
  // changes which texts a pattern accepts and so which literal may be required.
  const Flags flags[] = {
      {"plain", false, false, false, false, false, Engine::Auto},
      {"-i", true, false, false, false, false, Engine::Auto},
      {"-i --no-unicode", true, true, false, false, false, Engine::Auto},
      {"-w", false, false, true, false, false, Engine::Auto},
      {"-w -i", true, false, true, false, false, Engine::Auto},
      {"-x", false, false, false, true, false, Engine::Auto},
      {"-U", false, false, false, false, true, Engine::Auto},
      {"-U -i", true, false, false, false, true, Engine::Auto},
      {"pcre2", false, false, false, false, false, Engine::Pcre2},
      {"pcre2 -i", true, false, false, false, false, Engine::Pcre2},
      {"pcre2 -w --no-unicode", false, true, true, false, false, Engine::Pcre2},
  };
  struct Mode {
    const char* name;
    MatchOptions options;
  };
  // The vector is sized first and filled by index, so a further mode needs the size raised as
  // well.
  std::vector<Mode> modes(6);
  modes[0].name = "lines";
  modes[1].name = "-v";
  modes[1].options.invert_match = true;
  modes[2].name = "-o";
  modes[2].options.only_matching = true;
  modes[2].options.detail = true;
  modes[3].name = "-C1 -m2";
  modes[3].options.before_context = 1;
  modes[3].options.after_context = 1;
  modes[3].options.max_count = 2;
  modes[4].name = "-v -C1";
  modes[4].options.invert_match = true;
  modes[4].options.before_context = 1;
  modes[4].options.after_context = 1;
  modes[5].name = "--replace";
  modes[5].options.replace = "<$0>";
  modes[5].options.detail = true;
  for (const char* p : patterns) {
    for (const Flags& f : flags) {
      MatcherOptions o;
      o.case_insensitive = f.ci;
      o.no_unicode = f.no_unicode;
      o.word_regexp = f.word;
      o.line_regexp = f.line;
      o.multiline = f.multiline;
      o.engine = f.engine;
      // Both matchers are built from the same options object, and literal_prefilter is the one
      // setting changed in between, so a difference in rows can come from nothing else.
      auto with = build_search_matcher({p}, o);
      o.literal_prefilter = false;
      auto without = build_search_matcher({p}, o);
      // The prefilter must not decide whether a pattern compiles. Combinations that fail both ways
      // are skipped.
      ASSERT_EQ(bool(with), bool(without)) << p << " " << f.name;
      if (!with) continue;
      // Each mode is copied, because multiline has to follow the current flags and the shared
      // table should stay as it was.
      for (Mode mode : modes) {
        mode.options.multiline = f.multiline;
        for (const std::string& text : texts) {
          SCOPED_TRACE(std::string(p) + " " + f.name + " " + mode.name + " on \"" + text + "\"");
          ASSERT_EQ(rows(text, *with, mode.options), rows(text, *without, mode.options));
        }
      }
    }
  }
}

// The prefilter is found for the patterns it is meant for, so the table above exercises it.
TEST(FileMatchesFind, RequiredLiteralFindsLinesThatHoldIt) {
  auto m = build({"[A-Z]+_[A-Z]+_TIMEOUT"});
  const std::string text = "x_TIMEOUT\nAB_CD_TIMEOUT\n_TIMEOUT AB_CD\nAB_CD\r\nQ_R_TIMEOUT";
  EXPECT_EQ(find(text, m, {}), "1:(0,13) 4:(0,11)");
  MatchOptions invert;
  invert.invert_match = true;
  // Inversion must give exactly the other lines, both those where the literal led to a failed
  // match and those without it.
  EXPECT_EQ(find(text, m, invert), "0: 2: 3:");
}

}  // namespace
}  // namespace zorvid::matching
