// Candidate positions come from two bytes per needle, chosen as the rarest bytes of the needle
// by a frequency table of source text; each 16-byte block is compared at both offsets at once
// (SSE2, part of every x86-64), or each 32-byte block where the CPU has AVX2. The bytes of a
// case-insensitive letter are compared after OR-ing in 0x20, which maps exactly the upper and
// the lower case of that letter onto the lower case. Every candidate is confirmed by a full
// comparison of the needle.
#include "matching/literal_search.h"

#include <algorithm>
#include <cstring>

#include "matching/unicode_classes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvid::matching {
namespace {

// Relative byte frequency in source text (0 = rare, 255 = very common), log-scaled.
constexpr unsigned char kByteRank[256] = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   87,  155, 0,   1,   0,   0,   0,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    //
    202, 22,  68,  123, 1,   1,   58,  57,  148, 148, 145, 33,  140, 96,  100, 117,  //
    129, 119, 102, 88,  72,  112, 71,  69,  76,  110, 85,  114, 79,  67,  77,  1,    //
    47,  138, 110, 143, 120, 154, 117, 114, 92,  142, 61,  105, 143, 120, 146, 147,  //
    139, 60,  142, 162, 145, 111, 97,  59,  121, 94,  53,  50,  76,  49,  1,   184,  //
    1,   154, 114, 158, 152, 180, 147, 124, 138, 164, 46,  141, 148, 129, 167, 158,  //
    148, 62,  157, 170, 171, 138, 112, 103, 117, 128, 71,  69,  50,  69,  1,   0,    //
    1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   0,   0,   0,   0,   0,   0,    //
    0,   0,   0,   0,   0,   0,   0,   1,   0,   1,   0,   0,   0,   1,   1,   1,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   1,   0,   0,   1,   1,   1,   1,    //
    1,   1,   1,   1,   0,   0,   0,   0,   0,   0,   0,   0,   1,   1,   1,   1,    //
    0,   0,   1,   1,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   1,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    //
    0,   1,   1,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    //
    1,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    //
};

// OR-ing 0x20 moves A-Z onto a-z and leaves a-z alone. The neighbours stay outside the range: '@'
// becomes '`', just below 'a', and '[' becomes '{', just above 'z'. Bytes from 0x80 up keep their
// high bit and fail too.
bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Tests the range first, because a bare OR would also change bytes that are not letters, such as
// '[' into '{'.
unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

unsigned rank(unsigned char c, bool ci) {
  if (ci && is_ascii_letter(c)) {
    // A folded comparison stops at both cases of a letter, so the letter counts as being as common
    // as the more frequent of the two.
    return std::max(kByteRank[c | 0x20], kByteRank[c & ~0x20 & 0xFF]);
  }
  return kByteRank[c];
}

// Folds both sides, so neither has to be in lower case beforehand. The caller must make sure that
// both hold n bytes.
bool equal_folded(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

#if defined(__x86_64__)
namespace {

// Takes i by reference and leaves it at the first byte not counted, with fewer than 32 bytes left,
// so the caller can go on from there. It may run only after have_avx2() has said yes.
__attribute__((target("avx2"))) std::size_t count_newlines_avx2(const char* data, std::size_t size,
                                                                std::size_t& i) {
  std::size_t total = 0;
  const __m256i newline = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  while (i + 32 <= size) {
    // Each byte lane gains at most 1 per block, so 255 blocks are the most it can hold; one more
    // could wrap it to 0.
    const std::size_t blocks = std::min<std::size_t>((size - i) / 32, 255);
    __m256i acc = zero;
    for (std::size_t b = 0; b < blocks; ++b, i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
      // An equal byte compares to 0xFF, which is -1, so subtracting the result adds 1 to that
      // lane.
      acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(v, newline));
    }
    // The sum of differences against zero adds up each group of 8 lanes into a 64-bit number, at
    // most 8 * 255 = 2040, and the four groups are then added.
    const __m256i sums = _mm256_sad_epu8(acc, zero);
    total += static_cast<std::size_t>(_mm256_extract_epi64(sums, 0)) +
             static_cast<std::size_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<std::size_t>(_mm256_extract_epi64(sums, 2)) +
             static_cast<std::size_t>(_mm256_extract_epi64(sums, 3));
  }
  return total;
}

bool have_avx2() {
  // The static is initialised once, even with several threads, so later calls just read the stored
  // answer.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

}  // namespace
#endif

// The stages share i and each continues where the one before stopped, so no byte is counted twice.
// With AVX2 and 310 bytes, the wide loop takes 288, the 16-byte loop 16 and the last loop the
// remaining 6.
std::size_t count_newlines(const char* data, std::size_t size) {
  std::size_t total = 0;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (size >= 256 && have_avx2()) total += count_newlines_avx2(data, size, i);
#endif
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= size) {
    // Byte lanes count up to 255 before they are summed with psadbw.
    const std::size_t blocks = std::min<std::size_t>((size - i) / 16, 255);
    __m128i acc = zero;
    for (std::size_t b = 0; b < blocks; ++b, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, newline));
    }
    const __m128i sums = _mm_sad_epu8(acc, zero);
    // The two 8-lane sums lie in the low and the high half of the register; the shift by 8 bytes
    // brings the second one down.
    total += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < size; ++i) total += data[i] == '\n' ? 1 : 0;
  return total;
}

