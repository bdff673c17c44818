// The process environment through the Windows environment calls: reads of short and long values,
// snapshots, changes and their logged failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/system/Environment.hpp"
#include "shared_core/test/LogCapture.hpp"
#include "winapi/Environment.hpp"

// Needed by the snapshot test, which takes out by pointer the entry it put in and counts the rest.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace brenlo::core::system {
namespace {

using test::LogCapture;
using ::testing::HasSubstr;

// TearDown removes this variable, so a test may leave it set to whatever it likes.
constexpr const char* kName = "BL_ENV_TEST";

class ProcessEnvironment : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too. The read hook and the injected failures are set through free
  // functions and would outlast the test; a hook left in place would also hold references to
  // locals of a test that has returned.
  void TearDown() override {
    winapi::testing::setAfterEnvironmentVariableRead(nullptr);
    winapi::testing::setEnvironmentFailures({});
    ::unsetenv(kName);
  }
};

TEST_F(ProcessEnvironment, UnsetAndEmptyReadAsEmpty) {
  ::unsetenv(kName);
  // An unset variable and an empty one give the same result here, so a caller of this getenv
  // cannot tell them apart.
  EXPECT_EQ(system::getenv(kName), "");
  ::setenv(kName, "", 1);
  EXPECT_EQ(system::getenv(kName), "");
  ::setenv(kName, "v\xC3\xA9", 1);
  EXPECT_EQ(system::getenv(kName), "v\xC3\xA9");
}

// The winapi read counter shows how many calls one getenv makes. A value of 255 units plus its
// terminator makes 256 and is read in one call; one unit more needs a second call with a larger
// buffer.
TEST_F(ProcessEnvironment, LongValuesTakeASecondCall) {
  struct Case {
    const char* name;
    std::string value;
    unsigned calls;
  };
  // What counts against the buffer is UTF-16 units, neither bytes nor characters: this string has
  // half the characters of the 256 case and still takes two calls.
  std::string astral;  // 128 characters outside the BMP: 256 UTF-16 units
  for (int i = 0; i < 128; ++i) astral += "\xF0\x9F\x98\x80";
  // Each character of `astral` is four bytes of UTF-8, so substr(4) drops exactly one of them: 127
  // * 2 = 254 units, which fit the first call again.
  const Case cases[] = {
      {"255 characters", std::string(255, 'a'), 1},
      {"256 characters", std::string(256, 'b'), 2},
      {"300 characters", std::string(300, 'c'), 2},
      {"128 characters of two UTF-16 units each", astral, 2},
      {"127 of them", astral.substr(4), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv(kName, c.value.c_str(), 1);
    // The counter keeps running across cases, so the difference around the one getenv is compared.
    const unsigned before = winapi::testing::environmentVariableReads();
    EXPECT_EQ(system::getenv(kName), c.value);
    EXPECT_EQ(winapi::testing::environmentVariableReads() - before, c.calls);
  }
}

TEST_F(ProcessEnvironment, ValueGrowingBetweenReadsReadsAsUnset) {
  ::setenv(kName, std::string(300, 'a').c_str(), 1);
  // The hook runs after each read. Following the first one, which asks for room for 300
  // characters, it stores 400, so the second read finds its buffer too small. The `== 1` keeps the
  // value fixed from then on, while `reads` goes on counting and would reveal a third attempt.
  int reads = 0;
  winapi::testing::setAfterEnvironmentVariableRead([&](const wchar_t*) {
    if (++reads == 1) ::setenv(kName, std::string(400, 'b').c_str(), 1);
  });
  LogCapture log;
  EXPECT_EQ(system::getenv(kName), "");
  EXPECT_EQ(reads, 2);  // no third attempt
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::WARNING);
  EXPECT_THAT(records[0].text,
              HasSubstr("GetEnvironmentVariable(\"BL_ENV_TEST\") failed on retry; reporting "
                        "variable as unset"));
}

// The results are read with std::getenv, not with the function's own counterpart, so a change that
// missed the C runtime's store would show.
TEST_F(ProcessEnvironment, SetAndUnset) {
  LogCapture log;
  system::setenv(kName, "one two");
  ASSERT_NE(std::getenv(kName), nullptr);
  EXPECT_STREQ(std::getenv(kName), "one two");
  system::setenv(kName, "");  // the C runtime's store removes it
  EXPECT_EQ(std::getenv(kName), nullptr);
  system::setenv(kName, "x");
  system::unsetenv(kName);
  EXPECT_EQ(std::getenv(kName), nullptr);
  system::unsetenv(kName);  // absent: nothing to report
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ProcessEnvironment, FailedChangesAreLoggedWithTheName) {
  LogCapture log;
  // One record for each store that refused the name, hence two. A "=" cannot be part of a name,
  // since it separates name and value.
  system::setenv("BL_BAD=NAME", "v");  // both stores refuse the name
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, log::ERROR);
    EXPECT_THAT(record.text, HasSubstr("BL_BAD=NAME"));
  }

  // The second store is still made when the first fails.
  winapi::testing::setEnvironmentFailures({false, false, true, ERROR_NOT_ENOUGH_MEMORY});
  // The injected failure stays in force for the set and for the unset. Each adds one record to the
  // two already captured, which makes four, and yet the C runtime's store follows both changes.
  system::setenv(kName, "stored");
  EXPECT_STREQ(std::getenv(kName), "stored");
  system::unsetenv(kName);
  EXPECT_EQ(std::getenv(kName), nullptr);
  records = log.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_THAT(records[2].text, HasSubstr(kName));
  EXPECT_THAT(records[3].text, HasSubstr(kName));
}

