// test/GlobalLocale.hpp (tests only): the program's global C++ locale set for a scope, as a
// program does with std::locale::global(std::locale("")), and restored afterwards; and the locales
// whose numbers differ from the classic ones, under which the library must still read and write
// its own numbers as in the classic locale.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <locale>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brenlo::core::test {

class ScopedGlobalLocale {
 public:
  explicit ScopedGlobalLocale(const std::locale& locale)
      : m_previous(std::locale::global(locale)) {}
  ~ScopedGlobalLocale() { std::locale::global(m_previous); }
  ScopedGlobalLocale(const ScopedGlobalLocale&) = delete;
  ScopedGlobalLocale& operator=(const ScopedGlobalLocale&) = delete;

 private:
  std::locale m_previous;
};

// Numbers as de_DE writes and reads them: a decimal comma, and "." between groups of three digits.
template <typename CharT>
struct DecimalCommaPunct : std::numpunct<CharT> {
  CharT do_decimal_point() const override { return CharT(','); }
  CharT do_thousands_sep() const override { return CharT('.'); }
  std::string do_grouping() const override { return "\3"; }
};

// A locale with those numbers that every system has, for it is made here.
inline std::locale decimalCommaLocale() {
  const std::locale narrow(std::locale::classic(), new DecimalCommaPunct<char>);
  return std::locale(narrow, new DecimalCommaPunct<wchar_t>);
}

// The locales a test of number texts runs under, each with its name: the one made here, and the
// system's de_DE.UTF-8 and tr_TR.UTF-8 (decimal comma, "." grouping; scripts/setup.sh makes them).
// A system locale that is missing is left out with a note, or fails the test in CI (CI=true),
// where the lane must not pass by testing less than it claims.
inline std::vector<std::pair<std::string, std::locale>> decimalCommaLocales() {
  std::vector<std::pair<std::string, std::locale>> locales = {
      {"decimal comma made here", decimalCommaLocale()}};
  for (const char* name : {"de_DE.UTF-8", "tr_TR.UTF-8"}) {
    try {
      locales.emplace_back(name, std::locale(name));
    } catch (const std::runtime_error&) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        ADD_FAILURE() << "the locale " << name << " is missing (scripts/setup.sh makes it)";
      } else {
        std::cout << "the locale " << name << " is missing (scripts/setup.sh makes it)\n";
      }
    }
  }
  return locales;
}

}  // namespace brenlo::core::test
