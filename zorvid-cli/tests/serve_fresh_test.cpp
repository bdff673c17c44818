// End-to-end tests of what a search through a running server answers right after the tree
// changed: a search asked at once after a `git checkout` prints no line a checked-out file no
// longer holds and misses none it now holds, also in files and directories the checkout brought
// in; a server that polls or does not watch prints no line a file no longer holds either; and a
// log appended to without pause is answered as it is, taken in by itself now and then, and
// holds no other file's change back.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "serve_util.h"

namespace zorvid_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class ServeFresh : public ServeTree {
 protected:
  json search(const std::string& pattern, const json& more = json::object()) {
    json params = more;
    params["pattern"] = pattern;
    return ask(*client_, "search", params);
  }

  // The "file:content" of each match row of a search.
  std::vector<std::string> matched_lines(const std::string& pattern,
                                         const json& more = json::object()) {
    const json reply = search(pattern, more);
    if (!reply.contains("result")) return {"error: " + reply.dump()};
    std::vector<std::string> lines;
    for (const json& row : reply["result"]["matches"]) {
      if (row["type"] == "match") {
        lines.push_back(row["file"].get<std::string>() + ":" + row["content"].get<std::string>());
      }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Runs git in `repo` with an author of its own; a failure fails the test.
  void git(const std::string& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t"});
    run_commands(root_, {args});
  }
};

// A repository `repo` whose branch `main` holds 40 directories of 25 files and whose branch
// `feature` changes 320 of them, adds a line to src/d5/f5.c and brings the directory src/new in,
// with a subdirectory, a hidden file and a file its .gitignore leaves out.
class ServeCheckout : public ServeFresh {
 protected:
  void SetUp() override {
    ServeFresh::SetUp();
    if (run_program(root_, {"git", "--version"}).status != 0) GTEST_SKIP() << "no git";
    ASSERT_NO_FATAL_FAILURE(run_commands(root_, {{"git", "init", "-q", "-b", "main", "repo"}}));
    write("repo/.gitignore", "*.tmp\n");
    for (int d = 1; d <= 40; ++d) {
      for (int f = 1; f <= 25; ++f) {
        write("repo/src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".c",
              "int f_" + std::to_string(d) + "_" + std::to_string(f) + "(void) { return " +
                  std::to_string(f) + "; }\n");
      }
    }
    ASSERT_NO_FATAL_FAILURE(git("repo", {"add", "-A"}));
    ASSERT_NO_FATAL_FAILURE(git("repo", {"commit", "-qm", "base"}));
    ASSERT_NO_FATAL_FAILURE(git("repo", {"checkout", "-q", "-b", "feature"}));
    for (int d = 1; d <= 40; ++d) {
      for (int f = 1; f <= 8; ++f) {
        std::ofstream(root_ / ("repo/src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".c"),
                      std::ios::app)
            << "/* feature work */\n";
      }
    }
    std::ofstream(root_ / "repo/src/d5/f5.c", std::ios::app) << "int wanted_symbol = 1;\n";
    write("repo/src/new/deeper/n.c", "int wanted_symbol_too = 2;\n");
    write("repo/src/new/.hidden.c", "int wanted_symbol_hidden = 3;\n");
    write("repo/src/new/.gitignore", "");
    ASSERT_NO_FATAL_FAILURE(git("repo", {"add", "-A"}));
    write("repo/src/new/left_out.tmp", "int wanted_symbol_ignored = 4;\n");
    ASSERT_NO_FATAL_FAILURE(git("repo", {"commit", "-qm", "feature"}));
    ASSERT_NO_FATAL_FAILURE(git("repo", {"checkout", "-q", "main"}));
    fs::remove(root_ / "repo/src/new/left_out.tmp");
    ASSERT_NO_FATAL_FAILURE(run_commands(root_, {{"zorvid", "index", "repo"}}));
    ASSERT_NO_FATAL_FAILURE(
        start_server({"serve", "repo"}, "[trace] stale check: index is up-to-date"));
  }
};

// A search asked at once after each checkout answers as the scan does: right after `git checkout
// feature` the new line and the files of the directory that came in (not its hidden file, nor
// the file its ignore rules leave out), right after `git checkout main` none of them, although
// the server read them while they were there and takes a checkout in over a while.
TEST_F(ServeCheckout, ASearchRightAfterACheckoutAnswersTheTreeAsItIs) {
  const std::vector<std::string> on_feature = {"src/d5/f5.c:int wanted_symbol = 1;",
                                               "src/new/deeper/n.c:int wanted_symbol_too = 2;"};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write("repo/src/new/left_out.tmp", "int wanted_symbol_ignored = 4;\n");
    ASSERT_NO_FATAL_FAILURE(git("repo", {"checkout", "-q", "feature"}));
    EXPECT_EQ(matched_lines("wanted_symbol"), on_feature);
    EXPECT_EQ(matched_lines("wanted_symbol_hidden", {{"hidden", true}}),
              std::vector<std::string>{"src/new/.hidden.c:int wanted_symbol_hidden = 3;"});
    fs::remove(root_ / "repo/src/new/left_out.tmp");
    ASSERT_NO_FATAL_FAILURE(git("repo", {"checkout", "-q", "main"}));
    EXPECT_EQ(matched_lines("wanted_symbol"), std::vector<std::string>{});
    // Asked again once the server may have read the files of main: the same answer.
    EXPECT_EQ(matched_lines("wanted_symbol"), std::vector<std::string>{});
  }
  // The program's own client, right after a checkout, as `git bisect run` asks.
  ASSERT_NO_FATAL_FAILURE(git("repo", {"checkout", "-q", "feature"}));
  const RunResult found = run_zorvid(root_, {"--stats", "-l", "wanted_symbol", "repo"});
  EXPECT_EQ(sorted_lines(found.out),
            (std::vector<std::string>{"repo/src/d5/f5.c", "repo/src/new/deeper/n.c"}));
  EXPECT_THAT(found.err, HasSubstr("(via server)"));
}

// A directory moved out of the tree gives one notification, of its own name, and none for the
// files below it: a search right after the move reads none of them from the cache, and right
// after the move back finds them at once.
TEST_F(ServeFresh, FilesOfADirectoryMovedOutAndBackAreAnsweredAsTheTreeHoldsThem) {
  write("w/keep.c", "int kept;\n");
  write("w/d/sub/f.c", "int moving_symbol = 1;\n");
  ASSERT_NO_FATAL_FAILURE(run_commands(root_, {{"zorvid", "index", "w"}}));
  // Old enough that what the server reads of them is cached.
  std::this_thread::sleep_for(100ms);
  ASSERT_NO_FATAL_FAILURE(start_server({"serve", "w"}, "[trace] stale check: index is up-to-date"));
  const std::vector<std::string> found = {"d/sub/f.c:int moving_symbol = 1;"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(matched_lines("moving_symbol"), found);
    fs::rename(root_ / "w/d", root_ / "away");
    EXPECT_EQ(matched_lines("moving_symbol"), std::vector<std::string>{});
    fs::rename(root_ / "away", root_ / "w/d");
    EXPECT_EQ(matched_lines("moving_symbol"), found);
  }
}

// A server that polls, or watches nothing, cannot know what changed before a search; it still
// never prints a line a file no longer holds: a cached decode serves only while its file is
// unchanged.
TEST_F(ServeFresh, WithoutAWatcherNoLineAFileNoLongerHoldsIsPrinted) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* ready;
  };
  const Case cases[] = {
      {"polling",
       {"serve", "--watch-mode", "poll", "--poll-interval", "3600", "p"},
       "[trace] stale check: index is up-to-date"},
      {"not watching", {"serve", "--no-watch", "p"}, kNoWatchReady},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "p");
    write("p/a.c", "int kept = 1;\nint removed_soon = 2;\n");
    write("p/b.c", "int kept = 3;\n");
    ASSERT_NO_FATAL_FAILURE(run_commands(root_, {{"zorvid", "index", "p"}}));
    // Old enough that what the server reads of them is cached.
    std::this_thread::sleep_for(100ms);
    ASSERT_NO_FATAL_FAILURE(start_server(c.args, c.ready));
    EXPECT_EQ(matched_lines("removed_soon"), std::vector<std::string>{"a.c:int removed_soon = 2;"});
    EXPECT_EQ(matched_lines("removed_soon"), std::vector<std::string>{"a.c:int removed_soon = 2;"});
    write("p/a.c", "int kept = 1;\nint ________________ = 2;\n");
    EXPECT_EQ(matched_lines("removed_soon"), std::vector<std::string>{});
    EXPECT_EQ(matched_lines("kept"),
              (std::vector<std::string>{"a.c:int kept = 1;", "b.c:int kept = 3;"}));
    client_.reset();
    server_.reset();
  }
}

