// GetEnvironmentVariableW decides whether a value fits in UTF-16 units, as on Windows, while the
// buffer holds one code point per element; names and values keep their bytes as path texts do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "winapi/Environment.hpp"

namespace {

class EnvironmentVariable : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("BL_LAYER_TEST"); }
};

TEST_F(EnvironmentVariable, SizesCountUtf16Units) {
  std::vector<wchar_t> buffer(256, L'x');
  struct Case {
    const char* name;
    std::string value;
    DWORD answer;  // with a buffer of 256 elements
  };
  std::string emoji;
  for (int i = 0; i < 128; ++i) emoji += "\xF0\x9F\x98\x80";  // 128 code points, 256 units
  const Case cases[] = {
      {"255 units fit", std::string(255, 'a'), 255},
      {"256 units need 257", std::string(256, 'a'), 257},
      {"128 characters outside the BMP need 257", emoji, 257},
      {"127 characters outside the BMP and one letter fit", emoji.substr(4) + "a", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("BL_LAYER_TEST", c.value.c_str(), 1);
    EXPECT_EQ(GetEnvironmentVariableW(L"BL_LAYER_TEST", buffer.data(), 256), c.answer);
  }
  EXPECT_EQ(buffer[0], wchar_t{0x1F600});
  EXPECT_EQ(buffer[127], L'a');
  EXPECT_EQ(buffer[128], L'\0');
}

TEST_F(EnvironmentVariable, UnsetAndEmptyReadAsZero) {
  wchar_t buffer[8];
  unsetenv("BL_LAYER_TEST");
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(L"BL_LAYER_TEST", buffer, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  setenv("BL_LAYER_TEST", "", 1);
  EXPECT_EQ(GetEnvironmentVariableW(L"BL_LAYER_TEST", buffer, 8), 0u);
}

TEST_F(EnvironmentVariable, BytesThatAreNotUtf8ComeAndGoUnchanged) {
  // Each such byte once came back as U+FFFD, so the value could not be set again as it was.
  const std::string bytes = "/home/h\xE9/\xED\xA0\x80\xC3\xA9";
  setenv("BL_LAYER_TEST", bytes.c_str(), 1);
  std::vector<wchar_t> buffer(64, L'x');
  ASSERT_EQ(GetEnvironmentVariableW(L"BL_LAYER_TEST", buffer.data(), 64), 13u);
  const std::wstring wide(buffer.data(), 13);
  EXPECT_EQ(wide, std::wstring(L"/home/h\xDCE9/\xDCED\xDCA0\xDC80\xE9"));

  unsetenv("BL_LAYER_TEST");
  ASSERT_NE(SetEnvironmentVariableW(L"BL_LAYER_TEST", wide.c_str()), 0);
  ASSERT_NE(getenv("BL_LAYER_TEST"), nullptr);
  EXPECT_EQ(std::string(getenv("BL_LAYER_TEST")), bytes);
  EXPECT_EQ(_wputenv_s(L"BL_LAYER_TEST", (wide + L"\xDCFF").c_str()), 0);
  EXPECT_EQ(std::string(getenv("BL_LAYER_TEST")), bytes + "\xFF");

  wchar_t* block = GetEnvironmentStringsW();
  ASSERT_NE(block, nullptr);
  bool found = false;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    found = found || std::wstring(entry) == L"BL_LAYER_TEST=" + wide + L"\xDCFF";
  }
  FreeEnvironmentStringsW(block);
  EXPECT_TRUE(found);
}

}  // namespace
