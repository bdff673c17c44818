// The string utilities, as tables of inputs and the results callers rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/StringUtils.hpp"

namespace brenlo::core::string_utils {
namespace {

using Pieces = std::vector<std::string>;

// Runs the string helpers on fixed inputs and compares each result exactly with the expected one.
// The tests share no state, so they can run in any order. Most walk a local table and label the
// row with SCOPED_TRACE, so a failed EXPECT names its row and the loop goes on to the next. Some
// output arguments are filled with a marker beforehand, which shows whether a call wrote, replaced
// or left them.
TEST(StringUtilsSplit, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string delimiter;
    Pieces pieces;
  };
  // A non-empty delimiter gives one piece more than it has occurrences: "a,,b" holds two commas
  // and gives three pieces. An empty delimiter gives one piece per character instead, so empty
  // text then yields no piece at all, not one empty piece.
  const Case cases[] = {
      {"plain", "a,b,c", ",", {"a", "b", "c"}},
      {"adjacent delimiters give an empty piece", "a,,b", ",", {"a", "", "b"}},
      {"delimiters at both ends", ",a,", ",", {"", "a", ""}},
      {"empty text gives one empty piece", "", ",", {""}},
      {"no delimiter in the text", "abc", ",", {"abc"}},
      {"several-character delimiter", "a::b:c", "::", {"a", "b:c"}},
      {"empty delimiter splits into characters", "abc", "", {"a", "b", "c"}},
      {"empty delimiter on empty text", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.text, c.delimiter), c.pieces);
  }
  // This call passes the delimiter as a char. The parentheses around Pieces keep the macro from
  // taking the comma inside the braces as an argument separator.
  EXPECT_EQ(split("x;y", ';'), (Pieces{"x", "y"}));
}

TEST(StringUtilsTrim, SetsAndWhitespace) {
  // Trimming stops at the first character outside the given ones, so the x between a and b stays.
  EXPECT_EQ(trim("xxaxbxx", "x"), "axb");
  EXPECT_EQ(trim("xyxy", "xy"), "");
  EXPECT_EQ(trimWhitespace("\f\v \t a b\r\n\v"), "a b");
  EXPECT_EQ(toLower("MiXeD 1"), "mixed 1");
  EXPECT_EQ(toUpper("MiXeD 1"), "MIXED 1");
}

TEST(StringUtilsTextToBool, Table) {
  struct Case {
    std::string text;
    bool defaultValue;
    bool result;
  };
  // Empty text is what returns the default. Each other row sets the default to the opposite of its
  // result, so a function that merely handed the default back would fail. Matching depends on
  // spelling: "no", "No" and "NO" are false, but "nO" and "FaLsE" count as true, and so does
  // "off".
  const Case cases[] = {
      {"", true, true},       {"", false, false},   {"No", true, false},  {"NO", true, false},
      {"no", true, false},    {"nO", false, true},  {"0", true, false},   {"false", true, false},
      {"FaLsE", false, true}, {"off", false, true}, {"yes", false, true}, {"anything", false, true},
  };
  for (const Case& c : cases) {
    // The quotes keep the rows with empty text readable in a failure message.
    SCOPED_TRACE("'" + c.text + "' default " + std::to_string(c.defaultValue));
    EXPECT_EQ(textToBool(c.text, c.defaultValue), c.result);
  }
  EXPECT_TRUE(isTrueText("Yes"));
  EXPECT_FALSE(isTrueText("yES"));
  EXPECT_FALSE(isFalseText("nO"));
}

