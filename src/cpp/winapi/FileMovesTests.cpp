// The layer's renames: the Windows refusals that rename(2) does not make, by path and through a
// handle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shared_core/test/FilePathTree.hpp"
#include "winapi/FileMoves.hpp"
#include "winapi/Files.hpp"

namespace {

namespace fs = std::filesystem;

std::wstring wide(const std::string& text) { return fs::path(text).wstring(); }

HANDLE openFile(const std::string& path, DWORD access, DWORD share) {
  return CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class FileMoves : public brenlo::core::test::FilePathTree {};

TEST_F(FileMoves, MoveFileExTable) {
  struct Case {
    const char* name;
    std::function<HANDLE()> setUp;  // may open a handle that is held during the move
    std::string source;
    std::string target;
    DWORD flags;
    DWORD code;  // 0: moved
  };
  const Case cases[] = {
      {"to a new name", nullptr, "src", "new", 0, 0},
      {"onto an existing file without the flag", nullptr, "src", "dst", 0, 183},
      {"onto an existing file with the flag", nullptr, "src", "dst", MOVEFILE_REPLACE_EXISTING, 0},
      {"write-through", nullptr, "src", "dst", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH,
       0},
      {"onto a read-only file",
       [this] {
         fs::permissions(root_ / "dst", fs::perms::owner_read);
         return INVALID_HANDLE_VALUE;
       },
       "src", "dst", MOVEFILE_REPLACE_EXISTING, 5},
      {"onto a directory",
       [this] {
         fs::create_directories(root_ / "dir");
         return INVALID_HANDLE_VALUE;
       },
       "src", "dir", MOVEFILE_REPLACE_EXISTING, 5},
      {"missing source", nullptr, "none", "dst", MOVEFILE_REPLACE_EXISTING, 2},
      {"missing target directory", nullptr, "src", "no/dst", MOVEFILE_REPLACE_EXISTING, 3},
      {"source held without delete sharing",
       [this] { return openFile(at("src"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE); },
       "src", "new", 0, 32},
      {"target held without delete sharing",
       [this] { return openFile(at("dst"), GENERIC_READ, FILE_SHARE_READ); }, "src", "dst",
       MOVEFILE_REPLACE_EXISTING, 32},
      {"target held with delete sharing",
       [this] { return openFile(at("dst"), GENERIC_READ, kShareAll); }, "src", "dst",
       MOVEFILE_REPLACE_EXISTING, 0},
      {"copying across file systems is not offered", nullptr, "src", "new", 0x2, 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    write("src", "source");
    write("dst", "target");
    HANDLE held = c.setUp ? c.setUp() : INVALID_HANDLE_VALUE;
    SetLastError(0);
    const BOOL moved = MoveFileExW(wide(at(c.source)).c_str(), wide(at(c.target)).c_str(), c.flags);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    if (c.code == 0) {
      EXPECT_TRUE(moved);
      EXPECT_EQ(read(c.target), "source");
      EXPECT_FALSE(fs::exists(root_ / c.source));
    } else {
      EXPECT_FALSE(moved);
      EXPECT_EQ(GetLastError(), c.code);
      EXPECT_EQ(read("src"), "source");
      EXPECT_EQ(read("dst"), "target");
    }
  }
}

TEST_F(FileMoves, AcrossFileSystems) {
  const fs::path other = "/dev/shm";
  struct stat here {
  }, there{};
  if (::stat(other.c_str(), &there) != 0 || ::stat(root_.c_str(), &here) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  write("src", "source");
  const fs::path target = other / ("ledrin-file-moves-" + std::to_string(::getpid()));
  EXPECT_FALSE(
      MoveFileExW(wide(at("src")).c_str(), target.wstring().c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), 17u);
  EXPECT_TRUE(fs::exists(root_ / "src"));
  EXPECT_FALSE(fs::exists(target));
}

// A rename record for `name` in 8-byte words (keeps the handle member aligned).
std::vector<std::uint64_t> renameInfo(const std::wstring& name, DWORD flags, DWORD* size) {
  const std::size_t bytes =
      offsetof(FILE_RENAME_INFO, FileName) + sizeof(wchar_t) * (name.size() + 1);
  std::vector<std::uint64_t> buffer((bytes + 7) / 8, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = flags;
  info->FileNameLength = static_cast<DWORD>(sizeof(wchar_t) * name.size());
  std::memcpy(info->FileName, name.data(), sizeof(wchar_t) * name.size());
  *size = static_cast<DWORD>(bytes);
  return buffer;
}

TEST_F(FileMoves, RenameThroughAHandle) {
  static_assert(offsetof(FILE_RENAME_INFO, FileName) == 20, "the Windows x64 layout");
  write("a", "contents");
  write("taken", "other");
  HANDLE handle = openFile(at("a"), DELETE, kShareAll);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD size = 0;

  // A bare name stays in the file's directory; the handle then stands for the new name.
  auto bare = renameInfo(L"b", 0, &size);
  ASSERT_TRUE(SetFileInformationByHandle(handle, FileRenameInfoEx, bare.data(), size));
  EXPECT_EQ(read("b"), "contents");
  auto full = renameInfo(wide(at("c")), 0, &size);
  ASSERT_TRUE(SetFileInformationByHandle(handle, FileRenameInfoEx, full.data(), size));
  EXPECT_EQ(read("c"), "contents");
  EXPECT_FALSE(fs::exists(root_ / "b"));

  auto noReplace = renameInfo(wide(at("taken")), FILE_RENAME_FLAG_POSIX_SEMANTICS, &size);
  EXPECT_FALSE(SetFileInformationByHandle(handle, FileRenameInfoEx, noReplace.data(), size));
  EXPECT_EQ(GetLastError(), 183u);

  auto replace =
      renameInfo(wide(at("taken")),
                 FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS, &size);
  EXPECT_FALSE(SetFileInformationByHandle(handle, FileRenameInfo, replace.data(), size));
  EXPECT_EQ(GetLastError(), 87u) << "only the Ex class";
  EXPECT_FALSE(SetFileInformationByHandle(handle, FileRenameInfoEx, replace.data(), 19));
  EXPECT_EQ(GetLastError(), 87u) << "shorter than the record";
  EXPECT_FALSE(SetFileInformationByHandle(handle, FileRenameInfoEx, replace.data(), size - 8));
  EXPECT_EQ(GetLastError(), 87u) << "shorter than the name";
  ASSERT_TRUE(SetFileInformationByHandle(handle, FileRenameInfoEx, replace.data(), size));
  EXPECT_EQ(read("taken"), "contents");
  EXPECT_FALSE(fs::exists(root_ / "c"));
  CloseHandle(handle);

  EXPECT_FALSE(
      SetFileInformationByHandle(INVALID_HANDLE_VALUE, FileRenameInfoEx, replace.data(), size));
  EXPECT_EQ(GetLastError(), 6u);
}

}  // namespace
