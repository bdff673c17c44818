/*
 * Checks how records coalesce into entries, where a burst ends, and what the queue answers when it
 * is full or one side is gone. The coalescing cases push into an FsEventBurst directly. The limit
 * cases go through bursts_of, which fills a real queue and hands one pending record from call to
 * call, as a caller of receive_watcher_burst has to. The numbers in them follow the default limits
 * of 1024 records and 4096 paths.
 */
#include "serve_watch/watch_burst.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a record without a watcher. The modify kind matters to is_structural only for
// ChangeKind::Modify, so other kinds can leave it at Any.
ChangeRecord record(ChangeKind kind, std::vector<fs::path> paths,
                    ModifyKind modify = ModifyKind::Any) {
  ChangeRecord r;
  r.kind = kind;
  r.modify = modify;
  r.paths = std::move(paths);
  return r;
}
ChangeRecord create(fs::path p) { return record(ChangeKind::Create, {std::move(p)}); }
ChangeRecord modify(fs::path p) {
  return record(ChangeKind::Modify, {std::move(p)}, ModifyKind::Data);
}

// The names carry their number, so numbered(200, 3900) gives "/t/f3900" to "/t/f4099" and overlaps
// numbered(4000) in its first 100 paths.
std::vector<fs::path> numbered(std::size_t count, std::size_t from = 0) {
  std::vector<fs::path> paths;
  for (std::size_t i = from; i < from + count; ++i) paths.push_back("/t/f" + std::to_string(i));
  return paths;
}

TEST(FsEventBurst, CoalescesPerPathKeepingTheStructuralMark) {
  const struct {
    const char* name;
    std::vector<ChangeRecord> records;
    std::vector<CoalescedFsEvent> expected;
  } cases[] = {
      {"create then modify", {create("/t/a"), modify("/t/a")}, {{"/t/a", true}}},
      {"modify then create", {modify("/t/a"), create("/t/a")}, {{"/t/a", true}}},
      {"two modifications", {modify("/t/a"), modify("/t/a")}, {{"/t/a", false}}},
      {"a rename is structural",
       {record(ChangeKind::Modify, {"/t/a"}, ModifyKind::Name)},
       {{"/t/a", true}}},
      {"metadata and removal are not",
       {record(ChangeKind::Modify, {"/t/a"}, ModifyKind::Metadata),
        record(ChangeKind::Remove, {"/t/b"})},
       {{"/t/a", false}, {"/t/b", false}}},
      {"access and other add nothing",
       {modify("/t/a"), record(ChangeKind::Access, {"/t/b"}), record(ChangeKind::Other, {"/t/c"}),
        record(ChangeKind::Any, {"/t/d"})},
       {{"/t/a", false}}},
      {"order of first appearance",
       {modify("/t/b"), record(ChangeKind::Create, {"/t/a", "/t/b"}), modify("/t/c")},
       {{"/t/b", true}, {"/t/a", true}, {"/t/c", false}}},
  };
  for (const auto& c : cases) {
    // The first record goes in through with_limits, so the loop starts at the second.
    auto burst = FsEventBurst::with_limits(c.records.front(), 1024, 4096);
    for (std::size_t i = 1; i < c.records.size(); ++i) burst.push(c.records[i]);
    EXPECT_EQ(burst.entries(), c.expected) << c.name;
    // Records that add no entry are counted too: the access case has four records and one entry.
    EXPECT_EQ(burst.raw_events(), c.records.size()) << c.name;
  }
}

// Queues `records` and collects bursts until the queue is quiet. Every record is queued before
// the first burst begins, so only the limits end a burst early: its time window is set far
// beyond what taking the records costs, even in a sanitizer build on a loaded machine.
std::vector<std::vector<CoalescedFsEvent>> bursts_of(std::vector<ChangeRecord> records) {
  // The queue has room for every record, so no send is refused although nothing is received yet.
  auto [sender, receiver] = WatchQueue::make(records.size() + 1);
  for (auto& r : records) EXPECT_EQ(sender.try_send(std::move(r)), SendResult::Sent);
  BurstLimits limits;
  limits.first_wait = 50ms;
  limits.window = std::chrono::minutes(10);
  std::vector<std::vector<CoalescedFsEvent>> out;
  std::optional<ChangeRecord> pending;
  for (;;) {
    BurstResult burst = receive_watcher_burst(receiver, pending, limits);
    // The sender lives until the function returns, so an empty queue ends the loop as Quiet after
    // the 50 ms of first_wait.
    if (burst.kind != BurstResult::Kind::Burst) break;
    out.push_back(std::move(burst.entries));
  }
  return out;
}

