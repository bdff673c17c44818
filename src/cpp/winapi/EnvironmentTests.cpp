// GetEnvironmentVariableW decides whether a value fits in UTF-16 units, as on Windows, while the
// buffer holds one code point per element.
#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace
