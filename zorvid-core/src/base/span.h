// span.h: a match's place in a text, as the matcher reports it, the per-file search and the
// server pass it on and the printer shows it. A plain value.
#pragma once

#include <cstdint>

namespace zorvid_core {

// A match as byte offsets [start, end) into the searched text.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

}  // namespace zorvid_core
