// glob.cpp: the glob compiler and matcher.
//
// A pattern compiles to a short token list (literal runs, "?", classes as 256-bit byte sets,
// "*" and "**"). Matching follows git's wildmatch: tokens are consumed left to right, and a
// star tries each end position in turn, recursing on the rest. Two abort results prune the
// search: AbortAll (the text ran out, so no later start of this star can help) and
// AbortToDoubleStar (a "*" could not get past a "/", so only an enclosing "**" may still
// succeed by consuming more). A star followed by a literal skips straight to the next place
// where the literal's first byte occurs. The recursion depth is bounded by the number of
// stars in the pattern, and no step allocates.
#include "discovery/glob.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zorvid_core {

namespace {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// These predicates cover ASCII only and take int, so callers pass a byte as a value from 0 to 255.
// They do not depend on the process locale, and bytes of 0x80 and above fail all of them.
constexpr bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(int c) { return is_upper(c) || is_lower(c); }
constexpr bool is_print(int c) { return c >= 0x20 && c < 0x7f; }
constexpr bool is_graph(int c) { return c > 0x20 && c < 0x7f; }

// The byte test of a POSIX class name in the C locale; null for an unknown name.
using ClassTest = bool (*)(int);
// A linear search over a fixed table; names are compared exactly, so "Alpha" is unknown. None of
// the tests accepts a byte of 0x80 or above, which keeps UTF-8 lead and continuation bytes out of
// every named class.
ClassTest posix_class(std::string_view name) {
  struct Entry {
    std::string_view name;
    ClassTest test;
  };
  static constexpr Entry kClasses[] = {
      {"alnum", [](int c) { return is_alpha(c) || is_digit(c); }},
      {"alpha", [](int c) { return is_alpha(c); }},
      {"blank", [](int c) { return c == ' ' || c == '\t'; }},
      {"cntrl", [](int c) { return c < 0x20 || c == 0x7f; }},
      {"digit", [](int c) { return is_digit(c); }},
      {"graph", [](int c) { return is_graph(c); }},
      {"lower", [](int c) { return is_lower(c); }},
      {"print", [](int c) { return is_print(c); }},
      {"punct", [](int c) { return is_graph(c) && !is_alpha(c) && !is_digit(c); }},
      {"space", [](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }},
      {"upper", [](int c) { return is_upper(c); }},
      {"xdigit",
       [](int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }},
  };
  for (const Entry& e : kClasses) {
    if (e.name == name) return e.test;
  }
  return nullptr;
}

// ASCII upper-case letters of the eight bytes in `x` turned lower-case, all at once.
std::uint64_t fold_word(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  // Without its top bit each byte is at most 0x7f, so the additions below peak at 0xbe and never
  // carry into the neighbouring byte.
  const std::uint64_t low7 = x & (0x7f * kOnes);
  const std::uint64_t above_z = low7 + (0x7f - 'Z') * kOnes;  // high bit: byte > 'Z'
  const std::uint64_t from_a = low7 + (0x80 - 'A') * kOnes;   // high bit: byte >= 'A'
  // A byte from A to Z sets the high bit in from_a but not in above_z, and ~x drops bytes of 0x80
  // and above. For example, "A" (0x41) gives 0x80 and 0x66, so its bit survives the xor, while "["
  // (0x5b) gives 0x9a and 0x80, which cancel.
  const std::uint64_t upper = ~x & (from_a ^ above_z) & (0x80 * kOnes);
  // The marker 0x80 moved down two places is 0x20, the bit that separates the ASCII cases: 0x41
  // becomes 0x61.
  return x | (upper >> 2);
}

// Hashes eight bytes at a time, lower-casing ASCII first when `fold`, so that a folded table
// finds its keys under any case of the text.
std::uint64_t key_hash(std::string_view key, bool fold) {
  // The size goes into the seed because the last partial word is padded with zeros; otherwise "a"
  // and "a" followed by a zero byte would mix the same words.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ key.size();
  std::size_t i = 0;
  auto mix = [&](std::uint64_t w) {
    if (fold) w = fold_word(w);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  };
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    mix(w);
  }
  if (i < key.size()) {
    // Byte by byte: a memcpy of a variable short length costs a library call.
    std::uint64_t w = 0;
    for (std::size_t j = 0; i + j < key.size(); ++j) {
      w |= std::uint64_t{static_cast<unsigned char>(key[i + j])} << (8 * j);
    }
    mix(w);
  }
  return h ^ (h >> 29);
}

