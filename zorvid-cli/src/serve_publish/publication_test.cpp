#include "serve_publish/publication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "index/meta.h"
#include "index/path_index.h"
#include "serve_publish/serve_test_util.h"
#include "serve_state/recent_reindex.h"

namespace zorvid::serve {
namespace {

using testing::dir_files;
using testing::dir_names;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const testing::Tree kTreeA = {{"a.txt", "alpha apple\n"}, {"b.txt", "beta banana\n"}};
const testing::Tree kTreeB = {
    {"a.txt", "alpha avocado\n"}, {"c.txt", "gamma cherry\n"}, {"d/e.txt", "delta date\n"}};

// Fails the listed calls of one kind (counted from 1 over the whole test) with EIO.
class FaultPlan {
 public:
  FaultPlan(FsCall call, std::vector<int> failing) : call_(call), failing_(std::move(failing)) {
    set_publication_fault_hook([this](FsCall made, const fs::path&, const fs::path&) {
      if (made != call_) return 0;
      ++seen_;
      return std::find(failing_.begin(), failing_.end(), seen_) != failing_.end() ? EIO : 0;
    });
  }
  ~FaultPlan() { set_publication_fault_hook(nullptr); }
  int seen() const { return seen_; }

 private:
  FsCall call_;
  std::vector<int> failing_;
  int seen_ = 0;
};

class Publish : public testing::ServerFixture {
 protected:
  fs::path staging() const { return index_dir_ / ".flush-staging"; }
  PublishOutcome publish(std::uint64_t min_files = 0) {
    return publish_staged_index(*state_, index_dir_, staging(), min_files, {}, {}, std::nullopt);
  }
  // publish(), returning what it printed.
  std::string publish_printing(PublishOutcome expected, std::uint64_t min_files = 0) {
    ::testing::internal::CaptureStderr();
    const PublishOutcome outcome = publish(min_files);
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(expected)) << printed;
    return printed;
  }
  fs::path retired() const { return index_dir_ / ".retired"; }
};

// The moves of a publication of B over A, in order: the evidence into the backup, then for
// each of the six names its backup and its installation. A failure at any of them must leave
// the index directory byte for byte as it was, and the server on its old reader.
TEST_F(Publish, EveryFailedMoveRollsBackToTheExactPreviousDirectory) {
  start(kTreeA);
  const auto before = dir_files(index_dir_);
  ASSERT_TRUE(before.contains("filestamps.json"));
  ASSERT_TRUE(before.contains("files-extra.bin"));
  const std::vector<std::string> old_paths = reader_paths();
  // The evidence into the backup, then a backup and an install per name ("filestamps.json"
  // is backed up already): 1 + 2 * 6 - 1.
  const int kRenames = 12;
  for (int failing = 1; failing <= kRenames; ++failing) {
    SCOPED_TRACE("failing rename " + std::to_string(failing));
    stage(staging(), kTreeB);
    std::string printed;
    {
      FaultPlan plan(FsCall::Rename, {failing});
      printed = publish_printing(PublishOutcome::NotPublished);
      if (failing == kRenames) {
        EXPECT_GE(plan.seen(), kRenames);
      }
    }
    EXPECT_THAT(printed, StartsWith("[trace] warning: flush move failed: publish_file: rename("));
    EXPECT_THAT(printed,
                HasSubstr(") failed after 1 attempt(s): Input/output error (os error 5)\n"));
    EXPECT_THAT(printed, ::testing::Not(HasSubstr("rollback also failed")));
    EXPECT_EQ(dir_files(index_dir_), before);
    EXPECT_EQ(dir_names(retired()), std::vector<std::string>{}) << "backup and journal removed";
    EXPECT_TRUE(fs::exists(staging())) << "a failed move keeps the staging directory";
    EXPECT_EQ(reader_paths(), old_paths);
    fs::remove_all(staging());
  }
}

// The last install fails and so does putting back one backup: the backups that could not be
// restored stay in an unmarked generation, the journal names the move, and the recovery (as at
// the next start) puts the previous directory back exactly.
TEST_F(Publish, FailedRollbackKeepsBackupsUntilRecovery) {
  start(kTreeA);
  const auto before = dir_files(index_dir_);
  stage(staging(), kTreeB);
  std::string printed;
  {
    // The install of meta.json (the 12th rename) fails, then the rollback's first restore
    // (meta.json back, the 13th); the other restores go through.
    FaultPlan plan(FsCall::Rename, {12, 13});
    printed = publish_printing(PublishOutcome::BackupsKept);
  }
  const auto generations = dir_names(retired());
  ASSERT_EQ(generations.size(), 2u) << ::testing::PrintToString(generations);
  const fs::path kept = retired() / generations[0];
  EXPECT_THAT(generations[0], StartsWith("generation-"));
  EXPECT_THAT(generations[1], StartsWith("publishing-"));
  EXPECT_EQ(printed.find("[trace] preserving index publication backups in " + kept.string() + "\n"),
            0u)
      << printed;
  EXPECT_THAT(printed, HasSubstr("[trace] warning: flush move failed: publish_file: rename("));
  EXPECT_THAT(printed, HasSubstr("; rollback also failed: Input/output error (os error 5)\n"));
  EXPECT_EQ(dir_names(kept), std::vector<std::string>{"meta.json"});
  EXPECT_NE(dir_files(index_dir_), before);

  index_cleanup::cleanup_retired(index_dir_);
  EXPECT_TRUE(fs::exists(kept / "meta.json")) << "an unmarked generation is never deleted";

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(recover_interrupted_publications(index_dir_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[trace] recovered an interrupted index publication from " + kept.string() + "\n");
  EXPECT_EQ(dir_files(index_dir_), before);
  EXPECT_EQ(dir_names(retired()), std::vector<std::string>{});
}

// An installed file that cannot be deleted keeps its backup in the backup directory (it is not
// restored over the new file); every other backup is restored. The move is given up with the
// journal naming what is left, which the recovery puts back.
TEST_F(Publish, UndeletableInstalledFileKeepsItsBackup) {
  start(kTreeA);
  const auto before = dir_files(index_dir_);
  stage(staging(), kTreeB);
  auto move_or_error = [&] {
    FaultPlan plan(FsCall::Rename, {});
    return move_staged_files(staging(), index_dir_);
  }();
  ASSERT_TRUE(move_or_error);
  StagedFileMove move = std::move(*move_or_error);
  std::optional<IoFailure> error;
  {
    // The installed files are deleted last to first: meta.json, filestamps.json, files-extra.bin,
    // files.bin (the 4th), ...
    FaultPlan plan(FsCall::Unlink, {4});
    error = move.rollback();
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "Input/output error (os error 5)");
  EXPECT_TRUE(move.finished());
  EXPECT_EQ(move.installed(), std::vector<std::string>{"files.bin"});
  EXPECT_EQ(move.backed_up(), std::vector<std::string>{"files.bin"});
  EXPECT_EQ(dir_names(move.backup().dir), std::vector<std::string>{"files.bin"});
  auto after = dir_files(index_dir_);
  EXPECT_NE(after["files.bin"], before.at("files.bin"));
  after.erase("files.bin");
  auto expected = before;
  expected.erase("files.bin");
  EXPECT_EQ(after, expected);
  // A given-up move is not rolled back again; the recovery finishes the job, and the backup
  // directory and the journal go.
  EXPECT_FALSE(move.rollback());
  EXPECT_NE(dir_files(index_dir_), before);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(recover_interrupted_publications(index_dir_));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dir_files(index_dir_), before);
  EXPECT_FALSE(fs::exists(move.backup().dir));
  EXPECT_EQ(dir_names(retired()), std::vector<std::string>{});
}

// Rows where nothing is moved: the staged generation is refused before any file moves.
TEST_F(Publish, RefusedStagedGenerationsLeaveTheIndexUntouched) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& staging, const fs::path& index_dir)> damage;
    const char* printed_prefix;
    bool staging_kept;
  };
  const Case cases[] = {
      {"staged meta.json missing",
       [](const fs::path& s, const fs::path&) { fs::remove(s / "meta.json"); },
       "[trace] warning: could not read staged coverage: index not found at ", false},
      {"staged meta.json without a file-table identity",
       [](const fs::path& s, const fs::path&) {
         auto meta = zorvid_core::IndexMeta::load(s);
         ASSERT_TRUE(meta);
         meta->file_table_id.reset();
         ASSERT_TRUE(meta->save(s));
       },
       "[trace] warning: staged index has no file-table identity\n", false},
      {"backup directory cannot be created",
       [](const fs::path&, const fs::path& index_dir) {
         std::ofstream(index_dir / ".retired") << "not a directory";
       },
       "[trace] warning: flush move failed: ", true},
  };
  start(kTreeA);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(retired());
    stage(staging(), kTreeB);
    c.damage(staging(), index_dir_);
    const auto before = dir_files(index_dir_);
    const std::string printed = publish_printing(PublishOutcome::NotPublished);
    EXPECT_THAT(printed, StartsWith(c.printed_prefix));
    EXPECT_EQ(dir_files(index_dir_), before);
    EXPECT_EQ(fs::exists(staging()), c.staging_kept);
    EXPECT_EQ(reader_paths().size(), 2u);
    fs::remove_all(staging());
  }
}

