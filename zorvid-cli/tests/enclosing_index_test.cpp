// End-to-end tests of directories inside an indexed tree: a search, `status` and `zorvid index`
// of such a directory use its own ".zorvid" only, and say so, naming the tree's index and the
// --index-path that uses it.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "e2e_util.h"

namespace zorvid_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// t/ indexed without its node_modules: src/ and doc/ are covered by t/.zorvid, node_modules/
// is left out.
class InsideIndexedTree : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    root_ = fs::canonical(root_);
    write("t/src/a.c", "needle a\n");
    write("t/doc/d.txt", "needle doc\n");
    write("t/node_modules/pkg/m.js", "needle m\n");
    ASSERT_NO_FATAL_FAILURE(
        run_commands(root_, {{"zorvid", "index", "--exclude", "node_modules", "t"}}));
    tree_ = (root_ / "t").string();
    index_ = tree_ + "/.zorvid";
  }

  std::string no_index_warning(const std::string& dir) const {
    return "warning: no index at " + tree_ + "/" + dir +
           "/.zorvid - scanning every file (slow on large trees)\n";
  }
  std::string covers_note() const {
    return "note: the tree above has an index at " + index_ +
           " that covers this directory: pass `--index-path " + index_ +
           "` to search with it (and with its server, when one runs) instead of building "
           "another index here\n";
  }
  std::string leaves_out_note() const {
    return "note: the index of the tree above, " + index_ +
           ", leaves this directory out: it is scanned with `--index-path " + index_ + "` too\n";
  }
  std::string older_warning(const std::string& dir) const {
    return "warning: " + tree_ + "/" + dir +
           "/.zorvid answers as of its build, which is older than the index of the tree above, " +
           index_ + " (builds of " + tree_ + " leave it alone); pass `--index-path " + index_ +
           "` to search with that index, or run `zorvid index` here again\n";
  }

  std::string tree_;
  std::string index_;
};

constexpr const char* kServerNote =
    "note: if a server is running with `--index-path <dir>`, pass the same --index-path here; "
    "otherwise build an index with `zorvid index`\n";