TEST(StringUtilsSubsequence, OrderCaseAndCount) {
  EXPECT_TRUE(containsSubsequence("abcde", "ace"));
  EXPECT_FALSE(containsSubsequence("abcde", "eca"));
  EXPECT_FALSE(containsSubsequence("abcde", "ACE"));
  EXPECT_TRUE(containsSubsequence("abcde", "ACE", true));
  // A std::size_t as third argument is the number of characters that must be found, where a bool
  // asks for case to be ignored. Here a and e are found and z is not, which meets the 2. With a
  // count of 0 even empty text passes.
  EXPECT_TRUE(containsSubsequence("abcde", "aez", std::size_t{2}));
  EXPECT_TRUE(containsSubsequence("", "x", std::size_t{0}));
  EXPECT_FALSE(containsSubsequence("abc", "", std::size_t{1}));
  EXPECT_FALSE(containsSubsequence("ab", "abc"));

  EXPECT_EQ(subsequenceIndices("abcabc", "cax"), (std::vector<int>{2, 3}));
  // Two stale entries show that the call replaces the vector's contents and does not append to
  // them.
  std::vector<int> positions{9, 9};
  // The search gives up at the missing x: c was found at 2 and stays in the vector, while the a at
  // 3 is not reported.
  EXPECT_FALSE(subsequenceIndices("abcabc", "cxa", &positions));
  EXPECT_EQ(positions, (std::vector<int>{2}));
  // Each search starts behind the previous match, so the second b has to be the one at 4.
  EXPECT_TRUE(subsequenceIndices("abcabc", "bb", &positions));
  EXPECT_EQ(positions, (std::vector<int>{1, 4}));

  EXPECT_TRUE(hasTextAt("abc", "bc", 1));
  EXPECT_FALSE(hasTextAt("abc", "bcd", 1));
  // An offset past the end is a valid argument: it gives false for real text and true for empty
  // text.
  EXPECT_FALSE(hasTextAt("abc", "c", 7));
  EXPECT_TRUE(hasTextAt("abc", "", 7));
}

TEST(StringUtilsLines, CountLineBreaks) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
    std::size_t lastBreak;  // npos: none
  };
  // A CR counts only as part of a CR LF pair, and the pair counts once. In the first row the
  // breaks are the pair at 1 and the LF at 4, and the lone CR at 6 is passed over. When the last
  // break is a pair, its position is that of the CR, as in "a\nb\r\n" with 3.
  const Case cases[] = {
      {"CR LF, LF and a lone CR", "a\r\nb\nc\rd", 2, 4},
      {"final CR LF points at its CR", "a\nb\r\n", 2, 3},
      {"lone CR at the end", "a\r", 0, std::string::npos},
      {"none", "abc", 0, std::string::npos},
      {"empty", "", 0, std::string::npos},
      {"LF CR LF", "\n\r\n", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(countLineBreaks(c.text), c.count);
    std::wstring wide(c.text.begin(), c.text.end());
    EXPECT_EQ(countLineBreaks(wide), c.count);
    EXPECT_EQ(countLineBreaks(c.text.data(), c.text.data() + c.text.size()), c.count);
    // The 99 shows that the count is written even when the text has no break.
    std::size_t count = 99;
    auto last = countLineBreaks(c.text.begin(), c.text.end(), &count);
    EXPECT_EQ(count, c.count);
    // The iterator form answers the end of the range for "no break", which is turned into npos to
    // fit the table.
    const std::size_t position =
        last == c.text.end() ? std::string::npos : static_cast<std::size_t>(last - c.text.begin());
    EXPECT_EQ(position, c.lastBreak);
  }
}