// A moved generation whose reader is refused (fewer files than expected) is rolled back and
// the staging directory removed; when that rollback fails, the backups are kept.
TEST_F(Publish, RefusedReaderRollsBack) {
  start(kTreeA);
  const auto before = dir_files(index_dir_);
  stage(staging(), kTreeB);
  std::string printed = publish_printing(PublishOutcome::NotPublished, 4);
  EXPECT_EQ(printed,
            "[trace] warning: reader has 3 files (expected 4), keeping live overlay as fallback\n");
  EXPECT_EQ(dir_files(index_dir_), before);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(dir_names(retired()), std::vector<std::string>{});

  stage(staging(), kTreeB);
  {
    FaultPlan plan(FsCall::Unlink, {1});  // meta.json cannot be deleted again
    printed = publish_printing(PublishOutcome::BackupsKept, 4);
  }
  const auto generations = dir_names(retired());
  ASSERT_FALSE(generations.empty());
  const fs::path kept = retired() / generations[0];
  EXPECT_THAT(printed,
              HasSubstr("[trace] preserving index publication backups in " + kept.string() +
                        "\n[trace] warning: failed to roll back index publication: "
                        "Input/output error (os error 5)\n"));
  EXPECT_EQ(dir_names(kept), std::vector<std::string>{"meta.json"});
  EXPECT_EQ(reader_paths().size(), 2u) << "the server keeps its old reader";

  // The next publication first undoes the half-rolled-back one, then goes through.
  stage(staging(), kTreeB);
  printed = publish_printing(PublishOutcome::Published, 3);
  EXPECT_THAT(printed, HasSubstr("[trace] recovered an interrupted index publication from " +
                                 kept.string() + "\n"));
  EXPECT_EQ(reader_paths().size(), 3u);
}

