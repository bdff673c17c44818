// encoding_tables.h: the WHATWG Encoding Standard's data compiled into the program, for the
// decoders in encoding*.cpp only. The tables were generated once from the Standard's
// encodings.json and index files; they are immutable.
#pragma once

#include <array>
#include <string_view>

#include "encoding.h"

namespace zorvid_core::encoding_tables {

struct LabelEntry {
  std::string_view label;  // lower case
  Encoding encoding;
};

// Every label of every encoding, sorted by label for binary search.
extern const std::array<LabelEntry, 228> kLabels;

// The Standard's names, indexed by Encoding.
extern const std::array<std::string_view, kEncodingCount> kNames;

}  // namespace zorvid_core::encoding_tables
