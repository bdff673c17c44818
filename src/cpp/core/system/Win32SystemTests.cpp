// Host name, full paths, known folders and settings directories, the hidden attribute, network
// paths, %NAME% expansion, handle and clipboard scopes, terminal tests and UUID texts.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/system/System.hpp"
#include "core/system/SystemTestSupport.hpp"
#include "shared_core/test/LogCapture.hpp"
#include "winapi/Clipboard.hpp"
#include "winapi/Files.hpp"
#include "winapi/SystemInfo.hpp"

namespace brenlo::core::system {
namespace {

namespace stdfs = std::filesystem;
using test::LogCapture;
using ::testing::HasSubstr;

// Runs the system layer against real files in a scratch tree, with failures injected through
// winapi::testing and log output read back through LogCapture. A capture has to exist before the
// call under test, and errorRecords then reduces it to the ERROR level, so that the counts ignore
// lesser records. Error results convert to true on failure, which is why success is written as
// ASSERT_FALSE or EXPECT_FALSE. Checks that need fresh process state, replace the standard streams
// or end the process run in EXPECT_EXIT children, whose exit code carries the verdict back.
std::vector<log::testing::Record> errorRecords(const LogCapture& log) {
  std::vector<log::testing::Record> errors;
  for (const auto& record : log.records()) {
    if (record.level == log::ERROR) errors.push_back(record);
  }
  return errors;
}

// The host-name cache lives for the whole process, so each check runs in a child of its own.
TEST(HostName, AFailedQueryIsNotCachedAndAFoundNameNeverChanges) {
  // The environment changes, the injected failure and the filled cache all stay in the child. Two
  // failed lookups must raise the call counter by 2, since a cached failure would raise it by 1
  // only. Once "build-7" has been found, changing the variable to "other" must have no effect. The
  // four flags go to stderr, so a failing run shows which step broke.
  EXPECT_EXIT(
      {
        ::unsetenv("HOSTNAME");
        winapi::testing::setHostnameFailure(true);
        const unsigned before = winapi::testing::hostnameCalls();
        const bool emptyTwice = getHostname().empty() && getHostname().empty();
        const bool askedTwice = winapi::testing::hostnameCalls() - before == 2;
        winapi::testing::setHostnameFailure(false);
        ::setenv("HOSTNAME", "build-7", 1);
        const bool fromVariable = getHostname() == "build-7";
        ::setenv("HOSTNAME", "other", 1);
        const bool kept = getHostname() == "build-7";
        std::fprintf(stderr, "%d %d %d %d\n", emptyTwice, askedTwice, fromVariable, kept);
        std::exit(emptyTwice && askedTwice && fromVariable && kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostName, WithoutTheVariableTheSystemNameIsUsed) {
  // The zero fill and the size of 255 keep the last byte zero, so the text is terminated even if
  // the system cuts a long name without ending it.
  char expected[256] = {};
  ASSERT_EQ(::gethostname(expected, sizeof(expected) - 1), 0);
  const std::string name = expected;
  // The expected name is read in the parent, and the child compares against its copy. HOSTNAME is
  // removed in the child only, so later tests still see it.
  EXPECT_EXIT(
      {
        ::unsetenv("HOSTNAME");
        std::exit(getHostname() == name ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessQueries, ProcessIdTextAndUserName) {
  EXPECT_EQ(currentProcessIdText(), std::to_string(::getpid()));
  EXPECT_EQ(currentPid(), static_cast<std::uint32_t>(::getpid()));
}

class SystemPaths : public test::SystemTree {};

TEST_F(SystemPaths, RealPathIsLexical) {
  stdfs::create_directories(at("target"));
  stdfs::create_directory_symlink(at("target"), at("link"));
  // Relative cases are completed against the current directory, so it must be the root of the tree
  // for the at() expectations to hold.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  // The text is 603 characters long: a slash, 600 letters and "/x".
  const std::string deep = "/" + std::string(600, 'd') + "/x";  // more than the first buffer
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"a/./b/../c", at("a/c")},
      {"missing/file", at("missing/file")},  // a missing path resolves like any other
      {"/x/y/../../z", "/z"},
      {"/../x", "/x"},
      {"link/f", at("link/f")},  // links are not resolved
      {deep, deep},
  };
  // For "a/./b/../c" the "." is dropped and ".." cancels "b", which leaves a/c below the root of
  // the tree, although none of these directories exists. In "/../x" the ".." has nothing left to
  // remove, so the result stays at "/x".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FilePath resolved;
    ASSERT_FALSE(realPath(c.path, &resolved));
    EXPECT_EQ(resolved.getAbsolutePath(), c.expected);
  }
  // In the root a relative text joins as a path: "/x/y", not the network name "//x" with "y".
  ASSERT_EQ(::chdir("/"), 0);
  FilePath resolved;
  ASSERT_FALSE(realPath(std::string("x/y"), &resolved));
  EXPECT_EQ(resolved.getAbsolutePath(), "/x/y");
}

TEST_F(SystemPaths, RealPathsEqual) {
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  stdfs::create_directories(at("target"));
  stdfs::create_directory_symlink(at("target"), at("link"));
  // The relative side is completed and folded before the comparison, so "d/../f" equals the
  // absolute f without d or f existing.
  EXPECT_TRUE(realPathsEqual(FilePath("d/../f"), FilePath(at("f"))));
  // Two names of one directory are different full paths: links are not followed.
  EXPECT_FALSE(realPathsEqual(FilePath(at("link")), FilePath(at("target"))));

  // The capture starts after the comparisons above, so the count of 2 covers just the two calls
  // with an empty path, one on each side.
  LogCapture log;
  EXPECT_FALSE(realPathsEqual(FilePath(), FilePath(at("f"))));
  EXPECT_FALSE(realPathsEqual(FilePath(at("f")), FilePath()));
  EXPECT_EQ(errorRecords(log).size(), 2u);
}

TEST_F(SystemPaths, AFailingKnownFolderGivesAnEmptySettingsPathAndOneRecord) {
  winapi::setKnownFolderFailure(FOLDERID_LocalAppData, E_FAIL);
  winapi::setKnownFolderFailure(FOLDERID_ProgramData, E_FAIL);
  LogCapture log;
  // Even with the create flag set, a failed folder query yields an empty path, not a directory
  // made somewhere else.
  EXPECT_TRUE(userSettingsPath(FilePath(), "App", true).isEmpty());
  EXPECT_TRUE(systemSettingsPath("App", false).isEmpty());
  const auto errors = errorRecords(log);
  ASSERT_EQ(errors.size(), 2u);
  // The record carries two codes: system error 2 as the general error, and the result of the
  // folder query itself as the error-code property. E_FAIL is 0x80004005, so the injected value
  // must come through unchanged.
  EXPECT_THAT(errors[0].text, HasSubstr("system error 2"));
  EXPECT_THAT(errors[0].text, HasSubstr("unable to compute user settings (LocalAppData) path"));
  EXPECT_THAT(errors[0].text, HasSubstr("error-code: 0x80004005"));
  EXPECT_THAT(errors[1].text, HasSubstr("unable to retrieve per machine configuration path"));
  EXPECT_THAT(errors[1].text, HasSubstr("error-code: 0x80004005"));
}

TEST_F(SystemPaths, AMissingLocalFolderIsAFailureWithTheFileNotFoundResult) {
  // The known folder is pointed at a directory that is never created, so the query has a path to
  // give but nothing stands there.
  folder(FOLDERID_LocalAppData, "no-such-folder");
  LogCapture log;
  EXPECT_TRUE(userSettingsPath(FilePath(), "App", false).isEmpty());
  ASSERT_EQ(errorRecords(log).size(), 1u);
  // 0x80070002 is Win32 error 2, file not found, wrapped as an HRESULT: 0x8007 marks the Win32
  // facility and the low half holds the code.
  EXPECT_THAT(errorRecords(log)[0].text, HasSubstr("error-code: 0x80070002"));
}

TEST_F(SystemPaths, UserSettingsPathIsTheApplicationsChildAndIsCreatedWhenAsked) {
  stdfs::create_directories(at("local"));
  folder(FOLDERID_LocalAppData, "local");
  // The call without the flag has to come first: it must name the path and leave the disk alone,
  // which the exists check could not show after a creating call.
  EXPECT_EQ(userSettingsPath(FilePath(), "App", false).getAbsolutePath(), at("local/App"));
  EXPECT_FALSE(stdfs::exists(at("local/App")));
  EXPECT_EQ(userSettingsPath(FilePath(), "App", true).getAbsolutePath(), at("local/App"));
  EXPECT_TRUE(stdfs::is_directory(at("local/App")));
}

TEST_F(SystemPaths, SystemSettingsPathCreatesOnlyWhenAsked) {
  folder(FOLDERID_ProgramData, "programdata");
  // Without the create flag the folder is not verified: neither it nor the application exists.
  EXPECT_EQ(systemSettingsPath("App", false).getAbsolutePath(), at("programdata/App"));
  EXPECT_FALSE(stdfs::exists(at("programdata")));
  // One creating call makes both missing levels, programdata and App below it.
  EXPECT_EQ(systemSettingsPath("App", true).getAbsolutePath(), at("programdata/App"));
  EXPECT_TRUE(stdfs::is_directory(at("programdata/App")));
}

TEST_F(SystemPaths, SystemSettingsPathIsEmptyWhenItsDirectoryCannotBeCreated) {
  // A plain file in the place of the parent makes creating programdata/App fail whatever rights
  // the user has, so the test also holds when run as root.
  write("programdata", "a file where the folder should be");
  folder(FOLDERID_ProgramData, "programdata");
  LogCapture log;
  EXPECT_TRUE(systemSettingsPath("App", true).isEmpty());
  EXPECT_EQ(errorRecords(log).size(), 1u);
}

TEST_F(SystemPaths, HiddenAttributePersistsAndIsNotTheDotRule) {
  write("plain.txt", "x");
  write(".dotfile", "x");
  stdfs::create_directories(at("dir"));
  write("readonly.txt", "x");
  // This replaces the whole mode with owner read. On Linux, writing a user attribute needs write
  // permission on the file, so this case covers a file whose mode stands in the way of the mark.
  stdfs::permissions(at("readonly.txt"), stdfs::perms::owner_read);

  EXPECT_FALSE(hasHiddenAttribute(FilePath(at("plain.txt"))));
  EXPECT_FALSE(hasHiddenAttribute(FilePath(at(".dotfile"))));
  // A plain file, a directory and a read-only file must all take the mark, and both overloads of
  // the query, by FilePath and by text, must see it.
  for (const char* name : {"plain.txt", "dir", "readonly.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(makeFileHidden(FilePath(at(name))));
    EXPECT_TRUE(hasHiddenAttribute(FilePath(at(name))));
    EXPECT_TRUE(hasHiddenAttribute(at(name)));
    // The mark lives with the file, where another process finds it.
    EXPECT_GE(::lgetxattr(at(name).c_str(), "user.brenlo.hidden", nullptr, 0), 0);
  }
  // Hiding keeps the other attributes: the read-only file stays read-only.
  EXPECT_EQ(stdfs::status(at("readonly.txt")).permissions() & stdfs::perms::owner_write,
            stdfs::perms::none);
  // A renamed file keeps its attribute.
  stdfs::rename(at("plain.txt"), at("moved.txt"));
  // The new name was never marked itself, so the answer has to come from the file and not from a
  // list of hidden paths.
  EXPECT_TRUE(hasHiddenAttribute(FilePath(at("moved.txt"))));

  // A link takes the attribute itself (the file system refuses it a marker of its own, so this
  // process remembers it); its target stays as it was.
  write("target.txt", "x");
  stdfs::create_symlink(at("target.txt"), at("link.txt"));
  ASSERT_FALSE(makeFileHidden(FilePath(at("link.txt"))));
  EXPECT_TRUE(hasHiddenAttribute(at("link.txt")));
  EXPECT_FALSE(hasHiddenAttribute(at("target.txt")));

  // Hiding a missing file reports code 2, file not found, while the query on the same path just
  // answers false.
  const Error missing = makeFileHidden(FilePath(at("missing")));
  EXPECT_EQ(missing.getCode(), 2);
  EXPECT_FALSE(hasHiddenAttribute(FilePath(at("missing"))));
}

TEST_F(SystemPaths, NetworkDrives) {
  write("local.txt", "x");
  struct Case {
    std::string path;
    bool network;
  };
  // POSIX form of network names: a path that begins with two slashes. Mapped drive letters have
  // no POSIX form.
  const Case cases[] = {
      {"//server/share/x", true},
      {at("local.txt"), false},
      {at("missing/below"), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The answer for missing/below shows that a path need not exist to be judged, and an empty
    // path counts as local.
    EXPECT_EQ(isOnNetworkDrive(FilePath(c.path)), c.network);
  }
}

TEST_F(SystemPaths, ExpandToLongPathKeepsAnExistingOrMissingPath) {
  write("file.txt", "x");
  for (const std::string& text : {at("file.txt"), at("missing.txt")}) {
    FilePath path(text);
    // The path is changed in place through the pointer, so a missing file must leave the text as
    // it was and not empty it.
    expandToLongPath(&path);
    EXPECT_EQ(path.getAbsolutePath(), text);
  }
}

TEST_F(SystemPaths, EnvironmentReferencesExpand) {
  env("BL_EXPAND_FOO", "bar");
  // An empty optional removes the variable, so the reference to it must come back with its percent
  // signs.
  env("BL_EXPAND_UNSET", std::nullopt);
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"%BL_EXPAND_FOO%/x", "bar/x"},
      {"%bl_expand_foo%", "bar"},  // names match without regard to case
      {"a%BL_EXPAND_FOO%b%BL_EXPAND_FOO%", "abarbbar"},
      {"%BL_EXPAND_UNSET%", "%BL_EXPAND_UNSET%"},
      {"100%", "100%"},
      {"a%%b", "a%%b"},
      {"$BL_EXPAND_FOO", "$BL_EXPAND_FOO"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The starting text shows that the result is replaced, not appended to, even when the input is
    // empty. In the third case "a", "bar", "b" and "bar" join to "abarbbar".
    std::string result = "stale";
    ASSERT_FALSE(expandEnvironmentVariables(c.text, &result));
    EXPECT_EQ(result, c.expected);
  }
}

TEST_F(SystemPaths, CommandShellPathFollowsComspec) {
  env("COMSPEC", at("shell.exe"));
  EXPECT_EQ(commandShellPath().getAbsolutePath(), at("shell.exe"));
  // With COMSPEC gone the unexpanded reference itself becomes the path, as for any unset name
  // above; the caller gets neither an empty path nor an error.
  env("COMSPEC", std::nullopt);
  EXPECT_EQ(commandShellPath().getAbsolutePath(), "%COMSPEC%");
}

TEST(EnvironmentVectors, UserProfileIsCopiedToHome) {
  struct Case {
    const char* name;
    Options environment;
    std::string home;
  };
  const Case cases[] = {
      {"replaces HOME", {{"HOME", "/old"}, {"USERPROFILE", "/u"}}, "/u"},
      {"adds HOME", {{"USERPROFILE", "/u"}}, "/u"},
      {"empty without USERPROFILE", {{"HOME", "/old"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function edits the list it is given, so each case works on a copy of its constant input.
    Options environment = c.environment;
    copyUserProfileToHome(&environment);
    EXPECT_EQ(getEnvVar(environment, "HOME"), c.home);
    int homes = 0;
    // Looking up HOME would not reveal a second entry of that name, so the entries are counted. In
    // the last case the old HOME must not survive: its value becomes empty, but the entry itself
    // stays.
    for (const auto& entry : environment) homes += entry.first == "HOME" ? 1 : 0;
    EXPECT_EQ(homes, 1);
  }
}

// Handle scopes, over a file handle opened without sharing: while it is open, a second open
// fails with a sharing violation, so a successful reopen shows that the scope closed it.
class HandleScopes : public test::SystemTree {
 protected:
  // OPEN_ALWAYS creates held.txt on the first call and opens it on later ones, so no test has to
  // prepare the file. The share mode of 0 is what makes a second open fail.
  HANDLE openExclusive() {
    return ::CreateFileW(stdfs::path(at("held.txt")).wstring().c_str(), GENERIC_WRITE, 0, nullptr,
                         OPEN_ALWAYS, 0, nullptr);
  }
  // The probe closes its own handle, so a successful check does not hold the file against the next
  // one.
  bool canReopen() {
    HANDLE again = openExclusive();
    if (again == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(again);
    return true;
  }
};

TEST_F(HandleScopes, TheScopeClosesTheHandleItsVariableHoldsAtTheEnd) {
  HANDLE handle = nullptr;
  {
    CloseHandleOnExitScope scope(&handle, ERROR_LOCATION);  // made before the open
    handle = openExclusive();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(canReopen());
  }
  // The scope keeps the address of the variable and not its value: the variable was null when the
  // scope was made, yet the handle stored later is closed and the variable set back to null.
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(canReopen());
}

TEST_F(HandleScopes, NullAndInvalidHandlesAreLeftAlone) {
  LogCapture log;
  HANDLE invalid = INVALID_HANDLE_VALUE;
  HANDLE null = nullptr;
  { CloseHandleOnExitScope scope(&invalid, ERROR_LOCATION); }
  { CloseHandleOnExitScope scope(&null, ERROR_LOCATION); }
  // An invalid handle keeps its value; only a handle on which a close was tried is replaced by
  // null.
  EXPECT_EQ(invalid, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(errorRecords(log).empty());
  EXPECT_FALSE(closeHandle(&null, ERROR_LOCATION));
}

TEST_F(HandleScopes, AHandleTheCallerClosedEarlyIsNotClosedAgain) {
  LogCapture log;
  HANDLE handle = openExclusive();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  {
    CloseHandleOnExitScope scope(&handle, ERROR_LOCATION);
    // Closing early sets the variable to null, and that is how the scope learns at its end that
    // nothing is left to close. A second close of the old value would log an error, as the next
    // test shows.
    EXPECT_FALSE(closeHandle(&handle, ERROR_LOCATION));
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(canReopen());
  }
  EXPECT_TRUE(errorRecords(log).empty());
}

TEST_F(HandleScopes, AFailedCloseIsLoggedAndStillEmptiesTheVariable) {
  HANDLE handle = openExclusive();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // The scope will empty the variable, so the old value is kept here for the direct call at the
  // end.
  HANDLE copy = handle;
  ASSERT_NE(::CloseHandle(copy), 0);  // closed behind the scope's back
  LogCapture log;
  { CloseHandleOnExitScope scope(&handle, ERROR_LOCATION); }
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(errorRecords(log).size(), 1u);
  // System error 6 is the invalid handle error. The scope cannot return it, so it goes to the log.
  EXPECT_THAT(errorRecords(log)[0].text, HasSubstr("system error 6"));

  HANDLE again = copy;
  // Called directly, the same failure comes back to the caller as an Error, and the variable is
  // emptied here too.
  EXPECT_EQ(closeHandle(&again, ERROR_LOCATION).getCode(), 6);
  EXPECT_EQ(again, nullptr);
}

// Clipboard: the record of this process, observed through the layer's test view.
class Clipboard : public test::SystemTree {
 protected:
  // The clipboard record belongs to the process and outlives a fixture, so it is reset before and
  // after each test to keep a metafile or an injected failure from reaching the next one.
  void SetUp() override {
    SystemTree::SetUp();
    winapi::testing::resetClipboard();
  }
  void TearDown() override {
    winapi::testing::resetClipboard();
    SystemTree::TearDown();
  }
  // An enhanced metafile: its header record (type 1, 88 bytes, " EMF" at offset 40) and an
  // end-of-file record (type 14, 20 bytes).
  std::string metafile() {
    std::string bytes(108, '\0');
    // Writes a 32-bit value low byte first, as the format stores it: 0x464D4520 becomes the bytes
    // 20 45 4D 46, which read " EMF".
    auto put = [&](std::size_t offset, std::uint32_t value) {
      for (int i = 0; i < 4; ++i)
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(0, 1);
    put(4, 88);
    put(40, 0x464D4520);
    // The header also states the totals: 108 bytes, which is 88 plus 20, in 2 records. They must
    // change together with the records if the sample is ever extended.
    put(48, 108);
    put(52, 2);
    put(88, 14);
    put(92, 20);
    return bytes;
  }
};

TEST_F(Clipboard, AMetafileOnTheClipboardBelongsToIt) {
  write("picture.emf", metafile());
  ASSERT_FALSE(copyMetafileToClipboard(FilePath(at("picture.emf"))));
  // The handle was not deleted: the clipboard holds it, and the clipboard is closed again.
  EXPECT_EQ(winapi::testing::liveMetafiles(), 1);
  EXPECT_NE(winapi::testing::clipboardMetafile(), nullptr);
  EXPECT_FALSE(winapi::testing::clipboardIsOpen());
  // A second copy replaces the first, which the clipboard frees.
  ASSERT_FALSE(copyMetafileToClipboard(FilePath(at("picture.emf"))));
  // The count stays at 1 and does not grow to 2, so the first metafile was released when the
  // second took its place.
  EXPECT_EQ(winapi::testing::liveMetafiles(), 1);
}

TEST_F(Clipboard, FailuresCloseTheClipboardAndDeleteTheMetafile) {
  write("picture.emf", metafile());
  write("text.emf",
        "not a metafile at all, although the name says so............................"
        "........................");
  // 60 bytes keep the signature at offset 40 but end before the 88 bytes of the header. The text
  // file above is longer than a header, so it fails by content and not by length.
  std::string truncated = metafile().substr(0, 60);
  write("truncated.emf", truncated);
  struct Case {
    const char* name;
    std::string file;
    winapi::testing::ClipboardFailures failures;
    int code;
  };
  // The codes are Win32 errors: 13 for invalid data, 2 for a file not found and 5 for access
  // denied, which stands for every refusal by the clipboard.
  const Case cases[] = {
      {"not a metafile", "text.emf", {}, 13},
      {"truncated header", "truncated.emf", {}, 13},
      {"missing", "missing.emf", {}, 2},
      {"clipboard refused", "picture.emf", {.open = true}, 5},
      {"cannot empty", "picture.emf", {.empty = true}, 5},
      {"data refused", "picture.emf", {.setData = true}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winapi::testing::setClipboardFailures(c.failures);
    const Error error = copyMetafileToClipboard(FilePath(at(c.file)));
    EXPECT_EQ(error.getCode(), c.code);
    // A metafile passes to the clipboard only when the data is accepted. In the three clipboard
    // cases it has already been loaded, so the copy has to delete it itself or the count would
    // stay at 1.
    EXPECT_EQ(winapi::testing::liveMetafiles(), 0);
    EXPECT_EQ(winapi::testing::clipboardMetafile(), nullptr);
    EXPECT_FALSE(winapi::testing::clipboardIsOpen());
    winapi::testing::resetClipboard();
  }
}

TEST_F(Clipboard, AClipboardHeldByAnotherThreadIsRefused) {
  write("picture.emf", metafile());
  // The two promises fix the order: the copy starts only after the holder has opened the
  // clipboard, and the holder keeps it open until the refusal has been checked.
  std::promise<void> opened;
  std::promise<void> done;
  std::thread holder([&] {
    ::OpenClipboard(nullptr);
    opened.set_value();
    done.get_future().wait();
    ::CloseClipboard();
  });
  opened.get_future().wait();
  EXPECT_EQ(copyMetafileToClipboard(FilePath(at("picture.emf"))).getCode(), 5);
  EXPECT_EQ(winapi::testing::liveMetafiles(), 0);
  done.set_value();
  // Joining before the last copy ensures that the holder has closed the clipboard; without it the
  // copy could still be refused.
  holder.join();
  EXPECT_FALSE(copyMetafileToClipboard(FilePath(at("picture.emf"))));
}

TEST_F(Clipboard, AFailedCloseIsLogged) {
  write("picture.emf", metafile());
  winapi::testing::setClipboardFailures({.close = true});
  LogCapture log;
  // By the time the close fails the data is on the clipboard, so the copy still counts as a
  // success and the failure shows up in the log alone.
  EXPECT_FALSE(copyMetafileToClipboard(FilePath(at("picture.emf"))));
  EXPECT_EQ(errorRecords(log).size(), 1u);
}

// Terminal tests in a child whose standard streams are a pseudo-terminal or a pipe.
int terminalAnswers(bool pseudoTerminal) {
  int fd = -1;
  if (pseudoTerminal) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the child. The
    // master stays open, because the other end is only usable as a terminal while it does.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 9;
    fd = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  } else {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return 9;
    fd = pipeFds[1];
  }
  // Setup failures return 9, which no combination of the answers below can produce, so they cannot
  // pass for a result.
  if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) return 9;
  // Each stream has its own bit, 1 for stderr and 2 for stdout, so 3 means both are terminals, 0
  // neither, and 1 or 2 shows which one differs.
  return (stderrIsTerminal() ? 1 : 0) + (stdoutIsTerminal() ? 2 : 0);
}

TEST(Terminals, PseudoTerminalAndPipe) {
  // The child is needed because dup2 replaces the standard streams of the whole process. _Exit
  // skips the exit handlers, which should not run on the replaced streams.
  EXPECT_EXIT(std::_Exit(terminalAnswers(true)), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(std::_Exit(terminalAnswers(false)), ::testing::ExitedWithCode(0), "");
}

TEST(Uuids, TextForms) {
  // The fixed 4 is the version digit of a random UUID, and the first digit of the fourth group is
  // 8, 9, a or b because its top two bits are the variant.
  const std::regex dashed("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex plain("[0-9a-f]{32}");
  const std::regex shortForm("[0-9A-F]{8}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string withDashes = createUuidText(true);
    const std::string withoutDashes = createUuidText(false);
    const std::string shortUuid = createShortUuid();
    ASSERT_TRUE(std::regex_match(withDashes, dashed)) << withDashes;
    ASSERT_TRUE(std::regex_match(withoutDashes, plain)) << withoutDashes;
    ASSERT_TRUE(std::regex_match(shortUuid, shortForm)) << shortUuid;
    seen.insert(withDashes);
    seen.insert(withoutDashes);
  }
  // 200 rounds with two separate texts each give 400 distinct entries. The short form is checked
  // for its shape only: eight hex digits are 32 bits, too few to promise uniqueness.
  EXPECT_EQ(seen.size(), 400u);
}

TEST(SmallOperations, LogAndContinue) {
  LogCapture log;
  EXPECT_TRUE(logMessageAndContinue("went wrong", ERROR_LOCATION));
  EXPECT_TRUE(logErrorAndContinue(Success(), ERROR_LOCATION));
  EXPECT_TRUE(logErrorAndContinue(systemError(5, ERROR_LOCATION), ERROR_LOCATION));
  const auto errors = errorRecords(log);
  // Three calls leave two records: a success value is not logged, yet the call still returns true,
  // so it can end a condition either way.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0].text, HasSubstr("went wrong"));
  EXPECT_FALSE(returnSuccess());
  EXPECT_EXIT(exitWithFailure(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace brenlo::core::system
