/*
 * Runs the binary with --version and requires exit status 0 and one exact output line.
 */
#include <gmock/gmock.h>

#include "e2e_util.h"

namespace zorvid_test {
namespace {

TEST_F(TempTree, VersionLine) {
  RunResult run = run_zorvid(root_, {"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "zorvid 1.0.8\n");
}

}  // namespace
}  // namespace zorvid_test
