// The layer's code-page calls keep the Windows contracts: sizes in UTF-16 units, elements written
// on success, and the last error of each failure.
#include <gtest/gtest.h>

#include <functional>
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
