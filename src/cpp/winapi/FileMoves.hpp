// winapi/FileMoves.hpp: renaming files in the Windows-API layer, implemented on Linux: by path
// (MoveFileExW) and through an open handle (SetFileInformationByHandle with FileRenameInfoEx),
// with the Windows refusals a plain rename(2) does not make.
//
// Codes set on failure: 2 or 3 missing source, 5 when the target is a directory or read-only
// (no owner write bit, also for root), 17 when the rename would cross file systems, 32 while a
// handle of the layer holds the source or the target without sharing deletion, 183 for an
// existing target without the replace flag, 87 for unsupported flags, classes or a bad buffer.
// Thread-safe.
#pragma once

#include <cstddef>

#include "winapi/Base.hpp"

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1u;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8u;

// Moves the file `existing` to `newName` on the same file system. MOVEFILE_REPLACE_EXISTING lets
// it replace an existing file; MOVEFILE_WRITE_THROUGH returns only after the directory entry is
// on the disk. Other flags (copying across file systems among them) are not supported.
BOOL MoveFileExW(const wchar_t* existing, const wchar_t* newName, DWORD flags);

using BOOLEAN = BYTE;

enum FILE_INFO_BY_HANDLE_CLASS { FileRenameInfo = 3, FileRenameInfoEx = 22 };

inline constexpr DWORD FILE_RENAME_FLAG_REPLACE_IF_EXISTS = 0x1u;
inline constexpr DWORD FILE_RENAME_FLAG_POSIX_SEMANTICS = 0x2u;

// The variable-length rename record: FileNameLength bytes of name (no terminator) follow at
// FileName, so the buffer is offsetof(FILE_RENAME_INFO, FileName) + FileNameLength bytes at least.
struct FILE_RENAME_INFO {
  union {
    BOOLEAN ReplaceIfExists;
    DWORD Flags;
  };
  HANDLE RootDirectory;
  DWORD FileNameLength;
  wchar_t FileName[1];
};

// Renames the file open through `file` (a handle of CreateFileW) to the name in the
// FILE_RENAME_INFO at `info`: a full path, or a bare name in the file's own directory. Only
// FileRenameInfoEx is supported, without a root directory; the handle then stands for the new
// name. With FILE_RENAME_FLAG_REPLACE_IF_EXISTS an existing target is replaced; handles that
// have the target open and share deletion keep reading the old file (POSIX semantics are the
// only ones offered).
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* info,
                                DWORD size);

namespace winapi {

// Makes SetFileInformationByHandle fail with `code` (87 or 50, as file systems without the
// rename class do) for this process; 0 restores the rename. For tests.
void setRenameByHandleRefusal(DWORD code);

// Gives the open file `file` the permission bits of the file at `modelPath` (links followed) and,
// where the caller is allowed to, its owner and group. Nothing changes when there is no such
// file. Fails with the system's code when the permission bits cannot be set.
BOOL copyFileOwnershipAndMode(HANDLE file, const wchar_t* modelPath);

}  // namespace winapi
