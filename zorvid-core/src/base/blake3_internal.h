// blake3_internal.h: the chunk hashers behind Blake3Hasher, for blake3.cpp and its tests only
// (the tests compare the two forms).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zorvid_core {

namespace blake3_detail {

using ChainingValue = std::array<std::uint32_t, 8>;

// Hashes `out.size()` consecutive full 1024-byte chunks of `input`, numbered from `counter`,
// none of them the root, into their chaining values. All forms give the same values; a vector
// form returns false and does nothing when the CPU lacks its instructions. Exposed so that tests
// can compare the paths.
void hash_chunks_portable(const std::uint8_t* input, const ChainingValue& key,
                          std::uint64_t counter, std::uint32_t flags, std::span<ChainingValue> out);
bool hash_chunks_avx2(const std::uint8_t* input, const ChainingValue& key, std::uint64_t counter,
                      std::uint32_t flags, std::span<ChainingValue> out);
// The AVX-512 form (sixteen chunks at a time, the rest as by the AVX2 form); false when the CPU
// lacks AVX-512.
bool hash_chunks_avx512(const std::uint8_t* input, const ChainingValue& key,
                        std::uint64_t counter, std::uint32_t flags, std::span<ChainingValue> out);

}  // namespace blake3_detail

}  // namespace zorvid_core
