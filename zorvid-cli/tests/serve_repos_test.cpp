// End-to-end tests of trees that hold several git repositories, as developers lay out their
// code: a folder of clones that is no repository itself, a superproject with a submodule (a
// ".git" file) and a nested clone. Git's rules end where their repository ends, and the local
// index and a running server answer as the scan does: for what a build leaves behind while the
// server runs, for edits inside a submodule under names the superproject ignores, for dot
// directories a repository whitelists, and for repositories that come and go while it runs.
#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_util.h"
#include "serve_util.h"

namespace zorvid_test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Entries = std::vector<std::pair<std::string, std::string>>;
using Paths = std::vector<std::string>;

// ws/ holds clones and is no repository: app (a ".git" directory with an exclude file, and a
// .gitignore that hides dot-files but whitelists some) and notes, a plain folder whose
// .gitignore is no rule outside a repository.
const Entries kWorkspace = {
    {"ws/app/.git/HEAD", "ref: refs/heads/main\n"},
    {"ws/app/.git/info/exclude", "excluded.c\n"},
    {"ws/app/.gitignore",
     ".*\n!.gitignore\n!.github/\n!.editorconfig\nnode_modules/\ndist/\n*.log\n"},
    {"ws/app/src/main.c", "needle in source\n"},
    {"ws/app/.github/workflows/ci.yml", "run: needle-ci\n"},
    {"ws/app/.editorconfig", "needle_style = 1\n"},
    {"ws/app/.idea/ws.xml", "needle in an ignored dot-dir\n"},
    {"ws/app/dist/out.js", "needle in a build output\n"},
    {"ws/app/debug.log", "needle in a log\n"},
    {"ws/app/excluded.c", "needle the exclude file leaves out\n"},
    {"ws/notes/.gitignore", "*.txt\n"},
    {"ws/notes/todo.txt", "needle outside every repository\n"},
};

// super/ is a repository ignoring *.log, build/ and dot-files but .github/; its submodule
// modules/lib (a ".git" file naming its git directory inside the superproject's) tracks files
// under those names, and its own .github/ is no business of the superproject's whitelist.
const Entries kSuperproject = {
    {"super/.git/HEAD", "ref: refs/heads/main\n"},
    {"super/.git/modules/lib/HEAD", "ref: refs/heads/main\n"},
    {"super/.gitignore", ".*\n!.gitignore\n!.github/\n*.log\nbuild/\n"},
    {"super/.github/ci.yml", "needle super-ci\n"},
    {"super/src/a.c", "needle old_word\n"},
    {"super/build/x.c", "needle in the superproject's build\n"},
    {"super/modules/lib/.git", "gitdir: ../../.git/modules/lib\n"},
    {"super/modules/lib/.github/workflows/ci.yml", "needle lib-ci\n"},
    {"super/modules/lib/build/config.c", "needle old_word\n"},
    {"super/modules/lib/app.log", "needle old_word\n"},
    {"super/modules/lib/lib.c", "needle\n"},
};

