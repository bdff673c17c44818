// ondisk.h: byte layout of a published index, its encoders and the files.bin decoders.
#pragma once

#include <cstdint>

#include "trigram.h"

namespace zorvid_core {

// One posting of index.bin: a file id and the trigram's masks in that file.
struct PostingEntry {
  std::uint32_t file_id = 0;
  TrigramMasks masks;
  friend bool operator==(const PostingEntry&, const PostingEntry&) = default;
};

// One record of lookup.bin.
struct LookupEntry {
  std::uint32_t trigram = 0;
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  friend bool operator==(const LookupEntry&, const LookupEntry&) = default;
};

}  // namespace zorvid_core
