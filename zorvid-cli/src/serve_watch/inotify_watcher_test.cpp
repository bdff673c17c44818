#include "serve_watch/inotify_watcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "serve_watch/watch_registry.h"
#include "testing/inotify_watches.h"

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ChangeRecordOf, MapsEveryNotificationKind) {
  const struct {
    std::uint32_t mask;
    ChangeKind kind;
    ModifyKind modify;
  } cases[] = {
      {IN_CREATE, ChangeKind::Create, ModifyKind::Any},
      {IN_CREATE | IN_ISDIR, ChangeKind::Create, ModifyKind::Any},
      {IN_DELETE, ChangeKind::Remove, ModifyKind::Any},
      {IN_DELETE_SELF, ChangeKind::Remove, ModifyKind::Any},
      {IN_MODIFY, ChangeKind::Modify, ModifyKind::Data},
      {IN_ATTRIB, ChangeKind::Modify, ModifyKind::Metadata},
      {IN_MOVED_FROM, ChangeKind::Modify, ModifyKind::Name},
      {IN_MOVED_TO | IN_ISDIR, ChangeKind::Modify, ModifyKind::Name},
      {IN_CLOSE_WRITE, ChangeKind::Access, ModifyKind::Any},
      {IN_OPEN, ChangeKind::Access, ModifyKind::Any},
      {IN_MOVE_SELF, ChangeKind::Other, ModifyKind::Any},
      {IN_UNMOUNT, ChangeKind::Create, ModifyKind::Any},
  };
  for (const auto& c : cases) {
    auto record = change_record_of(c.mask, "/t/x");
    ASSERT_TRUE(record) << std::hex << c.mask;
    EXPECT_EQ(record->kind, c.kind) << std::hex << c.mask;
    EXPECT_EQ(record->modify, c.modify) << std::hex << c.mask;
    EXPECT_EQ(record->paths, std::vector<fs::path>{"/t/x"});
    EXPECT_FALSE(record->rescan);
  }
  auto overflow = change_record_of(IN_Q_OVERFLOW, "");
  ASSERT_TRUE(overflow);
  EXPECT_TRUE(overflow->rescan);
  EXPECT_TRUE(overflow->paths.empty());
  EXPECT_FALSE(change_record_of(IN_IGNORED, "/t/x"));
}

TEST(WatchFailureReason, ClassifiesCapacityErrors) {
  const struct {
    WatchError error;
    std::string expected;
  } cases[] = {
      {watch_error_from_errno(ENOSPC, true),
       "native watch capacity exhausted: the system limit on inotify watches was reached"},
      {{WatchError::Kind::Io, ENOMEM, "m"}, "native watch capacity exhausted: m"},
      {{WatchError::Kind::Io, ENFILE, "n"}, "native watch capacity exhausted: n"},
      {{WatchError::Kind::Io, EMFILE, "e"}, "native watch capacity exhausted: e"},
      {{WatchError::Kind::Io, ENOSPC, "s"}, "native watch capacity exhausted: s"},
      {{WatchError::Kind::Io, EACCES, "a"}, "native coverage unavailable: a"},
      {{WatchError::Kind::Io, EIO, "i"}, "native coverage unavailable: i"},
      {{WatchError::Kind::PathNotFound, ENOENT, "p"}, "native coverage unavailable: p"},
      {{WatchError::Kind::WatchNotFound, 0, "w"}, "native coverage unavailable: w"},
  };
  for (const auto& c : cases) EXPECT_EQ(watch_failure_reason(c.error), c.expected);
  EXPECT_EQ(watch_error_from_errno(ENOENT, true).kind, WatchError::Kind::PathNotFound);
  EXPECT_EQ(watch_error_from_errno(ENOSPC, false).kind, WatchError::Kind::Io);
  EXPECT_EQ(watch_error_from_errno(EMFILE, false).text, "Too many open files (os error 24)");
}

// A real watcher over a temporary directory whose records are collected.
class Inotify : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::path(::testing::TempDir()) /
        ("inotify." + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    dir_ = fs::canonical(dir_);
    auto created = InotifyWatcher::create([this](WatchEvent&& event) {
      std::lock_guard lock(mutex_);
      if (auto* record = std::get_if<ChangeRecord>(&event)) records_.push_back(*record);
      changed_.notify_all();
    });
    ASSERT_TRUE(created);
    watcher_ = *created;
  }
  void TearDown() override {
    watcher_.reset();
    fs::remove_all(dir_);
  }

  // Waits until a record of `kind` for `path` arrived (or 5 s passed).
  bool saw(ChangeKind kind, const fs::path& path, ModifyKind modify = ModifyKind::Any) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] {
      for (const auto& r : records_) {
        if (r.kind == kind && r.modify == modify && r.paths == std::vector<fs::path>{path}) {
          return true;
        }
      }
      return false;
    });
  }
  std::vector<ChangeRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

  fs::path dir_;
  std::shared_ptr<InotifyWatcher> watcher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ChangeRecord> records_;
};

