#include "winapi/Environment.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "winapi/CodePages.hpp"

namespace {

std::string narrow(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  result.resize(static_cast<std::size_t>(size) - 1);
  return result;
}

}  // namespace

DWORD GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, DWORD size) {
  if (name == nullptr || (buffer == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* value = std::getenv(narrow(name).c_str());
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  if (*value == '\0') return 0;
  // Units include the NUL; the answer is decided in UTF-16 units, as on Windows.
  const int units = MultiByteToWideChar(CP_UTF8, 0, value, -1, nullptr, 0);
  if (units <= 0) return 0;
  if (static_cast<DWORD>(units) > size) return static_cast<DWORD>(units);
  std::vector<wchar_t> wide(static_cast<std::size_t>(units));
  const int written = MultiByteToWideChar(CP_UTF8, 0, value, -1, wide.data(), units);
  if (written <= 0) return 0;
  for (int i = 0; i < written; ++i) buffer[i] = wide[static_cast<std::size_t>(i)];
  return static_cast<DWORD>(written - 1);
}
