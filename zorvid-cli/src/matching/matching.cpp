// Building a matcher: the patterns are escaped, wrapped and joined (combine_patterns), then
// rewritten for the engine that compiles them (pattern_translate.h). The linear-time engine
// compiles the pattern unless "pcre2" is chosen; "auto" falls back to the backtracking engine
// when the linear-time engine refuses the syntax.
//
// Beside the real program a matcher may carry: a literal set for patterns that are plain text
// (searched without an engine); for the linear-time engine, whose \b is ASCII-only, an exact
// backtracking program that takes over non-ASCII texts when the pattern has a word boundary;
// for the backtracking engine, a linear-time prefilter of the relaxed pattern; and a scan
// program with every assertion dropped, which the line search runs over whole buffers to find
// candidate lines.
#include "matching/matching.h"

#include <algorithm>
#include <cstring>

#include "matching/literal_search.h"
#include "matching/pattern_translate.h"
#include "index/query.h"
#include "matching/regex_programs.h"
#include "matching/required_literal.h"
#include "index/regex_syntax.h"
#include "text/encoding.h"

namespace zorvid::matching {
namespace {

using detail::Program;

constexpr std::string_view kMetaCharacters = "\\.+*?()|[]{}^$#&-~";

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t acc = 0;
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    acc |= w[0] | w[1] | w[2] | w[3];
    if ((acc & 0x8080808080808080ULL) != 0) return false;
    p += 32;
    n -= 32;
  }
  for (; n > 0; --n, ++p) acc |= static_cast<unsigned char>(*p);
  return (acc & 0x8080808080808080ULL) == 0 && (acc & 0x80) == 0;
}

// Without Unicode, case folding is ASCII-only: the translation spells it out and the engines
// are compiled case-sensitively (both would fold other letters too, U+212A KELVIN SIGN to k).
bool engine_folds_case(const MatcherOptions& options) {
  return options.case_insensitive && !options.no_unicode;
}

TranslateOptions translation(Dialect dialect, bool unicode_classes, bool drop_assertions,
                             const MatcherOptions& options) {
  return {dialect, unicode_classes, drop_assertions, options.no_unicode, options.case_insensitive};
}

std::string backtracking_flags(const MatcherOptions& options) {
  std::string flags;
  if (engine_folds_case(options)) flags += 'i';
  if (options.multiline) flags += 'm';
  if (options.multiline_dotall) flags += 's';
  return flags;
}

std::string with_flags(const std::string& flags, const std::string& pattern) {
  return flags.empty() ? pattern : "(?" + flags + ":" + pattern + ")";
}

detail::LinearSettings linear_settings(const MatcherOptions& options) {
  detail::LinearSettings s;
  s.case_insensitive = engine_folds_case(options);
  s.dot_matches_newline = options.multiline_dotall;
  s.size_limit = options.regex_size_limit.value_or(detail::kDefaultRegexSizeLimit);
  s.dfa_limit = options.dfa_size_limit.value_or(detail::kDefaultDfaSizeLimit);
  s.reverse_ahead = options.compile_ahead;
  return s;
}

// Compiles the backtracking program of pattern p (Unicode classes spelled out). The error is
// the engine's message with the offset in the user's pattern where it is known.
AppResult<std::unique_ptr<Program>> compile_backtracking_pattern(const std::string& p,
                                                                 const MatcherOptions& options) {
  const std::string flags = backtracking_flags(options);
  const Translation full =
      translate_pattern(p, translation(Dialect::Backtracking, true, false, options));
  auto program = detail::compile_backtracking(with_flags(flags, full.text));
  if (program) return std::move(*program);
  // The rewritten text is not what the user wrote: take the message and offset from the
  // pattern as given, which fails at the same place for every syntax error.
  const std::string prefix = flags.empty() ? "" : "(?" + flags + ":";
  auto plain = detail::compile_backtracking(with_flags(flags, p));
  const detail::BacktrackingFailure failure = plain ? program.error() : plain.error();
  std::string message = failure.message;
  if (!plain && failure.offset >= prefix.size()) {
    // An offset in the closing ")" of the flag group is the end of the user's pattern.
    message += " at offset " + std::to_string(std::min(failure.offset - prefix.size(), p.size()));
  }
  return unexpected(AppError(std::move(message)));
}

