#include "serve_publish/filename_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "index/meta.h"
#include "index/path_index.h"
#include "serve_publish/serve_test_util.h"

namespace zorvid::serve {
namespace {

const testing::Tree kTree = {{"a.txt", "alpha\n"}, {"src/b.txt", "beta\n"}};

class FilenameIndex : public testing::ServerFixture {
 protected:
  ino_t inode(const std::string& name) const {
    struct stat st {};
    return ::stat((index_dir_ / name).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  zorvid_core::FilenameIndex published() const {
    auto read = zorvid_core::read_filename_index(index_dir_);
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : zorvid_core::FilenameIndex{};
  }
};

// Indexed paths are never filename-only; the published list is sorted by bytes and carries the
// identity of the live file table (no upgrade staged, so "files.bin" is not replaced).
TEST_F(FilenameIndex, RefreshPublishesTheNamesTheIndexLacks) {
  start(kTree);
  const ino_t files_bin = inode("files.bin");
  const zorvid_core::PathVisibility visibility(zorvid_core::PathVisibility::Map{{".git", true}});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(refresh_filename_index(
      *state_, index_dir_, {"z.png", "a.txt", "B.o", "src/b.txt", "src/c.bin"}, visibility));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto index = published();
  EXPECT_EQ(index.extra_paths, (std::vector<std::string>{"B.o", "src/c.bin", "z.png"}));
  ASSERT_TRUE(index.visibility);
  auto live_id = zorvid_core::read_file_table_id(index_dir_);
  ASSERT_TRUE(live_id);
  EXPECT_EQ(index.visibility->file_table_id, *live_id);
  EXPECT_EQ(index.visibility->paths, visibility);
  EXPECT_TRUE(index.visibility->hidden_complete);
  EXPECT_EQ(inode("files.bin"), files_bin);
  auto meta = zorvid_core::IndexMeta::load(index_dir_);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->file_table_id, *live_id);
  EXPECT_EQ(meta->visibility, visibility);
  EXPECT_TRUE(meta->hidden_complete);
  EXPECT_FALSE(state_->filename_index_dirty.load());
  EXPECT_TRUE(state_->filename_index_ready.load());
  EXPECT_FALSE(fs::exists(index_dir_ / kFilenameIndexStaging));

  // The same walk again changes nothing and publishes nothing.
  const ino_t extra = inode("files-extra.bin");
  EXPECT_TRUE(refresh_filename_index(
      *state_, index_dir_, {"z.png", "a.txt", "B.o", "src/b.txt", "src/c.bin"}, visibility));
  EXPECT_EQ(inode("files-extra.bin"), extra);

  // A memoized read failure makes hidden coverage incomplete, which is persisted too.
  state_->read_failures.write()->emplace("src/x.txt", std::nullopt);
  EXPECT_TRUE(refresh_filename_index(
      *state_, index_dir_, {"z.png", "a.txt", "B.o", "src/b.txt", "src/c.bin"}, visibility));
  EXPECT_NE(inode("files-extra.bin"), extra);
  EXPECT_FALSE(state_->hidden_complete.load());
  EXPECT_FALSE(published().visibility->hidden_complete);
}

// Keeping the flag: an index whose metadata is incomplete is stored as not hidden-complete,
// whatever the server's flag says.
TEST_F(FilenameIndex, KeepFollowsTheStoredCompleteness) {
  start(kTree);
  auto meta = zorvid_core::IndexMeta::load(index_dir_);
  ASSERT_TRUE(meta);
  meta->complete = false;
  ASSERT_TRUE(meta->save(index_dir_));
  state_->hidden_complete.store(true);
  EXPECT_TRUE(persist_filename_discovery(*state_, index_dir_, HiddenCompleteRequest::Keep));
  EXPECT_FALSE(state_->hidden_complete.load());
  meta = zorvid_core::IndexMeta::load(index_dir_);
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->complete);
  EXPECT_FALSE(meta->hidden_complete);
}

// Without "meta.json" nothing is staged, the published files stay and the index stays dirty.
TEST_F(FilenameIndex, StagingFailureLeavesTheIndexDirty) {
  start(kTree);
  fs::remove(index_dir_ / "meta.json");
  const ino_t extra = inode("files-extra.bin");
  ASSERT_TRUE(replace_filename_extra_paths(*state_, {"z.png"}, {}));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(persist_filename_discovery(*state_, index_dir_, HiddenCompleteRequest::True));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                "[trace] warning: could not stage filename visibility: index not found at ", 0),
            0u);
  EXPECT_TRUE(state_->filename_index_dirty.load());
  EXPECT_EQ(inode("files-extra.bin"), extra);
  EXPECT_FALSE(fs::exists(index_dir_ / kFilenameIndexStaging));
}

}  // namespace
}  // namespace zorvid::serve
