// winapi/Files.hpp: file handles of the Windows-API layer, implemented on Linux.
//
// CreateFileW opens (or creates) a file and returns a layer handle; CloseHandle closes it. Windows
// share modes are emulated with open-file-description locks on reserved bytes far beyond any real
// file end, so a conflicting open fails with 32 (ERROR_SHARING_VIOLATION) in this process and in
// any other that goes through the layer. The locks are advisory: the path library, standard
// streams and other programs do not see them. A lock lives on the open file description, so it
// ends with the descriptor even when a stream took the descriptor over (releaseFileDescriptor).
//
// Codes set on failure: 2 missing file, 3 missing directory on the way (always for a creating
// open), 5 access denied or a directory opened as a file, 32 sharing conflict, 80 CREATE_NEW on an
// existing name, 19 read-only file system. Thread-safe.
#pragma once

#include <string>

#include "winapi/Base.hpp"

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(-1);  // NOLINT

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD DELETE = 0x00010000u;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004u;

inline constexpr DWORD FILE_SHARE_READ = 0x1u;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2u;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4u;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1u;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2u;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10u;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80u;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100u;  // a hint; ignored
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400u;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

struct SECURITY_ATTRIBUTES;

// Opens `path` with `access` (GENERIC_READ, GENERIC_WRITE, FILE_APPEND_DATA, DELETE), letting
// others share it as `share` allows. Security attributes and templates are not supported (pass
// null). FILE_APPEND_DATA without GENERIC_WRITE makes every write land at the end of the file.
// CREATE_ALWAYS empties an existing file only after the share check passed.
HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share,
                   SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Closes a handle of the layer (a file: its descriptor, its share locks, and the file itself when
// it was opened with FILE_FLAG_DELETE_ON_CLOSE). A second close fails with 6.
BOOL CloseHandle(HANDLE handle);

// Removes a file: 2 or 3 when missing, 5 for a directory or a read-only file, 32 while an open
// handle does not share deletion. The file is held for deletion (winapi::holdForDeletion) until it
// is gone.
BOOL DeleteFileW(const wchar_t* path);

// The attributes of the entry itself (a link is not followed): DIRECTORY, REPARSE_POINT for a
// symbolic link (with DIRECTORY when it leads to a directory), READONLY without the owner's write
// bit, HIDDEN when SetFileAttributesW marked it, NORMAL when nothing else is set;
// INVALID_FILE_ATTRIBUTES with 2, 3 or 5.
DWORD GetFileAttributesW(const wchar_t* path);
// The same for a UTF-8 path.
DWORD GetFileAttributesA(const char* path);

// Sets HIDDEN (a marker that persists with the file: an extended attribute, or a table of this
// process where the file system refuses one) and READONLY (removes the write bits; clearing it
// gives the owner write access back). Other bits are ignored. FALSE with 2, 3 or 5.
BOOL SetFileAttributesW(const wchar_t* path, DWORD attributes);

namespace winapi {

// Takes the descriptor out of a file handle and frees the handle: the caller (a stream) owns the
// descriptor from now on, and the share locks end when it is closed. -1 with 6 for a bad handle.
int releaseFileDescriptor(HANDLE handle);

// CreateFileW for a file that must not be readable by others while it is written: a file it
// creates gets the permission bits 0600 (the umask can only narrow them).
HANDLE createOwnerOnlyFile(const wchar_t* path, DWORD access, DWORD share,
                           DWORD creationDisposition, DWORD flagsAndAttributes);

// Holds the file at `path` for a change that deletes or replaces it (a removal, or a rename from
// or onto it), as Windows opens a file for such a change: DELETE access, sharing everything. Only a
// regular file is held, the entry itself: a link is not followed, and no other kind of entry is
// opened (a FIFO is never waited on). While the hold lives, every open that does not share
// deletion fails with 32, so nothing can take the file between the check and the change. FALSE
// with 32 while a handle (of this process or another) holds the file without sharing deletion;
// TRUE otherwise, with `hold` the handle to close once the change is made, or nullptr when there
// is nothing to hold (no regular file at `path`, or one this process cannot open for reading,
// which goes without share emulation as it does when it is opened).
BOOL holdForDeletion(const wchar_t* path, HANDLE* hold);

// The descriptor of a file handle (the handle keeps owning it), or -1 with 6 for a bad handle.
int fileDescriptor(HANDLE handle);

// The path a file handle stands for, or "" with 6 for a bad handle; a rename through the handle
// records the new one.
std::string fileHandlePath(HANDLE handle);
void setFileHandlePath(HANDLE handle, const std::string& path);

}  // namespace winapi

// Reading, writing, seeking, flushing and sizing open files. The handle must come from
// CreateFileW (6 for a null or invalid one); overlapped I/O is not supported (87 when an
// OVERLAPPED is passed). Errors: 5 writing through a handle opened without write access (or
// reading through one that cannot read), 112 when the disk is full, 87 for a bad argument.

struct OVERLAPPED;

// A 64-bit file offset or size (only the whole value is offered).
struct LARGE_INTEGER {
  std::int64_t QuadPart;
};

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

// Reads up to `bytesToRead` bytes at the file position into `buffer`; fewer only at the end of
// the file (0 bytes read and success there). `bytesRead` (required) gets the count.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
              OVERLAPPED* overlapped);

// Writes all `bytesToWrite` bytes at the file position (at the end for a handle opened with
// FILE_APPEND_DATA alone). `bytesWritten` (may be null) gets the count written, also on failure.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               OVERLAPPED* overlapped);

// Moves the file position by `distance` from FILE_BEGIN, FILE_CURRENT or FILE_END; a position
// before the start fails with 87. `newPosition` (may be null) gets the new position.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD moveMethod);

// Writes the file's data through to the storage device.
BOOL FlushFileBuffers(HANDLE file);

// The file's size in bytes.
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