// Literal needles of the patterns when every pattern is plain text the literal search can
// judge exactly; nullopt otherwise.
std::optional<std::vector<std::string>> literal_needles(const std::vector<std::string>& patterns,
                                                        const MatcherOptions& options) {
  if (options.line_regexp && options.multiline) return std::nullopt;
  std::vector<std::string> needles;
  for (const std::string& pattern : patterns) {
    if (options.fixed_strings) {
      if (pattern.empty()) return std::nullopt;
      needles.push_back(pattern);
      continue;
    }
    auto alternatives = literal_alternatives(pattern);
    if (!alternatives) return std::nullopt;
    for (std::string& a : *alternatives) needles.push_back(std::move(a));
  }
  // Past a few dozen needles the fingerprint test stops paying off; the engine's automaton
  // handles large sets better.
  if (needles.empty() || needles.size() > 32) return std::nullopt;
  if (options.case_insensitive) {
    for (const std::string& n : needles) {
      if (!is_ascii(n)) return std::nullopt;
    }
  }
  return needles;
}

bool has_k_or_s(const std::vector<std::string>& needles) {
  for (const std::string& n : needles) {
    if (n.find_first_of("kKsS") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

namespace detail {

std::size_t next_char_boundary(std::string_view text, std::size_t pos) {
  std::size_t next = pos + 1;
  while (next < text.size() && next - pos < 4 &&
         zorvid_core::is_utf8_continuation(static_cast<unsigned char>(text[next]))) {
    ++next;
  }
  return next;
}

}  // namespace detail

std::optional<Engine> parse_engine(std::string_view text) {
  if (text == "auto") return Engine::Auto;
  if (text == "default") return Engine::Default;
  if (text == "pcre2") return Engine::Pcre2;
  return std::nullopt;
}

std::string_view to_string(Engine engine) {
  switch (engine) {
    case Engine::Auto:
      return "auto";
    case Engine::Default:
      return "default";
    case Engine::Pcre2:
      return "pcre2";
  }
  return "auto";
}

std::string escape_literal(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() + 8);
  for (const char c : literal) {
    if (kMetaCharacters.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string combine_patterns(const std::vector<std::string>& patterns,
                             const MatcherOptions& options) {
  std::vector<std::string> wrapped;
  wrapped.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
    std::string p = options.fixed_strings ? escape_literal(pattern) : pattern;
    if (options.line_regexp) {
      p = "^(?:" + p + ")$";
    } else if (options.word_regexp) {
      p = "\\b(?:" + p + ")\\b";
    }
    wrapped.push_back(std::move(p));
  }
  if (wrapped.size() == 1) return wrapped[0];
  // Each alternative gets a group of its own: an inline flag such as "(?i)" at the end of one
  // pattern would otherwise carry over into the next one, which the planner (planning each
  // pattern alone) does not expect.
  std::string joined = "(?:";
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    if (i > 0) joined += '|';
    joined += "(?:" + wrapped[i] + ")";
  }
  joined += ')';
  return joined;
}

namespace {

// Whether literals found in (or missing from) a file's bytes are found in (or missing from)
// its text with invalid UTF-8 repaired: true when each is UTF-8 without U+FFFD. The repair
// keeps every valid character and puts U+FFFD where bytes were invalid; an occurrence in the
// repaired text that is not in the bytes would have to take in part of such a U+FFFD, and
// a UTF-8 literal cannot begin or end inside a character, so it would hold all of it.
bool stands_for_repaired_text(const std::vector<std::string>& literals) {
  return std::all_of(literals.begin(), literals.end(), [](const std::string& literal) {
    return zorvid_core::is_valid_utf8(literal) &&
           literal.find("\xEF\xBF\xBD") == std::string::npos;
  });
}

}  // namespace

bool SearchMatcher::may_match_bytes(std::string_view bytes) const {
  return bytes_filter_ == nullptr || bytes_filter_->find(bytes, 0).has_value();
}

std::size_t SearchMatcher::may_match_reach() const {
  if (bytes_filter_ == nullptr) return 0;
  std::size_t longest = 0;
  for (const std::string& needle : bytes_filter_->needles()) {
    longest = std::max(longest, needle.size());
  }
  return longest;
}

SearchMatcher::SearchMatcher(SearchMatcher&&) noexcept = default;
SearchMatcher& SearchMatcher::operator=(SearchMatcher&&) noexcept = default;
SearchMatcher::~SearchMatcher() = default;

namespace {

// The backtracking variant of pattern p (Algorithms: build_fancy).
AppResult<void> build_backtracking(SearchMatcher::Kind& kind,
                                   std::unique_ptr<Program>& backtracking,
                                   std::unique_ptr<Program>& prefilter,
                                   std::unique_ptr<Program>& scan_owned, const std::string& p,
                                   const MatcherOptions& options,
                                   detail::LinearCompiles& compiles) {
  const std::string flags = backtracking_flags(options);
  auto program = compile_backtracking_pattern(p, options);
  if (!program) return unexpected(std::move(program).error());
  kind = SearchMatcher::Kind::Backtracking;
  backtracking = std::move(*program);

  const std::optional<std::string> relaxed = zorvid_core::relax_for_indexing(p);
  if (!relaxed) return {};
  // The prefilter only tells whether a text matches, which needs no reverse program.
  const detail::LinearSettings defaults;
  detail::LinearSettings scan_defaults;
  scan_defaults.reverse_ahead = options.compile_ahead;
  // The linear-time engine's \b is ASCII-only, which is no superset of the Unicode one; the
  // prefilter drops word boundaries then (and with them the other assertions).
  const Translation kept =
      translate_pattern(*relaxed, translation(Dialect::Linear, true, false, options));
  const Translation dropped =
      translate_pattern(*relaxed, translation(Dialect::Linear, true, true, options));
  if (*relaxed != p) {
    const std::string& text = kept.has_word_boundary ? dropped.text : kept.text;
    if (auto compiled = compiles.compile(with_flags(flags, text), defaults)) {
      prefilter = std::move(*compiled);
    }
  }
  if (auto compiled = compiles.compile(with_flags(flags, dropped.text), scan_defaults)) {
    scan_owned = std::move(*compiled);
  }
  return {};
}

// Joined patterns must each be valid alone: "a)" and "(b" would otherwise splice into one
// valid pattern that is neither of them (and the planner, which plans each pattern alone,
// refuses them).
AppResult<void> check_each_pattern(const std::vector<std::string>& patterns,
                                   const MatcherOptions& options) {
  if (patterns.size() < 2 || options.fixed_strings) return {};
  for (const std::string& p : patterns) {
    if (options.engine != Engine::Pcre2) {
      const auto syntax = zorvid_core::regex_syntax::parse(
          p, {options.case_insensitive, options.multiline, options.multiline_dotall});
      if (syntax) continue;
      if (options.engine == Engine::Default) {
        return unexpected(AppError("regex error: " + syntax.error().display()));
      }
    }
    auto program = compile_backtracking_pattern(p, options);
    if (!program) return unexpected(AppError("regex error: " + program.error().message()));
  }
  return {};
}

}  // namespace

AppResult<SearchMatcher> build_search_matcher(const std::vector<std::string>& patterns,
                                              const MatcherOptions& options) {
  detail::LinearCompiles compiles(std::nullopt);
  return SearchMatcher::build(patterns, options, compiles);
}

AppResult<CompileCost> weigh_search_matcher(const std::vector<std::string>& patterns,
                                            const MatcherOptions& options) {
  detail::LinearCompiles compiles(kQuickProgramBytes);
  auto built = SearchMatcher::build(patterns, options, compiles);
  if (compiles.over_budget()) return CompileCost::Large;
  if (!built) return unexpected(std::move(built).error());
  return CompileCost::Small;
}

AppResult<SearchMatcher> SearchMatcher::build(const std::vector<std::string>& patterns,
                                              const MatcherOptions& options,
                                              detail::LinearCompiles& compiles) {
  if (patterns.empty()) {
    // No pattern at all (a pattern file with none): nothing matches, so -v selects every line
    // and --files-without-match every file. An empty class is a pattern that never matches.
    MatcherOptions none = options;
    none.fixed_strings = false;
    none.word_regexp = false;
    none.line_regexp = false;
    return build({"[^\\x00-\\x{10FFFF}]"}, none, compiles);
  }
  if (auto each = check_each_pattern(patterns, options); !each) return unexpected(each.error());
  SearchMatcher m;
  m.pattern_text_ = combine_patterns(patterns, options);
  const std::string& p = m.pattern_text_;

  // A scan expression that matches the empty text touches every line: it only costs time.
  auto keep_useful_scan = [&m]() {
    if (m.scan_ == nullptr) return;
    auto empty = m.scan_->matches("");
    if (!empty || *empty) m.scan_ = nullptr;
  };
  // Every match holds the required literal of the pattern, or of its relaxed form for the
  // backtracking engine (a pattern whose matches include the real ones).
  auto find_required = [&m, &options](const std::string& pattern) {
    if (!options.literal_prefilter) return;
    auto required = required_literal(
        pattern, {options.case_insensitive, options.multiline, options.multiline_dotall},
        options.no_unicode);
    if (!required) return;
    m.required_ = std::make_unique<LiteralSet>(std::vector<std::string>{std::move(required->text)},
                                               required->case_insensitive,
                                               LiteralSet::Boundary::None);
    if (stands_for_repaired_text(m.required_->needles())) m.bytes_filter_ = m.required_.get();
  };
  auto finish_backtracking = [&m, &keep_useful_scan, &find_required,
                              &p]() -> AppResult<SearchMatcher> {
    m.scan_ = m.scan_owned_.get();
    keep_useful_scan();
    if (const std::optional<std::string> relaxed = zorvid_core::relax_for_indexing(p)) {
      find_required(*relaxed);
    }
    auto empty = m.backtracking_->matches("");
    m.matches_empty_ = empty && *empty;
    return std::move(m);
  };

  if (options.engine == Engine::Pcre2) {
    auto built = build_backtracking(m.kind_, m.backtracking_, m.prefilter_, m.scan_owned_, p,
                                    options, compiles);
    if (!built) {
      return unexpected(AppError("regex error: PCRE-style engine rejected the pattern: " +
                                 built.error().message()));
    }
    return finish_backtracking();
  }

  const detail::LinearSettings settings = linear_settings(options);
  const bool unicode = !options.no_unicode;
  const std::string prefix = options.multiline ? "(?m)" : "";
  const Translation full =
      translate_pattern(p, translation(Dialect::Linear, unicode, false, options));
  detail::CompileFailure failure;
  // Our own reader of the syntax decides what the linear-time engine accepts, so the matcher
  // and the query planner refuse the same patterns with the same texts (the nesting limit
  // included); the engine then compiles the pattern with its classes spelt out.
  const auto syntax = zorvid_core::regex_syntax::parse(
      p, {options.case_insensitive, options.multiline, options.multiline_dotall});
  if (!syntax) {
    failure.message = syntax.error().display();
  } else if (auto compiled = compiles.compile(prefix + full.text, settings)) {
    m.linear_ = std::move(*compiled);
  } else {
    failure = compiled.error();
    if (!failure.too_large) {
      // Report the error of the pattern as written: without its Unicode spelling and without
      // the multi-line flag, which the engine would quote back.
      const Translation plain = translate_pattern(p, {Dialect::Linear, false, false});
      auto again = compiles.compile(plain.text, settings);
      if (!again) failure = again.error();
    }
  }
  if (!m.linear_) {
    if (failure.too_large || options.engine == Engine::Default || options.fixed_strings) {
      return unexpected(AppError("regex error: " + failure.message));
    }
    auto built = build_backtracking(m.kind_, m.backtracking_, m.prefilter_, m.scan_owned_, p,
                                    options, compiles);
    if (!built) {
      return unexpected(AppError("regex error: " + failure.message +
                                 "; PCRE-style fallback failed: " + built.error().message()));
    }
    return finish_backtracking();
  }

  m.kind_ = SearchMatcher::Kind::Linear;
  if (unicode && full.has_word_boundary) {
    // Exact Unicode word boundaries for texts that are not pure ASCII; without it (a pattern
    // the backtracking engine cannot compile) such texts keep ASCII word boundaries.
    if (auto exact = compile_backtracking_pattern(p, options)) {
      m.backtracking_ = std::move(*exact);
    }
  }
  if (auto needles = literal_needles(patterns, options)) {
    const LiteralSet::Boundary boundary =
        (options.word_regexp && !options.line_regexp)
            ? (unicode ? LiteralSet::Boundary::WordUnicode : LiteralSet::Boundary::WordAscii)
            : LiteralSet::Boundary::None;
    // U+212A KELVIN SIGN folds to k and U+017F LATIN SMALL LETTER LONG S to s; where a text
    // holds one of them the engine searches instead of the ASCII-folding literal search.
    std::vector<std::string> sentinels;
    if (options.case_insensitive && !options.no_unicode && has_k_or_s(*needles)) {
      sentinels = {"\xE2\x84\xAA", "\xC5\xBF"};
    }
    m.literal_whole_text_ = options.line_regexp;
    m.literal_sentinels_ = !sentinels.empty();
    const detail::Program* exact = m.backtracking_ ? m.backtracking_.get() : m.linear_.get();
    const detail::Program* second = m.backtracking_ ? m.linear_.get() : nullptr;
    m.scan_literal_ = detail::make_literal_program(
        LiteralSet(*needles, options.case_insensitive, boundary, sentinels), false);
    if (stands_for_repaired_text(*needles)) {
      m.bytes_filter_owned_ = std::make_unique<LiteralSet>(
          *needles, options.case_insensitive, LiteralSet::Boundary::None, sentinels);
      m.bytes_filter_ = m.bytes_filter_owned_.get();
    }
    m.literal_ = detail::make_literal_program(
        LiteralSet(std::move(*needles), options.case_insensitive, boundary, std::move(sentinels)),
        options.line_regexp, exact, second);
  }
  if (!full.has_assertion) {
    m.scan_ = m.linear_.get();
  } else {
    const Translation dropped =
        translate_pattern(p, translation(Dialect::Linear, unicode, true, options));
    if (auto compiled = compiles.compile(prefix + dropped.text, settings)) {
      m.scan_owned_ = std::move(*compiled);
      m.scan_ = m.scan_owned_.get();
    }
  }
  keep_useful_scan();
  if (!m.literal_) find_required(p);
  auto empty = m.program_for(m.inspect("")).matches("");
  m.matches_empty_ = empty && *empty;
  return m;
}

const Program& SearchMatcher::program_for(const TextFacts& facts) const {
  if (kind_ == Kind::Backtracking) return *backtracking_;
  if (literal_) return *literal_;
  if (backtracking_ && !facts.ascii) return *backtracking_;
  return *linear_;
}

TextFacts SearchMatcher::inspect(std::string_view text) const {
  TextFacts facts{true};
  if (kind_ == Kind::Linear && backtracking_ && !literal_) facts.ascii = is_ascii(text);
  return facts;
}

bool SearchMatcher::can_scan() const { return scan_ != nullptr; }

std::optional<ScanHit> SearchMatcher::scan(std::string_view text, std::size_t from,
                                           const TextFacts&) const {
  const Program* program = scan_literal_ ? scan_literal_.get() : scan_;
  if (program == nullptr) return ScanHit{Span{from, from}, false};
  if (required_ && !scan_literal_) return scan_required(text, from, *program);
  // Scan programs are literal sets or linear-time programs, which do not fail.
  auto found = program->find(text, from);
  if (!found) return ScanHit{Span{from, from}, false};
  if (!*found) return std::nullopt;
  const Span hit = **found;
  bool exact = program == linear_.get();
  if (program == scan_literal_.get()) {
    // A sentinel hit only marks a line that the engine has to look at.
    exact = !literal_whole_text_ && !(literal_sentinels_ && hit.start < text.size() &&
                                      static_cast<unsigned char>(text[hit.start]) >= 0x80);
  }
  return ScanHit{hit, exact};
}

std::optional<ScanHit> SearchMatcher::scan_required(std::string_view text, std::size_t from,
                                                    const Program& program) const {
  // A match within a line holds the literal within that line. Each line holding it (from
  // `from` on) is searched alone, ending before its "\n"; with no assertion in the scan
  // program the line's bytes are all the context it needs.
  std::size_t pos = from;
  while (pos < text.size()) {
    const auto hit = required_->find(text, pos);
    if (!hit) return std::nullopt;
    const std::size_t at = hit->first;
    const void* before = memrchr(text.data() + pos, '\n', at - pos);
    const std::size_t line_start =
        before == nullptr ? pos : static_cast<std::size_t>(static_cast<const char*>(before) -
                                                           text.data()) + 1;
    const void* after = std::memchr(text.data() + at, '\n', text.size() - at);
    const std::size_t line_end =
        after == nullptr ? text.size()
                         : static_cast<std::size_t>(static_cast<const char*>(after) - text.data());
    auto found = program.find(text.substr(0, line_end), line_start);
    if (!found) return ScanHit{Span{line_start, line_start}, false};
    if (*found) return ScanHit{**found, &program == linear_.get()};
    pos = line_end + 1;
  }
  return std::nullopt;
}

const Program* SearchMatcher::fallback_for(const Program& program) const {
  // The exact word-boundary program stands in for the linear-time engine, which never fails
  // while searching; should it exceed its backtracking budget, the text is searched with
  // ASCII word boundaries rather than failing.
  return (kind_ == Kind::Linear && &program == backtracking_.get()) ? linear_.get() : nullptr;
}

AppResult<std::optional<Span>> SearchMatcher::find_at(std::string_view text, std::size_t from,
                                                      const TextFacts& facts) const {
  // A match from `from` on holds the required literal from `from` on: past its last
  // occurrence (say, after the last match of a whole-buffer search) there is none.
  if (required_ && from > 0 && !required_->find(text, from)) return std::optional<Span>();
  const Program& program = program_for(facts);
  auto found = program.find(text, from);
  if (!found && fallback_for(program)) return fallback_for(program)->find(text, from);
  return found;
}

AppResult<bool> SearchMatcher::prefilter_passes(std::string_view text) const {
  if (required_ && !required_->find(text, 0)) return false;
  if (!prefilter_) return true;
  return prefilter_->matches(text);
}

AppResult<std::vector<Span>> SearchMatcher::find_spans(std::string_view text) const {
  std::vector<Span> spans;
  auto done = visit_matches(text, [&spans](const Span& s) {
    spans.push_back(s);
    return true;
  });
  if (!done) return unexpected(std::move(done).error());
  return spans;
}

AppResult<bool> SearchMatcher::is_match(std::string_view text) const {
  auto pass = prefilter_passes(text);
  if (!pass || !*pass) return pass;
  const Program& program = program_for(inspect(text));
  auto matched = program.matches(text);
  if (!matched && fallback_for(program)) return fallback_for(program)->matches(text);
  return matched;
}

AppResult<std::optional<Span>> SearchMatcher::first_match(std::string_view text) const {
  auto pass = prefilter_passes(text);
  if (!pass) return unexpected(std::move(pass).error());
  if (!*pass) return std::optional<Span>();
  return find_at(text, 0, inspect(text));
}

template <typename Visit>
AppResult<void> SearchMatcher::visit_captures(std::string_view text, Visit&& visit) const {
  auto pass = prefilter_passes(text);
  if (!pass) return unexpected(std::move(pass).error());
  if (!*pass) return {};
  const Program* program = &program_for(inspect(text));
  std::vector<std::optional<Span>> groups;
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= text.size()) {
    auto found = program->captures(text, pos, groups);
    if (!found && fallback_for(*program)) {
      program = fallback_for(*program);
      found = program->captures(text, pos, groups);
    }
    if (!found) return unexpected(std::move(found).error());
    if (!*found) break;
    const Span m = *groups[0];
    if (m.start == m.end && last_end && *last_end == m.end) {
      if (pos >= text.size()) break;
      pos = detail::next_char_boundary(text, pos);
      continue;
    }
    visit(*program, groups);
    last_end = static_cast<std::size_t>(m.end);
    pos = static_cast<std::size_t>(m.end);
  }
  return {};
}

AppResult<std::vector<Expansion>> SearchMatcher::expansions(std::string_view text,
                                                            std::string_view replacement) const {
  std::vector<Expansion> out;
  auto done = visit_captures(
      text, [&](const Program& program, const std::vector<std::optional<Span>>& groups) {
        auto group = [&](std::string_view name) -> std::optional<std::string_view> {
          int index = -1;
          if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
            if (name.size() <= 9) index = std::stoi(std::string(name));
          } else {
            index = program.group_index(name);
          }
          if (index < 0 || static_cast<std::size_t>(index) >= groups.size()) return std::nullopt;
          const std::optional<Span>& g = groups[static_cast<std::size_t>(index)];
          if (!g) return std::nullopt;
          return text.substr(g->start, g->end - g->start);
        };
        Expansion e{groups[0]->start, groups[0]->end, {}};
        expand_template(replacement, group, e.text);
        out.push_back(std::move(e));
      });
  if (!done) return unexpected(std::move(done).error());
  return out;
}

AppResult<Replaced> SearchMatcher::replace_all(std::string_view text,
                                               std::string_view replacement) const {
  auto expanded = expansions(text, replacement);
  if (!expanded) return unexpected(std::move(expanded).error());
  Replaced out;
  out.text.reserve(text.size());
  std::size_t cursor = 0;
  for (const Expansion& e : *expanded) {
    out.text.append(text.substr(cursor, e.start - cursor));
    const std::uint64_t a = out.text.size();
    out.text += e.text;
    out.spans.push_back(Span{a, out.text.size()});
    cursor = e.end;
  }
  out.text.append(text.substr(cursor));
  return out;
}

}  // namespace zorvid::matching
