/*
 * Drives a LiveIndex through upserts, deletions, removals, drops, snapshots and a move, and
 * compares ids, posting lists, masks and counts with exact values. Tests build their own overlays,
 * so the id counter starts at 0 and the ids can be written out in advance. Texts are a few letters
 * long, which keeps their trigrams countable by hand. Only the release counters outlive an
 * overlay: they belong to the process and are compared as differences. The test of a refused
 * thread runs in a forked child, because it gives up privileges that the later tests may need.
 */
#include "index/live.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zorvid_core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The id counter starts at 0, so a fresh overlay's first file has exactly this id, and the file
// that took counter value n has kBit | n.
constexpr std::uint32_t kBit = LiveIndex::kOverlayIdBit;

// Packs three bytes with the first one highest, so "abc" gives 0x616263. The array reference of
// length 4 accepts only three-character literals plus their terminator, and the casts to uint8_t
// keep a byte above 0x7F from being sign-extended into the higher bits.
std::uint32_t tri(const char (&s)[4]) {
  return (std::uint32_t{static_cast<std::uint8_t>(s[0])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(s[1])} << 8) | static_cast<std::uint8_t>(s[2]);
}

// Keeps the order of the postings, so an ElementsAre on the result also checks that the list
// ascends by id.
std::vector<std::uint32_t> ids_of(const std::vector<PostingEntry>& postings) {
  std::vector<std::uint32_t> ids;
  for (const PostingEntry& p : postings) ids.push_back(p.file_id);
  return ids;
}

// n distinct trigrams that never collide with the ASCII ones of the other tests.
std::vector<std::uint32_t> many_trigrams(std::uint32_t n, std::uint32_t first = 0x800000) {
  std::vector<std::uint32_t> out;
  // An ASCII first byte is at most 0x7F, which keeps those trigrams below 0x800000, where these
  // start by default.
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(first + i);
  return out;
}

// Replacing a file removes the old id before a new one is taken. "abcd" holds abc and bcd, "abcx"
// holds abc and bcx, so abc must change owner, bcd must vanish and two trigrams remain.
TEST(LiveIndex, UpsertGivesEveryVersionANewId) {
  LiveIndex live;
  live.commit_upsert("a.txt", LiveIndex::compute_trigram_masks("abcd"));
  ASSERT_EQ(live.file_id_for_path("a.txt"), kBit);
  live.commit_upsert("a.txt", LiveIndex::compute_trigram_masks("abcx"));
  EXPECT_EQ(live.file_id_for_path("a.txt"), kBit | 1);

  // The first version left nothing behind: no postings (bcd was only in it), no masks, no path.
  EXPECT_FALSE(live.path_for_id(kBit));
  EXPECT_THAT(live.lookup_trigram_with_masks(tri("bcd")), IsEmpty());
  EXPECT_THAT(ids_of(live.lookup_trigram_with_masks(tri("abc"))), ElementsAre(kBit | 1));
  EXPECT_EQ(live.num_trigrams(), 2U);
  EXPECT_EQ(live.num_mask_entries(), 2U);
  EXPECT_EQ(live.num_files(), 1U);
  // Two upserts count as two mutations; the removal of the old version inside the second one adds
  // nothing.
  EXPECT_EQ(live.mutation_count(), 2U);
}

TEST(LiveIndex, CommittedMasksAreTheExtractedOnes) {
  LiveIndex live;
  live.commit_upsert("a.txt", LiveIndex::compute_trigram_masks("abcd"));
  // abc at offset 0 followed by 'd' (follow bit 5); bcd at offset 1 with nothing after it.
  EXPECT_THAT(live.lookup_trigram_with_masks(tri("abc")),
              ElementsAre(PostingEntry{kBit, {0x01, 0x20}}));
  EXPECT_THAT(live.lookup_trigram_with_masks(tri("bcd")),
              ElementsAre(PostingEntry{kBit, {0x02, 0x00}}));
}

