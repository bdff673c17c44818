// AtomicWrite.hpp: replacing a file's contents so that every reader sees either the complete old
// or the complete new contents. The text is written into a fresh temporary file
// (".brenlo-tmp-" + 19 random characters) in the target's own directory, which is then renamed
// over the target. Symbolic links are followed first, so the last file of a chain is replaced
// and the links stay links. The temporary file is created readable by its owner only and then
// given the target's owner, group and permission bits (a new file stays 0600), so a rewrite never
// lets anyone read the file who could not read it before.
//
// Used by the settings files and the collection writers. Thread-safe: the only shared state is
// the set of directories already cleaned of stale temporary files, behind its own mutex.
#pragma once

#include <cstdint>
#include <string>

#include "core/LineEndings.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/FilePath.hpp"

namespace brenlo::core {

struct AtomicWriteOptions {
  // Flush the temporary file to the disk before it is closed, and the rename after it; also
  // flushes the direct write of the fall-back.
  bool writeThrough = false;
  // Seconds during which a refused rename is retried (negative counts as 0) while another
  // process holds the target; also the open-retry limit of the direct-write fall-back.
  int replaceRetryTimeout = 1;
  // When the directory refuses the temporary file (access denied) but the target exists, write
  // the target in place instead. That write is not atomic, but new contents that do not fit on
  // the disk fail it (112) before the old ones are touched.
  bool fallbackToDirectWrite = true;
};

// Replaces the contents of `path` (created when missing; its directory must exist, else 3) with
// `content`, its line endings converted with `lineEnding` once. The first write into a directory
// in this process removes the temporary files earlier writers left there more than an hour ago.
// Errors: 114 with "path" for a chain of more than 40 links (or a cycle); the system's code with
// "path" (the target) and "temp-path" (the temporary file) when the temporary file cannot be
// created, written or renamed (5 at once for a read-only target; a target held open by another
// process is retried every 50 ms for `replaceRetryTimeout` seconds, then its last code). No
// temporary file survives a failed call. Never logs.
Error writeStringToFileAtomic(const FilePath& path, const std::string& content,
                              string_utils::LineEnding lineEnding,
                              const AtomicWriteOptions& options = AtomicWriteOptions());

// Removes the files (not directories) in `directory` whose names begin with ".brenlo-tmp-" and
// that were last written at least `maxAgeSeconds` ago. Failures are logged as ERROR records.
void removeStaleAtomicWriteTempFiles(const FilePath& directory, std::int64_t maxAgeSeconds);

}  // namespace brenlo::core
