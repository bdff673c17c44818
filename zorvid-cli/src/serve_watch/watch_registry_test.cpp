#include "serve_watch/watch_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/inotify_watches.h"

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;
using zorvid_test::inode_of;
using zorvid_test::InodeId;

// A registry over root/ with root, a, a/b, a/b/c and other watched, and a directory beside the
// root (outside/) where directories are moved out of the tree.
class Registrations : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::path(::testing::TempDir()) /
            ("registry." +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "root" / "a" / "b" / "c");
    fs::create_directories(base_ / "root" / "other");
    fs::create_directories(base_ / "outside");
    base_ = fs::canonical(base_);
    root_ = base_ / "root";
    auto created = InotifyWatcher::create([](WatchEvent&&) {});
    ASSERT_TRUE(created);
    reg_.watcher = *created;
    reg_.root = root_;
    reg_.watched = {root_};
    reg_.polling = std::make_shared<std::atomic<bool>>(false);
    reg_.budget = 100;
    ASSERT_FALSE(reg_.watcher->watch(root_));
    const std::vector<fs::path> dirs = {root_ / "a", root_ / "other", root_ / "a" / "b",
                                        root_ / "a" / "b" / "c"};
    ASSERT_EQ(reg_.subscribe(dirs, false), dirs);
  }
  void TearDown() override {
    reg_.watcher.reset();
    fs::remove_all(base_);
  }

  // The kernel's watches, as a set: each directory is watched once.
  static std::set<InodeId> kernel_watches() {
    const auto inodes = zorvid_test::inotify_watched_inodes();
    return {inodes.begin(), inodes.end()};
  }
  std::set<InodeId> inodes_of(std::initializer_list<fs::path> dirs) {
    std::set<InodeId> out;
    for (const fs::path& dir : dirs) out.insert(inode_of(dir));
    return out;
  }

  fs::path base_;
  fs::path root_;
  WatchRegistry reg_;
};

// A watched directory that holds another one now, however it came there (moved out and made
// anew, a forced resync watching it again, a file system mounted over it), keeps its name
// watched as the new one; the watches of the old one and of everything below it end.
TEST_F(Registrations, ADirectoryReplacedUnderItsNameLeavesNoWatchOnTheOldOne) {
  const struct {
    const char* name;
    bool forced_resync;  // else a rewatch of the one name
  } rows[] = {{"a rewatch", false}, {"a forced resync", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path moved = base_ / "outside" / row.name;
    fs::rename(root_ / "a", moved);
    fs::create_directories(root_ / "a" / "fresh");
    if (row.forced_resync) {
      const std::vector<fs::path> all = {root_,
                                         root_ / "a",
                                         root_ / "other",
                                         root_ / "a" / "b",
                                         root_ / "a" / "b" / "c",
                                         root_ / "a" / "fresh"};
      EXPECT_EQ(reg_.subscribe(all, true), std::vector<fs::path>{root_ / "a" / "fresh"});
      EXPECT_FALSE(reg_.failure);
    } else {
      auto same = reg_.rewatch(root_ / "a");
      ASSERT_TRUE(same);
      EXPECT_FALSE(*same);
      ASSERT_EQ(reg_.subscribe({root_ / "a" / "fresh"}, false).size(), 1u);
    }
    EXPECT_EQ(reg_.watched,
              (std::set<fs::path>{root_, root_ / "a", root_ / "a" / "fresh", root_ / "other"}));
    EXPECT_EQ(kernel_watches(),
              inodes_of({root_, root_ / "a", root_ / "a" / "fresh", root_ / "other"}));
    for (const InodeId& outside : zorvid_test::directory_inodes(moved)) {
      EXPECT_FALSE(kernel_watches().contains(outside));
    }
    // The tree as it was, for the next row.
    fs::remove_all(root_ / "a");
    fs::create_directories(root_ / "a" / "b" / "c");
    const std::vector<fs::path> again = {root_ / "a", root_ / "a" / "b", root_ / "a" / "b" / "c"};
    reg_.forget(root_ / "a");
    ASSERT_EQ(reg_.subscribe(again, false), again);
  }
}

// A directory that left the tree (gone, moved out, a file or a link now) is forgotten with
// everything below it, watches ended; a directory beside it whose name starts alike stays.
TEST_F(Registrations, ForgettingADirectoryForgetsWhatLiesBelowIt) {
  fs::create_directories(root_ / "a-b");
  ASSERT_EQ(reg_.subscribe({root_ / "a-b"}, false).size(), 1u);
  fs::rename(root_ / "a", base_ / "outside" / "a");
  reg_.forget(root_ / "a");
  EXPECT_EQ(reg_.watched, (std::set<fs::path>{root_, root_ / "a-b", root_ / "other"}));
  EXPECT_EQ(kernel_watches(), inodes_of({root_, root_ / "a-b", root_ / "other"}));
}

// A directory reached through a link, at the end of its path or on the way, is never watched
// and is no loss of coverage: the link may lead anywhere.
TEST_F(Registrations, ADirectoryReachedThroughALinkIsNeverWatched) {
  fs::create_directories(base_ / "outside" / "x" / "y");
  fs::create_directory_symlink(base_ / "outside" / "x", root_ / "other" / "link");
  const std::vector<fs::path> through_link = {root_ / "other" / "link",
                                              root_ / "other" / "link" / "y"};
  EXPECT_TRUE(reg_.subscribe(through_link, false).empty());
  EXPECT_FALSE(reg_.failure);
  EXPECT_FALSE(reg_.incomplete);
  for (const InodeId& outside : zorvid_test::directory_inodes(base_ / "outside")) {
    EXPECT_FALSE(kernel_watches().contains(outside));
  }
  // A watched directory replaced by a link is forgotten with what lies below it.
  fs::rename(root_ / "a", base_ / "outside" / "a");
  fs::create_directory_symlink(base_ / "outside" / "a", root_ / "a");
  EXPECT_TRUE(reg_.subscribe({root_ / "a", root_ / "a" / "b"}, true).empty());
  EXPECT_EQ(reg_.watched, (std::set<fs::path>{root_, root_ / "other"}));
  EXPECT_EQ(kernel_watches(), inodes_of({root_, root_ / "other"}));
}

}  // namespace
}  // namespace zorvid::serve