// A log of a few MiB appended to every 50 ms (no ignore rule covers it): a line appended to it
// is found through the server at once, as the scan finds it, and a save of another file is
// answered at once too; the log is taken in by itself now and then, never through stale checks
// of the whole tree, and is not read again on every append.
TEST_F(ServeFresh, AFileThatKeepsGrowingIsAnsweredAndHoldsNothingBack) {
  for (int i = 1; i <= 50; ++i) {
    write("g/src/f" + std::to_string(i) + ".c", "int f" + std::to_string(i) + "(void);\n");
  }
  const std::string line =
      "INFO 2026-12-18 12:00:00 request served path=/api/items status=200 elapsed_ms=12\n";
  fs::create_directories(root_ / "g/logs");
  {
    std::ofstream log(root_ / "g/logs/app.log");
    for (std::size_t written = 0; written < (std::size_t{16} << 20); written += line.size()) {
      log << line;
    }
  }
  ASSERT_NO_FATAL_FAILURE(run_commands(root_, {{"zorvid", "index", "g"}}));
  ASSERT_NO_FATAL_FAILURE(start_server({"serve", "g"}, "[trace] stale check: index is up-to-date"));
  const std::size_t checks_at_start = count_of(server_->err(), "stale check: comparing");

  std::atomic<bool> stop{false};
  std::thread appender([&] {
    while (!stop.load()) {
      std::ofstream(root_ / "g/logs/app.log", std::ios::app) << line;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(2s);
  std::ofstream(root_ / "g/logs/app.log", std::ios::app) << "ERROR quota exceeded zqxjvwk\n";
  write("g/src/f1.c.tmp", "int f1(void) { return SAVETOKEN; }\n");
  fs::rename(root_ / "g/src/f1.c.tmp", root_ / "g/src/f1.c");
  // Both at once, as the scan answers them.
  EXPECT_EQ(matched_lines("zqxjvwk"),
            std::vector<std::string>{"logs/app.log:ERROR quota exceeded zqxjvwk"});
  EXPECT_EQ(matched_lines("SAVETOKEN"),
            std::vector<std::string>{"src/f1.c:int f1(void) { return SAVETOKEN; }"});
  // Another file saved while the log goes on growing reaches the index itself soon.
  const auto saved = Clock::now();
  write("g/src/f2.c.tmp", "int f2(void) { return SECONDTOKEN; }\n");
  fs::rename(root_ / "g/src/f2.c.tmp", root_ / "g/src/f2.c");
  EXPECT_TRUE(server_->wait_for("[trace] reindex: modified src/f2.c", scaled(10s)))
      << server_->err();
  const auto taken_in_after = Clock::now() - saved;
  std::this_thread::sleep_for(4s);
  stop.store(true);
  appender.join();

  const std::string err = server_->err();
  EXPECT_LT(taken_in_after, scaled(5s));
  EXPECT_EQ(count_of(err, "stale check: comparing"), checks_at_start) << err;
  EXPECT_EQ(count_of(err, "was not reindexed because"), 0u) << err;
  // About eight seconds of appends, 20 a second: taken in after 1, 2, 4, ... s, not each time.
  EXPECT_LE(count_of(err, "reindex: modified logs/app.log"), 12u) << err;
  EXPECT_THAT(err, HasSubstr("bytes of logs/app.log, which keeps changing"));
}

}  // namespace
}  // namespace zorvid_test
