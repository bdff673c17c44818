// End-to-end tests of a `zorvid index` that is killed or stopped in the middle of publishing a
// new generation over an existing index: whatever state its renames leave, a search answers as
// the scan does (from one whole generation, or after a warning from the file system), and the
// next `zorvid index` succeeds. The build is the hooked program, which signals itself just
// before the Nth file move of its publication (ZORVID_TEST_PUBLICATION_SIGNAL).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace zorvid_test {
namespace {

// A build over an existing index moves 12 files (each replaced file out, then the new one in;
// filestamps.json out first), then writes its commit marker: 13 points to stop at.
constexpr std::size_t kPublicationSteps = 13;

// Starts the hooked program with `index t` in `cwd`, signalling itself at the given step, its
// output in `cwd`/build.log; returns its pid.
pid_t spawn_hooked_build(const fs::path& cwd, const std::string& signal_spec) {
  return spawn_hooked_program(cwd, {"index", "t"},
                              {"ZORVID_TEST_PUBLICATION_SIGNAL=" + signal_spec}, cwd / "build.log");
}

// What became of a build that did not stop in time: its state from /proc and its output.
std::string describe_build(pid_t pid, const fs::path& cwd) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string state((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::ifstream log(cwd / "build.log");
  const std::string output((std::istreambuf_iterator<char>(log)),
                           std::istreambuf_iterator<char>());
  return "state: " + (state.empty() ? std::string("ended") : state) + "; output: " + output;
}

// Waits until the process is stopped; false after two minutes (the build is then killed, so
// that nothing waits for it later), or when it ended instead.
bool wait_until_stopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WUNTRACED | WNOHANG);
    if (got == pid) return WIFSTOPPED(status);
    if (got < 0 && errno != EINTR) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  return false;
}

