#include "base/blake3.h"
#include "base/blake3_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "testing/reference_data.h"

namespace zorvid_core {
namespace {

const std::filesystem::path kVectorsPath =
    zorvid_testing::reference_data_dir() / "blake3/test_vectors.json";

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The published inputs: byte i is i mod 251.
std::vector<std::uint8_t> vector_input(std::size_t len) {
  std::vector<std::uint8_t> input(len);
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

// Feeds the input in pieces whose sizes cycle through block and chunk boundaries, so that every
// path of the incremental hasher (buffered blocks, direct blocks, whole-chunk batches) meets
// inputs that start and stop at awkward offsets.
void update_in_pieces(Blake3Hasher& hasher, std::span<const std::uint8_t> input) {
  static const std::size_t kPieces[] = {1, 63, 64, 65, 1023, 1024, 1025, 8191, 8193, 17000};
  std::size_t pos = 0;
  for (std::size_t k = 0; pos < input.size(); ++k) {
    const std::size_t take = std::min(kPieces[k % std::size(kPieces)], input.size() - pos);
    hasher.update(input.subspan(pos, take));
    pos += take;
  }
}

class Blake3Vectors : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(kVectorsPath);
    if (!in) ZORVID_MISSING_REFERENCE_DATA("BLAKE3 test vectors not found at " << kVectorsPath);
    vectors_ = nlohmann::json::parse(in);
  }
  nlohmann::json vectors_;
};

TEST_F(Blake3Vectors, AllModesOneShotAndIncremental) {
  const std::string key_text = vectors_["key"];
  std::array<std::uint8_t, kBlake3KeyLen> key{};
  ASSERT_EQ(key_text.size(), key.size());
  std::copy(key_text.begin(), key_text.end(), key.begin());
  const std::string context = vectors_["context_string"];

  ASSERT_FALSE(vectors_["cases"].empty());
  for (const auto& c : vectors_["cases"]) {
    const std::size_t len = c["input_len"];
    SCOPED_TRACE("input_len " + std::to_string(len) + " via " +
                 std::string(blake3_implementation()));
    const auto input = vector_input(len);
    struct Mode {
      const char* name;
      Blake3Hasher hasher;
      std::string expected;
    };
    Mode modes[] = {
        {"hash", Blake3Hasher(), c["hash"]},
        {"keyed_hash", Blake3Hasher::keyed(key), c["keyed_hash"]},
        {"derive_key", Blake3Hasher::derive_key(context), c["derive_key"]},
    };
    for (Mode& mode : modes) {
      SCOPED_TRACE(mode.name);
      Blake3Hasher one_shot = mode.hasher;
      one_shot.update(input);
      std::vector<std::uint8_t> extended(mode.expected.size() / 2);
      one_shot.finalize(extended);
      EXPECT_EQ(hex(extended), mode.expected);
      EXPECT_EQ(hex(one_shot.finalize()), mode.expected.substr(0, 64));

      Blake3Hasher pieces = mode.hasher;
      update_in_pieces(pieces, input);
      EXPECT_EQ(hex(pieces.finalize()), mode.expected.substr(0, 64));
    }
    EXPECT_EQ(hex(blake3(input)), std::string(c["hash"]).substr(0, 64));
    // The node-by-node form that the batching tests below take as their oracle.
    EXPECT_EQ(hex(blake3_detail::reference_hash(input)), std::string(c["hash"]).substr(0, 64));
  }
}

// The published value for empty input, so that the plain hash is checked even where the
// vector file is absent.
TEST(Blake3, EmptyInput) {
  EXPECT_EQ(hex(blake3(std::string_view())),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Finalizing does not consume the hasher: input added afterwards continues the same stream.
TEST(Blake3, FinalizeThenContinue) {
  const auto input = vector_input(5000);
  Blake3Hasher hasher;
  hasher.update(std::span(input).first(3000));
  EXPECT_EQ(hasher.finalize(), blake3(std::span(input).first(3000)));
  hasher.update(std::span(input).subspan(3000));
  EXPECT_EQ(hasher.finalize(), blake3(input));
}

// Different piece sizes split the input into different batches of whole chunks and subtrees
// that start at different chunk numbers; the tree, and so the hash, must not change.
TEST(Blake3, PieceBoundariesDoNotChangeTheHash) {
  std::mt19937 rng(3);
  std::vector<std::uint8_t> input(300 * 1024 + 17);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng());
  const Blake3Hash expected = blake3(input);
  for (std::size_t piece : {1U, 1000U, 1024U, 1025U, 3 * 1024U, 8191U, 65536U, 100000U}) {
    SCOPED_TRACE(piece);
    Blake3Hasher hasher;
    // One odd byte first, so that the whole-chunk batches after it start unaligned.
    hasher.update(std::span(input).first(1));
    for (std::size_t pos = 1; pos < input.size(); pos += piece) {
      hasher.update(std::span(input).subspan(pos, std::min(piece, input.size() - pos)));
    }
    EXPECT_EQ(hex(hasher.finalize()), hex(expected));
  }
}

// A caller that says more input follows has every whole chunk hashed at once, even one that
// ends its piece; the hash must be that of the whole input for pieces that end on a chunk
// boundary, inside a chunk, and a last piece of one byte.
TEST(Blake3, UpdateBeforeMoreGivesTheSameHash) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> input(200 * 1024 + 1);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng());
  const Blake3Hash expected = blake3(input);
  for (std::size_t piece : {1024U, 32 * 1024U, 1000U, 65536U + 5, 3 * 1024U - 1}) {
    SCOPED_TRACE(piece);
    Blake3Hasher hasher;
    std::size_t pos = 0;
    for (; input.size() - pos > piece; pos += piece) {
      hasher.update_before_more(std::span(input).subspan(pos, piece));
    }
    hasher.update(std::span(input).subspan(pos));
    EXPECT_EQ(hex(hasher.finalize()), hex(expected));
  }
}