TEST(StringUtilsLines, KeepLastLines) {
  struct Case {
    const char* name;
    int limit;
    std::string text;
    bool shortened;
    std::string result;
  };
  // A shortened text starts with the line feed in front of the first kept line, so it holds limit
  // + 1 line feeds: limit 2 leaves "\nc\nd\n" with three. "abcdefgh\nij\n" has just two and is
  // left alone. The row with limit 4 has 8 characters, exactly twice its limit, and also stays
  // whole.
  const Case cases[] = {
      {"four lines, limit 1", 1, "a\nb\nc\nd\n", true, "\nd\n"},
      {"four lines, limit 2", 2, "a\nb\nc\nd\n", true, "\nc\nd\n"},
      {"not longer than twice the limit", 4, "a\nb\nc\nd\n", false, "a\nb\nc\nd\n"},
      {"too few line feeds", 2, "abcdefgh\nij\n", false, "abcdefgh\nij\n"},
      {"no line feed", 1, "abcdef", false, "abcdef"},
      {"limit 0 keeps the final line feed only", 0, "ab\ncd\n", true, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    EXPECT_EQ(keepLastLines(c.limit, &text), c.shortened);
    EXPECT_EQ(text, c.result);
  }
}

TEST(StringUtilsLines, StripCommonIndent) {
  struct Case {
    const char* name;
    std::string text;
    std::string result;
  };
  // The smallest indentation among the lines with content is removed from all of them: 4 and 8
  // spaces become 0 and 4. Whitespace-only lines do not lower that minimum. In the CR LF row the
  // middle line is a bare CR, which is content with no indentation, so nothing is removed from the
  // others.
  const Case cases[] = {
      {"blank outer lines go, four spaces go", "\n    a\n        b\n", "a\n    b"},
      {"blank outer lines with spaces", "  \n  a\n   b\n \t ", "a\n b"},
      {"whitespace-only inner line becomes empty", "  a\n \t\n  b", "a\n\nb"},
      {"tabs count as indentation", "\t\ta\n\tb", "\ta\nb"},
      {"a CR of CR LF text is content", "  a\r\n\r\n  b\r\n", "  a\r\n\r\n  b\r"},
      {"no indentation", "a\n b", "a\n b"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripCommonIndent(c.text), c.result);
  }
}

TEST(StringUtilsLines, HeaderIndentAndPrefix) {
  std::string header;
  // Blank lines before the header are skipped, and the first blank line after it ends it, so "#
  // three" is left out. The text matched by the pattern is cut from each line.
  EXPECT_TRUE(extractPrefixedHeader("\n\n# one\n#two\n\n# three\n", "^# ?", &header));
  EXPECT_EQ(header, "one\ntwo\n");
  // Emptied here so that the later comparison with "" shows that the two failing calls add
  // nothing.
  header.clear();
  EXPECT_FALSE(extractPrefixedHeader("code\n# late\n", "^#", &header));
  EXPECT_FALSE(extractPrefixedHeader("\n \n", "^#", &header));
  EXPECT_EQ(header, "");

  EXPECT_EQ(leadingIndent(" \t x "), " \t ");
  // Whitespace with no content after it does not count as an indent.
  EXPECT_EQ(leadingIndent("  "), "");
  EXPECT_EQ(commonLinePrefix("// a\n\n  \n// b\n"), "// ");
  // A line that lacks just the trailing spaces of the prefix does not shorten it.
  EXPECT_EQ(commonLinePrefix("ab  \nab"), "ab  ");
  EXPECT_EQ(commonLinePrefix("only"), "only");
  EXPECT_EQ(commonLinePrefix(" \n"), "");
}

TEST(StringUtilsLines, LineColumnAt) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t offset;
    std::size_t line;
    std::size_t column;
  };
  const Case cases[] = {
      {"offset 0", "ab\ncd", 0, 0, 0},
      {"end of the second line", "ab\ncd", 5, 1, 2},
      {"just after a line feed", "ab\ncd", 3, 1, 0},
      {"CR LF is one break", "a\r\nb", 4, 1, 1},
      {"a lone CR breaks the line", "a\rb", 3, 1, 1},
      {"a CR at the very end is a column", "ab\r", 3, 0, 3},
      {"offset past the end stops at the end", "a\nb", 40, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineColumnAt(c.text, c.offset), std::make_pair(c.line, c.column));
  }
}

