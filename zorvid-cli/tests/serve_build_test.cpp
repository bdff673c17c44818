// End-to-end tests of the server's background build: `zorvid serve` on a tree without an
// index (or with an incomplete one) starts at once, answers "not ready" while it builds, and
// then answers from the built index, including what changed while the build ran.
#include <gmock/gmock.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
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
using ::testing::Not;

constexpr const char* kHoldVariable = "ZORVID_SERVE_TEST_HOLD_BUILD";

class ServeBuild : public ServeTree {
 protected:
  void SetUp() override {
    ServeTree::SetUp();
    write("t/src/a.txt", "hello world\n");
    write("t/src/b.txt", "Hello Again\n");
    write("t/src/gone.txt", "gone hello\n");
    write("t/.hidden/c.txt", "hidden hello\n");
  }

  void TearDown() override {
    ::unsetenv(kHoldVariable);
    ::unsetenv("ZORVID_TEST_HOLD_BEFORE_READS");
    ::unsetenv("ZORVID_SERVE_TEST_FAIL_EXTRACTION");
    ::unsetenv("ZORVID_SERVE_TEST_UNINSPECTABLE");
    ServeTree::TearDown();
  }

  // Starts `zorvid serve --no-watch t` (plus `extra`; with "--watch-mode" in it, without
  // --no-watch); with `hold`, the build waits after its reads until the hold file is removed.
  void start(bool hold, const std::vector<std::string>& extra = {}) {
    if (hold) {
      hold_ = root_ / "hold";
      std::ofstream(hold_).put('\n');
      ::setenv(kHoldVariable, hold_.c_str(), 1);
      program_ = kHookedProgram;
    }
    const bool poll = std::find(extra.begin(), extra.end(), "--watch-mode") != extra.end();
    std::vector<std::string> args{"serve"};
    if (!poll) args.push_back("--no-watch");
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("t");
    start_server(args, poll ? "[trace] refresh mode: poll"
                            : "[trace] file watcher disabled (--no-watch)\n");
    ::unsetenv(kHoldVariable);
  }

  // Builds the index of t/ and marks it as a build that did not finish.
  void index_incomplete() {
    RunResult built = run_zorvid(root_, {"index", "t"});
    ASSERT_EQ(built.status, 0) << built.err;
    const fs::path meta_path = root_ / "t/.zorvid/meta.json";
    json meta = json::parse(read_text(meta_path));
    meta["complete"] = false;
    std::ofstream(meta_path, std::ios::trunc) << meta.dump();
  }

  void release() { fs::remove(hold_); }

  json ask(const std::string& method, const json& params = json::object()) {
    return zorvid_test::ask(*client_, method, params);
  }

  std::vector<std::string> matched_files(const std::string& pattern) {
    return files_of_matches(ask("search", {{"pattern", pattern}}));
  }

  fs::path hold_;
};

TEST_F(ServeBuild, MissingIndexIsBuiltWhileTheServerAnswersNotReady) {
  start(true);
  ASSERT_TRUE(server_->wait_for("[trace] build held after its reads\n")) << server_->err();
  const std::string early = server_->err();
  EXPECT_THAT(early, HasSubstr("[trace] no existing index found, will build in background\n"));
  EXPECT_THAT(early, HasSubstr("[trace] opened index: 0 files, 0 trigrams in "));
  EXPECT_THAT(early, Not(HasSubstr("partial")));
  EXPECT_THAT(early, HasSubstr("[trace] background indexing started...\n"));
  EXPECT_THAT(early, HasSubstr(
                         "[trace] bootstrapping index with the external merge sort "
                         "(memory-bounded)...\n"));

  json reply = ask("search", {{"pattern", "hello"}});
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"]["code"], -32001);
  json status = ask("status");
  EXPECT_EQ(status["result"]["indexing"], true);
  EXPECT_EQ(status["result"]["hidden_complete"], false);

  release();
  ASSERT_TRUE(server_->wait_for("[trace] bootstrap complete: 4 files indexed in "))
      << server_->err();
  const std::string err = server_->err();
  EXPECT_THAT(err, HasSubstr("s (peak memory "));
  EXPECT_THAT(err, HasSubstr("[trace] stale check: index is up-to-date (4 files checked in "));
  status = ask("status");
  EXPECT_EQ(status["result"]["indexing"], false);
  EXPECT_EQ(status["result"]["index_progress"], 4);
  EXPECT_EQ(status["result"]["index_total"], 4);
  EXPECT_EQ(status["result"]["reconcile_running"], false);
  EXPECT_TRUE(status["result"]["last_reconcile_at"].is_number()) << status.dump();
  EXPECT_EQ(matched_files("hello"), (std::vector<std::string>{"src/a.txt", "src/gone.txt"}));
}

