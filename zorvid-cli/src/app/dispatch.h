// dispatch.h: what run_cli does once the command line is parsed and its values resolved:
// the arms for the subcommands, the search mode and the --files listing, the refusal of walker
// options that `index` and `serve` cannot honour, and the server's resource settings. Runs on
// the worker thread only.
//
// Each arm is one function below, so a command's wiring touches that function only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "base/thread_pool.h"
#include "searcher/search_options.h"
#include "serve/serve_args.h"
#include "sys/app_error.h"

namespace zorvid {

// True when -u/--unrestricted was given at least once or --no-ignore was given.
bool ignore_bypass(const Cli& cli);

// The walker options present on the command line, in the fixed order of the refusal message.
std::vector<std::string> refused_walker_options(const Cli& cli);

// Fails with "`{subcommand}` does not support {names}; it would be ignored and the index would
// not match what you asked for" when a walker option is present.
AppResult<void> refuse_walker_options(std::string_view subcommand, const Cli& cli);

// --max-memory megabytes as bytes, saturating; `default_cap` is asked only when it is absent.
std::uint64_t memory_cap_bytes(std::optional<std::uint64_t> max_memory_mb,
                               const std::function<std::uint64_t()>& default_cap);

// Processors this process may run on.
using zorvid_core::available_processors;

ServeArgs build_serve_args(const Command::Serve& serve, const Cli& cli,
                           const ResolvedOptions& resolved, std::uint64_t max_memory_bytes,
                           unsigned processors);

// The raw targets of the --files listing: the positional pattern, when given, then the paths.
std::vector<std::string> listing_targets(const Cli& cli);

// Runs the command the parsed line asks for: a subcommand, the --files listing or a search.
// The search mode without any pattern is not handled here (run_cli prints the short usage).
AppResult<void> dispatch(const Cli& cli, const ResolvedOptions& resolved);

// The arms, in dispatch order.
AppResult<void> run_index_arm(const Command::Index& index, const Cli& cli,
                              const ResolvedOptions& resolved);
AppResult<void> run_serve_arm(const Command::Serve& serve, const Cli& cli,
                              const ResolvedOptions& resolved);
AppResult<void> run_status_arm(const std::string& root,
                               const std::optional<std::string>& index_path);
AppResult<void> run_count_files_arm(const std::string& root, bool hidden, bool no_ignore);
// `pattern` and `paths` as given: the `search` subcommand's, or the positional ones.
AppResult<void> run_search_arm(const Cli& cli, const std::optional<std::string>& pattern,
                               const std::vector<std::string>& paths,
                               const ResolvedOptions& resolved);
AppResult<void> run_file_listing_arm(const std::vector<std::string>& raw_targets,
                                     const std::optional<std::string>& index_path,
                                     const search::SearchOptions& options);

}  // namespace zorvid