// Only `text` is lowered here, so `lowered` must already be lower-case. Pattern literals meet this
// because compile folds them when case is ignored.
bool equals_folded(std::string_view lowered, std::string_view text) {
  if (lowered.size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lowered[i] != ascii_lower(text[i])) return false;
  }
  return true;
}

// The size test must come first: both comparisons below read fixed.size() bytes of the text.
bool starts_with_maybe_folded(std::string_view text, std::string_view fixed, bool fold) {
  if (text.size() < fixed.size()) return false;
  if (!fold) return std::memcmp(text.data(), fixed.data(), fixed.size()) == 0;
  return equals_folded(fixed, text.substr(0, fixed.size()));
}

bool ends_with_maybe_folded(std::string_view text, std::string_view fixed, bool fold) {
  if (text.size() < fixed.size()) return false;
  const std::string_view tail = text.substr(text.size() - fixed.size());
  if (!fold) return std::memcmp(tail.data(), fixed.data(), fixed.size()) == 0;
  return equals_folded(fixed, tail);
}

}  // namespace

std::string GlobError::display() const { return "invalid glob `" + glob + "`: " + reason; }

// One pass over the pattern that gathers literal bytes in `run` and emits them as a single token
// when a wildcard or the end is reached. Each wildcard branch must call flush before it pushes its
// own token, or the tokens would end up out of order. The first malformed construct ends the pass
// with an error, and classify runs once the token list is complete.
Expected<Glob, GlobError> Glob::compile(std::string_view pattern, GlobOptions options) {
  Glob g;
  g.pattern_ = std::string(pattern);
  g.case_insensitive_ = options.case_insensitive;
  const bool ci = options.case_insensitive;
  const std::size_t n = pattern.size();
  auto fail = [&](const char* reason) {
    return unexpected(GlobError{std::string(pattern), reason});
  };

  std::string run;  // the literal bytes not yet emitted as a token
  auto flush = [&] {
    if (run.empty()) return;
    // Tokens refer to literals_ by offset and length, so the offset has to be taken before the run
    // is appended.
    g.tokens_.push_back({Op::Literal, false, static_cast<std::uint32_t>(g.literals_.size()),
                         static_cast<std::uint32_t>(run.size())});
    g.literals_ += run;
    run.clear();
  };
  // Folding the pattern once here lets the matcher fold only the text.
  auto add_literal = [&](char c) { run += ci ? ascii_lower(c) : c; };

  std::size_t i = 0;
  while (i < n) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= n) return fail("a backslash at the end escapes nothing");
      // The escaped byte joins the current run like any other, so "a\*b" compiles to one literal
      // token of three bytes.
      add_literal(pattern[i + 1]);
      i += 2;
    } else if (c == '?') {
      flush();
      g.tokens_.push_back({Op::Any, false, 0, 0});
      ++i;
    } else if (c == '*') {
      std::size_t j = i;
      while (j < n && pattern[j] == '*') ++j;
      flush();
      const bool after_boundary = i == 0 || pattern[i - 1] == '/';
      const bool plain_slash_next = j < n && pattern[j] == '/';
      const bool escaped_slash_next = j + 1 < n && pattern[j] == '\\' && pattern[j + 1] == '/';
      if (j - i >= 2 && after_boundary && (j == n || plain_slash_next || escaped_slash_next)) {
        // Only a plain "/" after "**" allows the zero-directory form, as in git.
        g.tokens_.push_back({Op::DoubleStar, plain_slash_next, 0, 0});
        if (plain_slash_next) {
          run += '/';
          flush();
          ++j;
        }
      } else {
        g.tokens_.push_back({Op::Star, false, 0, 0});
      }
      // The whole run of stars is consumed at once, so two star tokens are never adjacent.
      // match_from relies on this: whatever follows a star needs at least one byte.
      i = j;
    } else if (c == '[') {
      // Mirrors git's class parser, including its quirks: the first member may be "]", a
      // "-" at either end is literal, and "[:" without a closing ":]" is a plain "[".
      std::size_t k = i + 1;
      bool negated = false;
      if (k < n && (pattern[k] == '!' || pattern[k] == '^')) {
        negated = true;
        ++k;
      }
      std::array<bool, 256> set{};
      // The last single member, which a following "-" may use as the start of a range. It is -1 at
      // the start and after a range or a named class, where a "-" is literal: "[a-c-e]" holds a,
      // b, c, "-" and e.
      int prev = -1;
      auto add_range = [&](int lo, int hi) {
        // A reversed range adds nothing, but its start was already set as a single member, so
        // "[z-a]" matches just "z".
        for (int b = lo; b <= hi; ++b) set[static_cast<std::size_t>(b)] = true;
      };
      // The test for the closing "]" sits at the end of the loop, after one member has been read.
      // That makes "[]a]" a class of "]" and "a", and "[]" an unclosed one.
      for (;;) {
        if (k >= n) return fail("unclosed character class");
        int pc = static_cast<unsigned char>(pattern[k]);
        if (pc == '\\') {
          if (++k >= n) return fail("unclosed character class");
          pc = static_cast<unsigned char>(pattern[k]);
          set[static_cast<std::size_t>(pc)] = true;
          prev = pc;
        } else if (pc == '-' && prev >= 0 && k + 1 < n && pattern[k + 1] != ']') {
          ++k;
          int hi = static_cast<unsigned char>(pattern[k]);
          if (hi == '\\') {
            if (++k >= n) return fail("unclosed character class");
            hi = static_cast<unsigned char>(pattern[k]);
          }
          add_range(prev, hi);
          prev = -1;
        } else if (pc == '[' && k + 1 < n && pattern[k + 1] == ':') {
          const std::size_t s = k + 2;
          const std::size_t close = pattern.find(']', s);
          if (close == std::string_view::npos) return fail("unclosed character class");
          // The first test covers "[[:]", where the byte before "]" is the opening colon itself.
          // Here k stays on the "[", so the bytes after it are read as ordinary members and the
          // class holds "[" and ":".
          if (close < s + 1 || pattern[close - 1] != ':') {
            set['['] = true;
            prev = '[';
          } else {
            // In "[[:alpha:]]" s is 3 and close is 9, so the name is the 5 bytes from offset 3.
            const ClassTest test = posix_class(pattern.substr(s, close - 1 - s));
            if (test == nullptr) return fail("unknown character class name");
            for (int b = 0; b < 256; ++b) {
              if (test(b)) set[static_cast<std::size_t>(b)] = true;
            }
            prev = -1;
            k = close;
          }
        } else {
          set[static_cast<std::size_t>(pc)] = true;
          prev = pc;
        }
        if (++k >= n) return fail("unclosed character class");
        if (pattern[k] == ']') break;
      }
      // Class tests see the raw text byte, not a folded one, so both cases must be in the set.
      // This has to happen before negation: "[!a]" without case must reject "a" and "A" alike.
      if (ci) {
        for (int b = 'a'; b <= 'z'; ++b) {
          const auto lo = static_cast<std::size_t>(b);
          const auto up = static_cast<std::size_t>(b - 'a' + 'A');
          set[lo] = set[up] = set[lo] || set[up];
        }
      }
      ByteClass bc{};
      for (std::size_t b = 0; b < 256; ++b) {
        // Negation is applied while packing, and "/" is left out either way, so neither "[/]" nor
        // "[!a]" can match a path separator. Byte b lands in word b / 64 at bit b % 64.
        if (set[b] != negated && b != '/') bc.bits[b >> 6] |= std::uint64_t{1} << (b & 63);
      }
      flush();
      g.tokens_.push_back({Op::Class, false, static_cast<std::uint32_t>(g.classes_.size()), 0});
      g.classes_.push_back(bc);
      i = k + 1;
    } else {
      add_literal(c);
      ++i;
    }
  }
  flush();
  g.classify();
  return g;
}

