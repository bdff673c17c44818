#include "serve_reconcile/stream_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "index/builder.h"
#include "index/evidence.h"
#include "index/path_index.h"
#include "index/query.h"
#include "index/reader.h"
#include "serve_publish/publication.h"
#include "serve_publish/serve_test_util.h"

namespace zorvid::serve {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

const testing::Tree kTree = {
    {"a.txt", "alpha apple\n"}, {"b.txt", "beta banana\n"}, {"c.txt", "gamma needle\n"}};

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class StreamMerge : public testing::ServerFixture {
 protected:
  void TearDown() override {
    set_publication_fault_hook({});
    testing::ServerFixture::TearDown();
  }

  // The evidence of the files as they are now: the published evidence with a fresh stamp for
  // each of `touched` that exists and none for each that does not.
  zorvid_core::FileEvidence evidence_now(const std::vector<std::string>& touched) {
    zorvid_core::FileEvidence evidence = *state_->evidence.read();
    for (const std::string& rel : touched) {
      evidence.remove(rel);
      std::error_code ec;
      if (!fs::exists(root_ / rel, ec)) continue;
      const auto size = fs::file_size(root_ / rel);
      evidence.stamps.emplace(rel, zorvid_core::FileStamp{1, size});
    }
    return evidence;
  }

  std::pair<bool, std::string> merge(const std::vector<std::string>& changed,
                                     const std::vector<std::string>& added,
                                     const std::vector<std::string>& deleted,
                                     zorvid_core::FileEvidence evidence,
                                     const StaleMergeRequest& request) {
    ::testing::internal::CaptureStderr();
    const bool published =
        stream_merge_stale_changes(*state_, changed, added, deleted, std::move(evidence), request);
    return {published, ::testing::internal::GetCapturedStderr()};
  }

  std::vector<std::string> matching(const std::string& literal) {
    auto result = state_->index.read()->execute_query_with_masks(
        zorvid_core::build_literal_plan(literal, false));
    std::vector<std::string> paths;
    for (std::uint32_t id : result.ids) {
      auto path = state_->index.read()->resolve_path(id, *result.reader);
      if (path) paths.push_back(*path);
    }
    return paths;
  }

  static StaleMergeRequest stale_check(const zorvid_core::PathSet* failures = nullptr) {
    StaleMergeRequest request;
    request.label = "stale check";
    request.unchanged_failures = failures;
    request.include_unstamped = true;
    return request;
  }
};

// An edit, a new file and a removal end up in a new generation on disk: new files (new
// inodes), the files read from disk by a fresh reader, evidence that follows the tree, and no
// staging directory left behind.
TEST_F(StreamMerge, ChangesBecomeANewGenerationOnDisk) {
  start(kTree);
  const ino_t index_inode = inode_of(index_dir_ / "index.bin");
  const ino_t files_inode = inode_of(index_dir_ / "files.bin");
  testing::write_tree(root_, {{"a.txt", "alpha needle\n"}, {"d.txt", "delta needle\n"}});
  fs::remove(root_ / "c.txt");
  const auto [published, printed] = merge({"a.txt"}, {"d.txt"}, {"c.txt"},
                                          evidence_now({"a.txt", "c.txt", "d.txt"}), stale_check());
  ASSERT_TRUE(published) << printed;
  EXPECT_THAT(printed, HasSubstr("[trace] stale check: building a memory-bounded delta (1 changed, "
                                 "1 new, 1 deleted)...\n"));
  EXPECT_THAT(printed, HasSubstr("[trace] stale check: streamed 3 changes into the index in "));

  EXPECT_NE(inode_of(index_dir_ / "index.bin"), index_inode);
  EXPECT_NE(inode_of(index_dir_ / "files.bin"), files_inode);
  auto fresh = zorvid_core::IndexReader::open(index_dir_);
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_THAT(fresh->paths(), UnorderedElementsAre("b.txt", "a.txt", "d.txt"));
  EXPECT_THAT(matching("needle"), UnorderedElementsAre("a.txt", "d.txt"));
  EXPECT_THAT(matching("apple"), ::testing::IsEmpty());

  auto stored = zorvid_core::read_file_evidence(index_dir_);
  ASSERT_TRUE(stored) << stored.error().display();
  std::vector<std::string> stamped;
  for (const auto& [path, stamp] : stored->stamps) stamped.push_back(path);
  EXPECT_THAT(stamped, UnorderedElementsAre("a.txt", "b.txt", "d.txt"));
  // What the delta read carries its confirmed version and content identity.
  EXPECT_TRUE(stored->versions.contains("d.txt"));
  EXPECT_TRUE(stored->content_ids.contains("d.txt"));
  EXPECT_EQ(stored->stamps.at("d.txt").size, 13u);
  EXPECT_EQ(state_->evidence.read()->stamps.size(), 3u);
  EXPECT_FALSE(state_->merge_running.load());
  EXPECT_FALSE(fs::exists(index_dir_ / kStaleDeltaStaging));
  EXPECT_FALSE(fs::exists(index_dir_ / kStaleMergeStaging));
}

// The overlay is folded in whole: its files are read again from disk, its tombstones remove
// their paths, and the overlay is empty afterwards. An overlay of tombstones alone builds an
// empty delta.
TEST_F(StreamMerge, OverlayIsPersistedAndCleared) {
  struct Case {
    const char* name;
    bool upsert;
  };
  for (const Case& c : {Case{"tombstones only", false}, Case{"files and tombstones", true}}) {
    SCOPED_TRACE(c.name);
    start(kTree);
    testing::write_tree(root_, {{"e.txt", "epsilon needle\n"}});
    fs::remove(root_ / "b.txt");
    {
      auto index = state_->index.write();
      index->overlay().delete_file("b.txt");
      if (c.upsert) {
        index->overlay().commit_upsert(
            "e.txt", zorvid_core::LiveIndex::compute_trigram_masks("epsilon needle\n"));
      }
    }
    zorvid_core::FileEvidence evidence = evidence_now({"b.txt"});
    if (c.upsert) evidence.stamps.emplace("e.txt", zorvid_core::FileStamp{1, 15});
    const auto [published, printed] = merge({}, {}, {}, std::move(evidence), StaleMergeRequest{});
    ASSERT_TRUE(published) << printed;
    EXPECT_THAT(printed, HasSubstr("[trace] auto-save: building a memory-bounded delta (0 changed, "
                                   "0 new, 0 deleted)...\n"));
    std::vector<std::string> expected{"a.txt", "c.txt"};
    if (c.upsert) expected.push_back("e.txt");
    EXPECT_THAT(reader_paths(), UnorderedElementsAreArray(expected));
    {
      auto index = state_->index.read();
      EXPECT_EQ(index->overlay().num_files(), 0u);
      EXPECT_EQ(index->overlay().num_tombstones(), 0u);
      EXPECT_EQ(index->overlay().mutation_count(), 0u);
    }
    TearDown();
    SetUp();
  }
}

// A memoized failure that has not changed is neither read, removed nor taken out of the
// overlay; a file that is there but cannot be read keeps its entry and is memoized; an indexed
// file with no stamp (the walk did not see it) is removed.
TEST_F(StreamMerge, FailuresKeepTheirEntries) {
  start(kTree);
  {
    auto index = state_->index.write();
    index->overlay().commit_upsert(
        "a.txt", zorvid_core::LiveIndex::compute_trigram_masks("alpha overlay\n"));
  }
  zorvid_core::FileEvidence evidence = evidence_now({});
  evidence.remove("c.txt");  // not walked: removed from the index
  // Stamped by the walk, unreadable when read (as root, only the build's seam denies a read).
  zorvid_core::set_unreadable_for_tests(
      [](std::string_view path) { return path.ends_with("/b.txt"); });
  const zorvid_core::PathSet failures{"a.txt"};
  const auto [published, printed] =
      merge({"a.txt", "b.txt"}, {}, {}, std::move(evidence), stale_check(&failures));
  zorvid_core::set_unreadable_for_tests({});
  ASSERT_TRUE(published) << printed;
  EXPECT_THAT(printed, HasSubstr("[trace] 1 file(s) were unreadable during the delta build; "
                                 "preserving their current index entries and retrying after they "
                                 "change\n"));
  EXPECT_THAT(printed, HasSubstr("[trace] stale check: streamed 1 changes into the index in "));
  EXPECT_THAT(reader_paths(), UnorderedElementsAre("a.txt", "b.txt"));
  EXPECT_TRUE(state_->index.read()->overlay().has_path("a.txt"));
  EXPECT_THAT(matching("overlay"), ElementsAre("a.txt"));
  auto memo = state_->read_failures.read();
  ASSERT_TRUE(memo->contains("b.txt"));
  EXPECT_FALSE(memo->contains("a.txt"));
  EXPECT_FALSE(state_->evidence.read()->stamps.contains("b.txt"));
}

// Files the walk stamped and that are gone when the delta reads them (removed, with their
// directory, or with a link out of the tree in their place, which is not followed) are not in
// the tree: their entries go, nothing is memoized as a failure, the new generation's hidden-file
// coverage is complete and the filename-only set does not name them.
TEST_F(StreamMerge, FilesGoneBeforeTheReadLeaveTheIndex) {
  start({{"a.txt", "alpha apple\n"},
         {"b.txt", "beta banana\n"},
         {"tmp/c.txt", "gamma needle\n"},
         {"d.txt", "delta needle\n"}});
  testing::write_tree(root_, {{"a.txt", "alpha needle\n"}, {"e.txt", "epsilon\n"}});
  const std::vector<std::string> discovered{"a.txt", "b.txt", "tmp/c.txt", "d.txt", "e.txt"};
  zorvid_core::FileEvidence evidence = evidence_now({"a.txt", "b.txt", "tmp/c.txt", "e.txt"});
  // The walk stamped them; gone before the delta reads them.
  testing::write_tree(base_, {{"outside.txt", "needle outside the tree\n"}});
  fs::remove(root_ / "b.txt");
  fs::create_symlink(base_ / "outside.txt", root_ / "b.txt");
  fs::remove(root_ / "e.txt");
  fs::remove_all(root_ / "tmp");
  const zorvid_core::PathVisibility visibility;
  StaleMergeRequest request = stale_check();
  request.discovered = &discovered;
  request.visibility = &visibility;
  state_->hidden_complete.store(false);
  const auto [published, printed] =
      merge({"a.txt", "b.txt", "tmp/c.txt"}, {"e.txt"}, {}, std::move(evidence), request);
  ASSERT_TRUE(published) << printed;
  EXPECT_THAT(printed, HasSubstr("[trace] 3 file(s) were gone when the delta build read them; "
                                 "dropping their index entries\n"));
  EXPECT_THAT(printed, Not(HasSubstr("unreadable")));
  EXPECT_THAT(printed, Not(HasSubstr("skipping")));
  EXPECT_THAT(reader_paths(), UnorderedElementsAre("a.txt", "d.txt"));
  EXPECT_THAT(matching("needle"), UnorderedElementsAre("a.txt", "d.txt"));
  EXPECT_TRUE(state_->read_failures.read()->empty());
  EXPECT_TRUE(state_->hidden_complete.load());
  EXPECT_TRUE(state_->extra_paths.read()->empty());
  auto stored = zorvid_core::read_file_evidence(index_dir_);
  ASSERT_TRUE(stored) << stored.error().display();
  std::vector<std::string> stamped;
  for (const auto& [path, stamp] : stored->stamps) stamped.push_back(path);
  EXPECT_THAT(stamped, UnorderedElementsAre("a.txt", "d.txt"));
  auto extra = zorvid_core::read_filename_index(index_dir_);
  ASSERT_TRUE(extra && extra->has_value()) << printed;
  EXPECT_TRUE((*extra)->extra_paths.empty());
  EXPECT_TRUE((*extra)->visibility->hidden_complete);
}

// A publication that is rolled back keeps the old generation, the overlay and the evidence.
TEST_F(StreamMerge, RolledBackPublicationKeepsEverything) {
  start(kTree);
  testing::write_tree(root_, {{"d.txt", "delta needle\n"}});
  {
    auto index = state_->index.write();
    index->overlay().delete_file("b.txt");
  }
  const auto before = testing::dir_files(index_dir_);
  const std::size_t stamps_before = state_->evidence.read()->stamps.size();
  set_publication_fault_hook([](FsCall call, const fs::path& path, const fs::path&) {
    return call == FsCall::Rename && path.filename() == "files.bin" &&
                   path.parent_path().filename() == kStaleMergeStaging
               ? EIO
               : 0;
  });
  const auto [published, printed] =
      merge({}, {"d.txt"}, {}, evidence_now({"d.txt"}), stale_check());
  EXPECT_FALSE(published);
  EXPECT_THAT(printed, HasSubstr("[trace] warning: stale check delta could not be published; "
                                 "keeping the old index\n"));
  EXPECT_EQ(testing::dir_files(index_dir_), before);
  EXPECT_THAT(reader_paths(), UnorderedElementsAre("a.txt", "b.txt", "c.txt"));
  EXPECT_TRUE(state_->index.read()->overlay().is_deleted("b.txt"));
  EXPECT_EQ(state_->evidence.read()->stamps.size(), stamps_before);
  EXPECT_FALSE(state_->merge_running.load());
  EXPECT_FALSE(fs::exists(index_dir_ / kStaleMergeStaging));
}

// The filename-only set of the new generation: what the walk found less what the generation
// indexes, so a file that starts being indexed leaves it.
TEST_F(StreamMerge, FilenameOnlyPathsFollowTheNewGeneration) {
  start(kTree);
  *state_->extra_paths.write() = {"x.txt", "blob.bin"};
  testing::write_tree(root_, {{"x.txt", "now text needle\n"}});
  const std::vector<std::string> discovered{"a.txt", "b.txt", "c.txt", "x.txt", "blob.bin"};
  const zorvid_core::PathVisibility visibility;
  StaleMergeRequest request = stale_check();
  request.discovered = &discovered;
  request.visibility = &visibility;
  zorvid_core::FileEvidence evidence = evidence_now({"x.txt"});
  const auto [published, printed] = merge({}, {"x.txt"}, {}, std::move(evidence), request);
  ASSERT_TRUE(published) << printed;
  EXPECT_EQ(*state_->extra_paths.read(), (std::set<std::string>{"blob.bin"}));
  auto extra = zorvid_core::read_extra_paths(index_dir_);
  ASSERT_TRUE(extra && *extra) << printed;
  EXPECT_THAT(**extra, ElementsAre("blob.bin"));
  EXPECT_THAT(matching("needle"), UnorderedElementsAre("c.txt", "x.txt"));
}

}  // namespace
}  // namespace zorvid::serve