// The vectorised chunk paths against the portable one, for counters that cross the 32-bit
// boundary inside a group of lanes and chunk counts that leave a remainder for the narrower
// forms (35 = two groups of sixteen and three) or a padded group (27 = sixteen and eleven).
TEST(Blake3, VectorisedChunksMatchPortable) {
  using Form = bool (*)(const std::uint8_t*, const blake3_detail::ChainingValue&, std::uint64_t,
                        std::uint32_t, std::span<blake3_detail::ChainingValue>);
  const struct {
    const char* name;
    Form form;
  } forms[] = {{"avx2", blake3_detail::hash_chunks_avx2},
               {"avx512", blake3_detail::hash_chunks_avx512}};
  std::mt19937 rng(7);
  std::vector<std::uint8_t> input(35 * 1024);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng());
  const blake3_detail::ChainingValue key = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const auto& form : forms) {
    for (std::size_t chunks : {19U, 27U, 35U}) {
      for (std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{0xFFFFFFFC},
                                    std::uint64_t{0xFFFFFFF5}}) {
        SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(chunks) + " chunks from " +
                     std::to_string(counter));
        std::vector<blake3_detail::ChainingValue> portable(chunks);
        std::vector<blake3_detail::ChainingValue> vectorised(chunks);
        blake3_detail::hash_chunks_portable(input.data(), key, counter, 16, portable);
        if (!form.form(input.data(), key, counter, 16, vectorised)) {
          GTEST_SKIP() << "this CPU has no " << form.name;
        }
        EXPECT_EQ(vectorised, portable);
      }
    }
  }
}

// Runs the hasher with no form wider than `widest` while it lives.
class SimdLimit {
 public:
  explicit SimdLimit(blake3_detail::Simd widest) : previous_(blake3_detail::limit_simd(widest)) {}
  ~SimdLimit() { blake3_detail::limit_simd(previous_); }
  SimdLimit(const SimdLimit&) = delete;
  SimdLimit& operator=(const SimdLimit&) = delete;

 private:
  blake3_detail::Simd previous_;
};

// The hasher batches whole chunks, and the parents above them a level at a time, joining the
// subtrees already on its stack; the tree must come out as the node-by-node one. Chunk counts
// sit on either side of the sixteen- and eight-lane groups, of the 64-chunk batch and of powers
// of two, with one byte less (the last chunk short) and one byte more (a one-byte last chunk).
// Each input goes in whole, and in pieces whose ends drift across chunk boundaries: pieces cut
// at odd places, and pieces of a read loop that rereads a few bytes of each piece with the next
// one and hashes only the fresh bytes, announcing more input for all but the last.
TEST(Blake3, BatchedTreeMatchesTheNodeByNodeTree) {
  const struct {
    const char* name;
    blake3_detail::Simd simd;
  } forms[] = {{"portable", blake3_detail::Simd::Portable},
               {"avx2", blake3_detail::Simd::Avx2},
               {"avx512", blake3_detail::Simd::Avx512}};
  const std::string_view cpu = blake3_implementation();
  const std::size_t cpu_forms = cpu == "avx512" ? 3 : cpu == "avx2" ? 2 : 1;
  std::mt19937 rng(11);
  std::vector<std::uint8_t> bytes(1026 * 1024);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());

  using Feed = void (*)(Blake3Hasher&, std::span<const std::uint8_t>);
  const struct {
    const char* name;
    Feed feed;
  } feeds[] = {
      {"whole", [](Blake3Hasher& h, std::span<const std::uint8_t> in) { h.update(in); }},
      {"odd pieces",
       [](Blake3Hasher& h, std::span<const std::uint8_t> in) {
         static const std::size_t kPieces[] = {7, 1021, 5 * 1024 + 3, 333, 17 * 1024 - 1, 2049};
         for (std::size_t pos = 0, k = 0; pos < in.size(); ++k) {
           const std::size_t take = std::min(kPieces[k % std::size(kPieces)], in.size() - pos);
           h.update(in.subspan(pos, take));
           pos += take;
         }
       }},
      {"read loop",
       [](Blake3Hasher& h, std::span<const std::uint8_t> in) {
         constexpr std::size_t kPiece = 32 * 1024;
         std::size_t hashed = 0;
         for (std::size_t pos = 0, k = 0;; ++k) {
           const std::size_t end = std::min(pos + kPiece, in.size());
           const auto fresh = in.subspan(hashed, end - hashed);
           if (end < in.size()) {
             h.update_before_more(fresh);
           } else {
             h.update(fresh);
           }
           hashed = end;
           if (end == in.size()) break;
           pos = end - k % 6;
         }
       }},
  };

  for (std::size_t chunks :
       {1U, 2U, 3U, 15U, 16U, 17U, 31U, 32U, 33U, 64U, 65U, 1023U, 1024U, 1025U}) {
    for (std::size_t len : {chunks * 1024 - 1, chunks * 1024, chunks * 1024 + 1}) {
      const auto input = std::span<const std::uint8_t>(bytes).first(len);
      const Blake3Hash expected = blake3_detail::reference_hash(input);
      for (std::size_t f = 0; f < cpu_forms; ++f) {
        const SimdLimit limit(forms[f].simd);
        for (const auto& feed : feeds) {
          SCOPED_TRACE(std::to_string(len) + " bytes, " + forms[f].name + ", " + feed.name);
          Blake3Hasher hasher;
          feed.feed(hasher, input);
          EXPECT_EQ(hex(hasher.finalize()), hex(expected));
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvid_core
