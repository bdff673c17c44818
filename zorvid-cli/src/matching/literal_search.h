// literal_search.h: finds plain literals, and ordered sets of them, in a buffer without a
// regular-expression engine, and counts newlines. The matcher uses it for patterns that are
// plain text; the file search uses count_newlines to number lines between hits.
//
// The search compares two rare bytes of every literal against 16 positions at a time and
// confirms each candidate with a full comparison, so a rare literal runs at memory speed.
// A LiteralSet is immutable after construction and may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvid::matching {

// The number of '\n' bytes in [data, data + size).
std::size_t count_newlines(const char* data, std::size_t size);

class LiteralSet {
 public:
  enum class Boundary { None, WordAscii, WordUnicode };

  // `needles`: at least one, none empty, tried in order at each position (leftmost-first).
  // With `ascii_case_insensitive` every needle must be ASCII and A-Z match a-z.
  // `sentinels` are non-ASCII texts found like needles (after them, exactly, without word
  // boundaries) so that one pass also reports where a text needs another matcher.
  LiteralSet(std::vector<std::string> needles, bool ascii_case_insensitive, Boundary boundary,
             std::vector<std::string> sentinels = {});

  // The leftmost match at or after `from`: at the leftmost position where some needle
  // matches (and, with a word boundary, has one on both ends), the first such needle.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text,
                                                          std::size_t from) const;

  // The first needle, in order, equal to the whole text (for whole-line matching).
  std::optional<std::size_t> equal_whole(std::string_view text) const;
  // Whether a hit of find() at `start` is a sentinel (sentinels are the only non-ASCII
  // needles of a set that has them).
  bool is_sentinel_at(std::string_view text, std::size_t start) const {
    return real_count_ < needles_.size() && static_cast<unsigned char>(text[start]) >= 0x80;
  }
  bool has_sentinels() const { return real_count_ < needles_.size(); }

  const std::vector<std::string>& needles() const { return needles_; }
  bool case_insensitive() const { return ci_; }

 private:
  // Public to the vector loops in the .cpp only.
 public:
  struct Fingerprint {
    std::size_t offset1 = 0;
    std::size_t offset2 = 0;
    unsigned char byte1 = 0;  // lowercased for case-insensitive needles
    unsigned char byte2 = 0;
    unsigned char fold1 = 0;  // 0x20 when byte1 is a letter and case is ignored
    unsigned char fold2 = 0;
  };

 private:
  std::optional<std::pair<std::size_t, std::size_t>> verify_at(std::string_view text,
                                                               std::size_t start) const;
  bool boundary_at(std::string_view text, std::size_t pos) const;
  // Vector loops: search from `pos` while whole blocks fit and leave `pos` where they stopped.
  template <bool kFold>
  std::optional<std::pair<std::size_t, std::size_t>> find_avx2(std::string_view text,
                                                               std::size_t& pos) const;
  template <bool kFold>
  std::optional<std::pair<std::size_t, std::size_t>> find_sse2(std::string_view text,
                                                               std::size_t& pos) const;

  std::vector<std::string> needles_;  // the needles, then the sentinels
  std::size_t real_count_ = 0;
  bool ci_ = false;
  Boundary boundary_ = Boundary::None;
  std::vector<Fingerprint> prints_;
  std::size_t reach_ = 0;  // the largest fingerprint offset
  bool avx2_ = false;
};

}  // namespace zorvid::matching
