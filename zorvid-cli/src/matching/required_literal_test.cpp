#include "matching/required_literal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvid::matching {
namespace {

TEST(RequiredLiteral, LongestTextEveryMatchHolds) {
  struct Case {
    const char* pattern;
    bool case_insensitive;
    bool no_unicode;
    const char* text;  // nullptr: none
    bool folded;
  };
  const Case cases[] = {
      // Joined across the nodes of a concatenation.
      {"[A-Z]+_[A-Z]+_TIMEOUT", false, false, "_TIMEOUT", false},
      {"foo.*barbaz", false, false, "barbaz", false},
      {"x*abc", false, false, "abc", false},
      {"(abc)?def", false, false, "def", false},
      {"a(bc)+", false, false, "abc", false},
      {"(?:ab){3}", false, false, "ababab", false},
      {"[_]abc", false, false, "_abc", false},
      {"\\bfoo_bar\\b", false, false, "foo_bar", false},
      {"^(?:x+_END)$", false, false, "x_END", false},
      // Alternatives share only their common start or end.
      {"hello_world|hello_there", false, false, "hello_", false},
      {"(?:get|set)_value", false, false, "et_value", false},
      {"abc|abd", false, false, nullptr, false},
      {"(a|)bcd", false, false, "bcd", false},
      // Nothing every match holds, or too short to pay off.
      {"", false, false, nullptr, false},
      {"a*", false, false, nullptr, false},
      {"(?:abcdef)?", false, false, nullptr, false},
      {"[ab]cd", false, false, nullptr, false},
      {"foo(", false, false, nullptr, false},
      // A literal never spans lines.
      {"abcd\\nbc", false, false, "abcd", false},
      // Case folding: k and s have non-ASCII variants under Unicode folding.
      {"timeout", true, false, "timeout", true},
      {"(?i)TimeOut", false, false, "timeout", true},
      {"task_list", true, false, "_li", true},
      {"task_list", true, true, "task_list", true},
      {"9_(?i:ab)", false, false, "9_ab", true},
      {"(?i)123_456", false, false, "123_456", false},
      // Non-ASCII text: exact bytes, except under folding or without Unicode.
      {"\xC3\xA9_mot", false, false, "\xC3\xA9_mot", false},
      {"\xC3\xA9_mot", false, true, "_mot", false},
      {"\xC3\xA9_mot", true, false, "_mot", true},
      {"(?i:x)\xC3\xA9_mot", false, false, "\xC3\xA9_mot", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto got = required_literal(c.pattern, {c.case_insensitive, false, false}, c.no_unicode);
    if (c.text == nullptr) {
      EXPECT_FALSE(got) << got->text;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->case_insensitive, c.folded);
  }
}

}  // namespace
}  // namespace zorvid::matching
