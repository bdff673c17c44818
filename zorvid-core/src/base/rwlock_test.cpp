#include "base/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace zorvid_core {
namespace {

using namespace std::chrono_literals;

TEST(RwLock, ReadersShareWritersExclude) {
  RwLock lock;
  {
    std::shared_lock a(lock);
    std::shared_lock b(lock, std::try_to_lock);
    EXPECT_TRUE(b.owns_lock());
    EXPECT_FALSE(lock.try_lock());
  }
  {
    std::unique_lock w(lock);
    EXPECT_FALSE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
  }
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// With the reader-preferring default a waiting writer does not stop new readers, so a steady
// query load could hold off a reader swap for ever.
TEST(RwLock, AWaitingWriterHoldsOffNewReaders) {
  RwLock lock;
  lock.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::unique_lock w(lock);
    written = true;
  });

  // Once the writer queues, a new reader must be refused; nothing else changes meanwhile.
  bool refused = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    if (lock.try_lock_shared()) {
      lock.unlock_shared();
      std::this_thread::sleep_for(1ms);
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "a new reader got in ahead of a waiting writer";
  EXPECT_FALSE(written);
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(written);
}

TEST(RwLock, WriterGetsInUnderAContinuousReadLoad) {
  RwLock lock;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock r(lock);
        std::this_thread::sleep_for(200us);
      }
    });
  }
  std::this_thread::sleep_for(10ms);
  int writes = 0;
  // A starved writer never gets in, so a limit far past what 20 writes take on a busy machine
  // under a sanitizer still catches it; it only bounds the test's time when it fails.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (writes < 20 && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock w(lock);
    ++writes;
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(writes, 20);
}

}  // namespace
}  // namespace zorvid_core
