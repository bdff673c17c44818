// End-to-end tests of a server that keeps its index current from file-system notifications:
// the start-up lines of the auto mode, new, removed and moved-in files and trees reaching
// "search" and "files", links out of the tree, ignore-rule edits, the switch to polling when
// the watch budget is too small, the one reconcile after a queue overflow, directories gone
// again before they are watched, and errors that pass: a descriptor shortage, a root or
// directory unsearchable for a moment, or for a longer spell that ends with its permission, a
// directory listable but not searchable, such spells while the tree is written without
// pause, spells whose held-back work was handed to the ignore-rules refresh, spells that meet
// a build, a reload or a start, whose coverage stays incomplete until access is back, and a
// directory that can never be read, which `status` names; file systems mounted and unmounted
// inside the tree, directories moved out of it, and links swapped in.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "serve_util.h"
#include "testing/descriptor_shortage.h"
#include "testing/inotify_watches.h"

namespace zorvid_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class ServeWatch : public ServeTree {
 protected:
  void SetUp() override {
    ServeTree::SetUp();
    write("t/src/a.txt", "hello world\n");
    write("t/src/b.txt", "plain text\n");
    write("t/docs/gone.txt", "gone hello\n");
    write("t/.gitignore", "*.log\n");
    RunResult built = run_zorvid(root_, {"index", "t"});
    ASSERT_EQ(built.status, 0) << built.err;
  }

