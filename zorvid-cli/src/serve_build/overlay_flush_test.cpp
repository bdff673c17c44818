#include "serve_build/overlay_flush.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "index/evidence.h"
#include "index/meta.h"
#include "serve_publish/serve_test_util.h"

namespace zorvid::serve {
namespace {

using ::testing::HasSubstr;

const testing::Tree kTree = {{"a.txt", "alpha apple\n"}, {"b.txt", "beta banana\n"}};

class Flush : public testing::ServerFixture {
 protected:
  void add(const std::string& path, const std::string& text) {
    auto index = state_->index.write();
    index->overlay().commit_upsert(path, zorvid_core::LiveIndex::compute_trigram_masks(text));
  }
  // flush_append_only_overlay_locked, returning its answer and what it printed.
  std::pair<bool, std::string> flush(bool complete, const zorvid_core::FileEvidence* evidence) {
    ::testing::internal::CaptureStderr();
    const bool published =
        flush_append_only_overlay_locked(*state_, index_dir_, complete, evidence);
    return {published, ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(Flush, NothingToFlushWritesNothing) {
  start(kTree);
  const auto before = testing::dir_files(index_dir_);
  const auto [published, printed] = flush(false, nullptr);
  EXPECT_FALSE(published);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(testing::dir_files(index_dir_), before);
  EXPECT_FALSE(fs::exists(index_dir_ / kFlushStaging));
}

// The final flush of a build: the overlay's files appended after the reader's, the evidence and
// the visibility published with them, the overlay pruned of what is now on disk.
TEST_F(Flush, FinalFlushPublishesReaderPlusOverlayWithEvidence) {
  start(kTree);
  add("c.txt", "gamma needle\n");
  zorvid_core::FileEvidence evidence;
  evidence.insert("c.txt", zorvid_core::FileStamp{7, 13}, std::nullopt);
  *state_->visibility.write() =
      zorvid_core::PathVisibility(zorvid_core::PathVisibility::Map{{".hidden", true}});
  const auto [published, printed] = flush(true, &evidence);
  ASSERT_TRUE(published) << printed;
  EXPECT_THAT(printed, HasSubstr("[trace] flush: reader reopened (3 files, "));
  EXPECT_THAT(printed, HasSubstr("[trace] append-only flush: 3 files on disk (complete=true) in "));
  auto reader = state_->index.read()->reader();
  EXPECT_EQ(reader->num_files(), 3u);
  EXPECT_EQ(reader->path(2), "c.txt");
  EXPECT_TRUE(reader->validate_lookup());
  EXPECT_EQ(state_->index.read()->overlay().num_files(), 0u);
  auto stored = zorvid_core::read_file_evidence(index_dir_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->stamps.at("c.txt"), (zorvid_core::FileStamp{7, 13}));
  auto meta = zorvid_core::IndexMeta::load(index_dir_);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->complete);
  EXPECT_TRUE(meta->hidden_complete);
  EXPECT_EQ(meta->visibility, *state_->visibility.read());
  EXPECT_EQ(meta->file_table_id, reader->file_table_id());
  // A search through the new reader finds the appended file's content.
  auto result = state_->index.read()->execute_query_with_masks(
      zorvid_core::build_literal_plan("needle", false));
  ASSERT_EQ(result.ids.size(), 1u);
  EXPECT_EQ(result.reader->path(result.ids[0]), "c.txt");
}

// A flush made because memory ran short: incomplete, and without evidence, so the directory
// has no "filestamps.json" until the final flush.
TEST_F(Flush, MemoryCapFlushIsIncompleteAndLeavesNoEvidence) {
  start(kTree);
  ASSERT_TRUE(fs::exists(index_dir_ / "filestamps.json"));
  add("c.txt", "gamma\n");
  add("d.txt", "delta\n");
  const auto [published, printed] = flush(false, nullptr);
  ASSERT_TRUE(published) << printed;
  EXPECT_THAT(printed, HasSubstr("[trace] append-only flush: 4 files on disk (complete=false)"));
  EXPECT_FALSE(fs::exists(index_dir_ / "filestamps.json"));
  auto meta = zorvid_core::IndexMeta::load(index_dir_);
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->complete);
  EXPECT_FALSE(meta->hidden_complete);

  // An empty overlay with `complete` set still publishes the reader's files, now complete.
  const auto [again, lines] = flush(true, nullptr);
  ASSERT_TRUE(again) << lines;
  EXPECT_THAT(lines, HasSubstr("4 files on disk (complete=true)"));
  meta = zorvid_core::IndexMeta::load(index_dir_);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->complete);
}

// A staged generation that cannot be written leaves the overlay and the index as they were.
TEST_F(Flush, WriteFailureKeepsTheOverlay) {
  start(kTree);
  add("c.txt", "gamma\n");
  const auto before = testing::dir_files(index_dir_);
  fs::create_directories(index_dir_ / kFlushStaging);
  // A staging path that cannot be created: its parent is a file.
  const fs::path blocked = base_ / "blocked";
  std::ofstream(blocked) << "x";
  ::testing::internal::CaptureStderr();
  const bool published = flush_append_only_overlay_locked(*state_, blocked, true, nullptr);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(published);
  EXPECT_THAT(printed, HasSubstr("[trace] warning: append-only flush write failed: "));
  EXPECT_EQ(state_->index.read()->overlay().num_files(), 1u);
  EXPECT_EQ(testing::dir_files(index_dir_), before);
}

}  // namespace
}  // namespace zorvid::serve
