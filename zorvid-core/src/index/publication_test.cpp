#include "index/publication.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mapped_file.h"
#include "index/dir_lock.h"
#include "index/generations.h"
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

// One patience for all the waits of a publisher: the first wait that runs out (a stopped reader
// holds the lock) leaves nothing for the later ones, which do not wait at all; a wait that gets
// the lock only takes what it waited.
TEST_F(IndexDirLockTest, PublisherPatienceIsSpentOnceOverAllSteps) {
  PublisherPatience patience(milliseconds(300));
  EXPECT_TRUE(patience.exclusive(root_).held());
  EXPECT_GT(patience.left(), milliseconds(200));

  const IndexDirLock stopped_reader = IndexDirLock::shared(root_, milliseconds(0));
  ASSERT_TRUE(stopped_reader.held());
  auto start = std::chrono::steady_clock::now();
  const IndexDirLock first = patience.exclusive(root_);
  EXPECT_TRUE(first.busy());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
  EXPECT_EQ(patience.left(), milliseconds(0));
  for (int step = 0; step < 3; ++step) {
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(patience.exclusive(root_).held());
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(100));
  }
}

class Recovery : public zorvid_testing::TempTree {
 protected:
  // A move cut short after index.bin, journalled under the id "{pid}-0": the new index.bin is
  // in place, the previous one in the backup directory, and files.bin still waits in the
  // staging directory beside the previous one in place.
  void interrupted_move(pid_t pid) {
    id_ = std::to_string(pid) + "-0";
    fs::create_directories(generation());
    write_text(generation() / "index.bin", "old postings");
    write_text(root_ / "index.bin", "new postings");
    write_text(root_ / "files.bin", "old table");
    write_text(root_ / "meta.json", "old meta");
    write("staging/files.bin", "new table");
    write_text(journal(), "old index.bin\nold files.bin\nnew index.bin\nnew files.bin\nstaging " +
                              (root_ / "staging").string());
  }
  fs::path generation() const { return root_ / ".retired" / ("generation-" + id_); }
  fs::path journal() const { return root_ / ".retired" / ("publishing-" + id_); }
  void expect_previous_generation() const {
    EXPECT_EQ(read_text(root_ / "index.bin"), "old postings");
    EXPECT_EQ(read_text(root_ / "files.bin"), "old table");
    EXPECT_TRUE(fs::is_empty(root_ / ".retired"));
  }
  // The journal's lock taken as its publisher takes it, on a descriptor of this process.
  ScopedFd lock_journal() const {
    ScopedFd fd(::open(journal().c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  std::string id_;
};

// Whether a move is being made is told by its journal's lock, never by the pid in its name:
// pids are reused, and one seen from another pid namespace names an unrelated process.
TEST_F(Recovery, MoveIsInProgressExactlyWhileItsJournalIsLocked) {
  struct Case {
    const char* name;
    pid_t pid;
  };
  const Case cases[] = {
      {"pid of a process that runs (the init process)", 1},
      {"pid of this process", ::getpid()},
      {"pid that no process has", 0x3ffffff0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    interrupted_move(c.pid);
    {
      const ScopedFd publisher = lock_journal();
      ::testing::internal::CaptureStderr();
      EXPECT_TRUE(recover_interrupted_publications(root_));
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(read_text(root_ / "index.bin"), "new postings");
      EXPECT_TRUE(fs::exists(journal()));
    }
    // The publisher is gone: the kernel released its lock.
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(recover_interrupted_publications(root_));
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "[trace] recovered an interrupted index publication from " + generation().string() + "\n");
    expect_previous_generation();
  }
}

// A publisher in another process that dies between its moves: its lock goes with it.
TEST_F(Recovery, MoveOfAKilledProcessIsUndone) {
  interrupted_move(1);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string path = journal().string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1) _exit(1);
    ::pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_TRUE(recover_interrupted_publications(root_));
  EXPECT_EQ(read_text(root_ / "index.bin"), "new postings");
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(recover_interrupted_publications(root_));
  expect_previous_generation();
}

// A move that cannot be undone exactly (its journal empty after a power cut, or unreadable, or a
// backup it needs gone) is kept as it is by the server's publications, which then publish
// nothing, and discarded by a caller that builds afresh: no index file is left of the two
// generations, nor the move's backups or journal.
TEST_F(Recovery, MoveThatCannotBeUndoneExactlyIsKeptOrDiscarded) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"empty journal", [this] { write_text(journal(), ""); }},
      {"journal cut short", [this] { write_text(journal(), "old index.bin\nne"); }},
      {"journal naming a file the index has not",
       [this] { write_text(journal(), "old notes.txt\nstaging /x"); }},
      {"journal that is a directory",
       [this] {
         fs::remove(journal());
         fs::create_directories(journal());
       }},
      {"backup directory removed", [this] { fs::remove_all(generation()); }},
      {"staging directory removed (files.bin may be the new one)",
       [this] { fs::remove_all(root_ / "staging"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    interrupted_move(1);
    c.damage();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(recover_interrupted_publications(root_));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "[trace] warning: could not undo the interrupted index publication in " +
                  generation().string() + ": "),
              std::string::npos);
    EXPECT_EQ(read_text(root_ / "index.bin"), "new postings");
    EXPECT_TRUE(fs::exists(journal()));

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(settle_interrupted_publications(root_));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot be undone exactly ("),
              std::string::npos);
    for (const char* name : {"index.bin", "files.bin", "meta.json"}) {
      EXPECT_FALSE(fs::exists(root_ / name)) << name;
    }
    EXPECT_TRUE(fs::is_empty(root_ / ".retired"));
  }
}