// The exit status of `pid` (128 + the signal that ended it); a process still running after two
// minutes is killed. -1 when it has been reaped already.
int wait_for_exit(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class InterruptedPublication : public TempTree {
 protected:
  // Tree `name`/t indexed once: a needle in z/a.txt among many pad files; then the pad files
  // are removed, so the next build numbers the files differently and a lookup.bin of one
  // generation beside the files.bin of the other names the wrong paths.
  fs::path make_indexed_tree(const std::string& name) {
    const fs::path dir = root_ / name;
    write(name + "/t/z/a.txt", "needle here\n");
    for (int i = 0; i < 40; ++i) {
      write(name + "/t/p" + std::to_string(i) + ".txt", "pad " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(run_zorvid(dir, {"index", "t"}).status, 0);
    for (int i = 0; i < 40; ++i) fs::remove(dir / ("t/p" + std::to_string(i) + ".txt"));
    write(name + "/t/q.txt", "other words\n");
    return dir;
  }

  // Whether a publication's journal is in the index directory's .retired.
  static bool has_journal(const fs::path& index_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(index_dir / ".retired", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().string().starts_with("publishing-")) return true;
    }
    return false;
  }

  // The journal left in the index directory's .retired, or an empty path.
  static fs::path journal_of(const fs::path& index_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(index_dir / ".retired", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().string().starts_with("publishing-")) return it->path();
    }
    return {};
  }

  // Kills the build of `dir` before publication step `step`; false when it left no journal.
  static bool kill_build_at(const fs::path& dir, std::size_t step) {
    const pid_t pid = spawn_hooked_build(dir, std::to_string(step) + ":KILL");
    return wait_for_exit(pid) == 128 + SIGKILL && has_journal(dir / "t/.zorvid");
  }

  // The next build succeeds (twice over), leaves nothing in .retired, and its index answers
  // as the scan without a warning.
  static void expect_rebuilt(const fs::path& dir, const std::string& context) {
    for (int round = 0; round < 2; ++round) {
      const RunResult rebuilt = run_zorvid(dir, {"index", "t"});
      EXPECT_EQ(rebuilt.status, 0) << context << ": " << rebuilt.err;
    }
    EXPECT_FALSE(fs::exists(dir / "t/.zorvid/.retired")) << context;
    EXPECT_EQ(run_zorvid(dir / "t", {"-l", "needle"}).err, "") << context;
    expect_search_equals_scan(dir, context);
  }

  // The search through the index answers as the scan does; `context` names the case.
  static void expect_search_equals_scan(const fs::path& dir, const std::string& context) {
    const RunResult scan = run_zorvid(dir / "t", {"--no-index", "-l", "needle"});
    const RunResult search = run_zorvid(dir / "t", {"-l", "needle"});
    EXPECT_EQ(search.out, scan.out) << context << "; stderr: " << search.err;
    EXPECT_EQ(search.status, scan.status) << context << "; stderr: " << search.err;
  }
};

// Killed at each step: the searches that follow warn and answer as the scan, and leave the
// interrupted move as it is (only a build or the server's start undoes it, since a publisher
// that waited out its lock may still be moving files); the status names the unfinished
// publication as the search does and reports nothing complete that is not, and the next build
// succeeds and its index answers. The steps run side by side,
// each in trees of its own.
TEST_F(InterruptedPublication, KilledAtEveryStepSearchesAndRebuilds) {
  auto kill_at = [this](std::size_t step, bool search_first) {
    const std::string n = std::to_string(step);
    const std::string context = "killed before step " + n + (search_first ? ", searched" : "");
    const fs::path dir = make_indexed_tree((search_first ? "s" : "b") + n);
    const pid_t pid = spawn_hooked_build(dir, n + ":KILL");
    ASSERT_EQ(wait_for_exit(pid), 128 + SIGKILL) << context;
    const std::string unfinished =
        "warning: an index publication is unfinished - scanning filesystem; rebuild with "
        "`zorvid index`\n";
    if (search_first) {
      for (int round = 0; round < 2; ++round) {
        expect_search_equals_scan(dir, context);
        EXPECT_EQ(run_zorvid(dir / "t", {"-l", "needle"}).err, unfinished) << context;
      }
      EXPECT_TRUE(has_journal(dir / "t/.zorvid")) << context;
    } else {
      // The status names the cause as the search does, whichever files the kill left aside;
      // with meta.json moved aside it has no index to report on.
      const RunResult status = run_zorvid(dir, {"status", "t"});
      EXPECT_EQ(status.status, 0) << context;
      EXPECT_EQ(status.err, unfinished) << context;
      const fs::path root = fs::canonical(dir / "t");
      if (fs::exists(root / ".zorvid/meta.json")) {
        EXPECT_EQ(status.out.find("Index status for " + root.string() + "\n"), 0u)
            << context << "\n"
            << status.out;
        EXPECT_NE(status.out.find("  Hidden coverage: unavailable (queries scan)\n"),
                  std::string::npos)
            << context << "\n"
            << status.out;
      } else {
        EXPECT_EQ(status.out, "No index found at " + (root / ".zorvid").string() +
                                  "\nRun `zorvid index " + root.string() + "` to build one.\n")
            << context;
      }
    }
    const RunResult rebuilt = run_zorvid(dir, {"index", "t"});
    EXPECT_EQ(rebuilt.status, 0) << context << ": " << rebuilt.err;
    expect_search_equals_scan(dir, context + ", then rebuilt");
    EXPECT_FALSE(fs::exists(dir / "t/.zorvid/.retired")) << context;
  };
  std::vector<std::future<void>> cases;
  for (std::size_t step = 1; step <= kPublicationSteps; ++step) {
    for (const bool search_first : {true, false}) {
      cases.push_back(std::async(std::launch::async, kill_at, step, search_first));
    }
  }
  for (auto& c : cases) c.get();
}

// Stopped at each step (as Ctrl-Z or a debugger would), every build in a tree of its own: the
// searches made meanwhile answer as the scan, and once the builds go on they finish and the
// index answers without a warning.
TEST_F(InterruptedPublication, StoppedAtEveryStepSearchesAnswerAsTheScan) {
  std::vector<std::future<fs::path>> trees;
  std::vector<fs::path> dirs;
  std::vector<pid_t> builds;
  for (std::size_t step = 1; step <= kPublicationSteps; ++step) {
    trees.push_back(std::async(std::launch::async, [this, step] {
      return make_indexed_tree("p" + std::to_string(step));
    }));
  }
  for (std::size_t step = 1; step <= kPublicationSteps; ++step) {
    dirs.push_back(trees[step - 1].get());
    builds.push_back(spawn_hooked_build(dirs.back(), std::to_string(step) + ":STOP"));
  }
  bool all_stopped = true;
  for (std::size_t k = 0; k < kPublicationSteps; ++k) {
    const bool stopped = wait_until_stopped(builds[k]);
    EXPECT_TRUE(stopped) << "build stopped before step " << k + 1 << ": "
                         << describe_build(builds[k], dirs[k]);
    all_stopped = all_stopped && stopped;
  }
  if (!all_stopped) {
    for (const pid_t build : builds) {
      ::kill(build, SIGKILL);
      wait_for_exit(build);
    }
    return;
  }
  // A search waits a while for a publication that holds the lock: the trees are searched
  // side by side.
  std::vector<std::future<void>> searches;
  for (std::size_t k = 0; k < kPublicationSteps; ++k) {
    searches.push_back(std::async(std::launch::async, [&, k] {
      expect_search_equals_scan(dirs[k], "stopped before step " + std::to_string(k + 1));
    }));
  }
  for (auto& s : searches) s.get();
  for (const pid_t build : builds) ::kill(build, SIGCONT);
  std::vector<std::future<void>> finished;
  for (std::size_t k = 0; k < kPublicationSteps; ++k) {
    finished.push_back(std::async(std::launch::async, [&, k] {
      const std::string context = "after the build stopped before step " + std::to_string(k + 1);
      EXPECT_EQ(wait_for_exit(builds[k]), 0) << context;
      EXPECT_EQ(run_zorvid(dirs[k] / "t", {"-l", "needle"}).err, "") << context;
      expect_search_equals_scan(dirs[k], context);
    }));
  }
  for (auto& f : finished) f.get();
}

// The pid in a journal's name may belong to a live process that has nothing to do with the
// index (pids are reused; a build in a container has a small pid that the host's own processes
// hold): here pid 1. The next build still undoes the killed move before it publishes, so no
// search warns after it and no later build puts an older generation back.
TEST_F(InterruptedPublication, JournalNamingALiveUnrelatedPidIsUndoneByTheNextBuild) {
  for (const std::size_t step : {std::size_t{2}, std::size_t{4}, std::size_t{9}}) {
    const std::string context = "killed before step " + std::to_string(step);
    const fs::path dir = make_indexed_tree("r" + std::to_string(step));
    ASSERT_TRUE(kill_build_at(dir, step)) << context << ": " << describe_build(0, dir);
    const fs::path journal = journal_of(dir / "t/.zorvid");
    const std::string id = journal.filename().string().substr(std::string("publishing-").size());
    const std::string n = id.substr(id.find('-'));
    const fs::path retired = dir / "t/.zorvid/.retired";
    fs::rename(journal, retired / ("publishing-1" + n));
    fs::rename(retired / ("generation-" + id), retired / ("generation-1" + n));
    expect_rebuilt(dir, context);
  }
}

// A journal that cannot be read (a power cut during the publication leaves it empty), or
// whose backups were removed by hand, cannot be undone exactly: the next build discards the
// index and builds it afresh, instead of refusing every build after it.
TEST_F(InterruptedPublication, JournalThatCannotBeUndoneIsDiscardedAndRebuilt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& journal)> damage;
  };
  const Case cases[] = {
      {"journal emptied", [](const fs::path& j) { std::ofstream(j, std::ios::trunc); }},
      {"journal cut short",
       [](const fs::path& j) { std::ofstream(j, std::ios::trunc) << "old index.bin\nnew"; }},
      {"backup directory removed",
       [](const fs::path& j) {
         const std::string id = j.filename().string().substr(std::string("publishing-").size());
         fs::remove_all(j.parent_path() / ("generation-" + id));
       }},
      {".retired removed", [](const fs::path& j) { fs::remove_all(j.parent_path()); }},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string context = c.name;
    const fs::path dir = make_indexed_tree("d" + std::to_string(k++));
    ASSERT_TRUE(kill_build_at(dir, 6)) << context;
    c.damage(journal_of(dir / "t/.zorvid"));
    expect_rebuilt(dir, context);
  }
}