TEST(ReceiveWatcherBurst, SplitsARecordOfMorePathsThanABurstHolds) {
  const struct {
    std::size_t paths;
    // A record of exactly 4096 paths is not split. Of 10000, the first call leaves 5904 pending,
    // still too many, so the second splits again and leaves 1808.
    std::vector<std::size_t> sizes;
  } cases[] = {{4096, {4096}}, {5000, {4096, 904}}, {10000, {4096, 4096, 1808}}};
  for (const auto& c : cases) {
    auto bursts = bursts_of({record(ChangeKind::Remove, numbered(c.paths))});
    std::vector<std::size_t> sizes;
    for (const auto& b : bursts) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.sizes) << c.paths;
    // Without any burst the loops below would check nothing and pass.
    ASSERT_FALSE(bursts.empty());
    // Nothing is lost or reordered across the split.
    std::size_t i = 0;
    for (const auto& b : bursts) {
      for (const auto& e : b) EXPECT_EQ(e.path, "/t/f" + std::to_string(i++));
    }
  }
}

TEST(ReceiveWatcherBurst, ARecordBeyondALimitStartsTheNextBurst) {
  // 1025 single-path records: the 1025th is kept for the next burst.
  std::vector<ChangeRecord> many;
  for (std::size_t i = 0; i < 1025; ++i) many.push_back(modify("/t/f" + std::to_string(i)));
  auto by_events = bursts_of(std::move(many));
  ASSERT_EQ(by_events.size(), 2u);
  EXPECT_EQ(by_events[0].size(), 1024u);
  // Numbering starts at 0, so the record left over is "/t/f1024". It comes out of pending, not the
  // queue.
  EXPECT_EQ(by_events[1], (std::vector<CoalescedFsEvent>{{"/t/f1024", false}}));

  // 4000 paths, then 200 of which 100 are new: 4100 would be over the path limit.
  auto by_paths = bursts_of({record(ChangeKind::Modify, numbered(4000), ModifyKind::Data),
                             record(ChangeKind::Create, numbered(200, 3900))});
  ASSERT_EQ(by_paths.size(), 2u);
  EXPECT_EQ(by_paths[0].size(), 4000u);
  // All 200 paths appear, also the 100 that the first burst had, because each burst has its own
  // lookup.
  EXPECT_EQ(by_paths[1].size(), 200u);
  EXPECT_TRUE(by_paths[1].front().structural);

  // Repeated paths do not count twice.
  auto repeated =
      bursts_of({record(ChangeKind::Modify, numbered(4096), ModifyKind::Data), create("/t/f7")});
  // The burst is full at 4096 paths, but "/t/f7" is already among them and adds none, so the
  // record fits. It marks the existing entry, which stands at index 7.
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_TRUE(repeated[0][7].structural);
}

TEST(ReceiveWatcherBurst, QuietAndDisconnected) {
  BurstLimits limits;
  limits.first_wait = 20ms;
  std::optional<ChangeRecord> pending;
  {
    auto [sender, receiver] = WatchQueue::make(4);
    // Both ends are alive here and the queue is empty, so the wait simply runs out.
    EXPECT_EQ(receive_watcher_burst(receiver, pending, limits).kind, BurstResult::Kind::Quiet);
  }
  auto [sender, receiver] = WatchQueue::make(4);
  {
    // Moving the sender into the block destroys it at the block's end, with one record still
    // queued.
    auto gone = std::move(sender);
    ASSERT_EQ(gone.try_send(modify("/t/a")), SendResult::Sent);
  }
  BurstResult last = receive_watcher_burst(receiver, pending, limits);
  EXPECT_EQ(last.kind, BurstResult::Kind::Burst);
  // The queued record is delivered first; the missing sender shows only when the burst asks for
  // more. The next call has nothing pending or queued, and so reports Disconnected as its kind.
  EXPECT_TRUE(last.disconnected);
  EXPECT_EQ(receive_watcher_burst(receiver, pending, limits).kind, BurstResult::Kind::Disconnected);
}

TEST(BoundedQueue, RefusesWhenFullAndAfterTheReceiverIsGone) {
  auto [sender, receiver] = WatchQueue::make(1);
  EXPECT_EQ(sender.try_send(modify("/t/a")), SendResult::Sent);
  EXPECT_EQ(sender.try_send(modify("/t/b")), SendResult::Full);
  { auto gone = std::move(receiver); }
  // Nothing was received in between, so a missing receiver is reported in place of a full queue.
  EXPECT_EQ(sender.try_send(modify("/t/c")), SendResult::Disconnected);
}

}  // namespace
}  // namespace zorvid::serve
