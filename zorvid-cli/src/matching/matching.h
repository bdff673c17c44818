// matching.h: compiles the patterns of one search into a SearchMatcher and answers where a
// text matches, whether it matches, and what a replacement template expands to. Used by the
// per-file search (file_matches.h), the local search, the scan and the index server.
//
// Two engines stand behind a matcher: a linear-time engine (the default) and a backtracking
// engine for look-around and back-references (engine "pcre2", or the fall-back of "auto").
// Plain literals and sets of literals are found without running either engine.
//
// A built matcher is immutable and may be shared by any number of threads; every search keeps
// its scratch space per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matching/engine.h"
#include "matching/program.h"
#include "sys/app_error.h"

namespace zorvid::matching {

// How the patterns of one search are compiled.
struct MatcherOptions {
  std::optional<std::uint64_t> regex_size_limit;  // absent: 100 MiB
  std::optional<std::uint64_t> dfa_size_limit;    // absent: 1000 MiB
  bool case_insensitive = false;
  bool fixed_strings = false;
  bool word_regexp = false;
  bool line_regexp = false;  // wins over word_regexp
  bool multiline = false;
  bool multiline_dotall = false;
  bool no_unicode = false;
  Engine engine = Engine::Auto;
  // Search a literal that every match contains before running the engine (off only to
  // compare results with and without it).
  bool literal_prefilter = true;
  // Compile now what the linear-time engine would compile at the first match of a search (its
  // programs for the reverse direction), so that no search waits for it.
  bool compile_ahead = false;
  friend bool operator==(const MatcherOptions&, const MatcherOptions&) = default;
};

// What building the matcher of some patterns costs.
enum class CompileCost {
  Small,  // about what a trial build costs: milliseconds
  Large,  // a program past kQuickProgramBytes, which may take seconds to compile
};

// The program size up to which a matcher is quick to build: 4096 instructions of the
// linear-time engine, which compile in a few milliseconds.
inline constexpr std::uint64_t kQuickProgramBytes = std::uint64_t{64} << 10;

// How one file is searched and its rows are walked (file_matches.h).
struct MatchOptions {
  std::optional<std::uint64_t> max_count;  // 0: no line matches
  std::optional<std::string> replace;
  std::uint64_t before_context = 0;
  std::uint64_t after_context = 0;
  bool invert_match = false;
  bool multiline = false;
  bool only_matching = false;
  bool passthru = false;
  bool stop_on_nonmatch = false;
  bool vimgrep = false;
  bool detail = false;  // locate every match of a line, not only the first
  friend bool operator==(const MatchOptions&, const MatchOptions&) = default;
};

struct Expansion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text;
  friend bool operator==(const Expansion&, const Expansion&) = default;
};

struct Replaced {
  std::string text;
  std::vector<Span> spans;  // where the inserted expansions lie in `text`
};

// What a matcher learns about one text before searching it repeatedly (see SearchMatcher::scan).
// The default is the safe answer; inspect() computes it only when the matcher needs it.
struct TextFacts {
  bool ascii = false;  // no byte above 0x7F
};

// A hit of SearchMatcher::scan. `exact` when the span is also the real expression's first
// match on its line, provided the span lies within that line's content.
struct ScanHit {
  Span span;
  bool exact = false;
};

namespace detail {
class Program;
class LinearCompiles;
}  // namespace detail
class LiteralSet;

class SearchMatcher {
 public:
  enum class Kind { Linear, Backtracking };

  SearchMatcher(SearchMatcher&&) noexcept;
  SearchMatcher& operator=(SearchMatcher&&) noexcept;
  ~SearchMatcher();

  Kind kind() const { return kind_; }
  // The combined pattern the matcher was built from (escaped, wrapped and joined).
  const std::string& pattern_text() const { return pattern_text_; }

