/*
 * Tests backup creation, commit and cleanup against real directories under the test temp
 * directory. Each test lays out generations and markers by hand or through BackupDir, runs the
 * cleanup while capturing its output, then checks both the text and what is left on disk. The
 * generation counter is shared by the whole process, so tests that need an id read it from a
 * created directory instead of assuming a start value.
 */
#include "index/generations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace zorvid_core::index_cleanup {
namespace {

// Kept apart from the list the cleanup uses. If that list lost one of these names, the file would
// stay behind, rmdir would fail and the silent removal test would break.
const char* const kSix[] = {"index.bin",       "lookup.bin",      "files.bin",
                            "files-extra.bin", "filestamps.json", "meta.json"};

class Generations : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) / (std::string("gen.") + t->name());
    // Clears what an aborted earlier run may have left, since the directory name is the same on
    // each run.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / kRetiredDir);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  fs::path retired() const { return dir_ / kRetiredDir; }
  // Runs cleanup_retired and returns what it printed.
  std::string cleanup() {
    ::testing::internal::CaptureStderr();
    cleanup_retired(dir_);
    return ::testing::internal::GetCapturedStderr();
  }
  fs::path dir_;
};

TEST_F(Generations, CommittedGenerationIsRemovedSilently) {
  fs::create_directories(retired() / "generation-12-3");
  for (const char* name : kSix) touch(retired() / "generation-12-3" / name);
  touch(retired() / "committed-12-3");
  EXPECT_EQ(cleanup(), "");
  EXPECT_TRUE(fs::is_empty(retired()));
}

TEST_F(Generations, ForeignFileDefersTheCleanup) {
  const fs::path generation = retired() / "generation-12-3";
  fs::create_directories(generation);
  for (const char* name : kSix) touch(generation / name);
  touch(generation / "other");
  touch(retired() / "committed-12-3");
  const std::string printed = cleanup();
  // rfind with position 0 matches only at the start, so this is a prefix check; the system's error
  // text after it is left open.
  EXPECT_EQ(
      printed.rfind("[trace] retired index cleanup deferred for " + generation.string() + ": ", 0),
      0u)
      << printed;
  EXPECT_TRUE(fs::exists(generation / "other"));
  // The known files are unlinked before rmdir fails on "other", so a deferred generation is
  // already partly emptied. The marker stays, which lets a later cleanup try again.
  EXPECT_FALSE(fs::exists(generation / "meta.json"));
  EXPECT_TRUE(fs::exists(retired() / "committed-12-3"));
}

TEST_F(Generations, NamesThatAreNotMarkersAreLeftAlone) {
  touch(retired() / "committed-12-4");                    // marker alone: removed silently
  fs::create_directories(retired() / "generation-12-5");  // no marker: stays
  touch(retired() / "committed-12");
  touch(retired() / "committed-x-3");
  // Above the 32-bit limit of 4294967295 for the first number, so it is refused at the tenth
  // digit.
  touch(retired() / "committed-99999999999-3");
  fs::create_directories(retired() / "committed-12-6");  // a directory, not a marker
  EXPECT_EQ(cleanup(), "");
  EXPECT_FALSE(fs::exists(retired() / "committed-12-4"));
  for (const char* kept : {"generation-12-5", "committed-12", "committed-x-3",
                           "committed-99999999999-3", "committed-12-6"}) {
    EXPECT_TRUE(fs::exists(retired() / kept)) << kept;
  }
}

TEST_F(Generations, GenerationThatIsAFileIsNeverRemoved) {
  touch(retired() / "generation-12-7");
  touch(retired() / "committed-12-7");
  const std::string printed = cleanup();
  // The lstat check in remove_generation reports invalid argument before anything is unlinked, and
  // the cleanup turns that code into this text.
  EXPECT_NE(printed.find("not an index backup directory"), std::string::npos) << printed;
  EXPECT_TRUE(fs::exists(retired() / "generation-12-7"));
}

TEST_F(Generations, NoRetiredDirectoryPrintsNothing) {
  fs::remove_all(retired());
  EXPECT_EQ(cleanup(), "");
}

TEST_F(Generations, BackupDirsUseConsecutiveIdsAndCommitOnce) {
  auto first = BackupDir::create(dir_);
  auto second = BackupDir::create(dir_);
  ASSERT_TRUE(first && second);
  const std::string pid = std::to_string(::getpid());
  const std::string a = first->dir.filename().string();
  const std::string b = second->dir.filename().string();
  ASSERT_EQ(a.rfind("generation-" + pid + "-", 0), 0u);
  const auto n = std::stoull(a.substr(("generation-" + pid + "-").size()));
  EXPECT_EQ(b, "generation-" + pid + "-" + std::to_string(n + 1));
  ASSERT_TRUE(first->commit());
  EXPECT_FALSE(first->commit());  // the marker exists already
  // Both directories are empty, so each unlink finds nothing and rmdir succeeds. Only the first
  // has a marker, so the second survives.
  EXPECT_EQ(cleanup(), "");
  EXPECT_FALSE(fs::exists(first->dir));
  EXPECT_TRUE(fs::exists(second->dir));
}

TEST_F(Generations, ExistingMarkerSkipsItsId) {
  const std::string pid = std::to_string(::getpid());
  auto probe = BackupDir::create(dir_);
  ASSERT_TRUE(probe);
  const auto n =
      std::stoull(probe->dir.filename().string().substr(("generation-" + pid + "-").size()));
  // Occupies the next id with a marker alone, without a directory. If the probe got 4, the marker
  // takes 5 and the next create must land on 6.
  touch(retired() / ("committed-" + pid + "-" + std::to_string(n + 1)));
  auto next = BackupDir::create(dir_);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->dir.filename().string(), "generation-" + pid + "-" + std::to_string(n + 2));
}

}  // namespace
}  // namespace zorvid_core::index_cleanup
