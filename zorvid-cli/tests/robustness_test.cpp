// End-to-end tests of odd and hostile inputs: special files where regular ones are expected,
// damaged or planted index files, and files that changed after the index was built. Each
// outcome is a clear message, or the same result as the scan.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_util.h"

namespace zorvid_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Robustness : public TempTree {};

TEST_F(Robustness, IgnoreFileThatIsADirectoryIsReportedAndTheSearchGoesOn) {
  write("t/a.txt", "needle\n");
  write("t/b.log", "needle\n");
  write("ign", "*.log\n");
  fs::create_directories(root_ / "dir");
  RunResult run = run_zorvid(
      root_, {"--no-index", "--ignore-file", "dir", "--ignore-file", "ign", "needle", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/a.txt:needle\n");
  EXPECT_THAT(run.err, HasSubstr("dir: Is a directory (os error 21)"));
  EXPECT_THAT(run.err, Not(HasSubstr("worker thread")));
}

TEST_F(Robustness, PatternFileThatIsADirectoryIsAnError) {
  write("t/a.txt", "needle\n");
  fs::create_directories(root_ / "dir");
  RunResult run = run_zorvid(root_, {"--no-index", "-f", "dir", "t"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zorvid: dir: Is a directory (os error 21)\n");
}

TEST_F(Robustness, PatternFileMayBeAPipe) {
  write("t/a.txt", "needle\nother\n");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  RunResult run = run_program(
      root_,
      {"sh", "-c", "printf 'needle\\n' > fifo & exec \"$0\" --no-index -f fifo t", ZORVID_BINARY});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "t/a.txt:needle\n");
}

}  // namespace
}  // namespace zorvid_test
