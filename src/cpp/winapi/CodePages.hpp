// winapi/CodePages.hpp: the code-page conversions of the Windows-API layer, implemented on Linux.
//
// MultiByteToWideChar and WideCharToMultiByte follow the Windows contracts that the core library
// relies on: a zero-sized output buffer asks for the needed size, -1 as the input length means a
// NUL-terminated input whose terminator is converted too, 0 is returned on failure with the last
// error set (87 bad arguments or an unknown code page, 122 a buffer too small, 1004 flags the code
// page refuses). With flags 0 ill-formed input does not fail: each ill-formed UTF-8 sequence and
// each unpaired surrogate becomes U+FFFD. An input that holds no character (the escape and shift
// sequences of a stateful page alone) reads as the empty text: 0 with the last error 0.
//
// Wide text: wchar_t holds one code point on Linux. Sizes are decided and reported in UTF-16 units,
// as Windows does, while the buffer receives one code point per wchar_t and a successful conversion
// returns the number of wchar_t elements written. A code-point count never exceeds its UTF-16
// count, so a buffer sized from a size query is always large enough.
//
// Code pages: CP_UTF8 by our own coder; CP_ACP stands for GetACP(); every other identifier that
// Windows documents is served by glibc iconv under the name of its character set there
// ("ISO-8859-1" for 28591, "KOI8-R" for 20866, "GB18030" for 54936, "UTF-7" for 65000, ...),
// strictly, without transliteration. An identifier without such a set, and the UTF-16 and UTF-32
// pages Windows keeps for managed code, fail with 87 (ERROR_INVALID_PARAMETER).
// Reading a byte the code page leaves undefined gives U+FFFD, except the five undefined bytes of
// 1252, which Windows reads as the C1 controls of the same value and writes back from them, so
// every byte of 1252 survives a round trip. Writing a character the code page cannot hold gives
// the default character and sets the used-default flag; unless one is given, the default is the
// page's own question mark (0x6F on the EBCDIC pages, where 0x3F is the control SUB). Some
// converters write a character the page lacks as another that looks like it (a best fit: U+00A5
// as the backslash 0x5C in 932); with WC_NO_BEST_FIT_CHARS such a character, one that would not
// read back as itself, takes the default instead.
// 50221 and 50222 add the half-width katakana (U+FF61-U+FF9F) that iconv's ISO-2022-JP lacks:
// 50221 designates them (ESC ( I), 50222 shifts them in (SO, SI) and reads both forms.
// As on Windows, the stateful pages (UTF-7, the ISO-2022 family, HZ, ISCII) and the symbol page
// refuse any flag with 1004 (ERROR_INVALID_FLAGS), and UTF-7 refuses a default character or a
// used-default pointer with 87.
//
// GetACP() answers a process-wide layer setting, CP_UTF8 unless a test changes it; it affects only
// these two conversions and GetACP itself (the "A" calls of the layer take UTF-8 text).
// Thread-safe: the shared state is the calling thread's last error and the atomic ANSI code page.
// Windows names, global namespace, like the rest of the layer.
#pragma once

#include <string>
#include <string_view>

#include "winapi/Base.hpp"

using UINT = unsigned int;

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;

// The system's ANSI code page (a layer setting, CP_UTF8 by default).
UINT GetACP();

// Converts `input` (`inputLength` bytes, or -1 for a NUL-terminated text including its NUL) from
// `codePage` into `output`. With `outputSize` 0 returns the needed size in UTF-16 units.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* input, int inputLength,
                        wchar_t* output, int outputSize);

// Converts `input` (`inputLength` elements, or -1 for a NUL-terminated text including its NUL) into
// `codePage` bytes. With `outputSize` 0 returns the needed size in bytes. For CP_UTF8 a default
// character or a used-default pointer is refused with 87, as on Windows.
int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* input, int inputLength,
                        char* output, int outputSize, const char* defaultChar,
                        BOOL* usedDefaultChar);

namespace winapi {

// Path texts. File names on Linux are bytes and need not be UTF-8, so the layer's wide paths carry
// them byte-exact: a well-formed UTF-8 sequence is its code point, and each byte of an ill-formed
// sequence (0x80-0xFF) is the lone low surrogate U+DC00 + byte, which no UTF-8 text produces.
// pathToNarrow turns those surrogates back into their bytes, so a name read from the file system
// comes back unchanged; a surrogate pair becomes its character, other lone surrogates and values
// above U+10FFFF become U+FFFD. Every layer call that takes or answers a path converts with these
// two. Neither fails; a NUL is converted like any other character.
std::wstring pathToWide(std::string_view bytes);
std::string pathToNarrow(std::wstring_view text);

}  // namespace winapi

namespace winapi::testing {

// Sets what GetACP() answers, process-wide (CP_UTF8 restores the default).
void setAnsiCodePage(UINT codePage);

}  // namespace winapi::testing
