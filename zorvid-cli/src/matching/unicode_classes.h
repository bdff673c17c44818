// unicode_classes.h: the Unicode meanings of \w, \d and \s (word characters are Alphabetic,
// marks, decimal digits, connector punctuation and the join controls; \d is Nd; \s is
// White_Space) as code-point range tables, and their text as regular-expression class items.
// The linear-time engine's own \w, \d, \s and \b are ASCII-only, so the matcher spells them
// out with these tables. The tables are built once on first use and are then read-only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorvid::matching {

struct RangeTable {
  std::vector<std::pair<char32_t, char32_t>> ranges;  // sorted, disjoint, inclusive

  bool contains(char32_t cp) const;
  // Every scalar value (surrogates excluded) not in the table.
  RangeTable complement() const;
  // "\x{30}-\x{39}\x{41}-..." for use inside a bracket class.
  std::string class_items() const;
};

const RangeTable& word_table();
const RangeTable& digit_table();
const RangeTable& space_table();

// Whether the code point is a word character in Unicode mode (ASCII mode: [0-9A-Za-z_]).
bool is_word_char(char32_t cp, bool unicode);

// Decodes the character that starts at `pos` (or ends just before `pos` for the _before form).
// Returns false at the text's edge; an invalid sequence decodes as U+FFFD.
bool char_at(const char* data, std::size_t size, std::size_t pos, char32_t& cp);
bool char_before(const char* data, std::size_t size, std::size_t pos, char32_t& cp);

}  // namespace zorvid::matching
