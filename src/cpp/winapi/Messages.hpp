// winapi/Messages.hpp: system message texts of the Windows-API layer, implemented on Linux from
// the layer's own message table (winapi::findErrorMessage), and the message text of an HRESULT as
// the COM error helper gives it. Thread-safe.
#pragma once

#include <cstdarg>
#include <string>

#include "winapi/Base.hpp"

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

// Only FORMAT_MESSAGE_FROM_SYSTEM is served. With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is a
// char** that receives a text to release with LocalFree; otherwise the text is copied into
// `buffer` (`size` bytes). The text ends with CR LF. An HRESULT of the Win32 facility (0x8007xxxx)
// gets the text of its low 16 bits. Answers the length without the NUL, or 0 with 317 when the
// system has no text for the number (122 when `buffer` is too small, 87 for other sources).
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                     char* buffer, DWORD size, va_list* arguments);

// Releases a buffer that FormatMessageA allocated; answers nullptr.
void* LocalFree(void* memory);

namespace winapi {

// The text of an HRESULT as the COM error helper's ErrorMessage() gives it: the system text
// without its final CR LF; without one, "IDispatch error #<n>" for the dispatch codes
// 0x80040200-0x8004FFFF (numbered from 0x80040200) and "Unknown error 0x<HEX>" for the rest.
std::string comErrorMessage(HRESULT result);

}  // namespace winapi
