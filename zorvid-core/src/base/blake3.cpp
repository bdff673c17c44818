// BLAKE3 splits its input into 1024-byte chunks, hashes each chunk by chaining the compression
// function over its 64-byte blocks, and merges chunk chaining values pairwise in a binary tree
// whose root node, compressed with the ROOT flag and an output block counter, yields as many
// output bytes as asked for. The incremental hasher keeps the chaining values of complete
// subtrees on a stack: after the k-th chunk, one merge per trailing zero bit of k. A chunk is
// only hashed once input beyond it arrives, because the last chunk of a one-chunk input is
// itself the root; until then its bytes wait in a buffer, so a chunk cut by the end of a piece
// is hashed whole, with the next piece's chunks, rather than block by block.
//
// Whole chunks are hashed straight from the caller's buffer. With AVX2, eight chunks go through
// the compression function together, one per 32-bit lane: the message words of the eight
// chunks are transposed so that each vector holds one word of every chunk, and the chaining
// values are transposed back at the end. With AVX-512, sixteen chunks go through together the
// same way, and the rotations are one instruction each. Parent nodes are hashed like chunks,
// a level of the tree at a time: a parent's block is its two children's chaining values.
#include "base/blake3.h"
#include "base/blake3_internal.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZORVID_BLAKE3_X86 1
#endif

namespace zorvid_core {
namespace {

using blake3_detail::ChainingValue;
using blake3_detail::Simd;

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

constexpr std::uint32_t kChunkStart = 1U << 0;
constexpr std::uint32_t kChunkEnd = 1U << 1;
constexpr std::uint32_t kParent = 1U << 2;
constexpr std::uint32_t kRoot = 1U << 3;
constexpr std::uint32_t kKeyedHash = 1U << 4;
constexpr std::uint32_t kDeriveKeyContext = 1U << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1U << 6;

constexpr ChainingValue kIv = {0x6A09E667U, 0xBB67AE85U, 0x3C6EF372U, 0xA54FF53AU,
                               0x510E527FU, 0x9B05688CU, 0x1F83D9ABU, 0x5BE0CD19U};

// Row r lists, for each message position, the word of the original block used in round r: the
// block is permuted by kPermutation between rounds.
constexpr std::array<std::array<std::uint8_t, 16>, 7> make_schedule() {
  constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                         1, 11, 12, 5,  9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i) schedule[r][i] = schedule[r - 1][kPermutation[i]];
  }
  return schedule;
}
constexpr auto kSchedule = make_schedule();

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  std::memcpy(p, &w, 4);
}

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

