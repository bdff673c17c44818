// SafeConvert.hpp: number-to-text conversions that never throw. Every number the core library
// writes as text (log properties, error properties, rotated log-file names, HRESULT texts,
// settings) goes through these. Each call builds its own stream, so they are safe from any thread.
// The library writes its numbers in the classic ("C") locale, and reads them back with
// stringToNumber in that locale too, whatever global locale the program has set.
#pragma once

#include <boost/current_function.hpp>
#include <cstdint>
#include <exception>
#include <locale>
#include <sstream>
#include <string>

namespace brenlo::core::safe_convert {

namespace detail {
// Writes the ERROR record "Unexpected exception: <what>" (or "Unknown exception" when `what` is
// null) located at the conversion that caught it. Never throws.
void logConversionException(const char* what, const char* function, const char* file,
                            long line) noexcept;
}  // namespace detail

// The stream's default text of `value`: decimal digits for integers (a leading "-" when
// negative), six significant digits for float, "1" or "0" for bool. With `useClassicLocale` the
// stream uses the "C" locale, else the global one (digit grouping included). Any exception is
// logged and gives "".
template <typename T>
std::string numberToString(T value, bool useClassicLocale) noexcept {
  try {
    std::ostringstream stream;
    if (useClassicLocale) stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
  } catch (const std::exception& e) {
    detail::logConversionException(e.what(), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
  } catch (...) {
    detail::logConversionException(nullptr, BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
  }
  return std::string();
}

// Fixed-point text with six decimals: 2.5 gives "2.500000".
std::string numberToString(double value, bool useClassicLocale) noexcept;

// "0x" and the value's 32 bits in lower-case hexadecimal, at least eight digits: -1 gives
// "0xffffffff" (a Windows long is 32 bits; wider values keep their low 32 bits).
std::string numberToHexString(long value, bool useClassicLocale) noexcept;

// The number that the whole of `text` writes in the classic locale: for int an optional sign and
// decimal digits within the type's range; for unsigned short the same up to 65535, a minus taking
// the value modulo 65536; for double an optional sign, digits with an optional point, fraction and
// exponent, or nan (also followed by any text in parentheses), inf and infinity in any letter
// case; for bool "0" or "1" (leading zeros and a "+" allowed, a "-" only before 0). No white
// space, no digit grouping and no decimal comma, whatever the global locale is. False, with `out`
// unchanged, for any other text.
bool stringToNumber(const std::string& text, int* out) noexcept;
bool stringToNumber(const std::string& text, std::uint16_t* out) noexcept;
bool stringToNumber(const std::string& text, double* out) noexcept;
bool stringToNumber(const std::string& text, bool* out) noexcept;

}  // namespace brenlo::core::safe_convert
