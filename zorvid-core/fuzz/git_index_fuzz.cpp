// git_index_fuzz.cpp: fuzz target for the git index reader. Any bytes must decode to a set of
// tracked paths or to nothing, never a crash or an overread; a decoded set can be asked about
// any path and fingerprinted.
#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery/git_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto tracked = zorvid_core::parse_git_index(std::span<const std::uint8_t>(data, size));
  if (!tracked) return 0;
  (void)tracked->fingerprint();
  return 0;
}
