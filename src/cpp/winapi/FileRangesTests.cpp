// Range locks and the end of files through the layer's file handles, on real files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "shared_core/test/FilePathTree.hpp"
#include "winapi/FileRanges.hpp"
#include "winapi/Files.hpp"

namespace {

using brenlo::core::test::FilePathTree;

// Checks LockFileEx, UnlockFileEx and SetEndOfFile on real files, through handles from
// CreateFileW. Lock conflicts are tried between two handles of one process and between a parent
// and its forked child, and then the calls that must be refused are run from a table. The
// end-of-file test moves the position, sets the end there and reads the file back after closing
// it. Paths are widened char by char, which holds for ASCII names.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class FileRangeTest : public FilePathTree {
 protected:
  HANDLE open(const std::string& path, DWORD access) const {
    // Everything is shared, so the share modes do not refuse a second handle and any conflict
    // comes from the range locks. OPEN_ALWAYS creates the file for the first opener.
    return ::CreateFileW(wide(path).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // The code of a LockFileEx that must not wait; 0 when it locked.
  static DWORD tryLock(HANDLE file, DWORD offset, DWORD length, bool exclusive = true) {
    // OffsetHigh and the high half of the length stay 0, so the helper reaches offsets below 4
    // GiB.
    OVERLAPPED at{};
    at.Offset = offset;
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0u);
    return ::LockFileEx(file, flags, 0, length, 0, &at) ? 0 : ::GetLastError();
  }
  static bool unlock(HANDLE file, DWORD offset, DWORD length) {
    OVERLAPPED at{};
    at.Offset = offset;
    return ::UnlockFileEx(file, 0, length, 0, &at) != 0;
  }
};

TEST_F(FileRangeTest, LocksOfTwoHandlesConflictOnlyWhereTheyOverlap) {
  HANDLE first = open(at("lock"), GENERIC_READ | GENERIC_WRITE);
  HANDLE second = open(at("lock"), GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(tryLock(first, 0, 1), 0u);
  EXPECT_EQ(tryLock(first, 0, 1), 0u) << "the holder itself may lock its range again";
  // Refused although both handles are in one process: the lock belongs to the open file
  // description. Classic fcntl record locks belong to the process and would not conflict here.
  EXPECT_EQ(tryLock(second, 0, 1), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(tryLock(second, 0, 1, false), ERROR_LOCK_VIOLATION) << "shared against exclusive";
  EXPECT_EQ(tryLock(second, 1, 4), 0u) << "a range beside it";
  ASSERT_TRUE(unlock(first, 0, 1));
  EXPECT_EQ(tryLock(second, 0, 1), 0u);
  // Closing the handle ends its locks.
  ASSERT_TRUE(::CloseHandle(second));
  // Bytes 0 to 4 cover both ranges the second handle held, byte 0 and bytes 1 to 4, so this
  // succeeds only if closing released both.
  EXPECT_EQ(tryLock(first, 0, 5), 0u);
  ASSERT_TRUE(::CloseHandle(first));
}

TEST_F(FileRangeTest, ALockHeldByAnotherProcessEndsWithIt) {
  // The child writes to `held` once it has the lock. Nothing is written to `done`: the parent
  // closing its write end gives the child end of file, which is why the child closes its own copy
  // first.
  int held[2];
  int done[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(done), 0);
  const std::string path = at("lock");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[1]);
    // The child opens the file itself. A descriptor inherited through fork would share the
    // parent's open file description, and the two would not conflict.
    HANDLE file = open(path, GENERIC_READ | GENERIC_WRITE);
    OVERLAPPED start{};
    if (file == INVALID_HANDLE_VALUE ||
        !::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &start)) {
      // _exit leaves without running the test framework's cleanup in the child; the status tells
      // the parent which step failed.
      _exit(1);
    }
    char signal = 'y';
    if (::write(held[1], &signal, 1) != 1) _exit(2);
    ::read(done[0], &signal, 1);  // until the parent has looked
    _exit(0);                     // the lock goes with the process
  }
  char signal = 0;
  ASSERT_EQ(::read(held[0], &signal, 1), 1);
  HANDLE file = open(path, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(tryLock(file, 0, 1), ERROR_LOCK_VIOLATION);
  ::close(done[1]);
  int status = 0;
  // Waiting for the child's end comes before the waiting lock below, which would block for as long
  // as the child held the range.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A waiting lock (no LOCKFILE_FAIL_IMMEDIATELY) is granted now that the holder is gone.
  OVERLAPPED start{};
  EXPECT_TRUE(::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &start));
  ASSERT_TRUE(::CloseHandle(file));
  for (int fd : {held[0], held[1], done[0]}) ::close(fd);
}

