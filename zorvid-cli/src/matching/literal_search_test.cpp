#include "matching/literal_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace zorvid::matching {
namespace {

// The vector loops count in blocks of 16 and 32 bytes with byte-wide counters that are summed
// every 255 blocks: every size and offset around those edges must agree with a plain count.
TEST(CountNewlines, AgreesWithPlainCount) {
  std::mt19937 rng(3);
  std::string text(300000, 'x');
  for (char& c : text) c = (rng() % 3 == 0) ? '\n' : 'a';
  std::string all_newlines(255 * 32 * 2 + 77, '\n');
  for (const std::string* t : {&text, &all_newlines}) {
    for (std::size_t offset : {0u, 1u, 15u, 31u}) {
      for (std::size_t size :
           {0u, 1u, 16u, 31u, 32u, 33u, 255u, 256u, 257u, 8159u, 8160u, 8161u, 16321u, 100000u}) {
        if (offset + size > t->size()) continue;
        SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(size));
        const char* p = t->data() + offset;
        EXPECT_EQ(count_newlines(p, size), static_cast<std::size_t>(std::count(p, p + size, '\n')));
      }
    }
  }
}

TEST(LiteralSet, FindsAcrossBlockEdges) {
  // Needles placed at every offset around the 16- and 32-byte steps, and at the very end.
  for (std::size_t at = 0; at < 80; ++at) {
    SCOPED_TRACE(at);
    std::string text(at, '.');
    text += "needle";
    LiteralSet set({"needle"}, false, LiteralSet::Boundary::None);
    const auto hit = set.find(text, 0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->first, at);
    EXPECT_FALSE(set.find(text, at + 1));
    text += std::string(70, '.');
    EXPECT_EQ(set.find(text, 0)->first, at);
  }
}

}  // namespace
}  // namespace zorvid::matching
