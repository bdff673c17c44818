#include "core/SafeConvert.hpp"

#include <iomanip>
#include <string>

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

}  // namespace brenlo::core::safe_convert
