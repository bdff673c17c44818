/*
 * Runs scripted sequences of drops, losses and checks on one thread, each against a fresh
 * QueueOverflow. A script asserts what the begin call answers and returns the paths to compare.
 * The loop at the end compares them with the expected list and then reads owed(), so it sees the
 * state the script left behind.
 */
#include "serve_events/queue_overflow.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;

ChangeRecord record(ChangeKind kind, std::vector<fs::path> paths) {
  ChangeRecord r;
  r.kind = kind;
  r.paths = std::move(paths);
  return r;
}
const ChangeRecord kNewA = record(ChangeKind::Create, {"/t/a"});
const ChangeRecord kNewB = record(ChangeKind::Create, {"/t/b"});
const ChangeRecord kEditB = record(ChangeKind::Modify, {"/t/b"});
const ChangeRecord kEditC = record(ChangeKind::Modify, {"/t/c"});

// The drops of one burst cost one stale check, however they fall around it, and every change
// that the check's walk may have passed reaches the event handling or another check.
TEST(QueueOverflow, OneBurstOneCheckAndNothingLost) {
  struct Case {
    const char* name;
    // Drops and checks; answers what the last check over set aside.
    std::function<std::vector<CoalescedFsEvent>(QueueOverflow&)> run;
    std::vector<CoalescedFsEvent> set_aside;
    bool owed_after;
  };
  const Case cases[] = {
      {"drops before the check: one check, which pays them all",
       [](QueueOverflow& o) {
         o.dropped(kNewA);
         o.dropped(kEditB);
         EXPECT_TRUE(o.begin_owed_check());
         return o.end_check(true);
       },
       {},
       false},
      {"drops while it runs: set aside per path, structural when any was, no second check",
       [](QueueOverflow& o) {
         o.dropped(kNewA);
         EXPECT_TRUE(o.begin_owed_check());
         o.dropped(kEditC);
         o.dropped(kEditB);
         // The entry for /t/b is already there with false from kEditB, so this creation turns it
         // to true instead of adding a second one. The result lists /t/b before /t/c, although
         // /t/c was dropped first, because the map orders by path.
         o.dropped(kNewB);
         return o.end_check(true);
       },
       {{"/t/b", true}, {"/t/c", false}},
       false},
      {"a check that did not complete stays owed and hands over what it set aside",
       [](QueueOverflow& o) {
         o.dropped(kNewA);
         EXPECT_TRUE(o.begin_owed_check());
         o.dropped(kEditB);
         return o.end_check(false);
       },
       {{"/t/b", false}},
       true},
      {"notifications lost while it runs: another check",
       [](QueueOverflow& o) {
         o.dropped(kNewA);
         EXPECT_TRUE(o.begin_owed_check());
         o.dropped(kEditB);
         o.lost();
         // The loss has already made another check owed, so this path is not set aside and the
         // list stays empty.
         o.dropped(kEditC);
         return o.end_check(true);
       },
       {},
       true},
      {"more paths set aside than a burst holds: another check",
       [](QueueOverflow& o) {
         o.dropped(kNewA);
         EXPECT_TRUE(o.begin_owed_check());
         // The bound is inclusive on purpose: f0 to f4095 fill the 4096 places, and f4096 is the
         // one that empties the set and makes another check owed.
         for (std::size_t i = 0; i <= kMaxSetAsidePaths; ++i) {
           o.dropped(record(ChangeKind::Modify, {"/t/f" + std::to_string(i)}));
         }
         return o.end_check(true);
       },
       {},
       true},
      {"a check begun for other reasons sets aside too; its failure owes nothing it did not take",
       [](QueueOverflow& o) {
         // False says only that nothing was owed; the check has begun all the same, so the next
         // drop is set aside.
         EXPECT_FALSE(o.begin_check());
         o.dropped(kEditB);
         return o.end_check(false);
       },
       {{"/t/b", false}},
       false},
      {"nothing owed: no check begins, and a drop then owes one",
       [](QueueOverflow& o) {
         EXPECT_FALSE(o.begin_owed_check());
         // The refused begin left no check running, so this drop makes one owed and its path is
         // not kept.
         o.dropped(kEditB);
         return std::vector<CoalescedFsEvent>{};
       },
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueOverflow overflow;
    EXPECT_EQ(c.run(overflow), c.set_aside);
    EXPECT_EQ(overflow.owed(), c.owed_after);
  }
}

}  // namespace
}  // namespace zorvid::serve
