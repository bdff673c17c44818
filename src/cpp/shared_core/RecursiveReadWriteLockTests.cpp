#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "shared_core/LogTestSupport.hpp"
#include "shared_core/Logger.hpp"
#include "shared_core/RecursiveReadWriteLock.hpp"
#include "shared_core/test/ThreadWait.hpp"

namespace brenlo::core {
namespace {

using namespace std::chrono_literals;

// Time a blocked thread gets to reach its wait before the test checks that it is still waiting.
// Only where a slow machine makes such a check weaker, never wrong; a step that depends on a
// thread having reached its wait waits for it with test::waitUntilThreadBlocks.
constexpr auto kSettle = 200ms;

// Longest wait for a thread to block on the lock; a scenario run in a child process gets more,
// so that a thread that never blocks is reported as such rather than as a deadlock.
constexpr std::chrono::milliseconds kBlockTimeout = 20s;
constexpr std::chrono::seconds kScenarioTimeout = 30s;

// Waits until the thread that stores its id in `tid` has started and sleeps on a lock.
bool waitUntilBlocked(const std::atomic<pid_t>& tid,
                      std::chrono::milliseconds timeout = kBlockTimeout) {
  while (tid.load() == 0) std::this_thread::sleep_for(1ms);
  return test::waitUntilThreadBlocks(tid.load(), timeout);
}

// Runs the scenario in a child process that must end by itself within the time-out; a deadlock
// is then a test failure instead of a hung test run. Answers the child's exit status, or -1
// when the time-out killed it.
int runWithTimeout(const std::function<int()>& scenario, std::chrono::seconds timeout) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(static_cast<unsigned>(timeout.count()));
    ::_exit(scenario());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(RecursiveReadWriteLockTest, WriterWaitsForReadersAndBlocksNewOnes) {
  RecursiveReadWriteLock lock;
  std::atomic<int> stage{0};
  std::atomic<bool> writerIn{false};
  std::atomic<bool> lateReaderIn{false};
  std::atomic<int> readersIn{0};
  std::thread reader1([&] {
    ReadLock hold(lock);
    ++readersIn;
    while (stage.load() < 1) std::this_thread::sleep_for(1ms);
  });
  std::thread reader2([&] {
    ReadLock hold(lock);
    ++readersIn;
    while (stage.load() < 2) std::this_thread::sleep_for(1ms);
  });
  while (readersIn.load() < 2) std::this_thread::sleep_for(1ms);
  std::atomic<pid_t> writerTid{0};
  std::thread writer([&] {
    writerTid = test::currentThreadId();
    WriteLock hold(lock);
    writerIn = true;
    while (stage.load() < 3) std::this_thread::sleep_for(1ms);
  });
  // The writer has claimed the lock and waits for the readers: only then does a new reader
  // arrive, which the claim must hold back.
  const bool writerBlocked = waitUntilBlocked(writerTid);
  std::atomic<pid_t> lateReaderTid{0};
  std::thread lateReader([&] {
    lateReaderTid = test::currentThreadId();
    ReadLock hold(lock);
    lateReaderIn = true;
  });
  const bool lateReaderBlocked = waitUntilBlocked(lateReaderTid);
  EXPECT_TRUE(writerBlocked) << "the writer never waited for the readers";
  EXPECT_TRUE(lateReaderBlocked) << "the late reader was not held back by the waiting writer";
  EXPECT_FALSE(writerIn);
  EXPECT_FALSE(lateReaderIn);
  stage = 1;
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(writerIn);  // one reader still holds it
  stage = 2;
  reader1.join();
  reader2.join();
  while (!writerIn) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(lateReaderIn);  // a claimed lock admits no new reader of another thread
  stage = 3;
  writer.join();
  lateReader.join();
  EXPECT_TRUE(lateReaderIn);
}

TEST(RecursiveReadWriteLockTest, WriterThreadReadsAndNestsWrites) {
  RecursiveReadWriteLock lock;
  std::atomic<bool> otherIn{false};
  lock.lockExclusive();
  lock.lockShared();  // granted at once
  lock.unlockShared();
  lock.lockExclusive();
  std::atomic<pid_t> otherTid{0};
  std::thread other([&] {
    otherTid = test::currentThreadId();
    ReadLock hold(lock);
    otherIn = true;
  });
  lock.unlockExclusive();
  EXPECT_TRUE(waitUntilBlocked(otherTid)) << "the other thread was let in";
  EXPECT_FALSE(otherIn);  // one exclusive hold is left
  lock.unlockExclusive();
  other.join();
  EXPECT_TRUE(otherIn);
}

TEST(RecursiveReadWriteLockTest, UnbalancedReleasesDoNothing) {
  RecursiveReadWriteLock lock;
  lock.unlockShared();
  lock.unlockExclusive();
  WriteLock hold(lock);  // still free: would hang otherwise
}

TEST(RecursiveReadWriteLockTest, NestedSharedHoldPassesAWaitingWriter) {
  const int status = runWithTimeout(
      [] {
        RecursiveReadWriteLock lock;
        lock.lockShared();
        std::atomic<bool> writerIn{false};
        std::atomic<pid_t> writerTid{0};
        std::thread writer([&] {
          writerTid = test::currentThreadId();
          WriteLock hold(lock);
          writerIn = true;
        });
        // The writer has claimed the lock and waits for this thread's hold to end.
        const bool writerWaited = waitUntilBlocked(writerTid, kBlockTimeout);
        const bool writerInEarly = writerIn;
        lock.lockShared();
        lock.unlockShared();
        lock.unlockShared();
        writer.join();
        if (!writerWaited) return 4;
        if (writerInEarly) return 2;
        return writerIn ? 0 : 3;
      },
      kScenarioTimeout);
  EXPECT_EQ(status, 0) << "-1 means the scenario deadlocked, 4 that the writer never waited";
}

// Thread A logs; its destination, called with the Logger's lock held shared, waits until thread
// B asks for the lock exclusively (registering a destination), then logs again itself. Both
// must finish.
class BlockingDestination : public log::testing::CaptureDestination {
 public:
  using CaptureDestination::CaptureDestination;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  void writeLog(log::LogLevel level, const std::string& text) override {
    CaptureDestination::writeLog(level, text);
    if (entered.exchange(true)) return;
    while (!release) std::this_thread::sleep_for(1ms);
    log::logWarningMessage("logged again while a writer waits");
  }
};

TEST(LoggerLockTest, LoggingAgainWhileAWriterWaitsFinishes) {
  const int status = runWithTimeout(
      [] {
        log::testing::StderrCapture captured;
        auto blocking = std::make_shared<BlockingDestination>("a-blocking", log::TRACE);
        log::addLogDestination(blocking);
        std::thread a([] { log::logInfoMessage("first"); });
        while (!blocking->entered) std::this_thread::sleep_for(1ms);
        std::atomic<pid_t> bTid{0};
        std::thread b([&bTid] {
          bTid = test::currentThreadId();
          log::addLogDestination(
              std::make_shared<log::testing::CaptureDestination>("b-late", log::TRACE));
        });
        const bool bWaited = waitUntilBlocked(bTid, kBlockTimeout);  // for A's shared hold
        blocking->release = true;
        a.join();
        b.join();
        if (!bWaited) return 5;
        const std::string err = captured.finish();
        return err.find("WARNING logged again while a writer waits") != std::string::npos ? 0 : 4;
      },
      kScenarioTimeout);
  EXPECT_EQ(status, 0) << "-1 means the scenario deadlocked, 5 that B never waited";
}

}  // namespace
}  // namespace brenlo::core
