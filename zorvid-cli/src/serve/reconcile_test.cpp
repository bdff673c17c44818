/*
 * Pins down the delays retry_delay gives as failures add up, checked against tables for a short
 * and a long interval and once for a very long run.
 */
#include "serve/reconcile.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvid::serve {
namespace {

using std::chrono::seconds;

TEST(RetryDelay, DoublesFromOneSecondUpToTheLargerOfIntervalAndCap) {
  struct Case {
    std::chrono::seconds interval;
    std::vector<std::chrono::seconds> expected;  // after 1, 2, 3, ... failures
  };
  // With interval 1 the cap of 60 is the larger bound, so the step from 32 to 64 is cut to 60.
  // With interval 120 the delay passes 64 and stops at 120, not 128.
  const std::vector<Case> cases{
      {seconds(1), {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
                    seconds(60), seconds(60)}},
      {seconds(120), {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
                      seconds(64), seconds(120), seconds(120)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval.count());
    for (unsigned failures = 1; failures <= c.expected.size(); ++failures) {
      EXPECT_EQ(retry_delay(failures, c.interval), c.expected[failures - 1]) << failures;
    }
  }
  // A long run of failures neither overflows nor passes the cap.
  EXPECT_EQ(retry_delay(1000, seconds(1)), seconds(60));
}

}  // namespace
}  // namespace zorvid::serve