  // Starts the server in auto mode and waits until the start-up stale check has published the
  // ignore rules and the watches are in place.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("t");
    start_server(args, "[trace] stale check: index is up-to-date");
  }

  json ask(const std::string& method, const json& params = json::object()) {
    return zorvid_test::ask(*client_, method, params);
  }

  std::vector<std::string> matched_files(const std::string& pattern) {
    return files_of_matches(ask("search", {{"pattern", pattern}}));
  }

  std::vector<std::string> listed_files() { return files_of_listing(ask("files")); }

  // Polls `pattern` until its matching files are `expected`; answers how long that took, or
  // none after `limit` (a ceiling: a quick server answers long before it).
  std::optional<Clock::duration> until_matched(const std::string& pattern,
                                               const std::vector<std::string>& expected,
                                               Clock::duration limit = scaled(30s)) {
    const auto started = Clock::now();
    while (Clock::now() - started < limit) {
      if (matched_files(pattern) == expected) return Clock::now() - started;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  bool until_listed(const std::function<bool(const std::vector<std::string>&)>& test,
                    Clock::duration limit = scaled(30s)) {
    const auto started = Clock::now();
    while (Clock::now() - started < limit) {
      if (test(listed_files())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }

  // Why the server cannot be run as the user nobody here (setpriv, needing root), or none.
  std::optional<std::string> nobody_cannot_serve() {
    if (::geteuid() != 0) return "changing the user needs root";
    if (setpriv_program().empty()) return "setpriv is not available";
    fs::permissions(root_, fs::perms::all);
    if (run_as_nobody({ZORVID_BINARY, "--version"}).status != 0) {
      return "the built program cannot run as nobody";
    }
    return std::nullopt;
  }

  RunResult run_as_nobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(), kAsNobody.begin(), kAsNobody.end());
    argv.insert(argv.begin(), setpriv_program());
    return run_program(root_, argv, within(60));
  }

  // A server run by nobody over the tree p/t, which nobody owns, with its index directory
  // p/idx outside it; started once its watches are in place (`subscriptions`: the trace line's
  // "{} directories (+{}, -0)").
  std::unique_ptr<ServerProcess> serve_p_as_nobody(const std::string& subscriptions, int run) {
    const fs::path p = root_ / "p";
    fs::create_directories(p / "idx");
    give_to_nobody(p);
    if (HasFatalFailure()) return nullptr;
    std::vector<std::string> args = kAsNobody;
    args.insert(args.end(), {ZORVID_BINARY, "serve", "--index-path", "p/idx", "p/t"});
    auto server = std::make_unique<ServerProcess>(
        root_, args, root_ / ("server-" + std::to_string(run) + ".err"), setpriv_program());
    if (!server->wait_for("[trace] watcher subscriptions: " + subscriptions)) {
      ADD_FAILURE() << server->err();
      return nullptr;
    }
    return server;
  }

  // The lines of a search of p/t made by nobody through that server.
  RunResult search_p_as_nobody(const std::string& pattern) {
    return run_as_nobody(
        {ZORVID_BINARY, "--stats", "--sort", "path", "--index-path", "p/idx", pattern, "p/t"});
  }
};

TEST_F(ServeWatch, AutoModeStartsTheNativeWatcher) {
  start();
  const std::string err = server_->err();
  // The subscriptions wait for the start-up stale check's ignore rules, unless that check was
  // quicker than the watcher's start; either way the worker starts.
  const bool deferred =
      err.find("[trace] watcher subscriptions deferred until the ignore matcher is ready\n") !=
      std::string::npos;
  const std::vector<std::string> in_order = {
      "[trace] refresh mode: auto, native watch budget=8192\n",
      std::string("[trace] file watcher worker started (complete native coverage: ") +
          (deferred ? "false" : "true") + ")\n",
  };
  std::size_t at = 0;
  for (const auto& line : in_order) {
    const std::size_t found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << err;
    at = found + line.size();
  }
  // The root, src, docs and .git once the ignore rules are known.
  EXPECT_THAT(err, HasSubstr("[trace] watcher subscriptions: 4 directories (+3, -0) in "));
  json status = ask("status")["result"];
  EXPECT_EQ(status["watcher_active"], true);
  EXPECT_EQ(status["watch_mode_active"], "native");
  EXPECT_EQ(status["watch_mode_requested"], "auto");
  EXPECT_TRUE(status["watch_fallback_reason"].is_null());
  RunResult shown = run_zorvid(root_, {"status", "t"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("Watcher:    active"));
  EXPECT_THAT(shown.out, HasSubstr("Watch mode: native (requested: auto)"));
}

TEST_F(ServeWatch, ChangesReachSearchAndFiles) {
  start();
  // A new file is searchable within 2 seconds, through its event: no stale check takes it in
  // (the next one is a poll interval, 120 s, away).
  const std::string checks = "stale check: comparing";
  const std::size_t before = count_of(server_->err(), checks);
  write("t/src/new.txt", "new hello\n");
  auto took = until_matched("hello", {"docs/gone.txt", "src/a.txt", "src/new.txt"});
  ASSERT_TRUE(took) << server_->err();
  EXPECT_LT(*took, scaled(2s));
  EXPECT_EQ(count_of(server_->err(), checks), before) << server_->err();

  // A removed file disappears.
  fs::remove(root_ / "t/docs/gone.txt");
  ASSERT_TRUE(until_matched("hello", {"src/a.txt", "src/new.txt"})) << server_->err();
  EXPECT_TRUE(until_listed([](const auto& l) { return !contains(l, "docs/gone.txt"); }));

  // A new directory tree is watched and searchable, also what is later written into it.
  fs::create_directories(root_ / "t/lib/x");
  write("t/lib/x/deep.txt", "deep hello\n");
  ASSERT_TRUE(until_matched("hello", {"lib/x/deep.txt", "src/a.txt", "src/new.txt"}))
      << server_->err();
  write("t/lib/x/later.txt", "later hello\n");
  ASSERT_TRUE(
      until_matched("hello", {"lib/x/deep.txt", "lib/x/later.txt", "src/a.txt", "src/new.txt"}))
      << server_->err();

  // A tree moved in from outside is watched and searchable too.
  write("outside-tree/m/moved.txt", "moved hello\n");
  fs::rename(root_ / "outside-tree", root_ / "t/moved");
  ASSERT_TRUE(until_matched("moved", {"moved/m/moved.txt"})) << server_->err();
}

// Files without a match, every line with --passthru and the counts of every file with
// --include-zero are not asked of the server. While it holds changes it has not saved, the index
// on disk lacks them, so these searches scan the tree: the edited file and the new ones are
// answered for as the scan answers, as freshly as -l through the server.
TEST_F(ServeWatch, SearchesNotSentToTheServerScanWhileItHoldsUnsavedChanges) {
  start();
  write("t/src/a.txt", "hello world\nfresh edit\n");
  write("t/src/new.txt", "fresh and new\n");
  write("t/src/plain.txt", "plain and new\n");
  ASSERT_TRUE(until_matched("fresh", {"src/a.txt", "src/new.txt"})) << server_->err();
  ASSERT_TRUE(until_listed([](const auto& l) { return contains(l, "src/plain.txt"); }));
  const std::size_t searches = count_of(server_->err(), "[trace] search: ");
  const std::vector<std::vector<std::string>> modes = {{"--files-without-match", "fresh"},
                                                       {"--passthru", "fresh"},
                                                       {"-c", "--include-zero", "fresh"}};
  for (const std::vector<std::string>& mode : modes) {
    SCOPED_TRACE(mode.front());
    std::vector<std::string> args = {"--sort", "path"};
    args.insert(args.end(), mode.begin(), mode.end());
    args.push_back("t");
    const RunResult searched = run_zorvid(root_, args, within(60));
    args.insert(args.begin(), "--no-index");
    const RunResult scanned = run_zorvid(root_, args, within(60));
    EXPECT_EQ(searched.status, scanned.status);
    EXPECT_EQ(searched.out, scanned.out);
    EXPECT_THAT(searched.out, HasSubstr("t/src/plain.txt"));
    EXPECT_EQ(searched.err, "");
  }
  EXPECT_EQ(count_of(server_->err(), "[trace] search: "), searches) << server_->err();
}

// A server rooted at a directory that a rule above it ignores (ci/build of a repository whose
// ignore file holds build/) serves what a walk of that directory finds, as the scan does: a
// file written before the server started (taken in by its start-up stale check), a file added
// while it runs and a new subtree; rules of the same file still exclude what they match below
// the root. Each file above the root that can hold such a rule is tried.
TEST_F(ServeWatch, ARootInsideAnIgnoredDirectoryTakesInNewFiles) {
  if (run_program(root_, {"git", "--version"}).status != 0) GTEST_SKIP() << "git is not installed";
  struct Row {
    const char* name;
    const char* rules_file;  // below the repository
    bool rules_apply;        // the file's *.log excludes new.log below the root
  };
  const Row rows[] = {
      {".gitignore of the repository", ".gitignore", true},
      {".gitignore between the repository and the root", "ci/.gitignore", true},
      {".ignore of the repository", ".ignore", true},
      {"the repository's exclude file", ".git/info/exclude", true},
      {"p4ignore.ini above the root, which plays no part", "p4ignore.ini", false},
  };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string repo = "r" + std::to_string(++run);
    const std::string tree = repo + "/ci/build";
    ASSERT_NO_FATAL_FAILURE(run_commands(root_, {{"git", "init", "-q", repo}}));
    write(repo + "/" + row.rules_file, "build/\n*.log\n");
    write(tree + "/old.txt", "hello old\n");
    write(tree + "/lib/l.txt", "hello lib\n");
    const RunResult built = run_zorvid(root_, {"index", tree});
    ASSERT_EQ(built.status, 0) << built.err;
    write(tree + "/before.txt", "hello before\n");

    client_.reset();
    server_.reset();
    // The start-up stale check takes in before.txt once the server's watches are in place.
    ASSERT_NO_FATAL_FAILURE(start_server({"serve", tree}, "[trace] stale check: streamed "));
    write(tree + "/new.txt", "hello new\n");
    write(tree + "/new.log", "hello log\n");
    write(tree + "/sub/deeper/d.txt", "hello deeper\n");

    const RunResult scanned = run_zorvid(root_ / tree, {"--no-index", "-l", "hello"});
    std::vector<std::string> expected;
    std::istringstream lines(scanned.out);
    for (std::string line; std::getline(lines, line);) expected.push_back(line);
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> walked = {"before.txt", "lib/l.txt", "new.txt", "old.txt",
                                       "sub/deeper/d.txt"};
    if (!row.rules_apply) walked.push_back("new.log");
    std::sort(walked.begin(), walked.end());
    ASSERT_EQ(expected, walked) << scanned.err;
    EXPECT_TRUE(until_matched("hello", expected))
        << testing::PrintToString(matched_files("hello")) << server_->err();
  }
}

TEST_F(ServeWatch, ALinkToAFileOutsideTheTreeIsNeverSearchable) {
  start();
  write("secret.txt", "secret hello\n");
  fs::create_symlink(root_ / "secret.txt", root_ / "t/src/link.txt");
  write("t/src/after.txt", "after\n");  // a later change that is handled
  ASSERT_TRUE(until_matched("after", {"src/after.txt"})) << server_->err();
  write("secret.txt", "secret hello again\n");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(matched_files("secret"), std::vector<std::string>{});
}

TEST_F(ServeWatch, AnEditedGitignoreDropsAFileFromFiles) {
  start();
  ASSERT_TRUE(contains(listed_files(), "src/b.txt"));
  write("t/.gitignore", "*.log\nb.txt\n");
  EXPECT_TRUE(until_listed([](const auto& l) { return !contains(l, "src/b.txt"); }))
      << server_->err();
  EXPECT_TRUE(contains(listed_files(), "src/a.txt"));
  EXPECT_EQ(matched_files("plain"), std::vector<std::string>{});
}

// Names that are not UTF-8 or that hold "\" are indexed under converted text. Whatever reads
// such a file for the index reads it through its own name: the start-up stale check's delta
// build, the reindex of an event, and a later stale check that merges the overlay.
TEST_F(ServeWatch, FilesWithConvertedNamesAreIndexedOnEveryRoad) {
  const std::string bad = "t/src/bad\xFF\xFE.txt";
  const std::string slash = "t/src/back\\slash.txt";
  const std::vector<std::string> indexed = {"src/back/slash.txt", "src/bad\uFFFD\uFFFD.txt"};
  const auto write_both = [&](const std::string& word) {
    write(bad, word + " in a name that is not UTF-8\n");
    write(slash, word + " in a name with a backslash\n");
  };
  write_both("needle");
  start_server({"serve", "t"}, "[trace] stale check: streamed 2 changes into the index in ");
  EXPECT_TRUE(until_matched("needle", indexed)) << server_->err();

  write_both("pinecone");
  EXPECT_TRUE(until_matched("pinecone", indexed)) << server_->err();

  // An ignore-rules edit runs a stale check, whose delta build reads the overlay's files.
  const std::string checks = "[trace] stale check: comparing index against filesystem...";
  const std::size_t before = count_of(server_->err(), checks);
  write("t/.gitignore", "*.log\n*.tmp\n");
  const auto began_by = Clock::now() + scaled(10s);
  while (count_of(server_->err(), checks) == before && Clock::now() < began_by) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(count_of(server_->err(), checks), before) << server_->err();
  bool settled = false;
  for (const auto settled_by = Clock::now() + scaled(10s); !settled && Clock::now() < settled_by;) {
    const json status = ask("status")["result"];
    settled = !status["reconcile_running"].get<bool>() && !status["reconcile_pending"].get<bool>();
    if (!settled) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(settled) << server_->err();
  EXPECT_EQ(matched_files("pinecone"), indexed) << server_->err();
  EXPECT_EQ(matched_files("needle"), std::vector<std::string>{}) << server_->err();
  EXPECT_THAT(server_->err(), Not(HasSubstr("skipping")));
  EXPECT_THAT(server_->err(), Not(HasSubstr("unreadable during the delta build")));
}

TEST_F(ServeWatch, ASmallWatchBudgetSwitchesToPolling) {
  start({"--watch-budget", "1", "--poll-interval", "1"});
  EXPECT_EQ(count_of(server_->err(),
                     "[trace] switching entirely to polling: native watch budget 1 exceeded (4 "
                     "desired subscriptions); native watching will not be retried\n"),
            1U)
      << server_->err();
  json status = ask("status")["result"];
  EXPECT_EQ(status["watcher_active"], false);
  EXPECT_EQ(status["watch_mode_active"], "poll");
  EXPECT_EQ(status["watch_mode_requested"], "auto");
  EXPECT_EQ(status["watch_fallback_reason"],
            "native watch budget 1 exceeded (4 desired subscriptions)");
  // Polling keeps the index current.
  write("t/src/polled.txt", "polled\n");
  EXPECT_TRUE(until_matched("polled", {"src/polled.txt"}));
}

TEST_F(ServeWatch, AQueueOverflowGivesOneReconcile) {
  start({"--watcher-queue-cap", "1"});
  // The start may still run a check of its own (the recovery scan hands an ignore file written
  // just before the start to a refresh): it is over before the checks are counted.
  ASSERT_TRUE(wait_until_idle(server_->pid(), 60s)) << server_->err();
  const std::string checks = "[trace] stale check: comparing index against filesystem...";
  const std::size_t before = count_of(server_->err(), checks);
  const std::size_t listed = listed_files().size();
  // The server is stopped while 200 files move in, so that the kernel holds their events and
  // the watcher reads them in one go when it resumes: far more than a queue of one takes,
  // however slowly a busy machine runs the test or the server. A busy machine may take a while
  // to stop every thread of it.
  for (int i = 0; i < 200; ++i) write("staged/many" + std::to_string(i) + ".txt", "many\n");
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  ASSERT_TRUE(every_thread_stopped(server_->pid(), 60s)) << "the server did not stop";
  for (int i = 0; i < 200; ++i) {
    const std::string name = "many" + std::to_string(i) + ".txt";
    fs::rename(root_ / "staged" / name, root_ / "t/src" / name);
  }
  ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
  const std::string overflow =
      "[trace] watcher queue overflowed (cap 1); reconciling with a stale check\n";
  ASSERT_TRUE(server_->wait_for(overflow, 20s)) << server_->err();
  ASSERT_TRUE(until_listed([&](const auto& l) { return l.size() == listed + 200; }, 20s))
      << server_->err();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count_of(server_->err(), overflow), 1U) << server_->err();
  EXPECT_EQ(count_of(server_->err(), checks), before + 1) << server_->err();
}

// Builds and editors make directories that are gone again before the watcher has subscribed
// them. Such a directory needs no watch: native watching goes on, and edits keep reaching the
// answers at once. A directory with indexed files that is replaced by a file leaves the index
// with its files, and the file takes its place.
TEST_F(ServeWatch, ShortLivedDirectoriesKeepNativeWatching) {
  start();
  // Removed after a pause of 0 to 2 ms, so that some are gone in the middle of their
  // subscription, between the listing of a parent and the watch of a child; for 3 seconds.
  const auto churn_end = Clock::now() + 3s;
  for (int n = 0; n < 2000 && Clock::now() < churn_end; ++n) {
    const fs::path dir = root_ / "t" / ("tmp" + std::to_string(n % 3));
    fs::create_directories(dir / "x" / "y" / "z");
    std::this_thread::sleep_for(std::chrono::microseconds((n % 9) * 250));
    fs::remove_all(dir);
    if (n % 100 == 99 && ask("status")["result"]["watch_mode_active"] != "native") break;
  }
  write("t/src/after.txt", "after the churn\n");
  ASSERT_TRUE(until_matched("after", {"src/after.txt"})) << server_->err();
  EXPECT_THAT(server_->err(), Not(HasSubstr("switching entirely to polling")));
  EXPECT_EQ(ask("status")["result"]["watch_mode_active"], "native");

  write("t/gen/out/f.txt", "generated hello\n");
  ASSERT_TRUE(until_matched("generated", {"gen/out/f.txt"})) << server_->err();
  fs::remove_all(root_ / "t/gen/out");
  write("t/gen/out", "generated file\n");
  EXPECT_TRUE(until_matched("generated", {"gen/out"})) << server_->err();
  EXPECT_EQ(ask("status")["result"]["watch_mode_active"], "native");
}

// The soft descriptor limit of process `pid` as /proc shows it; none when it cannot be read.
std::optional<std::string> soft_descriptor_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return std::nullopt;
}

