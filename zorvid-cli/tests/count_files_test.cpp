// End-to-end: `zorvid count-files` on real temporary trees.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "e2e_util.h"

namespace zorvid_test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class CountFilesE2e : public TempTree {
 protected:
  // Takes the arguments by value, so putting the subcommand in front leaves the caller's case
  // table unchanged.
  RunResult count(std::vector<std::string> args) {
    args.insert(args.begin(), "count-files");
    return run_zorvid(root_, args);
  }
  // By default a.txt and sub/d.rs count, giving 2. --hidden adds .gitignore and .env (4), -u adds
  // the ignored c.log (3), and both together give 5. b.png holds plain letters, so its name is
  // what makes it binary.
  void make_repo_tree() {
    fs::create_directories(root_ / "t/.git");
    write("t/.gitignore", "*.log\n");
    write("t/a.txt", "a\n");
    write("t/b.png", "png");
    write("t/c.log", "log\n");
    write("t/.env", "X=1\n");
    write("t/sub/d.rs", "fn main() {}\n");
  }
};

TEST_F(CountFilesE2e, CountsAndSummary) {
  make_repo_tree();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* out;
    const char* counts;  // the summary line up to " in "
  };
  const Case cases[] = {
      {"defaults", {"t"}, "2\n", "2 text files (1 binary skipped, 0 too large, 0 errors)"},
      {"hidden",
       {"--hidden", "t"},
       "4\n",
       "4 text files (1 binary skipped, 0 too large, 0 errors)"},
      {"no ignore", {"-u", "t"}, "3\n", "3 text files (1 binary skipped, 0 too large, 0 errors)"},
      {"-uu does not imply hidden here",
       {"-uu", "t"},
       "3\n",
       "3 text files (1 binary skipped, 0 too large, 0 errors)"},
      {"--no-ignore with --hidden",
       {"--no-ignore", "--hidden", "t"},
       "5\n",
       "5 text files (1 binary skipped, 0 too large, 0 errors)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = count(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    // The parentheses in the summary would form a regex group, so each gets a backslash: "(1
    // binary" becomes "\(1 binary". In the replacement, `$&` stands for the matched character.
    EXPECT_THAT(run.err,
                MatchesRegex(std::string("^") +
                             std::regex_replace(c.counts, std::regex(R"([()])"), R"(\$&)") +
                             " in [0-9]+(\\.[0-9]+)?ms\n$"));
  }
}

TEST_F(CountFilesE2e, GitignoreNeedsARepository) {
  make_repo_tree();
  // The plain remove works because .git is empty. Without it the *.log rule no longer applies, and
  // c.log raises the count from 2 to 3.
  fs::remove(root_ / "t/.git");
  RunResult run = count({"t"});
  EXPECT_EQ(run.out, "3\n");
}

TEST_F(CountFilesE2e, DefaultRootIsTheWorkingDirectory) {
  write("x.txt", "x");
  write("y.txt", "y");
  RunResult run = count({});
  EXPECT_EQ(run.out, "2\n");
}

TEST_F(CountFilesE2e, NoTextFiles) {
  write("only.png", "png");
  RunResult run = count({"."});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0\n");
  EXPECT_THAT(run.err, ::testing::StartsWith("0 text files (1 binary skipped"));
}

// 64 * 1024 * 1024 = 67108864 bytes still count, and one byte more is too large. ftruncate sets
// the size without writing data, and the resulting zero bytes do not make the files binary.
TEST_F(CountFilesE2e, SizeLimitIs64MiB) {
  for (auto [name, size] : {std::pair{"exact.txt", 67108864}, std::pair{"over.txt", 67108865}}) {
    int fd = ::open((root_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  // If the 1K limit applied, both files would be too large and the count would be 0.
  RunResult run = count({".", "--max-filesize", "1K"});
  EXPECT_EQ(run.out, "1\n") << "the command's own 64 MiB limit, not --max-filesize";
  EXPECT_THAT(run.err, HasSubstr("(0 binary skipped, 1 too large, 0 errors)"));
}

TEST_F(CountFilesE2e, MissingRoot) {
  RunResult run = count({"missing"});
  EXPECT_EQ(run.status, 2);
  // A missing root prints no count, not even the "0" of a tree without text files.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zorvid: missing: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace zorvid_test
