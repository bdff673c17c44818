#include "app/cli_options.h"

#include <string>
#include <utility>

namespace zorvid {

namespace {

using argparse::Arg;
using argparse::ValueType;

// Every named option of the search mode is global.
Arg flag(std::string id, std::string long_name, char short_name, std::string help) {
  return Arg::flag(std::move(id), std::move(long_name), short_name, std::move(help)).as_global();
}

Arg text(std::string id, std::string long_name, char short_name, std::string value_name,
         std::string help) {
  return Arg::value(std::move(id), std::move(long_name), short_name, std::move(value_name),
                    ValueType::Text, std::move(help))
      .as_global();
}

Arg number(std::string id, std::string long_name, char short_name, std::string value_name,
           std::string help) {
  return Arg::value(std::move(id), std::move(long_name), short_name, std::move(value_name),
                    ValueType::UInt, std::move(help))
      .as_global();
}

Arg list(std::string id, std::string long_name, char short_name, std::string value_name,
         std::string help) {
  return Arg::list(std::move(id), std::move(long_name), short_name, std::move(value_name),
                   std::move(help))
      .as_global();
}

// The later of the pair wins: giving this option forgets an earlier `partner`.
Arg overriding(Arg arg, std::string partner) {
  return std::move(arg).with_overrides({std::move(partner)});
}

}  // namespace

std::vector<Arg> search_option_table() {
  constexpr char kNone = '\0';
  std::vector<Arg> t;
  // Built on every run: room for all rows at once, so that none is moved as the table grows.
  t.reserve(128);
  t.push_back(Arg::positional("pattern", "PATTERN", ValueType::Text,
                              "Search pattern (when not using a subcommand)"));
  t.push_back(Arg::positional_list("paths", "PATH", "Root directories or files to search"));
  t.push_back(flag("ignore_case", "ignore-case", 'i', "Case-insensitive matching"));
  t.push_back(flag("case_sensitive", "case-sensitive", 's',
                   "Force case-sensitive matching (overrides --smart-case)"));
  t.push_back(flag("smart_case", "smart-case", 'S',
                   "Smart case: case-insensitive if pattern is all lowercase"));
  t.push_back(flag("fixed_strings", "fixed-strings", 'F', "Treat pattern as a literal string"));
  t.push_back(flag("word_regexp", "word-regexp", 'w', "Match whole words only"));
  t.push_back(
      flag("invert_match", "invert-match", 'v', "Invert match: show lines that do NOT match"));
  t.push_back(list("regexp", "regexp", 'e', "REGEXP",
                   "Additional patterns (can be specified multiple times)"));
  t.push_back(text("pattern_file", "file", 'f', "PATTERN_FILE",
                   "Read patterns from a file (one per line)"));
  t.push_back(flag("multiline", "multiline", 'U',
                   "Enable multiline matching (patterns may span line boundaries)"));
  t.push_back(flag("multiline_dotall", "multiline-dotall", kNone,
                   "Allow `.` to match a newline. Implies --multiline"));
  t.push_back(flag("files_only", "files-with-matches", 'l', "Print only filenames with matches"));
  t.push_back(flag("files_without_match", "files-without-match", kNone,
                   "Print files that do NOT match the pattern"));
  t.push_back(flag("count", "count", 'c', "Print match count per file"));
  t.push_back(
      flag("only_matching", "only-matching", 'o', "Print only the matched parts of a line"));
  t.push_back(number("max_count", "max-count", 'm', "MAX_COUNT", "Limit matches per file"));
  t.push_back(flag("list_files", "files", kNone,
                   "List files that would be searched (no search performed)"));
  t.push_back(flag("quiet", "quiet", 'q',
                   "Suppress all output; exit code only (0 = match found, 1 = no match)"));
  t.push_back(list("glob", "glob", 'g', "GLOB",
                   "Filter files by glob pattern (can be specified multiple times)"));
  t.push_back(list("iglob", "iglob", kNone, "IGLOB", "Like --glob, but case-insensitive"));
  t.push_back(flag("glob_case_insensitive", "glob-case-insensitive", kNone,
                   "Treat all --glob patterns as case-insensitive"));
  t.push_back(list("file_type", "type", 't', "FILE_TYPE",
                   "Filter files by type (e.g., rust, py, js). Repeatable. Use --type-list to see "
                   "all"));
  t.push_back(list("type_not", "type-not", 'T', "TYPE_NOT",
                   "Exclude files matching a type. Repeatable; takes precedence over --type"));
  t.push_back(list("type_add", "type-add", kNone, "SPEC",
                   "Add or extend a type: `name:glob` or `name:include:type1,type2`"));
  t.push_back(list("type_clear", "type-clear", kNone, "NAME",
                   "Remove all globs for a type before applying --type-add"));
  t.push_back(flag("type_list", "type-list", kNone, "Print all supported file types"));
  t.push_back(overriding(text("max_filesize", "max-filesize", kNone, "NUM",
                              "Ignore files larger than NUM bytes (suffixes K, M, G allowed). "
                              "Defaults to 64M; use --no-max-filesize for no limit"),
                         "no_max_filesize"));
  t.push_back(overriding(
      flag("no_max_filesize", "no-max-filesize", kNone, "Don't apply any file size limit"),
      "max_filesize"));
  t.push_back(overriding(text("encoding", "encoding", 'E', "ENCODING",
                              "Text encoding to use: `auto` (BOM sniffing), `none`, or a label "
                              "like `utf-16le`"),
                         "no_encoding"));
  t.push_back(overriding(
      flag("no_encoding", "no-encoding", kNone, "Reset --encoding back to `auto`"), "encoding"));
  t.push_back(flag("text", "text", 'a', "Search binary files as if they were text"));
  t.push_back(number("after_context", "after-context", 'A', "AFTER_CONTEXT",
                     "Lines of context after each match"));
  t.push_back(number("before_context", "before-context", 'B', "BEFORE_CONTEXT",
                     "Lines of context before each match"));
  t.push_back(
      number("context", "context", 'C', "CONTEXT", "Lines of context before and after each match"));
  t.push_back(flag("with_filename", "with-filename", 'H',
                   "Print the file name for each match. This is the default; the flag is "
                   "accepted for compatibility with other search tools"));
  t.push_back(flag("no_filename", "no-filename", 'I', "Suppress filenames in output"));
  t.push_back(flag("line_number", "line-number", 'n',
                   "Show line numbers. This is the default; the flag is accepted for "
                   "compatibility with other search tools"));
  t.push_back(flag("no_line_number", "no-line-number", 'N', "Suppress line numbers in output"));
  t.push_back(flag("heading", "heading", kNone, "Group matches by file with heading"));
  t.push_back(flag("no_heading", "no-heading", kNone, "Don't group matches; flat output"));
  t.push_back(flag("json", "json", kNone, "JSON output (one object per line)"));
  t.push_back(
      flag("vimgrep", "vimgrep", kNone, "Output in vim-compatible format (file:line:col:content)"));
  t.push_back(text("color", "color", kNone, "COLOR", "Color mode: auto, always, or never")
                  .with_default("auto"));
  t.push_back(flag("null", "null", '0', "Use NUL byte as filename separator (for xargs -0)"));
  t.push_back(flag("trim", "trim", kNone, "Trim leading/trailing whitespace from each line"));
  t.push_back(flag("stats", "stats", kNone, "Print query plan and timing stats"));
  t.push_back(flag("no_index", "no-index", kNone, "Skip the index, grep all files directly"));
  t.push_back(Arg::value("index_path", "index-path", kNone, "INDEX_PATH", ValueType::Path,
                         "Custom index directory")
                  .as_global());
  t.push_back(flag("hidden", "hidden", '.', "Include hidden files and directories"));
  t.push_back(
      flag("no_ignore", "no-ignore", kNone, "Don't respect .gitignore or p4ignore.ini files"));
  t.push_back(flag("follow", "follow", 'L', "Follow symbolic links while searching"));
  t.push_back(flag("no_messages", "no-messages", kNone,
                   "Suppress error messages about nonexistent or unreadable files"));
  t.push_back(Arg::count("unrestricted", "unrestricted", 'u',
                         "Unrestricted search. -u = no-ignore, -uu = +hidden, -uuu = +binary")
                  .as_global());
  t.push_back(flag("binary", "binary", kNone,
                   "Search binary files, reporting a note instead of printing their lines"));
  t.push_back(flag("line_regexp", "line-regexp", 'x',
                   "Only match when the whole line matches the pattern"));
  t.push_back(flag("pcre2", "pcre2", 'P',
                   "Use the PCRE-style engine, enabling lookaround and backreferences"));
  t.push_back(
      text("engine", "engine", kNone, "ENGINE", "Regex engine to use: default, pcre2, or auto")
          .with_default("auto"));
  t.push_back(flag("pcre2_version", "pcre2-version", kNone,
                   "Print the PCRE-style engine version and exit"));
  t.push_back(flag("no_unicode", "no-unicode", kNone, "Disable Unicode-aware matching"));
  t.push_back(text("regex_size_limit", "regex-size-limit", kNone, "NUM",
                   "Upper size limit for the compiled regex (suffixes K, M, G allowed)"));
  t.push_back(text("dfa_size_limit", "dfa-size-limit", kNone, "NUM",
                   "Upper size limit for the regex DFA cache (suffixes K, M, G allowed)"));
  t.push_back(text("replace", "replace", 'r', "TEXT",
                   "Replace each match with TEXT. Capture groups are available as $1, ${name}"));
  t.push_back(flag("passthru", "passthru", kNone, "Print both matching and non-matching lines"));
  t.push_back(flag("stop_on_nonmatch", "stop-on-nonmatch", kNone,
                   "Stop searching a file after a line that does not match"));
  t.push_back(overriding(
      flag("column", "column", kNone, "Show the column number of the first match on each line"),
      "no_column"));
  t.push_back(
      overriding(flag("no_column", "no-column", kNone, "Don't show column numbers"), "column"));
  t.push_back(
      flag("byte_offset", "byte-offset", 'b', "Print the 0-based byte offset of each output line"));
  t.push_back(
      number("max_columns", "max-columns", 'M', "NUM", "Don't print lines longer than NUM bytes"));
  t.push_back(flag("max_columns_preview", "max-columns-preview", kNone,
                   "Print a truncated preview instead of suppressing a long line entirely"));
  t.push_back(flag("count_matches", "count-matches", kNone,
                   "Count individual matches instead of matching lines"));
  t.push_back(
      flag("include_zero", "include-zero", kNone, "Print a count of zero for files with no match"));
  t.push_back(flag("pretty", "pretty", 'p', "Alias for --color always --heading --line-number"));
  t.push_back(text("context_separator", "context-separator", kNone, "SEP",
                   "String printed between non-contiguous context blocks"));
  t.push_back(flag("no_context_separator", "no-context-separator", kNone,
                   "Never print a context separator"));
  t.push_back(text("field_match_separator", "field-match-separator", kNone, "SEP",
                   "Separator between the path/line/column fields of a matching line"));
  t.push_back(text("field_context_separator", "field-context-separator", kNone, "SEP",
                   "Separator between the path/line/column fields of a context line"));
  t.push_back(text("path_separator", "path-separator", kNone, "SEP",
                   "Character to use as the path separator in output"));
  t.push_back(text("sort", "sort", kNone, "SORTBY",
                   "Sort results. Choices: none, path, modified, accessed, created"));
  t.push_back(text("sortr", "sortr", kNone, "SORTBY",
                   "Sort results in descending order. Same choices as --sort"));
  t.push_back(flag("sort_files", "sort-files", kNone, "Deprecated alias for --sort path"));
  t.push_back(number("max_depth", "max-depth", kNone, "NUM",
                     "Descend at most NUM directories below each search path"));
  t.push_back(
      flag("one_file_system", "one-file-system", kNone, "Don't cross file system boundaries"));
  t.push_back(list("ignore_file", "ignore-file", kNone, "PATH",
                   "Read extra ignore globs from PATH. Repeatable; later files take precedence"));
  t.push_back(flag("ignore_file_case_insensitive", "ignore-file-case-insensitive", kNone,
                   "Match --ignore-file globs case-insensitively"));
  t.push_back(flag("no_ignore_dot", "no-ignore-dot", kNone, "Don't respect .ignore files"));
  t.push_back(
      flag("no_ignore_exclude", "no-ignore-exclude", kNone, "Don't respect .git/info/exclude"));
  t.push_back(
      flag("no_ignore_files", "no-ignore-files", kNone, "Don't respect --ignore-file arguments"));
  t.push_back(
      flag("no_ignore_global", "no-ignore-global", kNone, "Don't respect the global gitignore"));
  t.push_back(flag("no_ignore_messages", "no-ignore-messages", kNone,
                   "Suppress messages about unparseable ignore files"));
  t.push_back(flag("no_ignore_parent", "no-ignore-parent", kNone,
                   "Don't respect ignore files in parent directories"));
  t.push_back(flag("no_ignore_vcs", "no-ignore-vcs", kNone, "Don't respect .gitignore files"));
  t.push_back(flag("no_require_git", "no-require-git", kNone,
                   "Respect .gitignore files even outside a git repository"));
  t.push_back(number("threads", "threads", 'j', "NUM",
                     "Number of threads to use. zorvid sizes its pool automatically"));
  t.push_back(overriding(
      flag("mmap", "mmap", kNone, "Accepted for compatibility; zorvid always reads files directly"),
      "no_mmap"));
  t.push_back(overriding(flag("no_mmap", "no-mmap", kNone,
                              "Accepted for compatibility; zorvid always reads files directly"),
                         "mmap"));
  t.push_back(
      overriding(flag("line_buffered", "line-buffered", kNone, "Flush output on every line"),
                 "block_buffered"));
  t.push_back(
      overriding(flag("block_buffered", "block-buffered", kNone,
                      "Buffer output in blocks (the default when not writing to a terminal)"),
                 "line_buffered"));
  t.push_back(flag("no_config", "no-config", kNone,
                   "Accepted for compatibility; zorvid reads no configuration file"));
  t.push_back(list("colors", "colors", kNone, "SPEC",
                   "Accepted for compatibility; zorvid's colors are not configurable yet"));
  t.push_back(flag("debug", "debug", kNone, "Print debug messages to stderr (implies `--stats`)"));
  t.push_back(
      flag("trace", "trace", kNone, "Print verbose trace messages to stderr (implies `--stats`)"));
  t.push_back(overriding(flag("crlf", "crlf", kNone,
                              "Accepted for compatibility; zorvid always strips a trailing `\\r`"),
                         "no_crlf"));
  t.push_back(overriding(flag("no_crlf", "no-crlf", kNone,
                              "Accepted for compatibility; zorvid always strips a trailing `\\r`"),
                         "crlf"));
  t.push_back(flag("search_zip", "search-zip", 'z',
                   "Not supported: zorvid does not decompress archives before searching"));
  return t;
}

}  // namespace zorvid
