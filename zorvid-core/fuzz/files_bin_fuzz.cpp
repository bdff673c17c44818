// files_bin_fuzz.cpp: fuzz target for the readers of files.bin: the header check and the entry
// decoder. Any bytes must give entries or an IndexCorrupted value, never a crash or an
// overread; decoded entries have dense ids in file order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "index/ondisk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto body = zorvid_core::ondisk::file_table_body(bytes);
  if (!body) return 0;
  const auto entries = zorvid_core::ondisk::decode_file_entries(*body);
  if (!entries) return 0;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if ((*entries)[i].file_id != i) std::abort();
  }
  return 0;
}
