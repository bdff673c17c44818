/*
 * Builds the search mode's option table as compile-time data and hands out a view of it. The small
 * helpers wrap the argparse factories so that a row states its id, names and help, while the
 * global mark is added in one place; `overriding` then ties two rows together so that the later
 * one on the command line wins. The ids are the link to the rest of the program: the override
 * lists refer to rows by id, and the fields of `Cli` carry the same names. A new or removed row
 * therefore also touches `Cli`, the code that fills it and the counts in the table test.
 */
#include "app/cli_options.h"

#include <string_view>

namespace zorvid {

namespace {

using argparse::Arg;
using argparse::ValueType;

// Every named option of the search mode is global.
constexpr Arg flag(std::string_view id, std::string_view long_name, char short_name,
                   std::string_view help) {
  // The global mark lets the option stand after a subcommand name as well as before it: in `status
  // --index-path /tmp/ix -u there`, `-u` still reaches `Cli::unrestricted`. A row built without it
  // would fail the table test, which requires the mark on every named option.
  return Arg::flag(id, long_name, short_name, help).as_global();
}

// For options whose value the parser keeps as it was typed. `--engine bogus` parses without
// complaint and fails only in `Cli::resolve_options`, so a row made here that accepts a limited
// set of words needs its own check later. The byte sizes use it too, because their K, M or G
// suffix is read by `parse_byte_size`.
constexpr Arg text(std::string_view id, std::string_view long_name, char short_name,
                   std::string_view value_name, std::string_view help) {
  // No default is set here, so an option that is not given leaves its optional field empty. The
  // `color` and `engine` rows chain `with_default("auto")` after this call, which is why their
  // `Cli` fields are plain strings.
  return Arg::value(id, long_name, short_name, value_name, ValueType::Text, help).as_global();
}

// For plain counts such as `-m 3` or `-j4`, which end up as 64-bit optional fields of `Cli`. An
// option that should accept a suffix like `1M` belongs in `text` instead.
constexpr Arg number(std::string_view id, std::string_view long_name, char short_name,
                     std::string_view value_name, std::string_view help) {
  // As with text values, no default is given: the field stays empty when the option is absent,
  // which keeps "not given" distinct from a given 0.
  return Arg::value(id, long_name, short_name, value_name, ValueType::UInt, help).as_global();
}

// For repeatable options. The values gather in command-line order, so `-e bar -e baz` gives
// `{"bar", "baz"}`, and an absent option gives an empty vector.
constexpr Arg list(std::string_view id, std::string_view long_name, char short_name,
                   std::string_view value_name, std::string_view help) {
  // The list factory takes no value type, unlike the two helpers above; the elements arrive in
  // `Cli` as strings.
  return Arg::list(id, long_name, short_name, value_name, help).as_global();
}

// The later of the pair wins: giving this option forgets an earlier `partner`.
constexpr Arg overriding(const Arg& arg, std::span<const std::string_view> partner) {
  // An override works in one direction only, so a pair needs it on both rows, each naming the
  // other. With `--column --no-column --column`, the second word forgets the first and the third
  // forgets the second, leaving only `column` set. Opposites without this link, such as
  // `--heading` and `--no-heading`, can both be set at once, and `build_search_opts` then picks
  // the winner by a fixed rule instead of by order. The span does not own its ids, so the arrays
  // passed here need static storage.
  return arg.with_overrides(partner);
}

// The partners of the override pairs, each the one id the other option forgets.
constexpr std::string_view kNoMaxFilesize[] = {"no_max_filesize"};
// Each array is named after the option it forgets, not after the row that uses it: this one
// belongs to the `no_max_filesize` row. After `--max-filesize 1M --no-max-filesize` the size text
// is gone and only the flag remains, so resolution never sees both.
constexpr std::string_view kMaxFilesize[] = {"max_filesize"};
// Used by the `encoding` row. The entries are ids with underscores, not the long names typed by
// the user, so `no-encoding` would not name the row.
constexpr std::string_view kNoEncoding[] = {"no_encoding"};
// Used by the `no_encoding` row. After `-E utf-16le --no-encoding` the `encoding` field is empty,
// the same state as when the option was not given, and that resolves to automatic detection.
constexpr std::string_view kEncoding[] = {"encoding"};
// Used by the `column` row. Column display also follows from `--vimgrep`, which is not part of
// this pair.
constexpr std::string_view kNoColumn[] = {"no_column"};
constexpr std::string_view kColumn[] = {"column"};
// The mmap pair has no effect on the search settings, yet it still overrides like the others, so
// that at most one of the two flags is set in `Cli`.
constexpr std::string_view kNoMmap[] = {"no_mmap"};
constexpr std::string_view kMmap[] = {"mmap"};
// This pair has no `no_` form: line and block buffering are two positive options that exclude each
// other. The array sits on the `block_buffered` row, so `--line-buffered --block-buffered` leaves
// only block buffering.
constexpr std::string_view kLineBuffered[] = {"line_buffered"};
constexpr std::string_view kBlockBuffered[] = {"block_buffered"};
// Used by the `crlf` row; like the mmap pair, it keeps the two flags exclusive although neither
// changes the search settings.
constexpr std::string_view kNoCrlf[] = {"no_crlf"};
constexpr std::string_view kCrlf[] = {"crlf"};
// Marks a row without a short letter. It is the NUL character, not the digit: `--null` has the
// real short name `'0'`, so the two must not be mixed up. Many rows share this value, and the
// uniqueness check in the table test skips it.
constexpr char kNone = '\0';

// The whole table is constant data in the program file, built by the compiler: nothing of it
// is allocated or constructed at start-up.
constexpr Arg kSearchOptions[] = {
    Arg::positional("pattern", "PATTERN", ValueType::Text,
                    "Search pattern (when not using a subcommand)"),
    Arg::positional_list("paths", "PATH", "Root directories or files to search"),
    flag("ignore_case", "ignore-case", 'i', "Case-insensitive matching"),
    flag("case_sensitive", "case-sensitive", 's',
         "Force case-sensitive matching (overrides --smart-case)"),
    flag("smart_case", "smart-case", 'S',
         "Smart case: case-insensitive if pattern is all lowercase"),
    flag("fixed_strings", "fixed-strings", 'F', "Treat pattern as a literal string"),
    flag("word_regexp", "word-regexp", 'w', "Match whole words only"),
    flag("invert_match", "invert-match", 'v', "Invert match: show lines that do NOT match"),
    list("regexp", "regexp", 'e', "REGEXP",
         "Additional patterns (can be specified multiple times)"),
    text("pattern_file", "file", 'f', "PATTERN_FILE", "Read patterns from a file (one per line)"),
    flag("multiline", "multiline", 'U',
         "Enable multiline matching (patterns may span line boundaries)"),
    flag("multiline_dotall", "multiline-dotall", kNone,
         "Allow `.` to match a newline. Implies --multiline"),
    flag("files_only", "files-with-matches", 'l', "Print only filenames with matches"),
    flag("files_without_match", "files-without-match", kNone,
         "Print files that do NOT match the pattern"),
    flag("count", "count", 'c', "Print match count per file"),
    flag("only_matching", "only-matching", 'o', "Print only the matched parts of a line"),
    number("max_count", "max-count", 'm', "MAX_COUNT", "Limit matches per file"),
    flag("list_files", "files", kNone, "List files that would be searched (no search performed)"),
    flag("quiet", "quiet", 'q',
         "Suppress all output; exit code only (0 = match found, 1 = no match)"),
    list("glob", "glob", 'g', "GLOB",
         "Filter files by glob pattern (can be specified multiple times)"),
    list("iglob", "iglob", kNone, "IGLOB", "Like --glob, but case-insensitive"),
    flag("glob_case_insensitive", "glob-case-insensitive", kNone,
         "Treat all --glob patterns as case-insensitive"),
    list("file_type", "type", 't', "FILE_TYPE",
         "Filter files by type (e.g., rust, py, js). Repeatable. Use --type-list to see all"),
    list("type_not", "type-not", 'T', "TYPE_NOT",
         "Exclude files matching a type. Repeatable; takes precedence over --type"),
    list("type_add", "type-add", kNone, "SPEC",
         "Add or extend a type: `name:glob` or `name:include:type1,type2`"),
    list("type_clear", "type-clear", kNone, "NAME",
         "Remove all globs for a type before applying --type-add"),
    flag("type_list", "type-list", kNone, "Print all supported file types"),
    overriding(text("max_filesize", "max-filesize", kNone, "NUM",
                    "Ignore files larger than NUM bytes (suffixes K, M, G allowed). Defaults to "
                    "64M; use --no-max-filesize for no limit"),
               kNoMaxFilesize),
    overriding(flag("no_max_filesize", "no-max-filesize", kNone, "Don't apply any file size limit"),
               kMaxFilesize),
    overriding(
        text("encoding", "encoding", 'E', "ENCODING",
             "Text encoding to use: `auto` (BOM sniffing), `none`, or a label like `utf-16le`"),
        kNoEncoding),
    overriding(flag("no_encoding", "no-encoding", kNone, "Reset --encoding back to `auto`"),
               kEncoding),
    flag("text", "text", 'a', "Search binary files as if they were text"),
    number("after_context", "after-context", 'A', "AFTER_CONTEXT",
           "Lines of context after each match"),
    number("before_context", "before-context", 'B', "BEFORE_CONTEXT",
           "Lines of context before each match"),
    number("context", "context", 'C', "CONTEXT", "Lines of context before and after each match"),
    flag("with_filename", "with-filename", 'H',
         "Print the file name for each match. This is the default; the flag is accepted for "
         "compatibility with other search tools"),
    flag("no_filename", "no-filename", 'I', "Suppress filenames in output"),
    flag("line_number", "line-number", 'n',
         "Show line numbers. This is the default; the flag is accepted for compatibility with "
         "other search tools"),
    flag("no_line_number", "no-line-number", 'N', "Suppress line numbers in output"),
    flag("heading", "heading", kNone, "Group matches by file with heading"),
    flag("no_heading", "no-heading", kNone, "Don't group matches; flat output"),
    flag("json", "json", kNone, "JSON output (one object per line)"),
    flag("vimgrep", "vimgrep", kNone, "Output in vim-compatible format (file:line:col:content)"),
    text("color", "color", kNone, "COLOR", "Color mode: auto, always, or never")
        .with_default("auto"),
    flag("null", "null", '0', "Use NUL byte as filename separator (for xargs -0)"),
    flag("trim", "trim", kNone, "Trim leading/trailing whitespace from each line"),
    flag("stats", "stats", kNone, "Print query plan and timing stats"),
    flag("no_index", "no-index", kNone, "Skip the index, grep all files directly"),
    Arg::value("index_path", "index-path", kNone, "INDEX_PATH", ValueType::Path,
               "Custom index directory")
        .as_global(),
    flag("hidden", "hidden", '.', "Include hidden files and directories"),
    flag("no_ignore", "no-ignore", kNone, "Don't respect .gitignore or p4ignore.ini files"),
    flag("follow", "follow", 'L', "Follow symbolic links while searching"),
    flag("no_messages", "no-messages", kNone,
         "Suppress error messages about nonexistent or unreadable files"),
    Arg::count("unrestricted", "unrestricted", 'u',
               "Unrestricted search. -u = no-ignore, -uu = +hidden, -uuu = +binary")
        .as_global(),
    flag("binary", "binary", kNone,
         "Search binary files, reporting a note instead of printing their lines"),
    flag("line_regexp", "line-regexp", 'x', "Only match when the whole line matches the pattern"),
    flag("pcre2", "pcre2", 'P',
         "Use the PCRE-style engine, enabling lookaround and backreferences"),
    text("engine", "engine", kNone, "ENGINE", "Regex engine to use: default, pcre2, or auto")
        .with_default("auto"),
    flag("pcre2_version", "pcre2-version", kNone, "Print the PCRE-style engine version and exit"),
    flag("no_unicode", "no-unicode", kNone, "Disable Unicode-aware matching"),
    text("regex_size_limit", "regex-size-limit", kNone, "NUM",
         "Upper size limit for the compiled regex (suffixes K, M, G allowed)"),
    text("dfa_size_limit", "dfa-size-limit", kNone, "NUM",
         "Upper size limit for the regex DFA cache (suffixes K, M, G allowed)"),
    text("replace", "replace", 'r', "TEXT",
         "Replace each match with TEXT. Capture groups are available as $1, ${name}"),
    flag("passthru", "passthru", kNone, "Print both matching and non-matching lines"),
    flag("stop_on_nonmatch", "stop-on-nonmatch", kNone,
         "Stop searching a file after a line that does not match"),
    overriding(
        flag("column", "column", kNone, "Show the column number of the first match on each line"),
        kNoColumn),
    overriding(flag("no_column", "no-column", kNone, "Don't show column numbers"), kColumn),
    flag("byte_offset", "byte-offset", 'b', "Print the 0-based byte offset of each output line"),
    number("max_columns", "max-columns", 'M', "NUM", "Don't print lines longer than NUM bytes"),
    flag("max_columns_preview", "max-columns-preview", kNone,
         "Print a truncated preview instead of suppressing a long line entirely"),
    flag("count_matches", "count-matches", kNone,
         "Count individual matches instead of matching lines"),
    flag("include_zero", "include-zero", kNone, "Print a count of zero for files with no match"),
    flag("pretty", "pretty", 'p', "Alias for --color always --heading --line-number"),
    text("context_separator", "context-separator", kNone, "SEP",
         "String printed between non-contiguous context blocks"),
    flag("no_context_separator", "no-context-separator", kNone, "Never print a context separator"),
    text("field_match_separator", "field-match-separator", kNone, "SEP",
         "Separator between the path/line/column fields of a matching line"),
    text("field_context_separator", "field-context-separator", kNone, "SEP",
         "Separator between the path/line/column fields of a context line"),
    text("path_separator", "path-separator", kNone, "SEP",
         "Character to use as the path separator in output"),
    text("sort", "sort", kNone, "SORTBY",
         "Sort results. Choices: none, path, modified, accessed, created"),
    text("sortr", "sortr", kNone, "SORTBY",
         "Sort results in descending order. Same choices as --sort"),
    flag("sort_files", "sort-files", kNone, "Deprecated alias for --sort path"),
    number("max_depth", "max-depth", kNone, "NUM",
           "Descend at most NUM directories below each search path"),
    flag("one_file_system", "one-file-system", kNone, "Don't cross file system boundaries"),
    list("ignore_file", "ignore-file", kNone, "PATH",
         "Read extra ignore globs from PATH. Repeatable; later files take precedence"),
    flag("ignore_file_case_insensitive", "ignore-file-case-insensitive", kNone,
         "Match --ignore-file globs case-insensitively"),
    flag("no_ignore_dot", "no-ignore-dot", kNone, "Don't respect .ignore files"),
    flag("no_ignore_exclude", "no-ignore-exclude", kNone, "Don't respect .git/info/exclude"),
    flag("no_ignore_files", "no-ignore-files", kNone, "Don't respect --ignore-file arguments"),
    flag("no_ignore_global", "no-ignore-global", kNone, "Don't respect the global gitignore"),
    flag("no_ignore_messages", "no-ignore-messages", kNone,
         "Suppress messages about unparseable ignore files"),
    flag("no_ignore_parent", "no-ignore-parent", kNone,
         "Don't respect ignore files in parent directories"),
    flag("no_ignore_vcs", "no-ignore-vcs", kNone, "Don't respect .gitignore files"),
    flag("no_require_git", "no-require-git", kNone,
         "Respect .gitignore files even outside a git repository"),
    number("threads", "threads", 'j', "NUM",
           "Number of threads to use. zorvid sizes its pool automatically"),
    overriding(flag("mmap", "mmap", kNone,
                    "Accepted for compatibility; zorvid always reads files directly"),
               kNoMmap),
    overriding(flag("no_mmap", "no-mmap", kNone,
                    "Accepted for compatibility; zorvid always reads files directly"),
               kMmap),
    overriding(flag("line_buffered", "line-buffered", kNone, "Flush output on every line"),
               kBlockBuffered),
    overriding(flag("block_buffered", "block-buffered", kNone,
                    "Buffer output in blocks (the default when not writing to a terminal)"),
               kLineBuffered),
    flag("no_config", "no-config", kNone,
         "Accepted for compatibility; zorvid reads no configuration file"),
    list("colors", "colors", kNone, "SPEC",
         "Accepted for compatibility; zorvid's colors are not configurable yet"),
    flag("debug", "debug", kNone, "Print debug messages to stderr (implies `--stats`)"),
    flag("trace", "trace", kNone, "Print verbose trace messages to stderr (implies `--stats`)"),
    overriding(flag("crlf", "crlf", kNone,
                    "Accepted for compatibility; zorvid always strips a trailing `\\r`"),
               kNoCrlf),
    overriding(flag("no_crlf", "no-crlf", kNone,
                    "Accepted for compatibility; zorvid always strips a trailing `\\r`"),
               kCrlf),
    flag("search_zip", "search-zip", 'z',
         "Not supported: zorvid does not decompress archives before searching"),
};

}  // namespace

// The view points into the constant array, so it stays valid for the whole run and the caller
// neither copies nor frees anything. The two positionals are at index 0 and 1; registration relies
// on `pattern` coming first, so that the first bare word goes to it and the following ones to
// `paths`.
std::span<const Arg> search_option_table() { return kSearchOptions; }

}  // namespace zorvid
