// winapi/FileMoves.hpp: renaming files in the Windows-API layer, implemented on Linux: by path
// (MoveFileExW) and through an open handle (SetFileInformationByHandle with FileRenameInfoEx),
// with the Windows refusals a plain rename(2) does not make.
//
// Codes set on failure: 2 or 3 missing source, 5 when the target is a directory or read-only
// (no owner write bit, also for root), 17 when the rename would cross file systems (without
// MOVEFILE_COPY_ALLOWED, or for a directory), 32 while a handle of the layer holds the source or
// the target without sharing deletion, 183 for an existing target without the replace flag, 87
// for unsupported flags, classes or a bad buffer; a copy across file systems that fails (112 a
// full disk, ...) leaves the source and the target as they were. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winapi/Base.hpp"

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1u;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2u;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8u;

// Moves the file `existing` to `newName`. MOVEFILE_REPLACE_EXISTING lets it replace an existing
// file. MOVEFILE_COPY_ALLOWED lets a file (any entry but a directory) move to another file system:
// it is copied as winapi::copyEntry copies, then the source is removed; a source that cannot be
// removed stays, and the move still succeeds, as on Windows. MOVEFILE_WRITE_THROUGH returns only
// after the directory entry (and a copied file's bytes) are on the disk. Other flags are not
// supported.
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
// only ones offered). A name holding a NUL fails with 123 (ERROR_INVALID_NAME).
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* info,
                                DWORD size);

namespace winapi {

// Makes SetFileInformationByHandle fail with `code` (87 or 50, as file systems without the
// rename class do) for this process; 0 restores the rename. For tests.
void setRenameByHandleRefusal(DWORD code);

// Copies the entry `source` itself to `target`, as `cp -a` does, never what a link points to: a
// regular file with its bytes (the holes of a sparse file kept as holes), permission bits, times
// and (where the caller may) owner; a symbolic link as a link with the same target text; a FIFO,
// socket or device node made anew with its kind, permission bits and device number (a device node
// only where the caller may make one). Only a regular file is ever opened, and never for longer
// than its copy. Without `replace` an existing target fails with 80; with it any target but a
// directory is replaced in one step. A directory source or target fails with 5. A failed copy
// leaves nothing behind at the target.
BOOL copyEntry(const wchar_t* source, const wchar_t* target, bool replace);

// Gives the entry `target` the modification time of the entry `source` and, with
// `accessTimeToo`, its access time, to the nanosecond, links not followed on either side. A move
// to another file system takes a directory's times before it reads the directory (which may set
// its access time) and sets the modification time again once the contents are in. Fails with the
// system's code.
BOOL copyEntryTimes(const wchar_t* source, const wchar_t* target, bool accessTimeToo);

// The identity of the regular file `path` (a link not followed) when it has more names than one,
// as a volume serial number and file index tell it on Windows: its device and file number, by
// which a copy of a tree finds the other names of one file. FALSE for an entry with one name,
// another kind of entry, or an entry that cannot be looked at.
BOOL sharedFileIdentity(const wchar_t* path, std::uint64_t* device, std::uint64_t* file);

// Gives the open file `file` the permission bits of the file at `modelPath` (links followed) and,
// where the caller is allowed to, its owner and group. Nothing changes when there is no such
// file. Fails with the system's code when the permission bits cannot be set.
BOOL copyFileOwnershipAndMode(HANDLE file, const wchar_t* modelPath);

}  // namespace winapi
