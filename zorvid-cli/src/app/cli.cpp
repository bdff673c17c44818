/*
 * Turns parsed command-line matches into search options in stages. The static command table
 * describes the accepted arguments; from_matches copies the values found for them into a Cli,
 * still as raw text where they need interpreting. resolve_options then interprets the engine,
 * sort, size and encoding texts and is where bad values are reported. build_search_opts comes
 * last, because it takes the resolved values as input; it merges flags that imply or override one
 * another and has no error path. The two free parsers at the end serve resolve_options.
 */
#include "app/cli.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "app/cli_options.h"
#include "text/encoding.h"

namespace zorvid {

namespace {

using argparse::ErrorKind;
using argparse::Matches;
using argparse::ParseError;
using output::ColorChoice;
using output::HeadingChoice;
using search::EngineChoice;
using search::SortKind;
using search::SortMode;

// Reads values out of the matches by id, remembering the first id that has no entry at all.
class Reader {
 public:
  // Keeps a reference, so the matches must outlive the reader.
  explicit Reader(const Matches& m) : m_(m) {}

  // An absent id reads as false but is recorded, so a flag id that the matches do not know
  // surfaces as an error in from_matches instead of passing for a flag that was not given.
  bool flag(const char* id) { return present(id) && m_.flag(id); }
  std::uint8_t count(const char* id) { return present(id) ? m_.count(id) : 0; }
  // This and the next two readers hand on absence as an empty result and do not record it, which
  // suits options the user may leave out.
  std::optional<std::string> value(const char* id) { return m_.value(id); }
  std::optional<std::uint64_t> number(const char* id) { return m_.number(id); }
  std::vector<std::string> values(const char* id) { return m_.values(id); }
  // Returns an empty string when there is no value and records the id, so the caller can go on
  // reading and check for failure once at the end.
  std::string required(const char* id) {
    auto v = m_.value(id);
    if (!v) {
      fail(id);
      return {};
    }
    return *std::move(v);
  }
  const std::optional<std::string>& missing() const { return missing_; }