// An exact move is undone the same way by both; a committed one only loses its journal.
TEST_F(Recovery, SettlingUndoesWhatCanBeUndone) {
  interrupted_move(1);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(settle_interrupted_publications(root_));
  ::testing::internal::GetCapturedStderr();
  expect_previous_generation();
  EXPECT_EQ(read_text(root_ / "meta.json"), "old meta");

  interrupted_move(1);
  write_text(root_ / ".retired" / ("committed-" + id_), "");
  EXPECT_TRUE(settle_interrupted_publications(root_));
  EXPECT_EQ(read_text(root_ / "index.bin"), "new postings");
  EXPECT_FALSE(fs::exists(journal()));
}

// The journal of a move is locked from before it has its name until the move is committed, and
// its lock goes when a move whose rollback failed is given up, so that the recovery takes it.
TEST_F(Recovery, PublisherHoldsItsJournalsLockUntilTheMoveEnds) {
  const auto journal_locked = [this] {
    for (const auto& entry : fs::directory_iterator(root_ / ".retired")) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("publishing-")) continue;
      const ScopedFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
      return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    return false;
  };
  const auto stage = [this](const std::string& text) {
    write("staging/index.bin", text);
    write("staging/meta.json", text);
  };
  stage("first");
  auto moved = move_staged_files(root_ / "staging", root_);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(journal_locked());
  EXPECT_FALSE(moved->commit());
  EXPECT_FALSE(journal_locked());

  stage("second");
  auto kept = move_staged_files(root_ / "staging", root_);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(journal_locked());
  kept->keep_backups();
  EXPECT_FALSE(journal_locked());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(recover_interrupted_publications(root_));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_text(root_ / "index.bin"), "first");
  EXPECT_EQ(read_text(root_ / "meta.json"), "first");
}

