// regex_syntax.h: our own reader of the linear-time engine's pattern syntax. The engine's
// installed headers offer no syntax tree, yet the query planner needs one and the matcher must
// refuse what the engine refuses (plus patterns nested deeper than kNestLimit). parse() accepts
// exactly the engine's default (Perl-like) syntax and builds a tree whose nodes live in one
// arena, so neither building, walking nor destroying a tree recurses with the pattern's depth.
// to_pattern() writes a tree back as a pattern the engine reads with the same meaning.
// Everything here is a pure function; a Syntax is immutable once built and may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace zorvid_core::regex_syntax {

// Deepest tree the parser builds: groups, repetitions, alternations and concatenations each
// add a level, so a pattern of 250 nested groups around one literal is accepted.
inline constexpr int kNestLimit = 250;
// Largest count of a counted repetition; nested counted repetitions whose counts multiply to
// more than this are refused too, as the engine refuses them.
inline constexpr int kMaxRepeat = 1000;

// The engine options that change how a pattern reads. They are the flags in force at the
// start of the pattern; inline groups such as "(?i)" change them from there on.
struct ParseOptions {
  bool case_insensitive = false;
  bool multi_line = false;  // ^ and $ match at line boundaries
  bool dot_nl = false;      // . matches \n
};

using NodeId = std::uint32_t;

enum class NodeKind : std::uint8_t {
  Empty,        // matches the empty text
  Literal,      // a run of characters matched exactly
  Class,        // one character (or byte) out of a set
  Assertion,    // an empty-width test
  Repetition,   // one child repeated min..max times
  Capture,      // one child in a capture group
  Concat,       // children in order
  Alternation,  // any one of the children
};

enum class AssertionKind : std::uint8_t {
  BeginLine,
  EndLine,
  BeginText,
  EndText,
  WordBoundary,
  NotWordBoundary,
};

enum class ClassItemKind : std::uint8_t {
  Range,    // lo..hi, both included
  Perl,     // \d \s \w (name is "d", "s" or "w")
  Posix,    // [:alpha:] (name is "alpha")
  Unicode,  // \p{Greek} or \pL (name is "Greek", "L" or "Any")
};

struct ClassItem {
  ClassItemKind kind = ClassItemKind::Range;
  char32_t lo = 0;
  char32_t hi = 0;
  bool negated = false;  // \D, [:^alpha:], \P{..}, \p{^..}: the complement of the named set
  std::string name;
  friend bool operator==(const ClassItem&, const ClassItem&) = default;
};

enum class ClassKind : std::uint8_t {
  Set,           // the union of items, complemented when negated
  AnyChar,       // . with dot_nl
  AnyCharNotNL,  // . without dot_nl
  AnyByte,       // \C
};

struct CharClass {
  ClassKind kind = ClassKind::Set;
  bool negated = false;
  // Case-insensitive matching was in force: the engine adds every case variant of the
  // items. A literal character with case variants read under (?i) becomes such a class.
  bool fold_case = false;
  std::vector<ClassItem> items;
  friend bool operator==(const CharClass&, const CharClass&) = default;
};

struct Node {
  NodeKind kind = NodeKind::Empty;
  std::u32string literal;  // Literal: the characters (may hold surrogates from \x{D800})
  CharClass char_class;    // Class
  AssertionKind assertion = AssertionKind::BeginText;  // Assertion
  int min = 0;                                         // Repetition
  int max = -1;                                        // Repetition: -1 means no upper bound
  bool greedy = true;                                  // Repetition
  int capture_index = 0;     // Capture: 1-based, in order of the opening parentheses
  std::string capture_name;  // Capture: empty when unnamed
  std::vector<NodeId> children;
  int height = 0;          // nesting levels below and including this node
  int repeat_product = 1;  // largest product of repetition counts on a path into this node
};

// A parsed pattern: the nodes and the root. Node ids index nodes(); nodes that the parser
// merged into others stay in the arena but are not reachable from the root.
class Syntax {
 public:
  NodeId root() const { return root_; }
  const Node& node(NodeId id) const { return nodes_[id]; }
  const std::vector<Node>& nodes() const { return nodes_; }
  int capture_count() const { return capture_count_; }

 private:
  friend class Parser;
  std::vector<Node> nodes_;
  NodeId root_ = 0;
  int capture_count_ = 0;
};

struct ParseError {
  std::string message;     // what is wrong, e.g. "missing ) to close the group"
  std::size_t offset = 0;  // byte offset in the pattern where it was found
  // "missing ) to close the group at offset 1": the message and where.
  std::string display() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Reads a pattern of the engine's default syntax (UTF-8). Fails with the first problem found,
// for every pattern the engine refuses as syntax, and for trees deeper than kNestLimit.
Expected<Syntax, ParseError> parse(std::string_view pattern, const ParseOptions& options = {});

// Writes a tree as a pattern that the engine, compiled with `target` options, reads with the
// same meaning (matches and capture groups). Flags are spelt out where `target` differs from
// what a node needs, e.g. "(?i:a)" for a case-folded a under case-sensitive options.
std::string to_pattern(const Syntax& syntax, const ParseOptions& target = {});

// Whether the engine's case folding relates `c` to some other character (simple case
// folding orbits of Unicode). ASCII letters have variants; 'k' and 's' also have non-ASCII
// ones (U+212A KELVIN SIGN, U+017F LATIN SMALL LETTER LONG S).
bool has_case_variants(char32_t c);

// The characters the engine's case folding makes equal to `c` (its simple case folding
// orbit), `c` included, ascending: {'K', 'k', U+212A} for 'k'; {c} alone for a character
// without case variants.
std::vector<char32_t> case_variants(char32_t c);

// Whether `name` may follow \p or \P (a general category, a script, or "Any").
bool is_unicode_class_name(std::string_view name);

}  // namespace zorvid_core::regex_syntax