TEST_F(Publish, CommitAndCleanupFailuresAreWarningsOnly) {
  start(kTreeA);
  stage(staging(), kTreeB);
  std::string printed;
  {
    FaultPlan plan(FsCall::CreateMarker, {1});
    printed = publish_printing(PublishOutcome::Published, 3);
  }
  const auto generations = dir_names(retired());
  ASSERT_EQ(generations.size(), 1u) << "no journal is left behind, only the backups";
  const fs::path kept = retired() / generations[0];
  EXPECT_THAT(printed, HasSubstr("[trace] warning: index published but backups remain in " +
                                 kept.string() + ": Input/output error (os error 5)\n"));
  EXPECT_EQ(reader_paths().size(), 3u);
  EXPECT_TRUE(recover_interrupted_publications(index_dir_));
  EXPECT_EQ(dir_names(kept).size(), 6u) << "the published generation is never undone";

  // A rollback whose empty backup directory cannot be removed still succeeds.
  fs::remove_all(retired());
  const auto before = dir_files(index_dir_);
  stage(staging(), kTreeA);
  int renames = 0;
  set_publication_fault_hook([&renames](FsCall call, const fs::path&, const fs::path&) {
    if (call == FsCall::Rename) return ++renames == 12 ? EIO : 0;
    return call == FsCall::RemoveDir ? EBUSY : 0;
  });
  printed = publish_printing(PublishOutcome::NotPublished);
  set_publication_fault_hook(nullptr);
  EXPECT_THAT(printed, StartsWith("[trace] warning: rolled back index but could not remove empty "
                                  "backup " +
                                  retired().string() + "/generation-"));
  EXPECT_THAT(printed, HasSubstr(": Device or resource busy (os error 16)\n"));
  EXPECT_EQ(dir_files(index_dir_), before);
}

