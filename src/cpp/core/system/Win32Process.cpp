// Processes, process trees, command capture and the job object over the Windows process calls.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/system/Environment.hpp"
#include "core/system/Process.hpp"
#include "core/system/System.hpp"
#include "shared_core/Error.hpp"
#include "core/SafeConvert.hpp"
#include "shared_core/Logger.hpp"
#include "winapi/Process.hpp"

namespace brenlo::core::system {

namespace {

// Generations below the start node that a walk of the tree goes down at most.
constexpr int kMaxTreeDepth = 100;
// Size of one read, not a limit on the output: captureCommand reads until nothing is left.
constexpr std::size_t kCaptureBufferSize = 1024;
// Marks a process that has been relaunched. initJobObject sets it before the relaunch, the new
// process inherits it, and its presence there stops a second relaunch.
constexpr const char* kLevelVariable = "_BRENLO_LEVEL";

// Call this directly after the call that failed: another system call in between may overwrite the
// last error.
Error lastSystemError(const ErrorLocation& location) {
  return systemError(static_cast<int>(::GetLastError()), location);
}

// Puts this process into a new job object that ends its processes when the last handle to it
// closes. `relaunch` becomes true when the process runs inside a job that refuses the assignment
// and no relaunch happened before.
Error initJobObject(bool* relaunch) {
  *relaunch = false;
  // Without a name, so no other process can open the job by name, and with default security, so
  // children do not inherit the handle.
  HANDLE job = ::CreateJobObjectA(nullptr, nullptr);
  if (job == nullptr) return lastSystemError(ERROR_LOCATION);

  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Breakaway has to be allowed, or a child started with CREATE_BREAKAWAY_FROM_JOB would be
  // refused. The last flag makes an unhandled exception end the process without an error dialog
  // that would hold it up.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                            JOB_OBJECT_LIMIT_BREAKAWAY_OK |
                                            JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                sizeof(limits)) == 0) {
    // Read before CloseHandle, which may change the last error.
    Error error = lastSystemError(ERROR_LOCATION);
    ::CloseHandle(job);
    return error;
  }
  if (::AssignProcessToJobObject(job, ::GetCurrentProcess()) != 0) {
    // The handle stays open for the life of the process: closing it would end the job's
    // processes, this one included.
    return Success();
  }
  // Saved first, because getenv, setenv and CloseHandle below may all change it.
  const DWORD code = ::GetLastError();
  // An empty variable means that no relaunch has happened. In the relaunched process it is "1", so
  // a second refusal is reported as an error and cannot start an endless chain.
  if (code == ERROR_ACCESS_DENIED && getenv(kLevelVariable).empty()) {
    setenv(kLevelVariable, "1");
    *relaunch = true;
  }
  ::CloseHandle(job);
  // Returned with `relaunch` set as well; initHook drops the error in that case.
  return systemError(static_cast<int>(code), ERROR_LOCATION);
}

}  // namespace

// Appends to `processes` and does not clear it.
Error getProcesses(std::vector<ProcessInfo>* processes) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return lastSystemError(ERROR_LOCATION);
  CloseHandleOnExitScope closeSnapshot(&snapshot, ERROR_LOCATION);

  PROCESSENTRY32 entry{};
  // Process32First fails unless the size is filled in.
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32First(snapshot, &entry); more != 0;
       more = ::Process32Next(snapshot, &entry)) {
    ProcessInfo info;
    info.pid = entry.th32ProcessID;
    info.ppid = entry.th32ParentProcessID;
    processes->push_back(info);
  }
  return Success();
}

// Works in two passes because a snapshot may list a child before its parent: all nodes must exist
// before they are linked. Of several entries with one id the first is kept. A process whose parent
// is not in the map is linked to nothing.
void buildProcessTree(const std::vector<ProcessInfo>& processes, ProcessTreeMap* tree) {
  for (const ProcessInfo& info : processes) {
    if (tree->count(info.pid) != 0) continue;
    auto node = std::make_shared<ProcessTreeNode>();
    node->process = std::make_shared<ProcessInfo>(info);
    tree->emplace(info.pid, node);
  }
  // Children are attached in the order of the map, not of the snapshot. An entry that names itself
  // as parent becomes its own child; collectDescendants copes with that.
  for (const auto& [pid, node] : *tree) {
    auto parent = tree->find(node->process->ppid);
    if (parent != tree->end()) parent->second->children.push_back(node);
  }
}

