// walkcount.h: the count-files command. It walks one root with the parallel walker that builds
// and scans use, reads no file contents, prints the number of text files on standard output and
// a summary of what it skipped on standard error. Runs on the caller's thread plus the walk's
// worker threads; keeps no state between runs.
#pragma once

#include <cstdint>
#include <string>

#include "searcher/search_options.h"
#include "sys/app_error.h"

namespace zorvid::walkcount {

// The command's input as the dispatcher fills it.
struct CountFilesArgs {
  std::string root = ".";  // count-files PATH
  bool hidden = false;     // --hidden
  bool no_ignore = false;  // --no-ignore, or --unrestricted given at least once
};

// The counts of one walk and how long it took.
struct CountReport {
  std::uint64_t text_files = 0;
  std::uint64_t binary_skipped = 0;
  std::uint64_t too_large = 0;
  std::uint64_t errors = 0;
  double elapsed_ms = 0;
};

// The largest file counted: the default size limit, whatever --max-filesize says.
inline constexpr std::uint64_t kCountMaxFilesize = search::kDefaultMaxFilesize;

// Walks the canonical root and counts. A root that cannot be canonicalised (missing, no
// permission) is the system error, e.g. "No such file or directory (os error 2)"; entries the
// walk cannot read are only counted.
AppResult<CountReport> count_files(const CountFilesArgs& args);

// "{} text files ({} binary skipped, {} too large, {} errors) in {}ms", the time in plain
// decimal notation with the fewest digits that identify the value.
std::string summary_line(const CountReport& report);

// The command: count_files, then the count on standard output and the summary line on standard
// error. On failure nothing is printed; the caller prints the error.
AppResult<void> run(const CountFilesArgs& args);

}  // namespace zorvid::walkcount