  // Every match in order: non-overlapping, leftmost-first; an empty match that begins where
  // the previous match ended is not reported. Fails only with "regex match error: ...".
  AppResult<std::vector<Span>> find_spans(std::string_view text) const;
  // For every match of find_spans, its span and `replacement` expanded with its groups.
  AppResult<std::vector<Expansion>> expansions(std::string_view text,
                                               std::string_view replacement) const;
  // The text with every match replaced, and the spans of the inserted texts.
  AppResult<Replaced> replace_all(std::string_view text, std::string_view replacement) const;
  AppResult<bool> is_match(std::string_view text) const;
  AppResult<std::optional<Span>> first_match(std::string_view text) const;
  // Whether the expression matches the empty text.
  bool matches_empty() const { return matches_empty_; }

  // Calls `visit(span)` for every match of find_spans in order until it returns false.
  template <typename Visit>
  AppResult<void> visit_matches(std::string_view text, Visit&& visit) const;

  // Whole-buffer scanning for the line search. scan() returns the leftmost match at or after
  // `from` of an expression that matches wherever the real one can match in any line of the
  // text (assertions dropped), so every line the real expression matches is touched by a
  // scan hit. can_scan() is false when no such expression exists; then every line has
  // to be tested. `facts` come from inspect(text) of the same text.
  bool can_scan() const;
  TextFacts inspect(std::string_view text) const;
  std::optional<ScanHit> scan(std::string_view text, std::size_t from,
                              const TextFacts& facts) const;

  // Whether the text of a file whose bytes are `bytes` may hold a match, answered from the
  // bytes alone: false only when they hold none of the literals of which every match holds
  // one. The answer stands for the bytes taken as they are and for the text that repairs
  // their invalid UTF-8 with U+FFFD (a literal that holds U+FFFD, or is not UTF-8 itself,
  // leaves the answer true): a file the answer rules out need not be decoded at all.
  bool may_match_bytes(std::string_view bytes) const;
  // The longest literal may_match_bytes looks for, 0 when it looks for none (and is always
  // true). A file's bytes can be asked piece by piece when the pieces overlap by this much
  // and a few bytes of context more.
  std::size_t may_match_reach() const;

  // The leftmost match at or after `from`, with all of `text` as context.
  AppResult<std::optional<Span>> find_at(std::string_view text, std::size_t from,
                                         const TextFacts& facts) const;

 private:
  friend AppResult<SearchMatcher> build_search_matcher(const std::vector<std::string>& patterns,
                                                       const MatcherOptions& options);
  friend AppResult<CompileCost> weigh_search_matcher(const std::vector<std::string>& patterns,
                                                     const MatcherOptions& options);
  SearchMatcher() = default;
  // The build of both: its linear-time programs compiled by `compiles`.
  static AppResult<SearchMatcher> build(const std::vector<std::string>& patterns,
                                        const MatcherOptions& options,
                                        detail::LinearCompiles& compiles);
  const detail::Program& program_for(const TextFacts& facts) const;
  const detail::Program* fallback_for(const detail::Program& program) const;
  std::optional<ScanHit> scan_required(std::string_view text, std::size_t from,
                                       const detail::Program& program) const;
  AppResult<bool> prefilter_passes(std::string_view text) const;
  template <typename Visit>
  AppResult<void> visit_captures(std::string_view text, Visit&& visit) const;

  Kind kind_ = Kind::Linear;
  std::string pattern_text_;
  bool matches_empty_ = false;
  // Linear: plain literals found without an engine. With ASCII case folding and a k or s in a
  // literal, texts holding U+212A or U+017F (which fold to them) go to the engine instead.
  std::unique_ptr<detail::Program> literal_;
  bool literal_whole_text_ = false;
  bool literal_sentinels_ = false;
  std::unique_ptr<detail::Program> linear_;
  // Backtracking: the program. Linear: the exact program for non-ASCII texts when the pattern
  // has a word boundary, which the linear-time engine knows only for ASCII.
  std::unique_ptr<detail::Program> backtracking_;
  std::unique_ptr<detail::Program> prefilter_;
  std::unique_ptr<detail::Program> scan_literal_;
  std::unique_ptr<detail::Program> scan_owned_;
  const detail::Program* scan_ = nullptr;
  // A literal every match contains: texts without it hold no match, and the scan looks for
  // it first and runs the scan program only on the lines that hold it.
  std::unique_ptr<LiteralSet> required_;
  // The literals may_match_bytes looks for: the plain literals without word boundaries, or
  // the required literal; none when they do not stand for repaired text.
  std::unique_ptr<LiteralSet> bytes_filter_owned_;
  const LiteralSet* bytes_filter_ = nullptr;
};

