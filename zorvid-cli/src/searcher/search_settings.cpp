/*
 * Turns the settings of one run into the values that the matcher, the per-file search, the writer
 * and the file-type filter take. Matcher and match settings pass through one record,
 * SearchSwitches: search_switches settles the options that depend on each other, and two plain
 * copies hand the fields on. The pattern list comes first, since the trigram plan needs both that
 * list and the matcher built from it. Failures come back as AppError values, and no result is kept
 * between calls.
 */
#include "searcher/search_settings.h"

#include <unicode/uchar.h>

#include <utility>

#include "text/encoding.h"
#include "base/mapped_file.h"

namespace zorvid::search {

namespace {

// Keeps an absent limit apart from a limit of 0, which is a real setting for --max-count.
std::optional<std::uint64_t> to_u64(std::optional<std::size_t> value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// The patterns of the -f file: its lines split at "\n", each without a final "\r" and trimmed
// of white space at both ends; lines left empty hold no pattern, so a blank line between two
// patterns does not match every line.
AppResult<std::vector<std::string>> read_pattern_file(const std::string& file) {
  std::vector<std::string> patterns;
  // A pipe ("-f <(cmd)") is read to its end; a directory is refused with its error.
  auto bytes = zorvid_core::read_whole_file(file, zorvid_core::kMaxWholeFileSize,
                                            zorvid_core::FinalLink::Follow,
                                            zorvid_core::NonRegular::Read);
  if (!bytes) return unexpected(AppError(file + ": " + bytes.error().payload()));
  // The whole file is checked before it is split, so one bad byte refuses every pattern and not
  // just the line holding it.
  if (!zorvid_core::is_valid_utf8(*bytes)) {
    return unexpected(AppError(file + ": pattern file is not valid UTF-8"));
  }
  // `rest` and `line` are views into `bytes`, which must outlive the loop; emplace_back copies
  // each kept line into its own string.
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // Without a further "\n", `nl` is npos: substr takes all that remains and `rest` becomes
    // empty, which ends the loop. For example "foo\r\n\n bar" gives "foo", then an empty line that
    // is dropped, then "bar".
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = zorvid_core::trim_unicode_space(line);
    if (!line.empty()) patterns.emplace_back(line);
  }
  return patterns;
}

}  // namespace

bool has_upper_case(std::string_view pattern) {
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    char32_t cp = 0;
    const std::size_t len = zorvid_core::decode_utf8_char(pattern, pos, &cp);
    // A length of 0 means no character could be decoded here; stepping one byte keeps the loop
    // moving and lets it pick up the next valid character.
    if (len == 0) {
      ++pos;
      continue;
    }
    if (cp >= U'A' && cp <= U'Z') return true;
    // No character between "Z" and U+00C0 is an upper-case letter, so the ICU lookup is left to
    // the rest, such as U+00C9.
    if (cp >= 0xC0 && u_isupper(static_cast<UChar32>(cp))) return true;
    pos += len;
  }
  return false;
}

bool decide_case_insensitive(const SearchOptions& options) {
  if (options.ignore_case) return true;
  if (options.case_sensitive) return false;
  if (options.smart_case) return !has_upper_case(options.pattern);
  return false;
}

bool effective_passthru(const SearchOptions& o) {
  // An absent max_count differs from an optional holding 0, so passthru stays on when no limit was
  // given.
  return o.passthru && o.max_count != std::optional<std::size_t>(0) && !o.files_only &&
         !o.files_without_match && !o.count && !o.count_matches && !o.quiet;
}

AppResult<std::vector<std::string>> all_patterns(const SearchOptions& options) {
  std::vector<std::string> patterns;
  // An empty positional pattern is kept only when it is the sole source, so the list then holds
  // one empty pattern. With -f naming a file of blank lines, the list comes back empty.
  if (!options.pattern.empty() || (options.regexp.empty() && !options.pattern_file)) {
    patterns.push_back(options.pattern);
  }
  patterns.insert(patterns.end(), options.regexp.begin(), options.regexp.end());
  if (options.pattern_file) {
    // A pipe given to -f is drained by this read, so a second call could not get the same patterns
    // again.
    auto lines = read_pattern_file(*options.pattern_file);
    if (!lines) return unexpected(lines.error());
    patterns.insert(patterns.end(), lines->begin(), lines->end());
  }
  return patterns;
}

// A switch left out of this copy would silently keep the default of MatcherOptions, on the command
// line and server roads alike.
matching::MatcherOptions matcher_options(const SearchSwitches& s) {
  matching::MatcherOptions m;
  m.regex_size_limit = s.regex_size_limit;
  m.dfa_size_limit = s.dfa_size_limit;
  m.case_insensitive = s.case_insensitive;
  m.fixed_strings = s.fixed_strings;
  m.word_regexp = s.word_regexp;
  m.line_regexp = s.line_regexp;
  m.multiline = s.multiline;
  m.multiline_dotall = s.multiline_dotall;
  m.no_unicode = s.no_unicode;
  m.engine = s.engine;
  return m;
}

// `multiline` goes into both records, so the matcher and its match options must come from the same
// switches to agree on it.
matching::MatchOptions match_options(const SearchSwitches& s) {
  matching::MatchOptions m;
  m.max_count = s.max_count;
  m.replace = s.replace;
  m.before_context = s.before_context;
  m.after_context = s.after_context;
  m.invert_match = s.invert_match;
  m.multiline = s.multiline;
  m.only_matching = s.only_matching;
  m.passthru = s.passthru;
  m.stop_on_nonmatch = s.stop_on_nonmatch;
  m.vimgrep = s.vimgrep;
  m.detail = s.detail;
  return m;
}

