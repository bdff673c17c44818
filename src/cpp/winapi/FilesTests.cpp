// Reads, writes, seeks, flushes and sizes through the layer's file handles, on real files.
#include <gtest/gtest.h>

#include <string>

#include "shared_core/test/FilePathTree.hpp"
#include "winapi/Files.hpp"

namespace {

using brenlo::core::test::FilePathTree;

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class FileHandleTest : public FilePathTree {
 protected:
  HANDLE open(const std::string& relative, DWORD access, DWORD disposition) const {
    return ::CreateFileW(wide(at(relative)).c_str(), access, 0, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }
};

TEST_F(FileHandleTest, WritesSeeksToTheEndAndReadsBack) {
  write("f.txt", "old contents");
  HANDLE handle = open("f.txt", GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(handle, "abc", 3, &written, nullptr));
  EXPECT_EQ(written, 3u);
  LARGE_INTEGER position{0};
  ASSERT_TRUE(::SetFilePointerEx(handle, LARGE_INTEGER{0}, &position, FILE_BEGIN));
  EXPECT_EQ(position.QuadPart, 0);
  // Seeking to the end before writing appends instead of overwriting the start.
  ASSERT_TRUE(::SetFilePointerEx(handle, LARGE_INTEGER{0}, &position, FILE_END));
  EXPECT_EQ(position.QuadPart, 3);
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
  ASSERT_TRUE(::SetFilePointerEx(handle, LARGE_INTEGER{-2}, nullptr, FILE_END));
  ASSERT_TRUE(::ReadFile(handle, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(std::string(buffer, count), "de");
  // At the end of the file a read succeeds with nothing read.
  ASSERT_TRUE(::ReadFile(handle, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(::CloseHandle(handle));
}

TEST_F(FileHandleTest, FailuresGiveWindowsCodes) {
  write("f.txt", "abc");
  HANDLE reader = open("f.txt", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  DWORD written = 7;
  EXPECT_FALSE(::WriteFile(reader, "x", 1, &written, nullptr));
  EXPECT_EQ(::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(::SetFilePointerEx(reader, LARGE_INTEGER{-1}, nullptr, FILE_BEGIN));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(::SetFilePointerEx(reader, LARGE_INTEGER{0}, nullptr, 7));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(::CloseHandle(reader));
  EXPECT_EQ(read("f.txt"), "abc");

  struct Case {
    const char* name;
    HANDLE handle;
  };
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

TEST(FileHandle, FullDiskIsErrorDiskFull) {
  HANDLE full = ::CreateFileW(L"/dev/full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (full == INVALID_HANDLE_VALUE) GTEST_SKIP() << "/dev/full cannot be opened here";
  DWORD written = 0;
  EXPECT_FALSE(::WriteFile(full, "abc", 3, &written, nullptr));
  EXPECT_EQ(::GetLastError(), ERROR_DISK_FULL);
  ::CloseHandle(full);
}

}  // namespace
