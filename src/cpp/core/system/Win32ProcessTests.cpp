// Processes, process trees, command capture and the start-up hook, with real child processes and
// injected snapshots for parent links that a live system does not produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/system/Process.hpp"
#include "shared_core/test/LogCapture.hpp"
#include "winapi/Process.hpp"

// Handed to the spawned children, so they run with this process's environment.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace brenlo::core::system {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Restores the real snapshot when a test ends.
class InjectedSnapshot {
 public:
  // From here on, snapshots taken by the code under test hold these entries. Only the list is
  // invented: opening and terminating still act on real processes.
  explicit InjectedSnapshot(std::vector<winapi::testing::SnapshotEntry> entries) {
    winapi::testing::injectSnapshot(std::move(entries));
  }
  ~InjectedSnapshot() { winapi::testing::injectSnapshot(std::nullopt); }
  // A copy would bring back the real snapshot when it is destroyed, while the first object still
  // counts on its entries.
  InjectedSnapshot(const InjectedSnapshot&) = delete;
  InjectedSnapshot& operator=(const InjectedSnapshot&) = delete;
};

// Takes the arguments by value because argv needs writable strings that live until the call
// returns. The program is looked up in PATH; -1 means it did not start. The caller has to reap the
// child.
pid_t spawn(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// True when the process is gone or only waits to be reaped.
bool ended(std::uint32_t pid) {
  // The line reads like "42 (sleep) Z 1 ...". The name may itself hold spaces and brackets, so the
  // last ")" is looked for; the state is two places after it, and Z marks a process waiting to be
  // reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool waitUntil(const std::function<bool()>& condition) {
  // A steady clock, so that a change of the system time neither cuts the wait short nor draws it
  // out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check, for a condition that became true during the final sleep.
  return condition();
}

std::vector<std::uint32_t> pids(const std::vector<ProcessInfo>& processes) {
  std::vector<std::uint32_t> result;
  for (const ProcessInfo& info : processes) result.push_back(info.pid);
  return result;
}

ProcessInfo process(std::uint32_t pid, std::uint32_t ppid) {
  ProcessInfo info;
  info.pid = pid;
  info.ppid = ppid;
  return info;
}

TEST(ProcessTest, GetProcessesListsThisProcessWithItsParent) {
  // The entry put in beforehand shows that results are appended. More than two entries then means
  // at least two from the real snapshot.
  std::vector<ProcessInfo> processes{process(1, 1)};
  ASSERT_FALSE(getProcesses(&processes));
  ASSERT_GT(processes.size(), 2U);
  EXPECT_EQ(processes.front().pid, 1U);  // appended, not cleared
  auto self = std::find_if(processes.begin(), processes.end(),
                           [](const ProcessInfo& p) { return p.pid == static_cast<std::uint32_t>(::getpid()); });
  ASSERT_NE(self, processes.end());
  EXPECT_EQ(self->ppid, static_cast<std::uint32_t>(::getppid()));
}

TEST(ProcessTest, TreeOfThreeRealChildrenIsListedAndTerminated) {
  // The final "wait" keeps the shell alive as the parent of both sleeps. With the shell itself
  // that makes three descendants.
  const pid_t shell = spawn({"sh", "-c", "sleep 60 & sleep 60 & wait"});
  ASSERT_GT(shell, 0);
  // Ready once the shell's two children run "sleep" (a forked child first carries the shell's
  // name until it executes its program).
  std::vector<ProcessInfo> descendants;
  std::vector<SubprocInfo> children;
  // Each round clears `descendants`, since getChildProcesses appends, while getSubprocesses
  // returns a new vector. The count of exactly three holds only if this process has no other
  // children, which is why the tests here reap what they spawn.
  ASSERT_TRUE(waitUntil([&] {
    descendants.clear();
    children = getSubprocesses(static_cast<std::uint32_t>(shell));
    return !getChildProcesses(&descendants) && descendants.size() == 3 && children.size() == 2 &&
           children[0].exe == "sleep" && children[1].exe == "sleep";
  })) << "descendants " << ::testing::PrintToString(pids(descendants)) << ", children "
      << children.size() << (children.empty() ? "" : " " + children[0].exe);
  // Depth first in pre-order: the shell, then its two children.
  EXPECT_EQ(descendants[0].pid, static_cast<std::uint32_t>(shell));
  EXPECT_EQ(descendants[0].ppid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(descendants[1].ppid, static_cast<std::uint32_t>(shell));
  EXPECT_EQ(descendants[2].ppid, static_cast<std::uint32_t>(shell));

  // Compared without regard to order: the tree lists children by id, the other function in
  // snapshot order.
  EXPECT_THAT((std::vector<std::uint32_t>{children[0].pid, children[1].pid}),
              UnorderedElementsAre(descendants[1].pid, descendants[2].pid));

  ASSERT_FALSE(terminateChildProcesses());
  int status = 0;
  // The shell is this process's own child and can be reaped here. The two sleeps are not, so the
  // test polls until they are gone or waiting for their new parent to reap them.
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(waitUntil([&] { return ended(descendants[1].pid) && ended(descendants[2].pid); }));
}

TEST(ProcessTest, TerminateChildProcessesSparesTheCallerInACycleOfParentLinks) {
  // A reused id: the snapshot names a child of this process as this process's parent.
  const pid_t child = spawn({"sleep", "60"});
  ASSERT_GT(child, 0);
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto other = static_cast<std::uint32_t>(child);
  {
    // The walk starts with this process in the visited set, adds the child, and then meets this
    // process again as the child's child; the insert fails and the walk ends with one entry.
    InjectedSnapshot snapshot({{self, other, "tests"}, {other, self, "sleep"}});
    std::vector<ProcessInfo> descendants;
    ASSERT_FALSE(getChildProcesses(&descendants));
    EXPECT_THAT(pids(descendants), ElementsAre(other));
    // Still inside the scope, so the termination works from the same cyclic list. If it did not
    // spare the caller, the test program itself would end here.
    ASSERT_FALSE(terminateChildProcesses());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(ProcessTest, BuildProcessTreeKeepsTheFirstEntryOfAnIdAndLinksByParent) {
  ProcessTreeMap tree;
  // The second entry for 5, with parent 9, is dropped, so four nodes remain. 7 and 6 are linked to
  // 5, and 8 names a parent that is not in the list.
  buildProcessTree({process(5, 1), process(7, 5), process(5, 9), process(6, 5), process(8, 42)},
                   &tree);
  ASSERT_EQ(tree.size(), 4U);
  EXPECT_EQ(tree[5]->process->ppid, 1U);
  ASSERT_EQ(tree[5]->children.size(), 2U);
  EXPECT_EQ(tree[5]->children[0]->process->pid, 6U);  // ascending id
  EXPECT_EQ(tree[5]->children[1]->process->pid, 7U);
  EXPECT_TRUE(tree[8]->children.empty());
}

TEST(ProcessTest, WalksListEachProcessOnceWhateverTheParentLinks) {
  struct Case {
    const char* name;
    std::vector<ProcessInfo> processes;
    std::uint32_t start;
    std::vector<std::uint32_t> expected;
  };
  // In the third case 4 appears twice and keeps its first parent, 3. So 3 and 4 form a loop that
  // cannot be reached from 1, and only 2 is found. In the fourth, 1 leads to 2 and 3, and 3 leads
  // back to 1, which was marked at the start. In the last, 4 comes before 3 because the walk
  // finishes below 2 first.
  const std::vector<Case> cases = {
      {"own parent", {process(3, 3)}, 3, {}},
      {"two name each other", {process(3, 4), process(4, 3)}, 3, {4}},
      {"cycle below the start", {process(1, 0), process(2, 1), process(3, 4), process(4, 3),
                                 process(4, 2)}, 1, {2}},
      {"diamond-free chain with a loop back", {process(1, 3), process(2, 1), process(3, 2)}, 1,
       {2, 3}},
      {"pre-order", {process(1, 0), process(2, 1), process(3, 1), process(4, 2)}, 1, {2, 4, 3}},
  };
  for (const Case& c : cases) {
    ProcessTreeMap tree;
    buildProcessTree(c.processes, &tree);
    std::vector<ProcessInfo> found;
    collectDescendants(tree.at(c.start), &found, 0);
    EXPECT_EQ(pids(found), c.expected) << c.name;
  }
}

TEST(ProcessTest, WalkStopsOneHundredGenerationsBelowTheStart) {
  std::vector<ProcessInfo> chain;
  // Each process is the child of the one before it, so pid n lies n - 1 generations below pid 1.
  // Generation 100 is pid 101, and the remaining 49 are left out.
  for (std::uint32_t pid = 1; pid <= 150; ++pid) chain.push_back(process(pid, pid - 1));
  ProcessTreeMap tree;
  buildProcessTree(chain, &tree);
  std::vector<ProcessInfo> found;
  collectDescendants(tree.at(1), &found, 0);
  ASSERT_EQ(found.size(), 100U);
  EXPECT_EQ(found.back().pid, 101U);
}

TEST(ProcessTest, ChildProcessesOfAnEmptyOrForeignSnapshotAreNone) {
  // Neither list contains this process, so there is no node to start from; that is no error.
  for (auto entries : {std::vector<winapi::testing::SnapshotEntry>{},
                       std::vector<winapi::testing::SnapshotEntry>{{1, 0, "init"}, {2, 1, "x"}}}) {
    InjectedSnapshot snapshot(entries);
    std::vector<ProcessInfo> descendants;
    EXPECT_FALSE(getChildProcesses(&descendants));
    EXPECT_TRUE(descendants.empty());
  }
  // 22 is ERROR_BAD_COMMAND, the answer to a null result pointer.
  EXPECT_EQ(getChildProcesses(nullptr).getCode(), 22);
}

TEST(ProcessTest, SubprocessesOlderThanTheirParentAreLeftOut) {
  // The snapshot names process 1, which started long before this one, as a child of this process:
  // the parent id was reused. A real child started after this process stays.
  const pid_t child = spawn({"sleep", "60"});
  ASSERT_GT(child, 0);
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto young = static_cast<std::uint32_t>(child);
  std::vector<SubprocInfo> filtered;
  std::vector<SubprocInfo> unfiltered;
  {
    // Both 1 and the new child name this process as parent. Compared with this process's creation
    // time, 1 is older and is dropped; without a time to compare, both stay.
    InjectedSnapshot snapshot({{1, self, "init"}, {young, self, "sleep"}, {self, 1, "tests"}});
    filtered = getSubprocesses(self);
    unfiltered = detail::getSubprocesses(self, nullptr);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The checks come after the child has been killed and reaped, so a failing ASSERT leaves no
  // process behind.
  ASSERT_EQ(filtered.size(), 1U);
  EXPECT_EQ(filtered[0].pid, young);
  EXPECT_EQ(filtered[0].exe, "sleep");
  ASSERT_EQ(unfiltered.size(), 2U);
  EXPECT_EQ(unfiltered[0].pid, 1U);  // snapshot order
}

TEST(ProcessTest, TerminateProcessEndsARealChildAndReportsAMissingOne) {
  const pid_t child = spawn({"sleep", "60"});
  ASSERT_GT(child, 0);
  ASSERT_FALSE(terminateProcess(static_cast<std::uint32_t>(child)));
  int status = 0;
  // Reaping is part of the test: until then the ended child still holds its id, and the second
  // call would find it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The id is free now that the child was reaped.
  EXPECT_EQ(terminateProcess(static_cast<std::uint32_t>(child)).getCode(), 87);
}

TEST(ProcessTest, CaptureCommandGathersOutputAndReportsAFailingStatus) {
  // Text already in the string has to survive in front of the output.
  std::string output = "before:";
  ASSERT_FALSE(captureCommand("echo hi", &output));
  EXPECT_EQ(output, "before:hi\n");

  std::string nothing;
  EXPECT_FALSE(captureCommand("true", &nothing));
  EXPECT_EQ(nothing, "");

  // A failing status is an error even when the command printed nothing.
  std::string exitOnly;
  EXPECT_TRUE(captureCommand("exit 3", &exitOnly));
  EXPECT_EQ(exitOnly, "");

  std::string partial;
  const Error failed = captureCommand("echo partial; exit 3", &partial);
  ASSERT_TRUE(failed);
  // What was printed before the failure stays available to the caller next to the error.
  EXPECT_EQ(partial, "partial\n");
  EXPECT_EQ(failed.getProperty("exit-status"), "3");
}

TEST(ProcessTest, CaptureCommandJoinsLinesLongerThanItsBuffer) {
  std::string output;
  ASSERT_FALSE(captureCommand("head -c 3000 /dev/zero | tr '\\0' x; echo; echo end", &output));
  // 3000 characters and a line end, then four bytes for the second line: 3005 in all. With a
  // buffer of 1024 that takes reads of 1024, 1024 and 957 bytes, which must join without a gap or
  // an added line break.
  EXPECT_EQ(output, std::string(3000, 'x') + "\nend\n");
}

TEST(ProcessTest, CaptureCommandKeepsEveryByteOfOutputHoldingNuls) {
  struct Case {
    const char* label;
    const char* command;
    std::string expected;
  };
  std::string names;  // 300 names of 9 bytes each: a NUL falls into every buffer's worth
  // "name-100" has eight characters and the NUL makes nine, so the whole comes to 2700 bytes, more
  // than two buffers.
  for (int i = 100; i < 400; ++i) names += "name-" + std::to_string(i) + '\0';
  // The expected strings are built with their lengths: from the bare literal, the first would end
  // after "a".
  const Case cases[] = {
      {"NUL inside a line", "printf 'a\\0bc\\n'", std::string("a\0bc\n", 5)},
      {"NULs only", "head -c 3000 /dev/zero", std::string(3000, '\0')},
      {"NUL-separated names without a line end",
       "i=100; while [ $i -lt 400 ]; do printf 'name-%d\\0' $i; i=$((i+1)); done", names},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string output = "before:";
    ASSERT_FALSE(captureCommand(c.command, &output));
    EXPECT_EQ(output, "before:" + c.expected);
  }
}

TEST(ProcessTest, CaptureCommandHoldingANulIsRefusedAndNotRun) {
  // The shell would run the text before the NUL: here, remove the file.
  const std::string directory = ::testing::TempDir() + "capture-nul-" + std::to_string(::getpid());
  // The process id in the name keeps test programs running at the same time apart.
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const std::string data = directory + "/data";
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // a command could touch it.
  std::ofstream(data) << "keep";
  struct Case {
    const char* label;
    std::string command;
  };
  // In the first two cases the text before the NUL is a complete command that removes the file. In
  // the third the removal comes after it, so the file would also be lost if the NUL were dropped
  // or taken as a separator.
  const Case cases[] = {
      {"NUL before a suffix", "rm -f " + data + '\0' + ".bak"},
      {"NUL at the end", "rm -f " + data + '\0'},
      {"NUL before a second command", std::string("true") + '\0' + "; rm -f " + data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string output = "untouched";
    const Error error = captureCommand(c.command, &output);
    // 87 is ERROR_INVALID_PARAMETER, and the output string must not be touched either.
    EXPECT_EQ(error.getCode(), 87);
    EXPECT_EQ(output, "untouched");
    std::ifstream kept(data);
    std::string text;
    EXPECT_TRUE(std::getline(kept, text)) << "the file was removed";
    EXPECT_EQ(text, "keep");
  }
  std::remove(data.c_str());
  ::rmdir(directory.c_str());
}

// Runs the hook test program with the given extra environment; its output and exit status.
std::pair<std::string, int> runHookTool(const std::string& environment) {
  // `environment` holds arguments for env: "-u NAME" removes a variable and "NAME=value" sets one.
  // The trailing 7 is handed to the tool, and the test expects it back as exit status.
  const std::string command = "env " + environment + " " + BRENLO_PROCESS_HOOK_TOOL + " 7";
  FILE* stream = ::popen(command.c_str(), "r");
  if (stream == nullptr) return {"", -1};
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), stream) != nullptr) output += buffer;
  const int status = ::pclose(stream);
  // -1 also covers a program ended by a signal, so it cannot pass for a regular exit.
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ProcessTest, InitHookRelaunchesOutsideANonNestableJobAndPassesTheExitStatus) {
  struct Case {
    const char* environment;
    const char* output;
  };
  const std::vector<Case> cases = {
      // Outside any job: the process is assigned to its own job, no relaunch.
      {"-u _BRENLO_LEVEL -u BRENLO_WINAPI_NON_NESTABLE_JOB", "hook ok level=\n"},
      // Inside a job: only the relaunched program, outside it, gets to print.
      {"-u _BRENLO_LEVEL BRENLO_WINAPI_NON_NESTABLE_JOB=1", "hook ok level=1\n"},
      // Already relaunched once: no second relaunch, access denied is reported.
      {"_BRENLO_LEVEL=1 BRENLO_WINAPI_NON_NESTABLE_JOB=1", "hook error 5 level=1\n"},
  };
  for (const Case& c : cases) {
    const auto [output, status] = runHookTool(c.environment);
    // In the relaunch case both processes share one output pipe, so a single line proves that the
    // first one printed nothing itself. The 5 in the last case is ERROR_ACCESS_DENIED.
    EXPECT_EQ(output, c.output) << c.environment;
    // The same 7 in all cases: after a relaunch it has to travel from the new process through the
    // waiting one.
    EXPECT_EQ(status, 7) << c.environment;
  }
}

}  // namespace
}  // namespace brenlo::core::system