TEST(StringUtilsUtf8, IncompleteSuffix) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t cut;
  };
  // The result is the number of bytes to cut from the end. The lead byte E2 announces three bytes,
  // so E2 82 is one short and both must go. Continuation bytes without a lead are not the start of
  // anything and give 0. When adding rows, note that a hex escape also swallows any hex digits
  // that follow it.
  const Case cases[] = {
      {"ASCII", "abc", 0},
      {"empty", "", 0},
      {"complete two-byte", "a\xC3\xA9", 0},
      {"lone two-byte lead", "a\xC3", 1},
      {"two of three bytes", "a\xE2\x82", 2},
      {"one of three bytes", "a\xE2", 1},
      {"complete three-byte", "\xE2\x82\xAC", 0},
      {"three of four bytes", "\xF0\x9F\x98", 3},
      {"complete four-byte", "\xF0\x9F\x98\x80", 0},
      {"only continuation bytes", "\x80\x80", 0},
      {"too many continuation bytes", "a\x80\x80\x80\x80", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(incompleteUtf8Suffix(c.text), c.cut);
  }
}

TEST(StringUtilsParse, DottedVersion) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::uint64_t value;
  };
  // Each part fills 16 bits, the first one the highest, so "3.7" is 3 shifted by 48 plus 7 shifted
  // by 32. Missing parts are 0. The ULL suffix is needed because shifting a 32-bit int by 48 is
  // undefined.
  const Case cases[] = {
      {"two parts", "3.7", true, (3ULL << 48) + (7ULL << 32)},
      {"four parts", "1.2.3.4", true, (1ULL << 48) + (2ULL << 32) + (3ULL << 16) + 4},
      {"fifth part ignored", "1.2.3.4.oops", true, (1ULL << 48) + (2ULL << 32) + (3ULL << 16) + 4},
      {"largest part", "65535", true, 65535ULL << 48},
      {"minus wraps", "-1", true, 65535ULL << 48},
      {"plus sign", "+2", true, 2ULL << 48},
      {"adjacent dots", "1..2", false, 0},
      {"empty text", "", false, 0},
      {"above 65535", "65536", false, 0},
      {"letters", "1.x", false, 0},
      {"trailing dot", "1.", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed parse must leave the caller's value alone, so the 42 has to survive it.
    std::uint64_t value = 42;
    EXPECT_EQ(parseDottedVersion(c.text, &value), c.valid);
    EXPECT_EQ(value, c.valid ? c.value : 42U);
  }
  EXPECT_TRUE(parseDottedVersion("1.0", nullptr));
}

TEST(StringUtilsQuotes, Table) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  // One quote at most goes from each end, and the two need not match: "'a\"" becomes "a". A lone
  // quote is removed once and leaves empty text.
  const Case cases[] = {
      {"\"", ""}, {"\"a\"", "a"}, {"'a\"", "a"}, {"a'", "a"},
      {"''", ""}, {"`a`", "`a`"}, {"", ""},      {"\"\"\"", "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    stripQuotes(&text);
    EXPECT_EQ(text, c.stripped);
  }
  EXPECT_EQ(stripMatchingQuotes("`a`"), "a");
  EXPECT_EQ(stripMatchingQuotes("'a\""), "'a\"");
  // A single quote character cannot be its own partner, so it stays, unlike with stripQuotes.
  EXPECT_EQ(stripMatchingQuotes("'"), "'");
  EXPECT_EQ(stripBackquotes("`a"), "a");
  EXPECT_EQ(stripBackquotes("`"), "`");
  EXPECT_EQ(stripBackquotes("``"), "");
}

TEST(StringUtilsFormat, TextAndDouble) {
  EXPECT_EQ(formatText("%s-%03d", "x", 7), "x-007");
  EXPECT_EQ(formatText("%s", ""), "");
  // The result must not be cut at a fixed buffer size. The temporary string lives until the end of
  // the full expression, so its c_str() is valid during the call.
  EXPECT_EQ(formatText("%s", std::string(1000, 'y').c_str()).size(), 1000U);
  EXPECT_EQ(formatDouble(2.0 / 3.0, 3), "0.667");
  EXPECT_EQ(formatDouble(5, 0), "5");
  const std::string bytes = randomByteString(500);
  ASSERT_EQ(bytes.size(), 500U);
  // Without the cast, a signed char holding the byte 255 would compare as -1 and the check could
  // not fail.
  for (char c : bytes) EXPECT_NE(static_cast<unsigned char>(c), 255);
}

}  // namespace
}  // namespace brenlo::core::string_utils