// A failed save can leave the default index directory with nothing but an empty meta.json: the
// directory is the program's own, and the server starts there and builds as it does with no
// index. A directory named with --index-path that holds only such a file shows no index, so it
// may be the user's: the server refuses it and leaves it as it was.
TEST_F(ServeBuild, EmptyMetadataIsBuiltOverInTheDefaultDirectoryOnly) {
  write("idx/meta.json", "");
  const RunResult refused =
      run_zorvid(root_, {"serve", "--no-watch", "--index-path", "idx", "t"}, within(30));
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err,
              HasSubstr("holds \"meta.json\", which does not read as an index's meta.json ("));
  EXPECT_THAT(refused.err, HasSubstr("; refusing to replace files there (choose an empty or new "
                                     "directory)\n"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "idx"), fs::directory_iterator()), 1);
  EXPECT_EQ(read_text(root_ / "idx/meta.json"), "");

  write("t/.zorvid/meta.json", "");
  start(false);
  ASSERT_TRUE(server_->wait_for("[trace] bootstrap complete: 4 files indexed in "))
      << server_->err();
  EXPECT_EQ(matched_files("hello"), (std::vector<std::string>{"src/a.txt", "src/gone.txt"}));
}

// A directory named with --index-path that shows no index, holding a user's directory with the
// name of a spill directory (of a process that no longer runs): the server refuses it by name
// and the user's file stays, where it used to start and remove the directory as its own.
TEST_F(ServeBuild, UsersSpillNamedDirectoryIsRefusedWhereNoIndexWas) {
  write("idx/spill-9-9.tmp/keep.txt", "mine\n");
  const RunResult refused =
      run_zorvid(root_, {"serve", "--no-watch", "--index-path", "idx", "t"}, within(30));
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("holds \"spill-9-9.tmp\", which does not read as an index's "
                                     "spill-9-9.tmp (it holds \"keep.txt\"); refusing to replace "
                                     "files there (choose an empty or new directory)\n"));
  EXPECT_EQ(read_text(root_ / "idx/spill-9-9.tmp/keep.txt"), "mine\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "idx"), fs::directory_iterator()), 1);
}

// The default directory t/.zorvid is the program's own however --index-path names it: with
// nothing but an empty meta.json there, `zorvid index` builds over it and the server starts
// and builds there, as both do when the option is not given. Each way of naming it is tried on
// both roads.
TEST_F(ServeBuild, TheDefaultDirectoryIsTheProgramsOwnHoweverItIsNamed) {
  fs::create_directory_symlink(root_ / "t", root_ / "link");
  const RunResult scan = run_zorvid(root_ / "t", {"--no-index", "-l", "hello"});
  const std::string named_ways[] = {
      "t/.zorvid", "t/.zorvid/", (root_ / "t/.zorvid").string(), "t/src/../.zorvid", "link/.zorvid",
  };
  for (const std::string& way : named_ways) {
    SCOPED_TRACE(way);
    std::error_code ignored;
    fs::remove_all(root_ / "t/.zorvid", ignored);
    write("t/.zorvid/meta.json", "");
    const RunResult built = run_zorvid(root_, {"index", "--index-path", way, "t"}, within(60));
    EXPECT_EQ(built.status, 0) << built.err;
    const RunResult searched = run_zorvid(root_ / "t", {"-l", "hello"});
    EXPECT_EQ(searched.err, "");
    EXPECT_EQ(searched.out, scan.out);

    fs::remove_all(root_ / "t/.zorvid", ignored);
    write("t/.zorvid/meta.json", "");
    ASSERT_NO_FATAL_FAILURE(start(false, {"--index-path", way}));
    ASSERT_TRUE(server_->wait_for("[trace] bootstrap complete: 4 files indexed in "))
        << server_->err();
    EXPECT_EQ(matched_files("hello"), (std::vector<std::string>{"src/a.txt", "src/gone.txt"}));
    client_.reset();
    server_.reset();
  }
}