// While a build publishes (stopped at each of a few steps, holding the directory's lock), the
// status says what a search says: a build or publication is in progress. It does not call the
// publication unfinished and send the user to `zorvid index`, which would fail beside the build.
TEST_F(InterruptedPublication, StatusDuringAPublicationSaysItIsInProgress) {
  const std::string in_progress =
      "warning: the index directory is locked by a build or publication in progress - scanning "
      "filesystem\n";
  for (const std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{12}}) {
    const std::string context = "stopped before step " + std::to_string(step);
    const fs::path dir = make_indexed_tree("l" + std::to_string(step));
    const pid_t build = spawn_hooked_build(dir, std::to_string(step) + ":STOP");
    if (!wait_until_stopped(build)) {
      ADD_FAILURE() << context << ": " << describe_build(build, dir);
      continue;
    }
    const RunResult status = run_zorvid(dir, {"status", "t"});
    EXPECT_EQ(status.status, 0) << context;
    EXPECT_EQ(status.err, in_progress) << context;
    EXPECT_EQ(run_zorvid(dir / "t", {"-l", "needle"}).err, in_progress) << context;
    ::kill(build, SIGCONT);
    EXPECT_EQ(wait_for_exit(build), 0) << context;
    EXPECT_EQ(run_zorvid(dir, {"status", "t"}).err, "") << context;
  }
}

// The index command's lines about an interrupted publication are its own, as its other
// diagnostics: a warning begins "warning: ", and none is one of the server's "[trace] " lines.
TEST_F(InterruptedPublication, IndexCommandReportsARecoveryInItsOwnLines) {
  struct Case {
    const char* name;
    std::size_t step;
    bool empty_journal;
    const char* line;  // the start of the line about the recovery
  };
  const Case cases[] = {
      {"undone", 4, false, "recovered an interrupted index publication from "},
      {"discarded", 6, true, "warning: the interrupted index publication in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_indexed_tree(std::string("v") + c.name);
    ASSERT_TRUE(kill_build_at(dir, c.step));
    if (c.empty_journal) std::ofstream(journal_of(dir / "t/.zorvid"), std::ios::trunc);
    const RunResult rebuilt = run_zorvid(dir, {"index", "t"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_THAT("\n" + rebuilt.err, ::testing::HasSubstr(std::string("\n") + c.line));
    EXPECT_THAT(rebuilt.err, ::testing::Not(::testing::HasSubstr("[trace]")));
  }
}

}  // namespace
}  // namespace zorvid_test
