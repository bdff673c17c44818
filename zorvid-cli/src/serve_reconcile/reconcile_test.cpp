#include "serve_reconcile/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "serve_extract/build_extract.h"
#include "serve_publish/publication.h"
#include "serve_publish/serve_test_util.h"

namespace zorvid::serve {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

TEST(RetryDelay, DoublesFromOneSecondUpToTheLargerOfIntervalAndCap) {
  struct Case {
    std::chrono::seconds interval;
    std::vector<std::chrono::seconds> expected;  // after 1, 2, 3, ... failures
  };
  const std::vector<Case> cases{
      {seconds(1),
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32), seconds(60),
        seconds(60)}},
      {seconds(120),
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32), seconds(64),
        seconds(120), seconds(120)}},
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

TEST(StartupRetryDelay, OneTwoFourEightSixteenThenThirtyForEver) {
  std::vector<seconds> delays;
  seconds delay{1};
  for (int i = 0; i < 9; ++i) {
    delays.push_back(delay);
    delay = next_startup_retry_delay(delay);
  }
  EXPECT_EQ(delays,
            (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                  seconds(30), seconds(30), seconds(30), seconds(30)}));
}

const testing::Tree kTree = {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}};

class Reconcile : public testing::ServerFixture {
 protected:
  template <typename F>
  std::string captured(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }

  // The root as a git repository that ignores case, holding `tree` and a root .gitignore rule
  // (so the tracked-file layer applies), with `tracked` added to its index.
  bool make_repo(const testing::Tree& tree, const std::vector<std::string>& tracked) {
    if (!testing::have_git()) return false;
    testing::write_tree(root_, tree);
    testing::write_tree(root_, {{".gitignore", "*.log\n"}});
    EXPECT_TRUE(testing::git(root_, "init -q"));
    EXPECT_TRUE(testing::git(root_, "config core.ignorecase true"));
    std::string paths = ".gitignore";
    for (const std::string& path : tracked) paths += " " + path;
    EXPECT_TRUE(testing::git(root_, "add " + paths));
    return true;
  }

  void publish_root_rules() {
    captured([&] {
      publish_collected_ignore_matcher(*state_, root_, {(root_ / ".gitignore").string()}, {}, {},
                                       frozen_tracked_membership(false, root_));
    });
  }

  int refreshes_ = 0;
};

// The reconcile-due test: native watching reconciles after 4 hours, or after 1 hour when no
// "files" request came for 120 s; polling reconciles when one is pending or the interval has
// passed; a busy server never.
TEST_F(Reconcile, DueRules) {
  struct Row {
    const char* name;
    bool polling;
    seconds since_last;
    std::optional<seconds> since_files;  // none: no "files" request since the start
    bool pending = false;
    bool indexing = false;
    bool merging = false;
    bool running = false;
    bool due = false;
  };
  const std::vector<Row> rows = {
      {"native: within the hour", false, seconds(3590), std::nullopt, false, false, false, false,
       false},
      {"native: an hour, no files request", false, seconds(3610), std::nullopt, false, false, false,
       false, true},
      {"native: an hour, files asked 60 s ago", false, seconds(3610), seconds(60), false, false,
       false, false, false},
      {"native: an hour, files asked 130 s ago", false, seconds(3610), seconds(130), false, false,
       false, false, true},
      {"native: within 4 hours, files asked just now", false, seconds(14390), seconds(5), false,
       false, false, false, false},
      {"native: 4 hours, files asked just now", false, seconds(14410), seconds(5), false, false,
       false, false, true},
      {"native: pending plays no part", false, seconds(10), std::nullopt, true, false, false, false,
       false},
      {"native: building", false, seconds(14410), std::nullopt, false, true, false, false, false},
      {"native: merging", false, seconds(14410), std::nullopt, false, false, true, false, false},
      {"native: a reconcile runs", false, seconds(14410), std::nullopt, false, false, false, true,
       false},
      {"poll: pending", true, seconds(1), std::nullopt, true, false, false, false, true},
      {"poll: within the interval", true, seconds(110), std::nullopt, false, false, false, false,
       false},
      {"poll: the interval passed", true, seconds(130), std::nullopt, false, false, false, false,
       true},
      {"poll: files requests play no part", true, seconds(130), seconds(5), false, false, false,
       false, true},
      {"poll: pending while building", true, seconds(1), std::nullopt, true, true, false, false,
       false},
      {"poll: pending while a reconcile runs", true, seconds(1), std::nullopt, true, false, false,
       true, false},
  };
  ServeOptions options = no_watch();
  options.poll_interval = seconds(120);
  start(kTree, options, Clock::now() - std::chrono::hours(5));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    state_->refresh.polling->store(row.polling);
    state_->indexing.store(row.indexing);
    state_->merge_running.store(row.merging);
    state_->last_request_ms.store(
        row.since_files ? state_->millis_since_start() -
                              1000 * static_cast<std::uint64_t>(row.since_files->count())
                        : 0);
    ReconcileStatus status;
    status.last_reconcile_instant = Clock::now() - row.since_last;
    status.pending = row.pending;
    status.running = row.running;
    EXPECT_EQ(reconcile_due(*state_, status), row.due);
  }
}

