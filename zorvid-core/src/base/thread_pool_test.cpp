/*
 * Exercises ThreadPool through its public calls: each test builds its own pool, runs parallel_for
 * with a lambda that records into captured locals, and checks them once the call has returned.
 * Because parallel_for blocks until the job is over, those locals can live on the test's stack.
 */
#include "base/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvid_core {
namespace {

TEST(ThreadPool, EveryIndexRunsExactlyOnce) {
  ThreadPool pool(4, "zt-");
  // 10007 is a multiple of neither 7 nor 1000, so the last chunk is short: 4 indices for grain 7,
  // 7 for grain 1000.
  for (std::size_t grain : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    SCOPED_TRACE(grain);
    std::vector<std::atomic<int>> hits(10007);
    pool.parallel_for(
        hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); }, grain);
    for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  }
}

TEST(ThreadPool, WorkersCarryTheGivenName) {
  ThreadPool pool(3, "zorvid-index-");
  std::mutex m;
  std::set<std::string> names;
  std::atomic<int> started{0};
  pool.parallel_for(64, [&](std::size_t) {
    // Keep every thread busy long enough that each takes a share.
    started.fetch_add(1);
    while (started.load() < 3 && started.load() < 64) std::this_thread::yield();
    // Fifteen bytes of name plus the terminating NUL, the Linux limit; "zorvid-index-0" takes 14,
    // so nothing is cut.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(m);
    names.insert(name);
  });
  EXPECT_TRUE(names.count("zorvid-index-0") == 1 || names.count("zorvid-index-1") == 1);
  // The calling thread runs indices too and keeps its own name, so names without the prefix are
  // passed over.
  for (const auto& n : names) {
    if (n.rfind("zorvid-index-", 0) == 0) {
      EXPECT_TRUE(n == "zorvid-index-0" || n == "zorvid-index-1") << n;
    }
  }
}

TEST(ThreadPool, NestedCallRunsSeriallyInsteadOfDeadlocking) {
  ThreadPool pool(4, "zt-");
  std::atomic<int> total{0};
  pool.parallel_for(
      8, [&](std::size_t) { pool.parallel_for(10, [&](std::size_t) { total.fetch_add(1); }); });
  // 8 outer calls times 10 inner ones.
  EXPECT_EQ(total.load(), 80);
}

TEST(ThreadPool, ExceptionReachesTheCallerAfterTheJob) {
  ThreadPool pool(4, "zt-");
  EXPECT_THROW(pool.parallel_for(100,
                                 [](std::size_t i) {
                                   if (i == 37) throw std::runtime_error("boom");
                                 }),
               std::runtime_error);
  // The pool stays usable.
  std::atomic<int> count{0};
  // An exception still held from the first job would surface here.
  pool.parallel_for(50, [&](std::size_t) { count.fetch_add(1); });
  EXPECT_EQ(count.load(), 50);
}

TEST(ThreadPool, ScopeSelectsTheCurrentPool) {
  ThreadPool& process = ThreadPool::current();
  ThreadPool mine(2, "zt-");
  {
    PoolScope scope(mine);
    EXPECT_EQ(&ThreadPool::current(), &mine);
  }
  EXPECT_EQ(&ThreadPool::current(), &process);
}

TEST(ThreadPool, SingleThreadPoolRunsOnTheCaller) {
  ThreadPool pool(1, "zt-");
  const auto self = std::this_thread::get_id();
  bool all_on_caller = true;
  // A plain bool is enough, as a pool of size 1 has no workers to race with.
  pool.parallel_for(20, [&](std::size_t) { all_on_caller &= std::this_thread::get_id() == self; });
  EXPECT_TRUE(all_on_caller);
}

}  // namespace
}  // namespace zorvid_core