// Derives from the finished tokens everything matches needs to avoid the recursive search: the
// fixed head before the first star, the fixed tail after the last one, what may lie between them,
// and a special shape for the simplest patterns.
void Glob::classify() {
  min_length_ = 0;
  std::size_t stars = 0, first_star = tokens_.size(), last_star = 0;
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    const Token& t = tokens_[i];
    const bool optional_slash = i > 0 && tokens_[i - 1].zero_dirs;
    if (t.op == Op::Literal && !optional_slash) min_length_ += t.length;
    if (t.op == Op::Any || t.op == Op::Class) ++min_length_;
    if (t.op == Op::Star || t.op == Op::DoubleStar) {
      ++stars;
      first_star = std::min(first_star, i);
      last_star = i;
    }
  }
  auto width = [&](std::size_t from, std::size_t to) {
    std::size_t w = 0;
    for (std::size_t i = from; i < to; ++i) {
      // Every token other than a literal in these ranges is a "?" or a class, each exactly one
      // byte wide.
      w += tokens_[i].op == Op::Literal ? tokens_[i].length : 1;
    }
    return w;
  };
  if (stars == 0) {
    middle_ = Middle::NoStar;
    head_end_ = tail_begin_ = static_cast<std::uint32_t>(tokens_.size());
    tail_width_ = 0;
  } else {
    head_end_ = static_cast<std::uint32_t>(first_star);
    const Token& last = tokens_[last_star];
    // The optional "/" belongs to the star, not to the tail, since the tail is compared in a fixed
    // place at the end of the text.
    tail_begin_ = static_cast<std::uint32_t>(last_star + 1 + (last.zero_dirs ? 1 : 0));
    tail_width_ = static_cast<std::uint32_t>(width(tail_begin_, tokens_.size()));
    head_width_ = static_cast<std::uint32_t>(width(0, head_end_));
    if (stars > 1) {
      middle_ = Middle::Search;
      inner_offset_ = inner_length_ = 0;
      // Picks the longest literal that every match must contain between the outer stars. An
      // optional "/" is passed over because it may be missing, and nothing is picked when case is
      // ignored because the later search compares exact bytes. The first token visited is a star,
      // so i - 1 is never read at index 0.
      for (std::size_t i = head_end_; i < tail_begin_ && !case_insensitive_; ++i) {
        const Token& t = tokens_[i];
        if (t.op == Op::Literal && !tokens_[i - 1].zero_dirs && t.length > inner_length_) {
          inner_offset_ = t.offset;
          inner_length_ = t.length;
        }
      }
    } else if (last.op == Op::Star) {
      middle_ = Middle::Star;
    } else {
      middle_ = last.zero_dirs ? Middle::DirsOrEmpty : Middle::AnyText;
    }
  }
  required_suffix_.clear();
  if (!tokens_.empty() && tokens_.back().op == Op::Literal &&
      (middle_ == Middle::NoStar || tokens_.size() - 1 >= tail_begin_)) {
    required_suffix_ = literals_.substr(tokens_.back().offset, tokens_.back().length);
  }
  auto lit = [&](const Token& t) { return std::string_view(literals_).substr(t.offset, t.length); };
  shape_ = Shape::General;
  fixed_.clear();
  if (tokens_.empty()) {
    shape_ = Shape::Literal;
  } else if (tokens_.size() == 1 && tokens_[0].op == Op::Literal) {
    shape_ = Shape::Literal;
    fixed_ = lit(tokens_[0]);
  } else if (tokens_.size() == 2 && tokens_[0].op == Op::Star && tokens_[1].op == Op::Literal &&
             lit(tokens_[1]).find('/') == std::string_view::npos) {
    const std::string_view suffix = lit(tokens_[1]);
    // An extension is looked up by the text after the last dot, so the suffix may hold one dot
    // only. "*.rs" becomes Extension with "rs", while "*.tar.gz" and "*." stay Suffix.
    if (suffix.size() >= 2 && suffix[0] == '.' && suffix.find('.', 1) == std::string_view::npos) {
      shape_ = Shape::Extension;
      fixed_ = suffix.substr(1);
    } else {
      shape_ = Shape::Suffix;
      fixed_ = suffix;
    }
  } else if (tokens_.size() == 2 && tokens_[0].op == Op::Literal && tokens_[1].op == Op::Star) {
    shape_ = Shape::Prefix;
    fixed_ = lit(tokens_[0]);
  }
}

