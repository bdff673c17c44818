// Program lookup, the executable's path, the administrator test and the architecture and version
// tests. Windows program paths such as C:/tools/run appear in their POSIX form below a temporary
// root; "PATH" keeps its ";" separators and the system directories are configured per test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/system/System.hpp"
#include "core/system/SystemTestSupport.hpp"
#include "shared_core/test/LogCapture.hpp"
#include "winapi/Paths.hpp"
#include "winapi/SystemInfo.hpp"

namespace brenlo::core::system {
namespace {

namespace stdfs = std::filesystem;
using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Counts records of level ERROR only, so messages of other levels do not disturb the expected
// numbers.
int errorCount(const LogCapture& log) {
  int count = 0;
  for (const auto& record : log.records()) count += record.level == log::ERROR ? 1 : 0;
  return count;
}

// Gives each test its own "sys" and "win" directories in place of the system and Windows
// directories, and an empty PATH, so programs installed on the machine cannot be found by
// accident.
class ProgramLookup : public test::SystemTree {
 protected:
  void SetUp() override {
    SystemTree::SetUp();
    stdfs::create_directories(at("sys"));
    stdfs::create_directories(at("win"));
    // The first two values are the system and the Windows directory; the flags behind them make
    // the one or the other fail.
    winapi::testing::setDirectorySettings(
        {stdfs::path(at("sys")).wstring(), stdfs::path(at("win")).wstring(), false, false});
    env("PATH", "");
  }
  void TearDown() override {
    // The settings are shared by the whole test program, so they go back to their defaults before
    // the next test.
    winapi::testing::setDirectorySettings({});
    SystemTree::TearDown();
  }
  // The path found for `program`, relative to the root; "" when none is.
  std::string find(const std::string& program) {
    FilePath found;
    const Error error = findProgramOnPath(program, &found);
    if (error) {
      // Checked on each failed lookup: the code is 2 and the "path" property names the program as
      // the caller wrote it. The tables can then write a failure simply as "".
      EXPECT_EQ(error.getCode(), 2);
      EXPECT_EQ(error.getProperty("path"), program);
      return "";
    }
    return found.getRelativePath(FilePath(root_.string()));
  }
};

TEST_F(ProgramLookup, APathIsTriedAsWrittenThenWithEachSuffix) {
  write("tools/run", "");
  write("tools/run.exe", "");
  // The file that adding ".exe" to "only.cmd" would find; the case expects that it is not found.
  write("tools/only.cmd.exe", "");
  // Both run.bat and run.com exist, so the expected run.com shows the suffix order as well as the
  // handling of the dotted directory.
  write("my.tools/run.bat", "");
  write("my.tools/run.com", "");
  // A directory with a fitting name: "tools/dir" plus ".exe" exists but is not a regular file.
  stdfs::create_directories(at("tools/dir.exe"));
  struct Case {
    std::string program;
    std::string found;
  };
  const Case cases[] = {
      {at("tools/run"), "tools/run"},            // the file itself before run.exe
      {at("tools/only.cmd"), ""},                // an extension: only that name
      {at("my.tools/run"), "my.tools/run.com"},  // a dotted directory is no extension
      {at("tools/dir"), ""},                     // a directory is no program
      {at("tools/missing"), ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(find(c.program), c.found);
  }
}

// Covers the order of directories, the order of suffixes and the cleaning of PATH entries in one
// tree. The entry for p1 is quoted and padded with blanks, so finding p1/tool.exe proves that both
// are removed.
TEST_F(ProgramLookup, ABareNameIsLookedUpInTheDirectoriesAndPath) {
  write("p1/tool.cmd", "");
  write("p1/tool.exe", "");
  write("p2/script.py", "");
  write("p2/bare", "");
  // Exists in sys as .exe and in p3 as .bat, so that the case "late" tells which directory is
  // searched first.
  write("p3/late.bat", "");
  write("sys/late.exe", "");
  write("win/winonly.com", "");
  // Surrounding blanks and quotes, an empty entry, a missing directory.
  env("PATH", "  \"" + at("p1") + "\"  ;;" + at("missing") + ";" + at("p2") + ";" + at("p3"));
  struct Case {
    std::string program;
    std::string found;
  };
  const Case cases[] = {
      {"tool", "p1/tool.exe"},  // suffix order: .exe before .cmd
      {"script.py", "p2/script.py"},
      {"script", ""},            // the name with its extension only is not tried
      {"bare", ""},              // a bare name is never looked up under itself
      {"late", "sys/late.exe"},  // the system directory comes before PATH
      {"winonly", "win/winonly.com"},
      {"nowhere", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(find(c.program), c.found);
  }
}

TEST_F(ProgramLookup, AFailingSystemDirectoryIsLoggedAndTheOthersAreSearched) {
  write("win/tool.exe", "");
  // Only the system directory fails, which must cost one log entry and not the search in the
  // Windows directory.
  winapi::testing::setDirectorySettings(
      {stdfs::path(at("sys")).wstring(), stdfs::path(at("win")).wstring(), true, false});
  LogCapture log;
  EXPECT_EQ(find("tool"), "win/tool.exe");
  EXPECT_EQ(errorCount(log), 1);
}

TEST_F(ProgramLookup, ADirectoryLongerThanThePathLimitIsRefused) {
  // With its slash the path has 40001 characters. The buffer grows from 260 to its cap of 32768,
  // which is still too small, and the directory is refused.
  const std::wstring huge = L"/" + std::wstring(40000, L'd');
  winapi::testing::setDirectorySettings({huge, huge, false, false});
  write("p/tool.exe", "");
  env("PATH", at("p"));
  LogCapture log;
  EXPECT_EQ(find("tool"), "p/tool.exe");
  int refused = 0;
  for (const auto& record : log.records()) {
    if (record.text.find("System directory path exceeds 32767 characters") != std::string::npos) {
      ++refused;
    }
  }
  // One message for each of the two directories; the program is nevertheless found through PATH.
  EXPECT_EQ(refused, 2);
}

TEST_F(ProgramLookup, NoDirectoryAtAll) {
  // Both directories fail and PATH is unset, so the lookup has nowhere to search and must still
  // end in the ordinary "not found" error, which find() checks.
  winapi::testing::setDirectorySettings({std::nullopt, std::nullopt, true, true});
  env("PATH", std::nullopt);
  LogCapture log;
  EXPECT_EQ(find("tool"), "");
}

class ExecutablePath : public ::testing::Test {
 protected:
  // The simulated module path is shared state and would otherwise reach the next test.
  void TearDown() override { winapi::testing::setModuleSettings({}); }
};

TEST_F(ExecutablePath, IsTheRunningProgram) {
  FilePath path;
  ASSERT_FALSE(executablePath(nullptr, &path));
  // The link /proc/self/exe gives the running program's path independently of the code under test.
  EXPECT_EQ(path.getAbsolutePath(), stdfs::read_symlink("/proc/self/exe").string());

  FilePath beside;
  ASSERT_FALSE(executableRelativePath("data/x.txt", nullptr, &beside));
  EXPECT_EQ(beside.getAbsolutePath(), path.getParent().getAbsolutePath() + "/data/x.txt");
  // ".." must give the grandparent of the executable file, not a path that ends in "..".
  ASSERT_FALSE(executableRelativePath("..", nullptr, &beside));
  EXPECT_EQ(beside.getAbsolutePath(), path.getParent().getParent().getAbsolutePath());
}

TEST_F(ExecutablePath, BufferGrowsUntilThePathFits) {
  std::wstring astral;  // 130 characters outside the BMP: 260 UTF-16 units
  for (int i = 0; i < 130; ++i) astral += L'\U0001F600';
  struct Case {
    const char* name;
    std::wstring path;
    std::vector<DWORD> sizes;
  };
  // 259 characters leave room for the NUL in 260, while 260 do not and need 520. The third path
  // has 129 characters of two units each, plus "/" and "b": again 260 units, although it has only
  // 131 characters.
  const Case cases[] = {
      {"259 characters", L"/" + std::wstring(258, L'a'), {260}},
      {"260 characters", L"/" + std::wstring(259, L'a'), {260, 520}},
      {"260 UTF-16 units", L"/" + astral.substr(1) + L"b", {260, 520}},
      {"5000 characters", L"/" + std::wstring(4999, L'a'), {260, 520, 1040, 2080, 4160, 8320}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winapi::testing::setModuleSettings({c.path, false});
    FilePath path;
    ASSERT_FALSE(executablePath(nullptr, &path));
    EXPECT_EQ(path.getAbsolutePathW(), c.path);
    // The exact list of sizes pins the doubling: 5000 characters do not fit in 4160 and stop the
    // growth at 8320.
    EXPECT_EQ(winapi::testing::moduleFileNameSizes(), c.sizes);
  }
}

TEST_F(ExecutablePath, FailuresAndPathsBeyondTheLimit) {
  winapi::testing::setModuleSettings({L"/" + std::wstring(40000, L'x'), false});
  FilePath path;
  Error error = executablePath(nullptr, &path);
  EXPECT_EQ(error.getCode(), 38);
  EXPECT_EQ(error.getProperty("description"), "executable path exceeds 32767 characters");
  // The last attempt is made with the capped size, 32768, and not with 33280, which doubling 16640
  // would give.
  EXPECT_EQ(winapi::testing::moduleFileNameSizes().back(), 32768u);

  winapi::testing::setModuleSettings({std::nullopt, true});
  error = executablePath(nullptr, &path);
  EXPECT_EQ(error.getCode(), 5);
  FilePath beside;
  // The error of executablePath is passed on with its code unchanged.
  EXPECT_EQ(executableRelativePath("x", nullptr, &beside).getCode(), 5);
}

TEST(EnsureExeExtension, AddsOnlyWhenThereIsNone) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"/a/tool", "/a/tool.exe"},
      {"/a.b/tool", "/a.b/tool.exe"},
      {"/a/tool.bin", "/a/tool.bin"},
      {"/a/tool.exe", "/a/tool.exe"},
  };
  for (const Case& c : cases) {
    FilePath path(c.path);
    ensureExeExtension(&path);
    EXPECT_EQ(path.getAbsolutePath(), c.expected);
  }
}

class Administrator : public ::testing::Test {
 protected:
  // Token settings outlive a test as well, so each test leaves the defaults behind.
  void TearDown() override { winapi::testing::setTokenSettings({}); }
};

TEST_F(Administrator, AnswersAndFailures) {
  // With default settings the answer depends on the account that runs the tests, so the expected
  // value is computed, not fixed.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    winapi::testing::TokenSettings settings;
    bool answer;
    int errors;
  };
  // A failing step must answer false and log exactly once. The membership case also needs limited,
  // because CheckTokenMembership is reached only through the linked token.
  const Case cases[] = {
      {"the process's own token", {}, root, 0},
      {"limited, linked administrator", {.limited = true, .linkedTokenIsAdmin = true}, true, 0},
      {"limited, linked ordinary user", {.limited = true}, false, 0},
      {"token cannot be opened", {.failOpen = true}, false, 1},
      {"token cannot be read", {.failInformation = true}, false, 1},
      {"membership unknown",
       {.failMembership = true, .limited = true, .linkedTokenIsAdmin = true},
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winapi::testing::setTokenSettings(c.settings);
    // A new capture in each round keeps the error counts of the cases apart.
    LogCapture log;
    EXPECT_EQ(effectiveUserIsRoot(), c.answer);
    EXPECT_EQ(errorCount(log), c.errors);
    EXPECT_EQ(winapi::testing::openTokens(), 0);  // both tokens closed on every path
  }
}

TEST_F(Administrator, ArchitectureAndVersion) {
  struct Case {
    std::optional<std::string> architecture;
    std::optional<std::string> wow64;
    bool process64;
    bool windows64;
  };
  // The second value set to "" must count like an unset one, as the fourth case shows.
  const Case cases[] = {
      {"AMD64", std::nullopt, true, true},
      {"amd64", std::nullopt, false, false},  // compared exactly
      {"x86", "AMD64", false, true},          // a 32-bit process on 64-bit Windows
      {"x86", "", false, false},
      {std::nullopt, std::nullopt, false, false},
  };
  const char* saved[2] = {std::getenv("PROCESSOR_ARCHITECTURE"),
                          std::getenv("PROCESSOR_ARCHITEW6432")};
  // Copied into strings at once, because the pointers from getenv may no longer be valid after
  // setenv or unsetenv.
  const std::optional<std::string> keep[2] = {
      saved[0] ? std::optional<std::string>(saved[0]) : std::nullopt,
      saved[1] ? std::optional<std::string>(saved[1]) : std::nullopt};
  auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    set("PROCESSOR_ARCHITECTURE", c.architecture);
    set("PROCESSOR_ARCHITEW6432", c.wow64);
    // EXPECT and not ASSERT: after a mismatch the test goes on and still restores the variables
    // below.
    EXPECT_EQ(isProcess64Bit(), c.process64);
    EXPECT_EQ(isWindows64Bit(), c.windows64);
  }
  set("PROCESSOR_ARCHITECTURE", keep[0]);
  set("PROCESSOR_ARCHITEW6432", keep[1]);
  EXPECT_TRUE(isWindows7OrLater());
}

TEST(UserName, ComesFromTheVariable) {
  const char* saved = std::getenv("USERNAME");
  // Copied before setenv, which may invalidate the pointer.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("USERNAME", "ann", 1);
  EXPECT_EQ(username(), "ann");
  ::unsetenv("USERNAME");
  EXPECT_EQ(username(), "");
  // If the variable was not set before, nothing is left to do: the unsetenv above has already
  // restored that state.
  if (keep) ::setenv("USERNAME", keep->c_str(), 1);
}

}  // namespace
}  // namespace brenlo::core::system
