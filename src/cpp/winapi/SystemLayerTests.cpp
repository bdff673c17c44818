// The layer's system messages, version test and module path, where the Windows contracts are
// easy to get wrong and the library above does not show them whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "winapi/Messages.hpp"
#include "winapi/Paths.hpp"
#include "winapi/SystemInfo.hpp"

namespace {

TEST(SystemMessages, HresultTexts) {
  struct Case {
    std::uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0x80004005u, "Unspecified error"},
      {0x80070002u, "The system cannot find the file specified."},
      {0x80070057u, "The parameter is incorrect."},
      {0x80040201u, "IDispatch error #1"},
      {0x80040200u, "IDispatch error #0"},
      {0x80ABCDEFu, "Unknown error 0x80ABCDEF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winapi::comErrorMessage(static_cast<HRESULT>(c.code)), c.text) << c.code;
  }
}

TEST(SystemMessages, FormatMessageEndsWithALineBreakAndFailsWithoutText) {
  char* text = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD length =
      FormatMessageA(flags, nullptr, 5, 0x400, reinterpret_cast<char*>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, length), "Access is denied.\r\n");
  LocalFree(text);
  text = nullptr;
  EXPECT_EQ(FormatMessageA(flags, nullptr, 0x80ABCDEFu, 0x400, reinterpret_cast<char*>(&text), 0,
                           nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

// The emulated system is 10.0 with service pack 0; major, minor and service pack compare as one
// version number.
TEST(VersionTest, ConditionsCompareTheWholeVersion) {
  struct Case {
    DWORD major, minor;
    WORD servicePack;
    BYTE condition;
    bool passes;
  };
  const Case cases[] = {
      {6, 1, 0, VER_GREATER_EQUAL, true},  // minor 0 < 1 does not matter below a higher major
      {10, 0, 0, VER_GREATER_EQUAL, true},  {10, 0, 1, VER_GREATER_EQUAL, false},
      {10, 1, 0, VER_GREATER_EQUAL, false}, {11, 0, 0, VER_GREATER_EQUAL, false},
      {10, 0, 0, VER_EQUAL, true},          {11, 0, 0, VER_LESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " sp" +
                 std::to_string(c.servicePack));
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = c.major;
    info.dwMinorVersion = c.minor;
    info.wServicePackMajor = c.servicePack;
    ULONGLONG mask = 0;
    for (DWORD bit : {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR}) {
      mask = VerSetConditionMask(mask, bit, c.condition);
    }
    SetLastError(0);
    const BOOL answer =
        VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
    EXPECT_EQ(answer != 0, c.passes);
    if (!c.passes) {
      EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
    }
  }
}

TEST(ModulePath, ACutPathReportsTheBufferSizeAndInsufficientBuffer) {
  winapi::testing::setModuleSettings({L"/0123456789abcdef", false});
  wchar_t buffer[10];
  std::wmemset(buffer, L'#', 10);
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 10), 10u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::wstring(buffer), L"/01234567");
  // A character outside the BMP takes two units and is never split.
  winapi::testing::setModuleSettings({L"/abcdefg\U0001F600x", false});
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 10), 10u);
  EXPECT_EQ(std::wstring(buffer), L"/abcdefg");
  winapi::testing::setModuleSettings({});
}

}  // namespace
