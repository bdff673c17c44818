// The layer's renames: the Windows refusals that rename(2) does not make, by path and through a
// handle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "shared_core/test/FilePathTree.hpp"
#include "shared_core/test/OtherFileSystem.hpp"
#include "winapi/FileMoves.hpp"
#include "winapi/Files.hpp"

namespace {

namespace fs = std::filesystem;

// Runs MoveFileExW and SetFileInformationByHandle on real files and checks both the reported code
// and what is left on disk. Two of the tests are tables: for each row the tree is emptied and
// rebuilt, an optional setup step adds the special condition, the move runs, and the row's code
// picks the success or the refusal checks. The tests that cross file systems need a second one and
// are skipped without it. The handle test sends one handle through a chain of renames, so each of
// its steps starts from the name the previous one left.
std::wstring wide(const std::string& text) { return fs::path(text).wstring(); }

// OPEN_EXISTING creates nothing: a missing file gives INVALID_HANDLE_VALUE, which the table below
// also uses for "nothing held", so a setup step has to name a file that exists.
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
         // Clearing the owner's write bit is what makes a file read-only for the layer. rename(2)
         // would still replace it, since it looks at the directory's permissions and not at the
         // target's. The read bit stays so that the refusal checks can read the file.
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
      {"moving at the next restart is not offered", nullptr, "src", "new", 0x4, 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh tree, because earlier rows leave a read-only "dst", an extra
    // directory or a moved "src" behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
    write("src", "source");
    write("dst", "target");
    HANDLE held = c.setUp ? c.setUp() : INVALID_HANDLE_VALUE;
    // Clears any code the setup left, so that a refusal has to set its own.
    SetLastError(0);
    const BOOL moved = MoveFileExW(wide(at(c.source)).c_str(), wide(at(c.target)).c_str(), c.flags);
    // The handle has to stay open across the move. It is closed before GetLastError is read below,
    // so that check relies on a successful CloseHandle leaving the last error alone.
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    if (c.code == 0) {
      EXPECT_TRUE(moved);
      EXPECT_EQ(read(c.target), "source");
      EXPECT_FALSE(fs::exists(root_ / c.source));
    } else {
      EXPECT_FALSE(moved);
      EXPECT_EQ(GetLastError(), c.code);
      // The fixed names are read here and not c.source: in the "missing source" row c.source is
      // "none", while "src" and "dst" must both be untouched.
      EXPECT_EQ(read("src"), "source");
      EXPECT_EQ(read("dst"), "target");
    }
  }
}

