#include "serve_state/served_dirs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;

int count_lines_with(const std::string& text, const std::string& part) {
  int count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(part) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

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
// for once, with the path that changed and what became of it. A link to the directory itself
// still names it.
TEST_F(ServedDirsTest, ADirectoryReplacedRemovedOrRenamedIsNoLongerInPlace) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& base)> change;
    std::string reason;  // empty: still in place
  };
  const std::string root = "the source root `" + root_.string() + "` ";
  const std::string index = "the index directory `" + index_dir_.string() + "` ";
  const std::string renamed = (base_ / "renamed").string();
  const std::string stop = "; stopping the server";
  const std::string stop_index = "; stopping the server without writing there";
  const std::vector<Row> rows = {
      {"nothing changed", [](const fs::path&) {}, ""},
      {"the root renamed and a link to it in its place",
       [](const fs::path& base) {
         fs::rename(base / "root", base / "renamed");
         fs::create_directory_symlink(base / "renamed", base / "root");
       },
       ""},
      {"the index directory removed",
       [](const fs::path& base) { fs::remove_all(base / "root/.zorvid"); },
       index + "was removed" + stop_index},
      {"the index directory removed and made again",
       [](const fs::path& base) {
         fs::remove_all(base / "root/.zorvid");
         fs::create_directory(base / "root/.zorvid");
       },
       index + "was replaced by another directory (the one this server started on was removed)" +
           stop_index},
      {"the index directory a file now",
       [](const fs::path& base) {
         fs::remove_all(base / "root/.zorvid");
         std::ofstream(base / "root/.zorvid") << "x\n";
       },
       index + "was replaced by a file (the one this server started on was removed)" + stop_index},
      {"the index directory renamed",
       [](const fs::path& base) { fs::rename(base / "root/.zorvid", base / "root/old"); },
       index + "was moved to `" + (root_ / "old").string() + "`" + stop_index},
      {"the root renamed",
       [](const fs::path& base) { fs::rename(base / "root", base / "renamed"); },
       root + "was moved to `" + renamed + "`" + stop},
      {"the root renamed and another made in its place",
       [](const fs::path& base) {
         fs::rename(base / "root", base / "renamed");
         fs::create_directories(base / "root/.zorvid");
       },
       root + "was replaced by another directory (the one this server started on is now `" +
           renamed + "`)" + stop},
      {"the root renamed and a link to another directory in its place",
       [](const fs::path& base) {
         fs::rename(base / "root", base / "renamed");
         fs::create_directories(base / "other/.zorvid");
         fs::create_directory_symlink(base / "other", base / "root");
       },
       root + "was replaced by a symbolic link (the one this server started on is now `" + renamed +
           "`)" + stop},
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
    EXPECT_EQ(first, row.reason.empty());
    EXPECT_EQ(second, row.reason.empty());
    if (row.reason.empty()) {
      EXPECT_EQ(stops, 0);
      EXPECT_EQ(printed, "");
      EXPECT_FALSE(dirs.lost_reason());
      continue;
    }
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(dirs.lost_reason(), row.reason);
    EXPECT_EQ(printed, "[trace] " + row.reason + "\n");
  }
}

// The path the fake inspection fails on, and its error; every other path is really inspected.
struct FailingPath {
  std::string path;
  int error = 0;
};
FailingPath& failing_path() {
  static FailingPath failing;
  return failing;
}
int inspect_with_failure(const char* path, struct stat* st) {
  const FailingPath& failing = failing_path();
  if (failing.error != 0 && failing.path == path) {
    errno = failing.error;
    return -1;
  }
  return ::stat(path, st);
}

