// ordered_search.h: searches a list of files on several threads and prints their output in
// list order, byte for byte what searching them one after another prints. Worker threads read,
// decode and match files ahead of the printer, recording each file's rows (RecordedOutput);
// the calling thread replays the recordings in order on the run's OutputWriter, prints the
// notices of unreadable files in the same order, and stops at the first error, or in quiet
// mode at the first matched file. Used by the file-system scan over its walked files.
//
// Files at least kDirectSize large are not recorded (their rows could be many): the calling
// thread searches them itself, straight to the writer, when their turn comes.
//
// The job function runs on the worker threads and on the calling thread at once, so whatever
// it reads must be safe to share (the matcher, filters and options are).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sys/app_error.h"
#include "output/output.h"
#include "searcher/search_file.h"

namespace zorvid::search {

inline constexpr std::uint64_t kDirectSize = 8u << 20;

// What searching one file came to.
struct FileOutcome {
  enum class Kind {
    Searched,    // `matched` says whether it counts as matched
    Skipped,     // a filter or the size limit passed over it
    Unreadable,  // `message` says why; the printer reports it unless messages are off
    Direct,      // too large to record: search it again with direct = true, straight out
  };
  Kind kind = Kind::Skipped;
  bool matched = false;
  std::string message;
};

// Searches job `index`, writing its rows to `out`. `direct` is false on a worker thread (the
// job may then answer Direct for a large file instead) and true on the calling thread. An
// error ends the whole search.
using FileJob =
    std::function<AppResult<FileOutcome>(std::size_t index, FileOutput& out, bool direct)>;

struct OrderedSearchSettings {
  std::size_t threads = 1;   // 1: everything on the calling thread, nothing recorded
  bool quiet = false;        // stop after the first matched file
  bool no_messages = false;  // do not print the Unreadable notices
};

struct OrderedSearchResult {
  bool matched = false;     // some file counted as matched
  bool unreadable = false;  // some file could not be read
};

// Runs `job` for indices 0 … count − 1 and replays their output in index order on `writer`.
// Unreadable files are reported as "zorvid: {message}" on standard error. Fails with the
// first error of a job or of the writer, in index order.
AppResult<OrderedSearchResult> search_in_order(std::size_t count, const FileJob& job,
                                               const OrderedSearchSettings& settings,
                                               output::OutputWriter& writer);

}  // namespace zorvid::search
