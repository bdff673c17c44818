/*
 * Checks the trigram extractor, the binary test and the mask table with GoogleTest, partly by
 * literal expected values and partly against a slow model. show turns an entry into readable text,
 * and rows sorts those strings so that expected lists do not depend on insertion order.
 * reference_masks applies the mask rule directly, and the random test holds the extractor to it.
 * Both sides call the same follow_bit, so the hash itself is pinned only by the literal bits in
 * the FollowBit test and the case table.
 */
#include "index/trigram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorvid_core {
namespace {

std::uint32_t tri(std::string_view s) {
  // Each char passes through uint8_t first: where char is signed, a byte such as 0xC3 is negative.
  // The caller must supply at least three bytes.
  return (std::uint32_t{static_cast<std::uint8_t>(s[0])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(s[1])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(s[2])};
}

// "abc 01/00": a trigram, its position mask and its follow mask in hex.
std::string show(std::uint32_t t, TrigramMasks m) {
  char buf[64];
  std::string name;
  for (int shift : {16, 8, 0}) {
    const auto c = static_cast<unsigned char>((t >> shift) & 0xFF);
    // The range starts at 0x21, so a space inside a trigram is escaped as \x20 and the only plain
    // space in the result stands before the masks.
    if (c >= 0x21 && c < 0x7F) {
      name += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      name += buf;
    }
  }
  std::snprintf(buf, sizeof buf, " %02X/%02X", m.position_mask, m.follow_mask);
  return name + buf;
}

std::vector<std::string> rows(const TrigramMaskTable& table) {
  std::vector<std::string> out;
  for (const TrigramMaskEntry& e : table) out.push_back(show(e.trigram, e.masks));
  // Expected lists must be written in byte order, capitals before lowercase: "bcD 02/00" comes
  // before "bcd 02/00".
  std::sort(out.begin(), out.end());
  return out;
}

// The rule as written, one offset at a time, over a node-based map.
std::unordered_map<std::uint32_t, TrigramMasks> reference_masks(std::string_view text) {
  std::unordered_map<std::uint32_t, TrigramMasks> out;
  auto lower = [](unsigned char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  };
  // Adding to m rather than subtracting from size() avoids unsigned wraparound, so texts under
  // three bytes run no iteration.
  for (std::size_t m = 0; m + 3 <= text.size(); ++m) {
    std::string raw(text.substr(m, 3));
    std::string low = raw;
    for (char& ch : low) ch = static_cast<char>(lower(static_cast<unsigned char>(ch)));
    const auto bit = static_cast<std::uint8_t>(1U << (m % 8));
    TrigramMasks& r = out[tri(raw)];
    r.position_mask |= bit;
    // Without capitals in raw this is the same entry as r. Setting the position bit twice is
    // harmless, and the entry collects both follow bits: in "abcD", 'D' gives 0x80 and its
    // lowercase 0x20, so abc ends with A0.
    TrigramMasks& l = out[tri(low)];
    l.position_mask |= bit;
    if (m + 3 < text.size()) {
      const auto c = static_cast<unsigned char>(text[m + 3]);
      out[tri(raw)].follow_mask |= follow_bit(c);
      out[tri(low)].follow_mask |= follow_bit(lower(c));
    }
  }
  return out;
}

TEST(FollowBit, SpecifiedBytes) {
  struct Case {
    char c;
    std::uint8_t bit;
  };
  // For 'a', 0x61 * 0x9E has the low byte 0xDE, whose top three bits are 6, hence 1 << 6 = 0x40.
  const Case cases[] = {{'a', 0x40}, {'b', 0x08},  {'c', 0x01}, {'d', 0x20}, {'D', 0x80},
                        {'e', 0x04}, {'\n', 0x02}, {' ', 0x40}, {'_', 0x20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    EXPECT_EQ(follow_bit(static_cast<std::uint8_t>(c.c)), c.bit);
  }
  // Each bit is picked by exactly 32 byte values: the follow mask spreads evenly.
  int counts[8] = {};
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint8_t bit = follow_bit(static_cast<std::uint8_t>(b));
    for (int i = 0; i < 8; ++i) counts[i] += (bit >> i) & 1;
  }
  // 0x9E is twice an odd number, so the 256 products hit each even low byte twice; 16 even values
  // share the same top three bits, which makes 32.
  for (int count : counts) EXPECT_EQ(count, 32);
}

TEST(ExtractMergedMasks, MaskTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // In "xyzxyzxyzabc", xyz starts at 0, 3 and 6, giving 0x01 | 0x08 | 0x40 = 49; its followers x,
  // x and a give 0x01 | 0x40 = 41.
  const Case cases[] = {
      {"empty", "", {}},
      {"one byte", "a", {}},
      {"two bytes", "ab", {}},
      {"last trigram has no follower", "abc", {"abc 01/00"}},
      {"follower d", "abcd", {"abc 01/20", "bcd 02/00"}},
      {"capital follower folds into the raw entry",
       "abcD",
       {"abc 01/A0", "bcD 02/00", "bcd 02/00"}},
      {"capital trigram", "ABCd", {"ABC 01/20", "BCd 02/00", "abc 01/20", "bcd 02/00"}},
      {"ten a: offsets 0..7, follower a up to offset 6", std::string(10, 'a'), {"aaa FF/40"}},
      {"offset 9 sets bit 1 like offset 1",
       "xyzxyzxyzabc",
       {"abc 02/00", "xyz 49/41", "yza 80/08", "yzx 12/20", "zab 01/01", "zxy 24/04"}},
      {"bytes from 0x80 never fold",
       "\xC3\x80"
       "BC",
       {"\\x80BC 02/00", "\\x80bc 02/00", "\\xC3\\x80B 01/04", "\\xC3\\x80b 01/01"}},
  };
  TrigramMaskTable reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows(trigram::extract_merged_masks(c.text)), c.expected);
    trigram::extract_merged_masks(c.text, reused);
    EXPECT_EQ(rows(reused), c.expected);
  }
}

TEST(Extract, DistinctInFirstOccurrenceOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint32_t> expected;
  };
  // These lists are compared unsorted, so the order of first occurrence is part of the check.
  const Case cases[] = {
      {"empty", "", {}},
      {"two bytes", "ab", {}},
      {"repeat listed once", "abcabc", {tri("abc"), tri("bca"), tri("cab")}},
      {"no lowercasing", "ABcab", {tri("ABc"), tri("Bca"), tri("cab")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trigram::extract(c.text), c.expected);
  }
}

TEST(IsBinary, LooksAtTheFirst8192BytesOnly) {
  auto with_nul_at = [](std::size_t offset, std::size_t size) {
    std::string s(size, 'x');
    s[offset] = '\0';
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    bool binary;
  };
  // The size 9000 leaves room for a NUL at offset 8192, the first byte past the probed range.
  const Case cases[] = {
      {"empty", "", false},
      {"text", "int main() {}\n", false},
      {"NUL first byte", std::string(1, '\0'), true},
      {"NUL at 8191", with_nul_at(8191, 9000), true},
      {"first NUL at 8192", with_nul_at(8192, 9000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trigram::is_binary(c.text), c.binary);
  }
}

// The fast extractor against the rule applied offset by offset, over texts that mix capitals,
// bytes from 0x80 up and long repeats, reusing one table so that stale entries would show. At
// 6500 random bytes the table grows while the lowercased entries are added.
TEST(ExtractMergedMasks, MatchesReferenceOnRandomTexts) {
  struct Alphabet {
    const char* name;
    std::string bytes;
  };
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  // The characters @ [ ` { sit just outside the two letter ranges, so a fold that is off by one at
  // either end changes the result.
  const Alphabet alphabets[] = {
      {"lowercase code", "abcdefghij_ (){};\n"},
      {"mixed case", "aAbBcCzZ@[`{ \n"},
      {"all bytes", all_bytes},
  };
  std::mt19937 rng(12345);
  TrigramMaskTable table;
  for (const Alphabet& a : alphabets) {
    // Length 3 reaches only the final offset without a follower, 4 adds one single step, and 17
    // has 14 offsets with a follower: one unrolled block of 8 and 6 single steps.
    for (std::size_t length : {3U, 4U, 17U, 100U, 5000U, 6500U, 70000U}) {
      SCOPED_TRACE(std::string(a.name) + " length " + std::to_string(length));
      std::string text(length, ' ');
      std::uniform_int_distribution<std::size_t> pick(0, a.bytes.size() - 1);
      for (char& c : text) c = a.bytes[pick(rng)];
      const auto expected = reference_masks(text);
      trigram::extract_merged_masks(text, table);
      // Equal sizes, together with finding every expected trigram below, rule out surplus entries.
      ASSERT_EQ(table.size(), expected.size());
      for (const auto& [t, masks] : expected) {
        const TrigramMasks* got = table.find(t);
        ASSERT_NE(got, nullptr) << show(t, masks);
        ASSERT_EQ(show(t, *got), show(t, masks));
      }
    }
  }
}

TEST(TrigramMaskTable, IterationKeepsInsertionOrderAcrossGrowthAndClear) {
  TrigramMaskTable table;
  std::vector<std::uint32_t> inserted;
  for (std::uint32_t i = 0; i < 50000; ++i) {
    const std::uint32_t t = (i * 2654435761U) & 0xFFFFFFU;
    // The lookup must precede operator[], which creates the entry. The mask is derived from the
    // key so that the loop below can tell whether masks moved with their keys during growth.
    if (table.find(t) == nullptr) inserted.push_back(t);
    table[t].position_mask = static_cast<std::uint8_t>(t);
  }
  std::vector<std::uint32_t> seen;
  for (const TrigramMaskEntry& e : table) {
    seen.push_back(e.trigram);
    EXPECT_EQ(e.masks.position_mask, static_cast<std::uint8_t>(e.trigram));
  }
  EXPECT_EQ(seen, inserted);

  // With 50000 entries the table is more than an eighth full, so this clear refills all slots at
  // once instead of one by one.
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.find(inserted.front()), nullptr);
  EXPECT_EQ(table.find(inserted.back()), nullptr);
  table[7].follow_mask = 1;
  EXPECT_EQ(table.size(), 1U);
  EXPECT_EQ((*table.begin()).trigram, 7U);
}

}  // namespace
}  // namespace zorvid_core
