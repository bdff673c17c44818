#include "index/publication.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "index/dir_lock.h"
#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using zorvid_testing::read_text;
using zorvid_testing::write_text;

class IndexDirLockTest : public zorvid_testing::TempTree {};

// Readers share the lock; a publisher waits for them, and the other way round; a wait that runs
// out gives no lock, so nobody is held up for good.
TEST_F(IndexDirLockTest, ReadersShareAndPublishersWaitTheirTurn) {
  IndexDirLock first = IndexDirLock::shared(root_, milliseconds(0));
  IndexDirLock second = IndexDirLock::shared(root_, milliseconds(0));
  EXPECT_TRUE(first.held());
  EXPECT_TRUE(second.held());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(IndexDirLock::exclusive(root_, milliseconds(50)).held());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
  first.release();
  EXPECT_FALSE(IndexDirLock::exclusive(root_, milliseconds(0)).held());
  second.release();

  IndexDirLock publisher = IndexDirLock::exclusive(root_, milliseconds(0));
  EXPECT_TRUE(publisher.held());
  EXPECT_FALSE(IndexDirLock::shared(root_, milliseconds(20)).held());
  publisher.release();
  EXPECT_TRUE(IndexDirLock::shared(root_, milliseconds(0)).held());

  EXPECT_FALSE(IndexDirLock::shared(root_ / "missing", milliseconds(0)).held());
}

// A reader waits while a publication moves files and goes on as soon as it is done.
TEST_F(IndexDirLockTest, ReaderWaitsForTheMovesToEnd) {
  IndexDirLock publisher = IndexDirLock::exclusive(root_, milliseconds(0));
  ASSERT_TRUE(publisher.held());
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(100));
    publisher.release();
  });
  const auto start = std::chrono::steady_clock::now();
  const IndexDirLock reader = IndexDirLock::shared(root_);
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_TRUE(reader.held());
  EXPECT_GE(waited, milliseconds(50));
  EXPECT_LT(waited, IndexDirLock::kReaderPatience);
}

class Recovery : public zorvid_testing::TempTree {
 protected:
  // A move cut short after index.bin, journalled as a process `pid` journals it: the new
  // index.bin is in place, the previous one in the backup directory.
  void interrupted_move(pid_t pid) {
    const fs::path retired = root_ / ".retired";
    const std::string id = std::to_string(pid) + "-0";
    fs::create_directories(retired / ("generation-" + id));
    write_text(retired / ("generation-" + id) / "index.bin", "old postings");
    write_text(root_ / "index.bin", "new postings");
    write_text(root_ / "files.bin", "old table");
    write_text(retired / ("publishing-" + id),
               "old index.bin\nold files.bin\nnew index.bin\nnew files.bin\nstaging " +
                   (root_ / "staging").string());
  }
};

TEST_F(Recovery, MoveOfADeadProcessIsUndoneOneInProgressIsLeftAlone) {
  // A process that runs: its move is in progress, not interrupted.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    _exit(0);
  }
  interrupted_move(child);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(recover_interrupted_publications(root_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_text(root_ / "index.bin"), "new postings");

  // The same journal once that process is gone.
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(recover_interrupted_publications(root_));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "[trace] recovered an interrupted index publication from " +
                (root_ / ".retired" / ("generation-" + std::to_string(child) + "-0")).string() +
                "\n");
  EXPECT_EQ(read_text(root_ / "index.bin"), "old postings");
  EXPECT_EQ(read_text(root_ / "files.bin"), "old table");
  EXPECT_TRUE(fs::is_empty(root_ / ".retired"));
}

}  // namespace
}  // namespace zorvid_core
