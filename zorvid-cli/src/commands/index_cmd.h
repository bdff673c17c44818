// index_cmd.h: the `index` subcommand. Builds the on-disk index of one root from scratch with
// the index engine's full build, staged and then moved into place so that searches meanwhile
// use the previous index or the new one, whole; measures its time and peak memory, and prints
// one summary line. Runs on the dispatcher's thread; adds only the peak sampler's thread to the build's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "searcher/search_options.h"
#include "sys/app_error.h"
#include "index/builder.h"

namespace zorvid::index {

struct IndexArgs {
  std::optional<std::uint64_t> index_buffer_mb;                         // --index-buffer
  std::optional<std::uint64_t> max_filesize = search::kDefaultMaxFilesize;  // absent: no limit
  std::string root = ".";
  std::vector<std::string> exclude;
  std::optional<std::string> index_path;
  bool hidden = true;
  bool no_ignore = false;
  bool no_require_git = false;
  zorvid_core::IndexStrategy strategy = zorvid_core::IndexStrategy::External;
};

// The largest --index-buffer whose byte count fits in 64 bits.
inline constexpr std::uint64_t kMaxIndexBufferMb = 17592186044415ULL;

// The arena in bytes: 64 MiB by default, else MB × 1048576; above the maximum it fails with
// "--index-buffer {} is too large for this platform (maximum {} MB)".
AppResult<std::uint64_t> buffer_bytes_from_mb(std::optional<std::uint64_t> mb);

// "Indexed in {:.1}s using {} strategy (peak memory {})" (the parenthesis only with a peak).
std::string summary_line(double seconds, zorvid_core::IndexStrategy strategy,
                         const std::optional<std::string>& peak);

// Runs the build and prints, on standard error: the arena line (only for an explicit
// --index-buffer with the external strategy), the builder's progress, the summary line, a
// warning naming both trees where the index directory held another tree's index and, when some
// entries could not be read, a warning that hidden-file coverage is incomplete. An engine
// failure comes back with the engine's display text. Fails before anything is printed when the
// root cannot be resolved ("{root}: {system's text}", the root as given), and when a server holds
// the index directory for another tree than the root (its searches would answer from this
// tree's index): the refusal names both trees and what to do instead.
AppResult<void> run(const IndexArgs& args);

}  // namespace zorvid::index