// The 16-word state after the seven rounds, before the output feed-forward.
void compress_rounds(const ChainingValue& cv, const std::uint32_t m[16], std::uint64_t counter,
                     std::uint32_t block_len, std::uint32_t flags, std::uint32_t v[16]) {
  for (int i = 0; i < 8; ++i) v[i] = cv[static_cast<std::size_t>(i)];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

void load_block(const std::uint8_t* block, std::uint32_t m[16]) {
  for (std::size_t i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
}

// Compresses one block into the chaining value in place.
void compress_in_place(ChainingValue& cv, const std::uint8_t* block, std::uint32_t block_len,
                       std::uint64_t counter, std::uint32_t flags) {
  std::uint32_t m[16];
  load_block(block, m);
  std::uint32_t v[16];
  compress_rounds(cv, m, counter, block_len, flags, v);
  for (std::size_t i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// The input of the last compression of a node, kept so that it can be compressed either to a
// chaining value or, as the root, into any number of output blocks.
struct Output {
  ChainingValue input_cv;
  std::uint32_t block[16];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  ChainingValue chaining_value() const {
    std::uint32_t v[16];
    compress_rounds(input_cv, block, counter, block_len, flags, v);
    ChainingValue cv;
    for (std::size_t i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
    return cv;
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_block = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::uint32_t v[16];
      compress_rounds(input_cv, block, output_block, block_len, flags | kRoot, v);
      std::uint8_t bytes[64];
      for (std::size_t i = 0; i < 8; ++i) {
        store32(bytes + 4 * i, v[i] ^ v[i + 8]);
        store32(bytes + 32 + 4 * i, v[i + 8] ^ input_cv[i]);
      }
      const std::size_t take = std::min<std::size_t>(64, out.size() - pos);
      std::memcpy(out.data() + pos, bytes, take);
      pos += take;
      ++output_block;
    }
  }
};

Output parent_output(const ChainingValue& left, const ChainingValue& right,
                     const ChainingValue& key, std::uint32_t flags) {
  Output out{key, {}, 0, kBlockLen, flags | kParent};
  for (std::size_t i = 0; i < 8; ++i) {
    out.block[i] = left[i];
    out.block[i + 8] = right[i];
  }
  return out;
}

ChainingValue words_of_key(std::span<const std::uint8_t, kBlake3KeyLen> key) {
  ChainingValue words;
  for (std::size_t i = 0; i < 8; ++i) words[i] = load32(key.data() + 4 * i);
  return words;
}

#if ZORVID_BLAKE3_X86

constexpr std::size_t kAvx2Lanes = 8;

__attribute__((target("avx2"))) inline __m256i rot16(__m256i x) {
  const __m256i shuffle = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2,
                                           3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return _mm256_shuffle_epi8(x, shuffle);
}

__attribute__((target("avx2"))) inline __m256i rot8(__m256i x) {
  const __m256i shuffle = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1,
                                           2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  return _mm256_shuffle_epi8(x, shuffle);
}

__attribute__((target("avx2"))) inline __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}

__attribute__((target("avx2"))) inline __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

__attribute__((target("avx2"))) inline void g8(__m256i* v, int a, int b, int c, int d, __m256i x,
                                               __m256i y) {
  v[a] = _mm256_add_epi32(_mm256_add_epi32(v[a], v[b]), x);
  v[d] = rot16(_mm256_xor_si256(v[d], v[a]));
  v[c] = _mm256_add_epi32(v[c], v[d]);
  v[b] = rot12(_mm256_xor_si256(v[b], v[c]));
  v[a] = _mm256_add_epi32(_mm256_add_epi32(v[a], v[b]), y);
  v[d] = rot8(_mm256_xor_si256(v[d], v[a]));
  v[c] = _mm256_add_epi32(v[c], v[d]);
  v[b] = rot7(_mm256_xor_si256(v[b], v[c]));
}

// Transposes an 8x8 matrix of 32-bit words held as eight row vectors.
__attribute__((target("avx2"))) inline void transpose8(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Hashes eight inputs of `blocks` full blocks each, one per lane. Lane j uses the counter
// `counter + j` when `increment_counter` (chunks) or `counter` alone (parent nodes).
__attribute__((target("avx2"))) void hash8_avx2(const std::uint8_t* const inputs[8],
                                                std::size_t blocks, const ChainingValue& key,
                                                std::uint64_t counter, bool increment_counter,
                                                std::uint32_t flags, std::uint32_t flags_start,
                                                std::uint32_t flags_end, ChainingValue* out) {
  __m256i h[8];
  for (std::size_t i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  alignas(32) std::uint32_t lo[8];
  alignas(32) std::uint32_t hi[8];
  for (std::size_t j = 0; j < kAvx2Lanes; ++j) {
    const std::uint64_t lane_counter = counter + (increment_counter ? j : 0);
    lo[j] = static_cast<std::uint32_t>(lane_counter);
    hi[j] = static_cast<std::uint32_t>(lane_counter >> 32);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));

  for (std::size_t block = 0; block < blocks; ++block) {
    __m256i m[16];
    for (std::size_t half = 0; half < 2; ++half) {
      for (std::size_t j = 0; j < kAvx2Lanes; ++j) {
        m[half * 8 + j] = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(inputs[j] + block * kBlockLen + half * 32));
      }
      transpose8(m + half * 8);
    }
    std::uint32_t block_flags = flags;
    if (block == 0) block_flags |= flags_start;
    if (block == blocks - 1) block_flags |= flags_end;
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(static_cast<int>(kIv[0])),
                     _mm256_set1_epi32(static_cast<int>(kIv[1])),
                     _mm256_set1_epi32(static_cast<int>(kIv[2])),
                     _mm256_set1_epi32(static_cast<int>(kIv[3])),
                     counter_lo,
                     counter_hi,
                     _mm256_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm256_set1_epi32(static_cast<int>(block_flags))};
    for (const auto& s : kSchedule) {
      g8(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g8(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g8(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g8(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g8(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g8(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g8(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g8(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (std::size_t i = 0; i < 8; ++i) h[i] = _mm256_xor_si256(v[i], v[i + 8]);
  }
  transpose8(h);
  for (std::size_t j = 0; j < kAvx2Lanes; ++j) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[j].data()), h[j]);
  }
}

constexpr std::size_t kAvx512Lanes = 16;

// GCC 12's AVX-512 intrinsics start their results from an undefined vector, which its
// -Wuninitialized takes for a read of an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The AVX-512 form of hash8_avx2 over sixteen lanes: the same rounds, with the rotations done
// by the rotate instruction.
__attribute__((target("avx512f"))) inline void g16(__m512i* v, int a, int b, int c, int d,
                                                   __m512i x, __m512i y) {
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), x);
  v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 16);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 12);
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), y);
  v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 8);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 7);
}

