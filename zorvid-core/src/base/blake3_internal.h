// blake3_internal.h: the chunk hashers behind Blake3Hasher, for blake3.cpp and its tests only
// (the tests compare the two forms).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zorvid_core {

namespace blake3_detail {

using ChainingValue = std::array<std::uint32_t, 8>;

// The forms of the compression function, narrowest first.
enum class Simd { Portable, Avx2, Avx512 };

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

// The plain hash built node by node from the tree's definition, with the portable compression
// function: slow, and shaped unlike Blake3Hasher's chunk stack, which tests check against it.
// (The result is a Blake3Hash.)
std::array<std::uint8_t, 32> reference_hash(std::span<const std::uint8_t> input);

// Makes Blake3Hasher use no form wider than `widest` (the CPU may narrow it further), so that
// tests run the hasher's batching with each form; returns the previous limit.
Simd limit_simd(Simd widest);

}  // namespace blake3_detail

}  // namespace zorvid_core
