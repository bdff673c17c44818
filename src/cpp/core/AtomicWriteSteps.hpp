// AtomicWriteSteps.hpp (internal to the atomic write): the steps that go through the Windows
// layer (core/Win32AtomicWrite.cpp): creating, writing and renaming the temporary file.
#pragma once

#include <string>

#include "core/AtomicWrite.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/FilePath.hpp"

namespace brenlo::core::atomic_write {

// A temporary file: its path and its open handle (a Windows HANDLE; invalid until created).
struct TempFile {
  FilePath path;
  void* handle;
};

// An empty TempFile whose handle is the invalid handle.
TempFile emptyTempFile();

// Creates ".brenlo-tmp-" + a unique name in the target's directory, exclusively (an existing
// name fails, no other is tried), shared with nobody, owner-only, then given the target's owner,
// group and permission bits. Errors carry "path" and "temp-path".
Error createTempFile(const FilePath& target, TempFile* file);

// Writes the content (flushed with writeThrough) and closes the handle. After any error the
// temporary file is removed; errors carry "path" and "temp-path".
Error writeTempFile(TempFile* file, const FilePath& target, const std::string& content,
                    const AtomicWriteOptions& options);

// Renames the temporary file onto the target, retrying while the target is held. Errors carry
// "path" and "temp-path"; the temporary file is left for the caller to remove.
Error replaceFile(const FilePath& tempPath, const FilePath& target,
                  const AtomicWriteOptions& options);

}  // namespace brenlo::core::atomic_write
