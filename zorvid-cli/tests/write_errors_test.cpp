// End-to-end: every command reports a failed write of its output, and ends quietly when the
// reader of its output pipe has gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e_util.h"

namespace zorvid_test {
namespace {

// Both files contain "hello", so the search command has matches to write; without output a failed
// write could not show.
class WriteErrors : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    write("t/a.txt", "hello\n");
    write("t/sub/b.txt", "hello again\n");
  }
};

struct Command {
  const char* name;
  std::vector<std::string> args;
};

// Both tests loop over this table, so an entry must write something to stdout when run on the
// fixture's tree. The name serves as the label of a failure.
const Command kCommands[] = {
    {"search", {"--no-index", "hello", "t"}},
    {"files", {"--files", "t"}},
    {"count_files", {"count-files", "t"}},
    {"status", {"status", "t"}},
    {"version", {"--version"}},
    {"help", {"--help"}},
    {"type_list", {"--type-list"}},
    {"pcre2_version", {"--pcre2-version"}},
};

TEST_F(WriteErrors, FullDeviceFailsEveryCommand) {
  // Writes to /dev/full fail with ENOSPC, which is error 28 on Linux, hence the message expected
  // below.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not available here";
  RunOptions options;
  options.stdout_path = "/dev/full";
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.name);
    RunResult run = run_zorvid(root_, c.args, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "zorvid: No space left on device (os error 28)\n");
  }
}

TEST_F(WriteErrors, ClosedPipeEndsEveryCommandQuietly) {
  RunOptions options;
  // A vanished reader counts as a normal end: status 0 and no message, against status 2 for the
  // full device.
  options.stdout_reader_gone = true;
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.name);
    RunResult run = run_zorvid(root_, c.args, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace zorvid_test
