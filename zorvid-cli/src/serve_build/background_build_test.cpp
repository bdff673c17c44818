#include "serve_build/background_build.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "index/hybrid.h"
#include "serve_publish/publication.h"
#include "serve_publish/reader_reopen.h"
#include "serve_publish/serve_test_util.h"

namespace zorvid::serve {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const testing::Tree kTree = {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}, {"src/c.txt", "gamma\n"}};

// What the in-heap build installs as filename membership, and the warnings of its fall-backs.
TEST(InHeapFilenameMembership, TheFinalWalkThenTheFirstThenNone) {
  const fs::path root = "/r/tree";
  zorvid_core::WalkResult first;
  first.all_files = {"/r/tree/a.txt", "/r/tree/img/b.png"};
  zorvid_core::MetaWalkResult final_walk;
  final_walk.all_paths = {"a.txt", "img/b.png", "later.png"};
  struct Row {
    const char* name;
    std::uint64_t first_errors;
    std::uint64_t final_errors;
    std::optional<std::vector<std::string>> membership;
    std::string printed;
  };
  const std::vector<Row> rows = {
      {"the final walk saw everything", 2, 0,
       std::vector<std::string>{"a.txt", "img/b.png", "later.png"}, ""},
      {"only the first walk saw everything", 0, 3, std::vector<std::string>{"a.txt", "img/b.png"},
       "[trace] warning: final metadata walk could not inspect 3 filesystem entries; preserving "
       "filename membership from the initial walk\n"},
      {"neither walk saw everything", 1, 3, std::nullopt,
       "[trace] warning: neither background-build walk established complete filename "
       "membership; leaving the prior filename membership unchanged\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    first.errors = row.first_errors;
    final_walk.errors = row.final_errors;
    ::testing::internal::CaptureStderr();
    const auto membership = in_heap_filename_membership(root, first, final_walk);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.printed);
    EXPECT_EQ(membership, row.membership);
  }
}

class Build : public testing::ServerFixture {
 protected:
  static ServeOptions options_for(bool watched) {
    ServeOptions options = no_watch();
    // Polling: the build's recovery scan, a thread of its own, is left out.
    options.no_watch = !watched;
    options.poll = watched;
    options.memory_cap = std::uint64_t{1} << 40;  // no flush before the final one
    return options;
  }

  void fresh_root() {
    state_.reset();
    fs::remove_all(root_);
    fs::create_directories(root_);
  }

  // The index holds part of `tree` (`seeded`), so the in-heap build completes it.
  void start_seeded(const testing::Tree& seeded, const testing::Tree& later, bool watched) {
    fresh_root();
    start(seeded, options_for(watched));
    testing::write_tree(root_, later);
    state_->indexing.store(true);
  }

  // The published index is empty, so the build bootstraps.
  void start_empty(const testing::Tree& tree, bool watched) {
    fresh_root();
    testing::write_tree(root_, tree);
    ASSERT_TRUE(create_empty_index(index_dir_));
    auto opened = zorvid_core::HybridIndex::open(index_dir_, root_);
    ASSERT_TRUE(opened) << opened.error().display();
    state_ = std::make_shared<ServerState>(options_for(watched), root_, index_dir_,
                                           std::chrono::steady_clock::now(), std::move(*opened),
                                           StartupDiscovery{}, zorvid_core::FileEvidence{}, true);
  }

  std::string build() {
    ::testing::internal::CaptureStderr();
    background_index_build(state_, root_, index_dir_);
    return ::testing::internal::GetCapturedStderr();
  }

  std::vector<std::string> sorted_reader_paths() const {
    std::vector<std::string> paths = reader_paths();
    std::sort(paths.begin(), paths.end());
    return paths;
  }
};

// The files known by name only are installed before the final flush writes the generation,
// from the build's own walks, not left to the catch-up after it.
TEST_F(Build, InHeapBuildInstallsTheFilenameMembershipBeforeItsFinalFlush) {
  start_seeded(kTree, {{"more.txt", "more\n"}, {"img/logo.png", "\x89PNG"}}, false);
  std::set<std::string> at_flush;
  bool ready_at_flush = false;
  std::string printed;
  {
    testing::PublicationScope observing([&] {
      at_flush = *state_->extra_paths.read();
      ready_at_flush = state_->filename_index_ready.load();
    });
    printed = build();
  }
  EXPECT_THAT(printed, HasSubstr("[trace] persisting final index to disk...\n"));
  EXPECT_THAT(printed, Not(HasSubstr("filename membership")));
  EXPECT_EQ(at_flush, std::set<std::string>{"img/logo.png"}) << printed;
  EXPECT_TRUE(ready_at_flush);
  EXPECT_EQ(*state_->extra_paths.read(), std::set<std::string>{"img/logo.png"});
  EXPECT_EQ(sorted_reader_paths(),
            (std::vector<std::string>{"a.txt", "b.txt", "more.txt", "src/c.txt"}));
}