// Escapes, wraps and joins the patterns as the matcher compiles them: "^(?:{})$" for
// line_regexp, else "\b(?:{})\b" for word_regexp; several patterns become "(?:a|b)".
std::string combine_patterns(const std::vector<std::string>& patterns,
                             const MatcherOptions& options);

// The pattern text that matches `literal` exactly (meta characters backslash-escaped).
std::string escape_literal(std::string_view literal);

// Builds the matcher. Errors: "regex error: ..." texts (see the .cpp for the cases).
AppResult<SearchMatcher> build_search_matcher(const std::vector<std::string>& patterns,
                                              const MatcherOptions& options);

// What build_search_matcher costs for the same patterns and options, told in milliseconds by a
// trial build that holds every program of the linear-time engine to kQuickProgramBytes: Small
// when each fits, Large when one does not (whether or not it fits the matcher's own limits,
// which only the real build tells). A failure is one that does not depend on the size of a
// program, the one build_search_matcher reports.
AppResult<CompileCost> weigh_search_matcher(const std::vector<std::string>& patterns,
                                            const MatcherOptions& options);

// Expands a replacement template ($$, $N, $name, ${name}) with the groups of one match.
// `group(name_or_number)` returns the group's text, or nullopt when it does not exist or did
// not take part in the match.
template <typename Group>
void expand_template(std::string_view replacement, Group&& group, std::string& out);

namespace detail {

// The start of the character after the one at `pos`: past that byte and the continuation bytes
// that follow it, 4 bytes at most (stray continuation bytes go with the byte before them).
std::size_t next_char_boundary(std::string_view text, std::size_t pos);

}  // namespace detail

template <typename Visit>
AppResult<void> SearchMatcher::visit_matches(std::string_view text, Visit&& visit) const {
  auto pass = prefilter_passes(text);
  if (!pass) return unexpected(std::move(pass).error());
  if (!*pass) return {};
  const TextFacts facts = inspect(text);
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= text.size()) {
    auto found = find_at(text, pos, facts);
    if (!found) return unexpected(std::move(found).error());
    if (!*found) break;
    const Span m = **found;
    if (m.start == m.end && last_end && *last_end == m.end) {
      // An empty match right where the previous one ended is not reported; step one character.
      if (pos >= text.size()) break;
      pos = detail::next_char_boundary(text, pos);
      continue;
    }
    if (!visit(m)) break;
    last_end = static_cast<std::size_t>(m.end);
    pos = static_cast<std::size_t>(m.end);
  }
  return {};
}

template <typename Group>
void expand_template(std::string_view replacement, Group&& group, std::string& out) {
  auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::size_t i = 0;
  while (i < replacement.size()) {
    const char c = replacement[i];
    if (c != '$' || i + 1 >= replacement.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const char next = replacement[i + 1];
    if (next == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    std::string_view name;
    std::size_t after = 0;
    if (next == '{') {
      const std::size_t close = replacement.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.push_back('$');
        ++i;
        continue;
      }
      name = replacement.substr(i + 2, close - (i + 2));
      after = close + 1;
    } else {
      std::size_t j = i + 1;
      while (j < replacement.size() && is_name_char(replacement[j])) ++j;
      if (j == i + 1) {
        out.push_back('$');
        ++i;
        continue;
      }
      name = replacement.substr(i + 1, j - (i + 1));
      after = j;
    }
    if (std::optional<std::string_view> text = group(name)) out.append(*text);
    i = after;
  }
}

}  // namespace zorvid::matching