TEST_F(Inotify, ReportsTheChangesOfTheWatchedDirectoryOnly) {
  ASSERT_FALSE(watcher_->watch(dir_));
  std::ofstream(dir_ / "sub" / "deep.txt") << "x";  // not watched: no recursion
  std::ofstream(dir_ / "a.txt") << "hello";
  EXPECT_TRUE(saw(ChangeKind::Create, dir_ / "a.txt"));
  EXPECT_TRUE(saw(ChangeKind::Modify, dir_ / "a.txt", ModifyKind::Data));
  fs::rename(dir_ / "a.txt", dir_ / "b.txt");
  EXPECT_TRUE(saw(ChangeKind::Modify, dir_ / "a.txt", ModifyKind::Name));
  EXPECT_TRUE(saw(ChangeKind::Modify, dir_ / "b.txt", ModifyKind::Name));
  fs::remove(dir_ / "b.txt");
  EXPECT_TRUE(saw(ChangeKind::Remove, dir_ / "b.txt"));
  for (const auto& r : records()) {
    for (const auto& p : r.paths) EXPECT_NE(p, dir_ / "sub" / "deep.txt");
  }
}

// Whatever the kernel queued before drain() began has reached the handler when it returns,
// whether the reader thread read it or the drain did: a change made before a search is known
// to it. Each round creates a file and drains at once, racing the reader thread.
TEST_F(Inotify, DrainHandsOverWhatTheKernelQueuedBeforeItReturns) {
  ASSERT_FALSE(watcher_->watch(dir_));
  for (int round = 0; round < 200; ++round) {
    const fs::path file = dir_ / ("f" + std::to_string(round));
    std::ofstream(file) << "x";
    watcher_->drain();
    bool reported = false;
    for (const auto& r : records()) {
      if (r.kind == ChangeKind::Create && r.paths == std::vector<fs::path>{file}) reported = true;
    }
    ASSERT_TRUE(reported) << "round " << round;
  }
  // A drain of an empty queue returns at once with nothing.
  std::ofstream(dir_ / "last") << "x";
  ASSERT_TRUE(saw(ChangeKind::Modify, dir_ / "last", ModifyKind::Data));
  const std::size_t before = records().size();
  watcher_->drain();
  EXPECT_EQ(records().size(), before);
}

// A link anywhere on the way, not only at the end, leads out of the tree as easily: the watch
// is refused, and none is left in the kernel.
TEST_F(Inotify, ALinkIsNeverFollowed) {
  fs::create_directories(dir_ / "sub" / "inner");
  fs::create_directory_symlink(dir_ / "sub", dir_ / "link");
  for (const fs::path& through_link : {dir_ / "link", dir_ / "link" / "inner"}) {
    auto refused = watcher_->watch(through_link);
    ASSERT_TRUE(refused) << through_link;
    EXPECT_EQ(refused->os_error, ENOTDIR) << through_link;
  }
  EXPECT_EQ(watcher_->watch_count(), 0u);
  EXPECT_TRUE(zorvid_test::inotify_watched_inodes().empty());
  ASSERT_FALSE(watcher_->watch(dir_));
  std::ofstream(dir_ / "sub" / "inner" / "inside.txt") << "x";
  std::ofstream(dir_ / "sub" / "inside.txt") << "x";
  std::ofstream(dir_ / "marker") << "x";
  ASSERT_TRUE(saw(ChangeKind::Create, dir_ / "marker"));
  for (const auto& r : records()) {
    for (const auto& p : r.paths)
      EXPECT_EQ(p.filename().string().find("inside"), std::string::npos);
  }
}

TEST_F(Inotify, WatchAndUnwatchErrors) {
  auto missing = watcher_->watch(dir_ / "missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, WatchError::Kind::PathNotFound);
  std::ofstream(dir_ / "file") << "x";
  auto file = watcher_->watch(dir_ / "file");  // only directories are watched
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, WatchError::Kind::Io);
  EXPECT_EQ(file->os_error, ENOTDIR);
  auto unknown = watcher_->unwatch(dir_ / "sub");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->kind, WatchError::Kind::WatchNotFound);
  ASSERT_FALSE(watcher_->watch(dir_ / "sub"));
  EXPECT_FALSE(watcher_->unwatch(dir_ / "sub"));
  EXPECT_EQ(watcher_->watch_count(), 0u);
}

