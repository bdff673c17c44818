// winapi/Process.hpp: process queries of the Windows-API layer, implemented on Linux.
#pragma once

#include "winapi/Base.hpp"

// The id of the calling process (getpid).
DWORD GetCurrentProcessId();
