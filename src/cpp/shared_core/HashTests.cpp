/*
 * Checks the decimal and the hexadecimal text of the CRC-32 against fixed values, then repeats one
 * value under other global locales. Both forms are tested on the same input, so a single failing
 * form points at the formatting and two failing forms at the checksum.
 */
#include <gtest/gtest.h>

#include "shared_core/Hash.hpp"
#include "shared_core/test/GlobalLocale.hpp"

namespace brenlo::core {
namespace {

TEST(Crc32Hash, DecimalAndHexadecimalForms) {
  struct Case {
    const char* name;
    // A std::string carries its length, which lets one case hold a NUL byte in the middle.
    std::string text;
    const char* hex;
    const char* decimal;
  };
  const Case cases[] = {
      {"empty text", "", "00000000", "0"},
      {"the standard check value", "123456789", "CBF43926", "3421780262"},
      {"one letter", "a", "E8B7BE43", "3904355907"},
      {"high digits zero are kept", "x31", "001685F0", "1476080"},
      {"bytes above 0x7F", "\xC3\xA9", "0E048D3E", "235179326"},
      {"a NUL byte is hashed like any other", std::string("a\0b", 3), "15E87871", "367556721"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crc32HexHash(c.text), c.hex);
    EXPECT_EQ(crc32Hash(c.text), c.decimal);
  }
  // The digits were once grouped by the program's global locale ("CB.F43.926").
  for (const auto& [name, locale] : test::decimalCommaLocales()) {
    SCOPED_TRACE(name);
    const test::ScopedGlobalLocale global(locale);
    EXPECT_EQ(crc32HexHash("123456789"), "CBF43926");
    EXPECT_EQ(crc32Hash("123456789"), "3421780262");
  }
}

}  // namespace
}  // namespace brenlo::core
