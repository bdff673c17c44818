// End-to-end tests of `zorvid status`: the built program on temporary trees, with an index
// written by the index writers and a stand-in server on 127.0.0.1.
#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fake_server.h"
#include "e2e_util.h"
#include "index/meta.h"
#include "index/ondisk.h"

namespace zorvid_test {
namespace {

using StatusCommand = TempTree;

// A published index of two files without trigrams, made an hour ago, in `index_dir`.
void write_index(const fs::path& root, const fs::path& index_dir) {
  fs::create_directories(index_dir);
  auto files = zorvid_core::FileSink::create(index_dir / "files.bin");
  ASSERT_TRUE(files);
  ASSERT_TRUE(zorvid_core::ondisk::write_file_table_header(*files));
  ASSERT_TRUE(zorvid_core::ondisk::write_file_entry(*files, 0, "a.rs"));
  ASSERT_TRUE(zorvid_core::ondisk::write_file_entry(*files, 1, "b.rs"));
  ASSERT_TRUE(files->close());
  for (const char* name : {"lookup.bin", "index.bin"}) {
    auto empty = zorvid_core::FileSink::create(index_dir / name);
    ASSERT_TRUE(empty && empty->close());
  }
  auto meta = zorvid_core::IndexMeta::create(
      root.string(), 2, 0, std::chrono::system_clock::now() - std::chrono::minutes(61));
  ASSERT_TRUE(meta.save(index_dir));
}

TEST_F(StatusCommand, NoIndexIsAReportNotAnError) {
  const fs::path root = fs::canonical(root_);
  RunResult run = run_zorvid(root_, {"status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "No index found at " + (root / ".zorvid").string() + "\nRun `zorvid index " +
                         root.string() + "` to build one.\n");
  EXPECT_EQ(run.err, "");
}

// A damaged meta.json is no index to report on: the command succeeds with the two lines of a
// missing index, after one warning that names the damage.
TEST_F(StatusCommand, DamagedMetadataIsReportedAsNoIndex) {
  const fs::path root = fs::canonical(root_);
  write_index(root, root / ".zorvid");
  std::ofstream(root / ".zorvid/meta.json", std::ios::trunc) << "{";
  RunResult run = run_zorvid(root_, {"status", "."});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "No index found at " + (root / ".zorvid").string() + "\nRun `zorvid index " +
                         root.string() + "` to build one.\n");
  EXPECT_THAT(run.err, ::testing::MatchesRegex("warning: index unusable \\(meta\\.json: JSON "
                                               "error: [^\n]+\\)\n"));
}

// A misspelt path is named as given, as a search names it.
TEST_F(StatusCommand, MissingPathEndsWithStatus2) {
  RunResult run = run_zorvid(root_, {"status", "missing"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zorvid: missing: No such file or directory (os error 2)\n");
}

TEST_F(StatusCommand, LocalReportFromTheIndexPath) {
  const fs::path root = fs::canonical(root_);
  write_index(root, root / "elsewhere");
  RunResult run = run_zorvid(root_, {"status", "--index-path", "elsewhere", "."});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Index status for " + root.string() +
                         "\n"
                         "  Files:      2\n"
                         "  Trigrams:   0\n"
                         "  Created:    1h ago\n"
                         "  Updated:    1h ago\n"
                         "  Server:     not running\n"
                         "  Hidden coverage: unavailable (queries scan)\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(StatusCommand, ServerReportFromAServerThatAnswers) {
  const fs::path root = fs::canonical(root_);
  write_index(root, root / ".zorvid");
  const nlohmann::json result = {{"cache_capacity", 50000}, {"cache_size", 0},
                                 {"indexing", true},        {"index_progress", 7},
                                 {"index_total", 20},       {"num_files", 2},
                                 {"num_trigrams", 0},       {"watch_mode_requested", "poll"},
                                 {"watcher_active", false}};
  FakeServer server(
      {{nlohmann::json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", result}}.dump() + "\n"}});
  server.write_record(root / ".zorvid");
  RunResult run = run_zorvid(root_, {"status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Server status for " + root.string() +
                         "\n  PID:        " + std::to_string(::getpid()) +
                         "\n  Port:       " + std::to_string(server.port()) +
                         "\n"
                         "  Files:      2\n"
                         "  Trigrams:   0\n"
                         "  Cache:      0/50000\n"
                         "  Watcher:    inactive\n"
                         "  Requested:  poll\n"
                         "  Reconcile:  idle\n"
                         "  Last successful reconcile: never\n"
                         "  Indexing:   7/20 files\n"
                         "  Hidden coverage: unavailable (queries scan)\n");
  EXPECT_EQ(server.finish(),
            std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"status"})"});
}

// A directory the index holds nothing of is scanned by its searches, even with a server
// running: its status says so, where the server's report of the root says complete.
TEST_F(StatusCommand, ServerReportOfALeftOutDirectorySaysQueriesScan) {
  const fs::path root = fs::canonical(root_);
  write_index(root, root / ".zorvid");
  write("vendor/v.rs", "fn v() {}\n");
  const nlohmann::json result = {{"cache_capacity", 50000}, {"cache_size", 0},
                                 {"indexing", false},       {"num_files", 2},
                                 {"num_trigrams", 0},       {"watcher_active", true},
                                 {"hidden_complete", true}};
  const std::string reply =
      nlohmann::json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", result}}.dump() + "\n";
  for (const char* target : {".", "vendor"}) {
    SCOPED_TRACE(target);
    FakeServer server({{reply}});
    server.write_record(root / ".zorvid");
    const RunResult run =
        run_zorvid(root_, {"status", "--index-path", (root / ".zorvid").string(), target});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, ::testing::StartsWith("Server status for "));
    EXPECT_THAT(run.out, ::testing::EndsWith(std::string(target) == "."
                                                 ? "  Hidden coverage: complete\n"
                                                 : "  Hidden coverage: unavailable (queries "
                                                   "scan)\n"));
    server.finish();
  }
}

TEST_F(StatusCommand, ServerThatIsGoneGivesTheLocalReport) {
  const fs::path root = fs::canonical(root_);
  write_index(root, root / ".zorvid");
  write(".zorvid/serve.json",
        "{\"pid\":1,\"port\":" + std::to_string(unused_loopback_port()) + "}");
  RunResult run = run_zorvid(root_, {"status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, ::testing::HasSubstr("  Server:     not running\n"));
  EXPECT_EQ(run.err, "");
}

// The status of a tree tells whether its searches use the index, as they decide it. A tree that
// an index cannot answer for gets the warning that names the index, the root it records and
// the tree, and the remedy: a copy, made by other means than a move, of a tree that is gone,
// seen through that tree's --index-path index, and a directory given that tree's inode number
// where no birth time tells it apart. A copy of a tree found beside it or below it, whose
// searches pass its index over without a message, gets no warning and no complete coverage.
// The original, and a renamed tree's top and directory, are recognised by the root's identity
// and reported complete. A directory the build left out (--exclude), which its searches scan,
// gets no complete coverage either, where a held directory beside it does.
TEST_F(StatusCommand, AnIndexOfAnotherRootIsReportedAsNotCovering) {
  const fs::path root = fs::canonical(root_);
  const std::string r = root.string();
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> args;  // of `zorvid status`, run in the root
    std::string shown_root;         // of "Index status for"
    bool complete;
    std::string warning;  // empty for none
  };
  const std::string idx = r + "/idx";
  const Case cases[] = {
      {"a copy below its old root, with the index it came with",
       copy_below_old_root(),
       {"status", "app/vendor/app"},
       r + "/app/vendor/app",
       false,
       ""},
      {"a copy beside the tree, with the index it came with",
       {{"zorvid", "index", "app"}, {"cp", "-a", "app", "other"}},
       {"status", "other"},
       r + "/other",
       false,
       ""},
      {"the original of that copy", copy_below_old_root(), {"status", "app"}, r + "/app", true, ""},
      {"a renamed tree's directory through --index-path",
       {{"zorvid", "index", "--index-path", idx, "app"}, {"mv", "app", "app2"}},
       {"status", "--index-path", idx, "app2/src"},
       r + "/app2/src",
       true,
       ""},
      {"a copy of a tree that is gone, through the original's --index-path",
       {{"zorvid", "index", "--index-path", idx, "app"},
        {"cp", "-r", "app", "other"},
        {"rm", "-r", "app"}},
       {"status", "--index-path", idx, "other"},
       r + "/other",
       false,
       "the index at " + idx + " was built for " + r + "/app, not for " + r + "/other"},
      {"a directory given a gone tree's inode number where no birth time is kept",
       {{"mkdir", "-p", "other/src"},
        {"cp", "app/src/a.c", "other/src/a.c"},
        {"zorvid", "index", "--index-path", idx, "app"},
        record_identity_without_birth_time(idx, "other"),
        {"rm", "-r", "app"}},
       {"status", "--index-path", idx, "other"},
       r + "/other",
       false,
       "the index at " + idx + " was built for " + r + "/app, not for " + r + "/other"},
      {"a directory the build left out, which searches scan",
       {{"mkdir", "-p", "app/vendor"},
        {"cp", "app/src/a.c", "app/vendor/v.c"},
        {"zorvid", "index", "--exclude", "vendor", "app"}},
       {"status", "--index-path", r + "/app/.zorvid", "app/vendor"},
       r + "/app/vendor",
       false,
       ""},
      {"a held directory beside the one left out",
       {{"mkdir", "-p", "app/vendor"},
        {"cp", "app/src/a.c", "app/vendor/v.c"},
        {"zorvid", "index", "--exclude", "vendor", "app"}},
       {"status", "--index-path", r + "/app/.zorvid", "app/src"},
       r + "/app/src",
       true,
       ""},
      {"the renamed tree's top through --index-path",
       {{"zorvid", "index", "--index-path", idx, "app"}, {"mv", "app", "app2"}},
       {"status", "--index-path", idx, "app2"},
       r + "/app2",
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* top : {"app", "app2", "idx", "other"}) fs::remove_all(root / top);
    write("app/src/a.c", "needle\n");
    write("app/src/b.c", "needle\n");
    write("app/lib/c.c", "needle\n");
    ASSERT_NO_FATAL_FAILURE(run_commands(root, c.commands));
    const RunResult run = run_zorvid(root, c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, ::testing::StartsWith("Index status for " + c.shown_root + "\n"));
    EXPECT_THAT(run.out, ::testing::HasSubstr("  Files:      3\n"));
    EXPECT_THAT(run.out, ::testing::EndsWith(
                             c.complete ? "  Hidden coverage: complete\n"
                                        : "  Hidden coverage: unavailable (queries scan)\n"));
    EXPECT_EQ(run.err, c.warning.empty() ? std::string()
                                         : "warning: index coverage unavailable (" + c.warning +
                                               "; rebuild with `zorvid index`)\n");
  }
}

}  // namespace
}  // namespace zorvid_test