// A published generation replaces the server's reader, its "filestamps.json" leaves with the old
// generation when none is staged, an unstaged "files-extra.bin" stays, and the cached contents
// of changed paths are dropped.
TEST_F(Publish, PublishedGenerationIsInstalled) {
  start(kTreeA);
  const std::string old_extra = dir_files(index_dir_).at("files-extra.bin");
  {
    auto cache = state_->content_cache.write();
    auto entry = std::make_shared<DecodedFile>();
    entry->text = "alpha apple\n";
    cache->total_bytes = entry->accounted_size() + 100;
    cache->entries.insert("a.txt", entry);
    cache->entries.insert("b.txt", std::make_shared<DecodedFile>());
  }
  {
    auto index = state_->index.write();
    index->overlay().upsert_file_with_trigrams("c.txt", std::vector<std::uint32_t>{1, 2});
    index->overlay().upsert_file_with_trigrams("z.txt", std::vector<std::uint32_t>{1, 2});
  }
  stage(staging(), kTreeB);
  fs::remove(staging() / "filestamps.json");
  fs::remove(staging() / "files-extra.bin");
  ::testing::internal::CaptureStderr();
  const PublishOutcome outcome =
      publish_staged_index(*state_, index_dir_, staging(), 3, {"a.txt"}, {}, std::nullopt);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcome, PublishOutcome::Published) << lines;
  EXPECT_THAT(lines, HasSubstr("[trace] flush: reader reopened (3 files, "));
  EXPECT_THAT(lines, HasSubstr(" trigrams), overlay pruned\n"));
  auto paths = reader_paths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "c.txt", "d/e.txt"}));
  {
    auto index = state_->index.read();
    EXPECT_FALSE(index->overlay().has_path("c.txt")) << "pruned: the new reader holds it";
    EXPECT_TRUE(index->overlay().has_path("z.txt"));
    EXPECT_EQ(index->overlay().mutation_count(), 0u);
  }
  const auto files = dir_files(index_dir_);
  EXPECT_FALSE(files.contains("filestamps.json"));
  EXPECT_EQ(files.at("files-extra.bin"), old_extra);
  EXPECT_EQ(dir_names(retired()), std::vector<std::string>{}) << "committed and cleaned up";
  EXPECT_FALSE(fs::exists(staging()));
  {
    auto cache = state_->content_cache.read();
    EXPECT_FALSE(cache->entries.contains("a.txt"));
    EXPECT_TRUE(cache->entries.contains("b.txt"));
    EXPECT_EQ(cache->total_bytes, 100u);
  }
  EXPECT_EQ(state_->content_cache_generation.load(), 1u);

  // Nothing changed: the cache generation stays.
  stage(staging(), kTreeB);
  ASSERT_EQ(publish(3), PublishOutcome::Published);
  EXPECT_EQ(state_->content_cache_generation.load(), 1u);
}

// With a filename-only set the generation gets a "files-extra.bin" of those paths, sorted, with
// the staged identity; the server installs the set.
TEST_F(Publish, FilenameOnlySetIsStagedAndInstalled) {
  start(kTreeA);
  stage(staging(), kTreeB);
  state_->filename_index_dirty.store(true);
  const std::set<std::string> names = {"z.bin", "b.png", "a/b.o"};
  ASSERT_EQ(publish_staged_index(*state_, index_dir_, staging(), 0, {}, {}, names),
            PublishOutcome::Published);
  auto filename_index = zorvid_core::read_filename_index(index_dir_);
  ASSERT_TRUE(filename_index && *filename_index);
  EXPECT_EQ((*filename_index)->extra_paths, (std::vector<std::string>{"a/b.o", "b.png", "z.bin"}));
  auto reader = zorvid_core::IndexReader::open(index_dir_);
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*filename_index)->visibility);
  EXPECT_EQ((*filename_index)->visibility->file_table_id, reader->file_table_id());
  EXPECT_EQ(*state_->extra_paths.read(), names);
  EXPECT_TRUE(state_->filename_index_ready.load());
  EXPECT_FALSE(state_->filename_index_dirty.load());
}

// After a publication the recent-reindex entries whose overlay id the overlay no longer gives
// their path can never match again: they are forgotten with their bytes, while an entry of an
// overlay file that outlives the publication stays.
TEST_F(Publish, PrunedOverlayEntriesLeaveTheRecentReindexCache) {
  start(kTreeA);
  std::uint32_t pruned_id = 0;
  std::uint32_t kept_id = 0;
  {
    auto index = state_->index.write();
    index->overlay().upsert_file_with_trigrams("c.txt", std::vector<std::uint32_t>{1, 2});
    index->overlay().upsert_file_with_trigrams("z.txt", std::vector<std::uint32_t>{1, 2});
    pruned_id = *index->overlay().file_id_for_path("c.txt");
    kept_id = *index->overlay().file_id_for_path("z.txt");
  }
  struct Entry {
    const char* path;
    std::uint32_t overlay_id;
    std::size_t bytes;
    bool kept;
  };
  const Entry entries[] = {
      {"c.txt", pruned_id, 3, false},    // the new reader holds it: pruned from the overlay
      {"z.txt", kept_id, 5, true},       // still the overlay's entry for its path
      {"a.txt", kept_id + 1, 7, false},  // an id the overlay does not give its path
  };
  {
    auto recent = state_->recent_reindex.lock();
    for (const Entry& e : entries) {
      recent_put(*recent, e.path, e.overlay_id, std::make_shared<const std::string>(e.bytes, 'x'));
    }
  }
  stage(staging(), kTreeB);
  ::testing::internal::CaptureStderr();
  const PublishOutcome outcome = publish(3);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcome, PublishOutcome::Published) << lines;
  auto recent = state_->recent_reindex.lock();
  for (const Entry& e : entries) {
    EXPECT_EQ(recent->entries.contains(e.path), e.kept) << e.path;
  }
  EXPECT_EQ(recent->total_bytes, 5u);
  EXPECT_EQ(recent_matching_overlay_id(*recent, "z.txt", "xxxxx"), kept_id);
}

}  // namespace
}  // namespace zorvid::serve
