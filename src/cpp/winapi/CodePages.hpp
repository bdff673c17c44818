// winapi/CodePages.hpp: the code-page conversions of the Windows-API layer, implemented on Linux.
//
// MultiByteToWideChar and WideCharToMultiByte follow the Windows contracts that the core library
// relies on: a zero-sized output buffer asks for the needed size, -1 as the input length means a
// NUL-terminated input whose terminator is converted too, 0 is returned on failure with the last
// error set (87 bad arguments or an unknown code page, 122 a buffer too small, 1004 flags the code
// page refuses). With flags 0 ill-formed input does not fail: each ill-formed UTF-8 sequence and
// each unpaired surrogate becomes U+FFFD.
//
// Wide text: wchar_t holds one code point on Linux. Sizes are decided and reported in UTF-16 units,
// as Windows does, while the buffer receives one code point per wchar_t and a successful conversion
// returns the number of wchar_t elements written. A code-point count never exceeds its UTF-16
// count, so a buffer sized from a size query is always large enough.
//
// Code pages served so far: CP_UTF8. Other code pages fail with 87 (ERROR_INVALID_PARAMETER).
// Thread-safe: the only shared state is the calling thread's last error. Windows names, global
// namespace, like the rest of the layer.
#pragma once

#include "winapi/Base.hpp"

using UINT = unsigned int;

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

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
