// Both conversions ask the platform for the needed size first (terminator included), then convert
// into a zeroed buffer of that size and keep the text up to its first NUL.
#include "shared_core/system/Win32StringUtils.hpp"

#include <vector>

#include "shared_core/Error.hpp"
#include "shared_core/Logger.hpp"
#include "winapi/Base.hpp"
#include "winapi/CodePages.hpp"

namespace brenlo::core::string_utils {

std::wstring utf8ToWide(const std::string& text, const std::string& context) {
  if (text.empty()) return std::wstring();
  // A length of -1 makes the platform read up to the NUL and count it: "abc" needs 4. Even a text
  // that starts with a NUL needs 1, so 0 can only mean failure.
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (needed == 0) {
    // The error code is fetched before anything else is called, since a later platform call may
    // overwrite it.
    Error error = systemError(static_cast<int>(GetLastError()), ERROR_LOCATION);
    if (!context.empty()) error.addProperty("context", context);
    log::logError(error);
    return std::wstring();
  }
  std::vector<wchar_t> buffer(static_cast<std::size_t>(needed), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, buffer.data(), needed) == 0) {
    Error error = systemError(static_cast<int>(GetLastError()), ERROR_LOCATION);
    if (!context.empty()) error.addProperty("context", context);
    log::logError(error);
    return std::wstring();
  }
  // Built from the pointer, not the buffer's size, or the counted terminator would become part of
  // the text.
  return std::wstring(buffer.data());
}

std::string wideToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  // The last two arguments, a replacement character and its flag, must be null for CP_UTF8;
  // Windows refuses the call otherwise.
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (needed == 0) {
    log::logError(systemError(static_cast<int>(GetLastError()), ERROR_LOCATION));
    return std::string();
  }
  std::vector<char> buffer(static_cast<std::size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, buffer.data(), needed, nullptr, nullptr) ==
      0) {
    log::logError(systemError(static_cast<int>(GetLastError()), ERROR_LOCATION));
    return std::string();
  }
  return std::string(buffer.data());
}

// Unlike utf8ToWide, this has no early return or failure branch of its own; it rests wholly on the
// winapi layer.
std::wstring pathTextToWide(const std::string& text) { return winapi::pathToWide(text); }

std::string wideToPathText(const std::wstring& text) { return winapi::pathToNarrow(text); }

}  // namespace brenlo::core::string_utils
