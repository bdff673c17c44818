// Base.hpp: the base of the Windows-API layer that the core library's Win32*.cpp sources call,
// implemented on Linux. The Windows calls and types keep their Windows names in the global
// namespace, so the callers read as they would on Windows; the layer's own helpers live in the
// namespace winapi. This header holds the Windows scalar types, the calling thread's last error,
// the Windows error numbers with their message texts and the mapping from errno to those numbers
// at the layer's boundary. Everything here is safe to call from any thread.
#pragma once

#include <cstdint>

// Windows scalar types. DWORD must be 32 bits (Linux's unsigned long is 64 bits).
using DWORD = std::uint32_t;
using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using LONG = std::int32_t;
using HRESULT = std::int32_t;
using HANDLE = void*;

// The calling thread's last error. Each thread starts with 0.
DWORD GetLastError() noexcept;
void SetLastError(DWORD code) noexcept;