// A start-up refresh whose pass fails says when it retries, and the retry a second later
// brings the index in line.
TEST_F(Reconcile, AFailedStartUpRefreshIsRetriedAfterOneSecond) {
  start(kTree);
  testing::write_tree(root_, {{"c.txt", "gamma\n"}});
  std::string printed;
  {
    testing::PublicationScope failing(nullptr, true);
    printed = captured([&] { EXPECT_TRUE(startup_refresh_stale(state_, root_, index_dir_)); });
  }
  EXPECT_EQ(testing::occurrences(printed, "[trace] stale check: retrying in "), 1U) << printed;
  EXPECT_THAT(printed, HasSubstr("[trace] stale check: retrying in 1s\n"));
  EXPECT_EQ(testing::occurrences(printed, "[trace] stale check: 0 changed, 1 new, 0 deleted"), 2U);
  EXPECT_TRUE(state_->index.read()->has_active_path("c.txt"));
  EXPECT_FALSE(state_->refresh.status.lock()->last_reconcile_error.has_value());
}

// The first comparison only stores the fingerprint; later ones answer whether the git
// tracked-file set changed since the previous one. An unknown fingerprint (no matcher, an
// unreadable git index) answers no and is stored as unknown, so the next known one is no
// change either.
TEST_F(Reconcile, TrackedMembershipChanges) {
  if (!make_repo(kTree, {"a.txt"})) GTEST_SKIP() << "git is not installed";
  start(kTree);
  const fs::path git_index = root_ / ".git" / "index";
  std::string saved_index;
  struct Step {
    const char* name;
    std::function<void()> before;
    bool changed;
  };
  const std::vector<Step> steps = {
      {"no matcher yet", [] {}, false},
      {"the matcher's own fingerprint stored", [&] { publish_root_rules(); }, false},
      {"nothing changed", [] {}, false},
      {"a file added to the git index", [&] { ASSERT_TRUE(testing::git(root_, "add b.txt")); },
       true},
      {"the same set again", [] {}, false},
      {"a file removed from the git index",
       [&] { ASSERT_TRUE(testing::git(root_, "rm -q --cached a.txt")); }, true},
      {"an unreadable git index",
       [&] {
         std::ifstream in(git_index, std::ios::binary);
         saved_index.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
         fs::remove(git_index);
         std::ofstream(git_index, std::ios::binary) << std::string("DIRC\0\0\0\x09garbage", 16);
       },
       false},
      {"readable again after an unknown one",
       [&] {
         fs::remove(git_index);
         std::ofstream(git_index, std::ios::binary) << saved_index;
         ASSERT_TRUE(testing::git(root_, "add a.txt"));
       },
       false},
      {"the matcher dropped", [&] { state_->ignore_matcher.write()->reset(); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    EXPECT_EQ(tracked_membership_changed(*state_), step.changed);
  }
}

// A pass during which the git tracked-file set changes has stored the new fingerprint by the
// time it notices; the retry it announces must be scheduled, or nothing would notice again.
TEST_F(Reconcile, ATrackedSetChangedDuringARefreshSchedulesTheRetry) {
  if (!make_repo(kTree, {"a.txt"})) GTEST_SKIP() << "git is not installed";
  start(kTree);
  state_->schedule_ignore_rules_refresh = [this] { ++refreshes_; };
  testing::write_tree(root_, {{"c.txt", "gamma\n"}});
  std::string printed;
  {
    // The merge's publication comes after the walk and the matcher: the set changes then.
    testing::PublicationScope changing([&] { EXPECT_TRUE(testing::git(root_, "add b.txt")); });
    printed =
        captured([&] { EXPECT_TRUE(background_refresh_stale(*state_, root_, index_dir_, true)); });
  }
  EXPECT_THAT(printed, HasSubstr("[trace] Git tracked paths changed during reconciliation; "
                                 "scheduling a retry\n"));
  EXPECT_TRUE(state_->ignore_refresh_requested.load());
  EXPECT_EQ(refreshes_, 1);
}

}  // namespace
}  // namespace zorvid::serve
