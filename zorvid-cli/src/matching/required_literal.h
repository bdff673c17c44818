// required_literal.h: a literal that every match of a pattern contains, read from the same
// syntax tree the query planner reads. The matcher searches for it first (a vectorised literal
// search) and runs the regular-expression engine only on the lines that hold it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "index/regex_syntax.h"

namespace zorvid::matching {

struct RequiredLiteral {
  std::string text;               // UTF-8; lower case where case_insensitive
  bool case_insensitive = false;  // ASCII letters match either case (text is then ASCII)
  friend bool operator==(const RequiredLiteral&, const RequiredLiteral&) = default;
};

// The longest literal that every match of `pattern` (read with `options`) contains, or
// nullopt when there is none of at least `min_length` bytes, or the pattern does not parse.
// A literal never holds "\n", so it lies within one line of any text. Characters whose case
// variants are not all ASCII (k and s fold to U+212A and U+017F unless `no_unicode`; every
// case-folded non-ASCII letter) end a literal, as do non-ASCII characters under `no_unicode`.
std::optional<RequiredLiteral> required_literal(std::string_view pattern,
                                                const zorvid_core::regex_syntax::ParseOptions& options,
                                                bool no_unicode, std::size_t min_length = 3);

}  // namespace zorvid::matching
