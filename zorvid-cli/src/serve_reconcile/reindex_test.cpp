#include "serve_reconcile/reindex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "serve_protocol/search_request.h"
#include "serve_publish/serve_test_util.h"
#include "serve_reconcile/reindex_dir.h"
#include "serve_state/test_hooks.h"

namespace zorvid::serve {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const testing::Tree kTree = {{"a.txt", "alpha needle\n"},   {"b.txt", "beta\n"},
                             {"c.txt", "gamma\n"},          {"d.txt", "delta\n"},
                             {"e.txt", "epsilon\n"},        {"f.txt", "zeta\n"},
                             {"keep.txt", "same content\n"}};

class Reindex : public testing::ServerFixture {
 protected:
  void start_limited() {
    ServeOptions options = no_watch();
    options.max_filesize = 100;
    start(kTree, options);
    std::ofstream(base_ / "secret.txt") << "secret needle\n";
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "outside/x.txt") << "secret needle\n";
  }
  // reindex_file, returning what it printed.
  std::string reindex(const std::string& rel, bool event_driven) {
    ::testing::internal::CaptureStderr();
    reindex_file(*state_, root_ / rel, rel, event_driven);
    return ::testing::internal::GetCapturedStderr();
  }
  void write(const std::string& rel, const std::string& text) {
    testing::write_tree(root_, {{rel, text}});
  }
  std::optional<std::uint32_t> overlay_id(const std::string& rel) {
    return state_->index.read()->overlay().file_id_for_path(rel);
  }
  json search(const std::string& pattern) {
    ::testing::internal::CaptureStderr();
    json reply = json::parse(handle_search(json(1), {{"pattern", pattern}}, *state_));
    ::testing::internal::GetCapturedStderr();
    return reply;
  }
};

enum class Evidence { None, Placeholder, WithContentId, WithoutContentId };

// One reindex per row, each on its own path of one tree: the exact trace lines and the state
// the path ends in.
TEST_F(Reindex, OutcomeTable) {
  start_limited();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string rel;
    bool event_driven;
    std::string printed;
    bool in_overlay;
    bool tombstoned;
    bool filename_only;
    Evidence evidence;
  };
  const Case cases[] = {
      {"new text file", [&] { write("new.txt", "fresh needle\n"); }, "new.txt", true,
       "[trace] reindex: modified new.txt\n", true, false, false, Evidence::WithContentId},
      {"changed published file", [&] { write("a.txt", "alpha changed\n"); }, "a.txt", false,
       "[trace] reindex: modified a.txt\n", true, false, false, Evidence::WithContentId},
      {"published content reported again", [] {}, "keep.txt", true, "", false, false, false,
       Evidence::WithContentId},
      {"unchanged version in a rescan", [] {}, "b.txt", false, "", false, false, false,
       Evidence::WithContentId},
      {"binary extension", [&] { write("img.png", "not really an image\n"); }, "img.png", true, "",
       false, false, true, Evidence::None},
      {"binary content", [&] { write("blob.txt", std::string("ab\0cd", 5)); }, "blob.txt", true,
       "[trace] reindex: modified blob.txt\n", false, false, true, Evidence::WithoutContentId},
      {"indexed file replaced by a link out of the tree",
       [&] {
         fs::remove(root_ / "c.txt");
         fs::create_symlink(base_ / "secret.txt", root_ / "c.txt");
       },
       "c.txt", true, "[trace] reindex: dropped c.txt (no longer eligible)\n", false, true, false,
       Evidence::None},
      {"new link out of the tree",
       [&] { fs::create_symlink(base_ / "secret.txt", root_ / "evil.txt"); }, "evil.txt", true, "",
       false, false, false, Evidence::None},
      {"file behind a symlinked directory",
       [&] { fs::create_directory_symlink(base_ / "outside", root_ / "linked"); }, "linked/x.txt",
       true, "", false, false, false, Evidence::None},
      {"FIFO over an indexed file",
       [&] {
         fs::remove(root_ / "d.txt");
         ASSERT_EQ(::mkfifo((root_ / "d.txt").c_str(), 0600), 0);
       },
       "d.txt", true, "[trace] reindex: dropped d.txt (no longer eligible)\n", false, true, false,
       Evidence::None},
      {"grown past max_filesize", [&] { write("e.txt", std::string(200, 'e')); }, "e.txt", true,
       "[trace] reindex: dropped e.txt (no longer eligible)\n", false, true, false, Evidence::None},
      {"removed indexed file", [&] { fs::remove(root_ / "f.txt"); }, "f.txt", true,
       "[trace] reindex: dropped f.txt (no longer eligible)\n", false, true, false, Evidence::None},
      {"empty file", [&] { write("empty.txt", ""); }, "empty.txt", true,
       "[trace] reindex: modified empty.txt\n", true, false, false, Evidence::WithContentId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(reindex(c.rel, c.event_driven), c.printed);
    {
      auto index = state_->index.read();
      EXPECT_EQ(index->overlay().has_path(c.rel), c.in_overlay);
      EXPECT_EQ(index->overlay().is_deleted(c.rel), c.tombstoned);
    }
    EXPECT_EQ(state_->extra_paths.read()->contains(c.rel), c.filename_only);
    auto evidence = state_->evidence.read();
    const auto stamp = evidence->stamps.find(c.rel);
    switch (c.evidence) {
      case Evidence::None:
        EXPECT_EQ(stamp, evidence->stamps.end());
        break;
      case Evidence::Placeholder:
        ASSERT_NE(stamp, evidence->stamps.end());
        EXPECT_EQ(stamp->second, (zorvid_core::FileStamp{kMax, kMax}));
        break;
      case Evidence::WithContentId:
      case Evidence::WithoutContentId:
        ASSERT_NE(stamp, evidence->stamps.end());
        EXPECT_NE(stamp->second.mtime, kMax);
        EXPECT_EQ(evidence->content_id(c.rel).has_value(), c.evidence == Evidence::WithContentId);
        EXPECT_NE(evidence->version(c.rel), nullptr);
        break;
    }
  }
  // Nothing below the index directory is ever looked at.
  EXPECT_EQ(reindex(".zorvid/meta.json", true), "");
  EXPECT_FALSE(state_->index.read()->overlay().has_path(".zorvid/meta.json"));
}