// A server that keeps its index current answers searches from the overlay while the final
// generation is written; an unwatched one waits for its catch-up.
TEST_F(Build, InHeapBuildOfAWatchingServerClearsIndexingBeforeItsFinalFlush) {
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "unwatched");
    start_seeded(kTree, {{"more.txt", "more\n"}}, watched);
    std::optional<bool> indexing_at_flush;
    std::string printed;
    {
      testing::PublicationScope observing([&] { indexing_at_flush = state_->indexing.load(); });
      printed = build();
    }
    EXPECT_EQ(indexing_at_flush, !watched) << printed;
    EXPECT_FALSE(state_->indexing.load());
    EXPECT_TRUE(state_->index.read()->has_active_path("more.txt"));
  }
}

// Every failure of the bootstrap puts an empty index back and reads the whole tree in heap.
TEST_F(Build, BootstrapFallBacks) {
  struct Row {
    const char* name;
    // Sets up the failure; returns what undoes it.
    std::function<std::function<void()>()> arrange;
    std::string warning;
  };
  const std::vector<Row> rows = {
      {"the builder is refused",
       [&]() -> std::function<void()> {
         // Another build holds the index directory.
         const int fd =
             ::open((index_dir_ / "build.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         EXPECT_GE(fd, 0);
         EXPECT_EQ(::flock(fd, LOCK_EX), 0);
         return [fd] { ::close(fd); };
       },
       "[trace] warning: external bootstrap build failed (I/O error: another build of the "
       "index at " +
           index_dir_.string() + " is running); falling back to the in-heap build\n"},
      {"the unwatched catch-up is incomplete",
       [&]() -> std::function<void()> {
         // A failure memoized without a version makes the catch-up persist the filename index
         // (its hidden coverage is then incomplete), and that publication fails once.
         (*state_->read_failures.write())["a.txt"] = std::nullopt;
         auto failing = std::make_shared<testing::PublicationScope>(nullptr, true);
         return [failing]() mutable { failing.reset(); };
       },
       "[trace] warning: unwatched bootstrap catch-up was incomplete; falling back to the "
       "in-heap build\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start_empty(kTree, false);
    const std::function<void()> undo = row.arrange();
    const std::string printed = build();
    undo();
    EXPECT_THAT(printed, HasSubstr(row.warning));
    EXPECT_THAT(printed, HasSubstr("[trace] walk complete: 3 new files to index (0 already "
                                   "indexed, "));
    EXPECT_THAT(printed, Not(HasSubstr("[trace] bootstrap complete")));
    EXPECT_FALSE(state_->indexing.load());
    // Each file once: the flush appended to an empty index, not to the bootstrapped one.
    EXPECT_EQ(sorted_reader_paths(), (std::vector<std::string>{"a.txt", "b.txt", "src/c.txt"}));
  }
}

// A rules change the watcher saw while the build ran only marked the ignore rules dirty (a
// refresh cannot start during a build); the build schedules that refresh when it ends.
TEST_F(Build, ARefreshAskedForDuringTheBuildIsScheduledAtItsEnd) {
  for (const bool bootstrap : {true, false}) {
    for (const bool watched : {false, true}) {
      SCOPED_TRACE(std::string(bootstrap ? "bootstrap" : "in-heap") +
                   (watched ? ", watched" : ", unwatched"));
      if (bootstrap) {
        start_empty(kTree, watched);
      } else {
        start_seeded(kTree, {{"more.txt", "more\n"}}, watched);
      }
      int refreshes = 0;
      state_->schedule_ignore_rules_refresh = [&] { ++refreshes; };
      state_->ignore_refresh_requested.store(true);
      const std::string printed = build();
      EXPECT_FALSE(state_->indexing.load());
      EXPECT_GE(refreshes, 1) << printed;
      EXPECT_TRUE(state_->ignore_refresh_requested.load());
    }
  }
}

}  // namespace
}  // namespace zorvid::serve
