// winapi/FileRanges.hpp: byte ranges of open files in the Windows-API layer, implemented on Linux:
// locking a range (LockFileEx, UnlockFileEx) and moving the end of a file (SetEndOfFile).
//
// Range locks are open-file-description locks: two handles conflict whether they belong to one
// process or to two, a lock ends with the handle that holds it (also when its process dies), and
// locking a range this handle already holds succeeds. Like the share modes of CreateFileW they
// are advisory: reads and writes are not refused. An exclusive lock needs a handle opened for
// writing (5 otherwise). Ranges must lie below the bytes the share modes reserve (the last
// 64 KiB below 2^63).
//
// SetEndOfFile reserves the space it adds, as Windows does for an ordinary file: a file that
// grows gets its blocks at once, so a full disk makes the call fail with 112 and leaves the file
// as it was, instead of a later write failing halfway. Thread-safe.
#pragma once

#include "winapi/Base.hpp"
#include "winapi/Files.hpp"

// The position record of LockFileEx and UnlockFileEx. Only Offset and OffsetHigh are read; the
// union with a pointer that Windows declares over them is left out.
struct OVERLAPPED {
  std::uintptr_t Internal;
  std::uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

inline constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1u;
inline constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2u;

// Locks `lengthLow`/`lengthHigh` bytes of `file` from the offset in `overlapped`: exclusively
// with LOCKFILE_EXCLUSIVE_LOCK, else shared. Waits until the range is free, or with
// LOCKFILE_FAIL_IMMEDIATELY fails at once with 33 (ERROR_LOCK_VIOLATION). 87 for a missing
// OVERLAPPED, a reserved value that is not 0, an empty range or one that reaches the reserved
// bytes; 6 for a bad handle.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
                OVERLAPPED* overlapped);

// Releases a range that LockFileEx locked through the same handle.
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
                  OVERLAPPED* overlapped);

// Makes the file position of `file` its end: a longer file is cut there; a shorter one grows
// with zero bytes whose space is reserved first (112 when it does not fit, the file unchanged).
// A file that has no length to set (a device, a pipe) fails with 87.
BOOL SetEndOfFile(HANDLE file);
