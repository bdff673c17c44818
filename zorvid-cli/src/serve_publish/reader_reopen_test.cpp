/*
 * Checks the replacement of an index by an empty one and the opening of a published index under a
 * required file count. Set-up writes a temporary tree of two small text files but no index, so a
 * test that needs one calls build() before it opens anything. The results are then read from the
 * files on disk, from captured stderr or from a ServerState built over the opened index.
 */
#include "serve_publish/reader_reopen.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <string>

#include "index/builder.h"
#include "index/meta.h"
#include "serve_state/lru_map.h"

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;

class Reopen : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(::testing::TempDir()) / (std::string("reopen.") + t->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "src");
    std::ofstream(root_ / "src/a.txt") << "hello world\n";
    std::ofstream(root_ / "b.txt") << "another file\n";
    // fs::canonical fails on a path that does not exist, so it runs after the directories are
    // made. index_dir_ is derived afterwards so that both paths share the resolved spelling.
    root_ = fs::canonical(root_);
    index_dir_ = root_ / ".zorvid";
  }
  void TearDown() override { fs::remove_all(root_); }
  // A failed ASSERT leaves only this helper: the failure is recorded, and the calling test goes on
  // to its next statement.
  void build() {
    zorvid_core::BuildOptions options;
    auto built = zorvid_core::build_index_with_options(root_, index_dir_, options);
    ASSERT_TRUE(built) << built.error().display();
  }
  fs::path root_;
  fs::path index_dir_;
};

// A reader of the old generation may still map its files: the empty index must be written to
// new files, leaving the mapped bytes intact.
TEST_F(Reopen, EmptyIndexNeverWritesThroughAMappedFile) {
  build();
  auto old = zorvid_core::IndexReader::open(index_dir_);
  ASSERT_TRUE(old) << old.error().display();
  ASSERT_GT(old->num_entries(), 0u);
  // The bytes are copied out, so the later comparison sets the mapping against a snapshot and not
  // against itself.
  const std::vector<std::uint8_t> before(old->index_bytes().begin(), old->index_bytes().end());
  ASSERT_TRUE(create_empty_index(index_dir_));
  EXPECT_EQ(std::vector<std::uint8_t>(old->index_bytes().begin(), old->index_bytes().end()),
            before);
  EXPECT_EQ(old->path(0).has_value(), true);
  EXPECT_EQ(fs::file_size(index_dir_ / "index.bin"), 0u);
  EXPECT_FALSE(fs::exists(index_dir_ / "files-extra.bin"));
  EXPECT_FALSE(fs::exists(index_dir_ / "filestamps.json"));
  auto meta = zorvid_core::IndexMeta::load(index_dir_);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_FALSE(meta->complete);
  EXPECT_EQ(meta->num_files, 0u);
  // An index.bin of zero bytes must still open as a valid index without files, not as an error.
  auto fresh = zorvid_core::IndexReader::open(index_dir_);
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(fresh->num_files(), 0u);
}

TEST_F(Reopen, AcceptsAValidReaderAndRefusesFewerFilesAtOnce) {
  build();
  auto accepted = open_published_reader(index_dir_, 2, std::chrono::milliseconds(1));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->num_files, 2u);
  EXPECT_GT(accepted->num_entries, 0u);
  ::testing::internal::CaptureStderr();
  // The tree has two files, so asking for three is one too many. The exact match of stderr below
  // also proves that no attempt was reported as failed and retried.
  EXPECT_FALSE(open_published_reader(index_dir_, 3, std::chrono::milliseconds(1)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[trace] warning: reader has 2 files (expected 3), keeping live overlay as fallback\n");
}

TEST_F(Reopen, FiveFailedAttemptsGiveUp) {
  fs::create_directories(index_dir_);  // no index files at all
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  // An expected count of 0 rules out a refusal for too few files, which leaves the failed open as
  // the only cause.
  EXPECT_FALSE(open_published_reader(index_dir_, 0, std::chrono::milliseconds(5)));
  const auto slept = std::chrono::steady_clock::now() - start;
  const std::string printed = ::testing::internal::GetCapturedStderr();
  for (int attempt = 1; attempt <= 5; ++attempt) {
    EXPECT_NE(printed.find("reader open failed (attempt " + std::to_string(attempt) + "/5)"),
              std::string::npos)
        << printed;
  }
  EXPECT_NE(printed.find("[trace] warning: failed to validate reader after 5 attempts, keeping "
                         "the previous reader\n"),
            std::string::npos);
  // Five attempts have four waits between them, here 5, 10, 15 and 20 ms. Only a lower bound is
  // checked, because a sleep may last longer than asked.
  EXPECT_GE(slept, std::chrono::milliseconds(50));  // 5 × (1 + 2 + 3 + 4)
}

TEST_F(Reopen, ResetEmptiesTheIndexAndMovesTheCacheGenerationOn) {
  build();
  auto opened = zorvid_core::HybridIndex::open(index_dir_, root_);
  ASSERT_TRUE(opened) << opened.error().display();
  ServeOptions options;
  options.no_watch = true;
  StartupDiscovery discovery;
  // These values start out set, so that the checks after the reset can tell a cleared value from
  // one that was never filled.
  discovery.extra_paths = {"bin.dat"};
  discovery.filename_index_ready = true;
  discovery.hidden_complete = true;
  ServerState state(options, root_, index_dir_, std::chrono::steady_clock::now(),
                    std::move(*opened), std::move(discovery), {}, false);
  {
    // The block ends the write guard before the reset, which must change the same cache and would
    // otherwise wait for this thread's own lock.
    auto cache = state.content_cache.write();
    cache->entries.insert("src/a.txt", std::make_shared<DecodedFile>());
    cache->total_bytes = 10;
  }
  ASSERT_EQ(state.index.read()->num_files(), 2u);
  reset_to_empty_index(state);
  EXPECT_EQ(state.index.read()->num_files(), 0u);
  EXPECT_TRUE(state.extra_paths.read()->empty());
  EXPECT_EQ(state.content_cache.read()->entries.size(), 0u);
  EXPECT_EQ(state.content_cache.read()->total_bytes, 0u);
  EXPECT_EQ(state.content_cache_generation.load(), 1u);
  EXPECT_FALSE(state.filename_index_ready.load());
  EXPECT_FALSE(state.hidden_complete.load());
}

}  // namespace
}  // namespace zorvid::serve
