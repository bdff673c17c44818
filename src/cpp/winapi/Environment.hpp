// winapi/Environment.hpp: environment variables of the Windows-API layer, implemented on Linux
// over the process environment. Names are compared as Linux does, with case. Callers hold the
// library's environment lock, because the C library does not guard reads against changes.
#pragma once

#include "winapi/Base.hpp"

// Copies the value of `name` into `buffer` (`size` elements). Returns the value's length in UTF-16
// units without the NUL when it fits; otherwise the size needed including the NUL; 0 when the
// variable is unset (last error 203) or empty. The buffer receives one code point per element.
DWORD GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, DWORD size);