// A std::string can carry a NUL that a C string cannot: "BL_ENV_TEST", NUL, "x" would be taken as
// "BL_ENV_TEST". Each case starts from "orig" and must leave it there.
TEST_F(ProcessEnvironment, NamesAndValuesHoldingANulAreRefusedUntouched) {
  // The system reads up to the NUL, so each of these would act on the variable before it.
  const std::string beforeNul = std::string(kName) + '\0' + "x";
  struct Case {
    const char* label;
    std::function<void()> call;
  };
  // The empty value has its own case because setting "" removes a variable, which is another way
  // to lose the one named before the NUL.
  const Case cases[] = {
      {"setenv of a name with a NUL", [&] { system::setenv(beforeNul, "EVIL"); }},
      {"setenv of a value with a NUL",
       [&] { system::setenv(kName, std::string("EVIL") + '\0' + "tail"); }},
      {"setenv of an empty value under such a name", [&] { system::setenv(beforeNul, ""); }},
      {"unsetenv of a name with a NUL", [&] { system::unsetenv(beforeNul); }},
      {"getenv of a name with a NUL", [&] { EXPECT_EQ(system::getenv(beforeNul), ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::setenv(kName, "orig", 1);
    // A new capture for each case, so that exactly one record can be expected every time.
    LogCapture log;
    c.call();
    ASSERT_NE(std::getenv(kName), nullptr);
    EXPECT_STREQ(std::getenv(kName), "orig");
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::ERROR);
    // 87 is ERROR_INVALID_PARAMETER.
    EXPECT_THAT(records[0].text, HasSubstr("error 87"));
    EXPECT_THAT(records[0].text, HasSubstr(kName));
  }
}

TEST_F(ProcessEnvironment, SnapshotKeepsOrderAndEarlierPairs) {
  ::setenv(kName, "a=b", 1);
  // Windows keeps the current directory of each drive as an entry beginning with "=".
  static char drive[] = "=C:=C:\\work";
  // putenv places this very array in the environment and does not copy it, so the array has to be
  // static: a local one would leave a dangling entry behind.
  ASSERT_EQ(::putenv(drive), 0);
  // The snapshot is appended to what the caller's options already hold; this pair must still be in
  // front afterwards.
  Options environment{{"EARLIER", "1"}};
  system::environment(&environment);
  // The entry's name is empty, and unsetenv refuses an empty name, so the entry is taken out by
  // hand. It is found by its address, then every later pointer moves down one place, the closing
  // null included. This comes before the first ASSERT, so a failure cannot leave the entry to
  // other tests.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (*entry == drive) {
      do {
        entry[0] = entry[1];
      } while (*entry++ != nullptr);
      break;
    }
  }
  ASSERT_FALSE(environment.empty());
  EXPECT_EQ(environment.front(), (std::pair<std::string, std::string>{"EARLIER", "1"}));
  // The split is at the first "=": "BL_ENV_TEST=a=b" gives the value "a=b", and "=C:=C:\work"
  // gives an empty name with the value "C:=C:\work".
  EXPECT_EQ(getEnvVar(environment, kName), "a=b");
  EXPECT_EQ(getEnvVar(environment, ""), "C:=C:\\work");
  std::size_t count = 0;
  for (char** entry = environ; *entry != nullptr; ++entry) ++count;
  EXPECT_EQ(environment.size(), count + 2);  // EARLIER and the drive entry
}

TEST_F(ProcessEnvironment, SnapshotFailures) {
  Options environment;
  LogCapture log;
  // With the first flag set nothing can be read, so the options stay as they were. The second
  // flag, below, fails a step that comes too late to cost any pairs, but is still logged.
  winapi::testing::setEnvironmentFailures({true, false, false, ERROR_NOT_ENOUGH_MEMORY});
  system::environment(&environment);
  EXPECT_TRUE(environment.empty());
  winapi::testing::setEnvironmentFailures({false, true, false, ERROR_INVALID_HANDLE});
  system::environment(&environment);
  EXPECT_FALSE(environment.empty());  // the pairs stay
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::ERROR);
  EXPECT_EQ(records[1].level, log::ERROR);
}