// A server whose descriptor table is full for a while (clients holding it) cannot open an
// edited file, nor list the tree for the stale check that retries it. That passes: native
// watching goes on, the edit comes in once descriptors are free again, and a later edit reaches
// the answers through its event, not a poll interval (120 s) later. The shortage is made by
// lowering the server's soft limit below the descriptors it holds.
TEST_F(ServeWatch, ADescriptorShortageDoesNotEndNativeWatching) {
  if (kFullDescriptorTableEndsTheProcess) GTEST_SKIP() << kNoFullDescriptorTable;
  if (run_program(root_, {"prlimit", "--version"}).status != 0) {
    GTEST_SKIP() << "prlimit is not available";
  }
  start();
  const std::string pid = std::to_string(server_->pid());
  const std::optional<std::string> soft = soft_descriptor_limit(server_->pid());
  ASSERT_TRUE(soft);
  // Standard input, output and error are open: no descriptor can be had below 3.
  RunResult lowered = run_program(root_, {"prlimit", "--pid", pid, "--nofile=3:"});
  ASSERT_EQ(lowered.status, 0) << lowered.err;
  write("t/src/a.txt", "hello world\nedited during the shortage\n");
  const bool shortage_met = server_->wait_for(
      "[trace] warning: native watch coverage is incomplete for now: some directories could "
      "not be inspected (",
      30s);
  RunResult restored = run_program(root_, {"prlimit", "--pid", pid, "--nofile=" + *soft + ":"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  ASSERT_TRUE(shortage_met) << server_->err();
  EXPECT_THAT(server_->err(),
              HasSubstr("src/a.txt was not reindexed because the file could not be opened"));

  EXPECT_TRUE(until_matched("during", {"src/a.txt"}, 90s)) << server_->err();
  write("t/src/later.txt", "written later\n");
  EXPECT_TRUE(until_matched("written", {"src/later.txt"}, 20s)) << server_->err();
  EXPECT_THAT(server_->err(), Not(HasSubstr("switching entirely to polling")));
  const auto deadline = Clock::now() + 90s;
  while (ask("status")["result"]["watch_mode_active"] != "native" && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ask("status")["result"]["watch_mode_active"], "native") << server_->err();
  EXPECT_THAT(server_->err(), HasSubstr("[trace] native watch coverage is complete again\n"));
}

// A server run by an ordinary user ("nobody" through setpriv: root reads everything) with its
// index directory outside the tree. While the owner takes the search permission off the root,
// or off a directory below it, files there are edited, added, renamed and removed: the server
// cannot look at them when their events come, and nothing shows it that the tree itself is
// unreachable. Once the permission is back, its answers hold every one of those changes.
TEST_F(ServeWatch, ChangesMadeWhileADirectoryIsUnsearchableAreTakenIn) {
  if (auto why = nobody_cannot_serve()) GTEST_SKIP() << *why;
  struct Row {
    const char* name;
    const char* unsearchable;  // below root_
  };
  const Row rows[] = {
      {"the root", "p/t"},
      {"a directory below the root", "p/t/sub"},
  };
  const fs::path p = root_ / "p";
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(p);
    for (int i = 1; i <= 4; ++i) {
      write("p/t/sub/f" + std::to_string(i) + ".txt", "alpha " + std::to_string(i) + "\n");
    }
    std::unique_ptr<ServerProcess> started = serve_p_as_nobody("2 directories (+1, -0)", ++run);
    ASSERT_TRUE(started);
    ServerProcess& server = *started;
    const auto until_searched = [&](const std::string& expected) {
      RunResult searched;
      const auto deadline = Clock::now() + 60s;
      do {
        searched = search_p_as_nobody("alpha");
        if (searched.out.starts_with(expected)) break;
        std::this_thread::sleep_for(100ms);
      } while (Clock::now() < deadline);
      return searched;
    };
    RunResult ready = until_searched(
        "p/t/sub/f1.txt:alpha 1\np/t/sub/f2.txt:alpha 2\np/t/sub/f3.txt:alpha 3\n"
        "p/t/sub/f4.txt:alpha 4\n");
    ASSERT_THAT(ready.out + ready.err, HasSubstr("via server")) << server.err();

    const fs::path unsearchable = root_ / row.unsearchable;
    ASSERT_EQ(::chmod(unsearchable.c_str(), 0), 0);
    write("p/t/sub/f1.txt", "alpha 1\nalpha EDITED\n");
    write("p/t/sub/new.txt", "alpha new\n");
    ASSERT_EQ(::lchown((p / "t/sub/new.txt").c_str(), 65534, 65534), 0);
    fs::rename(p / "t/sub/f3.txt", p / "t/sub/renamed3.txt");
    fs::remove(p / "t/sub/f2.txt");
    // The watcher meets the events while the directory is unsearchable (on a busy machine it
    // may meet them later, and then they are plainly applied).
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::chmod(unsearchable.c_str(), 0755), 0);

    const std::string expected =
        "p/t/sub/f1.txt:alpha 1\np/t/sub/f1.txt:alpha EDITED\np/t/sub/f4.txt:alpha 4\n"
        "p/t/sub/new.txt:alpha new\np/t/sub/renamed3.txt:alpha 3\n";
    RunResult searched = until_searched(expected);
    EXPECT_THAT(searched.out, ::testing::StartsWith(expected)) << server.err();
    EXPECT_THAT(searched.out + searched.err, HasSubstr("via server"));
    EXPECT_THAT(server.err(), Not(HasSubstr("switching entirely to polling")));
    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    ASSERT_TRUE(server.exited(20000ms));
  }
}

