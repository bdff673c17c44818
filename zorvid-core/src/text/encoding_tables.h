// encoding_tables.h: the WHATWG Encoding Standard's data compiled into the program, for the
// decoders in encoding*.cpp only. The tables were generated once from the Standard's
// encodings.json and index files and are immutable. A 0 entry in an index means the index
// has no code point for that pointer (no index maps a pointer to U+0000).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "text/encoding_list.h"

namespace zorvid_core::encoding_tables {

struct LabelEntry {
  std::string_view label;  // lower case
  Encoding encoding;
};

struct RangeStart {
  std::uint32_t pointer;
  char32_t code_point;
};

// Every label of every encoding, sorted by label for binary search.
extern const std::array<LabelEntry, 228> kLabels;

// The Standard's names, indexed by Encoding.
extern const std::array<std::string_view, kEncodingCount> kNames;

// The indexes of the single-byte encodings IBM866 to x-mac-cyrillic, in Encoding order:
// the code points of the bytes 80 to FF. ISO-8859-8-I shares ISO-8859-8's index.
inline constexpr std::size_t kFirstSingleByte = static_cast<std::size_t>(Encoding::Ibm866);
extern const std::array<std::array<char16_t, 128>, 28> kSingleByte;

// Multi-byte indexes, each holding the pointers from its first listed one on.
extern const std::array<char16_t, 23940> kGb18030;
inline constexpr std::uint32_t kBig5FirstPointer = 942;
extern const std::array<char32_t, 18840> kBig5;
extern const std::array<char16_t, 11104> kJis0208;
inline constexpr std::uint32_t kJis0212FirstPointer = 108;
extern const std::array<char16_t, 7103> kJis0212;
extern const std::array<char16_t, 23750> kEucKr;
// The gb18030 four-byte ranges: the start of each, ascending by pointer.
extern const std::array<RangeStart, 207> kGb18030Ranges;

}  // namespace zorvid_core::encoding_tables
