// FileUtils.hpp: small file-system operations on FilePath values: copying a directory tree,
// probing whether a directory is writable, finding a free file name, the reserved device names of
// Windows, long and short path names, and reading or writing a whole file in one call.
//
// None keeps state or takes a lock. The name finders only answer a name that was free when it was
// tested and reserve nothing: a caller that needs the file to itself must create it exclusively.
#pragma once

#include <string>

#include "shared_core/Error.hpp"
#include "shared_core/FilePath.hpp"

namespace brenlo::core::file_utils {

// Creates the target directory when missing and copies every directory (also empty ones) and entry
// below the source into it, as FilePath::copyDirectoryRecursive copies without overwriting: each
// directory made gets its source's mode, a symbolic link is copied as a link with its target text
// (also one that points nowhere), a regular file with its content and mode. An entry that exists in
// the target stays untouched; such item failures are logged as ERROR records and the copy goes on
// (nothing is copied below a directory that could not be made). Fails only when the target cannot
// be created or the source cannot be walked.
Error copyDirectory(const FilePath& sourceDirectory, const FilePath& targetDirectory);

// Whether a probe file can be written into the directory; the probe ("write-test-" + a new UUID)
// is removed again. A failed write is logged and answers false.
bool isDirectoryWriteable(const FilePath& directory);

// `path` when it does not exist, else the first of path + "-2", "-3", ... that does not (the
// number follows the whole name: report.txt gives report.txt-2).
FilePath findFreeNumberedPath(const FilePath& path);

// A child of `directory` named prefix + eight hexadecimal digits + suffix that did not exist when
// tested; after 100 taken names, one with 32 digits, unchecked.
FilePath makeRandomFilePath(const FilePath& directory, const std::string& prefix,
                            const std::string& suffix);

// Whether the whole name is one of Windows' reserved device names (con, prn, aux, nul, com1-com9,
// lpt1-lpt9), in any letter case. "con.txt" and " con" are not.
bool isReservedDeviceName(const std::string& name);

// The long (short) form of a UTF-8 path; the input unchanged when it does not exist or cannot be
// converted.
std::string toLongPathName(const std::string& path);
std::string toShortPathName(const std::string& path);

// The file's bytes, NULs included; empty text when it cannot be opened.
std::string readFile(const FilePath& file);

// Replaces the file's content. A failed open, write, flush or close is an error (with "path"), so
// a full disk is never reported as success.
Error writeFile(const FilePath& file, const std::string& content);

}  // namespace brenlo::core::file_utils