// Applied to text bytes only. The unsigned result matches the cast on the pattern side, so bytes
// of 0x80 and above compare equal whatever the sign of char.
unsigned char Glob::fold(char c) const {
  return static_cast<unsigned char>(case_insensitive_ ? ascii_lower(c) : c);
}

// Cheap tests run first: the special shapes, then the minimum length, then the fixed head and
// tail. With one star the part in between decides the result directly; only patterns with several
// stars reach match_from.
bool Glob::matches(std::string_view text) const {
  switch (shape_) {
    case Shape::Literal:
      return case_insensitive_ ? equals_folded(fixed_, text) : text == fixed_;
    case Shape::Extension:
    case Shape::Suffix:
      // These two shapes compare against literals_, which still has the leading dot that fixed_
      // lacks for Extension.
      return text.size() >= min_length_ &&
             ends_with_maybe_folded(text, literals_, case_insensitive_) &&
             text.find('/') >= text.size() - literals_.size();
    case Shape::Prefix:
      return starts_with_maybe_folded(text, fixed_, case_insensitive_) &&
             text.find('/', fixed_.size()) == std::string_view::npos;
    case Shape::General:
      break;
  }
  const std::size_t n = text.size();
  // This also keeps the head and tail from overlapping below and the width subtractions from going
  // under zero.
  if (n < min_length_) return false;
  if (middle_ == Middle::NoStar) return n == min_length_ && fixed_match(0, tokens_.size(), text, 0);
  if (!fixed_match(0, head_end_, text, 0)) return false;
  if (!fixed_match(tail_begin_, tokens_.size(), text, n - tail_width_)) return false;
  const std::size_t head_width = min_length_ - tail_width_;  // with one star, all fixed tokens
  switch (middle_) {
    case Middle::Star: {
      const std::string_view mid = text.substr(head_width, n - tail_width_ - head_width);
      return mid.find('/') == std::string_view::npos;
    }
    case Middle::AnyText:
      return true;
    case Middle::DirsOrEmpty: {
      const std::size_t mid_len = n - tail_width_ - head_width;
      return mid_len == 0 || text[head_width + mid_len - 1] == '/';
    }
    case Middle::Search:
      // A literal between the stars must occur between the fixed head and tail.
      if (inner_length_ != 0 &&
          text.substr(head_width_, n - tail_width_ - head_width_)
                  .find(std::string_view(literals_).substr(inner_offset_, inner_length_)) ==
              std::string_view::npos) {
        return false;
      }
      break;
    case Middle::NoStar:
      break;
  }
  return match_from(0, 0, text) == Outcome::Match;
}

