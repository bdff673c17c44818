// serve_args.h: `ServeArgs`, the arguments of the index server's start besides the root path
// and the index directory, filled by the command line's dispatch from the `serve` subcommand
// and the global options. A plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvid {

// How the server learns of changes: file-system events when it can, else polling.
enum class WatchMode { Auto, Poll };

struct ServeArgs {
  std::optional<std::uint64_t> max_filesize;         // absent: no limit
  std::optional<std::uint64_t> watcher_queue_cap;    // absent: the server's default
  std::optional<std::uint32_t> auto_save_mutations;  // absent: the server's default
  std::chrono::seconds poll_interval{120};
  std::vector<std::string> exclude;
  std::uint32_t watch_budget = 8192;
  std::uint64_t max_memory_bytes = 0;
  unsigned index_threads = 1;  // at least 1
  bool no_watch = false;
  WatchMode watch_mode = WatchMode::Auto;
  bool no_ignore = false;
  bool no_require_git = false;
};

}  // namespace zorvid
