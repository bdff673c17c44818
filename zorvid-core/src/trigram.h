// trigram.h: turns the bytes of one text into trigrams and their per-file masks, and holds the
// binary-content test. Pure functions of the input bytes: no I/O, no shared state, no failure.
#pragma once

#include <cstdint>

namespace zorvid_core {

// The two masks of one trigram in one file. position_mask has bit (m & 7) set for each start
// offset m; follow_mask has one hashed bit per byte that follows an occurrence.
struct TrigramMasks {
  std::uint8_t position_mask = 0;
  std::uint8_t follow_mask = 0;
  friend bool operator==(const TrigramMasks&, const TrigramMasks&) = default;
};

}  // namespace zorvid_core