// Compares tokens [from, to) at a fixed position without any bounds check. The caller must ensure
// that the text holds the full width of the range from `pos` on; matches does so through
// min_length_.
bool Glob::fixed_match(std::size_t from, std::size_t to, std::string_view text,
                       std::size_t pos) const {
  for (std::size_t ti = from; ti < to; ++ti) {
    const Token& tok = tokens_[ti];
    switch (tok.op) {
      case Op::Literal: {
        const char* want = literals_.data() + tok.offset;
        for (std::uint32_t k = 0; k < tok.length; ++k) {
          if (fold(text[pos + k]) != static_cast<unsigned char>(want[k])) return false;
        }
        pos += tok.length;
        break;
      }
      case Op::Any:
        if (text[pos++] == '/') return false;
        break;
      case Op::Class:
        if (!classes_[tok.offset].has(static_cast<unsigned char>(text[pos++]))) return false;
        break;
      case Op::Star:
      case Op::DoubleStar:
        return false;  // never within a fixed range
    }
  }
  return true;
}

// Matches the tokens from ti on against the whole rest of the text. Fixed tokens advance in the
// loop, and a star recurses with the tokens after it.
Glob::Outcome Glob::match_from(std::size_t ti, std::size_t pos, std::string_view text) const {
  const std::size_t n = text.size();
  for (; ti < tokens_.size(); ++ti) {
    const Token& tok = tokens_[ti];
    switch (tok.op) {
      case Op::Literal: {
        const char* want = literals_.data() + tok.offset;
        const std::size_t avail = n - pos;
        const std::size_t len = std::min<std::size_t>(tok.length, avail);
        for (std::size_t k = 0; k < len; ++k) {
          // The bytes that are present are compared before the length is judged. A mismatch may
          // still be cured by a later start, whereas a literal that agrees but runs past the end
          // cannot fit at any later start either.
          if (fold(text[pos + k]) != static_cast<unsigned char>(want[k])) return Outcome::NoMatch;
        }
        if (avail < tok.length) return Outcome::AbortAll;
        pos += tok.length;
        break;
      }
      case Op::Any:
        if (pos == n) return Outcome::AbortAll;
        if (text[pos] == '/') return Outcome::NoMatch;
        ++pos;
        break;
      case Op::Class:
        if (pos == n) return Outcome::AbortAll;
        if (!classes_[tok.offset].has(static_cast<unsigned char>(text[pos]))) {
          return Outcome::NoMatch;
        }
        ++pos;
        break;
      case Op::Star:
      case Op::DoubleStar: {
        const bool match_slash = tok.op == Op::DoubleStar;
        // "**/" may stand for no directory at all: skip it together with its "/".
        if (tok.zero_dirs && match_from(ti + 2, pos, text) == Outcome::Match) {
          return Outcome::Match;
        }
        if (ti + 1 == tokens_.size()) {
          // A final star takes the rest of the text at once, but a single one fails if a "/"
          // remains in it.
          if (!match_slash && text.find('/', pos) != std::string_view::npos) {
            return Outcome::AbortToDoubleStar;
          }
          return Outcome::Match;
        }
        const Token& next = tokens_[ti + 1];
        const bool next_is_literal = next.op == Op::Literal;
        const char next_byte = next_is_literal ? literals_[next.offset] : '\0';
        if (!match_slash && next_is_literal && next_byte == '/') {
          // A single star stops at the next "/", which the literal then consumes.
          const std::size_t slash = text.find('/', pos);
          if (slash == std::string_view::npos) return Outcome::AbortAll;
          pos = slash;
          // This leaves the switch, not the loop, so matching goes on with the literal at the
          // slash and needs no recursion: a single star has no other place to end.
          break;
        }
        for (;;) {
          if (pos == n) break;
          if (next_is_literal) {
            const auto want = static_cast<unsigned char>(next_byte);
            while (pos < n && (match_slash || text[pos] != '/') && fold(text[pos]) != want) ++pos;
            // The scan stopped at the end or, for a single star, at a "/" that it may not cross,
            // so this star has no candidate left.
            if (pos == n || fold(text[pos]) != want) return Outcome::AbortToDoubleStar;
          }
          const Outcome rest = match_from(ti + 1, pos, text);
          if (rest != Outcome::NoMatch) {
            // A single star passes every result but NoMatch up to its caller. A double star
            // ignores AbortToDoubleStar and goes on, because it can consume the "/" that stopped
            // the inner star.
            if (!match_slash || rest != Outcome::AbortToDoubleStar) return rest;
          } else if (!match_slash && text[pos] == '/') {
            return Outcome::AbortToDoubleStar;
          }
          ++pos;
        }
        // The text is used up, yet the token after the star still needs a byte.
        return Outcome::AbortAll;
      }
    }
  }
  return pos == n ? Outcome::Match : Outcome::NoMatch;
}

