#include "serve_state/change_ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;
using Clock = ChangeLedger::Clock;
using namespace std::chrono_literals;

std::vector<std::string> paths_of(const ChangeLedger::Snapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& change : snapshot.changes) out.push_back(change.path.string());
  return out;
}

// A handled change is settled only when nothing was noted for its path after the handling
// began, and a creation only by a handling as a creation: a directory removed and made again
// (a removal handled as a modification while the creation waits in the queue) stays noted, so
// that searches look into it until the creation is handled.
TEST(ChangeLedgerTest, SettleKeepsWhatTheHandlingDidNotCover) {
  struct Case {
    const char* name;
    bool noted_structural;    // the path's change was a creation or rename
    bool noted_again;         // the path noted again between mark() and settle()
    bool handled_structural;  // handled as a creation or rename
    bool settled;             // /t/a left the ledger
  };
  const Case cases[] = {
      {"a modification handled", false, false, false, true},
      {"noted again meanwhile", false, true, false, false},
      {"a creation handled as one", true, false, true, true},
      {"a creation handled as a modification", true, false, false, false},
      {"a modification handled as a creation", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeLedger ledger;
    ledger.note({fs::path("/t/a")}, c.noted_structural);
    ledger.note(fs::path("/t/other"));
    const std::uint64_t mark = ledger.mark();
    if (c.noted_again) ledger.note(fs::path("/t/a"));
    ledger.settle("/t/a", mark, c.handled_structural);
    const auto left = paths_of(ledger.snapshot());
    EXPECT_EQ(std::find(left.begin(), left.end(), "/t/a") == left.end(), c.settled);
    EXPECT_NE(std::find(left.begin(), left.end(), "/t/other"), left.end());
  }
}

// A structural note (a creation or rename) stays structural when the path is noted again as a
// mere modification; a whole-tree pass settles what was noted before it began, and ends the
// incompleteness of notes lost before it.
TEST(ChangeLedgerTest, StructuralMarksAndWholeTreePasses) {
  ChangeLedger ledger;
  ledger.attach_drain([] {});
  ledger.note({fs::path("/t/dir")}, true);
  ledger.note(fs::path("/t/dir"), false);
  ledger.lost();
  auto snapshot = ledger.snapshot();
  ASSERT_EQ(snapshot.changes.size(), 1u);
  EXPECT_TRUE(snapshot.changes[0].structural);
  EXPECT_FALSE(snapshot.complete);

  const std::uint64_t pass_began = ledger.mark();
  ledger.note({fs::path("/t/later.c")}, false);
  ledger.settle_through(pass_began);
  snapshot = ledger.snapshot();
  EXPECT_EQ(paths_of(snapshot), std::vector<std::string>{"/t/later.c"});
  EXPECT_TRUE(snapshot.complete);

  // Notes lost after a pass began are not made good by it.
  const std::uint64_t second_pass = ledger.mark();
  ledger.lost();
  ledger.settle_through(second_pass);
  EXPECT_FALSE(ledger.snapshot().complete);
}

// A search's snapshot first has the drain hand the kernel's queue over: what the drain notes is
// in the snapshot it serves. Without a drain (no native watcher) a snapshot is never complete.
TEST(ChangeLedgerTest, SnapshotDrainsFirst) {
  ChangeLedger ledger;
  EXPECT_FALSE(ledger.snapshot().complete);
  int drained = 0;
  ledger.attach_drain([&] {
    ++drained;
    ledger.note({fs::path("/t/queued.c")}, false);
  });
  const auto snapshot = ledger.snapshot();
  EXPECT_EQ(drained, 1);
  EXPECT_EQ(paths_of(snapshot), std::vector<std::string>{"/t/queued.c"});
  EXPECT_TRUE(snapshot.complete);
  ledger.attach_drain({});
  EXPECT_FALSE(ledger.snapshot().complete);
}

// Past kMaxNotedChanges paths a note is not kept and the ledger says it no longer knows every
// change, until a whole-tree pass settles it.
TEST(ChangeLedgerTest, CapOfNotedPaths) {
  ChangeLedger ledger;
  ledger.attach_drain([] {});
  std::vector<fs::path> many;
  for (std::size_t i = 0; i <= kMaxNotedChanges; ++i) many.emplace_back("/t/f" + std::to_string(i));
  ledger.note(many, false);
  auto snapshot = ledger.snapshot();
  EXPECT_EQ(snapshot.changes.size(), kMaxNotedChanges);
  EXPECT_FALSE(snapshot.complete);
  ledger.settle_through(ledger.mark());
  snapshot = ledger.snapshot();
  EXPECT_TRUE(snapshot.changes.empty());
  EXPECT_TRUE(snapshot.complete);
}

TEST(ChangeLedgerTest, ChangingDelayDoublesUpToItsCap) {
  EXPECT_EQ(changing_delay(1), 1s);
  EXPECT_EQ(changing_delay(2), 2s);
  EXPECT_EQ(changing_delay(5), 16s);
  EXPECT_EQ(changing_delay(7), kMaxChangingDelay);
  EXPECT_EQ(changing_delay(40), kMaxChangingDelay);
}

// A file that keeps changing stays noted; its events are held until its due time, when it is
// taken in by itself, and held for its delay again from then; a due file that is no longer
// noted (it went quiet and was taken in) is forgotten.
TEST(ChangeLedgerTest, FilesThatKeepChangingAreHeldAndRetriedByThemselves) {
  ChangeLedger ledger;
  const fs::path log = "/t/app.log";
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(ledger.next_due());
  ledger.keep_changing(log, t0);
  EXPECT_EQ(paths_of(ledger.snapshot()), std::vector<std::string>{log.string()});
  EXPECT_TRUE(ledger.held(log, t0 + 500ms));
  EXPECT_FALSE(ledger.held("/t/other.c", t0 + 500ms));
  EXPECT_EQ(ledger.next_due(), t0 + 1s);
  EXPECT_TRUE(ledger.take_due(t0 + 500ms).empty());

  const auto due = ledger.take_due(t0 + 1s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].path, log);
  EXPECT_TRUE(ledger.held(log, t0 + 1500ms));  // again for its delay from now
  // Found changing again: held twice as long.
  ledger.keep_changing(log, t0 + 1s);
  EXPECT_EQ(ledger.next_due(), t0 + 3s);

  // Taken in at last (settled), it is quiet at its due time and forgotten.
  ledger.settle(log, ledger.mark(), false);
  EXPECT_TRUE(ledger.take_due(t0 + 3s).empty());
  EXPECT_FALSE(ledger.held(log, t0 + 3s));
  EXPECT_FALSE(ledger.next_due());
}

// Notes from the watcher's thread, settles from the worker and snapshots from searches at once:
// every path noted last and never settled is in the final snapshot.
TEST(ChangeLedgerTest, ConcurrentNotesSettlesAndSnapshots) {
  ChangeLedger ledger;
  std::atomic<bool> stop{false};
  std::thread searcher([&] {
    while (!stop.load()) (void)ledger.snapshot();
  });
  std::thread worker([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::uint64_t mark = ledger.mark();
      ledger.settle("/t/f" + std::to_string(i % 50), mark, false);
    }
  });
  for (int i = 0; i < 2000; ++i) ledger.note(fs::path("/t/f" + std::to_string(i % 50)));
  worker.join();
  ledger.note(fs::path("/t/last"));
  stop.store(true);
  searcher.join();
  const auto left = paths_of(ledger.snapshot());
  EXPECT_NE(std::find(left.begin(), left.end(), "/t/last"), left.end());
}

}  // namespace
}  // namespace zorvid::serve