// A subdirectory of the tree is scanned, as ever: its note names the tree's index and the
// option that uses it, in place of the advice to build another index inside the tree, or says
// that the tree's index leaves the directory out. With that option the index answers, without
// a word.
TEST_F(InsideIndexedTree, SearchOfASubdirectoryNamesTheTreesIndex) {
  struct Case {
    const char* name;
    std::string cwd;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"a subdirectory",
       "",
       {"-l", "needle", "t/src"},
       "t/src/a.c\n",
       no_index_warning("src") + covers_note()},
      {"from inside it",
       "t/src",
       {"-l", "needle"},
       "a.c\n",
       no_index_warning("src") + covers_note()},
      {"--no-messages keeps the note",
       "",
       {"--no-messages", "-l", "needle", "t/doc"},
       "t/doc/d.txt\n",
       no_index_warning("doc") + covers_note()},
      {"--quiet", "", {"-q", "needle", "t/src"}, "", ""},
      {"a directory the index leaves out",
       "",
       {"-l", "needle", "t/node_modules"},
       "t/node_modules/pkg/m.js\n",
       no_index_warning("node_modules") + leaves_out_note()},
      {"below it",
       "",
       {"-l", "needle", "t/node_modules/pkg"},
       "t/node_modules/pkg/m.js\n",
       no_index_warning("node_modules/pkg") + leaves_out_note()},
      {"the tree's index named",
       "",
       {"--index-path", "t/.zorvid", "-l", "needle", "t/src"},
       "t/src/a.c\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = run_zorvid(root_ / c.cwd, c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// An index directory above a directory that is not its tree's own index is not named: a copy of
// the tree's index beside another tree, and an index whose metadata is damaged. (Entries that are
// not what their name says are the unit tests'.)
TEST_F(InsideIndexedTree, IndexOfAnotherTreeAboveIsNotNamed) {
  write("other/sub/o.txt", "needle o\n");
  ASSERT_EQ(run_program(root_, {"cp", "-a", "t/.zorvid", "other/.zorvid"}).status, 0);
  RunResult run = run_zorvid(root_, {"-l", "needle", "other/sub"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "other/sub/o.txt\n");
  EXPECT_EQ(run.err, "warning: no index at " + (root_ / "other/sub/.zorvid").string() +
                         " - scanning every file (slow on large trees)\n" + kServerNote);
  // An index whose metadata cannot be read says nothing of the tree it was built for.
  write("t/.zorvid/meta.json", "{");
  run = run_zorvid(root_, {"-l", "needle", "t/src"});
  EXPECT_EQ(run.out, "t/src/a.c\n");
  EXPECT_EQ(run.err, no_index_warning("src") + kServerNote);
}

// `zorvid index` of a directory inside the tree builds a nested index and says that the tree
// has its own, which its builds and server leave alone; the nested index then answers as of its
// build, and a search says so once the tree's index is newer. No note for an index built
// elsewhere, or for the tree itself.
TEST_F(InsideIndexedTree, NestedIndexIsNamedWhenBuiltAndWhenTheTreeMovesPastIt) {
  RunResult built = run_zorvid(root_, {"index", "t/src"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_THAT(built.err,
              HasSubstr("note: " + tree_ + " above has an index of its own, " + index_ +
                        ", which covers " + tree_ + "/src: searches of " + tree_ +
                        "/src now answer from this index as of this build, which builds of " +
                        tree_ + " leave alone, and a server of " + tree_ +
                        " would not keep it current; search with `--index-path " + index_ +
                        "` to use the tree's index instead\n"));
  built = run_zorvid(root_, {"index", "t/node_modules"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_THAT(built.err, HasSubstr("note: " + tree_ + " above has an index of its own, " + index_ +
                                   ", which leaves " + tree_ + "/node_modules out: builds of " +
                                   tree_ + " leave this index alone, and a server of " + tree_ +
                                   " would not keep it current; run `zorvid index` here again "
                                   "after changes\n"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"index", "t"},
        std::vector<std::string>{"index", "--index-path", "elsewhere", "t/doc"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    built = run_zorvid(root_, args);
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_THAT(built.err, Not(HasSubstr("note:")));
  }

  // The tree was rebuilt after the nested index: a file added since is found by the tree's
  // index and missed by the nested one, which says so.
  write("t/src/new.c", "needle new\n");
  ASSERT_NO_FATAL_FAILURE(
      run_commands(root_, {{"zorvid", "index", "--exclude", "node_modules", "t"}}));
  RunResult run = run_zorvid(root_, {"-l", "--sort", "path", "needle", "t/src"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/src/a.c\n");
  EXPECT_EQ(run.err, older_warning("src"));
  run = run_zorvid(root_ / "t/src", {"-l", "needle"});
  EXPECT_EQ(run.err, older_warning("src"));
  // A listing from the nested index misses the new file too, and says so.
  run = run_zorvid(root_, {"--files", "--sort", "path", "t/src"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/src/a.c\n");
  EXPECT_EQ(run.err, older_warning("src"));
  run = run_zorvid(root_, {"--files", "--no-messages", "t/src"});
  EXPECT_EQ(run.err, "");
  for (const char* quiet : {"-q", "--no-messages"}) {
    run = run_zorvid(root_, {quiet, "needle", "t/src"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "") << quiet;
  }
  run = run_zorvid(root_, {"--index-path", "t/.zorvid", "-l", "--sort", "path", "needle", "t/src"});
  EXPECT_EQ(run.out, "t/src/a.c\nt/src/new.c\n");
  EXPECT_EQ(run.err, "");
  // The index of node_modules is the only one of it: nothing better to point at.
  run = run_zorvid(root_, {"-l", "needle", "t/node_modules"});
  EXPECT_EQ(run.out, "t/node_modules/pkg/m.js\n");
  EXPECT_EQ(run.err, "");

  // Built again, the nested index is the newer one and answers without a word.
  ASSERT_NO_FATAL_FAILURE(run_commands(root_, {{"zorvid", "index", "t/src"}}));
  run = run_zorvid(root_, {"-l", "--sort", "path", "needle", "t/src"});
  EXPECT_EQ(run.out, "t/src/a.c\nt/src/new.c\n");
  EXPECT_EQ(run.err, "");
}

// `status` of a directory without an index of its own inside the tree says that its queries
// scan and what the tree's index holds of it, in place of the advice to build one there; that
// of a nested index the tree has moved past warns as the search does.
TEST_F(InsideIndexedTree, StatusOfADirectoryInsideTheTree) {
  RunResult run = run_zorvid(root_, {"status", "t/src"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "No index found at " + tree_ + "/src/.zorvid\nSearches of " + tree_ +
                         "/src use only " + tree_ +
                         "/src/.zorvid (queries scan); the index of the tree above, " + index_ +
                         ", covers it: pass `--index-path " + index_ +
                         "` to search with that index (`zorvid status --index-path " + index_ +
                         " " + tree_ + "/src` reports on it).\n");
  EXPECT_EQ(run.err, "");
  run = run_zorvid(root_, {"status", "t/node_modules"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "No index found at " + tree_ +
                         "/node_modules/.zorvid\nThe index of the tree "
                         "above, " +
                         index_ + ", leaves " + tree_ +
                         "/node_modules out (queries "
                         "scan).\n");
  run = run_zorvid(root_, {"status", "--index-path", "nowhere", "t/src"});
  EXPECT_THAT(run.out, HasSubstr("Run `zorvid index " + tree_ + "/src` to build one.\n"));

  ASSERT_NO_FATAL_FAILURE(run_commands(
      root_,
      {{"zorvid", "index", "t/src"}, {"zorvid", "index", "--exclude", "node_modules", "t"}}));
  run = run_zorvid(root_, {"status", "t/src"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("Index status for " + tree_ + "/src\n"));
  EXPECT_EQ(run.err, older_warning("src"));
}

}  // namespace
}  // namespace zorvid_test