TEST_F(ProcessEnvironment, ModifiedEnvironmentAndProcessPath) {
  ::setenv(kName, "process", 1);
  Options environment;
  // One name exists in the process and one does not: the first has its value overridden, the
  // second is added at the end.
  modifiedEnvironment({{kName, "override"}, {"BL_ENV_ADDED", "x"}}, &environment);
  EXPECT_EQ(getEnvVar(environment, kName), "override");
  EXPECT_EQ(environment.back(), (std::pair<std::string, std::string>{"BL_ENV_ADDED", "x"}));

  const char* saved = std::getenv("PATH");
  // Copied at once, since the setenv that follows may invalidate the pointer from getenv.
  const std::string original = saved != nullptr ? saved : "";
  ::setenv("PATH", "a;b", 1);
  addToProcessPath("c", true);
  // Also a copy, because PATH is put back before the comparison. The `true` argument asks for the
  // new directory in front.
  const std::string changed = std::getenv("PATH");
  ::setenv("PATH", original.c_str(), 1);
  EXPECT_EQ(changed, "c;a;b");
}

// What `env` prints when it runs with exactly the pairs of `environment`: one "name=value" line
// each, the bytes as the child received them. "" when the child cannot be run.
std::string childEnvironment(const Options& environment) {
  // All strings are built before any pointer is taken: a growing vector moves its strings, and
  // pointers to short ones would then dangle.
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int pipeEnds[2];
  // "" stands for failure throughout, so callers have to check for it before they compare.
  if (::pipe(pipeEnds) != 0) return std::string();
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  ::posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  std::string program = "/usr/bin/env";
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  std::string output;
  char buffer[4096];
  // This process has closed its own write end by now; otherwise read would wait forever for an end
  // of the output. When nothing was spawned the loop is skipped.
  for (ssize_t count; spawned == 0 && (count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  // Waiting comes after the output has been drained: a child blocked on a full pipe would not
  // exit.
  if (spawned == 0) ::waitpid(pid, &status, 0);
  return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : std::string();
}

TEST_F(ProcessEnvironment, BytesThatAreNotUtf8AreKeptForPathsAndChildren) {
  // A value in another encoding (a home named in Latin-1, "h\xE9") once came back with U+FFFD for
  // each such byte: it named no directory, and setting it again, or handing the environment to a
  // child, changed it. Only a value read as text is UTF-8, with U+FFFD for those bytes.
  const std::string bytes = "/home/h\xE9/\xED\xA0\x80-\xC3\xA9";
  ::setenv(kName, bytes.c_str(), 1);
  // The value mixes a lone Latin-1 byte (E9), a surrogate written as three bytes (ED A0 80), which
  // UTF-8 does not allow, and a valid two-byte character (C3 A9). As a path it comes back
  // unchanged; as text the first gives one U+FFFD, the second three, and the third stays.
  EXPECT_EQ(getenvPath(kName), bytes);
  EXPECT_EQ(system::getenv(kName),
            "/home/h\xEF\xBF\xBD/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD-\xC3\xA9");

  Options snapshot;
  system::environment(&snapshot);
  EXPECT_EQ(getEnvVar(snapshot, kName), bytes);
  const std::string child = childEnvironment(snapshot);
  ASSERT_FALSE(child.empty()) << "/usr/bin/env did not run";
  // The line break put in front lets the match demand a whole line even when the variable is the
  // first one printed.
  EXPECT_THAT("\n" + child, HasSubstr("\n" + std::string(kName) + "=" + bytes + "\n"));

  // The name is present already, so forwarding has to replace "old" with the raw bytes, not with
  // the text form.
  Options forwarded{{kName, "old"}};
  forwardEnvVars({kName}, &forwarded);
  EXPECT_EQ(getEnvVar(forwarded, kName), bytes);

  ::unsetenv(kName);
  // The same rule for writing: FF occurs nowhere in UTF-8, and it must still reach the C runtime's
  // store as it is.
  system::setenv(kName, bytes + "\xFF");
  ASSERT_NE(std::getenv(kName), nullptr);
  EXPECT_EQ(std::string(std::getenv(kName)), bytes + "\xFF");

  const char* saved = std::getenv("PATH");
  const std::string original = saved != nullptr ? saved : "";
  ::setenv("PATH", "/opt/h\xE9;b", 1);
  // Both the directory added and the PATH already there hold such a byte, so neither may pass
  // through the text form on its way.
  addToProcessPath("/opt/c\xE9", true);
  const std::string changed = std::getenv("PATH");
  ::setenv("PATH", original.c_str(), 1);
  EXPECT_EQ(changed, "/opt/c\xE9;/opt/h\xE9;b");
}

}  // namespace
}  // namespace brenlo::core::system
