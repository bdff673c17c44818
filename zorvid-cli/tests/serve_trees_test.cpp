// End-to-end tests of which tree a running server answers for when its index directory is
// given to a command of another tree: the built program, a real server on 127.0.0.1, and an
// index of a subdirectory built into (or put into) the tree's index directory.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "e2e_util.h"
#include "serve_util.h"

namespace zorvid_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The six files of an index.
const char* const kIndexFiles[] = {"index.bin",       "lookup.bin",      "files.bin",
                                   "files-extra.bin", "filestamps.json", "meta.json"};

// A tree t with a needle in src/a.c and in docs/b.c, indexed and served without a watcher.
class ServedTree : public RepoRootTree {
 protected:
  void SetUp() override {
    RepoRootTree::SetUp();
    write("t/src/a.c", "needle src\n");
    write("t/docs/b.c", "needle docs\n");
    const RunResult built = run_zorvid(root_, {"index", "t"});
    ASSERT_EQ(built.status, 0) << built.err;
    tree_ = root_ / "t";
    src_ = tree_ / "src";
    index_dir_ = tree_ / ".zorvid";
  }

  void start(const std::vector<std::string>& args = {"serve", "--no-watch", "t"}) {
    server_ = start_server(root_, args, kNoWatchReady, root_ / "server.err");
  }

  // How many searches the server has answered.
  std::size_t answered() const { return count_of(server_->err(), "[trace] search: "); }

  fs::path tree_;
  fs::path src_;
  fs::path index_dir_;
  std::unique_ptr<ServerProcess> server_;
};

// `zorvid index --index-path ../.zorvid` run in src (to refresh the tree's index, as a
// subdirectory's note suggests the directory) would put an index of src alone under the tree's
// running server, whose searches would then answer with src's files under the tree's names. It is
// refused, naming both trees and the command that rebuilds the tree's index, and the index stays
// the tree's: searches from src through it and `status` of the tree are the server's.
TEST_F(ServedTree, IndexOfASubdirectoryIntoTheServedTreesDirectoryIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string meta = read_text(index_dir_ / "meta.json");
  const RunResult refused = run_zorvid(src_, {"index", "--index-path", "../.zorvid"}, within(60));
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, StartsWith("zorvid: the index directory `" + index_dir_.string() +
                                      "` is held by the server of `" + tree_.string() + "` (pid " +
                                      std::to_string(server_->pid()) + ")"));
  EXPECT_THAT(refused.err, HasSubstr("from an index of `" + src_.string() + "`"));
  EXPECT_THAT(refused.err, HasSubstr("run `zorvid index " + tree_.string() + "`"));
  EXPECT_THAT(refused.err, Not(HasSubstr("Walking")));
  EXPECT_EQ(read_text(index_dir_ / "meta.json"), meta);

  const std::size_t before = answered();
  const RunResult searched =
      run_zorvid(src_, {"-l", "needle", "--index-path", "../.zorvid"}, within(60));
  EXPECT_EQ(searched.status, 0) << searched.err;
  EXPECT_EQ(searched.out, "a.c\n");
  EXPECT_EQ(answered(), before + 1) << server_->err();
  EXPECT_THAT(run_zorvid(root_, {"status", "t"}, within(60)).out,
              StartsWith("Server status for " + tree_.string() +
                         "\n  PID:        " + std::to_string(server_->pid()) + "\n"));
}

// The tree's own server keeps the index of the tree it serves: `zorvid index` of that tree,
// which replaces it with the same tree's, goes on under the server, without a word of trees.
TEST_F(ServedTree, IndexOfTheServedTreeItselfGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  const RunResult rebuilt = run_zorvid(src_, {"index", ".."}, within(60));
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_THAT(rebuilt.err, Not(HasSubstr("warning:")));
  EXPECT_THAT(rebuilt.err, Not(HasSubstr("held")));
}

// An index of src put into the tree's index directory under its running server (by a build of
// an earlier release, or a copy): the server answers for the tree it serves, which its lock says,
// not for the root the index on disk records. Searches and listings from src through that
// directory are answered by the server for src alone, searches of the tree by the server for the
// whole tree, and `status` of the tree gives the server's report.
TEST_F(ServedTree, ServerAnswersForItsTreeWhereTheIndexOnDiskRecordsAnother) {
  ASSERT_NO_FATAL_FAILURE(start());
  const RunResult elsewhere = run_zorvid(src_, {"index", "--index-path", "../../elsewhere"});
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.err;
  for (const char* name : kIndexFiles) {
    if (fs::exists(root_ / "elsewhere" / name)) {
      fs::rename(root_ / "elsewhere" / name, index_dir_ / name);
    }
  }
  ASSERT_THAT(read_text(index_dir_ / "meta.json"), HasSubstr(src_.string()));

  struct Case {
    const char* name;
    fs::path cwd;
    std::vector<std::string> args;
    std::string out;
    std::size_t searches;  // the server's trace names searches only
  };
  const Case cases[] = {
      {"search from src", src_, {"-l", "needle", "--index-path", "../.zorvid"}, "a.c\n", 1},
      {"listing from src", src_, {"--files", "--index-path", "../.zorvid"}, "a.c\n", 0},
      {"search of the tree",
       root_,
       {"-l", "--sort", "path", "needle", "t"},
       "t/docs/b.c\nt/src/a.c\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = answered();
    const RunResult run = run_zorvid(c.cwd, c.args, within(60));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(answered(), before + c.searches) << server_->err();
  }
  const RunResult status = run_zorvid(root_, {"status", "t"}, within(60));
  EXPECT_THAT(status.out, StartsWith("Server status for " + tree_.string() + "\n"));
  EXPECT_THAT(status.out, Not(HasSubstr("not running")));
}

// A server that holds an index directory for a tree the status's directory is not part of
// answers nothing for it: `status` says that it runs and which tree it serves, never "not
// running", and reports the index on disk.
TEST_F(ServedTree, StatusNamesTheTreeAServerOfAnotherTreeServes) {
  write("other/x.c", "needle other\n");
  const RunResult built = run_zorvid(root_, {"index", "--index-path", "shared", "t"});
  ASSERT_EQ(built.status, 0) << built.err;
  ASSERT_NO_FATAL_FAILURE(start({"serve", "--no-watch", "--index-path", "shared", "t"}));
  const RunResult status =
      run_zorvid(root_, {"status", "--index-path", "shared", "other"}, within(60));
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out,
              HasSubstr("  Server:     running (pid " + std::to_string(server_->pid()) +
                        "), serving `" + tree_.string() + "`, which does not hold this directory"));
}

}  // namespace
}  // namespace zorvid_test