LiteralSet::LiteralSet(std::vector<std::string> needles, bool ascii_case_insensitive,
                       Boundary boundary, std::vector<std::string> sentinels)
    : needles_(std::move(needles)), ci_(ascii_case_insensitive), boundary_(boundary) {
  // Taken before the sentinels are appended, so an index below real_count_ means a real needle.
  // verify_at() and equal_whole() rely on this order.
  real_count_ = needles_.size();
  for (std::string& sentinel : sentinels) needles_.push_back(std::move(sentinel));
  for (const std::string& needle : needles_) {
    Fingerprint print;
    const auto* bytes = reinterpret_cast<const unsigned char*>(needle.data());
    std::size_t best = 0;
    for (std::size_t i = 1; i < needle.size(); ++i) {
      // The strict comparison keeps the earliest position when ranks tie.
      if (rank(bytes[i], ci_) < rank(bytes[best], ci_)) best = i;
    }
    std::size_t second = best;
    for (std::size_t i = 0; i < needle.size(); ++i) {
      if (i == best) continue;
      const bool same = ci_ ? lower(bytes[i]) == lower(bytes[best]) : bytes[i] == bytes[best];
      // While second equals best, nothing has been chosen yet and the first other position is
      // taken whatever its byte. Later ones must be rarer and differ from the best byte, as a
      // repeat filters less. For "aaa" this gives offsets 0 and 1; a one-byte needle keeps 0 for
      // both.
      if (second == best || (!same && rank(bytes[i], ci_) < rank(bytes[second], ci_))) second = i;
    }
    print.offset1 = std::min(best, second);
    print.offset2 = std::max(best, second);
    auto setup = [this](unsigned char c, unsigned char& byte, unsigned char& fold) {
      // Where the byte is no letter the fold mask is 0, so the OR in the search loops changes
      // nothing and the comparison stays exact.
      const bool fold_it = ci_ && is_ascii_letter(c);
      byte = fold_it ? lower(c) : c;
      fold = fold_it ? 0x20 : 0;
    };
    setup(bytes[print.offset1], print.byte1, print.fold1);
    setup(bytes[print.offset2], print.byte2, print.fold2);
    // Holds the largest offset over all needles, sentinels included. The block loops use it to
    // keep their furthest load inside the text.
    reach_ = std::max(reach_, print.offset2);
    prints_.push_back(print);
  }
#if defined(__x86_64__)
  avx2_ = have_avx2();
#endif
}

// A position is a boundary when exactly one of its sides is a word character. A side where no
// character can be read counts as a non-word one. In "xfoo" position 1 has word characters on both
// sides, so "foo" has no boundary there.
bool LiteralSet::boundary_at(std::string_view text, std::size_t pos) const {
  const bool unicode = boundary_ == Boundary::WordUnicode;
  char32_t cp = 0;
  const bool before = char_before(text.data(), text.size(), pos, cp) && is_word_char(cp, unicode);
  const bool after = char_at(text.data(), text.size(), pos, cp) && is_word_char(cp, unicode);
  return before != after;
}