// The lines of `out` whose path lies below `prefix`.
std::string lines_below(const std::string& out, const std::string& prefix) {
  std::istringstream lines(out);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) kept += line + "\n";
  }
  return kept;
}

// A server run by nobody meets changes it cannot look at while a directory is shut to it for
// longer than a moment (chmod 000 for about 40 s): an edit, a new file, a rename and a removal,
// and in one row a directory replaced by another with other files. It retries such a directory
// less and less often while it stays shut (after 1, 2, 4, 8, 16 and 32 s, each counted from the
// try before: tries come 31 s or more and then 63 s or more into the spell), but access coming
// back shows as a change of a directory's attributes, and that is the moment to look again:
// every change reaches the answers within a few seconds, whether the permission comes back on
// the shut directory itself or on the one above it that was shut. The directories are opened
// one after another between those two tries, well after the first and each answered before the
// second, so that each is answered by its own sign and not by another's or by the backoff.
TEST_F(ServeWatch, ChangesMadeDuringAPermissionSpellAreAnsweredOnceAccessIsBack) {
  if (auto why = nobody_cannot_serve()) GTEST_SKIP() << *why;
  struct Row {
    const char* name;
    const char* top;   // below p/t; its sub/ holds the files
    const char* shut;  // below p/t: made unsearchable, and searchable again
    bool replace_sub;  // sub/ is moved to old/ and a new sub/ takes its place
    const char* alpha_after;
    const char* omega_after;
  };
  const Row rows[] = {
      {"the shut directory is opened", "a", "a/sub", false,
       "p/t/a/sub/f4.txt:alpha a4\np/t/a/sub/r3.txt:alpha a3\n",
       "p/t/a/sub/f1.txt:omega a1\np/t/a/sub/new.txt:omega anew\n"},
      {"the directory above, which was shut, is opened", "b", "b", false,
       "p/t/b/sub/f4.txt:alpha b4\np/t/b/sub/r3.txt:alpha b3\n",
       "p/t/b/sub/f1.txt:omega b1\np/t/b/sub/new.txt:omega bnew\n"},
      {"a directory replaced while the one above was shut", "c", "c", true,
       "p/t/c/old/f1.txt:alpha c1\np/t/c/old/f2.txt:alpha c2\np/t/c/old/f3.txt:alpha c3\n"
       "p/t/c/old/f4.txt:alpha c4\n",
       "p/t/c/sub/f1.txt:omega c1\np/t/c/sub/new.txt:omega cnew\n"},
  };
  const fs::path t = root_ / "p" / "t";
  for (const Row& row : rows) {
    for (int i = 1; i <= 4; ++i) {
      const std::string n = std::to_string(i);
      write("p/t/" + std::string(row.top) + "/sub/f" + n + ".txt",
            "alpha " + std::string(row.top) + n + "\n");
    }
  }
  std::unique_ptr<ServerProcess> started = serve_p_as_nobody("7 directories (+6, -0)", 1);
  ASSERT_TRUE(started);
  ServerProcess& server = *started;
  // The alpha lines and the omega lines below the row's directory, from one search of both.
  const auto answers_below = [&](const Row& row) {
    const std::string below =
        lines_below(search_p_as_nobody("alpha|omega").out, "p/t/" + std::string(row.top) + "/");
    std::pair<std::string, std::string> answers;
    std::istringstream lines(below);
    for (std::string line; std::getline(lines, line);) {
      (line.find(":omega ") != std::string::npos ? answers.second : answers.first) += line + "\n";
    }
    return answers;
  };
  // The moment the row's answers were seen as they should be, polling until `deadline`.
  const auto until_answered = [&](const Row& row,
                                  Clock::time_point deadline) -> std::optional<Clock::time_point> {
    do {
      if (answers_below(row) ==
          std::pair<std::string, std::string>(row.alpha_after, row.omega_after)) {
        return Clock::now();
      }
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    return std::nullopt;
  };
  const auto ready = Clock::now() + 60s;
  while (answers_below(rows[2]).first.empty() && Clock::now() < ready) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_THAT(search_p_as_nobody("alpha").err, HasSubstr("via server")) << server.err();

  const auto spell_began = Clock::now();
  for (const Row& row : rows) {
    const fs::path top = t / row.top;
    ASSERT_EQ(::chmod((t / row.shut).c_str(), 0), 0);
    if (row.replace_sub) {
      fs::rename(top / "sub", top / "old");
      fs::create_directory(top / "sub");
    } else {
      fs::rename(top / "sub/f3.txt", top / "sub/r3.txt");
      fs::remove(top / "sub/f2.txt");
    }
    write("p/t/" + std::string(row.top) + "/sub/f1.txt", "omega " + std::string(row.top) + "1\n");
    write("p/t/" + std::string(row.top) + "/sub/new.txt",
          "omega " + std::string(row.top) + "new\n");
    ASSERT_NO_FATAL_FAILURE(give_to_nobody(top / "sub"));
  }
  // A directory is first tried when the watcher meets its changes, a second or so into the
  // spell (later on a busy machine), and each try of the backoff comes up to a second after its
  // time (the watcher tries at its quiet moments, a second apart when no event comes): the try
  // due 31 s after the first is over 40 s into the spell, and the next cannot come before 63 s.
  const auto open_from = spell_began + 40s;
  const auto next_retry = spell_began + 63s;
  // Within 5 s of access returning (in the normal build).
  const auto bound = kSanitized ? 9s : 5s;
  std::this_thread::sleep_until(open_from);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::chmod((t / row.shut).c_str(), 0755), 0);
    const auto opened = Clock::now();
    const std::optional<Clock::time_point> answered =
        until_answered(row, std::min(opened + bound, next_retry));
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const Clock::time_point seen = answered ? *answered : Clock::now();
    EXPECT_TRUE(answered && seen - opened < bound)
        << "after " << seconds(seen - opened) << " s:\n"
        << answers_below(row).first << answers_below(row).second << server.err();
    // From the moment the backoff tries again, answers (this row's, or the next rows') could
    // come from that try and not from the row's own sign.
    ASSERT_LT(seconds(seen - spell_began), seconds(next_retry - spell_began))
        << "the rows were not answered before the backoff's next try";
  }
  EXPECT_THAT(server.err(), Not(HasSubstr("switching entirely to polling")));
  ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
  ASSERT_TRUE(server.exited(20000ms));
}

