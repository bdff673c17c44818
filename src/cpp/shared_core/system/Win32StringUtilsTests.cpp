/*
 * Checks the two text conversions against tables of input and expected output, one table per
 * direction, and then sends one text through both. The tables cover embedded NULs and ill-formed
 * input as well as plain text. Values such as wchar_t{0x1F600} compile only where wchar_t has 32
 * bits, so the expectations hold for one element per code point.
 */
#include <gtest/gtest.h>

#include "shared_core/system/Win32StringUtils.hpp"

namespace brenlo::core::string_utils {
namespace {

TEST(Utf8ToWide, ConvertsCodePoints) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring wide;
  };
  // The literal "a\xFF" "b" is split because \xFFb would be read as a single escape. 0xC0 can
  // start no valid sequence, so each byte of the overlong form is replaced by itself, while the
  // cut-off E2 82 is a valid beginning and counts once.
  const Case cases[] = {
      {"empty text", "", L""},
      {"ASCII", "abc", L"abc"},
      {"e with acute accent is one unit", "\xC3\xA9", std::wstring(1, wchar_t{0xE9})},
      {"a character outside the BMP is one element", "\xF0\x9F\x98\x80",
       std::wstring(1, wchar_t{0x1F600})},
      {"a NUL in the middle ends the text", std::string("ab\0cd", 5), L"ab"},
      {"an invalid byte becomes U+FFFD",
       "a\xFF"
       "b",
       std::wstring(L"a") + wchar_t{0xFFFD} + L"b"},
      {"a cut-off sequence is one U+FFFD", "a\xE2\x82", std::wstring(L"a") + wchar_t{0xFFFD}},
      {"an overlong form is one U+FFFD per byte", "\xC0\xAF", std::wstring(2, wchar_t{0xFFFD})},
      {"an encoded surrogate is refused byte by byte", "\xED\xA0\x80x",
       std::wstring(3, wchar_t{0xFFFD}) + L"x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8ToWide(c.utf8), c.wide);
  }
}

TEST(WideToUtf8, ConvertsCodePoints) {
  struct Case {
    const char* name;
    std::wstring wide;
    std::string utf8;
  };
  // The pair D83D DE00 joins as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
  const Case cases[] = {
      {"empty text", L"", ""},
      {"e with acute accent gives its two bytes", std::wstring(1, wchar_t{0xE9}), "\xC3\xA9"},
      {"outside the BMP", std::wstring(1, wchar_t{0x1F600}), "\xF0\x9F\x98\x80"},
      {"a NUL in the middle ends the text", std::wstring(L"ab\0cd", 5), "ab"},
      {"an unpaired surrogate becomes U+FFFD", std::wstring(1, wchar_t{0xD800}) + L"x",
       "\xEF\xBF\xBDx"},
      {"a surrogate pair is joined", std::wstring{wchar_t{0xD83D}, wchar_t{0xDE00}},
       "\xF0\x9F\x98\x80"},
      {"a value above U+10FFFF becomes U+FFFD", std::wstring(1, wchar_t{0x110000}), "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wideToUtf8(c.wide), c.utf8);
  }
}

TEST(Utf8ToWide, RoundTripsEveryPlane) {
  // Sequences of 1, 2, 3, 4 and 4 bytes; the last is U+10FFFF, the highest code point.
  std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  EXPECT_EQ(wideToUtf8(utf8ToWide(utf8)), utf8);
  EXPECT_EQ(utf8ToWide(utf8).size(), 5u);
}

}  // namespace
}  // namespace brenlo::core::string_utils
