// FileSerializer.hpp: the core library's whole-file reads and writes of text.
//
// Reads give the raw bytes of a file (or of a range of its lines) with their line endings
// converted as asked; writes convert the line endings of a copy of the text and write it through
// one exclusive handle (no other opener may share the file while it is written), appending or
// replacing, optionally flushed to the disk, and retry for a while when another process holds
// the file open. A failed write leaves the file as far as it got; it is not atomic.
//
// No operation holds a lock or keeps state between calls: calls on different files may run on
// any threads at once. Errors are returned, never thrown, except where noted.
#pragma once

#include <string>

#include "core/LineEndings.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/FilePath.hpp"

namespace brenlo::core {

// Reads the file into `*contents`, then converts its line endings with `lineEnding`.
//
// With endLine > startLine only lines startLine to endLine (counted from 1) are read: the line
// numbered startLine from column startCharacter (counted from 1), the line numbered endLine up to
// endCharacter characters, each taken line but the last followed by "\n". A range past the end
// of the file gives one more empty line after a final line break. Otherwise the whole file is
// read byte for byte.
//
// Fails with the error of FilePath::openForRead (isFileNotFoundError() for a missing file), or a
// system error 5 with the properties "what" and "path" when reading throws. After a failure
// `*contents` may hold part of the file.
Error readStringFromFile(const FilePath& filePath, std::string* contents,
                         string_utils::LineEnding lineEnding = string_utils::LineEndingKeep,
                         int startLine = 0, int endLine = 0, int startCharacter = 0,
                         int endCharacter = 0);

// Writes `contents`, its line endings converted with `lineEnding`, to the file: replacing it when
// `truncate` is set, else appending (a missing file is created either way). While another process
// holds the file open (system error 32) the open is retried every 500 ms for up to
// `maxOpenRetrySeconds` (whole seconds of a UTC clock); the error then carries "open-attempts"
// and the description "Timed out while attempting to reopen the file". With `flush` the data is
// written through to the disk before the file is closed. With `logError` a failure is also
// logged as an ERROR record. Errors carry the property "path".
Error writeStringToFile(const FilePath& filePath, const std::string& contents,
                        string_utils::LineEnding lineEnding = string_utils::LineEndingKeep,
                        bool truncate = true, int maxOpenRetrySeconds = 0, bool logError = true,
                        bool flush = false);

// The retry loop of writeStringToFile without line-ending conversion or logging. Throws
// std::runtime_error only when the system clock cannot be read.
Error writeWithOpenRetries(const FilePath& filePath, const std::string& contents, bool truncate,
                           int maxOpenRetrySeconds, bool flush);

// One attempt: opens the file with no sharing, seeks to its end when appending, writes, flushes
// when asked and closes it. A replacing write (truncate) keeps the old contents until the space
// for the new ones is reserved, so a disk too full for them fails with 112 and the old contents
// whole; it then overwrites them and cuts what is left.
Error writeContentsToFile(const FilePath& filePath, const std::string& contents, bool truncate,
                          bool flush);

// Writes every byte of `contents` at the position of `fileHandle` (a Windows file HANDLE opened
// for writing, still owned by the caller). Errors carry "path" = `filePath`.
Error writeAll(void* fileHandle, const std::string& contents, const FilePath& filePath);

// Removes a leading byte-order mark (EF BB BF, FF FE or FE FF); answers whether one was removed.
bool stripByteOrderMark(std::string* text);

// Whether the error says the disk is full: system category, code 112 or 39.
bool isDiskFullError(const Error& error);

}  // namespace brenlo::core
