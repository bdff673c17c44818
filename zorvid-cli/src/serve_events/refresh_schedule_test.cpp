#include "serve_events/refresh_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvid::serve {
namespace {

using namespace std::chrono_literals;
using Clock = RefreshSchedule::Clock;

// One try of the refresh that failed: it began when `signs_before` signs had been given and
// ended at second `ended`; with `signs_after` given by then, the next try is due at second
// `due`. A step with `completed` set is a try that completed instead.
struct Step {
  int ended;
  std::uint64_t signs_before;
  std::uint64_t signs_after;
  int due;
  bool completed = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(RefreshSchedule, BacksOffWhileTheTreeStaysShutAndTriesSoonAfterASign) {
  const Case cases[] = {
      {"no sign: after 1, 2, 4 and 8 s",
       {{0, 0, 0, 1}, {1, 0, 0, 3}, {3, 0, 0, 7}, {7, 0, 0, 15}, {15, 0, 0, 31}}},
      {"a sign in the middle of a backoff: a try 1 s after the last one, then the backoff as "
       "it was",
       {{0, 0, 0, 1}, {1, 0, 0, 3}, {3, 0, 0, 7}, {7, 0, 1, 8}, {8, 1, 1, 15}, {15, 1, 1, 31}}},
      {"a sign given while the try ran calls for another",
       {{0, 0, 0, 1}, {1, 0, 0, 3}, {3, 0, 1, 4}, {4, 1, 1, 7}}},
      {"a storm of signs: about one try a second, and the backoff runs on beneath it",
       {{0, 0, 3, 1},
        {1, 3, 7, 2},
        {2, 7, 12, 3},
        {3, 12, 20, 4},
        {4, 20, 31, 5},
        {5, 31, 31, 7},
        {7, 31, 31, 15}}},
      {"the backoff stops growing at the cap",
       {{0, 0, 0, 1},
        {1, 0, 0, 3},
        {3, 0, 0, 7},
        {7, 0, 0, 15},
        {15, 0, 0, 31},
        {31, 0, 0, 63},
        {63, 0, 0, 127},
        {127, 0, 0, 247},
        {247, 0, 0, 367}}},
      {"a try that completed starts the backoff anew",
       {{0, 0, 0, 1}, {1, 0, 0, 3}, {3, 0, 0, 7}, {7, 0, 0, 0, true}, {20, 0, 0, 21}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshSchedule schedule(120s);
    const Clock::time_point start = Clock::now();
    for (const Step& step : c.steps) {
      SCOPED_TRACE("try ended at " + std::to_string(step.ended) + " s");
      if (step.completed) {
        schedule.succeeded();
        continue;
      }
      schedule.failed(step.signs_before, start + std::chrono::seconds(step.ended));
      EXPECT_EQ(schedule.sign_came(step.signs_after), step.signs_after != step.signs_before);
      EXPECT_EQ(schedule.due(step.signs_after), start + std::chrono::seconds(step.due));
    }
  }
}

}  // namespace
}  // namespace zorvid::serve
