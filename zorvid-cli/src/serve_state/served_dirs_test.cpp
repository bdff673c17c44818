#include "serve_state/served_dirs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ServedDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::path(::testing::TempDir()) / (std::string("served.") + t->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "root/.zorvid");
    base_ = fs::canonical(base_);
    root_ = base_ / "root";
    index_dir_ = root_ / ".zorvid";
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
  fs::path root_;
  fs::path index_dir_;
};

// The server started on one root and one index directory: whatever takes a path's place, or
// leaves it empty, is told apart from the directory the server holds, and the stop is asked
// for once, with the path that changed.
TEST_F(ServedDirsTest, ADirectoryReplacedRemovedOrRenamedIsNoLongerInPlace) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& base)> change;
    const char* reason;  // none: still in place
  };
  const std::vector<Row> rows = {
      {"nothing changed", [](const fs::path&) {}, nullptr},
      {"the index directory removed",
       [](const fs::path& base) { fs::remove_all(base / "root/.zorvid"); },
       "the index directory `"},
      {"the index directory removed and made again",
       [](const fs::path& base) {
         fs::remove_all(base / "root/.zorvid");
         fs::create_directory(base / "root/.zorvid");
       },
       "the index directory `"},
      {"the index directory a file now",
       [](const fs::path& base) {
         fs::remove_all(base / "root/.zorvid");
         std::ofstream(base / "root/.zorvid") << "x\n";
       },
       "the index directory `"},
      {"the root renamed",
       [](const fs::path& base) { fs::rename(base / "root", base / "renamed"); },
       "the source root `"},
      {"the root renamed and another made in its place",
       [](const fs::path& base) {
         fs::rename(base / "root", base / "renamed");
         fs::create_directories(base / "root/.zorvid");
       },
       "the source root `"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(base_);
    fs::create_directories(index_dir_);
    ServedDirs dirs;
    ASSERT_EQ(dirs.start(root_, index_dir_), 0);
    int stops = 0;
    dirs.on_lost([&stops] { ++stops; });
    row.change(base_);
    ::testing::internal::CaptureStderr();
    const bool first = dirs.still_in_place();
    const bool second = dirs.still_in_place();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, row.reason == nullptr);
    EXPECT_EQ(second, row.reason == nullptr);
    if (row.reason == nullptr) {
      EXPECT_EQ(stops, 0);
      EXPECT_EQ(printed, "");
      EXPECT_FALSE(dirs.lost_reason());
      continue;
    }
    EXPECT_EQ(stops, 1);
    ASSERT_TRUE(dirs.lost_reason());
    EXPECT_THAT(*dirs.lost_reason(), HasSubstr(row.reason));
    EXPECT_THAT(*dirs.lost_reason(),
                HasSubstr("` is no longer the directory this server started on"));
    EXPECT_EQ(printed, "[trace] " + *dirs.lost_reason() + "\n");
  }
}

// The discovery file is removed from the directory the server holds, wherever it went: never
// from what now lies at the old path.
TEST_F(ServedDirsTest, OwnEntriesAreRemovedFromTheHeldDirectoryOnly) {
  ServedDirs dirs;
  ASSERT_EQ(dirs.start(root_, index_dir_), 0);
  std::ofstream(index_dir_ / "serve.json") << "mine\n";
  fs::rename(index_dir_, base_ / "moved");
  fs::create_directory(index_dir_);
  std::ofstream(index_dir_ / "serve.json") << "another server's\n";
  dirs.remove_own_entry("serve.json");
  EXPECT_FALSE(fs::exists(base_ / "moved/serve.json"));
  EXPECT_TRUE(fs::exists(index_dir_ / "serve.json"));
}

// A state built without a server (as unit tests build it) has nothing to compare.
TEST_F(ServedDirsTest, NeverStartedIsAlwaysInPlace) {
  ServedDirs dirs;
  fs::remove_all(base_);
  EXPECT_TRUE(dirs.still_in_place());
  dirs.remove_own_entry("serve.json");
  EXPECT_FALSE(dirs.lost_reason());
}

TEST_F(ServedDirsTest, StartFailsOnAMissingDirectory) {
  ServedDirs dirs;
  EXPECT_EQ(dirs.start(root_, base_ / "missing"), ENOENT);
  EXPECT_TRUE(dirs.still_in_place());
}

}  // namespace
}  // namespace zorvid::serve
