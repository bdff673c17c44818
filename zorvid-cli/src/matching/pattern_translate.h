// pattern_translate.h: rewrites a pattern of zorvid's regular-expression syntax into the text
// that one of the two engines compiles, and recognises patterns that are plain literals.
//
// The rewrite is lexical: it follows escapes, bracket classes and group openings. In Unicode
// mode it spells \w, \d, \s (and their negations) as explicit Unicode classes and, for the
// backtracking engine, \b and \B as look-around over those classes; the flag u, which neither
// engine knows, only scopes that spelling and is removed; named groups "(?<name>" (which
// relaxed backtracking patterns may carry) become "(?P<name>" for the linear-time engine. It
// can also fold case itself, ASCII letters only: letters in a case-insensitive scope (the
// starting state, changed by (?i) and (?-i), whose i is removed) are spelt as both cases and
// bracket classes gain the other case of their ASCII letters, so that an engine compiled
// case-sensitively folds no other letter (U+212A KELVIN SIGN stays apart from "k"). It
// can also drop every assertion (^, $, \A, \z, \b, \B), which yields an expression that matches
// wherever the original can, used to scan whole buffers for candidate lines. Syntax errors are
// left to the engines (and to regex_syntax, which checks linear-time patterns beforehand).
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvid::matching {

enum class Dialect { Linear, Backtracking };

struct TranslateOptions {
  Dialect dialect = Dialect::Linear;
  bool unicode_classes = true;    // spell \w, \d, \s (and \b for Backtracking) as Unicode
  bool drop_assertions = false;   // replace every assertion by an empty group
  bool ascii_case_only = false;   // fold case in the text itself, ASCII letters only
  bool case_insensitive = false;  // with ascii_case_only: the case-insensitive starting state
};

struct Translation {
  std::string text;
  bool has_word_boundary = false;  // \b or \B outside a class
  bool has_assertion = false;      // any of ^ $ \A \z \Z \b \B outside a class
};

Translation translate_pattern(std::string_view pattern, const TranslateOptions& options);

// When the pattern is one literal or a top-level alternation of non-empty literals (plain
// characters and escaped ASCII punctuation only), the literals in order; else nullopt.
std::optional<std::vector<std::string>> literal_alternatives(std::string_view pattern);

}  // namespace zorvid::matching
