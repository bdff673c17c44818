// pattern_translate.h: rewrites a pattern of zorvid's regular-expression syntax into the text
// that one of the two engines compiles, and recognises patterns that are plain literals.
//
// The rewrite is lexical: it follows escapes, bracket classes and group openings, and changes
// only what the engines spell differently: named groups "(?<name>" for the linear-time
// engine, and in Unicode mode \w, \d, \s (and their negations) as explicit Unicode classes and,
// for the backtracking engine, \b and \B as look-around over those classes. It can also drop
// every assertion (^, $, \A, \z, \b, \B), which yields an expression that matches wherever the
// original can, used to scan whole buffers for candidate lines.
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
  bool unicode_classes = true;   // spell \w, \d, \s (and \b for Backtracking) as Unicode
  bool drop_assertions = false;  // replace every assertion by an empty group
};

struct Translation {
  std::string text;
  bool has_word_boundary = false;  // \b or \B outside a class
  bool has_assertion = false;      // any of ^ $ \A \z \Z \b \B outside a class
  int max_depth = 0;               // deepest group nesting
};

Translation translate_pattern(std::string_view pattern, const TranslateOptions& options);

// When the pattern is one literal or a top-level alternation of non-empty literals (plain
// characters and escaped ASCII punctuation only), the literals in order; else nullopt.
std::optional<std::vector<std::string>> literal_alternatives(std::string_view pattern);

// A rewrite of a backtracking-engine pattern into the linear-time engine's syntax that
// matches everything the pattern matches (look-around removed, atomic groups made plain);
// nullopt when the pattern uses a construct the rewrite cannot express (back-references,
// possessive quantifiers, conditionals, comments, verbose mode).
std::optional<std::string> relax_for_prefilter(std::string_view pattern);

}  // namespace zorvid::matching
