// program.h: the interface of one compiled expression behind a SearchMatcher, for the
// matcher and the engines that implement it (regex_programs.h) only. A program is immutable
// after compilation; every search keeps its scratch space per thread, so one program may be
// searched from many threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/span.h"
#include "sys/app_error.h"

namespace zorvid::matching {

// A match as byte offsets [start, end).
using zorvid_core::Span;

namespace detail {

// One compiled expression behind a matcher. All searches see the whole text as context.
class Program {
 public:
  virtual ~Program() = default;
  // The leftmost-first match at or after `from`.
  virtual AppResult<std::optional<Span>> find(std::string_view text, std::size_t from) const = 0;
  // Whether the text holds a match; may stop at the earliest match.
  virtual AppResult<bool> matches(std::string_view text) const = 0;
  // Like find(), also filling `groups` (index 0 is the whole match; nullopt: did not take part).
  virtual AppResult<bool> captures(std::string_view text, std::size_t from,
                                   std::vector<std::optional<Span>>& groups) const = 0;
  // The index of a named group, or -1.
  virtual int group_index(std::string_view name) const = 0;
  virtual int group_count() const = 0;  // groups including group 0
};

}  // namespace detail
}  // namespace zorvid::matching