// Appends in pre-order: each child is followed by its own descendants before its next sibling.
// Callers start with depth 0 and leave out `visited`.
void collectDescendants(const std::shared_ptr<ProcessTreeNode>& node,
                        std::vector<ProcessInfo>* processes, int depth,
                        std::set<std::uint32_t>* visited) {
  std::set<std::uint32_t> ownVisited;
  // The outermost call owns the set and enters the start node, so a loop of parent links cannot
  // list the start as its own descendant. The recursive calls share that set.
  if (visited == nullptr) {
    visited = &ownVisited;
    visited->insert(node->process->pid);
  }
  for (const auto& child : node->children) {
    // At depth 0 the children are generation 1, at depth 99 generation 100, and at depth 100
    // nothing more is added. The insert fails for an id already listed, which ends cycles.
    if (depth >= kMaxTreeDepth || !visited->insert(child->process->pid).second) continue;
    processes->push_back(*child->process);
    collectDescendants(child, processes, depth + 1, visited);
  }
}

Error getChildProcesses(std::vector<ProcessInfo>* processes) {
  if (processes == nullptr) return systemError(ERROR_BAD_COMMAND, ERROR_LOCATION);
  std::vector<ProcessInfo> all;
  Error error = getProcesses(&all);
  if (error) return error;
  ProcessTreeMap tree;
  buildProcessTree(all, &tree);
  auto self = tree.find(::GetCurrentProcessId());
  // If the snapshot does not hold this process, the result is success with nothing added.
  if (self != tree.end()) collectDescendants(self->second, processes, 0);
  return Success();
}

namespace detail {

// Lists direct children only, in snapshot order. A null `parentCreation` turns the age check off.
std::vector<SubprocInfo> getSubprocesses(std::uint32_t pid, const FILETIME* parentCreation) {
  std::vector<SubprocInfo> children;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    log::logError(lastSystemError(ERROR_LOCATION));
    return children;
  }
  CloseHandleOnExitScope closeSnapshot(&snapshot, ERROR_LOCATION);
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  if (::Process32First(snapshot, &entry) == 0) {
    log::logError(lastSystemError(ERROR_LOCATION));
    return children;
  }
  do {
    // In a do-while loop `continue` goes to the condition, so the next entry is still fetched.
    if (entry.th32ParentProcessID != pid) continue;
    if (parentCreation != nullptr) {
      // A child that cannot be opened, or whose times cannot be read, is kept: an entry is dropped
      // only when it is shown to be older.
      HANDLE child = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, entry.th32ProcessID);
      CloseHandleOnExitScope closeChild(&child, ERROR_LOCATION);
      FILETIME creation{}, exitTime{}, kernel{}, user{};
      // A child older than its parent names a parent whose id was reused.
      if (child != nullptr &&
          ::GetProcessTimes(child, &creation, &exitTime, &kernel, &user) != 0 &&
          ::CompareFileTime(&creation, parentCreation) < 0) {
        continue;
      }
    }
    children.push_back(SubprocInfo{entry.th32ProcessID, entry.szExeFile});
  } while (::Process32Next(snapshot, &entry) != 0);
  return children;
}

}  // namespace detail

std::vector<SubprocInfo> getSubprocesses(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, pid);
  CloseHandleOnExitScope closeProcess(&process, ERROR_LOCATION);
  FILETIME creation{}, exitTime{}, kernel{}, user{};
  // If the creation time cannot be read, null is passed and the children are listed without the
  // age check.
  const bool known = process != nullptr &&
                     ::GetProcessTimes(process, &creation, &exitTime, &kernel, &user) != 0;
  return detail::getSubprocesses(pid, known ? &creation : nullptr);
}

Error terminateProcess(std::uint32_t pid) {
  // Asks for no more than the right to terminate, so a process that refuses wider access can still
  // be ended.
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, 0, pid);
  if (process == nullptr) return lastSystemError(ERROR_LOCATION);
  CloseHandleOnExitScope closeProcess(&process, ERROR_LOCATION);
  // The process gets exit code 1. The call only starts the termination and may return before the
  // process is gone.
  if (::TerminateProcess(process, 1) == 0) return lastSystemError(ERROR_LOCATION);
  return Success();
}