SearchSwitches search_switches(const SearchOptions& o, bool case_insensitive, bool color_on) {
  SearchSwitches s;
  s.case_insensitive = case_insensitive;
  s.fixed_strings = o.fixed_strings;
  s.word_regexp = o.word_regexp;
  s.line_regexp = o.line_regexp;
  s.multiline = o.multiline;
  s.multiline_dotall = o.multiline_dotall;
  s.no_unicode = o.no_unicode;
  s.engine = o.engine;
  s.regex_size_limit = o.regex_size_limit;
  s.dfa_size_limit = o.dfa_size_limit;
  // One match settles the answer for a file in these two modes, so 1 replaces whatever limit was
  // given: -q with --max-count 5 still stops at 1.
  s.max_count =
      (o.quiet || o.files_without_match) ? std::optional<std::uint64_t>(1) : to_u64(o.max_count);
  s.replace = o.replace;
  // A side given on its own beats the shared context, even when it is 0: -C 3 with -B 0 gives 0
  // lines before and 3 after.
  s.before_context = o.before_context.value_or(o.context.value_or(0));
  s.after_context = o.after_context.value_or(o.context.value_or(0));
  s.invert_match = o.invert_match;
  s.only_matching = o.only_matching && !o.json;
  s.passthru = effective_passthru(o);
  s.stop_on_nonmatch = o.stop_on_nonmatch;
  s.vimgrep = o.vimgrep;
  // True as soon as one consumer needs match positions beyond the first of a line; a new output
  // feature that does must be added here.
  s.detail = color_on || o.replace.has_value() || o.vimgrep || o.json || o.column ||
             o.count_matches || o.only_matching || o.stats;
  return s;
}

matching::MatcherOptions matcher_options(const SearchOptions& o, bool case_insensitive) {
  // The colour flag affects only `detail`, which MatcherOptions does not carry, so false is as
  // good as the real value.
  return matcher_options(search_switches(o, case_insensitive, false));
}

matching::MatchOptions match_options(const SearchOptions& o, bool color_on) {
  return match_options(search_switches(o, decide_case_insensitive(o), color_on));
}

AppResult<zorvid_core::QueryPlan> pattern_plan(const std::vector<std::string>& patterns,
                                               bool fixed_strings, bool case_insensitive,
                                               const matching::SearchMatcher& matcher) {
  // The patterns and case flag must be those the matcher was built with: a plan stricter than the
  // matcher would leave out files that do match. Fixed strings take the exact planner whichever
  // engine runs them.
  if (fixed_strings || matcher.kind() == matching::SearchMatcher::Kind::Linear) {
    auto built = zorvid_core::build_multi_pattern_plan(patterns, fixed_strings, case_insensitive);
    if (!built) return unexpected(AppError(built.error()));
    return std::move(*built);
  }
  return zorvid_core::build_relaxed_multi_pattern_plan(patterns, case_insensitive);
}

output::OutputConfig make_output_config(const SearchOptions& o) {
  output::OutputConfig c;
  // The first mode that applies wins, so files_only together with count lists files.
  // --files-without-match and -q select no mode of their own here.
  if (o.json) {
    c.mode = output::OutputMode::Json;
  } else if (o.files_only) {
    c.mode = output::OutputMode::FilesWithMatches;
  } else if (o.count || o.count_matches) {
    c.mode = output::OutputMode::Count;
  } else if (o.vimgrep) {
    c.mode = output::OutputMode::Vimgrep;
  } else {
    c.mode = output::OutputMode::Lines;
  }
  // Resolves the context options as search_switches does, and the two must stay in step: -C 2 with
  // -A 0 still sets this, through the 2 lines before.
  c.context = o.after_context.value_or(o.context.value_or(0)) > 0 ||
              o.before_context.value_or(o.context.value_or(0)) > 0;
  c.null = o.null;
  c.trim = o.trim;
  c.no_filename = o.no_filename;
  c.no_line_number = o.no_line_number;
  c.color = o.color;
  c.heading = o.heading;
  c.column = o.column;
  c.byte_offset = o.byte_offset;
  c.max_columns_preview = o.max_columns_preview;
  c.line_buffered = o.line_buffered;
  c.max_columns = to_u64(o.max_columns);
  c.context_separator = o.context_separator;
  c.field_match_separator = o.field_match_separator;
  c.field_context_separator = o.field_context_separator;
  c.path_separator = o.path_separator;
  c.path_display = o.path_display;
  return c;
}

AppResult<zorvid_core::TypeFilter> build_type_filter(const std::vector<std::string>& type_add,
                                                     const std::vector<std::string>& type_clear,
                                                     const std::vector<std::string>& types,
                                                     const std::vector<std::string>& types_not) {
  if (type_add.empty() && type_clear.empty() && types.empty() && types_not.empty()) {
    return zorvid_core::TypeFilter();
  }
  zorvid_core::TypeDefs defs = zorvid_core::TypeDefs::builtin();
  // Clearing runs before adding, so a type that is both cleared and added ends up with its new
  // definition; the other order would wipe it out.
  for (const std::string& name : type_clear) defs.clear(name);
  for (const std::string& definition : type_add) {
    auto added = defs.add(definition);
    if (!added) return unexpected(AppError(std::move(added).error()));
  }
  // The selection comes last so that it can name types that type_add has just defined.
  auto filter = defs.build_filter(types, types_not);
  if (!filter) return unexpected(AppError(std::move(filter).error()));
  return std::move(*filter);
}

AppResult<zorvid_core::TypeFilter> type_filter(const SearchOptions& options) {
  return build_type_filter(options.type_add, options.type_clear, options.types, options.types_not);
}

}  // namespace zorvid::search