// ---------------------------------------------------------------------------------------
// GlobSet

void GlobSet::KeyTable::insert(std::string_view key, std::uint32_t index) {
  pending_.emplace_back(std::string(key), index);
}

// Turns the pending pairs into an open-addressed hash table with one slot per distinct key. The
// indices of a key are appended to the shared vector as one run, and the slot stores where it
// starts and how long it is. Earlier slots are replaced, so all inserts must come first.
void GlobSet::KeyTable::finish(std::vector<std::uint32_t>& indices) {
  if (pending_.empty()) return;
  // Group equal keys; the stable sort keeps each key's indices ascending.
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (i == 0 || pending_[i].first != pending_[i - 1].first) ++distinct;
  }
  std::size_t capacity = 8;
  while (capacity < distinct * 2) capacity *= 2;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  for (std::size_t i = 0; i < pending_.size();) {
    std::size_t j = i;
    const std::string& key = pending_[i].first;
    Slot s;
    s.hash = key_hash(key, folded_);
    s.key_offset = static_cast<std::uint32_t>(keys_.size());
    s.key_length = static_cast<std::uint32_t>(key.size());
    // One bit for each key length present, with 63 and above sharing the last. A lookup of a
    // length that no key has ends before hashing.
    length_bits_ |= std::uint64_t{1} << std::min<std::size_t>(key.size(), 63);
    keys_ += key;
    s.first = static_cast<std::uint32_t>(indices.size());
    while (j < pending_.size() && pending_[j].first == key) indices.push_back(pending_[j++].second);
    s.count = static_cast<std::uint32_t>(j - i);
    std::size_t at = s.hash & mask_;
    while (slots_[at].count != 0) at = (at + 1) & mask_;
    slots_[at] = s;
    i = j;
  }
  pending_.clear();
  pending_.shrink_to_fit();
}

