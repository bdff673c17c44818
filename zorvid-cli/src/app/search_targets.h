// search_targets.h: the search mode from the parsed command line to its exit status: the split
// of pattern and paths, the cleaning of path arguments into search targets, how a target shows
// its result paths, the report of a missing target, and run_search, which searches every
// target with one SearchOptions and one OutputWriter. The --files listing shares the first
// four. Runs on the worker thread; the run-wide flags live in sys/run_state.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/app_error.h"
#include "app/cli.h"
#include "output/output.h"

namespace zorvid {

// One search root from the command line: the cleaned path, and how it is shown (empty for the
// default target ".").
struct SearchTarget {
  std::string path;
  std::string display;

  // How the target's results show their paths: as the search reports them for the default
  // target, the display text for a regular file (links followed), and otherwise the display
  // text followed by "/" (unless it already ends in "/" or "\") in front of each path.
  output::PathDisplay path_display() const;

  friend bool operator==(const SearchTarget&, const SearchTarget&) = default;
};

// Without -e and -f the positional pattern is the pattern (empty when absent); with either,
// the pattern is empty and a positional pattern becomes the first path.
std::pair<std::string, std::vector<std::string>> split_pattern_and_paths(
    std::size_t regexp_count, const std::optional<std::string>& pattern_file,
    const std::optional<std::string>& pattern, const std::vector<std::string>& paths);

// No path: the one target ".". Otherwise one target per text, trimmed of white space with
// matching pairs of quotes (also nested) and the white space inside them removed.
std::vector<SearchTarget> normalize_search_paths(const std::vector<std::string>& paths);

// Notes a missing target (note_missing_target) and, unless `no_messages`, prints
// "zorvid: {path}: IO error for operation on {path}: {error}" on standard error.
void report_missing_path(std::string_view path, bool no_messages);

// Searches every target and returns the exit status: 2 when a target was missing or a search
// failed (its message printed unless --no-messages), 0 when something matched, 2 when nothing
// matched but a file or directory the search would have read could not be, else 1. Quiet mode
// stops at the first target that matched (0). A closed output pipe ends the run quietly with
// 0: output was only being written because something matched. Fails only when finishing the
// output at the end fails for another reason.
AppResult<int> run_search(const Cli& cli, std::string pattern,
                          const std::vector<std::string>& paths, const ResolvedOptions& resolved);

}  // namespace zorvid
