// End-to-end tests of a server that keeps its index current by polling: the start-up stale
// check, the periodic reconcile on the poll interval picking up edits, new files and removals,
// and the spaced-out retries of a check that cannot inspect every entry.
#include <gmock/gmock.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "index/reader.h"
#include "serve_util.h"

namespace zorvid_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

class ServePoll : public ServeTree {
 protected:
  void SetUp() override {
    ServeTree::SetUp();
    write("t/src/a.txt", "hello world\n");
    write("t/src/b.txt", "plain text\n");
    write("t/src/gone.txt", "gone hello\n");
    RunResult built = run_zorvid(root_, {"index", "t"});
    ASSERT_EQ(built.status, 0) << built.err;
  }

  void TearDown() override {
    ::unsetenv("ZORVID_SERVE_TEST_UNINSPECTABLE");
    ServeTree::TearDown();
  }

  void start() {
    start_server({"serve", "--watch-mode", "poll", "--poll-interval", "1", "t"},
                 "[trace] refresh mode: poll (no native watcher), interval=1s\n");
  }

  json ask(const std::string& method, const json& params = json::object()) {
    return zorvid_test::ask(*client_, method, params);
  }

  std::vector<std::string> matched_files(const std::string& pattern) {
    return files_of_matches(ask("search", {{"pattern", pattern}}));
  }

  std::vector<std::string> listed_files() { return files_of_listing(ask("files")); }