// Only a path that names nothing (ENOENT) or runs through a non-directory (ENOTDIR) shows a
// directory gone: the stop is asked for once and the answer stays no. Any other error leaves
// the server serving: one warning for the spell, with the path and the error, and one line
// once both can be checked again; writes wait meanwhile (still_in_place is no).
TEST_F(ServedDirsTest, OnlyAPathThatNamesNothingStopsTheServer) {
  struct Row {
    int error;
    bool on_root;  // else on the index directory
    bool stops;
  };
  const std::vector<Row> rows = {
      {ENOENT, true, true},      {ENOENT, false, true}, {ENOTDIR, true, true},
      {ENOTDIR, false, true},    {EACCES, true, false}, {EACCES, false, false},
      {EIO, true, false},        {EIO, false, false},   {ESTALE, true, false},
      {ETIMEDOUT, false, false}, {ENOMEM, true, false}, {ELOOP, false, false},
  };
  using Placement = ServedDirs::Placement;
  for (const Row& row : rows) {
    const fs::path& path = row.on_root ? root_ : index_dir_;
    const std::string named =
        (row.on_root ? "the source root `" : "the index directory `") + path.string() + "` ";
    SCOPED_TRACE(named + std::to_string(row.error));
    ServedDirs dirs;
    ASSERT_EQ(dirs.start(root_, index_dir_), 0);
    dirs.inspect_with(&inspect_with_failure);
    int stops = 0;
    dirs.on_lost([&stops] { ++stops; });

    failing_path() = {path.string(), row.error};
    ::testing::internal::CaptureStderr();
    const Placement first = dirs.check();
    const bool in_place = dirs.still_in_place();
    failing_path() = {};
    const Placement after = dirs.check();
    const Placement later = dirs.check();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(in_place);

    if (row.stops) {
      EXPECT_EQ(first, Placement::Lost);
      EXPECT_EQ(after, Placement::Lost);
      EXPECT_EQ(later, Placement::Lost);
      EXPECT_EQ(stops, 1);
      ASSERT_TRUE(dirs.lost_reason());
      EXPECT_THAT(*dirs.lost_reason(), ::testing::StartsWith(named));
      EXPECT_EQ(printed, "[trace] " + *dirs.lost_reason() + "\n");
      continue;
    }
    EXPECT_EQ(first, Placement::Unreachable);
    EXPECT_EQ(after, Placement::InPlace);
    EXPECT_EQ(later, Placement::InPlace);
    EXPECT_EQ(stops, 0);
    EXPECT_FALSE(dirs.lost_reason());
    EXPECT_EQ(printed, "[trace] warning: " + named + "cannot be checked (" +
                           zorvid_core::os_error_text(row.error) +
                           "); serving on, writing nothing there and checking again\n"
                           "[trace] the source root and the index directory can be checked "
                           "again: both in place\n");
  }
}

// An error that passes leaves the check as it was: a directory replaced afterwards still stops
// the server, and a second spell of errors is told again.
TEST_F(ServedDirsTest, AfterAPassingErrorAReplacementStillStops) {
  ServedDirs dirs;
  ASSERT_EQ(dirs.start(root_, index_dir_), 0);
  dirs.inspect_with(&inspect_with_failure);
  int stops = 0;
  dirs.on_lost([&stops] { ++stops; });
  ::testing::internal::CaptureStderr();
  for (int spell = 0; spell < 2; ++spell) {
    failing_path() = {root_.string(), EACCES};
    EXPECT_EQ(dirs.check(), ServedDirs::Placement::Unreachable);
    failing_path() = {};
    EXPECT_EQ(dirs.check(), ServedDirs::Placement::InPlace);
  }
  fs::rename(index_dir_, root_ / "old");
  EXPECT_EQ(dirs.check(), ServedDirs::Placement::Lost);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(count_lines_with(printed, "cannot be checked"), 2);
  EXPECT_EQ(count_lines_with(printed, "can be checked again"), 2);
  EXPECT_EQ(dirs.lost_reason(), "the index directory `" + index_dir_.string() + "` was moved to `" +
                                    (root_ / "old").string() +
                                    "`; stopping the server without writing there");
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