// Content the overlay already holds under the same id, or that the published index holds, gets
// no new overlay entry; changed content gets a fresh id every time.
TEST_F(Reindex, UnchangedContentKeepsItsOverlayId) {
  start_limited();
  write("new.txt", "one\n");
  EXPECT_EQ(reindex("new.txt", true), "[trace] reindex: modified new.txt\n");
  const auto first = overlay_id("new.txt");
  ASSERT_TRUE(first);
  EXPECT_EQ(reindex("new.txt", true), "");
  EXPECT_EQ(overlay_id("new.txt"), first);
  write("new.txt", "two\n");
  EXPECT_EQ(reindex("new.txt", true), "[trace] reindex: modified new.txt\n");
  EXPECT_NE(overlay_id("new.txt"), first);
  // A published file rewritten with the same bytes (a new version) is not copied.
  write("keep.txt", "same content\n");
  EXPECT_EQ(reindex("keep.txt", true), "");
  EXPECT_FALSE(overlay_id("keep.txt"));
  EXPECT_EQ(state_->index.read()->overlay().num_files(), 1u);
}

// Links planted in the tree that point out of it are neither indexed by a per-file reindex nor
// by a directory rescan, and no search ever shows the outside file's content.
TEST_F(Reindex, PlantedLinksOutOfTheTreeAreNeverSearched) {
  start_limited();
  fs::create_symlink(base_ / "secret.txt", root_ / "evil.txt");
  fs::create_directory_symlink(base_ / "outside", root_ / "linked");
  EXPECT_EQ(search("secret")["result"]["num_matches"], 0);
  reindex("evil.txt", true);
  reindex("linked/x.txt", true);
  ::testing::internal::CaptureStderr();
  reindex_files_in(*state_, root_, {root_, root_ / "linked"}, std::chrono::system_clock::now());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("modified")));
  auto index = state_->index.read();
  EXPECT_FALSE(index->has_active_path("evil.txt"));
  EXPECT_FALSE(index->has_active_path("linked/x.txt"));
  EXPECT_EQ(search("secret")["result"]["num_matches"], 0);
  EXPECT_EQ(search("needle")["result"]["num_matches"], 1);  // a.txt only
}