// A file the build read and found binary by its content is not indexed, but its stamp is in
// the evidence: the catch-up after the bootstrap finds it unchanged instead of new (which made
// it read the file again and write the whole index once more).
TEST_F(ServeBuild, CatchUpDoesNotReadAFileFoundBinaryByItsContentAgain) {
  write("t/src/blob.txt", std::string("\0\x01\x02 hello binary\n", 17));
  start(false);
  ASSERT_TRUE(server_->wait_for("[trace] bootstrap complete: 4 files indexed in "))
      << server_->err();
  const std::string err = server_->err();
  EXPECT_THAT(err, HasSubstr("[trace] stale check: index is up-to-date (5 files checked in "));
  EXPECT_THAT(err, Not(HasSubstr("streamed")));
  EXPECT_EQ(matched_files("hello"), (std::vector<std::string>{"src/a.txt", "src/gone.txt"}));
}

// The catch-up records what is hidden as the build did, with the ignore rules applied: a
// dot-named file that a negated rule whitelists is shown by a default search, other dot-named
// paths are not.
TEST_F(ServeBuild, AWhitelistedDotFileStaysVisibleAfterTheCatchUp) {
  write("t/.gitignore", "!.env\n");
  write("t/.env", "hello env\n");
  write("t/src/.local", "hello local\n");
  start(false);
  ASSERT_TRUE(server_->wait_for("[trace] bootstrap complete: ")) << server_->err();
  EXPECT_THAT(server_->err(), HasSubstr("[trace] stale check: index is up-to-date ("));
  EXPECT_EQ(matched_files("hello"),
            (std::vector<std::string>{".env", "src/a.txt", "src/gone.txt"}));
}

