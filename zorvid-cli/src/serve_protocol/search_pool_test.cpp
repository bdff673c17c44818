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
  constexpr unsigned kThreads = 4;
  constexpr std::size_t kFastItems = 300;
  constexpr auto kFastItem = milliseconds(2);
  // What the later run would take if the slow one held the workers: its caller alone sleeping
  // through every item, timed here, as this machine oversleeps now.
  const auto alone_start = Clock::now();
  for (std::size_t i = 0; i < kFastItems; ++i) std::this_thread::sleep_for(kFastItem);
  const auto alone = Clock::now() - alone_start;

  SearchPool pool(kThreads);
  std::atomic<unsigned> slow_running{0};
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    pool.run(200, [&](std::size_t) {
      slow_running.fetch_add(1);
      std::this_thread::sleep_for(milliseconds(50));
      slow_running.fetch_sub(1);
    });
    slow_done.store(true);
  });
  // The slow run's caller and every worker are in one of its items.
  while (slow_running.load() < kThreads) std::this_thread::sleep_for(milliseconds(1));
  const auto start = Clock::now();
  pool.run(kFastItems, [&](std::size_t) { std::this_thread::sleep_for(kFastItem); });
  const auto took = Clock::now() - start;
  EXPECT_FALSE(slow_done.load()) << "the slow run (at least 2.5 s) ended first";
  // With the workers it takes about a quarter of that, plus the end of one slow item.
  EXPECT_LT(took, alone * 3 / 4) << "alone: "
                                 << std::chrono::duration_cast<milliseconds>(alone).count()
                                 << " ms";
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

// A gated run hands out every index once and none at or past its gate; the workers go on with
// a newly opened stretch while the caller, done waiting for the earlier one, does other work.
TEST(SearchPool, GatedRunHandsOutOnlyBelowItsGate) {
  SearchPool pool(4);
  constexpr std::size_t kItems = 400;
  constexpr std::size_t kStretch = 50;
  auto counts = std::make_unique<std::atomic<int>[]>(kItems);
  std::atomic<std::size_t> gate{0};
  std::atomic<int> past_gate{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<int> during_caller_work{0};
  std::atomic<bool> caller_working{false};
  {
    SearchPool::GatedRun run(pool, kItems, [&](std::size_t i) {
      if (i >= gate.load()) past_gate.fetch_add(1);
      if (caller_working.load()) during_caller_work.fetch_add(1);
      counts[i].fetch_add(1);
      spin_for(std::chrono::microseconds(50));
      finished.fetch_add(1);
    });
    // Two stretches open; each time the first of them is done, the next one opens and the
    // caller works on its own for a while.
    for (std::size_t end = kStretch; end <= 2 * kStretch; end += kStretch) {
      gate.store(end);
      run.open_to(end);
    }
    for (std::size_t done = kStretch; done <= kItems; done += kStretch) {
      run.help_until([&] { return finished.load() >= done; });
      if (gate.load() < kItems) {
        gate.store(gate.load() + kStretch);
        run.open_to(gate.load());
      }
      caller_working.store(true);
      std::this_thread::sleep_for(milliseconds(2));
      caller_working.store(false);
    }
  }
  for (std::size_t i = 0; i < kItems; ++i) EXPECT_EQ(counts[i].load(), 1) << i;
  EXPECT_EQ(past_gate.load(), 0);
  EXPECT_GT(during_caller_work.load(), 0);
}

// An item's exception reaches the caller's wait, no later item begins, and leaving the run
// waits for the items still running.
TEST(SearchPool, GatedRunStopsAtAnException) {
  SearchPool pool(4);
  std::atomic<int> running{0};
  std::atomic<int> after_end{0};
  std::atomic<int> called{0};
  {
    SearchPool::GatedRun run(pool, 10000, [&](std::size_t i) {
      running.fetch_add(1);
      called.fetch_add(1);
      spin_for(std::chrono::microseconds(300));
      running.fetch_sub(1);
      if (i == 20) throw std::runtime_error("match failed");
    });
    run.open_to(10000);
    EXPECT_THROW(run.help_until([] { return false; }), std::runtime_error);
    EXPECT_EQ(running.load(), 0);
  }
  after_end.store(running.load());
  EXPECT_EQ(after_end.load(), 0);
  EXPECT_LT(called.load(), 10000);
}

}  // namespace
}  // namespace zorvid::serve
