#include "serve_protocol/search_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zorvid::serve {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs of many sizes from many threads at once: each index of each run is called exactly once.
TEST(SearchPool, EveryIndexOnceUnderConcurrentRuns) {
  SearchPool pool(4);
  constexpr int kCallers = 8;
  constexpr int kRuns = 50;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRuns; ++r) {
        const std::size_t n = static_cast<std::size_t>((c * 37 + r * 11) % 300);
        auto counts = std::make_unique<std::atomic<int>[]>(n);
        pool.run(n, [&](std::size_t i) { counts[i].fetch_add(1); });
        for (std::size_t i = 0; i < n; ++i) {
          if (counts[i].load() != 1) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// An exception ends the run: items not yet begun are not called, the exception reaches the
// caller, and the pool goes on serving.
TEST(SearchPool, ExceptionStopsTheRunAndReachesTheCaller) {
  SearchPool pool(4);
  std::atomic<int> called{0};
  EXPECT_THROW(pool.run(10000,
                        [&](std::size_t i) {
                          called.fetch_add(1);
                          if (i == 3) throw std::runtime_error("match failed");
                          std::this_thread::sleep_for(std::chrono::microseconds(200));
                        }),
               std::runtime_error);
  EXPECT_LT(called.load(), 10000);
  std::atomic<int> after{0};
  pool.run(100, [&](std::size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 100);
}

// A run that arrives while a slow one holds every worker gets the workers as soon as they finish
// their current item: it ends long before the slow run, and faster than its own thread alone
// could do its items.
TEST(SearchPool, LaterRunIsNotHeldBySlowerOne) {
  SearchPool pool(4);
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    pool.run(200, [](std::size_t) { std::this_thread::sleep_for(milliseconds(50)); });
    slow_done.store(true);
  });
  std::this_thread::sleep_for(milliseconds(100));
  const auto start = Clock::now();
  // 600 ms of items: alone on its own thread this run would take that long.
  pool.run(300, [](std::size_t) { std::this_thread::sleep_for(milliseconds(2)); });
  const auto took = Clock::now() - start;
  EXPECT_FALSE(slow_done.load()) << "the slow run (about 2.5 s) ended first";
  EXPECT_LT(took, milliseconds(450));
  slow.join();
}

void spin_for(std::chrono::microseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
  }
}

// Whether some item of a run of `n` items of `each` ran on another thread than the caller's.
bool run_left_the_caller(SearchPool& pool, std::size_t n, std::chrono::microseconds each) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  pool.run(n, [&](std::size_t) {
    if (std::this_thread::get_id() != caller) elsewhere.store(true);
    spin_for(each);
  });
  return elsewhere.load();
}

// A run its caller finishes within the share time wakes no worker (a woken worker that takes
// an item holds the answer until it is scheduled); a longer one is shared out. Counted over
// many runs, since a busy machine may hold the caller past the share time now and then.
TEST(SearchPool, ShortRunsStayOnTheCallerLongOnesAreShared) {
  SearchPool pool(4);
  constexpr int kRuns = 40;
  int short_shared = 0;
  int long_shared = 0;
  for (int r = 0; r < kRuns; ++r) {
    if (run_left_the_caller(pool, 4, std::chrono::microseconds(20))) ++short_shared;
    if (run_left_the_caller(pool, 40, std::chrono::microseconds(500))) ++long_shared;
  }
  EXPECT_LE(short_shared, kRuns / 4);
  EXPECT_GE(long_shared, kRuns * 3 / 4);
}

}  // namespace
}  // namespace zorvid::serve
