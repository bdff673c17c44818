// The UTF-8 side of the layer's code-page conversions. Decoding replaces each maximal ill-formed
// subpart of the input (the longest prefix of a valid sequence, or one byte) by U+FFFD, the
// replacement Windows makes with flags 0; encoding joins a high and a low surrogate that stand next
// to each other and replaces unpaired surrogates and values above U+10FFFF by U+FFFD.
#include "winapi/CodePages.hpp"

#include <cstring>
#include <string>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `bytes[i]` and advances `i` past it (or past the ill-formed subpart).
// `valid` tells whether a well-formed sequence was read.
char32_t decodeUtf8(const unsigned char* bytes, std::size_t size, std::size_t& i, bool& valid) {
  const unsigned char lead = bytes[i++];
  valid = true;
  if (lead < 0x80) return lead;
  int trailing = 0;
  char32_t cp = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    valid = false;
    return kReplacement;
  }
  for (int k = 0; k < trailing; ++k) {
    if (i >= size || bytes[i] < low || bytes[i] > high) {
      valid = false;
      return kReplacement;
    }
    cp = (cp << 6) | (bytes[i++] & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  return cp;
}

std::size_t utf16Units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isHighSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLowSurrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

int fail(DWORD code) {
  SetLastError(code);
  return 0;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* input, int inputLength,
                        wchar_t* output, int outputSize) {
  if (input == nullptr || inputLength == 0 || inputLength < -1 || outputSize < 0 ||
      (output == nullptr && outputSize != 0)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (codePage != CP_UTF8) return fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~MB_ERR_INVALID_CHARS) != 0) return fail(ERROR_INVALID_FLAGS);

  const std::size_t size =
      inputLength == -1 ? std::strlen(input) + 1 : static_cast<std::size_t>(inputLength);
  const auto* bytes = reinterpret_cast<const unsigned char*>(input);
  std::u32string decoded;
  decoded.reserve(size);
  std::size_t units = 0;
  for (std::size_t i = 0; i < size;) {
    bool valid = true;
    const char32_t cp = decodeUtf8(bytes, size, i, valid);
    if (!valid && (flags & MB_ERR_INVALID_CHARS) != 0) return fail(ERROR_NO_UNICODE_TRANSLATION);
    decoded += cp;
    units += utf16Units(cp);
  }
  if (units > static_cast<std::size_t>(INT32_MAX)) return fail(ERROR_INVALID_PARAMETER);
  if (outputSize == 0) return static_cast<int>(units);
  if (units > static_cast<std::size_t>(outputSize)) return fail(ERROR_INSUFFICIENT_BUFFER);
  for (std::size_t k = 0; k < decoded.size(); ++k) output[k] = static_cast<wchar_t>(decoded[k]);
  return static_cast<int>(decoded.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* input, int inputLength,
                        char* output, int outputSize, const char* defaultChar,
                        BOOL* usedDefaultChar) {
  if (input == nullptr || inputLength == 0 || inputLength < -1 || outputSize < 0 ||
      (output == nullptr && outputSize != 0)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (codePage != CP_UTF8) return fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~WC_ERR_INVALID_CHARS) != 0) return fail(ERROR_INVALID_FLAGS);
  if (defaultChar != nullptr || usedDefaultChar != nullptr) return fail(ERROR_INVALID_PARAMETER);

  const std::size_t size =
      inputLength == -1 ? std::wcslen(input) + 1 : static_cast<std::size_t>(inputLength);
  std::string encoded;
  encoded.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    char32_t cp = static_cast<char32_t>(input[i]);
    if (isHighSurrogate(cp) && i + 1 < size &&
        isLowSurrogate(static_cast<char32_t>(input[i + 1]))) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(input[i + 1]) - 0xDC00);
      ++i;
    } else if (isHighSurrogate(cp) || isLowSurrogate(cp) || cp > 0x10FFFF) {
      if ((flags & WC_ERR_INVALID_CHARS) != 0) return fail(ERROR_NO_UNICODE_TRANSLATION);
      cp = kReplacement;
    }
    appendUtf8(encoded, cp);
  }
  if (encoded.size() > static_cast<std::size_t>(INT32_MAX)) return fail(ERROR_INVALID_PARAMETER);
  if (outputSize == 0) return static_cast<int>(encoded.size());
  if (encoded.size() > static_cast<std::size_t>(outputSize)) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(output, encoded.data(), encoded.size());
  return static_cast<int>(encoded.size());
}
