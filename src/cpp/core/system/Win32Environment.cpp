// The process environment over the Windows environment calls. Every operation holds the
// environment lock from its first conversion until it returns, log records included. Names and
// values go to and come from the system byte-exact (the path conversions); only getenv turns a
// value into text, where bytes that are not UTF-8 become U+FFFD.
#include <boost/system/error_code.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "core/system/Environment.hpp"
#include "shared_core/BoostAlias.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/Logger.hpp"
#include "shared_core/system/EnvironmentLock.hpp"
#include "shared_core/system/Win32StringUtils.hpp"
#include "winapi/Environment.hpp"

namespace brenlo::core::system {

namespace {

// Ordinary values fit the first buffer; longer ones cost a second call.
constexpr DWORD kFirstBufferSize = 256;

Error runtimeError(int code, const std::string& name, const ErrorLocation& location) {
  Error error(brenlo_boost::system::error_code(code, brenlo_boost::system::generic_category()),
              location);
  error.addProperty("name", name);
  return error;
}

Error namedSystemError(DWORD code, const std::string& name, const ErrorLocation& location) {
  Error error = systemError(static_cast<int>(code), location);
  error.addProperty("name", name);
  return error;
}

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The system reads a name or value up to its first NUL and would act on the text before it, so
// such a text is refused before any call.
bool refusedForNul(const std::string& name, const std::string& value,
                   const ErrorLocation& location) {
  if (!holdsNul(name) && !holdsNul(value)) return false;
  log::logError(namedSystemError(ERROR_INVALID_PARAMETER, name, location), location);
  return true;
}

// The variable's value converted by `convert`; "" when it is unset, empty or cannot be read. Holds
// the lock from the name's conversion to the value's, log records included.
std::string readVariable(const std::string& name, std::string (*convert)(const std::wstring&)) {
  std::lock_guard<std::mutex> hold(environmentLock());
  if (refusedForNul(name, std::string(), ERROR_LOCATION)) return std::string();
  const std::wstring wideName = string_utils::pathTextToWide(name);
  std::vector<wchar_t> buffer(kFirstBufferSize, L'\0');
  ::SetLastError(0);
  DWORD result = ::GetEnvironmentVariableW(wideName.c_str(), buffer.data(), kFirstBufferSize);
  if (result == 0) return std::string();
  if (result > kFirstBufferSize) {
    const DWORD size = result;
    buffer.assign(size, L'\0');
    result = ::GetEnvironmentVariableW(wideName.c_str(), buffer.data(), size);
    if (result == 0 || result > size) {
      log::logWarningMessage("GetEnvironmentVariable(\"" + name +
                             "\") failed on retry; reporting variable as unset");
      return std::string();
    }
  }
  return convert(std::wstring(buffer.data()));
}

}  // namespace

std::string getenv(const std::string& name) {
  return readVariable(name, &string_utils::wideToUtf8);
}

std::string getenvPath(const std::string& name) {
  return readVariable(name, &string_utils::wideToPathText);
}

void environment(Options* environment) {
  std::lock_guard<std::mutex> hold(environmentLock());
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) {
    log::logError(systemError(static_cast<int>(::GetLastError()), ERROR_LOCATION), ERROR_LOCATION);
    return;
  }
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring wide(entry);
    entry += wide.size() + 1;
    const std::string text = string_utils::wideToPathText(wide);
    // The per-drive current directories of Windows ("=C:=C:\...") begin with "=" and come out
    // with an empty name.
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    environment->emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  if (!::FreeEnvironmentStringsW(block)) {
    log::logError(systemError(static_cast<int>(::GetLastError()), ERROR_LOCATION), ERROR_LOCATION);
  }
}

void setenv(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> hold(environmentLock());
  if (refusedForNul(name, value, ERROR_LOCATION)) return;
  const std::wstring wideName = string_utils::pathTextToWide(name);
  const std::wstring wideValue = string_utils::pathTextToWide(value);
  if (!::SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str())) {
    log::logError(namedSystemError(::GetLastError(), name, ERROR_LOCATION), ERROR_LOCATION);
  }
  const int result = ::_wputenv_s(wideName.c_str(), wideValue.c_str());
  if (result != 0) log::logError(runtimeError(result, name, ERROR_LOCATION), ERROR_LOCATION);
}

void unsetenv(const std::string& name) {
  std::lock_guard<std::mutex> hold(environmentLock());
  if (refusedForNul(name, std::string(), ERROR_LOCATION)) return;
  const std::wstring wideName = string_utils::pathTextToWide(name);
  if (!::SetEnvironmentVariableW(wideName.c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_ENVVAR_NOT_FOUND) {
      log::logError(namedSystemError(code, name, ERROR_LOCATION), ERROR_LOCATION);
    }
  }
  const int result = ::_wputenv_s(wideName.c_str(), L"");
  if (result != 0) log::logError(runtimeError(result, name, ERROR_LOCATION), ERROR_LOCATION);
}

void addToProcessPath(const std::string& entry, bool prepend) {
  system::setenv("PATH", pathWithEntry(system::getenvPath("PATH"), entry, prepend));
}

}  // namespace brenlo::core::system
