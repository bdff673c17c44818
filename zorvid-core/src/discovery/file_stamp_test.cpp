/*
 * Checks the stamp and version functions against real files in a temporary tree and against
 * hand-built values. The fixture creates one five-byte file and sets its modification time
 * exactly, so the expected numbers can be written out; inode, device and change time cannot be
 * chosen and are compared with what stat reports.
 */
#include "discovery/file_stamp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

class FileStampTest : public zorvid_testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    path_ = (root_ / "f.txt").string();
    write("f.txt", "hello");
  }
  void set_mtime(std::int64_t seconds, long nanos) {
    // UTIME_OMIT leaves the access time as it is; only the second element, the modification time,
    // is set.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  std::string path_;
};

TEST_F(FileStampTest, StampAndVersionFromOneQuery) {
  set_mtime(1'700'000'000, 123'456'789);
  auto m = read_file_metadata(path_, false);
  ASSERT_TRUE(m) << m.error().display();
  FileStamp s = file_stamp(*m);
  // The nanoseconds are dropped here, and 5 is the length of "hello".
  EXPECT_EQ(s, (FileStamp{1'700'000'000, 5}));
  FileVersion v = file_version(*m);
  EXPECT_EQ(v.mtime, 1'700'000'000u);
  EXPECT_EQ(v.size, 5u);
  ASSERT_TRUE(v.modified);
  EXPECT_EQ(*v.modified, (FileTime{1'700'000'000, 123'456'789}));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  ASSERT_TRUE(v.unix_part);
  EXPECT_EQ(v.unix_part->device, st.st_dev) << "device must match what stat reports";
  EXPECT_EQ(v.unix_part->inode, st.st_ino);
  EXPECT_EQ(v.unix_part->change_seconds, st.st_ctim.tv_sec);
  EXPECT_EQ(v.unix_part->change_nanos, st.st_ctim.tv_nsec);
  EXPECT_TRUE(v.is_trusted());
  // For a regular file following links makes no difference, and reading metadata does not alter
  // any compared field, so a second query must give an equal version.
  EXPECT_EQ(v, file_version(*read_file_metadata(path_, true)));
}

TEST_F(FileStampTest, TimeBeforeEpoch) {
  set_mtime(-2, 500'000'000);  // 1.5 s before the epoch
  auto m = read_file_metadata(path_, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(file_stamp(*m).mtime, 0u) << "a time before the epoch stamps as 0";
  FileVersion v = file_version(*m);
  ASSERT_TRUE(v.modified);
  auto p = v.persisted();
  ASSERT_TRUE(p);
  // -2 s plus 0.5 s is -1.5 s, stored as a distance of 1 s and 5e8 ns on the early side.
  EXPECT_EQ(p->modified, (VersionTime{true, 1, 500'000'000}));
  // A whole second before the epoch takes the branch without a borrow: -(-3 + 1) + 1 = 3.
  EXPECT_EQ(to_version_time(FileTime{-3, 0}), (VersionTime{true, 3, 0}));
  EXPECT_EQ(to_version_time(FileTime{7, 9}), (VersionTime{false, 7, 9}));
}

TEST(FileVersion, TrustAndPersistedForm) {
  // The creation time is left absent on purpose: it is not needed for the version to count as
  // trusted.
  FileVersion v{10, 4, UnixVersionPart{1, 2, 10, 0}, FileTime{10, 5}, std::nullopt};
  ASSERT_TRUE(v.is_trusted());
  auto p = v.persisted();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->schema, 1u);
  EXPECT_EQ(p->platform, "linux");
  EXPECT_EQ(p->size, 4u);
  EXPECT_FALSE(p->created) << "absent creation time stays absent";

  FileVersion no_modified = v;
  no_modified.modified.reset();
  EXPECT_FALSE(no_modified.is_trusted());
  EXPECT_FALSE(no_modified.persisted());
  FileVersion bad_change = v;
  // 1e9 is the first value outside the accepted range of 0 to 999,999,999.
  bad_change.unix_part->change_nanos = 1'000'000'000;
  EXPECT_FALSE(bad_change.is_trusted());
  FileVersion other_created = v;
  other_created.created = FileTime{1, 0};
  EXPECT_NE(v, other_created) << "creation time takes part in equality";
}

TEST(FileStampRead, MissingFileIsOsError) {
  auto m = read_file_metadata("/nonexistent/zorvid-file", false);
  ASSERT_FALSE(m);
  // The text pins both the error's prefix and the errno taken from statx, ENOENT, which is 2 on
  // Linux.
  EXPECT_EQ(m.error().display(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zorvid_core
