// Long and short path names over the system's path-name calls.
#include <vector>

#include "core/FileUtils.hpp"
#include "shared_core/system/Win32StringUtils.hpp"
#include "winapi/Paths.hpp"

namespace brenlo::core::file_utils {

namespace {

using PathNameFunction = DWORD (*)(const wchar_t*, wchar_t*, DWORD);

std::string convertPathName(const std::string& path, PathNameFunction function) {
  // A text holding a NUL names no file; the system would answer for the text before it.
  if (path.find('\0') != std::string::npos) return path;
  const std::wstring wide = string_utils::utf8ToWide(path);
  const DWORD size = function(wide.c_str(), nullptr, 0);
  if (size == 0) return path;
  std::vector<wchar_t> buffer(size, L'\0');
  const DWORD length = function(wide.c_str(), buffer.data(), size);
  if (length == 0 || length >= size) return path;
  return string_utils::wideToUtf8(std::wstring(buffer.data(), length));
}

}  // namespace

std::string toLongPathName(const std::string& path) {
  return convertPathName(path, &::GetLongPathNameW);
}

std::string toShortPathName(const std::string& path) {
  return convertPathName(path, &::GetShortPathNameW);
}

}  // namespace brenlo::core::file_utils