 private:
  // Tested before the match itself is queried, so flag and count do not ask for an id that has no
  // entry.
  bool present(const char* id) {
    if (m_.has(id)) return true;
    fail(id);
    return false;
  }
  void fail(const char* id) {
    // Keeps the first id only: if both color and engine lack a value, the error names color, which
    // is read earlier.
    if (!missing_) missing_ = id;
  }
  const Matches& m_;
  std::optional<std::string> missing_;
};

// Keeps "not given" apart from zero: an empty optional stays empty and 0 stays 0.
std::optional<std::size_t> to_count(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::size_t>(*v);
}

}  // namespace

// The returned reference stays valid until the program exits, and the first call builds the table
// under the language's thread-safe static initialisation.
const argparse::Command& Cli::command_table() {
  // Views of the constant tables: set up once, without allocating.
  static const argparse::Command root = [] {
    argparse::Command c;
    c.name = "zorvid";
    c.about = "Trigram-indexed regular-expression search for large code bases";
    c.version = ZORVID_VERSION;
    c.args = search_option_table();
    return c.with_subcommands(subcommand_table());
  }();
  return root;
}

// Resolves the subcommand first and returns its error at once. The fields after it are read
// without checks in between, and the reader's record of a missing id is examined once before the
// Cli is handed out. A new option needs its id here to match the one in the option table.
zorvid_core::Expected<Cli, ParseError> Cli::from_matches(const Matches& matches) {
  auto command = command_from_matches(matches);
  if (!command) return zorvid_core::unexpected(std::move(command).error());

  Reader r(matches);
  Cli c;
  c.command = *std::move(command);
  c.pattern = r.value("pattern");
  c.paths = r.values("paths");
  c.ignore_case = r.flag("ignore_case");
  c.case_sensitive = r.flag("case_sensitive");
  c.smart_case = r.flag("smart_case");
  c.fixed_strings = r.flag("fixed_strings");
  c.word_regexp = r.flag("word_regexp");
  c.invert_match = r.flag("invert_match");
  c.regexp = r.values("regexp");
  c.pattern_file = r.value("pattern_file");
  c.multiline = r.flag("multiline");
  c.multiline_dotall = r.flag("multiline_dotall");
  c.files_only = r.flag("files_only");
  c.files_without_match = r.flag("files_without_match");
  c.count = r.flag("count");
  c.only_matching = r.flag("only_matching");
  // Numbers stay optional, so a limit of 0 can be told from no limit given.
  c.max_count = r.number("max_count");
  c.list_files = r.flag("list_files");
  c.quiet = r.flag("quiet");
  c.glob = r.values("glob");
  c.iglob = r.values("iglob");
  c.glob_case_insensitive = r.flag("glob_case_insensitive");
  c.file_type = r.values("file_type");
  c.type_not = r.values("type_not");
  c.type_add = r.values("type_add");
  c.type_clear = r.values("type_clear");
  c.type_list = r.flag("type_list");
  c.max_filesize = r.value("max_filesize");
  c.no_max_filesize = r.flag("no_max_filesize");
  c.encoding = r.value("encoding");
  c.no_encoding = r.flag("no_encoding");
  c.text = r.flag("text");
  c.after_context = r.number("after_context");
  c.before_context = r.number("before_context");
  c.context = r.number("context");
  c.with_filename = r.flag("with_filename");
  c.no_filename = r.flag("no_filename");
  c.line_number = r.flag("line_number");
  c.no_line_number = r.flag("no_line_number");
  c.heading = r.flag("heading");
  c.no_heading = r.flag("no_heading");
  c.json = r.flag("json");
  c.vimgrep = r.flag("vimgrep");
  // color and engine are the two values read as required: an entry without a value makes the whole
  // conversion fail.
  c.color = r.required("color");
  c.null = r.flag("null");
  c.trim = r.flag("trim");
  c.stats = r.flag("stats");
  c.no_index = r.flag("no_index");
  c.index_path = r.value("index_path");
  c.hidden = r.flag("hidden");
  c.no_ignore = r.flag("no_ignore");
  c.follow = r.flag("follow");
  c.no_messages = r.flag("no_messages");
  // A repeat count, not a flag; build_search_opts turns the levels 1, 2 and 3 into separate
  // switches.
  c.unrestricted = r.count("unrestricted");
  c.binary = r.flag("binary");
  c.line_regexp = r.flag("line_regexp");
  c.pcre2 = r.flag("pcre2");
  c.engine = r.required("engine");
  c.pcre2_version = r.flag("pcre2_version");
  c.no_unicode = r.flag("no_unicode");
  c.regex_size_limit = r.value("regex_size_limit");
  c.dfa_size_limit = r.value("dfa_size_limit");
  c.replace = r.value("replace");
  c.passthru = r.flag("passthru");
  c.stop_on_nonmatch = r.flag("stop_on_nonmatch");
  c.column = r.flag("column");
  c.no_column = r.flag("no_column");
  c.byte_offset = r.flag("byte_offset");
  c.max_columns = r.number("max_columns");
  c.max_columns_preview = r.flag("max_columns_preview");
  c.count_matches = r.flag("count_matches");
  c.include_zero = r.flag("include_zero");
  c.pretty = r.flag("pretty");
  c.context_separator = r.value("context_separator");
  c.no_context_separator = r.flag("no_context_separator");
  c.field_match_separator = r.value("field_match_separator");
  c.field_context_separator = r.value("field_context_separator");
  c.path_separator = r.value("path_separator");
  c.sort = r.value("sort");
  c.sortr = r.value("sortr");
  c.sort_files = r.flag("sort_files");
  c.max_depth = r.number("max_depth");
  c.one_file_system = r.flag("one_file_system");
  c.ignore_file = r.values("ignore_file");
  c.ignore_file_case_insensitive = r.flag("ignore_file_case_insensitive");
  c.no_ignore_dot = r.flag("no_ignore_dot");
  c.no_ignore_exclude = r.flag("no_ignore_exclude");
  c.no_ignore_files = r.flag("no_ignore_files");
  c.no_ignore_global = r.flag("no_ignore_global");
  c.no_ignore_messages = r.flag("no_ignore_messages");
  c.no_ignore_parent = r.flag("no_ignore_parent");
  c.no_ignore_vcs = r.flag("no_ignore_vcs");
  c.no_require_git = r.flag("no_require_git");
  c.threads = r.number("threads");
  c.mmap = r.flag("mmap");
  c.no_mmap = r.flag("no_mmap");
  c.line_buffered = r.flag("line_buffered");
  c.block_buffered = r.flag("block_buffered");
  c.no_config = r.flag("no_config");
  c.colors = r.values("colors");
  c.debug = r.flag("debug");
  c.trace = r.flag("trace");
  c.crlf = r.flag("crlf");
  c.no_crlf = r.flag("no_crlf");
  c.search_zip = r.flag("search_zip");

  // Must come after the last read, or a missing id read later would go unnoticed and leave its
  // field at false, zero or empty text.
  if (r.missing()) {
    return zorvid_core::unexpected(
        ParseError{ErrorKind::MissingRequired,
                   "the following required argument was not provided: " + *r.missing(),
                   {},
                   {}});
  }
  return c;
}

// The pcre2 flag wins before the engine text is looked at, so together with it an unknown engine
// name is not reported.
AppResult<EngineChoice> Cli::resolve() const {
  if (pcre2) return EngineChoice::Pcre2;
  if (const auto parsed = matching::parse_engine(engine)) return *parsed;
  return unexpected(AppError("unrecognized regex engine: " + engine));
}

// Works through engine, sorting, file size, encoding and the two regex limits in that order and
// returns the first error, so of several bad values only the earliest in this order is reported.
AppResult<ResolvedOptions> Cli::resolve_options() const {
  ResolvedOptions r;
  auto chosen = resolve();
  if (!chosen) return unexpected(std::move(chosen).error());
  r.engine = *chosen;

  // Two layers: the outer result carries a parse error, the inner optional says whether to sort at
  // all. It starts as success without sorting, which is what remains when no sort option is given.
  AppResult<std::optional<SortMode>> sorted = std::optional<SortMode>();
  // The branches test whether an option is present, not what it says. A sort value of "none"
  // therefore takes the first branch and switches sorting off even if sortr or sort_files is also
  // set.
  if (sort) {
    sorted = parse_sort(*sort, false);
  } else if (sortr) {
    sorted = parse_sort(*sortr, true);
  } else if (sort_files) {
    // sort_files is shorthand for ascending order by path.
    sorted = std::optional<SortMode>(SortMode{false, SortKind::Path});
  }
  if (!sorted) return unexpected(std::move(sorted).error());
  r.sort = *sorted;

  // Takes precedence over max_filesize, whose text is then not even parsed. The limit keeps its
  // initial value, but the choice still counts as explicit.
  if (no_max_filesize) {
    r.max_filesize_explicit = true;
  } else if (max_filesize) {
    auto size = parse_byte_size("--max-filesize", *max_filesize);
    if (!size) return unexpected(std::move(size).error());
    r.max_filesize = *size;
    r.max_filesize_explicit = true;
  } else {
    // The built-in limit applies without the explicit mark, so later code can tell it from the
    // same number given by the user.
    r.max_filesize = search::kDefaultMaxFilesize;
  }

  if (encoding) {
    auto mode = zorvid_core::parse_encoding(*encoding);
    // The encoding parser has its own error type, which is wrapped here to fit the result.
    if (!mode) return unexpected(AppError(mode.error()));
    r.encoding = *mode;
  }

  // When a size option is absent, its resolved field keeps its initial value.
  if (regex_size_limit) {
    auto size = parse_byte_size("--regex-size-limit", *regex_size_limit);
    if (!size) return unexpected(std::move(size).error());
    r.regex_size_limit = *size;
  }
  if (dfa_size_limit) {
    auto size = parse_byte_size("--dfa-size-limit", *dfa_size_limit);
    if (!size) return unexpected(std::move(size).error());
    r.dfa_size_limit = *size;
  }
  return r;
}

// Forwards to the overload below with a real terminal test on descriptor 1, standard output.
search::SearchOptions Cli::build_search_opts(std::string pattern_text,
                                             const ResolvedOptions& resolved) const {
  return build_search_opts(std::move(pattern_text), resolved, [] { return ::isatty(1) == 1; });
}

// The terminal test is passed in as a function, so a caller can supply the answer, and it is
// called only when no flag settles the line-number question. resolved should come from
// resolve_options on the same Cli, since the raw size, sort, encoding and engine texts are not
// read here.
search::SearchOptions Cli::build_search_opts(
    std::string pattern_text, const ResolvedOptions& resolved,
    const std::function<bool()>& stdout_is_terminal) const {
  search::SearchOptions o;
  o.pattern = std::move(pattern_text);
  o.regexp = regexp;
  o.pattern_file = pattern_file;
  o.ignore_case = ignore_case;
  o.case_sensitive = case_sensitive;
  o.smart_case = smart_case;
  o.fixed_strings = fixed_strings;
  o.word_regexp = word_regexp;
  o.invert_match = invert_match;
  o.only_matching = only_matching;
  o.line_regexp = line_regexp;
  o.no_unicode = no_unicode;
  // multiline_dotall alone is enough to turn multiline on.
  o.multiline = multiline || multiline_dotall;
  o.multiline_dotall = multiline_dotall;

  o.files_only = files_only;
  o.files_without_match = files_without_match;
  o.count = count;
  o.count_matches = count_matches;
  o.include_zero = include_zero;
  o.quiet = quiet;
  o.null = null;
  o.trim = trim;
  o.byte_offset = byte_offset;
  o.max_columns_preview = max_columns_preview;
  o.passthru = passthru;
  o.stop_on_nonmatch = stop_on_nonmatch;
  o.vimgrep = vimgrep;
  o.no_index = no_index;
  o.glob_case_insensitive = glob_case_insensitive;
  o.follow = follow;
  o.no_messages = no_messages;
  o.no_ignore_messages = no_ignore_messages;
  o.text = text;
  o.one_file_system = one_file_system;
  o.ignore_file_case_insensitive = ignore_file_case_insensitive;
  o.no_ignore_dot = no_ignore_dot;
  o.no_ignore_exclude = no_ignore_exclude;
  o.no_ignore_global = no_ignore_global;
  o.no_ignore_parent = no_ignore_parent;
  o.no_ignore_vcs = no_ignore_vcs;
  o.no_require_git = no_require_git;
  o.line_buffered = line_buffered;

  // JSON lines cannot carry counts or bare file names.
  o.json = json && !(count_matches || count || files_only || files_without_match || list_files);
  // debug and trace also switch the statistics on.
  o.stats = stats || debug || trace;
  // The levels add up: a count of 2 sets no_ignore and hidden but not binary, and 3 sets all
  // three. The individual flags work without any count.
  o.no_ignore = no_ignore || unrestricted >= 1;
  o.hidden = hidden || unrestricted >= 2;
  o.binary = binary || unrestricted >= 3;
  // vimgrep brings columns with it, and line numbers below unless they are refused.
  o.column = column || vimgrep;
  o.no_filename = no_filename;
  // An explicit refusal comes first and beats even pretty and vimgrep. Next come the options that
  // ask for or imply numbers; column alone thus shows them in piped output too. With neither,
  // numbers appear only on a terminal.
  if (no_line_number) {
    o.no_line_number = true;
  } else if (pretty || vimgrep || line_number || column) {
    o.no_line_number = false;
  } else {
    o.no_line_number = !stdout_is_terminal();
  }
  // Here pretty is tested first, so it wins over no_heading, unlike the line-number choice above
  // where the refusal wins.
  if (pretty || heading) {
    o.heading = HeadingChoice::Always;
  } else if (no_heading) {
    o.heading = HeadingChoice::Never;
  } else {
    o.heading = HeadingChoice::Auto;
  }
  // pretty also overrides a color value of "never". Text other than "always" and "never" falls
  // through to Auto without an error.
  if (pretty || color == "always") {
    o.color = ColorChoice::Always;
  } else if (color == "never") {
    o.color = ColorChoice::Never;
  } else {
    o.color = ColorChoice::Auto;
  }

  // An absent count stays unset in the options rather than becoming 0.
  o.max_count = to_count(max_count);
  o.after_context = to_count(after_context);
  o.before_context = to_count(before_context);
  o.context = to_count(context);
  o.max_columns = to_count(max_columns);
  o.max_depth = to_count(max_depth);
  o.threads = to_count(threads);

  o.glob = glob;
  o.iglob = iglob;
  o.types = file_type;
  o.types_not = type_not;
  o.type_add = type_add;
  o.type_clear = type_clear;
  // With no_ignore_files the listed ignore files are dropped here, so the search does not receive
  // them.
  if (!no_ignore_files) o.ignore_file = ignore_file;
  o.replace = replace;
  // An unset separator means it was turned off; otherwise the user's text or "--" is stored.
  if (!no_context_separator) o.context_separator = context_separator.value_or("--");
  // The defaults differ so that match fields and context fields can be told apart.
  o.field_match_separator = field_match_separator.value_or(":");
  o.field_context_separator = field_context_separator.value_or("-");
  o.path_separator = path_separator;

  // From here on the values come from resolved, already parsed and checked, not from the text
  // fields of the same names.
  o.max_filesize = resolved.max_filesize;
  o.regex_size_limit = resolved.regex_size_limit;
  o.dfa_size_limit = resolved.dfa_size_limit;
  o.encoding = resolved.encoding;
  o.sort = resolved.sort;
  o.max_filesize_explicit = resolved.max_filesize_explicit;
  o.engine = resolved.engine;
  // Fixed for every search built here; no option feeds it.
  o.path_display = output::PathDisplay::as_is();
  return o;
}

// Accepts a whole number with an optional K, M or G in either case, in powers of 1024: "10M" gives
// 10 * 1048576 = 10485760, and "512" stays 512. name is used only in the error messages.
AppResult<std::uint64_t> parse_byte_size(std::string_view name, std::string_view text) {
  const std::string_view trimmed = zorvid_core::trim_unicode_space(text);
  std::uint64_t multiplier = 1;
  std::string_view digits = trimmed;
  // back() must not be called on an empty view. Empty text skips the suffix step and goes to the
  // number parser as it is.
  if (!trimmed.empty()) {
    switch (trimmed.back()) {
      case 'K':
      case 'k':
        multiplier = 1ull << 10;
        break;
      case 'M':
      case 'm':
        multiplier = 1ull << 20;
        break;
      case 'G':
      case 'g':
        multiplier = 1ull << 30;
        break;
      default:
        break;
    }
    // A multiplier of 1 means no suffix was seen, so nothing is cut off. Trimming again allows a
    // space before the suffix: "5 k" leaves "5" and gives 5120. In "10KB" the last letter is not a
    // known suffix, so the whole text goes to the number parser.
    if (multiplier != 1) {
      digits = zorvid_core::trim_unicode_space(trimmed.substr(0, trimmed.size() - 1));
    }
  }
  const auto value = argparse::parse_u64(digits);
  if (!value) {
    return unexpected(AppError("invalid " + std::string(name) + " value: " + std::string(trimmed)));
  }
  // Dividing the maximum avoids overflowing in the test itself. With G the largest accepted number
  // is 17179869183; one more would make the product 2^64. The multiplier is at least 1, so the
  // division is valid.
  if (*value > std::numeric_limits<std::uint64_t>::max() / multiplier) {
    return unexpected(AppError(std::string(name) + " value is too large: " + std::string(trimmed)));
  }
  return *value * multiplier;
}

// Has three outcomes: an empty optional for "none" whatever the direction, a mode for a known key,
// or an error. descending is copied into the mode unchanged.
AppResult<std::optional<SortMode>> parse_sort(std::string_view text, bool descending) {
  if (text == "none") return std::optional<SortMode>();
  static constexpr std::pair<std::string_view, SortKind> kKeys[] = {
      {"path", SortKind::Path},
      {"modified", SortKind::Modified},
      {"accessed", SortKind::Accessed},
      {"created", SortKind::Created},
  };
  // The comparison is exact, so "Path" with a capital is rejected. A new sort key needs just
  // another entry in the table.
  for (const auto& [word, kind] : kKeys) {
    if (text == word) return std::optional<SortMode>(SortMode{descending, kind});
  }
  return unexpected(AppError("unrecognized sort criteria: " + std::string(text)));
}

}  // namespace zorvid