std::optional<std::pair<std::size_t, std::size_t>> LiteralSet::verify_at(std::string_view text,
                                                                         std::size_t start) const {
  // Needles are tried in list order and the first that fits wins, not the longest: with "ab"
  // before "abc", the text "abc" gives an end of 2.
  for (std::size_t i = 0; i < needles_.size(); ++i) {
    const std::string& needle = needles_[i];
    // Compares with the bytes left, so the comparison below cannot read past the text. The
    // subtraction is unsigned and needs start to be at most the text size.
    if (needle.size() > text.size() - start) continue;
    const char* at = text.data() + start;
    // Folding touches A-Z only, so it leaves the non-ASCII sentinels exact.
    const bool equal = ci_ ? equal_folded(at, needle.data(), needle.size())
                           : std::memcmp(at, needle.data(), needle.size()) == 0;
    if (!equal) continue;
    const std::size_t end = start + needle.size();
    // Sentinels skip the boundary test. A real needle that fails it does not end the search, since
    // a later needle may still fit at the same start.
    if (i < real_count_ && boundary_ != Boundary::None &&
        (!boundary_at(text, start) || !boundary_at(text, end))) {
      continue;
    }
    return std::make_pair(start, end);
  }
  return std::nullopt;
}

#if defined(__x86_64__)
namespace {

// The AVX2 loop over `n` fingerprints (kN > 0: exactly kN, kept in registers).
template <bool kFold, std::size_t kN, typename Print, typename Verify>
__attribute__((target("avx2"))) std::optional<std::pair<std::size_t, std::size_t>> avx2_loop(
    const char* data, std::size_t size, std::size_t reach, const Print* prints, std::size_t n,
    std::size_t& pos, const Verify& verify) {
  constexpr std::size_t kMax = kN > 0 ? kN : 32;
  const std::size_t count = kN > 0 ? kN : std::min(n, kMax);
  __m256i v1[kMax], v2[kMax], m1[kMax], m2[kMax];
  std::size_t o1[kMax], o2[kMax];
  for (std::size_t k = 0; k < count; ++k) {
    v1[k] = _mm256_set1_epi8(static_cast<char>(prints[k].byte1));
    v2[k] = _mm256_set1_epi8(static_cast<char>(prints[k].byte2));
    m1[k] = _mm256_set1_epi8(static_cast<char>(prints[k].fold1));
    m2[k] = _mm256_set1_epi8(static_cast<char>(prints[k].fold2));
    o1[k] = prints[k].offset1;
    o2[k] = prints[k].offset2;
  }
  // The furthest load begins at pos + reach and spans 32 bytes, so this bound keeps it inside the
  // text. With size 40 and reach 5, the block at 0 runs (37 bytes) and the one at 32 does not.
  while (pos + reach + 32 <= size) {
    unsigned mask = 0;
    for (std::size_t k = 0; k < count; ++k) {
      // Loading at the offset of the chosen byte lines the results up: bit j of the mask stands
      // for a needle starting at pos + j, whichever needle set it.
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos + o1[k]));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos + o2[k]));
      if constexpr (kFold) {
        a = _mm256_or_si256(a, m1[k]);
        b = _mm256_or_si256(b, m2[k]);
      }
      mask |= static_cast<unsigned>(_mm256_movemask_epi8(
          _mm256_and_si256(_mm256_cmpeq_epi8(a, v1[k]), _mm256_cmpeq_epi8(b, v2[k]))));
    }
    // The lowest bit is taken first and cleared after a failed check, so candidates are tried from
    // left to right and the first confirmed one is the leftmost.
    while (mask != 0) {
      const auto hit = verify(pos + static_cast<std::size_t>(__builtin_ctz(mask)));
      if (hit) return hit;
      mask &= mask - 1;
    }
    pos += 32;
  }
  return std::nullopt;
}

}  // namespace

