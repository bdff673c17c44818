/*
 * Checks the byte accounting of the recent-reindex cache: eviction in order of last use, the limit
 * on one entry, replacement, removal and the limit on the number of entries.
 */
#include "serve_state/recent_reindex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zorvid::serve {
namespace {

TEST(RecentReindexCacheTest, BudgetAndExactMatch) {
  RecentReindexCache cache;
  cache.max_total_bytes = 10;
  cache.max_entry_bytes = 10;
  auto bytes = [](std::size_t n) { return std::make_shared<const std::string>(n, 'x'); };
  recent_put(cache, "a", 0x80000001, bytes(4));
  recent_put(cache, "b", 0x80000002, bytes(4));
  EXPECT_EQ(recent_matching_overlay_id(cache, "a", "xxxx"), 0x80000001u);  // "a" now most recent
  EXPECT_FALSE(recent_matching_overlay_id(cache, "a", "xxx"));
  recent_put(cache, "c", 0x80000003, bytes(4));  // 12 bytes: "b" is evicted
  EXPECT_FALSE(cache.entries.contains("b"));
  EXPECT_EQ(cache.total_bytes, 8u);
  recent_put(cache, "big", 0x80000004, bytes(11));  // over the entry limit: not kept
  EXPECT_FALSE(cache.entries.contains("big"));
  recent_put(cache, "a", 0x80000005, bytes(2));  // replaces, with its size
  // The 4 bytes of "c" plus the 2 that "a" holds now; keeping the old 4 of "a" in the sum would
  // give 10.
  EXPECT_EQ(cache.total_bytes, 6u);
  recent_remove(cache, "a");
  EXPECT_EQ(cache.total_bytes, 4u);

  RecentReindexCache counted;
  // 4097 one-byte entries, one more than kRecentReindexEntries: the count drops "f0", the oldest,
  // while the byte budget of 64 MiB is far from reached.
  for (int i = 0; i <= 4096; ++i) {
    recent_put(counted, "f" + std::to_string(i), 0x80000000u | static_cast<std::uint32_t>(i),
               bytes(1));
  }
  EXPECT_EQ(counted.entries.size(), 4096u);
  EXPECT_FALSE(counted.entries.contains("f0"));
  EXPECT_EQ(counted.total_bytes, 4096u);
}

}  // namespace
}  // namespace zorvid::serve
