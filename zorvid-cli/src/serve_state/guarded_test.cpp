#include "serve_state/guarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>

#include "serve_state/lru_map.h"

namespace zorvid::serve {
namespace {

TEST(RwGuarded, WriterThatFailsPoisonsTheLock) {
  RwGuarded<int> value("value", 1);
  try {
    auto guard = value.write();
    *guard = 2;
    throw std::runtime_error("half done");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(value.read(), LockPoisoned);
  EXPECT_THROW(value.write(), LockPoisoned);
  EXPECT_EQ(*value.write_ignoring_poison(), 2);
}

TEST(RwGuarded, ReaderThatFailsDoesNotPoison) {
  RwGuarded<int> value("value", 1);
  try {
    auto guard = value.read();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*value.read(), 1);
}

// Every way to a write guard counts, whether or not the value was changed through it; reads
// never do.
TEST(RwGuarded, ReadGuardSeesTheWritesSoFar) {
  RwGuarded<int> value("value", 1);
  struct Step {
    const char* name;
    std::function<void()> act;
    std::uint64_t writes;
  };
  const Step steps[] = {
      {"fresh", [] {}, 0},
      {"read", [&] { (void)*value.read(); }, 0},
      {"write", [&] { *value.write() = 2; }, 1},
      {"write without a change", [&] { (void)value.write(); }, 2},
      {"write ignoring poison", [&] { *value.write_ignoring_poison() = 3; }, 3},
      {"failed write", [&] {
         try {
           auto guard = value.write();
           throw std::runtime_error("half done");
         } catch (const std::runtime_error&) {
         }
       }, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    if (value.poisoned()) {
      EXPECT_THROW(value.read(), LockPoisoned);
      EXPECT_EQ(step.writes, 4u);
      continue;
    }
    EXPECT_EQ(value.read().writes(), step.writes);
  }
}

TEST(MutexGuarded, FailedHolderPoisons) {
  MutexGuarded<int> value("value", 0);
  try {
    auto guard = value.lock();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(value.lock(), LockPoisoned);
}

// A steady stream of readers must not hold a writer off: once the writer waits, new readers
// queue behind it.
TEST(RwGuarded, SteadyReadersDoNotStarveAWriter) {
  RwGuarded<int> value("value", 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto guard = value.read();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  *value.write() = 1;
  const auto waited = std::chrono::steady_clock::now() - start;
  stop.store(true);
  for (auto& t : readers) t.join();
  // Starvation is unbounded, so a limit far past a busy machine's scheduling delays under a
  // sanitizer still catches it.
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(LruMap, PeekKeepsOrderGetPromotesInsertEvicts) {
  LruMap<int> map(2);
  EXPECT_FALSE(map.insert("a", 1));
  EXPECT_FALSE(map.insert("b", 2));
  ASSERT_NE(map.peek("a"), nullptr);  // "a" stays the least recently used
  auto evicted = map.insert("c", 3);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, "a");
  ASSERT_NE(map.get("b"), nullptr);  // now "c" is the least recently used
  evicted = map.insert("d", 4);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, "c");
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.erase("b"), 2);
  EXPECT_EQ(map.pop_lru()->first, "d");
  EXPECT_TRUE(map.empty());
}

// Keys longer than the small-string buffer live in heap memory of their list node; erasing,
// evicting and replacing them must never touch that memory after the node is gone (the map
// hashes its key view again while it erases). The ASan lane reports any such read; without
// it, a key whose freed text hashes into another bucket sends the erase down the wrong chain.
TEST(LruMap, LongKeysLeaveByEveryRoad) {
  auto key = [](int i) {
    return "src/a_rather_long_directory_name/file_number_" + std::to_string(i);
  };
  LruMap<int> map(64);
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 64; ++i) EXPECT_FALSE(map.insert(key(i), i));
    // Erase every other key by a copy of its text, then by a view of the map's own text.
    for (int i = 0; i < 64; i += 2) EXPECT_EQ(map.erase(key(i)), i);
    for (int i = 1; i < 64; i += 4) {
      const std::string text = key(i);
      EXPECT_EQ(map.erase(std::string_view(text)), i);
    }
    EXPECT_EQ(map.size(), 16u);
    for (int i = 3; i < 64; i += 4) {
      ASSERT_NE(map.get(key(i)), nullptr) << key(i);
      EXPECT_EQ(*map.get(key(i)), i);
    }
    // Fill past capacity: the oldest entries are evicted, then replaced values stay found.
    for (int i = 100; i < 164; ++i) map.insert(key(i), i);
    EXPECT_EQ(map.size(), 64u);
    for (int i = 100; i < 164; ++i) {
      EXPECT_FALSE(map.insert(key(i), -i));
      EXPECT_EQ(map.erase(key(i)), -i);
    }
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.erase(key(100)));
  }
}

}  // namespace
}  // namespace zorvid::serve
