// winapi/Environment.hpp: environment variables of the Windows-API layer, implemented on Linux
// over the process environment. Names are compared as Linux does, with case. Callers hold the
// library's environment lock, because the C library does not guard reads against changes.
#pragma once

#include "winapi/Base.hpp"

// Copies the value of `name` into `buffer` (`size` elements, one code point each). Whether it fits
// is decided in UTF-16 units, as on Windows: when it does, the answer is the number of elements
// written without the NUL; otherwise the size needed in UTF-16 units including the NUL. 0 when the
// variable is unset (last error 203) or empty.
DWORD GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, DWORD size);