// A publication writes and syncs its journal before it waits for the directory's lock, so that
// readers never wait on the disk's sync: while a reader holds the lock, the journal is there
// whole under its temporary name, locked by its publisher, and the reader finds no publication
// under way; once the reader lets go, the move is made.
TEST_F(Recovery, JournalIsSyncedBeforeTheDirectorysLockIsTaken) {
  write("staging/index.bin", "new postings");
  write("staging/meta.json", "new meta");
  write_text(root_ / "index.bin", "old postings");
  IndexDirLock reader = IndexDirLock::shared(root_);
  ASSERT_TRUE(reader.held());
  std::optional<Expected<StagedFileMove, MoveStagedFilesError>> moved;
  std::thread publisher([&] { moved.emplace(move_staged_files(root_ / "staging", root_)); });
  const auto prepared = [this]() -> std::optional<fs::path> {
    std::error_code ec;
    for (fs::directory_iterator it(root_ / ".retired", ec), end; !ec && it != end; ++it) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("publishing-") && name.ends_with(".tmp")) return it->path();
    }
    return std::nullopt;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!prepared() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const std::optional<fs::path> journal = prepared();
  if (journal) {
    EXPECT_EQ(read_text(*journal), "old index.bin\nnew index.bin\nnew meta.json\nstaging " +
                                       (root_ / "staging").string());
    const ScopedFd fd(::open(journal->c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_NE(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << "the publisher holds its journal";
  }
  EXPECT_EQ(find_unfinished_publications(root_, reader), JournalsFound::None);
  EXPECT_EQ(read_text(root_ / "index.bin"), "old postings");
  reader.release();
  publisher.join();
  ASSERT_TRUE(journal) << "no journal written while the publisher waited for the lock";
  ASSERT_TRUE(moved && *moved);
  EXPECT_FALSE((*moved)->commit());
  EXPECT_EQ(read_text(root_ / "index.bin"), "new postings");
  EXPECT_FALSE(fs::exists(*journal));
}

// A ".retired" that is a link to a directory of the user's is never worked in: whatever there
// looks like a journal, a backup or a marker stays, and so do the index's files; every step
// that would look there fails or finds nothing instead.
TEST_F(Recovery, NothingIsReachedThroughALinkedRetired) {
  interrupted_move(1);
  fs::rename(root_ / ".retired", root_ / "user");
  write("user/committed-" + id_, "");
  write("user/publishing-notes.tmp", "the user's notes\n");
  fs::create_symlink(root_ / "user", root_ / ".retired");
  const auto user_files_kept = [this] {
    const std::string names[] = {"publishing-" + id_, "publishing-notes.tmp", "committed-" + id_,
                                 "generation-" + id_ + "/index.bin"};
    for (const std::string& name : names) {
      EXPECT_TRUE(fs::exists(root_ / "user" / name)) << name;
    }
    EXPECT_EQ(read_text(root_ / "index.bin"), "new postings");
    EXPECT_EQ(read_text(root_ / "files.bin"), "old table");
  };
  const std::string not_a_directory =
      "cannot read `" + (root_ / ".retired").string() + "`: Not a directory (os error 20)";

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(recover_interrupted_publications(root_));
  auto settled = settle_interrupted_publications(root_);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().text, not_a_directory);
  index_cleanup::cleanup_retired(root_);
  EXPECT_FALSE(index_cleanup::BackupDir::create(root_));
  write("staging/index.bin", "newer postings");
  EXPECT_FALSE(move_staged_files(root_ / "staging", root_));
  EXPECT_EQ(find_publication_journals(root_), JournalsFound::Unknown);
  EXPECT_EQ(find_unfinished_publications(root_, IndexDirLock::shared(root_)),
            JournalsFound::Unknown);
  ::testing::internal::GetCapturedStderr();
  user_files_kept();
}

// A backup directory that is a link is never moved back from: the move cannot be undone, and a
// caller that builds afresh discards the index (and the link) without touching what it points
// to.
TEST_F(Recovery, BackupReachedThroughALinkIsNeverMovedBack) {
  interrupted_move(1);
  fs::rename(generation(), root_ / "user");
  fs::create_symlink(root_ / "user", generation());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(recover_interrupted_publications(root_));
  EXPECT_EQ(read_text(root_ / "index.bin"), "new postings");
  EXPECT_TRUE(settle_interrupted_publications(root_));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("its backup " + generation().string() + " is not a directory"),
            std::string::npos)
      << printed;
  EXPECT_EQ(read_text(root_ / "user/index.bin"), "old postings");
  EXPECT_FALSE(fs::exists(root_ / "index.bin"));
  EXPECT_TRUE(fs::is_empty(root_ / ".retired"));
}

}  // namespace
}  // namespace zorvid_core