// The AVX2 loop: 32 positions per step. Needs the CPU check done in the constructor.
template <bool kFold>
std::optional<std::pair<std::size_t, std::size_t>> LiteralSet::find_avx2(std::string_view text,
                                                                         std::size_t& pos) const {
  const auto verify = [&](std::size_t start) { return verify_at(text, start); };
  const char* data = text.data();
  const std::size_t size = text.size();
  // One to three needles get a loop with a count fixed at compile time; the argument 0 selects the
  // loop that reads the count at run time. All of them leave pos at the first start not yet
  // tested.
  switch (prints_.size()) {
    case 1:
      return avx2_loop<kFold, 1>(data, size, reach_, prints_.data(), 1, pos, verify);
    case 2:
      return avx2_loop<kFold, 2>(data, size, reach_, prints_.data(), 2, pos, verify);
    case 3:
      return avx2_loop<kFold, 3>(data, size, reach_, prints_.data(), 3, pos, verify);
    default:
      return avx2_loop<kFold, 0>(data, size, reach_, prints_.data(), prints_.size(), pos, verify);
  }
}
#endif

#if defined(__SSE2__)
template <bool kFold>
std::optional<std::pair<std::size_t, std::size_t>> LiteralSet::find_sse2(std::string_view text,
                                                                         std::size_t& pos) const {
  const char* data = text.data();
  const std::size_t size = text.size();
  // Same bound as in the wider loop with 16-byte blocks, so it can still cover part of what that
  // loop left over.
  while (pos + reach_ + 16 <= size) {
    unsigned mask = 0;
    for (const Fingerprint& f : prints_) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + f.offset1));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + f.offset2));
      if constexpr (kFold) {
        a = _mm_or_si128(a, _mm_set1_epi8(static_cast<char>(f.fold1)));
        b = _mm_or_si128(b, _mm_set1_epi8(static_cast<char>(f.fold2)));
      }
      mask |= static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(static_cast<char>(f.byte1))),
                        _mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(f.byte2))))));
    }
    while (mask != 0) {
      const auto hit = verify_at(text, pos + static_cast<std::size_t>(__builtin_ctz(mask)));
      if (hit) return hit;
      mask &= mask - 1;
    }
    pos += 16;
  }
  return std::nullopt;
}
#endif

std::optional<std::pair<std::size_t, std::size_t>> LiteralSet::find(std::string_view text,
                                                                    std::size_t from) const {
  std::size_t pos = from;
  // Must come first, because verify_at() subtracts the start from the size. A start equal to the
  // size passes and simply finds nothing.
  if (pos > text.size()) return std::nullopt;
#if defined(__x86_64__)
  if (avx2_) {
    // A miss has moved pos past the starts already ruled out, and the next stage resumes there.
    // With 100 bytes and reach 7, AVX2 stops at 64, SSE2 takes it to 80, and the loop at the end
    // tests 80 to 99.
    const auto hit = ci_ ? find_avx2<true>(text, pos) : find_avx2<false>(text, pos);
    if (hit) return hit;
  }
#endif
#if defined(__SSE2__)
  {
    const auto hit = ci_ ? find_sse2<true>(text, pos) : find_sse2<false>(text, pos);
    if (hit) return hit;
  }
#endif
  // Tests the remaining starts one by one. It also does the whole search when the text is too
  // short for a block or SSE2 is not compiled in.
  for (; pos < text.size(); ++pos) {
    const auto hit = verify_at(text, pos);
    if (hit) return hit;
  }
  return std::nullopt;
}

// Returns the index of the first real needle equal to the whole text. Sentinels are left out and
// the boundary setting plays no part.
std::optional<std::size_t> LiteralSet::equal_whole(std::string_view text) const {
  for (std::size_t i = 0; i < real_count_; ++i) {
    const std::string& needle = needles_[i];
    if (needle.size() != text.size()) continue;
    if (ci_ ? equal_folded(text.data(), needle.data(), needle.size()) : text == needle) return i;
  }
  return std::nullopt;
}

}  // namespace zorvid::matching
