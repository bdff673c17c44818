#include "serve_reconcile/auto_save.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "index/meta.h"
#include "index/path_index.h"
#include "index/query.h"
#include "index/reader.h"
#include "serve_publish/serve_test_util.h"
#include "serve_reconcile/reindex.h"

namespace zorvid::serve {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

const testing::Tree kTree = {{"a.txt", "alpha apple\n"}, {"b.txt", "beta banana\n"}};

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(AutoSaveDue, Table) {
  struct Row {
    std::uint32_t mutations;
    std::uint32_t threshold;
    bool forced;
    seconds since_last;
    bool due;
  };
  const Row rows[] = {
      {0, 5000, false, seconds(100000), false},  // nothing to save, however long ago
      {1, 5000, false, seconds(599), false},     // one change waits for 10 minutes
      {1, 5000, false, seconds(600), true},     {4999, 5000, false, seconds(0), false},
      {5000, 5000, false, seconds(0), true},  // the threshold saves at once
      {0, 5000, true, seconds(0), true},      // a dirty filename index is always saved
  };
  for (const Row& row : rows) {
    EXPECT_EQ(auto_save_due(row.mutations, row.threshold, row.forced, row.since_last), row.due)
        << row.mutations << "/" << row.threshold << " forced=" << row.forced << " after "
        << row.since_last.count() << "s";
  }
}

class AutoSave : public testing::ServerFixture {
 protected:
  void start_with_threshold(std::uint32_t threshold) {
    ServeOptions options = no_watch();
    options.auto_save_mutations = threshold;
    start(kTree, options);
  }
  // Edits the file on disk and reindexes it into the overlay, as a watched change does.
  void edit(const std::string& rel, const std::string& text) {
    testing::write_tree(root_, {{rel, text}});
    ::testing::internal::CaptureStderr();
    reindex_file(*state_, root_ / rel, rel, true);
    ::testing::internal::GetCapturedStderr();
  }
  // Brings the tree on disk from `from` to `to` and tells the server of each change, as the
  // watcher does: a written file is reindexed, a removed one dropped.
  void apply(const testing::Tree& from, const testing::Tree& to) {
    ::testing::internal::CaptureStderr();
    for (const auto& [rel, text] : to) {
      const auto old = from.find(rel);
      if (old != from.end() && old->second == text) continue;
      testing::write_tree(root_, {{rel, text}});
      reindex_file(*state_, root_ / rel, rel, true);
    }
    for (const auto& [rel, text] : from) {
      if (to.contains(rel)) continue;
      fs::remove(root_ / rel);
      drop_indexed_file(*state_, rel, "removed");
    }
    ::testing::internal::GetCapturedStderr();
  }
  std::pair<AutoSaveCycle, std::string> cycle(Clock::time_point& last_save) {
    ::testing::internal::CaptureStderr();
    const AutoSaveCycle result = auto_save_cycle(*state_, last_save);
    return {result, ::testing::internal::GetCapturedStderr()};
  }
};

// Edits past the threshold are saved into a new generation: new files on disk that a reader
// opened afresh answers from, and an empty overlay.
TEST_F(AutoSave, EditsPastTheThresholdArePublished) {
  start_with_threshold(2);
  const ino_t index_inode = inode_of(index_dir_ / "index.bin");
  const ino_t files_inode = inode_of(index_dir_ / "files.bin");
  edit("a.txt", "alpha needle\n");
  Clock::time_point last_save = Clock::now();
  // One change below the threshold, saved only 10 minutes after the last save.
  auto [waited, quiet] = cycle(last_save);
  EXPECT_EQ(waited, AutoSaveCycle::Skipped);
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(inode_of(index_dir_ / "index.bin"), index_inode);

  edit("c.txt", "gamma needle\n");
  const auto before = last_save;
  auto [saved, printed] = cycle(last_save);
  ASSERT_EQ(saved, AutoSaveCycle::Saved) << printed;
  EXPECT_THAT(printed, HasSubstr("[trace] auto-save: 2 content mutations, filename index "
                                 "dirty=false, saving...\n"));
  EXPECT_THAT(printed, HasSubstr("[trace] auto-save complete in "));
  EXPECT_GT(last_save, before);
  EXPECT_NE(inode_of(index_dir_ / "index.bin"), index_inode);
  EXPECT_NE(inode_of(index_dir_ / "files.bin"), files_inode);
  auto fresh = zorvid_core::IndexReader::open(index_dir_);
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_THAT(fresh->paths(), UnorderedElementsAre("a.txt", "b.txt", "c.txt"));
  auto index = state_->index.read();
  EXPECT_EQ(index->overlay().num_files(), 0u);
  EXPECT_EQ(index->overlay().mutation_count(), 0u);
  auto result = index->execute_query_with_masks(zorvid_core::build_literal_plan("needle", false));
  EXPECT_EQ(result.ids.size(), 2u);
}

// A dirty filename index with an empty overlay: only the filename index is written.
TEST_F(AutoSave, ForcedSaveWritesOnlyTheFilenameIndex) {
  start_with_threshold(5000);
  state_->filename_index_ready.store(true);
  state_->filename_index_dirty.store(true);
  *state_->extra_paths.write() = {"blob.bin"};
  const ino_t index_inode = inode_of(index_dir_ / "index.bin");
  Clock::time_point last_save = Clock::now();
  auto [saved, printed] = cycle(last_save);
  ASSERT_EQ(saved, AutoSaveCycle::Saved) << printed;
  EXPECT_THAT(printed, HasSubstr("[trace] auto-save: 0 content mutations, filename index "
                                 "dirty=true, saving...\n"));
  EXPECT_EQ(inode_of(index_dir_ / "index.bin"), index_inode);
  EXPECT_FALSE(state_->filename_index_dirty.load());
  auto extra = zorvid_core::read_extra_paths(index_dir_);
  ASSERT_TRUE(extra && *extra);
  EXPECT_EQ(**extra, std::vector<std::string>{"blob.bin"});
}

// No save while a build or another merge runs, whatever is owed.
TEST_F(AutoSave, BusyServerIsNotSaved) {
  start_with_threshold(1);
  edit("a.txt", "alpha needle\n");
  for (std::atomic<bool>* flag : {&state_->indexing, &state_->merge_running}) {
    flag->store(true);
    Clock::time_point last_save = Clock::now();
    auto [result, printed] = cycle(last_save);
    EXPECT_EQ(result, AutoSaveCycle::Skipped);
    EXPECT_EQ(printed, "");
    flag->store(false);
  }
  EXPECT_EQ(state_->index.read()->overlay().num_files(), 1u);
}

// A tree walked through a generated history, as a watched checkout changes it: each round edits
// four files, adds one, deletes one and renames one, and every fourth round goes back to the
// first tree (a jump), each change reindexed or dropped as the watcher does, then saved. After
// every save the server holds what it held after the first: an empty overlay, no bytes of
// earlier versions in the recent-reindex cache, and a published index and evidence of exactly
// the files of the tree.
TEST_F(AutoSave, MemoryAfterEverySaveOfALongHistoryStaysAtTheFirstSavesLevel) {
  testing::Tree base;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "src/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".c";
    base[name] = "int f" + std::to_string(i) + "_base = " + std::to_string(i * 7) + ";\n";
  }
  start(base, [] {
    ServeOptions options = no_watch();
    options.auto_save_mutations = 1;
    return options;
  }());
  testing::Tree tree = base;
  Clock::time_point last_save = Clock::now();
  for (std::size_t round = 1; round <= 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::Tree next = tree;
    if (round % 4 == 0) {
      next = base;
    } else {
      std::vector<std::string> paths;
      for (const auto& [path, text] : next) paths.push_back(path);
      const std::string tag = "_r" + std::to_string(round);
      for (std::size_t i = 0; i < 4; ++i) {
        next[paths[(round * 5 + i) % paths.size()]] +=
            "int edited" + tag + "_" + std::to_string(i) + ";\n";
      }
      next["src/new" + tag + ".c"] = "int added" + tag + ";\n";
      next.erase(paths[(round * 5 + 4) % paths.size()]);
      const std::string moved = paths[(round * 5 + 5) % paths.size()];
      next[moved + tag] = next[moved];
      next.erase(moved);
    }
    apply(tree, next);
    tree = next;

    auto [saved, printed] = cycle(last_save);
    ASSERT_EQ(saved, AutoSaveCycle::Saved) << printed;
    {
      auto index = state_->index.read();
      const zorvid_core::LiveIndex& overlay = index->overlay();
      EXPECT_EQ(overlay.num_files(), 0u);
      EXPECT_EQ(overlay.num_tombstones(), 0u);
      EXPECT_EQ(overlay.num_trigrams(), 0u);
      EXPECT_EQ(overlay.num_mask_entries(), 0u);
    }
    {
      auto recent = state_->recent_reindex.lock();
      EXPECT_EQ(recent->entries.size(), 0u);
      EXPECT_EQ(recent->total_bytes, 0u);
    }
    std::vector<std::string> indexed = reader_paths();
    std::sort(indexed.begin(), indexed.end());
    std::vector<std::string> on_disk;
    for (const auto& [path, text] : tree) on_disk.push_back(path);
    EXPECT_EQ(indexed, on_disk);
    EXPECT_EQ(state_->evidence.read()->stamps.size(), tree.size());
  }
}

}  // namespace
}  // namespace zorvid::serve