// abc is listed twice on purpose. The second add finds the id already at the back of the list and
// leaves it alone, so the file's own record also names abc once. Mask entries stay at 0 because
// the 0xFF pairs are fillers and not counted.
TEST(LiveIndex, PlainTrigramListsCarryAllOnesMasks) {
  LiveIndex live;
  const std::vector<std::uint32_t> trigrams = {tri("abc"), tri("xyz"), tri("abc")};
  live.upsert_file_with_trigrams("a.txt", trigrams);
  EXPECT_THAT(live.lookup_trigram_with_masks(tri("abc")),
              ElementsAre(PostingEntry{kBit, {0xFF, 0xFF}}));
  EXPECT_EQ(live.num_trigrams(), 2U);
  EXPECT_EQ(live.num_mask_entries(), 0U);

  // Removing the file must not trip over the trigram listed twice.
  live.remove_file_by_id(kBit);
  EXPECT_EQ(live.num_trigrams(), 0U);
}

// Rewriting "a" gives it counter value 3 and moves it behind "b" and "c". Value 0 is gone from the
// shared list, and the path order follows the last upsert, not the first.
TEST(LiveIndex, LookupListsAscendById) {
  LiveIndex live;
  for (const char* path : {"a", "b", "c"}) {
    live.commit_upsert(path, LiveIndex::compute_trigram_masks("abc"));
  }
  live.commit_upsert("a", LiveIndex::compute_trigram_masks("abc"));
  EXPECT_THAT(ids_of(live.lookup_trigram_with_masks(tri("abc"))),
              ElementsAre(kBit | 1, kBit | 2, kBit | 3));
  EXPECT_THAT(live.all_paths_ordered(), ElementsAre("b", "c", "a"));
  EXPECT_THAT(live.all_ids_ordered(), ElementsAre(kBit | 1, kBit | 2, kBit | 3));
}

TEST(LiveIndex, DeletionAndTombstones) {
  LiveIndex live;
  // The overlay never held this path, yet the deletion must still leave a tombstone, since the
  // published index may have an entry to hide.
  live.delete_file("never.txt");
  EXPECT_TRUE(live.is_deleted("never.txt"));
  EXPECT_FALSE(live.has_path("never.txt"));
  EXPECT_EQ(live.mutation_count(), 1U);

  live.commit_upsert("never.txt", LiveIndex::compute_trigram_masks("abc"));
  EXPECT_FALSE(live.is_deleted("never.txt"));
  EXPECT_TRUE(live.has_path("never.txt"));

  live.delete_file("never.txt");
  EXPECT_TRUE(live.is_deleted("never.txt"));
  EXPECT_FALSE(live.has_path("never.txt"));
  EXPECT_EQ(live.num_trigrams(), 0U);
  EXPECT_EQ(live.num_mask_entries(), 0U);
  // One deletion, one upsert and one more deletion make 3. Removing the overlay entry within the
  // last deletion is not counted separately.
  EXPECT_EQ(live.mutation_count(), 3U);
  EXPECT_THAT(live.tombstone_paths(), ElementsAre("never.txt"));

  live.reset_mutation_count();
  EXPECT_EQ(live.mutation_count(), 0U);
}

TEST(LiveIndex, RemoveFileByIdKeepsOtherFilesPostings) {
  LiveIndex live;
  live.commit_upsert("a", LiveIndex::compute_trigram_masks("abcd"));
  live.commit_upsert("b", LiveIndex::compute_trigram_masks("abcx"));
  live.delete_file("gone");
  // Stands at 3 here: two upserts and one deletion. Removal by id is bookkeeping rather than a
  // content change, so it must leave this value and the tombstone of "gone" as they are.
  const std::uint32_t mutations = live.mutation_count();

  live.remove_file_by_id(kBit);
  EXPECT_THAT(ids_of(live.lookup_trigram_with_masks(tri("abc"))), ElementsAre(kBit | 1));
  EXPECT_THAT(live.lookup_trigram_with_masks(tri("bcd")), IsEmpty());
  EXPECT_FALSE(live.has_path("a"));
  EXPECT_TRUE(live.is_deleted("gone"));
  EXPECT_EQ(live.mutation_count(), mutations);

  live.remove_file_by_id(kBit | 77);  // not held: no change
  EXPECT_EQ(live.num_files(), 1U);
  // What remains is abc and bcx, both from "b".
  EXPECT_EQ(live.num_trigrams(), 2U);
}

