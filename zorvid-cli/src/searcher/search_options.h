// search_options.h: `SearchOptions`, every setting of one run of the search mode (and of the
// --files listing), with the small value types it holds. The command line builds one value
// before the first target (Cli::build_search_opts); a PreparedSearch (prepared_search.h) made
// from it serves the search driver, the index search, the scan, the per-file search, the
// listing and the server client, which only read it afterwards (except `no_filename` and
// `path_display`, which the driver sets per run or per target). A plain record without a
// lock: build it on one thread, then share it read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text/encoding.h"
#include "matching/engine.h"
#include "output/output.h"

namespace zorvid::search {

// Which regular-expression engine runs the patterns.
using EngineChoice = matching::Engine;

enum class SortKind : std::uint8_t { Path = 0, Modified = 1, Accessed = 2, Created = 3 };

// The order of results: a key and whether it is descending.
struct SortMode {
  bool reverse = false;
  SortKind kind = SortKind::Path;
  friend bool operator==(const SortMode&, const SortMode&) = default;
};

// The part of an index a search target covers. Root: all of it. Dir: the files below `text`,
// a root-relative "/"-separated prefix ending in "/". File: the one file `text`.
struct IndexScope {
  enum class Kind : std::uint8_t { Root, Dir, File };
  Kind kind = Kind::Root;
  std::string text;

  static IndexScope root() { return {}; }
  static IndexScope dir(std::string prefix) { return {Kind::Dir, std::move(prefix)}; }
  static IndexScope file(std::string path) { return {Kind::File, std::move(path)}; }
  friend bool operator==(const IndexScope&, const IndexScope&) = default;
};

// The size limit of a search, a walk and an index build unless --max-filesize or
// --no-max-filesize says otherwise. An index records no limit: it is built with this one.
inline constexpr std::uint64_t kDefaultMaxFilesize = std::uint64_t{64} << 20;

struct SearchOptions {
  // Patterns and the matcher.
  std::string pattern;  // the positional pattern; empty when only -e or -f supply patterns
  std::vector<std::string> regexp;
  std::optional<std::string> pattern_file;
  bool ignore_case = false;
  bool case_sensitive = false;
  bool smart_case = false;
  bool fixed_strings = false;
  bool word_regexp = false;
  bool line_regexp = false;
  bool invert_match = false;
  bool multiline = false;  // also true with multiline_dotall
  bool multiline_dotall = false;
  bool no_unicode = false;
  EngineChoice engine = EngineChoice::Auto;
  std::optional<std::uint64_t> regex_size_limit;  // absent: the matcher's default
  std::optional<std::uint64_t> dfa_size_limit;    // absent: the matcher's default
  std::optional<std::string> replace;
  std::optional<std::size_t> max_count;
  std::optional<std::size_t> after_context;
  std::optional<std::size_t> before_context;
  std::optional<std::size_t> context;
  bool passthru = false;
  bool stop_on_nonmatch = false;

  // Filters and the walk.
  std::vector<std::string> glob;
  std::vector<std::string> iglob;
  bool glob_case_insensitive = false;
  std::vector<std::string> types;
  std::vector<std::string> types_not;
  std::vector<std::string> type_add;
  std::vector<std::string> type_clear;
  std::optional<std::uint64_t> max_filesize;  // absent: no limit
  bool max_filesize_explicit = false;         // false when the 64 MiB default applies
  zorvid_core::EncodingMode encoding;
  bool text = false;
  bool binary = false;
  bool hidden = false;
  bool no_ignore = false;
  bool no_ignore_dot = false;
  bool no_ignore_exclude = false;
  bool no_ignore_global = false;
  bool no_ignore_parent = false;
  bool no_ignore_vcs = false;
  bool no_require_git = false;
  std::vector<std::string> ignore_file;
  bool ignore_file_case_insensitive = false;
  bool no_ignore_messages = false;
  bool follow = false;
  bool one_file_system = false;
  std::optional<std::size_t> max_depth;
  std::optional<std::size_t> threads;
  bool no_index = false;
  std::optional<SortMode> sort;  // absent: results in the order produced

  // Output and control.
  bool files_only = false;
  bool files_without_match = false;
  bool count = false;
  bool count_matches = false;
  bool include_zero = false;
  bool only_matching = false;
  bool json = false;  // already false in the count and file-list modes
  bool vimgrep = false;
  bool column = false;  // also true with vimgrep
  bool byte_offset = false;
  std::optional<std::size_t> max_columns;
  bool max_columns_preview = false;
  bool null = false;
  bool trim = false;
  output::HeadingChoice heading = output::HeadingChoice::Auto;
  output::ColorChoice color = output::ColorChoice::Auto;
  bool no_filename = false;
  bool no_line_number = false;  // already decided for the terminal case
  bool line_buffered = false;
  std::string field_match_separator;
  std::string field_context_separator;
  std::optional<std::string> context_separator;  // absent: no separator line
  std::optional<std::string> path_separator;
  bool quiet = false;
  bool no_messages = false;
  bool stats = false;
  output::PathDisplay path_display;  // AsIs as built; the callers set it per target

  friend bool operator==(const SearchOptions&, const SearchOptions&) = default;
};

}  // namespace zorvid::search