// The kind, permission bits and content (a link's target text, a file's bytes) of an entry,
// without following it.
std::string describe(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  // The bits are printed in decimal: a file with mode 0640 holding "source" is described as "file
  // 416 source".
  const std::string mode = std::to_string(st.st_mode & 07777);
  if (S_ISLNK(st.st_mode)) return "link -> " + fs::read_symlink(path).string();
  // Returned before the open below, since opening a FIFO for reading waits for a writer.
  if (S_ISFIFO(st.st_mode)) return "fifo " + mode;
  if (S_ISDIR(st.st_mode)) return "directory " + mode;
  if (!S_ISREG(st.st_mode)) return "other " + mode;
  std::ifstream in(path, std::ios::binary);
  return "file " + mode + " " +
         std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(FileMoves, AcrossFileSystems) {
  brenlo::core::test::OtherFileSystem other(root_);
  OTHER_FILE_SYSTEM_OR_SKIP(other);
  const fs::path there = other.path();
  struct Case {
    const char* name;
    std::function<void()> setUp;  // makes "src" (and perhaps a target) in the test tree
    std::string target;           // below the other file system
    DWORD flags;
    DWORD code;  // 0: moved
  };
  // Mode 0640 and a time two days back differ from what a newly written file usually gets, so a
  // copy that drops the permissions or the time is noticed.
  const auto file = [this] {
    write("src", "source");
    fs::permissions(root_ / "src",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::last_write_time(root_ / "src", fs::file_time_type::clock::now() - std::chrono::hours(48));
  };
  const auto targetFile = [&] {
    file();
    // The temporary stream is closed at the end of the statement, so "old" is in the file before
    // the move.
    std::ofstream(there / "taken") << "old";
  };
  const DWORD copy = MOVEFILE_COPY_ALLOWED;
  const DWORD replace = MOVEFILE_REPLACE_EXISTING;
  // A rename cannot cross file systems, so without MOVEFILE_COPY_ALLOWED the expected code is 17.
  // The directory row expects 17 even with that flag: its contents are not copied.
  const Case cases[] = {
      {"a file without copying", file, "moved", replace, 17},
      {"a file", file, "moved", copy, 0},
      {"a file written through", file, "moved", copy | MOVEFILE_WRITE_THROUGH, 0},
      {"a link to a file elsewhere", [this] { fs::create_symlink(at("elsewhere"), at("src")); },
       "moved", copy, 0},
      {"a dangling relative link", [] { fs::create_symlink("../nowhere", "src"); }, "moved", copy,
       0},
      {"a FIFO, never opened", [this] { ASSERT_EQ(::mkfifo(at("src").c_str(), 0640), 0); }, "moved",
       copy, 0},
      {"onto an existing file without the flag", targetFile, "taken", copy, 183},
      {"onto an existing file", targetFile, "taken", copy | replace, 0},
      {"onto a directory",
       [&] {
         file();
         fs::create_directories(there / "dir");
       },
       "dir", copy | replace, 5},
      {"a directory", [this] { write("src/inner", "x"); }, "moved", copy | replace, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Just the entries go; the directory itself stays as the target of the next row.
    for (const auto& entry : fs::directory_iterator(there)) fs::remove_all(entry.path());
    // The working directory must be entered again for each row: from the second row on, the
    // process still stands in the old root_, which was removed above.
    fs::current_path(root_);  // relative links are made from here
    c.setUp();
    // Both descriptions and the source's times are taken before the move, because a successful one
    // removes the source. A target that does not exist yet is described as "missing", and a
    // refused move must leave it so.
    const std::string before = describe(root_ / "src");
    const std::string targetBefore = describe(there / c.target);
    struct stat sourceStat {};
    ::lstat(at("src").c_str(), &sourceStat);
    SetLastError(0);
    const BOOL moved =
        MoveFileExW(wide(at("src")).c_str(), (there / c.target).wstring().c_str(), c.flags);
    if (c.code == 0) {
      EXPECT_TRUE(moved) << GetLastError();
      EXPECT_EQ(describe(there / c.target), before);
      EXPECT_EQ(describe(root_ / "src"), "missing");
      struct stat targetStat {};
      ::lstat((there / c.target).c_str(), &targetStat);
      // Both sides come from lstat, so for a link it is the link's own time that must survive, not
      // that of the file it names.
      EXPECT_EQ(targetStat.st_mtim.tv_sec, sourceStat.st_mtim.tv_sec) << "the time is kept";
    } else {
      EXPECT_FALSE(moved);
      EXPECT_EQ(GetLastError(), c.code);
      EXPECT_EQ(describe(root_ / "src"), before);
      EXPECT_EQ(describe(there / c.target), targetBefore);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(there)) {
      names.push_back(entry.path().filename().string());
    }
    // Checked after refused moves as well as successful ones.
    for (const std::string& name : names) {
      EXPECT_EQ(name.find(".bl-"), std::string::npos) << "no temporary copy is left: " << name;
    }
  }
  // The working directory belongs to the whole process and would otherwise stay in root_ for the
  // tests that follow.
  fs::current_path(cwd_);
}

TEST_F(FileMoves, ASparseFileMovesToAnotherFileSystemWithItsHoles) {
  // The copy wrote every hole out as zeros: a file of 32 MiB with a few bytes of data filled
  // 32 MiB on the other file system (and did not fit on the test's 8 MiB one).
  brenlo::core::test::OtherFileSystem other(root_);
  OTHER_FILE_SYSTEM_OR_SKIP(other);
  const off_t size = off_t{32} << 20;
  std::string expected(static_cast<std::size_t>(size), '\0');
  {
    std::ofstream sparse(root_ / "sparse", std::ios::binary);
    // Seeking past the end before writing leaves holes. The data lies at 0, at 3145728 and at
    // 33554428; the last four bytes end exactly at 32 MiB, so the length needs no separate call.
    for (const off_t offset : {off_t{0}, off_t{3} << 20, size - 4}) {
      sparse.seekp(offset);
      sparse << "data";
      expected.replace(static_cast<std::size_t>(offset), 4, "data");
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(at("sparse").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. Three short pieces of data take a few blocks, far below 1
  // MiB, while a file without holes would take the full 32 MiB and make the later check
  // meaningless.
  if (st.st_blocks * 512 >= (1 << 20)) GTEST_SKIP() << "the test tree's file system keeps no holes";

  const fs::path target = other.path() / "sparse";
  ASSERT_TRUE(
      MoveFileExW(wide(at("sparse")).c_str(), target.wstring().c_str(), MOVEFILE_COPY_ALLOWED))
      << GetLastError();
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes are kept";
  // One byte longer than expected, so a copy that is too long gives a larger gcount and fails the
  // comparison instead of being cut to fit.
  std::string copied(expected.size() + 1, 'x');
  std::ifstream in(target, std::ios::binary);
  in.read(copied.data(), static_cast<std::streamsize>(copied.size()));
  copied.resize(static_cast<std::size_t>(in.gcount()));
  // Comparing to a bool keeps two strings of 32 MiB out of a failure message.
  EXPECT_TRUE(copied == expected) << "the data, and zeros between";
  EXPECT_FALSE(fs::exists(at("sparse")));
}

// A rename record for `name` in 8-byte words (keeps the handle member aligned).
std::vector<std::uint64_t> renameInfo(const std::wstring& name, DWORD flags, DWORD* size) {
  // Room for the header, the name and a terminator. For L"b" with a 4-byte wchar_t that is 20 + 4
  // * 2 = 28 bytes, held in four words; the size reported is 28, not the rounded 32.
  const std::size_t bytes =
      offsetof(FILE_RENAME_INFO, FileName) + sizeof(wchar_t) * (name.size() + 1);
  std::vector<std::uint64_t> buffer((bytes + 7) / 8, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = flags;
  // The length is in bytes and leaves out the terminator, which is already there because the
  // buffer starts as zeros.
  info->FileNameLength = static_cast<DWORD>(sizeof(wchar_t) * name.size());
  std::memcpy(info->FileName, name.data(), sizeof(wchar_t) * name.size());
  *size = static_cast<DWORD>(bytes);
  return buffer;
}

TEST_F(FileMoves, RenameThroughAHandle) {
  static_assert(offsetof(FILE_RENAME_INFO, FileName) == 20, "the Windows x64 layout");
  write("a", "contents");
  write("taken", "other");
  // DELETE is the access a rename through a handle needs on Windows; neither reading nor writing
  // is asked for.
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

  // POSIX semantics alone do not permit replacing, so the existing target is refused and the file
  // stays at "c".
  auto noReplace = renameInfo(wide(at("taken")), FILE_RENAME_FLAG_POSIX_SEMANTICS, &size);
  EXPECT_FALSE(SetFileInformationByHandle(handle, FileRenameInfoEx, noReplace.data(), size));
  EXPECT_EQ(GetLastError(), 183u);

  // Used first in calls that must be refused, then in one that must succeed: the refusals have to
  // leave the handle standing for "c".
  auto replace =
      renameInfo(wide(at("taken")),
                 FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS, &size);
  EXPECT_FALSE(SetFileInformationByHandle(handle, FileRenameInfo, replace.data(), size));
  EXPECT_EQ(GetLastError(), 87u) << "only the Ex class";
  // One byte less than 20, the offset of the name, so the fixed part is incomplete.
  EXPECT_FALSE(SetFileInformationByHandle(handle, FileRenameInfoEx, replace.data(), 19));
  EXPECT_EQ(GetLastError(), 87u) << "shorter than the record";
  // Dropping 8 bytes takes the terminator and the last character, so FileNameLength reaches 4
  // bytes past the given size. Dropping 4 would have cost just the terminator.
  EXPECT_FALSE(SetFileInformationByHandle(handle, FileRenameInfoEx, replace.data(), size - 8));
  EXPECT_EQ(GetLastError(), 87u) << "shorter than the name";
  // The name is counted: a NUL in it would have renamed the file onto "taken".
  auto nul =
      renameInfo(wide(at("taken")) + L'\0' + L".tmp", FILE_RENAME_FLAG_REPLACE_IF_EXISTS, &size);
  // The replace flag is set in this record, so a name cut at the NUL would not be stopped by the
  // existing target; the content check below would show it.
  EXPECT_FALSE(SetFileInformationByHandle(handle, FileRenameInfoEx, nul.data(), size));
  EXPECT_EQ(GetLastError(), 123u);
  EXPECT_EQ(read("taken"), "other");
  ASSERT_TRUE(SetFileInformationByHandle(handle, FileRenameInfoEx, replace.data(), size));
  EXPECT_EQ(read("taken"), "contents");
  EXPECT_FALSE(fs::exists(root_ / "c"));
  CloseHandle(handle);

  EXPECT_FALSE(
      SetFileInformationByHandle(INVALID_HANDLE_VALUE, FileRenameInfoEx, replace.data(), size));
  EXPECT_EQ(GetLastError(), 6u);
}

}  // namespace
