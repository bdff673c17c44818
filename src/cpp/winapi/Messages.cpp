/*
 * Turns error numbers into system texts and HRESULTs into COM-style messages. A number is tried as
 * a Win32-facility HRESULT, then against a short list of other HRESULTs, then in the shared
 * message table. FormatMessageA adds CR LF and delivers the text in the caller's buffer or in a
 * heap block that LocalFree releases. comErrorMessage sits on top of that path, strips the line
 * end again and builds a numbered fallback when no text is found.
 */
#include "winapi/Messages.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// HRESULTs outside the Win32 facility that have a system text.
const char* hresultMessage(DWORD code) {
  switch (code) {
    case 0x80004001u:
      return "Not implemented";
    case 0x80004002u:
      return "No such interface supported";
    case 0x80004003u:
      return "Invalid pointer";
    case 0x80004004u:
      return "Operation aborted";
    case 0x80004005u:
      return "Unspecified error";
    case 0x8000FFFFu:
      return "Catastrophic failure";
    default:
      return nullptr;
  }
}

// Null means no text. 0x80070005 is looked up as 5 and the search ends there, so an unknown number
// of that facility does not go on to the later lookups.
const char* systemMessage(DWORD code) {
  if ((code & 0xFFFF0000u) == 0x80070000u) return winapi::findErrorMessage(code & 0xFFFFu);
  if (const char* text = hresultMessage(code)) return text;
  return winapi::findErrorMessage(code);
}

}  // namespace

DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD /*languageId*/,
                     char* buffer, DWORD size, va_list* /*arguments*/) {
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || source != nullptr || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = systemMessage(messageId);
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const std::string message = std::string(text) + "\r\n";
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    // The block must come from malloc because LocalFree passes it to free. The extra byte holds
    // the NUL, which the answered length leaves out.
    auto* copy = static_cast<char*>(std::malloc(message.size() + 1));
    if (copy == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(copy, message.c_str(), message.size() + 1);
    *reinterpret_cast<char**>(buffer) = copy;  // NOLINT: the Windows convention for this flag
    return static_cast<DWORD>(message.size());
  }
  if (message.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, message.c_str(), message.size() + 1);
  return static_cast<DWORD>(message.size());
}

void* LocalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

namespace winapi {

std::string comErrorMessage(HRESULT result) {
  char* text = nullptr;
  // With the allocate flag the address of text travels as the buffer argument, and the size of 0
  // is not looked at.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(result), 0x400, reinterpret_cast<char*>(&text), 0,
      nullptr);  // NOLINT
  if (length > 0 && text != nullptr) {
    std::string message(text, length);
    LocalFree(text);
    if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0) {
      message.resize(message.size() - 2);
    }
    return message;
  }
  const auto code = static_cast<DWORD>(result);
  char fallback[64];
  // Without a system text, 0x80040205 becomes "IDispatch error #5", while 0x80040154 lies below
  // the range and becomes "Unknown error 0x80040154".
  if (code >= 0x80040200u && code <= 0x8004FFFFu) {
    std::snprintf(fallback, sizeof(fallback), "IDispatch error #%d",
                  static_cast<int>(code - 0x80040200u));
  } else {
    std::snprintf(fallback, sizeof(fallback), "Unknown error 0x%0lX",
                  static_cast<unsigned long>(code));
  }
  return fallback;
}

}  // namespace winapi
