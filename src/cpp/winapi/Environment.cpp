/*
 * Reads, lists, sets and removes variables of the process environment, converting between its
 * bytes and wide text at each call, with no copy kept in between. Failures go to the last error,
 * except in _wputenv_s, which returns an errno value. Tests can steer the calls through a hook
 * that runs after each single-variable read and through failure switches. One mutex guards both,
 * while the environment itself is not locked here.
 */
#include "winapi/Environment.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "winapi/CodePages.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace {

thread_local unsigned tVariableReads = 0;

std::mutex& testingMutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a reference to shared state, so testingMutex() must be held while it is used; the same
// goes for failures().
std::function<void(const wchar_t*)>& afterReadHook() {
  static std::function<void(const wchar_t*)> hook;
  return hook;
}

winapi::testing::EnvironmentFailures& failures() {
  static winapi::testing::EnvironmentFailures value;
  return value;
}

// Returns a copy, so the calls act on one consistent set of switches after the lock is released.
winapi::testing::EnvironmentFailures currentFailures() {
  std::lock_guard<std::mutex> hold(testingMutex());
  return failures();
}

// Names and values are carried as path texts are: the bytes of the environment exactly, also
// where they are not UTF-8 (a home named in Latin-1), so that what is read can be set again or
// handed to a child unchanged.
std::string narrow(const wchar_t* text) { return winapi::pathToNarrow(text); }

std::wstring widen(const char* text) { return winapi::pathToWide(text); }

// A name Windows accepts: not empty, and no "=" after the first character.
bool isValidName(const wchar_t* name) {
  // The empty name is ruled out before name + 1 is read. "=C:" passes here, though _wputenv_s
  // refuses it.
  return name != nullptr && *name != L'\0' && std::wcschr(name + 1, L'=') == nullptr;
}

void runAfterReadHook(const wchar_t* name) {
  std::function<void(const wchar_t*)> hook;
  {
    std::lock_guard<std::mutex> hold(testingMutex());
    // Copied under the lock and called outside it: the mutex is not recursive, so a hook that
    // installs another hook would otherwise deadlock.
    hook = afterReadHook();
  }
  if (hook) hook(name);
}

DWORD readVariable(const wchar_t* name, wchar_t* buffer, DWORD size) {
  if (name == nullptr || (buffer == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* value = std::getenv(narrow(name).c_str());
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // The last error stays untouched here, so a caller that must tell empty from unset clears it
  // before the call.
  if (*value == '\0') return 0;
  // The answer is decided in UTF-16 units, as on Windows; the buffer gets one code point each.
  const std::wstring wide = widen(value);
  // With size 256, 128 emoji are 256 units, so 257 is returned and nothing is written; 127 emoji
  // and one letter are 255 units, which fit, and 128 is returned.
  const std::size_t units = winapi::utf16Length(wide) + 1;
  if (units > size) return static_cast<DWORD>(units);
  for (std::size_t i = 0; i < wide.size(); ++i) buffer[i] = wide[i];
  buffer[wide.size()] = L'\0';
  return static_cast<DWORD>(wide.size());
}

}  // namespace

DWORD GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, DWORD size) {
  ++tVariableReads;
  const DWORD result = readVariable(name, buffer, size);
  // The result is already fixed, so a hook that changes the variable affects only later reads. It
  // also runs after failed reads, even with a null name.
  runAfterReadHook(name);
  return result;
}

wchar_t* GetEnvironmentStringsW() {
  const winapi::testing::EnvironmentFailures injected = currentFailures();
  if (injected.getStrings) {
    SetLastError(injected.error);
    return nullptr;
  }
  std::wstring block;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    block += widen(*entry);
    block += L'\0';
  }
  // "A=1" and "B=2" give nine elements: two entries of three, a NUL after each, and this last one.
  block += L'\0';
  auto* result = static_cast<wchar_t*>(std::malloc(block.size() * sizeof(wchar_t)));
  if (result == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::copy(block.begin(), block.end(), result);
  return result;
}

BOOL FreeEnvironmentStringsW(wchar_t* block) {
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Freed before the switch is looked at, so an injected failure does not leak the block.
  std::free(block);
  const winapi::testing::EnvironmentFailures injected = currentFailures();
  if (injected.freeStrings) {
    SetLastError(injected.error);
    return 0;
  }
  return 1;
}

BOOL SetEnvironmentVariableW(const wchar_t* name, const wchar_t* value) {
  if (!isValidName(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const winapi::testing::EnvironmentFailures injected = currentFailures();
  if (injected.setVariable) {
    SetLastError(injected.error);
    return 0;
  }
  const std::string narrowName = narrow(name);
  if (value == nullptr) {
    // unsetenv also succeeds for an absent variable, so absence has to be found first.
    if (std::getenv(narrowName.c_str()) == nullptr) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    if (::unsetenv(narrowName.c_str()) != 0) {
      winapi::setLastErrorFromErrno(errno);
      return 0;
    }
    return 1;
  }
  // An empty value is stored as an empty variable here, whereas _wputenv_s removes the variable.
  if (::setenv(narrowName.c_str(), narrow(value).c_str(), 1) != 0) {
    winapi::setLastErrorFromErrno(errno);
    return 0;
  }
  return 1;
}

int _wputenv_s(const wchar_t* name, const wchar_t* value) {  // NOLINT(bugprone-reserved-identifier)
  if (name == nullptr || *name == L'\0' || std::wcschr(name, L'=') != nullptr || value == nullptr) {
    return EINVAL;
  }
  const std::string narrowName = narrow(name);
  const int result = *value == L'\0' ? ::unsetenv(narrowName.c_str())
                                     : ::setenv(narrowName.c_str(), narrow(value).c_str(), 1);
  return result == 0 ? 0 : errno;
}

namespace winapi::testing {

unsigned environmentVariableReads() noexcept { return tVariableReads; }

void setAfterEnvironmentVariableRead(std::function<void(const wchar_t* name)> hook) {
  std::lock_guard<std::mutex> hold(testingMutex());
  // A read that has already copied the previous hook may still run it after this returns.
  afterReadHook() = std::move(hook);
}

void setEnvironmentFailures(const EnvironmentFailures& value) {
  std::lock_guard<std::mutex> hold(testingMutex());
  failures() = value;
}

}  // namespace winapi::testing