TEST_F(Inotify, AWatchEndedByTheKernelIsForgotten) {
  ASSERT_FALSE(watcher_->watch(dir_ / "sub"));
  ASSERT_FALSE(watcher_->watch(dir_ / "sub"));  // the same directory keeps its one watch
  EXPECT_EQ(watcher_->watch_count(), 1u);
  fs::remove(dir_ / "sub");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (watcher_->watch_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(watcher_->watch_count(), 0u);
}

TEST_F(Inotify, ARenamedDirectoryWatchedAgainReportsItsNewName) {
  ASSERT_FALSE(watcher_->watch(dir_ / "sub"));
  fs::rename(dir_ / "sub", dir_ / "moved");
  ASSERT_FALSE(watcher_->watch(dir_ / "moved"));  // the kernel hands back the same descriptor
  EXPECT_EQ(watcher_->watch_count(), 1u);
  std::ofstream(dir_ / "moved" / "n.txt") << "x";
  EXPECT_TRUE(saw(ChangeKind::Create, dir_ / "moved" / "n.txt"));
  EXPECT_TRUE(watcher_->unwatch(dir_ / "sub"));  // the old name is gone
  EXPECT_FALSE(watcher_->unwatch(dir_ / "moved"));
}

// A name whose directory was moved away and another made in its place (a build directory
// rotated out of the tree) is watched as the new one, and the old one keeps no watch: its
// changes are not reported, and the kernel holds one watch, on the new directory.
TEST_F(Inotify, ADirectoryReplacedUnderItsNameKeepsNoWatchOfTheOldOne) {
  ASSERT_FALSE(watcher_->watch(dir_ / "sub"));
  fs::rename(dir_ / "sub", dir_ / "moved-away");
  fs::create_directory(dir_ / "sub");
  auto same = watcher_->rewatch(dir_ / "sub");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(watcher_->watch_count(), 1u);
  EXPECT_EQ(zorvid_test::inotify_watched_inodes(),
            std::vector<zorvid_test::InodeId>{zorvid_test::inode_of(dir_ / "sub")});
  std::ofstream(dir_ / "moved-away" / "old.txt") << "x";
  std::ofstream(dir_ / "sub" / "new.txt") << "x";
  ASSERT_TRUE(saw(ChangeKind::Create, dir_ / "sub" / "new.txt"));
  for (const auto& r : records()) {
    for (const auto& p : r.paths) EXPECT_NE(p.filename(), "old.txt");
  }
  auto again = watcher_->rewatch(dir_ / "sub");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

// Given the root, the watcher reports a file system mounted or unmounted below it as a
// creation of the mount point, once (not once per watched directory of it), and nothing of a
// mount elsewhere. Mounting needs root with the right to mount.
TEST_F(Inotify, MountsBelowTheRootAreReportedAsNewDirectories) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "root" / "sub" / "covered");
  const fs::path root = dir_ / "root";
  const fs::path sub = root / "sub";
  auto created = InotifyWatcher::create(
      [this](WatchEvent&& event) {
        std::lock_guard lock(mutex_);
        if (auto* record = std::get_if<ChangeRecord>(&event)) records_.push_back(*record);
        changed_.notify_all();
      },
      root);
  ASSERT_TRUE(created);
  watcher_ = *created;
  ASSERT_FALSE(watcher_->watch(sub));
  ASSERT_FALSE(watcher_->watch(sub / "covered"));
  // Whatever fails, nothing stays mounted in the temporary directory.
  struct Unmount {
    std::vector<fs::path> points;
    ~Unmount() {
      for (const fs::path& point : points) ::umount2(point.c_str(), MNT_DETACH);
    }
  } unmount{{sub, dir_ / "elsewhere"}};
  if (::mount("zvtest", (dir_ / "elsewhere").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  ASSERT_EQ(::mount("zvtest", sub.c_str(), "tmpfs", 0, "size=1m"), 0);
  fs::create_directory(sub / "on-tmpfs");
  ASSERT_FALSE(watcher_->watch(sub));
  ASSERT_FALSE(watcher_->watch(sub / "on-tmpfs"));
  EXPECT_TRUE(saw(ChangeKind::Create, sub));
  const auto creations_of_sub = [&] {
    std::size_t count = 0;
    for (const auto& r : records()) {
      EXPECT_NE(r.paths, std::vector<fs::path>{dir_ / "elsewhere"});
      if (r.kind == ChangeKind::Create && r.paths == std::vector<fs::path>{sub}) ++count;
    }
    return count;
  };
  EXPECT_EQ(creations_of_sub(), 1u);
  ASSERT_EQ(::umount2(sub.c_str(), 0), 0);
  ASSERT_EQ(::umount2((dir_ / "elsewhere").c_str(), 0), 0);
  std::ofstream(root / "marker") << "x";  // not watched: only the mount table reports
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (creations_of_sub() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(creations_of_sub(), 2u);
  for (const auto& r : records()) {
    for (const auto& p : r.paths) EXPECT_NE(p, sub / "on-tmpfs");
  }
}

}  // namespace
}  // namespace zorvid::serve
