// winapi/Environment.hpp: environment variables of the Windows-API layer, implemented on Linux
// over the process environment. Names are compared as Linux does, with case. Callers hold the
// library's environment lock, because the C library does not guard reads against changes.
//
// The environment of Linux holds bytes, not UTF-16: names and values are converted as path texts
// are (winapi::pathToWide and pathToNarrow), so well-formed UTF-8 is its code points and each byte
// of an ill-formed sequence is a lone surrogate that converts back to that byte. A value read and
// set again, or handed to a child, keeps its bytes exactly.
//
// Windows keeps two environments (the system's block and the C runtime's copy); Linux has one,
// so SetEnvironmentVariableW and _wputenv_s both change it.
#pragma once

#include <functional>

#include "winapi/Base.hpp"

// Copies the value of `name` into `buffer` (`size` elements, one code point each). Whether it fits
// is decided in UTF-16 units, as on Windows: when it does, the answer is the number of elements
// written without the NUL; otherwise the size needed in UTF-16 units including the NUL. 0 when the
// variable is unset (last error 203) or empty.
DWORD GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, DWORD size);

// The environment block: NUL-terminated "name=value" entries ended by an empty entry, in the
// order of the process environment, in an allocation of the layer; nullptr on failure.
wchar_t* GetEnvironmentStringsW();
// Releases a block of GetEnvironmentStringsW. FALSE (0) with 87 for a null block.
BOOL FreeEnvironmentStringsW(wchar_t* block);

// Sets the variable to `value`, or removes it when `value` is null. FALSE (0) with 87 for an empty
// name or one holding "=" after its first character, with 203 when removing an absent variable.
BOOL SetEnvironmentVariableW(const wchar_t* name, const wchar_t* value);

// The C runtime's store: sets the variable, or removes it when `value` is empty. 0, or EINVAL for
// an empty or null name, a name holding "=", or a null value.
int _wputenv_s(const wchar_t* name, const wchar_t* value);  // NOLINT(bugprone-reserved-identifier)

namespace winapi::testing {

// How many GetEnvironmentVariableW calls the calling thread has made.
unsigned environmentVariableReads() noexcept;

// Called after each GetEnvironmentVariableW call has read the variable, with the variable's name
// (empty function: none). For tests that change a variable between two reads.
void setAfterEnvironmentVariableRead(std::function<void(const wchar_t* name)> hook);

// Failure switches, process-wide; each failing call sets `error` as its last error.
struct EnvironmentFailures {
  bool getStrings = false;   // GetEnvironmentStringsW answers nullptr
  bool freeStrings = false;  // FreeEnvironmentStringsW frees the block and answers FALSE
  bool setVariable = false;  // SetEnvironmentVariableW answers FALSE without a change
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;
};
void setEnvironmentFailures(const EnvironmentFailures& failures);

}  // namespace winapi::testing
