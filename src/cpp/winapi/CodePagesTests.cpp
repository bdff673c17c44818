// The layer's code-page calls keep the Windows contracts: sizes in UTF-16 units, elements written
// on success, and the last error of each failure.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "winapi/Base.hpp"
#include "winapi/CodePages.hpp"

namespace {

TEST(MultiByteToWideChar, SizesCountUtf16UnitsAndResultsCountElements) {
  const char* text = "a\xF0\x9F\x98\x80";  // "a" and U+1F600, a surrogate pair in UTF-16
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), 4);  // a, pair, NUL
  std::vector<wchar_t> buffer(4, L'x');
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer.data(), 4), 3);  // a, U+1F600, NUL
  EXPECT_EQ(buffer[1], wchar_t{0x1F600});
  EXPECT_EQ(buffer[2], L'\0');
}

TEST(MultiByteToWideChar, ExplicitLengthConvertsEmbeddedNul) {
  std::vector<wchar_t> buffer(3);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\0b", 3, buffer.data(), 3), 3);
  EXPECT_EQ(buffer[1], L'\0');
  EXPECT_EQ(buffer[2], L'b');
}

TEST(CodePageCalls, FailuresReturnZeroAndSetTheLastError) {
  wchar_t wide[2];
  char narrow[2];
  BOOL usedDefault = 0;
  struct Case {
    const char* name;
    std::function<int()> call;
    DWORD error;
  };
  const Case cases[] = {
      {"wide buffer too small", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 2); },
       122},
      {"unknown code page", [] { return MultiByteToWideChar(12345, 0, "abc", -1, nullptr, 0); },
       87},
      {"flags refused by UTF-8",
       [] { return MultiByteToWideChar(CP_UTF8, 0x1, "abc", -1, nullptr, 0); }, 1004},
      {"invalid input with the strict flag",
       [] { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", -1, nullptr, 0); },
       1113},
      {"zero-length input", [] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, nullptr, 0); },
       87},
      {"narrow buffer too small",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, narrow, 2, nullptr, nullptr); },
       122},
      {"used-default pointer with UTF-8",
       [&] {
         return WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, nullptr, 0, nullptr, &usedDefault);
       },
       87},
      {"unpaired surrogate with the strict flag",
       [] {
         const wchar_t text[] = {wchar_t{0xDC00}, L'\0'};
         return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr,
                                    nullptr);
       },
       1113},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace

namespace {

// Sets the ANSI code page for one test and restores the default afterwards.
class AnsiCodePage : public ::testing::Test {
 protected:
  void TearDown() override { winapi::testing::setAnsiCodePage(CP_UTF8); }
};

TEST_F(AnsiCodePage, DefaultIsUtf8AndCpAcpFollowsTheSetting) {
  EXPECT_EQ(GetACP(), CP_UTF8);
  winapi::testing::setAnsiCodePage(1252);
  EXPECT_EQ(GetACP(), 1252u);
  wchar_t wide[4] = {};
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xE9", 1, wide, 4), 1);
  EXPECT_EQ(wide[0], wchar_t{0xE9});
  char narrow[4] = {};
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\u00e9", 1, narrow, 4, nullptr, nullptr), 1);
  EXPECT_EQ(narrow[0], '\xE9');
}

TEST(CodePage1252, ReadsEveryByteWithTheUndefinedOnesAsC1Controls) {
  const std::string bytes = "\x80\x81\x8D\x8F\x90\x9D\xE9";
  wchar_t wide[8] = {};
  ASSERT_EQ(MultiByteToWideChar(1252, 0, bytes.data(), static_cast<int>(bytes.size()), wide, 8), 7);
  const wchar_t expected[] = {0x20AC, 0x81, 0x8D, 0x8F, 0x90, 0x9D, 0xE9};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(wide[i], expected[i]) << i;
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(1252, MB_ERR_INVALID_CHARS, "\x81", 1, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(CodePage1252, UnmappableCharactersTakeTheDefaultAndSetTheFlag) {
  struct Case {
    std::wstring text;
    std::string bytes;
    BOOL usedDefault;
  };
  const Case cases[] = {
      {L"\u00e9\u20ac", "\xE9\x80", 0},
      {L"\u4e2d", "?", 1},
      {std::wstring(1, wchar_t{0x1F600}), "?", 1},
      {std::wstring(1, wchar_t{0xD800}), "?", 1},
  };
  for (const Case& c : cases) {
    char out[16] = {};
    BOOL usedDefault = 7;
    const int n = WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, c.text.data(),
                                      static_cast<int>(c.text.size()), out, 16, nullptr,
                                      &usedDefault);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.bytes);
    EXPECT_EQ(usedDefault, c.usedDefault);
  }
}

TEST(CodePageFlags, StatefulPagesRefuseFlagsAndUtf7RefusesTheDefaultPointer) {
  char out[16] = {};
  BOOL usedDefault = 0;
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(65000, WC_NO_BEST_FIT_CHARS, L"\u00e9", 1, out, 16, nullptr,
                                &usedDefault),
            0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(WideCharToMultiByte(65000, 0, L"\u00e9", 1, out, 16, nullptr, &usedDefault), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  const int n = WideCharToMultiByte(65000, 0, L"\u00e9", 1, out, 16, nullptr, nullptr);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "+AOk-");
}

}  // namespace