// Probes from the hashed position until the key or an empty slot turns up. The length test also
// guards a table that finish left without slots, where probing would read out of range.
const GlobSet::KeyTable::Slot* GlobSet::KeyTable::find_slot(std::string_view key) const {
  if (((length_bits_ >> std::min<std::size_t>(key.size(), 63)) & 1U) == 0) return nullptr;
  const std::uint64_t h = key_hash(key, folded_);
  for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
    const Slot& s = slots_[at];
    if (s.count == 0) return nullptr;
    if (s.hash != h || s.key_length != key.size()) continue;
    const std::string_view stored = std::string_view(keys_).substr(s.key_offset, s.key_length);
    if (folded_ ? equals_folded(stored, key) : stored == key) return &s;
  }
}

std::int64_t GlobSet::KeyTable::find_last(std::string_view key,
                                          const std::vector<std::uint32_t>& indices) const {
  const Slot* s = find_slot(key);
  // The run is ascending, so its last entry is the highest glob index for the key.
  return s == nullptr ? -1 : static_cast<std::int64_t>(indices[s->first + s->count - 1]);
}

void GlobSet::KeyTable::find_all(std::string_view key, const std::vector<std::uint32_t>& indices,
                                 std::vector<std::size_t>& out) const {
  const Slot* s = find_slot(key);
  if (s == nullptr) return;
  for (std::uint32_t k = 0; k < s->count; ++k) out.push_back(indices[s->first + k]);
}

// Each glob goes into exactly one place. A hit in the literal and extension tables is already a
// full match; the tail tables and the two lists only yield candidates that Glob::matches must
// confirm.
GlobSet::GlobSet(std::vector<Glob> globs) : globs_(std::move(globs)) {
  for (std::size_t i = 0; i < globs_.size(); ++i) {
    const Glob& g = globs_[i];
    const auto idx = static_cast<std::uint32_t>(i);
    switch (g.shape()) {
      case Glob::Shape::Literal:
        (g.case_insensitive() ? literal_folded_ : literal_exact_).insert(g.literal(), idx);
        break;
      case Glob::Shape::Extension:
        (g.case_insensitive() ? ext_folded_ : ext_exact_).insert(g.literal(), idx);
        break;
      case Glob::Shape::Prefix:
        prefix_.push_back(idx);
        break;
      case Glob::Shape::Suffix:
      case Glob::Shape::General: {
        const std::string_view tail = g.required_suffix();
        if (tail.empty()) {
          general_.push_back(idx);
          break;
        }
        // Only the last kTailKey bytes serve as the key, and a shorter suffix is used whole. The
        // length is recorded so that lookups try just the key lengths in use.
        const std::size_t k = std::min(tail.size(), kTailKey);
        (g.case_insensitive() ? tail_folded_ : tail_exact_)
            .insert(tail.substr(tail.size() - k), idx);
        tail_key_lengths_ |= 1U << k;
        break;
      }
    }
  }
  tail_exact_.finish(indices_);
  tail_folded_.finish(indices_);
  literal_exact_.finish(indices_);
  literal_folded_.finish(indices_);
  ext_exact_.finish(indices_);
  ext_folded_.finish(indices_);
}

