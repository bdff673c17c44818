#include "core/SafeConvert.hpp"

#include <boost/lexical_cast.hpp>
#include <charconv>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "shared_core/BoostAlias.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core::safe_convert {

namespace detail {

void logConversionException(const char* what, const char* function, const char* file,
                            long line) noexcept {
  try {
    log::logErrorMessage(what != nullptr ? std::string("Unexpected exception: ") + what
                                         : std::string("Unknown exception"),
                         ErrorLocation(function, file, line));
  } catch (...) {
    // Logging never throws; there is nowhere left to report this.
  }
}

}  // namespace detail

namespace {

// The text without a "+" before its number, which std::from_chars does not take ("+-1" keeps its
// "+" and stays refused).
std::string_view withoutPlusSign(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

// std::from_chars reads the classic form only, never through a locale.
template <typename T>
bool wholeNumber(std::string_view text, T* out) noexcept {
  const std::string_view number = withoutPlusSign(text);
  const char* const end = number.data() + number.size();
  T value{};
  const auto [next, error] = std::from_chars(number.data(), end, value);
  if (error != std::errc() || next != end) return false;
  *out = value;
  return true;
}

// Whether `text` begins with `lowerCaseWord`, ASCII letters compared without case.
bool startsWithWord(std::string_view text, std::string_view lowerCaseWord) {
  if (text.size() < lowerCaseWord.size()) return false;
  for (std::size_t i = 0; i < lowerCaseWord.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowerCaseWord[i]) {
      return false;
    }
  }
  return true;
}

// "nan" followed by any text in parentheses, with a sign, which std::from_chars reads only when
// the text in parentheses is made of letters, digits and "_".
bool nanWithAnyText(std::string_view text, double* out) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (!startsWithWord(text, "nan(") || text.back() != ')') return false;
  *out = negative ? -std::numeric_limits<double>::quiet_NaN()
                  : std::numeric_limits<double>::quiet_NaN();
  return true;
}

}  // namespace

std::string numberToString(double value, bool useClassicLocale) noexcept {
  try {
    std::ostringstream stream;
    if (useClassicLocale) stream.imbue(std::locale::classic());
    stream << std::fixed << value;
    return stream.str();
  } catch (const std::exception& e) {
    detail::logConversionException(e.what(), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
  } catch (...) {
    detail::logConversionException(nullptr, BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
  }
  return std::string();
}

std::string numberToHexString(long value, bool useClassicLocale) noexcept {
  try {
    std::ostringstream stream;
    if (useClassicLocale) stream.imbue(std::locale::classic());
    stream << "0x" << std::setfill('0') << std::setw(8) << std::right << std::hex
           << static_cast<std::uint32_t>(value);
    return stream.str();
  } catch (const std::exception& e) {
    detail::logConversionException(e.what(), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
  } catch (...) {
    detail::logConversionException(nullptr, BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
  }
  return std::string();
}

bool stringToNumber(const std::string& text, int* out) noexcept { return wholeNumber(text, out); }

bool stringToNumber(const std::string& text, std::uint16_t* out) noexcept {
  const bool negative = !text.empty() && text[0] == '-';
  std::uint16_t value = 0;
  if (!wholeNumber(negative ? std::string_view(text).substr(1) : std::string_view(text), &value) ||
      (negative && text.size() > 1 && (text[1] == '+' || text[1] == '-'))) {
    return false;
  }
  *out = negative ? static_cast<std::uint16_t>(0u - value) : value;
  return true;
}

bool stringToNumber(const std::string& text, double* out) noexcept {
  return wholeNumber(text, out) || nanWithAnyText(text, out);
}

bool stringToNumber(const std::string& text, bool* out) noexcept {
  // The text of a bool reads the same in every locale.
  try {
    *out = brenlo_boost::lexical_cast<bool>(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace brenlo::core::safe_convert