TEST(LiveIndex, BatchRemoval) {
  struct Case {
    const char* name;
    std::vector<std::string> remove;
    std::vector<std::string> left;
    std::size_t trigrams_left;
  };
  // The first case empties the path map and so takes the shortcut that clears all postings at
  // once; the partial removals filter the touched lists. For the path listed twice, the first pass
  // erases its mapping and the second finds nothing, so its two mask entries are subtracted only
  // once.
  const Case cases[] = {
      {"every path empties postings and masks", {"a", "b", "c"}, {}, 0},
      {"unknown paths change nothing", {"zzz"}, {"a", "b", "c"}, 3},
      {"shared trigram stays for the others", {"a", "b"}, {"c"}, 1},
      {"a path listed twice", {"b", "b"}, {"a", "c"}, 2},
      {"empty list", {}, {"a", "b", "c"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveIndex live;
    live.commit_upsert("a", LiveIndex::compute_trigram_masks("abcd"));  // abc bcd
    live.commit_upsert("b", LiveIndex::compute_trigram_masks("abcy"));  // abc bcy
    live.commit_upsert("c", LiveIndex::compute_trigram_masks("abc"));   // abc
    live.delete_file("t");
    const std::uint32_t mutations = live.mutation_count();

    live.batch_remove_overlay_entries(c.remove);
    std::vector<std::string> left = live.overlay_paths();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(live.num_trigrams(), c.trigrams_left);
    std::size_t masks = 0;
    // These three trigrams are all that the texts contain, so the summed list lengths are the
    // whole number of postings. It starts at 2 + 2 + 1 = 5, and removing "a" and "b" must bring
    // both the sum and the mask counter to 1.
    for (const std::uint32_t t : {tri("abc"), tri("bcd"), tri("bcy")}) {
      masks += live.lookup_trigram_with_masks(t).size();
    }
    EXPECT_EQ(live.num_mask_entries(), masks);
    for (const std::string& path : c.left) {
      EXPECT_THAT(ids_of(live.lookup_trigram_with_masks(tri("abc"))),
                  ::testing::Contains(*live.file_id_for_path(path)));
    }
    EXPECT_TRUE(live.is_deleted("t"));
    EXPECT_EQ(live.mutation_count(), mutations);
  }
}

TEST(LiveIndex, ClearReconciledPathsDropsTombstonesToo) {
  LiveIndex live;
  live.commit_upsert("a", LiveIndex::compute_trigram_masks("abc"));
  live.delete_file("b");
  live.delete_file("c");
  // The list mixes a path with an overlay entry and a path with only a tombstone; both kinds are
  // cleared. "c" is not listed and must stay hidden.
  live.clear_reconciled_paths(std::vector<std::string>{"a", "b"});
  EXPECT_FALSE(live.has_path("a"));
  EXPECT_FALSE(live.is_deleted("b"));
  EXPECT_TRUE(live.is_deleted("c"));
}

TEST(LiveIndex, TryDropAllPersisted) {
  struct Case {
    const char* name;
    PathSet persisted;
    bool dropped;
  };
  // A drop needs two things at once: the overlay paths are all persisted, and no tombstoned path
  // is. Extra persisted paths such as "other" do not matter, while "dead" among them would come
  // back to life if its tombstone were dropped.
  const Case cases[] = {
      {"all overlay paths persisted", {"a", "b", "c", "other"}, true},
      {"one overlay path missing", {"a", "b"}, false},
      {"empty set with a non-empty overlay", {}, false},
      {"a tombstoned path is still published", {"a", "b", "c", "dead"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveIndex live;
    for (const char* path : {"a", "b", "c"}) {
      live.commit_upsert(path, LiveIndex::compute_trigram_masks(std::string(path) + "xyz"));
    }
    live.delete_file("dead");
    const std::uint32_t mutations = live.mutation_count();

    EXPECT_EQ(live.try_drop_all_persisted(c.persisted), c.dropped);
    EXPECT_EQ(live.mutation_count(), mutations);
    if (!c.dropped) {
      // Both checks run before anything is moved out, so a refused drop leaves files and
      // tombstones whole.
      EXPECT_EQ(live.num_files(), 3U);
      EXPECT_TRUE(live.is_deleted("dead"));
      continue;
    }
    EXPECT_EQ(live.num_files(), 0U);
    EXPECT_EQ(live.num_trigrams(), 0U);
    EXPECT_EQ(live.num_mask_entries(), 0U);
    EXPECT_EQ(live.num_tombstones(), 0U);
    EXPECT_THAT(live.overlay_paths(), IsEmpty());
    // The counter lives on: ids stay unique across the drop.
    live.commit_upsert("d", LiveIndex::compute_trigram_masks("abc"));
    // "a", "b" and "c" took counter values 0 to 2 and the deletion took none, so the next is 3.
    EXPECT_EQ(live.file_id_for_path("d"), kBit | 3);
  }
}

TEST(LiveIndex, LargeDroppedOverlaysAreFreedInTheBackground) {
  struct Case {
    const char* name;
    std::uint32_t files;
    std::uint32_t trigrams_per_file;
    bool with_masks;
    bool background;
  };
  // The limit of 4096 is inclusive and is met by either distinct trigrams or mask entries. Two
  // files of 2048 shared trigrams have only 2048 lists but 2 * 2048 = 4096 mask entries, so they
  // qualify; three files of 1365 reach 4095 and do not. The case without masks qualifies by its
  // trigrams alone, as its mask count is 0.
  const Case cases[] = {
      {"4095 trigrams and mask entries", 1, 4095, true, false},
      {"4096 trigrams", 1, 4096, false, true},
      {"4096 mask entries over fewer trigrams", 2, 2048, true, true},
      {"4095 mask entries", 3, 1365, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveIndex live;
    PathSet persisted;
    for (std::uint32_t f = 0; f < c.files; ++f) {
      const std::string path = "f" + std::to_string(f);
      const std::vector<std::uint32_t> trigrams = many_trigrams(c.trigrams_per_file);
      if (c.with_masks) {
        TrigramMaskTable table;
        for (const std::uint32_t t : trigrams) table[t] = {1, 1};
        live.commit_upsert(path, std::move(table));
      } else {
        live.upsert_file_with_trigrams(path, trigrams);
      }
      persisted.insert(path);
    }
    // Both counters are raised before the drop returns, so the differences can be read at once
    // without waiting for the detached thread to finish freeing.
    const std::uint64_t before = LiveIndex::background_releases();
    const std::uint64_t inline_before = LiveIndex::inline_large_releases();
    ASSERT_TRUE(live.try_drop_all_persisted(persisted));
    // A machine out of tasks may refuse the thread; the overlay is then freed in place, and
    // what is checked is that it was sent to be freed in the background.
    const std::uint64_t sent = LiveIndex::background_releases() - before +
                               LiveIndex::inline_large_releases() - inline_before;
    EXPECT_EQ(sent, c.background ? 1U : 0U);
    EXPECT_EQ(live.num_trigrams(), 0U);
  }
}

// Where no thread can be started (a user at its limit of tasks), a large overlay is freed by
// the caller, once, and the overlay is empty as after any drop.
TEST(LiveIndex, ALargeOverlayNoThreadCanTakeIsFreedInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a user's limit of tasks is set here by dropping root";
  // User ids and limits hold for the whole process, so they are changed in a child that is thrown
  // away. A failed gtest check there would not reach the parent, which is why the child reports
  // only through its exit status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit one_task{1, 1};
    // The group goes first, because a process that has given up root may no longer change it. Root
    // has to go as well, since Linux does not hold a privileged user to RLIMIT_NPROC. With a limit
    // of one task, the child itself uses up the allowance.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &one_task) != 0) {
      ::_exit(2);
    }
    LiveIndex live;
    live.upsert_file_with_trigrams("f", many_trigrams(LiveIndex::kBackgroundReleaseThreshold));
    const std::uint64_t background = LiveIndex::background_releases();
    const std::uint64_t in_place = LiveIndex::inline_large_releases();
    const bool dropped = live.try_drop_all_persisted(PathSet{"f"});
    // The drop still succeeds after the thread has been refused. An unchanged background counter
    // and an in-place counter higher by exactly one show that the caller kept ownership and freed
    // the contents.
    const bool freed_in_place = LiveIndex::background_releases() == background &&
                                LiveIndex::inline_large_releases() == in_place + 1;
    ::_exit(dropped && freed_in_place && live.num_trigrams() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A crash while freeing, such as a double free, would end the child by a signal and fail here,
  // before the exit status is looked at.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: privileges or the limit could not be set";
}

TEST(LiveIndex, HasDescendantPath) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    const char* dir;
    bool expected;
  };
  const Case cases[] = {
      {"file below the directory", {"src/a.rs"}, "src", true},
      {"sibling with a longer name", {"src.rs"}, "src", false},
      {"the directory name alone", {"src"}, "src", false},
      {"name sharing a prefix", {"srcx/a.rs"}, "src", false},
      {"nested directory", {"a/b/c"}, "a/b", true},
      {"empty dir, some path", {"x"}, "", true},
      {"empty dir, empty overlay", {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveIndex live;
    // An empty mask table is enough, because the answer depends on paths alone; such a file has an
    // id and a path but no postings.
    for (const std::string& path : c.paths) live.commit_upsert(path, TrigramMaskTable{});
    EXPECT_EQ(live.has_descendant_path(c.dir), c.expected);
  }
}

TEST(LiveIndex, SnapshotNumbersPathsInIdOrder) {
  LiveIndex live;
  // Ids of counters 0..5; only 2 (a) and 5 (b) survive.
  for (const char* path : {"x0", "x1", "a", "x3", "x4", "b"}) {
    // The "x" files contain only zzz, while "a" and "b" become "abca" and "abcb", sharing abc and
    // differing in their second trigram.
    const std::string text = std::string(path)[0] == 'x' ? "zzz" : "abc" + std::string(path);
    live.commit_upsert(path, LiveIndex::compute_trigram_masks(text));
  }
  for (const char* path : {"x0", "x1", "x3", "x4"}) live.delete_file(path);
  ASSERT_EQ(live.file_id_for_path("b"), kBit | 5);

  const OverlaySnapshot snapshot = live.snapshot_for_disk();
  EXPECT_THAT(snapshot.paths, ElementsAre("a", "b"));
  ASSERT_TRUE(snapshot.postings.contains(tri("abc")));
  // Overlay ids 2 and 5 become the dense positions 0 and 1 in the path list; the gaps left by
  // deleted files do not show.
  EXPECT_THAT(snapshot.postings.at(tri("abc")), ElementsAre(0U, 1U));
  EXPECT_THAT(snapshot.postings.at(tri("bca")), ElementsAre(0U));  // "abca"
  EXPECT_THAT(snapshot.postings.at(tri("bcb")), ElementsAre(1U));  // "abcb"
  EXPECT_FALSE(snapshot.postings.contains(tri("zzz")));

  // A map without a's id skips it; positions are those of the map's own list.
  const OverlaySnapshot remapped = live.remap_snapshot({{kBit | 5, "b"}, {kBit | 9, "ghost"}});
  EXPECT_THAT(remapped.paths, ElementsAre("b", "ghost"));
  EXPECT_THAT(remapped.postings.at(tri("abc")), ElementsAre(0U));
  EXPECT_FALSE(remapped.postings.contains(tri("bca")));

  const OverlaySnapshot empty = LiveIndex().snapshot_for_disk();
  EXPECT_THAT(empty.paths, IsEmpty());
  EXPECT_THAT(empty.postings, IsEmpty());
}

TEST(LiveIndex, ShrinkToFitKeepsContents) {
  LiveIndex live;
  for (int i = 0; i < 50; ++i) {
    live.commit_upsert("f" + std::to_string(i), LiveIndex::compute_trigram_masks("abcdef"));
  }
  std::vector<std::string> drop;
  for (int i = 0; i < 49; ++i) drop.push_back("f" + std::to_string(i));
  // Each of the four shared lists shrinks from 50 postings to one, which leaves spare capacity to
  // give back. The survivor must still be found by path and by trigram after the maps are
  // rehashed.
  live.batch_remove_overlay_entries(drop);
  live.shrink_to_fit();
  EXPECT_THAT(live.overlay_paths(), UnorderedElementsAre("f49"));
  EXPECT_THAT(ids_of(live.lookup_trigram_with_masks(tri("cde"))), ElementsAre(kBit | 49));
}

TEST(LiveIndex, MoveKeepsTheIdCounter) {
  LiveIndex live;
  live.commit_upsert("a", LiveIndex::compute_trigram_masks("abc"));
  LiveIndex moved(std::move(live));
  moved.commit_upsert("b", LiveIndex::compute_trigram_masks("abc"));
  EXPECT_EQ(moved.file_id_for_path("b"), kBit | 1);
  // One entry came over with "a" and one was added with "b", so the mask count has to travel with
  // the postings.
  EXPECT_EQ(moved.num_mask_entries(), 2U);
}

}  // namespace
}  // namespace zorvid_core
