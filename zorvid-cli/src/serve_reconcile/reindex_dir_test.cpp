/*
 * Runs reindex_files_in over a small tree and judges it by the trace lines on stderr, the paths
 * the index holds afterwards and the directories handed to watch_new_subtree. The ignore-rules
 * guard stands before everything else, so tests that need a pass to go through first call
 * know_gitignore, which records the .gitignore on disk as the one the matcher read. Watch
 * registries are built by hand to choose which subdirectories count as watched. The last test
 * checks the exclude-name filter by itself, without a server.
 */
#include "serve_reconcile/reindex_dir.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "discovery/file_stamp.h"
#include "serve_publish/serve_test_util.h"
#include "serve_state/within_root.h"

namespace zorvid::serve {
namespace {

using ::testing::HasSubstr;
using SystemClock = std::chrono::system_clock;

// src/deep and src/deep/er give the sweep a file directly inside a removed directory and one a
// level further down.
const testing::Tree kTree = {
    {"top.txt", "top\n"},          {"src/a.txt", "alpha\n"},         {"src/b.txt", "beta\n"},
    {"src/deep/c.txt", "gamma\n"}, {"src/deep/er/d.txt", "delta\n"}, {".gitignore", "*.log\n"}};

class Rescan : public testing::ServerFixture {
 protected:
  // reindex_files_in, returning what it printed.
  std::string rescan(const std::vector<fs::path>& dirs,
                     SystemClock::time_point since = SystemClock::now() + std::chrono::hours(1)) {
    ::testing::internal::CaptureStderr();
    // The default `since` lies an hour ahead, which puts the guard's cutoff later than the time of
    // a .gitignore written just now. With the present time instead, a file written in the last two
    // seconds would count as modified and defer the pass.
    reindex_files_in(*state_, root_, dirs, since);
    return ::testing::internal::GetCapturedStderr();
  }
  // The matcher "read" the root's .gitignore as it is now.
  void know_gitignore() {
    *state_->ignore_sources.write() = {root_ / ".gitignore"};
    // The stamp describes the file at this moment, so a later write to .gitignore needs another
    // call, or the guard sees a difference.
    auto stamp = ignore_digest_of(root_ / ".gitignore");
    ASSERT_TRUE(stamp);
    (*state_->ignore_stamps.write())[".gitignore"] = *stamp;
  }
  // Leaves the access time alone and splits the time into whole seconds and a nanosecond
  // remainder. Times before 1970 would give a negative remainder, which utimensat rejects.
  void set_mtime(const fs::path& path, SystemClock::time_point when) {
    const auto since_epoch = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(seconds.count()),
         static_cast<long>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  bool active(const std::string& rel) { return state_->index.read()->has_active_path(rel); }
};

TEST_F(Rescan, NoDirectoriesNoPass) {
  start(kTree);
  // An empty list returns before the closing "rechecked" line, so not even that is printed.
  EXPECT_EQ(rescan({}), "");
}

// Any doubt that the matcher's ignore files are the ones on disk defers the whole pass.
TEST_F(Rescan, IgnoreRuleGuard) {
  start(kTree);
  struct Case {
    const char* name;
    std::function<void()> change;
    SystemClock::time_point since;
    std::string line;                 // empty: the pass runs
    bool known_after_change = false;  // the matcher read the file as changed
  };
  // Shared by all rows as their `since`, which puts the cutoff at two seconds before it: a
  // .gitignore set to three seconds before is old enough, one set to a second before defers the
  // pass.
  const auto now = SystemClock::now();
  const Case cases[] = {
      {"matching and old", [&] { set_mtime(root_ / ".gitignore", now - std::chrono::seconds(3)); },
       now, "", true},
      {"matching but modified a second before the scan began",
       [&] { set_mtime(root_ / ".gitignore", now - std::chrono::seconds(1)); }, now,
       "[trace] watcher: ignore rules changed during recovery (.gitignore, modified); deferring "
       "to a refresh\n",
       true},
      {"contents differ from what the matcher read",
       [&] {
         // The time is set back an hour after the write, so that only the content can raise the
         // doubt.
         testing::write_tree(root_, {{".gitignore", "*.log\n*.tmp\n"}});
         set_mtime(root_ / ".gitignore", now - std::chrono::hours(1));
       },
       now,
       "[trace] watcher: ignore rules changed during recovery (.gitignore, not the file the "
       "matcher read); deferring to a refresh\n"},
      {"a new ignore file",
       [&] {
         // This file is freshly written as well, but the missing stamp is tested before the time,
         // so "not a known source" is the reason printed.
         testing::write_tree(root_, {{".ignore", "x\n"}});
         set_mtime(root_ / ".gitignore", now - std::chrono::hours(1));
       },
       now,
       "[trace] watcher: ignore rules changed during recovery (.ignore, not a known source); "
       "deferring to a refresh\n"},
      {"a source that is gone", [&] { fs::remove(root_ / ".gitignore"); }, now,
       "[trace] watcher: ignore rules source " + (root_ / ".gitignore").string() +
           " is gone or no longer a file; deferring to a refresh\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows rewrite or delete these files, so each row begins with the same .gitignore and
    // no .ignore.
    testing::write_tree(root_, {{".gitignore", "*.log\n"}});
    fs::remove(root_ / ".ignore");
    set_mtime(root_ / ".gitignore", now - std::chrono::hours(1));
    // Recorded before the change, the stamp describes the old file; recorded after it, the stamp
    // matches the disk and only the modification time can still raise doubt.
    if (!c.known_after_change) know_gitignore();
    c.change();
    if (c.known_after_change) know_gitignore();
    state_->ignore_refresh_requested.store(false);
    // Gives the pass something to report: a deferred pass must print its one line and nothing
    // about top.txt.
    testing::write_tree(root_, {{"top.txt", "top changed\n"}});
    const std::string printed = rescan({root_}, c.since);
    if (c.line.empty()) {
      EXPECT_THAT(printed, HasSubstr("[trace] reindex: modified top.txt\n"));
      EXPECT_FALSE(state_->ignore_refresh_requested.load());
      // Takes the reindex back on disk, in the overlay and in the recent entries, so that the next
      // row finds top.txt as published.
      testing::write_tree(root_, {{"top.txt", "top\n"}});
      state_->index.write()->overlay().clear_reconciled_paths(std::vector<std::string>{"top.txt"});
      state_->recent_reindex.lock()->entries.clear();
    } else {
      EXPECT_EQ(printed, c.line);
      EXPECT_TRUE(state_->ignore_refresh_requested.load());
    }
  }
}

TEST_F(Rescan, WithoutIgnoreFilesTheGuardIsSkipped) {
  ServeOptions options = no_watch();
  options.no_ignore = true;
  start(kTree, options);
  // With ignore rules in force this file, which has no stamp, would defer the pass.
  testing::write_tree(root_, {{".ignore", "new rules\n"}});
  const std::string printed = rescan({root_}, SystemClock::now());
  EXPECT_THAT(printed, HasSubstr("[trace] watcher: rechecked 1 newly watched directories in "));
}

// Unchanged files cost no read; changed and new ones are reindexed; files gone from a complete
// listing are swept, and so is everything below a listed directory that vanished.
TEST_F(Rescan, ReindexesAndSweeps) {
  start(kTree);
  know_gitignore();
  EXPECT_THAT(rescan({root_, root_ / "src"}),
              ::testing::MatchesRegex("\\[trace\\] watcher: rechecked 2 newly watched directories "
                                      "in [0-9]+\\.[0-9]ms\n"));
  // Nothing changed on disk, so no file was copied into the overlay.
  EXPECT_EQ(state_->index.read()->overlay().num_files(), 0u);

  testing::write_tree(root_, {{"src/a.txt", "alpha two\n"}, {"src/new.txt", "new\n"}});
  fs::remove(root_ / "src/b.txt");
  fs::remove_all(root_ / "src/deep");
  // The target is a regular file inside the root, yet the link must stay out of the index, since
  // entries are judged without following links.
  fs::create_symlink(root_ / "top.txt", root_ / "src/link.txt");
  // src/deep cannot be listed any more and the complete listing of src lacks it, so it counts as
  // vanished and takes c.txt and er/d.txt along. With b.txt, missing from src itself, that makes
  // three drops.
  const std::string printed = rescan({root_ / "src", root_ / "src/deep"});
  EXPECT_THAT(printed, HasSubstr("[trace] reindex: modified src/a.txt\n"));
  EXPECT_THAT(printed, HasSubstr("[trace] reindex: modified src/new.txt\n"));
  for (const char* gone : {"src/b.txt", "src/deep/c.txt", "src/deep/er/d.txt"}) {
    EXPECT_THAT(printed, HasSubstr(std::string("[trace] reindex: dropped ") + gone +
                                   " (removed during watcher recovery)\n"));
    EXPECT_FALSE(active(gone)) << gone;
  }
  EXPECT_THAT(printed, HasSubstr("[trace] watcher: dropped 3 file(s) removed while subscriptions "
                                 "were being established\n"));
  EXPECT_FALSE(active("src/link.txt"));
  // The root was not in the batch, so nothing was concluded about its files.
  EXPECT_TRUE(active("top.txt"));
  EXPECT_TRUE(active("src/a.txt"));
}

// A directory that is not listed keeps its files: only a listed directory that is gone from its
// parent's complete listing is taken as vanished.
TEST_F(Rescan, UnlistedSubdirectoriesAreNotSwept) {
  start(kTree);
  know_gitignore();
  fs::remove_all(root_ / "src/deep");
  // src/deep is not in the batch, so it never becomes an unreadable directory that could be
  // compared with the listing of src.
  const std::string printed = rescan({root_ / "src"});
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("dropped")));
  EXPECT_TRUE(active("src/deep/c.txt"));
  // A directory replaced by a link out of the tree counts as vanished.
  fs::create_directories(base_ / "outside");
  fs::create_directory_symlink(base_ / "outside", root_ / "src/deep");
  // The link shows up in src neither as a directory nor as a file, and is refused when listed
  // itself, so both files that were below src/deep go.
  const std::string again = rescan({root_ / "src", root_ / "src/deep"});
  EXPECT_THAT(again, HasSubstr("[trace] watcher: dropped 2 file(s)"));
  EXPECT_FALSE(active("src/deep/c.txt"));
}

TEST_F(Rescan, OnlyUnwatchedSubdirectoriesAreScanned) {
  start(kTree);
  know_gitignore();
  std::vector<fs::path> scanned;
  state_->watch_new_subtree = [&](const fs::path& dir) { scanned.push_back(dir); };
  rescan({root_});
  EXPECT_TRUE(scanned.empty()) << "no registry: polling scans nothing";
  WatchRegistry registry;
  registry.root = root_;
  // With only the root watched, src is handed over but src/deep is not, because a listing does not
  // descend.
  registry.watched = {root_};
  registry.budget = 100;
  *state_->watch_registry.lock() = std::move(registry);
  rescan({root_});
  EXPECT_EQ(scanned, std::vector<fs::path>{root_ / "src"});
  scanned.clear();
  (*state_->watch_registry.lock())->watched.insert(root_ / "src");
  // The mode defaults to Trusted, so the name in `watched` is enough and this registry needs no
  // watcher behind it.
  rescan({root_});
  EXPECT_TRUE(scanned.empty());
}

// Where changes went unseen for a while, a subdirectory the registry watches may have been
// replaced by another under its name (the one watched moved away): verified, it is scanned as a
// new tree and the files of the one it replaced are swept where they are gone. Directories
// just watched are trusted as they are.
TEST_F(Rescan, ASubdirectoryReplacedUnderItsNameIsScannedAsNewWhenVerified) {
  start(kTree);
  know_gitignore();
  // A real watcher is needed because Verified asks the registry to check its watches. Its events
  // are ignored, as the test starts every recheck itself.
  auto created = InotifyWatcher::create([](WatchEvent&&) {});
  ASSERT_TRUE(created);
  WatchRegistry registry;
  registry.watcher = *created;
  registry.root = root_;
  registry.watched = {root_, root_ / "src", root_ / "src/deep", root_ / "src/deep/er"};
  registry.budget = 100;
  registry.polling = state_->refresh.polling;
  for (const fs::path& dir : registry.watched) ASSERT_FALSE(registry.watcher->watch(dir));
  *state_->watch_registry.lock() = std::move(registry);
  std::set<fs::path> scanned;
  state_->watch_new_subtree = [&](const fs::path& dir) { scanned.insert(dir); };
  // An inotify watch stays with the directory and not with its name, so the one set on src/deep
  // now belongs to src/old while the registry still lists src/deep. The new src/deep has a c.txt
  // but no er/d.txt: one path to keep and one to sweep.
  fs::rename(root_ / "src/deep", root_ / "src/old");
  testing::write_tree(root_, {{"src/deep/c.txt", "gamma again\n"}});
  const auto since = SystemClock::now() + std::chrono::hours(1);

  ::testing::internal::CaptureStderr();
  // Trusted goes by the name alone: src/old is unknown and gets scanned, while src/deep passes as
  // watched and the missing d.txt stays indexed.
  reindex_files_in(*state_, root_, {root_ / "src"}, since, WatchedSubdirectories::Trusted);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::Not(HasSubstr("dropped")));
  EXPECT_EQ(scanned, std::set<fs::path>{root_ / "src/old"});
  EXPECT_TRUE(active("src/deep/er/d.txt"));

