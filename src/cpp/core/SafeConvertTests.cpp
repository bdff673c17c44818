/*
 * Checks the number and text conversions against tables of cases, each row run under a trace that
 * names it. The writing tests compare finished texts, while the reading test passes one text
 * through the four stringToNumber overloads and joins the results into one string, so a row shows
 * at once which types accept it. Two tests swap the process-wide global locale to show that the
 * classic form does not depend on it. The last test checks that a refused text leaves the caller's
 * variable as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <string>

#include "core/SafeConvert.hpp"
#include "shared_core/test/GlobalLocale.hpp"

namespace brenlo::core::safe_convert {
namespace {

// The texts are made while the table is built, because each row needs its own argument type to
// pick the overload. A float matches the template exactly and gets the stream's default form, so
// 255.0F gives "255", while a double takes the non-template overload and gets six decimals.
TEST(SafeConvert, NumberToStringTable) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"int 255", numberToString(255, true), "255"},
      {"int -255", numberToString(-255, true), "-255"},
      {"int minimum keeps sign and all digits",
       numberToString(std::numeric_limits<int>::min(), true), "-2147483648"},
      {"unsigned short 255", numberToString(static_cast<unsigned short>(255), true), "255"},
      {"unsigned short maximum", numberToString(static_cast<unsigned short>(65535), true), "65535"},
      {"unsigned int 255", numberToString(255U, true), "255"},
      {"unsigned 32-bit long 255", numberToString(static_cast<std::uint32_t>(255), true), "255"},
      {"unsigned 64-bit 255", numberToString(static_cast<std::uint64_t>(255), true), "255"},
      {"unsigned 64-bit maximum", numberToString(std::numeric_limits<std::uint64_t>::max(), true),
       "18446744073709551615"},
      {"float 255", numberToString(255.0F, true), "255"},
      {"float 0.1", numberToString(0.1F, true), "0.1"},
      {"float 1e10", numberToString(1e10F, true), "1e+10"},
      {"bool true is a digit", numberToString(true, true), "1"},
      {"bool false is a digit", numberToString(false, true), "0"},
      {"double has six decimals", numberToString(2.5, true), "2.500000"},
      {"double 3", numberToString(3.0, true), "3.000000"},
      {"double -0.5", numberToString(-0.5, true), "-0.500000"},
      {"double below the precision", numberToString(0.0000001, true), "0.000000"},
      {"double 1e20 is not in exponent form", numberToString(1e20, true),
       "100000000000000000000.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(SafeConvert, NumberToHexStringIsEightLowerCaseDigitsOf32Bits) {
  struct Case {
    const char* name;
    long value;
    const char* expected;
  };
  // The value is cut to 32 bits before printing. Where long has 64 bits, the HRESULT row is
  // sign-extended to 0xffffffff80070002, and without that cut it would print sixteen digits.
  const Case cases[] = {
      {"255 padded", 255, "0x000000ff"},
      {"zero", 0, "0x00000000"},
      {"-1 as 32-bit two's complement on a 64-bit long", -1, "0xffffffff"},
      {"HRESULT failure code", static_cast<long>(static_cast<std::int32_t>(0x80070002U)),
       "0x80070002"},
      {"lower-case letters", 0xABCDEF, "0x00abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(numberToHexString(c.value, true), c.expected);
  }
}

// A locale that groups digits by three with "'" (no such locale is installed on CI machines).
struct GroupingPunct : std::numpunct<char> {
  char do_thousands_sep() const override { return '\''; }
  // The string holds the character with value 3, not the digit '3'. The last group size repeats,
  // so 1234567 splits into 1, 234 and 567.
  std::string do_grouping() const override { return "\3"; }
};

TEST(SafeConvert, ClassicLocaleFlagIgnoresTheGlobalLocalesGrouping) {
  // The new locale owns the facet and deletes it with its last copy, so there is no delete here.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
  const std::string grouped = numberToString(1234567, false);
  const std::string classic = numberToString(1234567, true);
  const std::string hexClassic = numberToHexString(0x12345678, true);
  // The global locale is shared by the whole process, so it is put back before the comparisons.
  // The three texts are already made by then.
  std::locale::global(previous);
  EXPECT_EQ(grouped, "1'234'567");
  EXPECT_EQ(classic, "1234567");
  EXPECT_EQ(hexClassic, "0x12345678");
}

// Reads `text` as each type; "-" for a text the type refuses.
std::string readAsEachType(const std::string& text) {
  int asInt = 0;
  std::uint16_t asShort = 0;
  double asDouble = 0;
  bool asBool = false;
  // The value comes by reference on purpose: the calls below pass the conversion and its output
  // variable in one argument list, whose evaluation order is not fixed. A copy could be taken
  // before the conversion had filled the variable.
  const auto shown = [](bool ok, const auto& value) {
    if (!ok) return std::string("-");
    std::ostringstream out;
    // Without this the result would be printed in the global locale under test, and 2.5 could show
    // as "2,5". The default precision is six significant digits, so 2147483648 read as a double
    // shows as 2.14748e+09.
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
  };
  return shown(stringToNumber(text, &asInt), asInt) + " " +
         shown(stringToNumber(text, &asShort), asShort) + " " +
         shown(stringToNumber(text, &asDouble), asDouble) + " " +
         shown(stringToNumber(text, &asBool), asBool);
}

TEST(SafeConvert, StringToNumberReadsTheClassicFormUnderEveryGlobalLocale) {
  // The reads once followed the global locale: under a decimal comma a written 2.500000 did not
  // read back, and "1.234" read as the int 1234.
  struct Case {
    const char* text;
    const char* read;  // as int, unsigned short, double, bool
  };
  // "-1" as unsigned short is 0 - 1 modulo 65536, so 65535. "1e" is refused because parsing stops
  // after the 1, before the end of the text. "nan(any text)" has a space in the parentheses, so it
  // is accepted by the fallback for nan and not by std::from_chars.
  const Case cases[] = {
      {"2.500000", "- - 2.5 -"},
      {"2,5", "- - - -"},
      {"1.234", "- - 1.234 -"},
      {"1,234", "- - - -"},
      {"1234567", "1234567 - 1.23457e+06 -"},
      {"+7", "7 7 7 -"},
      {"-0", "0 0 -0 0"},
      {"-1", "-1 65535 -1 -"},
      {"0001", "1 1 1 1"},
      {"+1", "1 1 1 1"},
      {"65536", "65536 - 65536 -"},
      {"-2147483648", "-2147483648 - -2.14748e+09 -"},
      {"2147483648", "- - 2.14748e+09 -"},
      {"1e3", "- - 1000 -"},
      {"+.5", "- - 0.5 -"},
      {"12abc", "- - - -"},
      {" 1", "- - - -"},
      {"1 ", "- - - -"},
      {"", "- - - -"},
      {"+", "- - - -"},
      {"+-1", "- - - -"},
      {"-+1", "- - - -"},
      {"0x10", "- - - -"},
      {"1e", "- - - -"},
      {"1e+", "- - - -"},
      {"-INF", "- - -inf -"},
      {"infinity", "- - inf -"},
      {"nan", "- - nan -"},
      {"nan(any text)", "- - nan -"},
      {"true", "- - - -"},
  };
  const auto checkAll = [&](const std::string& localeName) {
    for (const Case& c : cases) {
      SCOPED_TRACE(localeName + ": '" + c.text + "'");
      EXPECT_EQ(readAsEachType(c.text), c.read);
    }
  };
  checkAll("classic");
  for (const auto& [name, locale] : test::decimalCommaLocales()) {
    const test::ScopedGlobalLocale global(locale);
    checkAll(name);
  }
}

TEST(SafeConvert, StringToNumberLeavesTheOutputOfARefusedText) {
  int number = 42;
  EXPECT_FALSE(stringToNumber("x", &number));
  EXPECT_EQ(number, 42);
  double ratio = 4.5;
  // Parsing does find a 1 here, but it goes to a local value that is copied out only when the
  // whole text was used.
  EXPECT_FALSE(stringToNumber("1e", &ratio));
  EXPECT_EQ(ratio, 4.5);
}

}  // namespace
}  // namespace brenlo::core::safe_convert