// The list is complete before the first process is ended, so ending a parent does not hide its
// children. A process that cannot be opened or ended is logged and the rest still get their turn;
// the result is then success all the same.
Error terminateChildProcesses() {
  std::vector<ProcessInfo> descendants;
  Error error = getChildProcesses(&descendants);
  if (error) return error;
  const DWORD self = ::GetCurrentProcessId();
  for (const ProcessInfo& info : descendants) {
    // With reused ids the parent links can lead back to this process: it is never ended here.
    if (info.pid == self) continue;
    HANDLE process = ::OpenProcess(PROCESS_ALL_ACCESS, 0, info.pid);
    if (process == nullptr) {
      log::logError(lastSystemError(ERROR_LOCATION));
      continue;
    }
    if (::TerminateProcess(process, 1) == 0) log::logError(lastSystemError(ERROR_LOCATION));
    if (::CloseHandle(process) == 0) log::logError(lastSystemError(ERROR_LOCATION));
  }
  return Success();
}

Error initHook() {
  bool relaunch = false;
  Error error = initJobObject(&relaunch);
  // Without a relaunch this is the outcome of the job assignment, success or error.
  if (!relaunch) return error;

  const std::string commandLine = ::GetCommandLineA();
  // CreateProcessA needs a command line it may write to, hence the copy with its own terminator.
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  // The new process keeps this one's priority class and starts outside the job that refused the
  // assignment, so it can join a job of its own.
  const DWORD flags = ::GetPriorityClass(::GetCurrentProcess()) | CREATE_BREAKAWAY_FROM_JOB;
  // Handles are inherited, so the new process writes to the same standard streams. The null
  // environment passes on this process's own, including the variable that marks the relaunch.
  if (::CreateProcessA(nullptr, line.data(), nullptr, nullptr, 1, flags, nullptr, nullptr,
                       &startup, &started) == 0) {
    // Taken before unsetenv, which may change the last error. The mark is then removed, since no
    // relaunch took place.
    Error startError = lastSystemError(ERROR_LOCATION);
    unsetenv(kLevelVariable);
    return startError;
  }
  ::AllowSetForegroundWindow(started.dwProcessId);
  // Reported if the wait fails. Otherwise this process waits for the new one and exits with its
  // code, so whoever started it sees the real result. After a successful start the function does
  // not return.
  DWORD exitCode = 1;
  if (::WaitForSingleObject(started.hProcess, INFINITE) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(started.hProcess, &exitCode);
  }
  ::CloseHandle(started.hProcess);
  ::CloseHandle(started.hThread);
  ::ExitProcess(exitCode);
}

// Appends to `output`, and keeps what was read even when the command fails in the end.
Error captureCommand(const std::string& command, std::string* output) {
  // The shell would read the command up to a NUL and run the text before it.
  if (command.find('\0') != std::string::npos) {
    return systemError(ERROR_INVALID_PARAMETER, ERROR_LOCATION);
  }
  FILE* stream = ::_popen(command.c_str(), "r");
  if (stream == nullptr) return systemError(errno, ERROR_LOCATION);

  // Counted reads: the output may hold NULs, which a read of lines would hide.
  char buffer[kCaptureBufferSize];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), stream)) > 0) output->append(buffer, count);

  Error result = Success();
  // Must be asked before _pclose, after which the stream may no longer be used.
  if (std::ferror(stream) != 0) result = systemError(ERROR_ACCESS_DENIED, ERROR_LOCATION);

  const int status = ::_pclose(stream);
  if (status == -1) {
    // One error can be returned: the failed close wins, and an earlier read error goes to the log
    // so that it is not lost.
    if (result) log::logError(result);
    return systemError(errno, ERROR_LOCATION);
  }
  // A read error found before takes precedence over the exit status. For "exit 3" the error
  // carries the property "exit-status" with the value 3.
  if (status != 0 && !result) {
    result = systemError(ERROR_INVALID_FUNCTION,
                         "Command exited with status " + safe_convert::numberToString(status, true), ERROR_LOCATION);
    result.addProperty("exit-status", static_cast<std::uint64_t>(status));
  }
  return result;
}

}  // namespace brenlo::core::system
