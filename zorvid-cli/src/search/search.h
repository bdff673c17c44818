// search.h: the driver of one search target. The command line calls run() once per existing
// target with the run's SearchOptions and OutputWriter; run() chooses between a running index
// server, the local index and a scan of the file system, prints the fall-back warnings and
// hints on standard error, and returns whether anything matched. Runs on the caller's thread;
// keeps no state between calls (a path it could not read is noted in sys/run_state.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "sys/app_error.h"
#include "output/output.h"
#include "searcher/search_options.h"

namespace zorvid::search {

namespace fs = std::filesystem;

// Searches one target. Returns true when something matched (with --files-without-match: a file
// without a match was found), false when nothing matched or the target does not exist. Fails
// with the message the command line prints after "zorvid: ".
AppResult<bool> run(const fs::path& target, const std::optional<fs::path>& index_path,
                    const SearchOptions& options, output::OutputWriter& writer);

// The server attempt of one target (not made with the effective passthru, --files-without-match
// or --include-zero): nothing when no record of a server loads from `index_dir` or the target
// lies outside the index; nothing either after a failed request that printed nothing, once
// "Server unavailable or index coverage not ready, falling back to local index" is printed
// (always, --quiet or not); else the server search's result, an error when the failure came
// after rows were printed.
std::optional<AppResult<bool>> server_attempt(const fs::path& canonical_target,
                                              const fs::path& index_dir,
                                              const SearchOptions& options, bool case_insensitive,
                                              output::OutputWriter& writer);

// The search over the published index in `index_dir`; falls back to the scan itself when the
// index cannot be trusted. `start` is when run() began, for the --stats line.
AppResult<bool> search_local_index(const fs::path& canonical_target, const fs::path& index_dir,
                                   const SearchOptions& options, bool case_insensitive,
                                   output::OutputWriter& writer,
                                   std::chrono::steady_clock::time_point start);

}  // namespace zorvid::search
