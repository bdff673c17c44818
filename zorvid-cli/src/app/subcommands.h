// subcommands.h: the five subcommands of zorvid (index, serve, search, status, count-files) as
// data for the argparse engine, and `Command`, the typed record a parsed subcommand becomes.
// Used by cli.cpp to build the top-level command and by the dispatcher. Pure data and pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "argparse/argparse.h"
#include "base/expected.h"
#include "index/builder.h"
#include "serve/serve_args.h"

namespace zorvid {

struct Command {
  struct Index {
    std::string path;  // raw bytes of the operating-system path
    bool force = false;
    std::vector<std::string> exclude;
    zorvid_core::IndexStrategy strategy = zorvid_core::IndexStrategy::External;
    std::optional<std::uint64_t> index_buffer_mb;
  };
  struct Serve {
    std::string path;
    bool no_watch = false;
    WatchMode watch_mode = WatchMode::Auto;
    std::uint64_t poll_interval = 120;
    std::uint32_t watch_budget = 8192;
    std::optional<std::uint64_t> max_memory_mb;
    std::optional<std::uint8_t> max_cpu_percent;
    std::vector<std::string> exclude;
    std::optional<std::uint32_t> auto_save_mutations;
    std::optional<std::uint64_t> watcher_queue_cap;
  };
  struct Search {
    std::string pattern;
    std::vector<std::string> paths;
  };
  struct Status {
    std::string path;
  };
  struct CountFiles {
    std::string path;
  };

  std::variant<Index, Serve, Search, Status, CountFiles> value;

  // "index", "serve", "search", "status" or "count-files".
  const char* name() const;
};

// The subcommands in registration (and help) order.
std::span<const argparse::Command> subcommand_table();

// Turns the matched subcommand of the top-level matches into a `Command`; nullopt when no
// subcommand was given. The errors are guards against a table that does not match this code.
zorvid_core::Expected<std::optional<Command>, argparse::ParseError> command_from_matches(
    const argparse::Matches& top);

}  // namespace zorvid