TEST_F(ServeBuild, ChangesAfterTheBuildReadTheTreeAreCaughtUp) {
  start(true);
  ASSERT_TRUE(server_->wait_for("[trace] build held after its reads\n")) << server_->err();
  // The build has read every file; these changes reach the index only through the catch-up.
  write("t/src/b.txt", "Hello Again\nchanged hello\n");
  write("t/src/new.txt", "new hello\n");
  fs::remove(root_ / "t/src/gone.txt");
  release();
  ASSERT_TRUE(server_->wait_for("[trace] bootstrap complete: ")) << server_->err();
  EXPECT_THAT(server_->err(), HasSubstr("[trace] stale check: 1 changed, 1 new, 1 deleted (walk: "));
  EXPECT_EQ(matched_files("hello"),
            (std::vector<std::string>{"src/a.txt", "src/b.txt", "src/new.txt"}));
  EXPECT_EQ(matched_files("Again"), std::vector<std::string>{"src/b.txt"});
  EXPECT_TRUE(matched_files("gone").empty());
  // Case-insensitive search finds the new file through its folded trigrams.
  json reply = ask("search", {{"pattern", "NEW HELLO"}, {"case_insensitive", true}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  ASSERT_EQ(reply["result"]["matches"].size(), 1U) << reply.dump();
  EXPECT_EQ(reply["result"]["matches"][0]["file"], "src/new.txt");
}

// Files removed between the bootstrap's walk and its reads are not in the tree: the build
// leaves them out without counting them as unreadable, so its coverage is complete, and the
// catch-up finds the index up to date.
TEST_F(ServeBuild, FilesRemovedBeforeTheirReadAreLeftOutOfTheBootstrap) {
  write("t/tmp/x.o.txt", "scratch hello\n");
  write("t/tmp/.y.swp", "swap hello\n");
  hold_ = root_ / "hold";
  std::ofstream(hold_).put('\n');
  ::setenv("ZORVID_TEST_HOLD_BEFORE_READS", hold_.c_str(), 1);
  program_ = kHookedProgram;
  start(false);
  ::unsetenv("ZORVID_TEST_HOLD_BEFORE_READS");
  ASSERT_TRUE(server_->wait_for("build held before its reads\n")) << server_->err();
  fs::remove_all(root_ / "t/tmp");
  fs::remove(root_ / "t/src/gone.txt");
  release();
  ASSERT_TRUE(server_->wait_for("[trace] bootstrap complete: 3 files indexed in "))
      << server_->err();
  ASSERT_TRUE(server_->wait_for("[trace] stale check: index is up-to-date (3 files checked in "))
      << server_->err();
  const std::string err = server_->err();
  EXPECT_THAT(err, HasSubstr("\nSkipped 3 files that could not be read because they were removed "
                             "during extraction\n"));
  EXPECT_THAT(err, Not(HasSubstr("streamed")));
  for (int i = 0; i < 100 && ask("status")["result"]["indexing"] == true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const json status = ask("status");
  EXPECT_EQ(status["result"]["hidden_complete"], true) << status.dump();
  EXPECT_EQ(matched_files("hello"), (std::vector<std::string>{"src/a.txt"}));
  EXPECT_EQ(files_of_listing(ask("files", {{"hidden", true}})),
            (std::vector<std::string>{".hidden/c.txt", "src/a.txt", "src/b.txt"}));
}

TEST_F(ServeBuild, EditsDuringASlowBuildOfALargeTreeAreSearchable) {
  // Enough files that the build is still running while the edits land; whichever file the
  // build reads before or after its edit, the answer after the catch-up must be the new one.
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 250; ++f) {
      write("t/gen/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
            "generated file " + std::to_string(d * 1000 + f) + " with some filler text\n");
    }
  }
  start(false);
  ASSERT_TRUE(server_->wait_for("[trace] bootstrapping index with the external merge sort"))
      << server_->err();
  json reply = ask("search", {{"pattern", "generated"}});
  EXPECT_EQ(reply["error"]["code"], -32001) << reply.dump();
  for (int d = 0; d < 40; d += 3) {
    write("t/gen/d" + std::to_string(d) + "/f7.txt", "rewritten marker_" + std::to_string(d) + "\n");
  }
  write("t/src/a.txt", "edited marker_a\n");
  ASSERT_TRUE(server_->wait_for("[trace] bootstrap complete: ", std::chrono::seconds(120)))
      << server_->err();
  std::vector<std::string> expected{"gen/d0/f7.txt",  "gen/d12/f7.txt", "gen/d15/f7.txt",
                                    "gen/d18/f7.txt", "gen/d21/f7.txt", "gen/d24/f7.txt",
                                    "gen/d27/f7.txt", "gen/d3/f7.txt",  "gen/d30/f7.txt",
                                    "gen/d33/f7.txt", "gen/d36/f7.txt", "gen/d39/f7.txt",
                                    "gen/d6/f7.txt",  "gen/d9/f7.txt",  "src/a.txt"};
  EXPECT_EQ(matched_files("marker_"), expected);
  EXPECT_TRUE(matched_files("hello world").empty());
  EXPECT_TRUE(matched_files("generated file 7 with").empty());
}

TEST_F(ServeBuild, InPollModeTheReconcileAfterTheBuildTakesInChangesMadeDuringIt) {
  start(true, {"--watch-mode", "poll", "--poll-interval", "30"});
  ASSERT_TRUE(server_->wait_for("[trace] build held after its reads\n")) << server_->err();
  write("t/src/b.txt", "Hello Again\nchanged hello\n");
  release();
  ASSERT_TRUE(server_->wait_for("[trace] bootstrap complete: ")) << server_->err();
  // No catch-up of its own: the pending first reconcile of poll mode runs at once.
  ASSERT_TRUE(server_->wait_for("[trace] stale check: 1 changed, 0 new, 0 deleted (walk: "))
      << server_->err();
  EXPECT_EQ(count_of(server_->err(), "stale check: comparing index"), 1U);
  for (int i = 0; i < 100 && ask("status")["result"]["reconcile_running"] != false; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(matched_files("hello"), (std::vector<std::string>{"src/a.txt", "src/b.txt",
                                                              "src/gone.txt"}));
}

TEST_F(ServeBuild, ServerAnswersEqualTheLocalIndexAfterABootstrap) {
  for (int i = 0; i < 300; ++i) {
    write("t/w/f" + std::to_string(i) + ".txt",
          "alpha_" + std::to_string(i) + " Beta_" + std::to_string(i % 17) + "\nplain line\n");
  }
  start(false);
  ASSERT_TRUE(server_->wait_for("[trace] bootstrap complete: 304 files indexed in "))
      << server_->err();
  const std::vector<std::vector<std::string>> queries{
      {"-n", "alpha_1[0-9]\\b", "t"}, {"-i", "beta_3", "t"}, {"-c", "plain", "t"},
      {"-l", "hello", "t"},           {"-w", "-F", "Beta_16", "t"}};
  for (auto query : queries) {
    SCOPED_TRACE(query[1]);
    query.insert(query.begin(), {"--sort", "path"});
    RunResult through_server = run_zorvid(root_, query);
    EXPECT_EQ(through_server.err, "");
    std::vector<std::string> scan = query;
    scan.insert(scan.begin(), "--no-index");
    RunResult scanned = run_zorvid(root_, scan);
    EXPECT_EQ(through_server.out, scanned.out);
    EXPECT_EQ(through_server.status, scanned.status);
  }
  ASSERT_EQ(::kill(server_->pid(), SIGINT), 0);
  ASSERT_TRUE(server_->exited(std::chrono::milliseconds(10000)));
  // The bootstrapped index on disk answers the same without the server.
  for (auto query : queries) {
    SCOPED_TRACE(query[1]);
    query.insert(query.begin(), {"--sort", "path"});
    RunResult local = run_zorvid(root_, query);
    std::vector<std::string> scan = query;
    scan.insert(scan.begin(), "--no-index");
    EXPECT_EQ(local.out, run_zorvid(root_, scan).out);
  }
}

TEST_F(ServeBuild, IncompleteIndexIsCompletedInHeapFromItsSeed) {
  // An index whose build did not finish, and files it does not hold yet.
  ASSERT_NO_FATAL_FAILURE(index_incomplete());
  write("t/src/later.txt", "later hello\n");
  write("t/src/LATER2.txt", "Second Later\n");
  start(false);
  ASSERT_TRUE(server_->wait_for("[trace] background indexing complete: ")) << server_->err();
  ASSERT_TRUE(server_->wait_for("[trace] stale check: index is up-to-date")) << server_->err();
  const std::string err = server_->err();
  EXPECT_THAT(err, HasSubstr("trigrams in "));
  EXPECT_THAT(err, HasSubstr("ms (partial \u2014 will continue building)\n"));
  EXPECT_THAT(err, HasSubstr("[trace] seeding from existing index (4 files already indexed)\n"));
  EXPECT_THAT(err, HasSubstr("[trace] walk complete: 2 new files to index (4 already indexed, "));
  EXPECT_THAT(err, HasSubstr("[trace] indexing with "));
  EXPECT_THAT(err, HasSubstr("[trace] background indexing complete: 6 total files (2 new, 4 "
                             "seeded, 0 incremental flushes) in "));
  EXPECT_THAT(err, Not(HasSubstr("bootstrapping")));
  // Nothing changed after the reads: the catch-up finds the evidence of the build in line.
  EXPECT_THAT(err, HasSubstr("[trace] stale check: index is up-to-date (6 files checked in "));
  for (int i = 0; i < 100; ++i) {
    if (ask("status")["result"]["indexing"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  json status = ask("status")["result"];
  EXPECT_EQ(status["indexing"], false);
  EXPECT_EQ(status["index_progress"], 6);
  EXPECT_EQ(status["index_total"], 6);
}

// An allocation failure inside one extraction job of the in-heap build leaves that file out,
// as a failed read does: the build completes, the server answers, and the catch-up after the
// build reads the file again.
TEST_F(ServeBuild, AllocationFailureInAnInHeapBuildJobLeavesTheFileToTheCatchUp) {
  ASSERT_NO_FATAL_FAILURE(index_incomplete());
  write("t/src/later.txt", "later hello\n");
  write("t/src/other.txt", "other hello\n");
  ::setenv("ZORVID_SERVE_TEST_FAIL_EXTRACTION", "src/later.txt", 1);
  program_ = kHookedProgram;
  start(false);
  ::unsetenv("ZORVID_SERVE_TEST_FAIL_EXTRACTION");
  ASSERT_TRUE(server_->wait_for("[trace] background indexing complete: ")) << server_->err();
  for (int i = 0; i < 100; ++i) {
    if (ask("status")["result"]["indexing"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ask("status")["result"]["indexing"], false);
  const std::string err = server_->err();
  EXPECT_THAT(err, HasSubstr("src/later.txt: out of memory while indexing the file\n"));
  EXPECT_THAT(err, Not(HasSubstr("background index build failed")));
  EXPECT_EQ(matched_files("later hello"), (std::vector<std::string>{"src/later.txt"}));
  EXPECT_EQ(matched_files("other hello"), (std::vector<std::string>{"src/other.txt"}));
}

// Under --no-watch the server does not watch the tree, but it still recovers: an in-heap
// build whose catch-up could not finish (its walk met an entry it could not inspect) has the
// ignore-rules refresh retry the check until one completes, and searches are then answered by
// the server without a reload.
TEST_F(ServeBuild, AnIncompleteCatchUpUnderNoWatchIsRetriedUntilTheServerAnswers) {
  ASSERT_NO_FATAL_FAILURE(index_incomplete());
  write("t/locked/x.txt", "locked hello\n");
  ::setenv("ZORVID_SERVE_TEST_UNINSPECTABLE", "locked", 1);
  program_ = kHookedProgram;
  start(false);
  ::unsetenv("ZORVID_SERVE_TEST_UNINSPECTABLE");
  ASSERT_TRUE(server_->wait_for("[trace] warning: background-build catch-up was incomplete; "))
      << server_->err();
  json reply = ask("search", {{"pattern", "hello"}});
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"]["code"], -32001);
  // The retries fail while the entry stays uninspectable, one about every second.
  ASSERT_TRUE(server_->wait_for("could not inspect 1 filesystem entries")) << server_->err();
  fs::remove_all(root_ / "t/locked");

  std::vector<std::string> files;
  for (int i = 0; i < 300; ++i) {
    files = matched_files("hello");
    if (files.empty() || !files.front().starts_with("error: ")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(files, (std::vector<std::string>{"src/a.txt", "src/gone.txt"}))
      << server_->err();
  const std::string err = server_->err();
  EXPECT_GE(count_of(err, "[trace] stale check: comparing index against filesystem...\n"), 2U);
  EXPECT_EQ(ask("status")["result"]["hidden_complete"], true);
}

// The test hooks belong to the test build: the shipped program, run with every hook variable
// set, builds without waiting, fails no extraction and misses no entry, and its file holds
// none of the variables' names.
TEST_F(ServeBuild, TheShippedProgramReadsNoTestHookVariable) {
  ASSERT_NO_FATAL_FAILURE(index_incomplete());
  write("t/src/later.txt", "later hello\n");
  hold_ = root_ / "hold";
  std::ofstream(hold_).put('\n');
  ::setenv(kHoldVariable, hold_.c_str(), 1);
  ::setenv("ZORVID_SERVE_TEST_FAIL_EXTRACTION", "src/later.txt", 1);
  ::setenv("ZORVID_SERVE_TEST_UNINSPECTABLE", "src", 1);
  ASSERT_EQ(program_, kZorvidProgram);
  start(false);
  ::unsetenv("ZORVID_SERVE_TEST_FAIL_EXTRACTION");
  ::unsetenv("ZORVID_SERVE_TEST_UNINSPECTABLE");
  ASSERT_TRUE(server_->wait_for("[trace] stale check: index is up-to-date")) << server_->err();
  // The stale check's line can come before the build has cleared `indexing`; searches answer
  // only after that.
  for (int i = 0; i < 100; ++i) {
    if (ask("status")["result"]["indexing"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string err = server_->err();
  EXPECT_THAT(err, Not(HasSubstr("build held")));
  EXPECT_THAT(err, Not(HasSubstr("out of memory")));
  EXPECT_THAT(err, Not(HasSubstr("could not inspect")));
  EXPECT_EQ(matched_files("later hello"), (std::vector<std::string>{"src/later.txt"}));

  const std::string shipped = read_text(kZorvidProgram);
  ASSERT_GT(shipped.size(), 100000U);
  EXPECT_EQ(shipped.find("ZORVID_SERVE_TEST"), std::string::npos);
  // The same search finds the names in the test build.
  const std::string hooked = read_text(kHookedProgram);
  for (const char* name : {"ZORVID_SERVE_TEST_HOLD_BUILD", "ZORVID_SERVE_TEST_FAIL_EXTRACTION",
                           "ZORVID_SERVE_TEST_UNINSPECTABLE"}) {
    EXPECT_NE(hooked.find(name), std::string::npos) << name;
  }
}

TEST_F(ServeBuild, InHeapBuildOverItsMemoryCapFlushesAndPublishesWhatItRead) {
  ASSERT_NO_FATAL_FAILURE(index_incomplete());
  const fs::path meta_path = root_ / "t/.zorvid/meta.json";
  for (int i = 0; i < 1200; ++i) {
    write("t/more/f" + std::to_string(i) + ".txt", "more_" + std::to_string(i) + " text\n");
  }
  // A cap far below what any process holds: every chunk of 500 files ends with a flush.
  start(false, {"--max-memory", "1"});
  ASSERT_TRUE(server_->wait_for("[trace] background indexing complete: ", std::chrono::seconds(120)))
      << server_->err();
  ASSERT_TRUE(server_->wait_for("[trace] stale check: index is up-to-date")) << server_->err();
  const std::string err = server_->err();
  EXPECT_THAT(err, HasSubstr(" MB cap) \u2014 flushing overlay to disk to reclaim memory and "
                             "continuing\n"));
  EXPECT_THAT(err, HasSubstr("[trace] append-only flush: 504 files on disk (complete=false)"));
  EXPECT_THAT(err, HasSubstr("[trace] background indexing complete: 1204 total files (1200 new, 4 "
                             "seeded, 3 incremental flushes) in "));
  EXPECT_THAT(err, HasSubstr("[trace] append-only flush: 1204 files on disk (complete=true)"));
  ASSERT_EQ(::kill(server_->pid(), SIGINT), 0);
  ASSERT_TRUE(server_->exited(std::chrono::milliseconds(10000)));
  // The published generation is complete and holds every file.
  EXPECT_EQ(json::parse(read_text(meta_path))["complete"], true);
  RunResult local = run_zorvid(root_, {"-l", "more_1199", "t"});
  EXPECT_EQ(local.out, "t/more/f1199.txt\n") << local.err;
}

// Samples a process's anonymous memory (what the build's cap governs) until stopped and keeps
// the largest figure seen.
class AnonPeakSampler {
 public:
  explicit AnonPeakSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            if (auto bytes = status_bytes(pid, "RssAnon:")) {
              peak_.store(std::max(peak_.load(), *bytes));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~AnonPeakSampler() { stop(); }
  AnonPeakSampler(const AnonPeakSampler&) = delete;
  AnonPeakSampler& operator=(const AnonPeakSampler&) = delete;
  std::uint64_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

// Text of `bytes` bytes in words of six letters and digits from a fixed generator: about as
// many distinct trigrams per file as source code has, so the overlay grows quickly.
std::string generated_text(std::uint32_t seed, std::size_t bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string text;
  text.reserve(bytes + 8);
  std::uint32_t x = seed * 2654435761U + 1;
  while (text.size() < bytes) {
    for (int i = 0; i < 6; ++i) {
      x = x * 1664525U + 1013904223U;
      text.push_back(kAlphabet[(x >> 16) % 36]);
    }
    text.push_back(text.size() % 64 < 7 ? '\n' : ' ');
  }
  return text;
}

TEST_F(ServeBuild, InHeapBuildStaysWithinItsMemoryCapPlusOneChunk) {
  ASSERT_NO_FATAL_FAILURE(index_incomplete());
  // 8,000 files of 4 KiB: their overlay alone would need several times the cap. Under a
  // sanitizer the memory is not checked (below), and the shadow memory passes the cap at every
  // chunk, so that a few thousand files already make several flushes, each several seconds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kFiles = 2500;
#else
  constexpr int kFiles = 8000;
#endif
  constexpr std::size_t kFileBytes = 4 << 10;
  for (int i = 0; i < kFiles; ++i) {
    write("t/gen/f" + std::to_string(i) + ".txt",
          generated_text(static_cast<std::uint32_t>(i), kFileBytes));
  }
  constexpr std::uint64_t kCapMb = 128;
  // What may pass the cap: it is checked after each chunk of 500 files, so one chunk's growth
  // of the overlay (500 files of at most 4 Ki distinct trigrams, 8 bytes a posting: 16 MiB at
  // the very worst) with the chunk's extracted trigram lists (4 bytes a trigram: 8 MiB). A
  // flush that needs a copy of the overlay beyond the cap passes this by tens of MiB.
  [[maybe_unused]] constexpr std::uint64_t kOverheadMb = 24;  // unchecked under a sanitizer
  start(false, {"--max-memory", std::to_string(kCapMb)});
  AnonPeakSampler sampler(server_->pid());
  ASSERT_TRUE(server_->wait_for("[trace] background indexing complete: ",
                                std::chrono::seconds(kSanitized ? 480 : 240)))
      << server_->err();
  ASSERT_TRUE(server_->wait_for("[trace] stale check: index is up-to-date")) << server_->err();
  const std::uint64_t anon_peak = sampler.stop();
  const std::optional<std::uint64_t> hwm = status_bytes(server_->pid(), "VmHWM:");
  const std::string err = server_->err();
  EXPECT_THAT(err, HasSubstr(" MB cap) \u2014 flushing overlay to disk to reclaim memory and "
                             "continuing\n"));
  EXPECT_THAT(err, HasSubstr("[trace] background indexing complete: " + std::to_string(kFiles + 4) +
                             " total files ("));
  EXPECT_THAT(err, Not(HasSubstr("incremental flush did not reclaim memory")));
  EXPECT_GT(anon_peak, 0U);
  ASSERT_TRUE(hwm.has_value());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::printf("memory bounds not checked: a sanitizer's shadow memory counts as the process's\n");
#else
  EXPECT_LE(anon_peak, (kCapMb + kOverheadMb) << 20)
      << "sampled anonymous peak " << (anon_peak >> 20) << " MiB\n"
      << err;
  // The high-water mark also counts the pages of mapped index files and of the program.
  std::uint64_t mapped = fs::file_size(ZORVID_BINARY);
  for (const auto& entry : fs::directory_iterator(root_ / "t/.zorvid")) {
    if (entry.is_regular_file()) mapped += entry.file_size();
  }
  EXPECT_LE(*hwm, ((kCapMb + kOverheadMb) << 20) + mapped)
      << "VmHWM " << (*hwm >> 20) << " MiB, mapped files " << (mapped >> 20) << " MiB";
#endif
  std::printf("cap %llu MiB: sampled anonymous peak %llu MiB, VmHWM %llu MiB\n",
              static_cast<unsigned long long>(kCapMb),
              static_cast<unsigned long long>(anon_peak >> 20),
              static_cast<unsigned long long>(*hwm >> 20));
  // The last file written is found through the index the server left.
  constexpr auto kLast = static_cast<std::uint32_t>(kFiles - 1);
  RunResult local = run_zorvid(root_, {"-l", generated_text(kLast, kFileBytes).substr(7, 13), "t"});
  EXPECT_EQ(local.out, "t/gen/f" + std::to_string(kLast) + ".txt\n") << local.err;
}

TEST_F(ServeBuild, BuildPoolHasTheThreadsThatMaxCpuAllows) {
  for (int i = 0; i < 2000; ++i) {
    write("t/many/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
  }
  start(true, {"--max-cpu", "25"});
  ASSERT_TRUE(server_->wait_for("[trace] build held after its reads\n")) << server_->err();
  const std::string err = server_->err();
  const std::size_t at = err.find("Index threads: ");
  ASSERT_NE(at, std::string::npos) << err;
  const unsigned threads = static_cast<unsigned>(std::stoul(err.substr(at + 15)));
  // The pool lives for the whole build: the build thread works too, so it has one worker
  // fewer than its thread count, each named after its index.
  std::vector<std::string> pool;
  for (const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(server_->pid()) + "/task")) {
    std::string name = read_text(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.rfind("zorvid-index-", 0) == 0) pool.push_back(name);
  }
  release();
  std::sort(pool.begin(), pool.end());
  std::vector<std::string> expected;
  for (unsigned i = 0; i + 1 < threads; ++i) expected.push_back("zorvid-index-" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pool, expected);
  ASSERT_TRUE(server_->wait_for("[trace] bootstrap complete: ")) << server_->err();
}

}  // namespace
}  // namespace zorvid_test
