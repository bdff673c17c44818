#include "serve_events/recheck_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvid::serve {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = RecheckSchedule::Clock;

// One step of a directory's life under the schedule: at second `at`, its mark is `mark`
// (a new mark: a change not looked at, or a sign that access may be back); whether the
// schedule calls for a try then, and (when it does) whether the try fails.
struct Step {
  int at;
  std::uint64_t mark;
  bool due;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Every try the schedule calls for fails: the directory stays shut.
TEST(RecheckSchedule, TriesAShutDirectoryOnEveryNewMarkAndOtherwiseBacksOff) {
  const Case cases[] = {
      {"first remembered: at once, then after 1, 2, 4 and 8 s",
       {{0, 1, true},
        {0, 1, false},
        {1, 1, true},
        {2, 1, false},
        {3, 1, true},
        {6, 1, false},
        {7, 1, true},
        {14, 1, false},
        {15, 1, true}}},
      {"a sign in the middle of a backoff: one try at once, and the backoff runs on as it was",
       {{0, 1, true},
        {1, 1, true},
        {3, 1, true},
        {4, 2, true},
        {5, 2, false},
        {6, 2, false},
        {7, 2, true},
        {14, 2, false},
        {15, 2, true}}},
      {"a storm of signs between two ticks costs one try",
       {{0, 1, true}, {1, 9, true}, {1, 9, false}, {2, 40, true}, {2, 40, false}}},
      {"the backoff stops growing at the cap",
       {{0, 1, true},
        {1, 1, true},
        {3, 1, true},
        {7, 1, true},
        {15, 1, true},
        {31, 1, true},
        {63, 1, true},
        {127, 1, true},
        {246, 1, false},
        {247, 1, true},
        {366, 1, false},
        {367, 1, true}}},
  };
  const fs::path dir = "/served/sub";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecheckSchedule schedule(120s);
    const Clock::time_point start = Clock::now();
    for (const Step& step : c.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at) + " s, mark " + std::to_string(step.mark));
      const Clock::time_point now = start + std::chrono::seconds(step.at);
      const RecheckSchedule::Remembered remembered = {{dir, {{}, step.mark}}};
      const std::vector<fs::path> due = schedule.due(remembered, now);
      EXPECT_EQ(!due.empty(), step.due);
      if (!due.empty()) schedule.failed(dir, step.mark, now);
    }
  }
}

// Each directory keeps a schedule of its own; one no longer remembered is forgotten, and
// remembered again starts anew.
TEST(RecheckSchedule, DirectoriesKeepSchedulesOfTheirOwn) {
  RecheckSchedule schedule(120s);
  const fs::path shut = "/served/shut";
  const fs::path other = "/served/other";
  const Clock::time_point start = Clock::now();
  const auto at = [&](int seconds) { return start + std::chrono::seconds(seconds); };
  RecheckSchedule::Remembered remembered = {{shut, {{}, 1}}};
  for (int second : {0, 1, 3, 7}) {
    ASSERT_EQ(schedule.due(remembered, at(second)), std::vector<fs::path>{shut});
    schedule.failed(shut, 1, at(second));
  }
  remembered.emplace(other, WatchRegistry::Unchecked{{}, 2});
  EXPECT_EQ(schedule.due(remembered, at(8)), std::vector<fs::path>{other});
  schedule.failed(other, 2, at(8));
  EXPECT_EQ(schedule.due(remembered, at(9)), std::vector<fs::path>{other});

  remembered.erase(shut);  // taken in
  EXPECT_EQ(schedule.due(remembered, at(9)), std::vector<fs::path>{other});
  remembered.emplace(shut, WatchRegistry::Unchecked{{}, 3});
  EXPECT_EQ(schedule.due(remembered, at(10)), (std::vector<fs::path>{other, shut}));
  schedule.failed(shut, 3, at(10));
  EXPECT_EQ(schedule.due(remembered, at(11)), (std::vector<fs::path>{other, shut}));
}

}  // namespace
}  // namespace zorvid::serve