  scanned.clear();
  ::testing::internal::CaptureStderr();
  reindex_files_in(*state_, root_, {root_ / "src"}, since, WatchedSubdirectories::Verified);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // src/old appears again because the callback only notes the path and does not add it to the
  // registry.
  EXPECT_EQ(scanned, (std::set<fs::path>{root_ / "src/deep", root_ / "src/old"}));
  EXPECT_THAT(printed, HasSubstr("[trace] reindex: dropped src/deep/er/d.txt (removed during "
                                 "watcher recovery)\n"));
  // Both old paths become candidates once src/deep counts as vanished, but c.txt is found on disk,
  // so only d.txt is dropped.
  EXPECT_THAT(printed, HasSubstr("[trace] watcher: dropped 1 file(s)"));
  EXPECT_TRUE(active("src/deep/c.txt"));

  scanned.clear();
  // The previous pass moved the watch to the new directory, so this check finds src/deep
  // unchanged.
  reindex_files_in(*state_, root_, {root_ / "src"}, since, WatchedSubdirectories::Verified);
  EXPECT_EQ(scanned, std::set<fs::path>{root_ / "src/old"}) << "src/deep is watched as it is now";
}

TEST(SkipWatcherEntry, ExcludedNamesAndDirectories) {
  const std::vector<std::string> exclude = {"node_modules", "build"};
  struct Case {
    const char* rel;
    bool is_dir;
    bool skipped;
  };
  // An excluded name above the last component skips a file, as in node_modules/x.js. As the last
  // component it counts only for a directory: a file called build is kept, a directory called
  // build is skipped.
  const Case cases[] = {
      {"src/a.txt", false, false},    {"node_modules/x.js", false, true},
      {"a/build/b.txt", false, true}, {"build", false, false},
      {"build", true, true},          {"./a.txt", false, false},
      {"../build/x", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    // No matcher is passed, so no ignore rule can account for a skip.
    EXPECT_EQ(should_skip_watcher_entry(c.rel, exclude, nullptr, c.is_dir), c.skipped);
  }
}

}  // namespace
}  // namespace zorvid::serve