TEST_F(Reindex, RetryLeavesAPlaceholderAndSchedulesARefresh) {
  start(kTree);
  int scheduled = 0;
  state_->schedule_ignore_rules_refresh = [&scheduled] { ++scheduled; };
  ::testing::internal::CaptureStderr();
  retry_failed_reindex(*state_, "a.txt", "the file could not be opened");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[trace] warning: a.txt was not reindexed because the file could not be opened; "
            "scheduling a retry\n");
  EXPECT_EQ(scheduled, 1);
  EXPECT_TRUE(state_->ignore_refresh_requested.load());
  auto evidence = state_->evidence.read();
  EXPECT_EQ(evidence->stamps.at("a.txt"), (zorvid_core::FileStamp{kMax, kMax}));
  EXPECT_FALSE(evidence->content_id("a.txt"));
  EXPECT_EQ(evidence->version("a.txt"), nullptr);
}

// A file that changes during every read of it (a log appended to without pause) has what a
// consistent read of it gives taken in: its first bytes, as many as it held when it was opened,
// proven still to be its first bytes at commit. It stays noted, so that searches read the rest,
// and with the watcher's worker to retry it, it is held for a read by itself later: no stale
// check of the whole tree is asked for. A file rewritten during every read gives no consistent
// prefix, and nothing of it is taken in.
TEST_F(Reindex, FilesThatKeepChangingWhileRead) {
  const std::string first = "log line one\n";
  // The second read opens the file once the first append is in: its prefix is that long.
  const std::string prefix = first + "more 1\n";
  // A rewrite within one tick of the file system's clock may keep the file's version: the
  // change is then found at commit instead of after the read.
  const auto either = [](const std::string& start, const std::string& end) {
    return ::testing::AnyOf(start + "the file kept changing while read" + end,
                            start + "the file changed before commit" + end);
  };
  struct Case {
    const char* name;
    bool appended;  // else rewritten with other bytes of the same length
    bool watched;   // a watcher's worker retries held files
    ::testing::Matcher<std::string> printed;
    bool taken_in;  // the first bytes are in the index
    bool held;      // waits for a read by itself
    int refreshes;  // whole-tree stale checks asked for
  };
  const std::string took =
      "[trace] reindex: modified app.log\n[trace] reindex: took in the first " +
      std::to_string(prefix.size()) + " bytes of app.log, which keeps changing\n";
  const Case cases[] = {
      {"appended, watched", true, true, ::testing::Eq(took), true, true, 0},
      {"appended, polled", true, false, ::testing::Eq(took), true, false, 0},
      {"rewritten, watched", false, true,
       either("[trace] reindex: app.log was not taken in because ",
              "; trying it again by itself\n"),
       false, true, 0},
      {"rewritten, polled", false, false,
       either("[trace] warning: app.log was not reindexed because ", "; scheduling a retry\n"),
       false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ServeOptions options = no_watch();
    options.no_watch = !c.watched;
    ASSERT_NO_FATAL_FAILURE(start(kTree, options));
    write("app.log", first);
    int refreshes = 0;
    state_->schedule_ignore_rules_refresh = [&refreshes] { ++refreshes; };
    int round = 0;
    TestHooks hooks;
    hooks.after_reindex_read = [&](std::string_view path) {
      if (path != "app.log") return;
      ++round;
      if (c.appended) {
        std::ofstream(root_ / "app.log", std::ios::app) << "more " << round << "\n";
      } else {
        write("app.log", std::string(first.size(), static_cast<char>('a' + round)));
      }
    };
    install_test_hooks(&hooks);
    const std::string printed = reindex("app.log", true);
    install_test_hooks(nullptr);
    EXPECT_THAT(printed, c.printed);
    EXPECT_EQ(state_->index.read()->overlay().has_path("app.log"), c.taken_in);
    if (c.taken_in) {
      // As much as the file held when the read was opened: searches read the rest.
      const zorvid_core::FileVersion* version = state_->evidence.read()->version("app.log");
      ASSERT_NE(version, nullptr);
      EXPECT_EQ(version->size, prefix.size());
      EXPECT_EQ(search("line one")["result"]["num_matches"], 1);
    }
    const auto noted = state_->changes.snapshot().changes;
    EXPECT_EQ(noted, (std::vector<ChangeLedger::Change>{{root_ / "app.log", false}}));
    EXPECT_EQ(state_->changes.held(root_ / "app.log", ChangeLedger::Clock::now()), c.held);
    EXPECT_EQ(refreshes, c.refreshes);
    TearDown();
  }
}

// An unreadable file is retried, never dropped: it stays active with a placeholder stamp. Root
// reads every file, so as root the reindex runs in a child that gave its privileges up.
TEST_F(Reindex, UnreadableFileIsRetriedNotDropped) {
  start(kTree);
  fs::permissions(root_ / "a.txt", fs::perms::owner_write);
  int scheduled = 0;
  state_->schedule_ignore_rules_refresh = [&scheduled] { ++scheduled; };
  auto retried = [&] {
    const std::string printed = reindex("a.txt", true);
    const auto stamp = state_->evidence.read()->stamps.at("a.txt");
    return printed ==
               "[trace] warning: a.txt was not reindexed because the file could not be opened; "
               "scheduling a retry\n" &&
           stamp == zorvid_core::FileStamp{kMax, kMax} &&
           state_->index.read()->has_active_path("a.txt") && scheduled == 1 &&
           !current_path_is_ineligible(*state_, root_ / "a.txt");
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(retried());
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    ::_exit(retried() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: privileges could not be dropped";
}

TEST_F(Reindex, IneligibleEntries) {
  start(kTree);
  fs::create_directories(root_ / "dir");
  fs::create_directory_symlink(root_ / "dir", root_ / "alias");
  write("dir/x.txt", "x\n");
  write("bin.o", "x\n");
  EXPECT_TRUE(current_path_is_ineligible(*state_, root_ / "alias/x.txt"));
  EXPECT_TRUE(current_path_is_ineligible(*state_, root_ / "dir"));
  EXPECT_TRUE(current_path_is_ineligible(*state_, root_ / "missing.txt"));
  EXPECT_TRUE(current_path_is_ineligible(*state_, root_ / "bin.o"));
  EXPECT_FALSE(current_path_is_ineligible(*state_, root_ / "dir/x.txt"));
}

// A drop of a path nothing knows prints nothing and tombstones nothing; a second drop of a
// tombstoned path prints nothing either; marking an inactive filename-only path again keeps its
// evidence.
TEST_F(Reindex, DropAndMarkOnlyActOnKnownPaths) {
  start(kTree);
  ::testing::internal::CaptureStderr();
  drop_indexed_file(*state_, "unknown.txt", "removed");
  drop_indexed_file(*state_, "a.txt", "removed");
  drop_indexed_file(*state_, "a.txt", "removed");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[trace] reindex: dropped a.txt (removed)\n");
  EXPECT_FALSE(state_->index.read()->overlay().is_deleted("unknown.txt"));

  mark_filename_only(*state_, "x.bin");
  EXPECT_TRUE(state_->filename_index_dirty.load());
  state_->evidence.write()->insert("x.bin", zorvid_core::FileStamp{1, 2}, std::nullopt);
  state_->filename_index_dirty.store(false);
  mark_filename_only(*state_, "x.bin");
  EXPECT_FALSE(state_->filename_index_dirty.load());
  EXPECT_TRUE(state_->evidence.read()->stamps.contains("x.bin"));
  // Marking an active path takes it out of the index.
  mark_filename_only(*state_, "b.txt");
  EXPECT_FALSE(state_->index.read()->has_active_path("b.txt"));
  EXPECT_FALSE(state_->evidence.read()->stamps.contains("b.txt"));
}

// Reindexing on several threads while searches run: every search answers, and at the end every
// file's last content is what the index finds.
TEST_F(Reindex, ConcurrentReindexAndSearch) {
  start(kTree);
  constexpr int kWriters = 4;
  constexpr int kRounds = 30;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> searchers;
  ::testing::internal::CaptureStderr();
  for (int s = 0; s < 2; ++s) {
    searchers.emplace_back([&] {
      while (!stop.load()) {
        json reply = json::parse(handle_search(json(1), {{"pattern", "round"}}, *state_));
        if (reply.contains("result")) answered.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string rel = "w" + std::to_string(w) + ".txt";
      for (int round = 0; round < kRounds; ++round) {
        testing::write_tree(root_, {{rel, "round " + std::to_string(round) + " of writer\n"}});
        reindex_file(*state_, root_ / rel, rel, true);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop.store(true);
  for (auto& t : searchers) t.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_GT(answered.load(), 0);
  json reply = search("round " + std::to_string(kRounds - 1) + " of");
  EXPECT_EQ(reply["result"]["num_matches"], kWriters) << reply.dump();
}

}  // namespace
}  // namespace zorvid::serve
