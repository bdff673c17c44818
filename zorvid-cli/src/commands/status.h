// status.h: `zorvid status`, the report on a tree's index and on the server that serves it.
// When "serve.json" announces a trusted server that answers a "status" request, the server's
// report is printed; otherwise a report built from the index files on disk. The server reports
// for the tree it says it serves (its lock's mark, its answer), which the index on disk may not
// record; one that serves a tree the path is not part of is named as such. A server that has
// no descriptor to spare for the connection is asked again for a few seconds, as a search asks
// it; one that still refuses is reported as running, beside the figures of the disk. Runs on
// the worker thread; no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sys/app_error.h"
#include "base/error.h"
#include "output/output.h"
#include "rpc/serve_info.h"

namespace zorvid::status {

// How long the command waits for the server's whole answer (a few hundred bytes, answered at
// once by a working server) before it reports from the disk instead.
inline constexpr std::chrono::seconds kServerTimeout{5};

// What keeps a server's coverage incomplete: an entry of the tree it could not read (its
// absolute path), and why.
struct CoverageGap {
  std::string path;
  std::string error;
  friend bool operator==(const CoverageGap&, const CoverageGap&) = default;
};

// The "status" result as this command reads it; other members are ignored.
struct StatusResult {
  std::uint64_t num_files = 0;
  std::uint64_t num_trigrams = 0;
  std::uint64_t cache_size = 0;
  std::uint64_t cache_capacity = 0;
  bool watcher_active = false;
  std::optional<std::string> watch_mode_requested;
  std::optional<std::string> watch_mode_active;
  std::optional<std::string> watch_fallback_reason;
  std::optional<std::uint64_t> watch_budget;
  std::optional<std::uint64_t> poll_interval_secs;
  std::optional<std::uint64_t> last_reconcile_at;  // Unix seconds
  std::optional<std::uint64_t> last_reconcile_duration_ms;
  std::optional<std::string> last_reconcile_error;
  bool reconcile_running = false;
  std::optional<bool> reconcile_pending;
  std::optional<bool> reconcile_overdue;
  bool indexing = false;
  std::uint64_t index_progress = 0;
  std::uint64_t index_total = 0;
  std::optional<bool> hidden_complete;
  // Sent by servers that know it, while coverage is incomplete; earlier ones never send it.
  std::optional<CoverageGap> coverage_gap;

  // Reads the result object. The first five members are required and never null; the other
  // booleans and counts without "optional" default to false and 0 when missing but may not be
  // null; the optional ones are absent when missing or null. A member of the wrong type (for a
  // count anything but a non-negative integer; for coverage_gap anything but an object with the
  // texts "path" and "error") is a Json error. Repeated members are refused
  // by the strict reply reader before this.
  static zorvid_core::Result<StatusResult> from_json(const nlohmann::json& result);

  friend bool operator==(const StatusResult&, const StatusResult&) = default;
};

// The age of a Unix time as "{}s ago", "{}m ago", "{}h ago" or "{}d ago" (rounded down); a time
// in the future is "0s ago".
std::string format_timestamp(std::uint64_t seconds);
std::string format_timestamp(std::uint64_t seconds, std::chrono::system_clock::time_point now);

// The server report lines for `root`, from the record and the server's answer.
std::string server_report(const std::filesystem::path& root, const serve::ServerInfo& info,
                          const StatusResult& status);

// The command. `path` is the tree (default "."), `index_dir` the --index-path directory (else
// the root's ".zorvid"). Fails only when the path cannot be resolved ("{path}: {system's
// text}", the path as given) or standard output cannot be written; no index is a report, not an
// error, and so is metadata that cannot be read (with a warning that names why).
AppResult<void> run(const std::filesystem::path& path,
                    const std::optional<std::filesystem::path>& index_dir);

// run() writing the report to `out` and warnings to `err`.
AppResult<void> run(const std::filesystem::path& path,
                    const std::optional<std::filesystem::path>& index_dir, output::Sink& out,
                    output::Sink& err);

}  // namespace zorvid::status
