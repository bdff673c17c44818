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
#include "searcher/prepared_search.h"
#include "searcher/search_options.h"

namespace zorvid::search {

namespace fs = std::filesystem;

// Searches one target. Returns true when something matched (with --files-without-match: a file
// without a match was found), false when nothing matched or the target does not exist. Fails
// with the message the command line prints after "zorvid: ".
// `search` is the run's PreparedSearch, made with the writer's colour decision.
AppResult<bool> run(const fs::path& target, const std::optional<fs::path>& index_path,
                    const PreparedSearch& search, output::OutputWriter& writer);

// The server attempt of one target: nothing when no server holds `index_dir`
// (serve::find_server: none, or a record left over by a server that is gone, or copied with the
// index from another tree), the target lies outside the index or the index came with a copy of
// its tree (its record names the original's server, unless a server of the copy holds the
// lock); the scan's result for a directory no index build enters, of which the server holds
// nothing; the scan's result with the effective passthru, --files-without-match or
// --include-zero, which the server is not asked for and which the index on disk, behind a
// server that holds the directory or may hold it, must not answer; nothing for the other
// searches when the server names no port this client may take (Possible, Starting); the scan's
// result, after unproven_server_text (server_client.h), when the lock is held by a process that may
// be a server of the directory without anything showing its port (serve::identify_server); nothing
// after a failed request that printed nothing, once "Server unavailable or index coverage not
// ready, falling back to local index" is printed (always, --quiet and --no-messages or not,
// whatever error the server answered); the scan's result, after refused_connection_warning (unless
// --quiet or --no-messages), when the server kept refusing the connection for want of a descriptor;
// else the server search's result, an error when the failure came after rows were printed.
std::optional<AppResult<bool>> server_attempt(const fs::path& canonical_target,
                                              const fs::path& index_dir,
                                              const PreparedSearch& search,
                                              output::OutputWriter& writer);

}  // namespace zorvid::search
