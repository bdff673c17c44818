// cli.h: the parsed command line of zorvid. `Cli` holds every value of the search option table
// (and the subcommand, if one was given); the resolution turns the options the parser leaves as
// text (engine, sort, byte sizes, encoding) into `ResolvedOptions`; `build_search_opts` makes the
// `SearchOptions` of one search. All of it runs on the worker thread before any command starts;
// nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/app_error.h"
#include "argparse/argparse.h"
#include "text/encoding.h"
#include "searcher/search_options.h"
#include "app/subcommands.h"

namespace zorvid {

// The option values checked after parsing; built once by run_cli.
struct ResolvedOptions {
  std::optional<std::uint64_t> max_filesize;  // absent: no limit
  std::optional<std::uint64_t> regex_size_limit;
  std::optional<std::uint64_t> dfa_size_limit;
  zorvid_core::EncodingMode encoding;
  std::optional<search::SortMode> sort;
  bool max_filesize_explicit = false;
  search::EngineChoice engine = search::EngineChoice::Auto;
};

// One field per entry of the search option table, named by its id, in table order.
struct Cli {
  std::optional<Command> command;

  std::optional<std::string> pattern;
  std::vector<std::string> paths;
  bool ignore_case = false;
  bool case_sensitive = false;
  bool smart_case = false;
  bool fixed_strings = false;
  bool word_regexp = false;
  bool invert_match = false;
  std::vector<std::string> regexp;
  std::optional<std::string> pattern_file;
  bool multiline = false;
  bool multiline_dotall = false;
  bool files_only = false;
  bool files_without_match = false;
  bool count = false;
  bool only_matching = false;
  std::optional<std::uint64_t> max_count;
  bool list_files = false;
  bool quiet = false;
  std::vector<std::string> glob;
  std::vector<std::string> iglob;
  bool glob_case_insensitive = false;
  std::vector<std::string> file_type;
  std::vector<std::string> type_not;
  std::vector<std::string> type_add;
  std::vector<std::string> type_clear;
  bool type_list = false;
  std::optional<std::string> max_filesize;
  bool no_max_filesize = false;
  std::optional<std::string> encoding;
  bool no_encoding = false;
  bool text = false;
  std::optional<std::uint64_t> after_context;
  std::optional<std::uint64_t> before_context;
  std::optional<std::uint64_t> context;
  bool with_filename = false;
  bool no_filename = false;
  bool line_number = false;
  bool no_line_number = false;
  bool heading = false;
  bool no_heading = false;
  bool json = false;
  bool vimgrep = false;
  std::string color = "auto";
  bool null = false;
  bool trim = false;
  bool stats = false;
  bool no_index = false;
  std::optional<std::string> index_path;  // raw bytes of the operating-system path
  bool hidden = false;
  bool no_ignore = false;
  bool follow = false;
  bool no_messages = false;
  std::uint8_t unrestricted = 0;
  bool binary = false;
  bool line_regexp = false;
  bool pcre2 = false;
  std::string engine = "auto";
  bool pcre2_version = false;
  bool no_unicode = false;
  std::optional<std::string> regex_size_limit;
  std::optional<std::string> dfa_size_limit;
  std::optional<std::string> replace;
  bool passthru = false;
  bool stop_on_nonmatch = false;
  bool column = false;
  bool no_column = false;
  bool byte_offset = false;
  std::optional<std::uint64_t> max_columns;
  bool max_columns_preview = false;
  bool count_matches = false;
  bool include_zero = false;
  bool pretty = false;
  std::optional<std::string> context_separator;
  bool no_context_separator = false;
  std::optional<std::string> field_match_separator;
  std::optional<std::string> field_context_separator;
  std::optional<std::string> path_separator;
  std::optional<std::string> sort;
  std::optional<std::string> sortr;
  bool sort_files = false;
  std::optional<std::uint64_t> max_depth;
  bool one_file_system = false;
  std::vector<std::string> ignore_file;
  bool ignore_file_case_insensitive = false;
  bool no_ignore_dot = false;
  bool no_ignore_exclude = false;
  bool no_ignore_files = false;
  bool no_ignore_global = false;
  bool no_ignore_messages = false;
  bool no_ignore_parent = false;
  bool no_ignore_vcs = false;
  bool no_require_git = false;
  std::optional<std::uint64_t> threads;
  bool mmap = false;
  bool no_mmap = false;
  bool line_buffered = false;
  bool block_buffered = false;
  bool no_config = false;
  std::vector<std::string> colors;
  bool debug = false;
  bool trace = false;
  bool crlf = false;
  bool no_crlf = false;
  bool search_zip = false;

  // The top-level command "zorvid": the subcommands, then the search option table, then the
  // about text and the version.
  static const argparse::Command& command_table();

  // Moves the parsed values into a Cli. Fails only when the matches lack a value the table
  // always supplies (a guard; the error goes to the parser's usage-error exit).
  static zorvid_core::Expected<Cli, argparse::ParseError> from_matches(
      const argparse::Matches& matches);

  // The regex engine: pcre2 when -P is given (the --engine text is then not read), else the
  // --engine word. Fails with "unrecognized regex engine: {}".
  AppResult<search::EngineChoice> resolve() const;

  // Resolves, in this order, engine, sort, maximum file size, encoding, regex size limit and
  // DFA size limit; the first failure is the result.
  AppResult<ResolvedOptions> resolve_options() const;

  // The settings of one search. `pattern` becomes SearchOptions::pattern; `stdout_is_terminal`
  // is asked at most once, and only when no option decides whether line numbers are shown.
  search::SearchOptions build_search_opts(std::string pattern, const ResolvedOptions& resolved,
                                          const std::function<bool()>& stdout_is_terminal) const;
  // As above, asking whether descriptor 1 is a terminal.
  search::SearchOptions build_search_opts(std::string pattern,
                                          const ResolvedOptions& resolved) const;
};

// A byte size with an optional K, M or G suffix (either case, 1024-based), white space trimmed.
// Fails with "invalid {name} value: {text}" or "{name} value is too large: {text}".
AppResult<std::uint64_t> parse_byte_size(std::string_view name, std::string_view text);

// "none" gives no sort; "path", "modified", "accessed", "created" give that key with the given
// direction. Fails with "unrecognized sort criteria: {}".
AppResult<std::optional<search::SortMode>> parse_sort(std::string_view text, bool descending);

}  // namespace zorvid