// Appends a line to a file every 10 ms until it goes out of scope, as a build or a logger
// writes to a tree without pause.
class BusyWriter {
 public:
  explicit BusyWriter(fs::path file)
      : thread_([this, file = std::move(file)] {
          for (int n = 0; !stop_.load(); ++n) {
            std::ofstream(file, std::ios::app) << "log " << n << "\n";
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  BusyWriter(const BusyWriter&) = delete;
  BusyWriter& operator=(const BusyWriter&) = delete;
  ~BusyWriter() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server run by nobody meets changes it cannot look at while the owner takes a permission
// away for a few seconds: an edit, a new file, a rename, a removal and a new directory with a
// file, in sub/. The spell is made by chmod 000 of sub/ or of the root, or by chmod 644 of sub/,
// which lets sub/ be listed but none of its entries be looked at. In some rows a log elsewhere in
// the tree is written every 10 ms the whole time, so the watcher never has a quiet second. Once
// the permission is back, the server answers every change within a few seconds.
TEST_F(ServeWatch, ChangesMadeDuringASpellAreAnsweredWhateverElseTheTreeDoes) {
  if (auto why = nobody_cannot_serve()) GTEST_SKIP() << *why;
  struct Row {
    const char* name;
    const char* shut;  // below root_
    fs::perms mode;
    bool busy;  // p/t/other/log.txt is written every 10 ms
  };
  const fs::perms listable = fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::group_read | fs::perms::others_read;
  const Row rows[] = {
      {"a directory shut beside a busy log", "p/t/sub", fs::perms::none, true},
      {"the root shut beside a busy log", "p/t", fs::perms::none, true},
      {"a directory listable but not searchable", "p/t/sub", listable, false},
      {"a directory listable but not searchable beside a busy log", "p/t/sub", listable, true},
  };
  const fs::path p = root_ / "p";
  const fs::path sub = p / "t" / "sub";
  const std::string expected =
      "p/t/sub/f1.txt:alpha 1\np/t/sub/f1.txt:omega EDITED\np/t/sub/f4.txt:alpha 4\n"
      "p/t/sub/new.txt:omega new\np/t/sub/newdir/x.txt:omega deep\np/t/sub/r3.txt:alpha 3\n";
  const auto answers = [&] {
    return lines_below(search_p_as_nobody("alpha|omega").out, "p/t/sub/");
  };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(p);
    for (int i = 1; i <= 4; ++i) {
      write("p/t/sub/f" + std::to_string(i) + ".txt", "alpha " + std::to_string(i) + "\n");
    }
    write("p/t/other/log.txt", "log\n");
    std::unique_ptr<ServerProcess> started = serve_p_as_nobody("3 directories (+2, -0)", ++run);
    ASSERT_TRUE(started);
    ServerProcess& server = *started;
    const auto ready = Clock::now() + 60s;
    while (answers().empty() && Clock::now() < ready) std::this_thread::sleep_for(100ms);
    ASSERT_THAT(search_p_as_nobody("alpha").err, HasSubstr("via server")) << server.err();

    std::optional<BusyWriter> writer;
    if (row.busy) writer.emplace(p / "t/other/log.txt");
    const fs::path shut = root_ / row.shut;
    fs::permissions(shut, row.mode);
    write("p/t/sub/f1.txt", "alpha 1\nomega EDITED\n");
    write("p/t/sub/new.txt", "omega new\n");
    write("p/t/sub/newdir/x.txt", "omega deep\n");
    fs::rename(sub / "f3.txt", sub / "r3.txt");
    fs::remove(sub / "f2.txt");
    ASSERT_NO_FATAL_FAILURE(give_to_nobody(sub));
    // Long enough for the watcher to meet the changes and to try the directory again.
    std::this_thread::sleep_for(4s);
    fs::permissions(shut, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const auto opened = Clock::now();
    const auto bound = std::chrono::duration<double>(kSanitized ? 9s : 5s).count();
    // What `get` gives once it is `want` (or after 30 s), and the seconds since access is back.
    const auto settled = [&](const std::function<std::string()>& get, const std::string& want) {
      std::string got = get();
      while (got != want && Clock::now() - opened < scaled(30s)) {
        std::this_thread::sleep_for(100ms);
        got = get();
      }
      return std::pair(got, std::chrono::duration<double>(Clock::now() - opened).count());
    };
    const auto [seen, took] = settled(answers, expected);
    EXPECT_EQ(seen, expected) << server.err();
    EXPECT_LT(took, bound) << server.err();
    // A search reads the changes it was told of from the tree at once; the listing comes from
    // the index, which takes them in within the same bound.
    const std::string expected_files =
        "p/t/sub/f1.txt\np/t/sub/f4.txt\np/t/sub/new.txt\np/t/sub/newdir/x.txt\np/t/sub/r3.txt\n";
    const auto listing = [&] {
      return lines_below(run_as_nobody({ZORVID_BINARY, "--files", "--sort", "path", "--index-path",
                                        "p/idx", "p/t"})
                             .out,
                         "p/t/sub/");
    };
    const auto [listed, listed_after] = settled(listing, expected_files);
    EXPECT_EQ(listed, expected_files) << server.err();
    EXPECT_LT(listed_after, bound) << server.err();
    EXPECT_THAT(server.err(), Not(HasSubstr("switching entirely to polling")));
    writer.reset();
    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    ASSERT_TRUE(server.exited(20000ms));
  }
}

// Changes that a server run by nobody hands to its ignore-rules refresh while a directory is
// shut to it wait out that refresh's backoff (after 1, 2, 4, ... s) no longer than the spell:
// access coming back calls for the refresh too. In one spell of about 20 s, three directories
// each hold something back: one that may be searched but not listed (311), below which a file
// is made in new directories (its directories are only passed through, so the server reads it
// during the spell already); a shut directory renamed, whose old paths only a stale check can
// sweep; and a shut directory holding a .gitignore, edited while the top .gitignore gained a
// rule, which the refresh reads anew. The three are opened together between the refresh's
// tries 15 s and 31 s into the spell, and the search and the file list agree with a scan
// within a few seconds.
TEST_F(ServeWatch, ChangesHandedToTheRefreshDuringAPermissionSpellAreAnsweredOnceAccessIsBack) {
  if (auto why = nobody_cannot_serve()) GTEST_SKIP() << *why;
  if (run_program(root_, {"git", "--version"}).status != 0) GTEST_SKIP() << "git is not installed";
  const fs::path t = root_ / "p" / "t";
  for (const std::string top : {"a", "b", "c"}) {
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      write("p/t/" + top + "/sub/f" + n + ".txt", "alpha " + top + n + "\n");
    }
  }
  write("p/t/c/sub/.gitignore", "*.o\n");
  write("p/t/.gitignore", "*.a\n");
  // The repository holds the tree, so that its own directory is not one the server watches.
  ASSERT_NO_FATAL_FAILURE(run_commands(root_, {{"git", "init", "-q", "p"}}));
  std::unique_ptr<ServerProcess> started = serve_p_as_nobody("7 directories (+6, -0)", 1);
  ASSERT_TRUE(started);
  ServerProcess& server = *started;
  const auto search_alpha_omega = [&] { return search_p_as_nobody("alpha|omega"); };
  const auto ready = Clock::now() + 60s;
  while (search_alpha_omega().out.find("p/t/c/sub/f3.txt:alpha c3") == std::string::npos &&
         Clock::now() < ready) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_THAT(search_p_as_nobody("alpha").err, HasSubstr("via server")) << server.err();

  const auto spell_began = Clock::now();
  ASSERT_EQ(::chmod((t / "a/sub").c_str(), 0311), 0);
  write("p/t/a/sub/newdir/deeper/x.txt", "omega a\n");
  ASSERT_NO_FATAL_FAILURE(give_to_nobody(t / "a/sub/newdir"));
  ASSERT_EQ(::chmod((t / "b/sub").c_str(), 0), 0);
  fs::rename(t / "b/sub", t / "b/moved");
  ASSERT_EQ(::chmod((t / "c/sub").c_str(), 0), 0);
  write("p/t/c/sub/f1.txt", "omega c1\n");
  write("p/t/c/sub/new.txt", "omega cnew\n");
  ASSERT_EQ(::lchown((t / "c/sub/new.txt").c_str(), 65534, 65534), 0);
  std::this_thread::sleep_for(1s);
  write("p/t/.gitignore", "*.a\n*.log\n");

  // The first try of the refresh comes when it is handed the rename or the rule, so its try
  // due 15 s after that ends before the directories are opened, and the next cannot come
  // before 31 s.
  const auto open_at = spell_began + 20s;
  const auto next_retry = spell_began + 31s;
  const std::string made_in_311 = "p/t/a/sub/newdir/deeper/x.txt:omega a\n";
  RunResult during;
  do {
    during = search_alpha_omega();
    if (during.out.find(made_in_311) != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  } while (Clock::now() < open_at - 1s);
  EXPECT_THAT(during.out, HasSubstr(made_in_311)) << server.err();

  std::this_thread::sleep_until(open_at);
  for (const char* shut : {"a/sub", "b/moved", "c/sub"}) {
    ASSERT_EQ(::chmod((t / shut).c_str(), 0755), 0);
  }
  const auto opened = Clock::now();
  const RunResult walked = run_as_nobody({ZORVID_BINARY, "--no-index", "--files", "p/t"});
  const RunResult scanned =
      run_as_nobody({ZORVID_BINARY, "--no-index", "--sort", "path", "alpha|omega", "p/t"});
  ASSERT_THAT(walked.out, HasSubstr("p/t/b/moved/f1.txt")) << walked.err;
  ASSERT_THAT(scanned.out, HasSubstr("p/t/c/sub/new.txt:omega cnew")) << scanned.err;
  RunResult listed;
  RunResult searched;
  const auto agrees = [&] {
    listed = run_as_nobody({ZORVID_BINARY, "--files", "--index-path", "p/idx", "p/t"});
    searched = search_alpha_omega();
    return sorted_lines(listed.out) == sorted_lines(walked.out) && searched.out == scanned.out;
  };
  const auto bound = kSanitized ? 9s : 5s;
  bool agreed = agrees();
  while (!agreed && Clock::now() < std::min(opened + bound, next_retry)) {
    std::this_thread::sleep_for(100ms);
    agreed = agrees();
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  EXPECT_TRUE(agreed) << "after " << seconds(Clock::now() - opened) << " s, files:\n"
                      << listed.out << "search:\n"
                      << searched.out << server.err();
  EXPECT_THAT(searched.err, HasSubstr("via server"));
  EXPECT_LT(seconds(Clock::now() - spell_began), seconds(next_retry - spell_began))
      << "the answers did not come before the refresh's next try";
  EXPECT_THAT(server.err(), Not(HasSubstr("switching entirely to polling")));
  ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
  ASSERT_TRUE(server.exited(20000ms));
}

// Writes `path` anew every 10 ms on a thread of its own, as a build or a log elsewhere in the
// tree keeps it busy, until destroyed.
class Writer {
 public:
  explicit Writer(fs::path path)
      : thread_([this, path = std::move(path)] {
          for (int n = 0; !stop_.load(); ++n) {
            std::ofstream(path) << "busy " << n << "\n";
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~Writer() {
    stop_.store(true);
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A file system mounted on `point` for the object's life (or until unmount()): a tmpfs, or with
// `source` that directory bound there. Mounting needs root with the right to mount: mounted()
// tells.
class Mount {
 public:
  Mount(const fs::path& point, const fs::path& source) : point_(point) {
    mounted_ =
        source.empty()
            ? ::mount("zorvid-test", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") == 0
            : ::mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~Mount() { unmount(); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool mounted() const { return mounted_; }
  void unmount() {
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  fs::path point_;
  bool mounted_ = false;
};

// How many inotify watches the server holds, and how many of them are on a directory that is
// not one of its tree t/ (moved out, gone, or never in it).
struct WatchesHeld {
  std::size_t count = 0;
  std::size_t off_the_tree = 0;
};

WatchesHeld watches_held(pid_t server, const fs::path& tree) {
  const std::vector<InodeId> watched = inotify_watched_inodes(server);
  const std::set<InodeId> in_tree = directory_inodes(tree);
  WatchesHeld held{watched.size(), 0};
  for (const InodeId& inode : watched) {
    if (!in_tree.contains(inode)) ++held.off_the_tree;
  }
  return held;
}

// Waits until the server holds no watch off its tree; what it holds then (or after `limit`).
WatchesHeld until_watches_settle(pid_t server, const fs::path& tree, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  WatchesHeld held = watches_held(server, tree);
  while (held.off_the_tree != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    held = watches_held(server, tree);
  }
  return held;
}

// A file system mounted over a directory of the tree (a tmpfs over a build directory, a
// directory from elsewhere bound there, as a container or a network mount lands in a
// checkout) is what a walk of the tree finds there, and what the server answers within a few
// seconds: the files it holds, not the covered ones, which nothing can open. Unmounted while a
// writer keeps the tree busy elsewhere, the covered files come back as soon. No watch is left
// on what was mounted. Mounting needs root (CI runs as root).
TEST_F(ServeWatch, AFileSystemMountedOrUnmountedInsideTheTreeIsAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  struct Row {
    const char* name;
    bool bind;  // else a tmpfs
  };
  const Row rows[] = {{"a tmpfs", false}, {"a directory bound from outside the tree", true}};
  ASSERT_NO_FATAL_FAILURE(start());
  const std::size_t stale_checks = count_of(server_->err(), "stale check: comparing");
  const fs::path point = root_ / "t/src";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path source = root_ / (std::string("bound-") + (row.bind ? "dir" : "none"));
    if (row.bind) fs::create_directories(source);
    Mount mount(point, row.bind ? source : fs::path());
    if (!mount.mounted()) GTEST_SKIP() << "mounting is not permitted here";
    write("t/src/new.txt", "mounted hello\n");
    write("t/src/m/deep.txt", "deep hello\n");
    auto took =
        until_matched("hello", {"docs/gone.txt", "src/m/deep.txt", "src/new.txt"}, scaled(20s));
    ASSERT_TRUE(took) << server_->err();
    EXPECT_TRUE(until_listed([](const auto& l) {
      return contains(l, "src/new.txt") && !contains(l, "src/a.txt") && !contains(l, "src/b.txt");
    })) << server_->err();
    // Written after the mount was taken in: its watches are on the mounted directories.
    write("t/src/m/later.txt", "later hello\n");
    ASSERT_TRUE(until_matched("hello",
                              {"docs/gone.txt", "src/m/deep.txt", "src/m/later.txt", "src/new.txt"},
                              scaled(20s)))
        << server_->err();

    {
      Writer writer(root_ / "t/docs/busy.txt");
      mount.unmount();
      took = until_matched("hello", {"docs/gone.txt", "src/a.txt"}, scaled(20s));
      ASSERT_TRUE(took) << server_->err();
      EXPECT_TRUE(until_listed([](const auto& l) {
        return contains(l, "src/a.txt") && contains(l, "src/b.txt") && !contains(l, "src/new.txt");
      })) << server_->err();
    }
    const WatchesHeld held = until_watches_settle(server_->pid(), root_ / "t", scaled(10s));
    EXPECT_EQ(held.off_the_tree, 0u) << held.count << " watches";
  }
  EXPECT_THAT(server_->err(), Not(HasSubstr("switching entirely to polling")));
  // The mount point's subtree was rechecked, not the whole tree. A read of busy.txt that the
  // writer overtook is retried by a whole-tree check, as any such read is: those are allowed.
  const std::size_t retries = count_of(server_->err(), "; scheduling a retry");
  EXPECT_LE(count_of(server_->err(), "stale check: comparing"), stale_checks + retries)
      << server_->err();
}

// A directory that leaves the tree takes its watches, and those of every directory below it,
// along: rotated out as a build directory is (moved out and made anew, 200 times), moved out,
// or moved out with a link to it left in its place. Else each one moved out stays watched for
// the server's life, counted against the user's inotify limit that every program of that user
// shares. The answers hold what the tree now holds.
TEST_F(ServeWatch, DirectoriesMovedOutOfTheTreeKeepNoWatch) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& build, const fs::path& outside)> leave;
    std::vector<std::string> build_files;  // listed below build/ afterwards
  };
  const std::vector<Row> rows = {
      {"rotated 200 times",
       [](const fs::path& build, const fs::path& outside) {
         for (int n = 0; n < 200; ++n) {
           fs::rename(build, outside / ("build." + std::to_string(n)));
           fs::create_directories(build / "sub");
           std::ofstream(build / "a.txt") << "rotated " << n << "\n";
         }
       },
       {"build/a.txt"}},
      {"moved out",
       [](const fs::path& build, const fs::path& outside) {
         fs::rename(build, outside / "build.moved");
       },
       {}},
      {"moved out with a link to it left in its place",
       [](const fs::path& build, const fs::path& outside) {
         fs::rename(build, outside / "build.linked");
         fs::create_directory_symlink(outside / "build.linked", build);
       },
       {}},
  };
  write("t/build/a.txt", "built\n");
  write("t/build/old-only.txt", "built\n");
  write("t/build/sub/deep/b.txt", "built\n");
  ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path build = root_ / "t/build";
  const fs::path outside = root_ / "outside";
  const auto build_listing = [&] {
    std::vector<std::string> listed;
    for (const std::string& path : listed_files()) {
      if (path.starts_with("build/") || path == "build") listed.push_back(path);
    }
    return listed;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(outside);
    fs::create_directories(outside);
    ASSERT_TRUE(until_listed([&](const auto&) { return build_listing().size() == 3; }))
        << server_->err();
    row.leave(build, outside);
    EXPECT_TRUE(until_listed([&](const auto&) { return build_listing() == row.build_files; }))
        << ::testing::PrintToString(build_listing()) << server_->err();
    const WatchesHeld held = until_watches_settle(server_->pid(), root_ / "t", scaled(20s));
    EXPECT_EQ(held.off_the_tree, 0u) << held.count << " watches";
    EXPECT_LE(held.count, directory_inodes(root_ / "t").size());
    // The tree as it was, for the next row.
    if (fs::is_symlink(fs::symlink_status(build))) fs::remove(build);
    fs::remove_all(build);
    write("t/build/a.txt", "built\n");
    write("t/build/old-only.txt", "built\n");
    write("t/build/sub/deep/b.txt", "built\n");
  }
  EXPECT_EQ(ask("status")["result"]["watch_mode_active"], "native");
}

// Files replaced by directories of their names (`rm util && mkdir util`, or a checkout that turns
// the file into a directory), one after the other, so that the removal's event and the new
// directory's mostly meet in one burst; beside them a name made a directory and a file again at
// once, one made a link to a directory, and a directory moved out with a file made under its
// name. Within seconds (not the minutes until some stale check) a search and --files through the
// server answer as a scan does: no directory listed as a file holding the removed text, nothing
// listed below a name that is a file now, and the files written into the new directories found.
TEST_F(ServeWatch, FilesReplacedByDirectoriesAreAnsweredAsTheTreeHoldsThem) {
  const std::vector<std::string> flipped = {"util0", "util1", "util2", "util3",
                                            "util4", "util5", "util6", "src/util7"};
  for (const std::string& name : flipped) write("t/" + name, "oldtoken in a file\n");
  write("t/again", "oldtoken in a file\n");
  write("t/linked", "oldtoken in a file\n");
  write("t/moved/in.txt", "oldtoken below a directory\n");
  ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> before = {"again", "linked", "moved/in.txt"};
  before.insert(before.end(), flipped.begin(), flipped.end());
  std::sort(before.begin(), before.end());
  ASSERT_TRUE(until_matched("oldtoken", before)) << server_->err();

  const fs::path t = root_ / "t";
  std::vector<std::string> after = {"again", "moved"};
  for (const std::string& name : flipped) {
    fs::remove(t / name);
    fs::create_directory(t / name);
    write("t/" + name + "/new.txt", "newtoken in the directory\n");
    after.push_back(name + "/new.txt");
    std::this_thread::sleep_for(50ms);
  }
  fs::remove(t / "again");
  fs::create_directory(t / "again");
  write("t/again/new.txt", "newtoken in the directory\n");
  fs::remove_all(t / "again");
  write("t/again", "newtoken in a file again\n");
  fs::remove(t / "linked");
  fs::create_directory_symlink(t / "src", t / "linked");
  fs::rename(t / "moved", root_ / "moved-out");
  write("t/moved", "newtoken in a file\n");
  std::sort(after.begin(), after.end());

  const std::string pattern = "oldtoken|newtoken";
  EXPECT_TRUE(until_matched(pattern, after, scaled(20s)))
      << ::testing::PrintToString(matched_files(pattern)) << server_->err();
  // The program's own search and --files through the server, against the scan's.
  const auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const std::vector<std::vector<std::string>> modes = {{"-l", pattern}, {"--files"}};
  for (const std::vector<std::string>& mode : modes) {
    SCOPED_TRACE(mode.front());
    std::vector<std::string> args = {"--stats"};
    args.insert(args.end(), mode.begin(), mode.end());
    args.push_back("t");
    std::vector<std::string> scan_args = {"--no-index"};
    scan_args.insert(scan_args.end(), mode.begin(), mode.end());
    scan_args.push_back("t");
    const std::vector<std::string> scanned = sorted_lines(run_zorvid(root_, scan_args).out);
    const RunResult served = run_zorvid(root_, args, within(60));
    EXPECT_THAT(served.err, HasSubstr("(via server)"));
    EXPECT_EQ(sorted_lines(served.out), scanned);
  }
}

// A directory of the tree swapped over and over with a link to a directory outside, whose
// subdirectories bear the same names, while directories are made in it: a new directory's
// watch is added by its path, and a link swapped in on the way would land it outside. None
// does, and nothing outside is ever answered.
TEST_F(ServeWatch, NoWatchLandsOutsideTheTreeThroughALinkSwappedIn) {
  for (int i = 0; i < 8; ++i) {
    write("outside/swap/n" + std::to_string(i) + "/deep/secret.txt", "secret hello\n");
  }
  write("t/swap/keep.txt", "kept\n");
  ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path swap = root_ / "t/swap";
  const fs::path aside = root_ / "t/swap.aside";
  const auto storm_end = Clock::now() + 3s;
  for (int n = 0; Clock::now() < storm_end; ++n) {
    const fs::path made = swap / ("n" + std::to_string(n % 8)) / "deep";
    fs::create_directories(made);
    fs::rename(swap, aside);
    fs::create_directory_symlink(root_ / "outside/swap", swap);
    std::this_thread::sleep_for(std::chrono::microseconds((n % 5) * 200));
    fs::remove(swap);
    fs::rename(aside, swap);
    if (n % 2 == 1) fs::remove_all(swap / ("n" + std::to_string(n % 8)));
  }
  write("t/src/after.txt", "after the storm\n");
  ASSERT_TRUE(until_matched("after", {"src/after.txt"})) << server_->err();
  const WatchesHeld held = until_watches_settle(server_->pid(), root_ / "t", scaled(20s));
  EXPECT_EQ(held.off_the_tree, 0u) << held.count << " watches";
  EXPECT_TRUE(until_matched("secret", {}));
  for (const std::string& path : listed_files()) EXPECT_THAT(path, Not(HasSubstr("secret")));
}

// A server run by nobody whose index is built or opened while a directory of the tree is shut
// to it (chmod 000 for about 20 s) cannot mark its coverage complete, and refuses every search
// meanwhile (the client scans). Whether the spell met the first build, the rebuild of a
// "reload", or a start over an index that `zorvid index` built during the spell, the stale
// check that marks coverage complete is tried again while the spell lasts, and once access is
// back the server answers, equal to a scan and with an edit made during the spell, within a few
// seconds: called for by a sign that access is back, before the backoff's try due 31 s or more
// into the spell.
TEST_F(ServeWatch, AnIndexBuiltOrOpenedDuringASpellIsServedOnceAccessIsBack) {
  if (auto why = nobody_cannot_serve()) GTEST_SKIP() << *why;
  enum class Road { FirstBuild, Reload, StartOverIncompleteIndex };
  struct Row {
    const char* name;
    Road road;
  };
  const Row rows[] = {
      {"the first build", Road::FirstBuild},
      {"a reload", Road::Reload},
      {"a start over an index built during the spell", Road::StartOverIncompleteIndex},
  };
  const fs::path p = root_ / "p";
  const fs::path sub = p / "t" / "sub";
  const auto search = [&](const std::string& pattern, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {ZORVID_BINARY, "--stats", "--sort", "path"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {pattern, "p/t"});
    return run_as_nobody(argv);
  };
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(p);
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      write("p/t/a/f" + n + ".txt", "alpha a" + n + "\n");
      write("p/t/sub/g" + n + ".txt", "alpha s" + n + "\n");
    }
    ASSERT_NO_FATAL_FAILURE(give_to_nobody(p));
    const auto start = [&] {
      std::vector<std::string> args = kAsNobody;
      args.insert(args.end(), {ZORVID_BINARY, "serve", "p/t"});
      return std::make_unique<ServerProcess>(
          root_, args, root_ / ("server-" + std::to_string(++run) + ".err"), setpriv_program());
    };
    std::unique_ptr<ServerProcess> server;
    Clock::time_point spell_began;
    if (row.road == Road::Reload) {
      server = start();
      ASSERT_TRUE(server->wait_for("[trace] bootstrap complete")) << server->err();
      const auto ready = Clock::now() + 60s;
      while (search("alpha").err.find("via server") == std::string::npos && Clock::now() < ready) {
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_THAT(search("alpha").err, HasSubstr("via server")) << server->err();
      ASSERT_EQ(::chmod(sub.c_str(), 0), 0);
      spell_began = Clock::now();
      // The server answers its own user only.
      const RunResult reloaded =
          run_as_nobody({"bash", "-c",
                         "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server->port()) +
                             " && echo '{\"id\":1,\"method\":\"reload\"}' >&3 && head -n 1 <&3"});
      EXPECT_THAT(reloaded.out, HasSubstr(R"("result":{"status":"reloaded"})"))
          << reloaded.err << server->err();
    } else {
      ASSERT_EQ(::chmod(sub.c_str(), 0), 0);
      spell_began = Clock::now();
      if (row.road == Road::StartOverIncompleteIndex) {
        const RunResult built = run_as_nobody({ZORVID_BINARY, "index", "p/t"});
        ASSERT_EQ(built.status, 0) << built.err;
        ASSERT_THAT(built.err, HasSubstr("could not be read"));
      }
      server = start();
      ASSERT_TRUE(server->wait_for("[trace] serve ready")) << server->err();
    }
    write("p/t/sub/g1.txt", "alpha s1\nomega EDITED\n");
    // Refused while the spell lasts.
    std::this_thread::sleep_for(3s);
    EXPECT_THAT(search("alpha").err, HasSubstr(kFallBack)) << server->err();

    std::this_thread::sleep_until(spell_began + 20s);
    ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
    const auto opened = Clock::now();
    const RunResult scanned = search("alpha|omega", {"--no-index"});
    ASSERT_THAT(scanned.out, HasSubstr("p/t/sub/g1.txt:omega EDITED")) << scanned.err;
    const auto bound = kSanitized ? 9s : 5s;
    const auto next_retry = spell_began + 31s;
    RunResult served;
    const auto answered = [&] {
      served = search("alpha|omega");
      return served.err.find("via server") != std::string::npos && served.out == scanned.out;
    };
    bool agreed = answered();
    while (!agreed && Clock::now() < std::min(opened + bound, next_retry)) {
      std::this_thread::sleep_for(100ms);
      agreed = answered();
    }
    EXPECT_TRUE(agreed) << "after " << seconds(Clock::now() - opened) << " s:\n"
                        << served.out << served.err << server->err();
    EXPECT_LT(seconds(Clock::now() - spell_began), seconds(next_retry - spell_began))
        << "the answers did not come before the backoff's next try";
    ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
    ASSERT_TRUE(server->exited(20000ms));
  }
}

// A directory that the server's user can never read (root's, mode 700) keeps coverage
// incomplete for good: every search is refused and scans. `status` names it. Leaving it out by
// name (--exclude) or in an ignore file restores service: the walks never open it and the
// watcher never lists it, so searches are answered by the server without its files and the
// watcher is active.
TEST_F(ServeWatch, StatusNamesADirectoryTheServerCanNeverRead) {
  if (auto why = nobody_cannot_serve()) GTEST_SKIP() << *why;
  const bool have_git = run_program(root_, {"git", "--version"}).status == 0;
  struct Row {
    const char* name;
    const char* ignore_file;  // below p/t, holding "db/"
    bool git;                 // p/t is a git work tree
    std::vector<std::string> options;
    bool served;
  };
  const Row rows[] = {
      {"nothing leaves it out", nullptr, false, {}, false},
      {"--exclude", nullptr, false, {"--exclude", "db"}, true},
      {"an .ignore file", ".ignore", false, {}, true},
      {"a .gitignore in a git work tree", ".gitignore", true, {}, true},
  };
  const fs::path p = root_ / "p";
  const fs::path db = p / "t" / "db";
  const std::string unreadable =
      "  Unreadable: " + db.string() + " (Permission denied (os error 13))\n";
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.git && !have_git) continue;
    fs::remove_all(p);
    write("p/t/src/a.txt", "alpha\n");
    write("p/t/db/data.txt", "alpha secret\n");
    if (row.ignore_file != nullptr) write("p/t/" + std::string(row.ignore_file), "db/\n");
    if (row.git) {
      ASSERT_NO_FATAL_FAILURE(run_commands(root_, {{"git", "init", "-q", "p/t"}}));
    }
    ASSERT_NO_FATAL_FAILURE(give_to_nobody(p));
    ASSERT_EQ(::chown(db.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(db.c_str(), 0700), 0);
    std::vector<std::string> args = kAsNobody;
    args.insert(args.end(), {ZORVID_BINARY, "serve"});
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back("p/t");
    ServerProcess server(root_, args, root_ / ("server-" + std::to_string(++run) + ".err"),
                         setpriv_program());
    ASSERT_TRUE(server.wait_for("[trace] serve ready")) << server.err();
    // Settled once the status names the directory, or the server answers searches with its
    // watcher active.
    RunResult status;
    RunResult searched;
    const auto settled = [&] {
      status = run_as_nobody({ZORVID_BINARY, "status", "p/t"});
      searched = run_as_nobody({ZORVID_BINARY, "--stats", "alpha", "p/t"});
      return status.out.find("Unreadable") != std::string::npos ||
             (searched.err.find("via server") != std::string::npos &&
              status.out.find("  Watcher:    active\n") != std::string::npos);
    };
    for (const auto deadline = Clock::now() + scaled(30s); !settled() && Clock::now() < deadline;) {
      std::this_thread::sleep_for(200ms);
    }
    // Asked again: the build may have ended between the status and the search.
    status = run_as_nobody({ZORVID_BINARY, "status", "p/t"});
    if (row.served) {
      EXPECT_THAT(searched.err, HasSubstr("via server")) << server.err();
      EXPECT_THAT(searched.out, HasSubstr("src/a.txt"));
      EXPECT_THAT(searched.out, Not(HasSubstr("data.txt")));
      EXPECT_THAT(status.out, HasSubstr("  Hidden coverage: complete\n")) << server.err();
      EXPECT_THAT(status.out, HasSubstr("  Watcher:    active\n")) << server.err();
      EXPECT_THAT(status.out, Not(HasSubstr("Unreadable")));

      // A tree moved in with another such directory: the watcher's walk of the new tree
      // passes over it too, and the server goes on answering, with the new tree's file.
      write("p/new/b.txt", "alpha\n");
      write("p/new/db/data.txt", "alpha secret\n");
      ASSERT_EQ(::chmod((p / "new/db").c_str(), 0700), 0);
      fs::rename(p / "new", p / "t/lib");
      const auto new_file_served = [&] {
        searched = run_as_nobody({ZORVID_BINARY, "--stats", "alpha", "p/t"});
        return searched.out.find("lib/b.txt") != std::string::npos;
      };
      for (const auto deadline = Clock::now() + scaled(30s);
           !new_file_served() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(200ms);
      }
      status = run_as_nobody({ZORVID_BINARY, "status", "p/t"});
      EXPECT_THAT(searched.err, HasSubstr("via server")) << server.err();
      EXPECT_THAT(searched.out, HasSubstr("lib/b.txt"));
      EXPECT_THAT(searched.out, Not(HasSubstr("data.txt")));
      EXPECT_THAT(status.out, HasSubstr("  Hidden coverage: complete\n")) << server.err();
      EXPECT_THAT(status.out, HasSubstr("  Watcher:    active\n")) << server.err();
    } else {
      EXPECT_THAT(searched.err, HasSubstr(kFallBack)) << server.err();
      EXPECT_THAT(status.out,
                  HasSubstr("  Hidden coverage: unavailable (queries scan)\n" + unreadable))
          << server.err();
    }
    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    ASSERT_TRUE(server.exited(20000ms));
  }
}

}  // namespace
}  // namespace zorvid_test