class Repositories : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    root_ = fs::canonical(root_);  // as the server reports its paths
  }

  void lay_out(const Entries& entries) {
    for (const auto& [path, text] : entries) write(path, text);
  }

  // The lines of `zorvid ARGS DIR` run in the tree, with "DIR/" taken off each, sorted.
  Paths listed(const std::string& dir, std::vector<std::string> args) {
    args.push_back(dir);
    const RunResult run = run_zorvid(root_, args);
    EXPECT_LE(run.status, 1) << run.err;
    Paths paths = sorted_lines(run.out);
    for (std::string& p : paths) {
      if (p.starts_with(dir + "/")) p.erase(0, dir.size() + 1);
    }
    return paths;
  }
  Paths scanned(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "--no-index");
    return listed(dir, std::move(args));
  }

  // Starts `zorvid serve DIR` on its index and connects to it once its start-up stale check is
  // done.
  void serve(const std::string& dir) {
    server_ = start_server(root_, {"serve", dir}, kStaleCheckDone, root_ / "server.err");
    ASSERT_TRUE(server_);
    client_ = std::make_unique<Client>(server_->port());
    ASSERT_TRUE(client_->connected());
  }

  Paths served_matches(const std::string& pattern) {
    return files_of_matches(ask(*client_, "search", {{"pattern", pattern}}));
  }

  // Polls the server's files matching `pattern` until they are `expected`; false after a
  // bound no working server comes near.
  bool until_served(const std::string& pattern, const Paths& expected) {
    const auto started = Clock::now();
    while (Clock::now() - started < scaled(60s)) {
      if (served_matches(pattern) == expected) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Client> client_;  // declared last: closed before the server is stopped
};

TEST_F(Repositories, TheLocalIndexAnswersAsTheScan) {
  struct Case {
    const char* name;
    const Entries* entries;
    const char* dir;
    Paths matches;
  };
  const Case cases[] = {
      {"a folder of clones: each clone's rules and whitelist apply inside it",
       &kWorkspace,
       "ws",
       {"app/.editorconfig", "app/.github/workflows/ci.yml", "app/src/main.c", "notes/todo.txt"}},
      {"a superproject: its rules and whitelist stop at the submodule",
       &kSuperproject,
       "super",
       {".github/ci.yml", "modules/lib/app.log", "modules/lib/build/config.c", "modules/lib/lib.c",
        "src/a.c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lay_out(*c.entries);
    EXPECT_EQ(scanned(c.dir, {"-l", "needle"}), c.matches);
    ASSERT_NO_FATAL_FAILURE(build_index(root_, c.dir));
    EXPECT_EQ(listed(c.dir, {"-l", "needle"}), c.matches);
    EXPECT_EQ(listed(c.dir, {"--files"}), scanned(c.dir, {"--files"}));
    EXPECT_EQ(listed(c.dir, {"--hidden", "--files"}), scanned(c.dir, {"--hidden", "--files"}));
  }
}

// A served folder of clones: what a build, a package install and a test run leave in a clone
// stays out of the server's answers, as it stays out of the scan's.
TEST_F(Repositories, AServedFolderOfClonesAnswersAsTheScan) {
  lay_out(kWorkspace);
  ASSERT_NO_FATAL_FAILURE(build_index(root_, "ws"));
  ASSERT_NO_FATAL_FAILURE(serve("ws"));
  write("ws/app/dist/bundle.js", "needle in a new build output\n");
  write("ws/app/node_modules/lib/index.js", "needle in a dependency\n");
  write("ws/app/test.log", "needle in a new log\n");
  write("ws/app/src/new.c", "needle in a new source\n");
  const Paths expected = {"app/.editorconfig", "app/.github/workflows/ci.yml", "app/src/main.c",
                          "app/src/new.c", "notes/todo.txt"};
  ASSERT_EQ(scanned("ws", {"-l", "needle"}), expected);
  EXPECT_TRUE(until_served("needle", expected))
      << testing::PrintToString(served_matches("needle")) << server_->err();
  EXPECT_THAT(server_->err(), testing::Not(testing::HasSubstr("no rules found")));
  // Every file the scan walks, hidden ones included, and no other.
  EXPECT_EQ(files_of_listing(ask(*client_, "files", {{"hidden", true}})),
            scanned("ws", {"--hidden", "--files"}));
  EXPECT_EQ(listed("ws", {"--files"}), scanned("ws", {"--files"}));
}

// Edits inside a submodule, under names the superproject ignores, reach the server: the
// superproject's rules neither keep those directories unwatched nor drop the files' changes.
TEST_F(Repositories, EditsInsideASubmoduleUnderNamesTheSuperprojectIgnoresReachTheServer) {
  lay_out(kSuperproject);
  ASSERT_NO_FATAL_FAILURE(build_index(root_, "super"));
  ASSERT_NO_FATAL_FAILURE(serve("super"));
  ASSERT_EQ(served_matches("old_word"),
            (Paths{"modules/lib/app.log", "modules/lib/build/config.c", "src/a.c"}));
  write("super/modules/lib/build/config.c", "needle new_word\n");
  write("super/modules/lib/app.log", "needle new_word\n");
  write("super/modules/lib/build/gen.c", "needle new_word\n");
  write("super/src/a.c", "needle new_word\n");
  const Paths expected = {"modules/lib/app.log", "modules/lib/build/config.c",
                          "modules/lib/build/gen.c", "src/a.c"};
  ASSERT_EQ(scanned("super", {"-l", "new_word"}), expected);
  EXPECT_TRUE(until_served("new_word", expected))
      << testing::PrintToString(served_matches("new_word")) << server_->err();
  EXPECT_TRUE(until_served("old_word", {})) << server_->err();
}

// A repository made (git init), moved in (a clone) or taken away while the server runs changes
// where git's rules apply; the server takes it in as it takes in an edited ignore file.
TEST_F(Repositories, TheServerFollowsRepositoriesThatComeAndGo) {
  write("ws/proj/.gitignore", "*.log\n");
  write("ws/proj/a.log", "needle in a log\n");
  write("ws/proj/b.c", "needle in source\n");
  ASSERT_NO_FATAL_FAILURE(build_index(root_, "ws"));
  ASSERT_NO_FATAL_FAILURE(serve("ws"));
  struct Step {
    const char* name;
    std::function<void()> change;
    Paths expected;
  };
  const Step steps[] = {
      {"no repository yet: its .gitignore is no rule", [] {}, {"proj/a.log", "proj/b.c"}},
      {"git init makes it one",
       [&] { write("ws/proj/.git/HEAD", "ref: refs/heads/main\n"); },
       {"proj/b.c"}},
      {"a clone moved in brings its exclude file",
       [&] {
         write("outside/clone/.git/HEAD", "ref: refs/heads/main\n");
         write("outside/clone/.git/info/exclude", "*.log\n");
         write("outside/clone/c.log", "needle in the clone's log\n");
         write("outside/clone/d.c", "needle in the clone\n");
         fs::rename(root_ / "outside/clone", root_ / "ws/clone");
       },
       {"clone/d.c", "proj/b.c"}},
      {"the repository taken away takes its rules with it",
       [&] { fs::remove_all(root_ / "ws/proj/.git"); },
       {"clone/d.c", "proj/a.log", "proj/b.c"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    ASSERT_EQ(scanned("ws", {"-l", "needle"}), step.expected);
    EXPECT_TRUE(until_served("needle", step.expected))
        << testing::PrintToString(served_matches("needle")) << server_->err();
  }
}

}  // namespace
}  // namespace zorvid_test