// Transposes a 16x16 matrix of 32-bit words held as sixteen row vectors: words and word pairs
// are interleaved within each 128-bit lane, then the 128-bit lanes of four rows at a time are
// moved into place.
__attribute__((target("avx512f"))) inline void transpose16(__m512i r[16]) {
  __m512i t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  // u[4g + c] holds, in its 128-bit lane k, word 4k + c of rows 4g..4g+3.
  __m512i u[16];
  for (int g = 0; g < 4; ++g) {
    u[4 * g] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  for (int c = 0; c < 4; ++c) {
    const __m512i x0 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x44);
    const __m512i x1 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xEE);
    const __m512i x2 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x44);
    const __m512i x3 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xEE);
    r[c] = _mm512_shuffle_i32x4(x0, x2, 0x88);
    r[4 + c] = _mm512_shuffle_i32x4(x0, x2, 0xDD);
    r[8 + c] = _mm512_shuffle_i32x4(x1, x3, 0x88);
    r[12 + c] = _mm512_shuffle_i32x4(x1, x3, 0xDD);
  }
}

// hash8_avx2 over sixteen inputs.
__attribute__((target("avx512f"))) void hash16_avx512(const std::uint8_t* const inputs[16],
                                                      std::size_t blocks,
                                                      const ChainingValue& key,
                                                      std::uint64_t counter,
                                                      bool increment_counter, std::uint32_t flags,
                                                      std::uint32_t flags_start,
                                                      std::uint32_t flags_end,
                                                      ChainingValue* out) {
  __m512i h[16];
  for (std::size_t i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(key[i]));
  alignas(64) std::uint32_t lo[kAvx512Lanes];
  alignas(64) std::uint32_t hi[kAvx512Lanes];
  for (std::size_t j = 0; j < kAvx512Lanes; ++j) {
    const std::uint64_t lane_counter = counter + (increment_counter ? j : 0);
    lo[j] = static_cast<std::uint32_t>(lane_counter);
    hi[j] = static_cast<std::uint32_t>(lane_counter >> 32);
  }
  const __m512i counter_lo = _mm512_load_si512(lo);
  const __m512i counter_hi = _mm512_load_si512(hi);

  for (std::size_t block = 0; block < blocks; ++block) {
    __m512i m[16];
    for (std::size_t j = 0; j < kAvx512Lanes; ++j) {
      m[j] = _mm512_loadu_si512(inputs[j] + block * kBlockLen);
    }
    transpose16(m);
    std::uint32_t block_flags = flags;
    if (block == 0) block_flags |= flags_start;
    if (block == blocks - 1) block_flags |= flags_end;
    __m512i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm512_set1_epi32(static_cast<int>(kIv[0])),
                     _mm512_set1_epi32(static_cast<int>(kIv[1])),
                     _mm512_set1_epi32(static_cast<int>(kIv[2])),
                     _mm512_set1_epi32(static_cast<int>(kIv[3])),
                     counter_lo,
                     counter_hi,
                     _mm512_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm512_set1_epi32(static_cast<int>(block_flags))};
    for (const auto& s : kSchedule) {
      g16(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g16(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g16(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g16(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g16(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g16(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g16(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g16(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (std::size_t i = 0; i < 8; ++i) h[i] = _mm512_xor_si512(v[i], v[i + 8]);
  }
  // Word i of every lane in h[i]: transposed (with eight rows of nothing) into the first eight
  // words of lane j's row.
  for (std::size_t i = 8; i < 16; ++i) h[i] = _mm512_setzero_si512();
  transpose16(h);
  for (std::size_t j = 0; j < kAvx512Lanes; ++j) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[j].data()), _mm512_castsi512_si256(h[j]));
  }
}

#pragma GCC diagnostic pop

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

bool cpu_has_avx512() {
  static const bool has = cpu_has_avx2() && __builtin_cpu_supports("avx512f") != 0;
  return has;
}

#endif  // ZORVID_BLAKE3_X86

// Hashes one input of `blocks` full blocks to its chaining value.
ChainingValue hash_one_portable(const std::uint8_t* input, std::size_t blocks,
                                const ChainingValue& key, std::uint64_t counter,
                                std::uint32_t flags, std::uint32_t flags_start,
                                std::uint32_t flags_end) {
  ChainingValue cv = key;
  for (std::size_t block = 0; block < blocks; ++block) {
    std::uint32_t block_flags = flags;
    if (block == 0) block_flags |= flags_start;
    if (block == blocks - 1) block_flags |= flags_end;
    compress_in_place(cv, input + block * kBlockLen, kBlockLen, counter, block_flags);
  }
  return cv;
}

// Hashes n inputs of `blocks` full blocks each into out[0..n). With AVX-512 they go sixteen at
// a time, then with AVX2 eight at a time; a last group short of the lanes is padded with
// repeats of its first input, since one wide pass costs less than the narrower ones.
void hash_many(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks,
               const ChainingValue& key, std::uint64_t counter, bool increment_counter,
               std::uint32_t flags, std::uint32_t flags_start, std::uint32_t flags_end,
               ChainingValue* out, Simd simd) {
  std::size_t i = 0;
#if ZORVID_BLAKE3_X86
  if (simd == Simd::Avx512) {
    // A last group of nine to fifteen is padded like the AVX2 one below.
    while (n - i > kAvx2Lanes) {
      const std::size_t lanes = std::min(kAvx512Lanes, n - i);
      const std::uint8_t* group[kAvx512Lanes];
      for (std::size_t j = 0; j < kAvx512Lanes; ++j) group[j] = inputs[i + (j < lanes ? j : 0)];
      ChainingValue cvs[kAvx512Lanes];
      hash16_avx512(group, blocks, key, counter + (increment_counter ? i : 0), increment_counter,
                    flags, flags_start, flags_end, cvs);
      std::copy_n(cvs, lanes, out + i);
      i += lanes;
    }
  }
  if (simd != Simd::Portable) {
    while (n - i >= 2) {
      const std::size_t lanes = std::min(kAvx2Lanes, n - i);
      const std::uint8_t* group[kAvx2Lanes];
      for (std::size_t j = 0; j < kAvx2Lanes; ++j) group[j] = inputs[i + (j < lanes ? j : 0)];
      ChainingValue cvs[kAvx2Lanes];
      hash8_avx2(group, blocks, key, counter + (increment_counter ? i : 0), increment_counter,
                 flags, flags_start, flags_end, cvs);
      std::copy_n(cvs, lanes, out + i);
      i += lanes;
    }
  }
#else
  (void)simd;
#endif
  for (; i < n; ++i) {
    out[i] = hash_one_portable(inputs[i], blocks, key, counter + (increment_counter ? i : 0), flags,
                               flags_start, flags_end);
  }
}

// The widest form this CPU runs.
Simd cpu_simd() {
#if ZORVID_BLAKE3_X86
  if (cpu_has_avx512()) return Simd::Avx512;
  if (cpu_has_avx2()) return Simd::Avx2;
#endif
  return Simd::Portable;
}

std::atomic<Simd> simd_limit{Simd::Avx512};

// The form Blake3Hasher uses: the CPU's widest, unless a test narrowed it.
Simd hasher_simd() { return std::min(cpu_simd(), simd_limit.load(std::memory_order_relaxed)); }

// The output of a chunk of `len` bytes (at most one chunk; zero only for empty input): all but
// its last block compressed, the last one (zero-padded) kept for the chunk's output.
Output chunk_output(const std::uint8_t* input, std::size_t len, std::uint64_t counter,
                    const ChainingValue& key, std::uint32_t flags) {
  const std::size_t blocks = len == 0 ? 1 : (len + kBlockLen - 1) / kBlockLen;
  ChainingValue cv = key;
  for (std::size_t block = 0; block + 1 < blocks; ++block) {
    compress_in_place(cv, input + block * kBlockLen, kBlockLen, counter,
                      flags | (block == 0 ? kChunkStart : 0));
  }
  const std::size_t last_len = len - (blocks - 1) * kBlockLen;
  std::uint8_t last[kBlockLen] = {};
  if (last_len > 0) std::memcpy(last, input + (blocks - 1) * kBlockLen, last_len);
  Output out{cv, {}, counter, static_cast<std::uint32_t>(last_len),
             flags | kChunkEnd | (blocks == 1 ? kChunkStart : 0)};
  load_block(last, out.block);
  return out;
}

// The output of the subtree over `len` bytes (at least one) from chunk `counter` on, built
// straight from the tree's definition, one node at a time: the left subtree holds the largest
// power of two of chunks that leaves at least one byte for the right.
Output subtree_output(const std::uint8_t* input, std::size_t len, std::uint64_t counter,
                      const ChainingValue& key, std::uint32_t flags) {
  if (len <= kChunkLen) return chunk_output(input, len, counter, key, flags);
  const std::size_t left_chunks = std::bit_floor((len - 1) / kChunkLen);
  const std::size_t left_len = left_chunks * kChunkLen;
  const ChainingValue left = subtree_output(input, left_len, counter, key, flags).chaining_value();
  const ChainingValue right =
      subtree_output(input + left_len, len - left_len, counter + left_chunks, key, flags)
          .chaining_value();
  return parent_output(left, right, key, flags);
}

void hash_chunks(const std::uint8_t* input, const ChainingValue& key, std::uint64_t counter,
                 std::uint32_t flags, std::span<ChainingValue> out, Simd simd) {
  constexpr std::size_t kGroup = 64;
  const std::uint8_t* inputs[kGroup];
  for (std::size_t done = 0; done < out.size(); done += kGroup) {
    const std::size_t n = std::min(kGroup, out.size() - done);
    for (std::size_t i = 0; i < n; ++i) inputs[i] = input + (done + i) * kChunkLen;
    hash_many(inputs, n, kChunkLen / kBlockLen, key, counter + done, true, flags, kChunkStart,
              kChunkEnd, out.data() + done, simd);
  }
}

}  // namespace

namespace blake3_detail {

void hash_chunks_portable(const std::uint8_t* input, const ChainingValue& key,
                          std::uint64_t counter, std::uint32_t flags,
                          std::span<ChainingValue> out) {
  hash_chunks(input, key, counter, flags, out, Simd::Portable);
}

bool hash_chunks_avx2(const std::uint8_t* input, const ChainingValue& key, std::uint64_t counter,
                      std::uint32_t flags, std::span<ChainingValue> out) {
  if (cpu_simd() == Simd::Portable) return false;
  hash_chunks(input, key, counter, flags, out, Simd::Avx2);
  return true;
}

bool hash_chunks_avx512(const std::uint8_t* input, const ChainingValue& key,
                        std::uint64_t counter, std::uint32_t flags, std::span<ChainingValue> out) {
  if (cpu_simd() != Simd::Avx512) return false;
  hash_chunks(input, key, counter, flags, out, Simd::Avx512);
  return true;
}

Blake3Hash reference_hash(std::span<const std::uint8_t> input) {
  // A whole output block, so that no compiler takes the copy of its last bytes for a write
  // past a 32-byte array.
  std::uint8_t block[kBlockLen];
  subtree_output(input.data(), input.size(), 0, kIv, 0).root_bytes(block);
  Blake3Hash hash;
  std::copy_n(block, hash.size(), hash.begin());
  return hash;
}

Simd limit_simd(Simd widest) { return simd_limit.exchange(widest); }

}  // namespace blake3_detail

Blake3Hasher::Blake3Hasher() : Blake3Hasher(kIv, 0) {}

Blake3Hasher::Blake3Hasher(const ChainingValue& key, std::uint32_t flags)
    : key_(key), flags_(flags) {}

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, kBlake3KeyLen> key) {
  return Blake3Hasher(words_of_key(key), kKeyedHash);
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  const Blake3Hash context_key = context_hasher.finalize();
  return Blake3Hasher(words_of_key(context_key), kDeriveKeyMaterial);
}

// Hashes n chunks (from chunk number chunks_ on, none of them the last of the input) and
// merges their chaining values into the stack. The merging goes level by level: at each level
// the nodes are paired off left to right, the stack's top joining the first node when that node
// is a right child, and all the level's parents are compressed together like chunks; a node
// left without a right sibling waits on the stack. Merging eagerly is safe because more input
// always follows a hashed chunk, so no parent made here is the root.
void Blake3Hasher::push_chunks(const std::uint8_t* const* chunks, std::size_t n) {
  const Simd simd = hasher_simd();
  ChainingValue leaves[kChunkBatch];
  ChainingValue parents[kChunkBatch / 2 + 1];
  hash_many(chunks, n, kChunkLen / kBlockLen, key_, chunks_, true, flags_, kChunkStart,
            kChunkEnd, leaves, simd);
  ChainingValue* level = leaves;  // the level's nodes, left to right
  ChainingValue* above = parents;
  std::size_t count = n;
  // Position of level[0] among the nodes of its level in the whole tree.
  std::uint64_t position = chunks_;
  chunks_ += n;
  // Nodes left over at the right end of a level, lowest level last: at most one per level
  // that starts with two nodes or more (seven for 64 chunks), and one for the single node
  // that ends the climb.
  ChainingValue leftover[16];
  static_assert(std::bit_width(kChunkBatch) + 1 <= std::size(leftover));
  std::size_t leftovers = 0;
  while (count > 0) {
    // A pair of neighbouring chaining values is, on a little-endian machine, already the
    // parent's 64-byte block; only the stack's top and its sibling are copied into one.
    static_assert(sizeof(ChainingValue) * 2 == kBlockLen);
    constexpr bool kLittle = std::endian::native == std::endian::little;
    std::uint8_t blocks[kLittle ? 1 : kChunkBatch / 2 + 1][kBlockLen];
    const std::uint8_t* inputs[kChunkBatch / 2 + 1];
    std::size_t pairs = 0;
    const auto copy_pair = [&](const ChainingValue& left, const ChainingValue& right) {
      std::uint8_t* block = blocks[kLittle ? 0 : pairs];
      for (std::size_t w = 0; w < 8; ++w) {
        store32(block + 4 * w, left[w]);
        store32(block + 32 + 4 * w, right[w]);
      }
      inputs[pairs++] = block;
    };
    std::size_t i = 0;
    if ((position & 1) != 0) {
      --cv_stack_len_;
      copy_pair(cv_stack_[cv_stack_len_], level[0]);
      i = 1;
    }
    for (; i + 1 < count; i += 2) {
      if constexpr (kLittle) {
        inputs[pairs++] = reinterpret_cast<const std::uint8_t*>(level) + i * sizeof(ChainingValue);
      } else {
        copy_pair(level[i], level[i + 1]);
      }
    }
    if (i < count) leftover[leftovers++] = level[i];
    if (pairs == 0) break;
    hash_many(inputs, pairs, 1, key_, 0, false, flags_ | kParent, 0, 0, above, simd);
    std::swap(level, above);
    count = pairs;
    position >>= 1;
  }
  while (leftovers > 0) cv_stack_[cv_stack_len_++] = leftover[--leftovers];
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> input) {
  return update(input, false);
}

Blake3Hasher& Blake3Hasher::update_before_more(std::span<const std::uint8_t> input) {
  return update(input, true);
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> input, bool more_follows) {
  const std::uint8_t* p = input.data();
  std::size_t len = input.size();
  if (len == 0) return *this;
  const std::uint8_t* chunks[kChunkBatch];
  std::size_t n = 0;
  if (buf_len_ > 0) {
    const std::size_t take = std::min(kChunkLen - buf_len_, len);
    std::memcpy(buf_.data() + buf_len_, p, take);
    buf_len_ = static_cast<std::uint16_t>(buf_len_ + take);
    p += take;
    len -= take;
    // A full chunk with nothing known to follow it may be the last: it waits.
    if (buf_len_ < kChunkLen || (len == 0 && !more_follows)) return *this;
    chunks[n++] = buf_.data();
  }
  while (true) {
    // Whole chunks straight from the input, all but one byte's worth unless more input is
    // known to follow.
    const std::size_t whole = (more_follows ? len : len - (len > 0 ? 1 : 0)) / kChunkLen;
    const std::size_t take = std::min(kChunkBatch - n, whole);
    for (std::size_t i = 0; i < take; ++i) chunks[n++] = p + i * kChunkLen;
    if (n == 0) break;
    push_chunks(chunks, n);
    buf_len_ = 0;
    p += take * kChunkLen;
    len -= take * kChunkLen;
    n = 0;
  }
  if (len > 0) std::memcpy(buf_.data(), p, len);
  buf_len_ = static_cast<std::uint16_t>(len);
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view input) {
  return update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()),
                                              input.size()));
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
  Output output = chunk_output(buf_.data(), buf_len_, chunks_, key_, flags_);
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    output = parent_output(cv_stack_[i - 1], output.chaining_value(), key_, flags_);
  }
  output.root_bytes(out);
}

Blake3Hash Blake3Hasher::finalize() const {
  Blake3Hash hash;
  finalize(hash);
  return hash;
}

Blake3Hash blake3(std::span<const std::uint8_t> input) {
  return Blake3Hasher().update(input).finalize();
}

Blake3Hash blake3(std::string_view input) { return Blake3Hasher().update(input).finalize(); }

std::string_view blake3_implementation() {
#if ZORVID_BLAKE3_X86
  if (cpu_has_avx512()) return "avx512";
  if (cpu_has_avx2()) return "avx2";
#endif
  return "portable";
}

}  // namespace zorvid_core