  // Waits up to 5 seconds (scaled) for `then` to follow the last `first` in the server's log.
  bool logged_after(const std::string& first, const std::string& then) {
    const auto deadline = Clock::now() + scaled(std::chrono::seconds(5));
    while (Clock::now() < deadline) {
      const std::string err = server_->err();
      const std::size_t at = err.rfind(first);
      if (at != std::string::npos && err.find(then, at) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits up to 5 seconds (scaled) for the server's log to hold `text` once more than `seen`
  // times.
  bool logged_again(const std::string& text, std::size_t seen) {
    const auto deadline = Clock::now() + scaled(std::chrono::seconds(5));
    while (Clock::now() < deadline) {
      if (count_of(server_->err(), text) > seen) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Makes `change` between two poll passes, so that the next pass finds all of it at once and
  // none finds a part (one file of two written, or a file truncated and not yet refilled): waits
  // until a pass has just found the index up to date, stops the server, makes the change unless
  // another pass had begun meanwhile (then it lets the server go on and waits for the next end),
  // and lets the server go on.
  void change_between_passes(const std::function<void()>& change) {
    const std::string begun = "[trace] stale check: comparing index against filesystem...";
    const std::string ended = "[trace] stale check: index is up-to-date";
    const auto deadline = Clock::now() + scaled(std::chrono::seconds(30));
    while (Clock::now() < deadline) {
      if (!logged_again(ended, count_of(server_->err(), ended))) continue;
      ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
      const bool stopped = every_thread_stopped(server_->pid(), std::chrono::seconds(5));
      const std::string err = server_->err();
      const bool between = stopped && err.rfind(ended) > err.rfind(begun);
      if (between) change();
      ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
      ASSERT_TRUE(stopped) << "the server did not stop";
      if (between) return;
    }
    FAIL() << "no poll pass ended between the changes\n" << server_->err();
  }
};

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Changes a poll finds are merged into a new generation on disk, not only held in memory: the
// index files are new, and once the server is gone the local index answers with the change.
TEST_F(ServePoll, ReconciledChangesArePublishedOnDisk) {
  start();
  ASSERT_TRUE(server_->wait_for("[trace] stale check: index is up-to-date (3 files checked in "))
      << server_->err();
  const fs::path index_dir = root_ / "t/.zorvid";
  const ino_t index_inode = inode_of(index_dir / "index.bin");
  const ino_t files_inode = inode_of(index_dir / "files.bin");
  write("t/src/new.txt", "zebrafish\n");
  write("t/src/a.txt", "hello zebrafish\n");
  fs::remove(root_ / "t/src/gone.txt");
  ASSERT_TRUE(server_->wait_for("[trace] stale check: 1 changed, 1 new, 1 deleted (walk: "))
      << server_->err();
  ASSERT_TRUE(server_->wait_for("[trace] stale check: streamed 3 changes into the index in "))
      << server_->err();
  EXPECT_EQ(matched_files("zebrafish"), (std::vector<std::string>{"src/a.txt", "src/new.txt"}));
  EXPECT_NE(inode_of(index_dir / "index.bin"), index_inode);
  EXPECT_NE(inode_of(index_dir / "files.bin"), files_inode);
  auto reader = zorvid_core::IndexReader::open(index_dir);
  ASSERT_TRUE(reader) << reader.error().display();
  std::vector<std::string> paths(reader->paths().begin(), reader->paths().end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"src/a.txt", "src/b.txt", "src/new.txt"}));

  ASSERT_EQ(::kill(server_->pid(), SIGINT), 0);
  ASSERT_TRUE(server_->exited(std::chrono::milliseconds(20000)));
  RunResult local = run_zorvid(root_, {"-l", "zebrafish", "t"});
  EXPECT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(local.err, "");
  EXPECT_THAT(local.out, HasSubstr("new.txt"));
  EXPECT_THAT(local.out, HasSubstr("a.txt"));
}

TEST_F(ServePoll, EditsNewFilesAndRemovalsAreReconciledOnTheInterval) {
  start();
  ASSERT_TRUE(server_->wait_for("[trace] stale check: index is up-to-date (3 files checked in "))
      << server_->err();
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* counts;
    std::vector<std::string> hello_files;
    std::vector<std::string> listed;
  };
  const std::vector<Step> steps{
      {"an edit", [&] { write("t/src/b.txt", "plain text\nnow hello too\n"); },
       "[trace] stale check: 1 changed, 0 new, 0 deleted (walk: ",
       {"src/a.txt", "src/b.txt", "src/gone.txt"},
       {"src/a.txt", "src/b.txt", "src/gone.txt"}},
      {"a new file", [&] { write("t/src/new.txt", "new hello\n"); },
       "[trace] stale check: 0 changed, 1 new, 0 deleted (walk: ",
       {"src/a.txt", "src/b.txt", "src/gone.txt", "src/new.txt"},
       {"src/a.txt", "src/b.txt", "src/gone.txt", "src/new.txt"}},
      {"a removal", [&] { fs::remove(root_ / "t/src/gone.txt"); },
       "[trace] stale check: 0 changed, 0 new, 1 deleted (walk: ",
       {"src/a.txt", "src/b.txt", "src/new.txt"},
       {"src/a.txt", "src/b.txt", "src/new.txt"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t seen = count_of(server_->err(), step.counts);
    ASSERT_NO_FATAL_FAILURE(change_between_passes(step.change));
    ASSERT_TRUE(logged_again(step.counts, seen)) << server_->err();
    // Applied once: the next pass finds nothing left to do.
    ASSERT_TRUE(logged_after(step.counts, "index is up-to-date")) << server_->err();
    EXPECT_EQ(count_of(server_->err(), step.counts), seen + 1);
    EXPECT_EQ(matched_files("hello"), step.hello_files);
    EXPECT_EQ(listed_files(), step.listed);
  }
  RunResult status = run_zorvid(root_, {"status", "t"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("Watch mode: poll (requested: poll)"));
  EXPECT_THAT(status.out, HasSubstr("Last successful reconcile: "));
  EXPECT_THAT(status.out, ::testing::Not(HasSubstr("Last successful reconcile: never")));
}

// A large file rewritten in place on every poll pass is read by the stale check's delta build
// while it shrinks and grows again, and by the searches meanwhile: the server lives on, and
// once the file holds still the next pass takes it in.
TEST_F(ServePoll, FileRewrittenWhileTheDeltaReadsItKillsNoServer) {
  start();
  ASSERT_TRUE(server_->wait_for("[trace] stale check: index is up-to-date (3 files checked in "))
      << server_->err();
  const std::string content = large_text(std::size_t{6} << 20);
  write("t/src/big.txt", content);
  const std::string delta = "[trace] stale check: building a memory-bounded delta";
  const std::size_t deltas = count_of(server_->err(), delta);
  {
    // Rewritten until two passes have begun to read it, however long a busy machine makes them.
    RewriteLoop loop(root_ / "t/src/big.txt", content);
    const auto until = Clock::now() + scaled(std::chrono::seconds(60));
    while (count_of(server_->err(), delta) < deltas + 2 && Clock::now() < until &&
           !server_->exited(std::chrono::milliseconds(0))) {
      (void)ask("search", {{"pattern", "needle"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(server_->exited(std::chrono::milliseconds(0)))
        << "the server ended with status " << server_->status().value_or(-1) << "\n"
        << server_->err();
    EXPECT_GT(loop.rewrites(), 0U);
  }
  ASSERT_GE(count_of(server_->err(), delta), deltas + 2) << server_->err();
  const std::vector<std::string> expected = {"src/big.txt"};
  std::vector<std::string> found;
  const auto indexed_by = Clock::now() + scaled(std::chrono::seconds(10));
  while (found != expected && Clock::now() < indexed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    found = matched_files("needle");
  }
  EXPECT_EQ(found, expected) << server_->err();
}

// Names that are not UTF-8 or that hold "\" are indexed under converted text; the stale
// check's delta build reads them through their own names, as the full build does, so a search
// through the server finds what the scan finds, when they are new and when they change.
TEST_F(ServePoll, FilesWithConvertedNamesAreIndexedAsTheScanFindsThem) {
  start();
  ASSERT_TRUE(server_->wait_for("[trace] stale check: index is up-to-date (3 files checked in "))
      << server_->err();
  const std::string bad = "t/src/bad\xFF\xFE.txt";
  const std::string slash = "t/src/back\\slash.txt";
  const std::vector<std::string> indexed = {"src/back/slash.txt",
                                            "src/bad\uFFFD\uFFFD.txt"};
  struct Step {
    const char* name;
    const char* word;
    const char* counts;
  };
  const Step steps[] = {
      {"new files", "needle", "[trace] stale check: 0 changed, 2 new, 0 deleted (walk: "},
      {"changed files", "pinecone", "[trace] stale check: 2 changed, 0 new, 0 deleted (walk: "},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t seen = count_of(server_->err(), step.counts);
    ASSERT_NO_FATAL_FAILURE(change_between_passes([&] {
      write(bad, std::string(step.word) + " in a name that is not UTF-8\n");
      write(slash, std::string(step.word) + " in a name with a backslash\n");
    }));
    ASSERT_TRUE(logged_again(step.counts, seen)) << server_->err();
    ASSERT_TRUE(logged_after(step.counts, "index is up-to-date")) << server_->err();
    EXPECT_EQ(matched_files(step.word), indexed) << server_->err();
    RunResult scan = run_zorvid(root_, {"--no-index", "-c", step.word, "t"});
    EXPECT_EQ(count_of(scan.out, ":1\n"), 2U) << scan.out;
  }
  EXPECT_THAT(server_->err(), Not(HasSubstr("skipping")));
  EXPECT_THAT(server_->err(), Not(HasSubstr("unreadable during the delta build")));
}

TEST_F(ServePoll, AnUninspectableEntryKeepsTheIndexAndRetriesLessAndLessOften) {
  write("t/locked/x.txt", "locked hello\n");
  ::setenv("ZORVID_SERVE_TEST_UNINSPECTABLE", "locked", 1);
  program_ = kHookedProgram;
  start();
  ::unsetenv("ZORVID_SERVE_TEST_UNINSPECTABLE");
  const auto started = Clock::now();
  ASSERT_TRUE(server_->wait_for("[trace] warning: stale check could not inspect 1 filesystem "
                                "entries (walk: "))
      << server_->err();
  ASSERT_TRUE(server_->wait_for("[trace] reconciliation incomplete after ")) << server_->err();
  // The old index stays: the file the tree gained is not taken in.
  EXPECT_EQ(matched_files("locked"), std::vector<std::string>{});
  json status = ask("status")["result"];
  EXPECT_EQ(status["last_reconcile_error"],
            "reconciliation incomplete; see logs for filesystem or publication errors; will retry");
  RunResult shown = run_zorvid(root_, {"status", "t"});
  EXPECT_THAT(shown.out, HasSubstr("Last reconcile error: reconciliation incomplete; see logs for "
                                   "filesystem or publication errors; will retry"));

  // With a 1 s interval an unspaced retry would walk about 20 times in 20 s; spaced out at
  // 1, 2, 4, 8 s it walks 5 times.
  std::this_thread::sleep_until(started + std::chrono::seconds(20));
  const std::size_t walks = count_of(server_->err(), "stale check: comparing index");
  EXPECT_GE(walks, 3U);
  EXPECT_LE(walks, 6U);

  // Once the entry can be inspected, the next retry succeeds and the index takes it in.
  fs::remove_all(root_ / "t/locked");
  write("t/locked2/y.txt", "locked hello\n");
  ASSERT_TRUE(server_->wait_for("[trace] stale check: 0 changed, 1 new, 0 deleted",
                                std::chrono::seconds(40)))
      << server_->err();
  // The line comes before the pass applies and records its changes.
  for (int i = 0; i < 250 && !ask("status")["result"]["last_reconcile_error"].is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ask("status")["result"]["last_reconcile_error"].is_null());
  EXPECT_EQ(matched_files("locked"), std::vector<std::string>{"locked2/y.txt"});
}

}  // namespace
}  // namespace zorvid_test