TEST_F(FileRangeTest, RefusedLockCalls) {
  HANDLE writer = open(at("lock"), GENERIC_READ | GENERIC_WRITE);
  HANDLE reader = open(at("lock"), GENERIC_READ);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  OVERLAPPED start{};
  OVERLAPPED reserved{};
  // Together with OffsetHigh this is 0x7FFFFFFFFFFF0000, the first byte kept for the share modes,
  // so even a range of one byte there is invalid.
  reserved.Offset = 0xFFFF0000u;
  reserved.OffsetHigh = 0x7FFFFFFFu;
  struct Case {
    const char* name;
    HANDLE file;
    DWORD reservedValue;
    DWORD length;
    OVERLAPPED* at;
    DWORD code;
  };
  // No row gets a lock, so the rows do not affect each other; the read-only handle is refused for
  // its access and not for a conflict.
  const Case cases[] = {
      {"no OVERLAPPED", writer, 0, 1, nullptr, ERROR_INVALID_PARAMETER},
      {"reserved value", writer, 1, 1, &start, ERROR_INVALID_PARAMETER},
      {"empty range", writer, 0, 0, &start, ERROR_INVALID_PARAMETER},
      {"the share modes' bytes", writer, 0, 1, &reserved, ERROR_INVALID_PARAMETER},
      {"exclusive through a read-only handle", reader, 0, 1, &start, ERROR_ACCESS_DENIED},
      {"no handle", INVALID_HANDLE_VALUE, 0, 1, &start, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(::LockFileEx(c.file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                              c.reservedValue, c.length, 0, c.at));
    EXPECT_EQ(::GetLastError(), c.code);
  }
  ASSERT_TRUE(::CloseHandle(reader));
  ASSERT_TRUE(::CloseHandle(writer));
}

TEST_F(FileRangeTest, EndOfFileAtThePosition) {
  struct Case {
    const char* name;
    std::int64_t position;
    std::string contents;
  };
  // The file holds 5 bytes at the start of each row. The grown contents need the explicit length
  // 8, since a plain literal would end at its first NUL.
  const Case cases[] = {
      {"cut", 2, "ab"},
      {"same length", 5, "abcde"},
      {"grown with zero bytes", 8, std::string("abcde\0\0\0", 8)},
      {"emptied", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("f", "abcde");
    HANDLE file = open(at("f"), GENERIC_WRITE);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Seeking to 8 in a file of 5 bytes is allowed and does not change its length; SetEndOfFile
    // does that.
    ASSERT_TRUE(::SetFilePointerEx(file, LARGE_INTEGER{c.position}, nullptr, FILE_BEGIN));
    EXPECT_TRUE(::SetEndOfFile(file));
    ASSERT_TRUE(::CloseHandle(file));
    EXPECT_EQ(read("f"), c.contents);
  }

  // A device has no length to set; a read-only handle may not set it.
  HANDLE device = ::CreateFileW(L"/dev/null", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(::SetEndOfFile(device));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(::CloseHandle(device));
  HANDLE reader = open(at("f"), GENERIC_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The last row left "f" empty and the new handle stands at 0, so the length would not change,
  // yet the call is refused because ftruncate needs a writable descriptor.
  EXPECT_FALSE(::SetEndOfFile(reader));
  EXPECT_EQ(::GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(::CloseHandle(reader));
}

}  // namespace
