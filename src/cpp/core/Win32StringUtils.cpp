// The string utilities that go through the Windows code-page calls and the C runtime's standard
// input.
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "core/SafeConvert.hpp"
#include "core/StringUtils.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/Logger.hpp"
#include "winapi/Base.hpp"
#include "winapi/CodePages.hpp"

namespace brenlo::core::string_utils {

namespace {

// The UTF-16 units of a wide text. wchar_t holds code points here, so a character above U+FFFF
// is split into its surrogate pair, the form the conversion walks.
std::vector<char32_t> toUtf16Units(const wchar_t* wide, int count) {
  std::vector<char32_t> units;
  units.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto cp = static_cast<char32_t>(wide[i]);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      units.push_back(0xD800 + ((cp - 0x10000) >> 10));
      units.push_back(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      units.push_back(cp);
    }
  }
  return units;
}

// What stands for a character the code page cannot hold: "?", or with escapes "\\u" and the
// code point in lower-case hexadecimal, "\\U" and eight digits above U+FFFF.
std::string replacement(char32_t codePoint, bool escape) {
  if (!escape) return "?";
  std::ostringstream text;
  text.imbue(std::locale::classic());  // a global locale would group the digits
  if (codePoint <= 0xFFFF) {
    text << "\\u" << std::hex << static_cast<std::uint32_t>(codePoint);
  } else {
    text << "\\U";
    text.width(8);
    text.fill('0');
    text << std::hex << static_cast<std::uint32_t>(codePoint);
  }
  return text.str();
}

// The ASCII text `ascii` written in `codePage`'s own characters: on the EBCDIC pages the ASCII
// byte of "?" is the control SUB, and the page's question mark is another byte. The current
// locale (-1) and the pages that hold ASCII as itself give the text unchanged, and so does a page
// that cannot write it a byte a character (such as one that announces its sets first).
std::string inPage(const std::string& ascii, int codePage) {
  if (codePage == -1) return ascii;
  const std::wstring wide(ascii.begin(), ascii.end());
  char buffer[64];
  BOOL usedDefault = 0;
  const int length = WideCharToMultiByte(static_cast<UINT>(codePage), 0, wide.data(),
                                         static_cast<int>(wide.size()), buffer, sizeof(buffer),
                                         nullptr, &usedDefault);
  if (length != static_cast<int>(ascii.size()) || usedDefault != 0) return ascii;
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string utf8ToSystemImpl(const std::string& text, bool escapeInvalidChars, int codePage) {
  if (codePage == 0) codePage = static_cast<int>(GetACP());
  if (codePage == static_cast<int>(CP_UTF8)) return text;

  std::vector<wchar_t> wide(text.size() + 1);
  const int converted =
      MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  if (converted == 0) {
    const Error error = systemError(static_cast<int>(GetLastError()), ERROR_LOCATION);
    log::logError(error, ERROR_LOCATION);
    return text;
  }
  // The terminating zero is not walked.
  const std::vector<char32_t> units = toUtf16Units(wide.data(), converted - 1);

  std::ostringstream out;
  for (std::size_t i = 0; i < units.size();) {
    std::size_t taken = 1;
    char32_t codePoint = units[i];
    bool written = false;
    if (codePage == -1) {
      char buffer[MB_LEN_MAX];
      const int length = std::wctomb(buffer, static_cast<wchar_t>(units[i]));
      if (length != -1 && length != 0) {
        out.write(buffer, length);
        written = true;
      }
    } else {
      if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < units.size() &&
          units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        codePoint = ((codePoint - 0xD800) << 10) + (units[i + 1] - 0xDC00) + 0x10000;
        taken = 2;
      }
      // wchar_t holds the whole code point, one element for a pair of units.
      const wchar_t element = static_cast<wchar_t>(codePoint);
      char buffer[16];
      BOOL usedDefault = 0;
      int length = WideCharToMultiByte(static_cast<UINT>(codePage), WC_NO_BEST_FIT_CHARS, &element,
                                       1, buffer, 16, nullptr, &usedDefault);
      if (length == 0 &&
          (GetLastError() == ERROR_INVALID_FLAGS || GetLastError() == ERROR_INVALID_PARAMETER)) {
        usedDefault = 0;
        length = WideCharToMultiByte(static_cast<UINT>(codePage), 0, &element, 1, buffer, 16,
                                     nullptr, nullptr);
      }
      if (usedDefault == 0 && length != 0) {
        out.write(buffer, length);
        written = true;
      }
    }
    if (!written) out << inPage(replacement(codePoint, escapeInvalidChars), codePage);
    i += taken;
  }
  return out.str();
}

}  // namespace

std::string systemToUtf8(const std::string& text, int codePage) {
  if (text.empty()) return std::string();
  std::vector<wchar_t> wide(text.size() + 1);
  const int converted = MultiByteToWideChar(static_cast<UINT>(codePage), 0, text.data(),
                                            static_cast<int>(text.size()), wide.data(),
                                            static_cast<int>(wide.size()));
  if (converted == 0) {
    // A text of escape and shift sequences alone holds no character.
    if (GetLastError() == ERROR_SUCCESS) return std::string();
    const Error error = systemError(static_cast<int>(GetLastError()), ERROR_LOCATION);
    log::logError(error, ERROR_LOCATION);
    return text;
  }
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), converted, nullptr, 0, nullptr, nullptr);
  if (size == 0) {
    const Error error = systemError(static_cast<int>(GetLastError()), ERROR_LOCATION);
    log::logError(error, ERROR_LOCATION);
    return text;
  }
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), converted, result.data(), size, nullptr, nullptr);
  return result;
}

std::string systemToUtf8(const std::string& text) {
  return systemToUtf8(text, static_cast<int>(CP_ACP));
}

std::string utf8ToSystem(const std::string& text, int codePage, bool escapeInvalidChars) {
  if (text.empty()) return std::string();
  return utf8ToSystemImpl(text, escapeInvalidChars, codePage);
}

std::string utf8ToSystem(const std::string& text, bool escapeInvalidChars) {
  return utf8ToSystem(text, -1, escapeInvalidChars);
}

std::string consumeStdin(StdinLines lines, unsigned int maxChars) {
  std::string result;
  if (maxChars == 0) return result;
  while (true) {
    const int character = std::fgetc(stdin);
    if (std::feof(stdin) != 0 || (lines == StdinSingleLine && character == '\n')) break;
    if (std::ferror(stdin) != 0) {
      log::logWarningMessage("Error reading from stdin stream!", ERROR_LOCATION);
      break;
    }
    result += static_cast<char>(character);
    if (result.size() == maxChars) {
      log::logWarningMessage("Gave up reading stdin after consuming " +
                                 safe_convert::numberToString(maxChars, true) + " characters",
                             ERROR_LOCATION);
      break;
    }
  }
  return result;
}

}  // namespace brenlo::core::string_utils
