// Reads, writes, seeks, flushes and sizes through the layer's file handles, and deletion against
// the share modes of open handles, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "shared_core/test/FilePathTree.hpp"
#include "winapi/Files.hpp"

namespace {

using brenlo::core::test::FilePathTree;

// Widens each char on its own, with no UTF-8 decoding, so it gives the right path only while the
// tree's root and the test names are plain ASCII.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class FileHandleTest : public FilePathTree {
 protected:
  // Shares nothing (share 0), so a second open of the same file fails with 32 until this handle is
  // closed. Tests that need other share modes call CreateFileW themselves.
  HANDLE open(const std::string& relative, DWORD access, DWORD disposition) const {
    return ::CreateFileW(wide(at(relative)).c_str(), access, 0, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }
};

TEST_F(FileHandleTest, WritesSeeksToTheEndAndReadsBack) {
  // Longer (12 bytes) than the 5 bytes written below, so leftovers would show in the size and in
  // the contents if CREATE_ALWAYS did not empty the file.
  write("f.txt", "old contents");
  HANDLE handle = open("f.txt", GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(handle, "abc", 3, &written, nullptr));
  EXPECT_EQ(written, 3u);
  LARGE_INTEGER position{0};
  // The write left the position at 3, which is also the end. Going back to 0 first makes the seek
  // to the end a real move.
  ASSERT_TRUE(::SetFilePointerEx(handle, LARGE_INTEGER{0}, &position, FILE_BEGIN));
  EXPECT_EQ(position.QuadPart, 0);
  // Seeking to the end before writing appends instead of overwriting the start.
  ASSERT_TRUE(::SetFilePointerEx(handle, LARGE_INTEGER{0}, &position, FILE_END));
  EXPECT_EQ(position.QuadPart, 3);
  // Passes null for the count, which WriteFile allows. The two bytes land at offset 3, so the size
  // becomes 3 + 2 = 5.
  ASSERT_TRUE(::WriteFile(handle, "de", 2, nullptr, nullptr));
  ASSERT_TRUE(::FlushFileBuffers(handle));
  LARGE_INTEGER size{0};
  ASSERT_TRUE(::GetFileSizeEx(handle, &size));
  EXPECT_EQ(size.QuadPart, 5);
  ASSERT_TRUE(::CloseHandle(handle));
  EXPECT_EQ(read("f.txt"), "abcde");

  handle = open("f.txt", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  char buffer[16] = {};
  DWORD count = 99;
  // Two bytes before the end of a 5-byte file is offset 3, where "de" starts. The read then asks
  // for 16 bytes and gets 2.
  ASSERT_TRUE(::SetFilePointerEx(handle, LARGE_INTEGER{-2}, nullptr, FILE_END));
  ASSERT_TRUE(::ReadFile(handle, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(std::string(buffer, count), "de");
  // At the end of the file a read succeeds with nothing read.
  ASSERT_TRUE(::ReadFile(handle, buffer, sizeof buffer, &count, nullptr));
  // The count still held 2 from the read before, so 0 shows that the call at the end of the file
  // sets it.
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(::CloseHandle(handle));
}

TEST_F(FileHandleTest, FailuresGiveWindowsCodes) {
  write("f.txt", "abc");
  HANDLE reader = open("f.txt", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Starts at a value other than 0, to show that a refused write still stores its count.
  DWORD written = 7;
  EXPECT_FALSE(::WriteFile(reader, "x", 1, &written, nullptr));
  EXPECT_EQ(::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(::SetFilePointerEx(reader, LARGE_INTEGER{-1}, nullptr, FILE_BEGIN));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
  // 7 is none of the move methods (0, 1 and 2). The distance is valid, so the method alone causes
  // the error.
  EXPECT_FALSE(::SetFilePointerEx(reader, LARGE_INTEGER{0}, nullptr, 7));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(::CloseHandle(reader));
  EXPECT_EQ(read("f.txt"), "abc");

  struct Case {
    const char* name;
    HANDLE handle;
  };
  // INVALID_HANDLE_VALUE is what a failed CreateFileW returns, so it must be refused just as null
  // is. The other arguments below are valid, which leaves the handle as the only cause of each
  // failure.
  const Case invalid[] = {{"null handle", nullptr}, {"invalid handle", INVALID_HANDLE_VALUE}};
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.name);
    DWORD count = 0;
    char byte = 0;
    LARGE_INTEGER size{0};
    EXPECT_FALSE(::WriteFile(c.handle, "x", 1, &count, nullptr));
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(::ReadFile(c.handle, &byte, 1, &count, nullptr));
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(::SetFilePointerEx(c.handle, LARGE_INTEGER{0}, nullptr, FILE_END));
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(::FlushFileBuffers(c.handle));
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(::GetFileSizeEx(c.handle, &size));
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST_F(FileHandleTest, DeletionIsRefusedWhileAnOpenDoesNotShareIt) {
  struct Case {
    const char* name;
    DWORD access;
    DWORD share;
    DWORD code;  // of DeleteFileW and holdForDeletion; 0: the file may go
  };
  // What decides is FILE_SHARE_DELETE, not the access: the first three rows lack it and are
  // refused with 32, even the plain reader; the last has it.
  const Case cases[] = {
      {"a writer that shares nothing", GENERIC_WRITE, 0, 32},
      {"an appender that shares reading", FILE_APPEND_DATA, FILE_SHARE_READ, 32},
      {"a reader that does not share deletion", GENERIC_READ, FILE_SHARE_READ, 32},
      {"a reader that shares deletion", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each row, because a row with code 0 deletes the file.
    write("f.txt", "data");
    HANDLE other = ::CreateFileW(wide(at("f.txt")).c_str(), c.access, c.share, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    HANDLE hold = nullptr;
    EXPECT_EQ(winapi::holdForDeletion(wide(at("f.txt")).c_str(), &hold) != 0, c.code == 0);
    if (c.code != 0) {
      EXPECT_EQ(::GetLastError(), c.code);
      EXPECT_EQ(hold, nullptr);
    }
    // Only a row with code 0 gets a hold. It is closed here so that DeleteFileW meets no handle
    // but `other`.
    if (hold != nullptr) ::CloseHandle(hold);
    EXPECT_EQ(::DeleteFileW(wide(at("f.txt")).c_str()) != 0, c.code == 0);
    if (c.code != 0) {
      EXPECT_EQ(::GetLastError(), c.code);
    }
    // Checked while `other` is still open: a successful deletion removes the name at once and does
    // not wait for the last handle to close.
    EXPECT_EQ(std::filesystem::exists(at("f.txt")), c.code != 0);
    ::CloseHandle(other);
  }
}

TEST_F(FileHandleTest, AHoldForDeletionKeepsOutOpensThatDoNotShareIt) {
  write("f.txt", "data");
  HANDLE hold = nullptr;
  ASSERT_TRUE(winapi::holdForDeletion(wide(at("f.txt")).c_str(), &hold));
  ASSERT_NE(hold, nullptr);
  // open() shares nothing, deletion included, so it conflicts with the DELETE access of the hold.
  EXPECT_EQ(open("f.txt", GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE reader =
      ::CreateFileW(wide(at("f.txt")).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "a reader that shares deletion comes in";
  ::CloseHandle(reader);
  ASSERT_TRUE(::CloseHandle(hold));
  // This open shares nothing, so it succeeds only because both the reader and the hold are closed
  // by now.
  HANDLE writer = open("f.txt", GENERIC_WRITE, OPEN_EXISTING);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "the hold ended with its handle";
  ::CloseHandle(writer);
}

TEST_F(FileHandleTest, OnlyARegularFileItselfIsHeldForDeletion) {
  // A writer holds the file that the link names: the link itself may still go.
  write("f.txt", "data");
  HANDLE writer = open("f.txt", GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  std::filesystem::create_symlink(at("f.txt"), at("link"));
  std::filesystem::create_directories(at("dir"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "dir", "fifo", "missing"}) {
    SCOPED_TRACE(name);
    // Starts as non-null, so the check for nullptr proves that the call stored it.
    HANDLE hold = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(winapi::holdForDeletion(wide(at(name)).c_str(), &hold));  // a FIFO: no wait
    EXPECT_EQ(hold, nullptr);
  }
  // The writer on f.txt is still open and shares nothing, so this would fail with 32 if the
  // deletion followed the link.
  EXPECT_TRUE(::DeleteFileW(wide(at("link")).c_str()));
  EXPECT_FALSE(std::filesystem::is_symlink(at("link")));
  ::CloseHandle(writer);
}

TEST(FileHandle, FullDiskIsErrorDiskFull) {
  // Linux's /dev/full fails every write with "no space left", which tests the error without
  // filling a disk. Sharing reads and writes lets other writers that share likewise use the device
  // at the same time.
  HANDLE full = ::CreateFileW(L"/dev/full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (full == INVALID_HANDLE_VALUE) GTEST_SKIP() << "/dev/full cannot be opened here";
  DWORD written = 0;
  EXPECT_FALSE(::WriteFile(full, "abc", 3, &written, nullptr));
  EXPECT_EQ(::GetLastError(), ERROR_DISK_FULL);
  ::CloseHandle(full);
}

}  // namespace