// The pointer leads into `indices` and stays valid only while that vector does not grow.
std::pair<const std::uint32_t*, std::size_t> GlobSet::KeyTable::find_run(
    std::string_view key, const std::vector<std::uint32_t>& indices) const {
  const Slot* s = find_slot(key);
  if (s == nullptr) return {nullptr, 0};
  return {indices.data() + s->first, s->count};
}

template <typename Visit>
void GlobSet::for_each_tail_run(std::string_view text, Visit&& visit) const {
  // Runs arrive by key length and table, not in index order, so the visitors must not assume an
  // order across runs.
  for (std::size_t k = 1; k <= kTailKey; ++k) {
    if ((tail_key_lengths_ & (1U << k)) == 0 || text.size() < k) continue;
    const std::string_view key = text.substr(text.size() - k);
    for (const KeyTable* table : {&tail_exact_, &tail_folded_}) {
      if (table->empty()) continue;
      const auto [run, count] = table->find_run(key, indices_);
      if (count != 0) visit(run, count);
    }
  }
}

namespace {

// The text after the last "." of a text without "/", if any.
std::optional<std::string_view> extension_of(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return std::nullopt;
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // "archive.tar.gz" gives "gz". A trailing dot gives an empty extension, which equals no stored
  // key because an Extension suffix has at least two bytes.
  return text.substr(dot + 1);
}

}  // namespace

// Returns the highest index that matches. The hash lookups come first because they need no further
// check, and a high index from them cuts the scans short.
std::optional<std::size_t> GlobSet::last_match(std::string_view text) const {
  std::int64_t best = -1;
  if (!literal_exact_.empty()) best = std::max(best, literal_exact_.find_last(text, indices_));
  if (!literal_folded_.empty()) best = std::max(best, literal_folded_.find_last(text, indices_));
  if (!ext_exact_.empty() || !ext_folded_.empty()) {
    if (const auto ext = extension_of(text)) {
      if (!ext_exact_.empty()) best = std::max(best, ext_exact_.find_last(*ext, indices_));
      if (!ext_folded_.empty()) best = std::max(best, ext_folded_.find_last(*ext, indices_));
    }
  }
  // Every run is ascending: scan it from its end and stop below the best index found so far.
  auto scan = [&](const std::uint32_t* run, std::size_t count) {
    for (std::size_t i = count; i-- > 0;) {
      // With best at 7 and a run of 2, 5 and 9, only 9 is tested; 5 could not improve the result,
      // nor could anything before it.
      if (static_cast<std::int64_t>(run[i]) <= best) return;
      if (globs_[run[i]].matches(text)) {
        best = run[i];
        return;
      }
    }
  };
  for_each_tail_run(text, scan);
  scan(prefix_.data(), prefix_.size());
  scan(general_.data(), general_.size());
  if (best < 0) return std::nullopt;
  return static_cast<std::size_t>(best);
}

bool GlobSet::is_match(std::string_view text) const { return last_match(text).has_value(); }

void GlobSet::matches(std::string_view text, std::vector<std::size_t>& out) const {
  // Earlier contents of `out` are dropped, while its capacity can be reused from call to call.
  out.clear();
  literal_exact_.find_all(text, indices_, out);
  literal_folded_.find_all(text, indices_, out);
  if (const auto ext = extension_of(text)) {
    ext_exact_.find_all(*ext, indices_, out);
    ext_folded_.find_all(*ext, indices_, out);
  }
  auto scan = [&](const std::uint32_t* run, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (globs_[run[i]].matches(text)) out.push_back(run[i]);
    }
  };
  for_each_tail_run(text, scan);
  scan(prefix_.data(), prefix_.size());
  scan(general_.data(), general_.size());
  // The sources are visited one after another, so the order is restored here. No index can appear
  // twice, as each glob is stored once under a single key or in a single list.
  std::sort(out.begin(), out.end());
}

std::vector<std::size_t> GlobSet::matches(std::string_view text) const {
  std::vector<std::size_t> out;
  matches(text, out);
  return out;
}

}  // namespace zorvid_core
