/*
 * Checks the error mapping, the message texts and the UTF-16 length helper of the layer. The
 * mapping is tested twice: with errno values from system calls that really fail, and with a fixed
 * table that involves no file. The file tests build a small tree in a directory of their own,
 * because the mapping looks at the disk to tell a missing file from a missing directory. The last
 * error is state of the calling thread, so a test that reads it sets it first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "winapi/Base.hpp"

namespace {

namespace fs = std::filesystem;

// A fixture whose directory name is made of the suite and test names, so different tests running
// at once do not touch each other's files.
class LayerTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test info exists only while a test runs, which is why the path is built here and not in
    // a constructor of static data.
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    m_root = fs::path(::testing::TempDir()) /
             (std::string("ledrin.") + t->test_suite_name() + "." + t->name());
    // Leftovers of a run that ended before TearDown would change the results: a "nodir" that
    // exists turns the expected code 3 into 2.
    fs::remove_all(m_root);
    fs::create_directories(m_root);
  }
  void TearDown() override { fs::remove_all(m_root); }

  // The Windows code of a real failing open(2) of `path`.
  static DWORD openError(const fs::path& path, int flags) {
    // The mode 0600 counts only for the rows with O_CREAT; open ignores it otherwise.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      // An open that succeeds against expectation answers 0, which no row of the table expects, so
      // the comparison in the test fails.
      return ERROR_SUCCESS;
    }
    // errno is passed on before any other call can overwrite it.
    return winapi::setLastErrorFromErrno(errno, path.c_str());
  }

  fs::path m_root;
};

TEST_F(LayerTempDir, MissingFileOrMissingDirectoryOnTheWay) {
  fs::create_directories(m_root / "dir");
  { std::ofstream(m_root / "file") << "x"; }
  struct Case {
    const char* name;
    fs::path path;
    int flags;
    DWORD code;
  };
  // The first three rows all fail with ENOENT and differ only in the parent directory: "dir"
  // exists, which gives 2, and "nodir" does not, which gives 3. Going through "file" fails with
  // ENOTDIR, and opening "dir" for writing fails with EISDIR.
  const Case cases[] = {
      {"missing file in an existing directory", m_root / "dir" / "missing", O_RDONLY,
       ERROR_FILE_NOT_FOUND},
      {"missing directory on the way", m_root / "nodir" / "missing", O_RDONLY,
       ERROR_PATH_NOT_FOUND},
      {"creating in a missing directory", m_root / "nodir" / "new", O_WRONLY | O_CREAT,
       ERROR_PATH_NOT_FOUND},
      {"a file as a directory on the way", m_root / "file" / "x", O_RDONLY, ERROR_PATH_NOT_FOUND},
      {"exclusive create of an existing name", m_root / "file", O_WRONLY | O_CREAT | O_EXCL,
       ERROR_FILE_EXISTS},
      {"a directory opened for writing", m_root / "dir", O_WRONLY, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three rows in a row expect code 3; without the reset, a call that forgot to set the last
    // error would pass on the value left by the row before.
    SetLastError(0);
    EXPECT_EQ(openError(c.path, c.flags), c.code);
    EXPECT_EQ(GetLastError(), c.code);
  }
}

TEST(LayerErrno, MappingTable) {
  struct Case {
    int errnoValue;
    DWORD code;
  };
  const Case cases[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},  // no path to test: the file is missing
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EISDIR, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_FILE_EXISTS},
      {EROFS, ERROR_WRITE_PROTECT},
      {ENOSPC, ERROR_DISK_FULL},
      {EDQUOT, ERROR_DISK_FULL},
      {EXDEV, ERROR_NOT_SAME_DEVICE},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {ESRCH, ERROR_INVALID_PARAMETER},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EBADF, ERROR_INVALID_HANDLE},
      {EIO, ERROR_IO_DEVICE},
      {ENOSYS, ERROR_NOT_SUPPORTED},
      {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnoValue);
    // Called without a path, so ENOENT cannot be refined by a look at the parent directory and the
    // table holds on any machine.
    EXPECT_EQ(winapi::errnoToError(c.errnoValue), c.code);
  }
}

TEST(LayerErrno, RealFailuresOfTheSystem) {
  // A double close and /dev/full are failures Linux produces on its own.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The number is no longer an open descriptor, so this close fails with EBADF. Nothing may open a
  // file between the two calls, since Linux hands out the lowest free number again.
  ASSERT_NE(::close(fd), 0);
  EXPECT_EQ(winapi::setLastErrorFromErrno(errno), ERROR_INVALID_HANDLE);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  // The skip leaves the test here; the double-close checks above have already run.
  if (full < 0) GTEST_SKIP() << "/dev/full is not available";
  // Writing to /dev/full fails with ENOSPC, as on a disk without space.
  ASSERT_LT(::write(full, "x", 1), 0);
  EXPECT_EQ(winapi::setLastErrorFromErrno(errno), ERROR_DISK_FULL);
  ::close(full);
}

TEST(LayerLastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at 1 so that the 0 expected below can only come from the new thread's own read.
  DWORD seenByOther = 1;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_SHARING_VIOLATION);
  });
  // After the join the variable can be read without a lock, and the other thread has certainly set
  // its own code.
  other.join();
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  // Still 5, although the other thread has set 32 in the meantime.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LayerMessages, WindowsTextsAndAGenericTextForTheRest) {
  struct Case {
    DWORD code;
    const char* text;
  };
  // The numbers are written out, so the test also notices a wrong constant in a message table. The
  // last two rows have no text: 99999 lies far outside the known numbers, 7 between the known 6
  // and 8.
  const Case cases[] = {
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {32, "The process cannot access the file because it is being used by another process."},
      {50, "The request is not supported."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {112, "There is not enough space on the disk."},
      {114, "The target internal file identifier is incorrect."},
      {203, "The system could not find the environment option that was entered."},
      {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
      {99999, "Unknown error (99999)"},
      {7, "Unknown error (7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(winapi::errorMessage(c.code), c.text);
  }
  // The lookup itself answers nullptr; the "Unknown error" text is made only by errorMessage().
  EXPECT_EQ(winapi::findErrorMessage(99999), nullptr);
  // Every number the core library reacts to has a text of its own.
  for (DWORD code :
       {4U,   6U,   8U,   12U,  17U,  18U,  19U,  21U,  22U,   24U,   33U,   38U,   39U,  104U,
        122U, 129U, 134U, 145U, 183U, 206U, 234U, 317U, 1004U, 1117U, 1150U, 1418U, 1921U}) {
    EXPECT_NE(winapi::findErrorMessage(code), nullptr) << code;
  }
}

TEST(LayerText, Utf16LengthCountsSurrogatePairs) {
  EXPECT_EQ(winapi::utf16Length(L""), 0U);
  EXPECT_EQ(winapi::utf16Length(L"abc"), 3U);
  // U+FFFF is the last code point that takes one unit; U+10000, used below, is the first that
  // takes two.
  EXPECT_EQ(winapi::utf16Length(L"\u00e9\uffff"), 2U);                     // one unit each
  // 1 + 2 + 1 units for three code points.
  EXPECT_EQ(winapi::utf16Length(L"a\U0001F600b"), 4U);                     // a pair in the middle
  EXPECT_EQ(winapi::utf16Length(std::wstring(255, L'\U00010000')), 510U);  // 255 points, 510 units
}

}  // namespace
