/*
 * Emulates process snapshots, handles, jobs and process creation over /proc, signals, pidfds and
 * posix_spawn. Handles are addresses of heap objects kept in a global set; calls that use one
 * check it there first, along with its kind, and closeProcessObject removes and deletes it. The
 * current process is a pseudo-handle that never enters the set. A child started by CreateProcessA
 * is reaped in WaitForSingleObject, which stores the exit code for later queries. Environment
 * markers stand in for job nesting rules, and tests can replace the process list.
 */
#include "winapi/Process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

// The tag that lookup compares before it casts down, so a handle of one kind is refused where
// another is expected.
enum class Kind { Snapshot, Process, Thread, Job };

// Deletion goes through this base, so the destructor must stay virtual for Process to close its
// pidfd.
struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
};

// A copy of the process list taken at creation; next is the index of the entry that the following
// read answers.
struct Snapshot : Object {
  Snapshot() : Object(Kind::Snapshot) {}
  std::vector<winapi::testing::SnapshotEntry> entries;
  std::size_t next = 0;
};

// Owns the pidfd but not the process: destroying the object ends nothing.
struct Process : Object {
  Process() : Object(Kind::Process) {}
  ~Process() override {
    if (pidfd >= 0) ::close(pidfd);
  }
  pid_t pid = 0;
  // -1 when the kernel offers no pidfd; signals then go to the plain pid.
  int pidfd = -1;
  bool child = false;        // started by CreateProcessA: waitable
  // Set once the child has been reaped. exitCode holds its result only from then on.
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
  bool terminated = false;   // ended by TerminateProcess
  // SIGKILL cannot carry an exit code, so the requested one waits here until the child is reaped.
  DWORD terminateCode = 0;
};

struct Job : Object {
  Job() : Object(Kind::Job) {}
  DWORD limitFlags = 0;
  bool assigned = false;
};

std::mutex& objectsMutex() {
  static std::mutex mutex;
  return mutex;
}
// Never destroyed: a job's handle stays open for the life of the process, and its object must
// stay reachable until the very end.
std::set<void*>& objects() {
  static auto* set = new std::set<void*>;
  return *set;
}

// Takes ownership until closeProcessObject. The handle is the address of the Object base, which is
// what lookup casts back to.
HANDLE registerObject(Object* object) {
  std::lock_guard<std::mutex> hold(objectsMutex());
  objects().insert(object);
  return object;
}

// The set is searched before the pointer is read, so a closed or foreign handle gives null without
// being dereferenced. The lock covers only the lookup: a handle must stay open until the calls
// that use it have returned.
template <typename T>
T* lookup(HANDLE handle, Kind kind) {
  std::lock_guard<std::mutex> hold(objectsMutex());
  if (objects().count(handle) == 0) return nullptr;
  auto* object = static_cast<Object*>(handle);
  return object->kind == kind ? static_cast<T*>(object) : nullptr;
}

// Guards the injected list only; objects have their own mutex.
std::mutex& injectionMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::vector<winapi::testing::SnapshotEntry>>& injected() {
  static std::optional<std::vector<winapi::testing::SnapshotEntry>> entries;
  return entries;
}

// The fields of /proc/<pid>/stat after the command name: state is [0], ppid [1], starttime [19].
bool readStat(pid_t pid, std::string* name, std::vector<std::string>* fields) {
  // Read with plain calls: a process that ends during the read fails it with ESRCH, which is
  // simply "no such process" here.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ::close(fd);
      if (count < 0) return false;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  // The name may itself hold blanks and parentheses. In "7 (a) b) S 1" the first "(" and the last
  // ")" give the name "a) b", and the fields start at S.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  if (name != nullptr) *name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  fields->clear();
  for (std::string field; rest >> field;) fields->push_back(field);
  // Index 19 must exist, since GetProcessTimes reads the start time there without a further check.
  return fields->size() > 19;
}

// A pidfd keeps naming the same process even after its number is given to another one. On failure
// the answer is -1 with errno set, which OpenProcess inspects.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool signalProcess(const Process& process, int signal) {
#ifdef SYS_pidfd_send_signal
  if (process.pidfd >= 0) {
    if (::syscall(SYS_pidfd_send_signal, process.pidfd, signal, nullptr, 0) == 0) return true;
    // Only a kernel without the call falls through to kill. Any other failure is final, since the
    // plain pid might by now name another process.
    if (errno != ENOSYS) return false;
  }
#endif
  return ::kill(process.pid, signal) == 0;
}

// Exit status 3 gives 3, and death by SIGKILL (9) gives 137, as shells report it.
DWORD statusToCode(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<DWORD>(128 + WTERMSIG(status));
  return 1;
}

bool insideNonNestableJob() {
  const char* value = std::getenv(winapi::kNonNestableJobVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Each argument ends with a NUL, so empty arguments are kept: "a", NUL, NUL, "b", NUL gives three.
// An unreadable file gives an empty list.
std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::string current;
  for (char c : text) {
    if (c == '\0') {
      arguments.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return arguments;
}

// One argument with the quoting of the Windows command-line rules.
std::string quoteArgument(const std::string& argument) {
  // Backslashes alone need no quoting, because they are literal unless a quote follows. An empty
  // argument must be quoted or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote itself: one backslash
    // and a quote become three backslashes and a quote. Before other characters they stay as they
    // are.
    if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
    else quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

// The arguments of a command line split by the Windows rules.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string argument;
    bool quoted = false;
    // Blanks end the argument only outside quotes; an unclosed quote runs to the end of the line.
    // A bare pair of quotes enters this loop too and yields an empty argument.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Three backslashes and a quote give one backslash and a literal quote; two and a quote
        // give one backslash and switch quoting on or off.
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        argument.append(backslashes, '\\');
        // The run of backslashes may have ended at a blank or at the end of the line, so the next
        // character is taken only if it still belongs to this argument.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) argument += line[i++];
      }
    }
    arguments.push_back(argument);
  }
  return arguments;
}

// Built once and kept, so the pointer that GetCommandLineA answers stays valid and CreateProcessA
// can recognise the same text later.
const std::string& commandLine() {
  static const std::string line = [] {
    std::string joined;
    for (const std::string& argument : ownArguments()) {
      // A quoted argument is never empty, so an empty text here means only that this is the first
      // one.
      if (!joined.empty()) joined += ' ';
      joined += quoteArgument(argument);
    }
    return joined;
  }();
  return line;
}

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDifference = 116444736000000000ULL;

}  // namespace

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*processId*/) {
  if ((flags & TH32CS_SNAPPROCESS) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto snapshot = std::make_unique<Snapshot>();
  {
    std::lock_guard<std::mutex> hold(injectionMutex());
    if (injected()) snapshot->entries = *injected();
  }
  // An injected list that is empty also gets here; useReal then stays false and the snapshot is
  // left empty instead of reading /proc.
  if (snapshot->entries.empty()) {
    bool useReal = true;
    {
      std::lock_guard<std::mutex> hold(injectionMutex());
      useReal = !injected().has_value();
    }
    if (useReal) {
      DIR* dir = ::opendir("/proc");
      if (dir == nullptr) {
        winapi::setLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
      }
      while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        // Only names that are numbers throughout are processes: "1234" passes, "self" and "net" do
        // not.
        if (end == entry->d_name || *end != '\0') continue;
        std::string name;
        std::vector<std::string> fields;
        // A process that ended since the directory was read is simply not listed.
        if (!readStat(static_cast<pid_t>(pid), &name, &fields)) continue;
        snapshot->entries.push_back({static_cast<DWORD>(pid),
                                     static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10)),
                                     name});
      }
      ::closedir(dir);
    }
  }
  return registerObject(snapshot.release());
}

namespace {

// Shared by both calls; first only rewinds the cursor, so a snapshot can be walked again. Past the
// end it keeps failing with ERROR_NO_MORE_FILES without moving on.
BOOL nextEntry(HANDLE handle, PROCESSENTRY32* entry, bool first) {
  auto* snapshot = lookup<Snapshot>(handle, Kind::Snapshot);
  if (snapshot == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // The caller must fill in dwSize before the call; nothing is written when it does not match.
  if (entry == nullptr || entry->dwSize != sizeof(PROCESSENTRY32)) {
    SetLastError(ERROR_BAD_LENGTH);
    return 0;
  }
  if (first) snapshot->next = 0;
  if (snapshot->next >= snapshot->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return 0;
  }
  const auto& source = snapshot->entries[snapshot->next++];
  entry->th32ProcessID = source.processId;
  entry->th32ParentProcessID = source.parentProcessId;
  // The copy stops one byte short of the field, so the zeroed last byte ends a name that had to be
  // cut.
  std::memset(entry->szExeFile, 0, sizeof(entry->szExeFile));
  std::strncpy(entry->szExeFile, source.exeFile.c_str(), sizeof(entry->szExeFile) - 1);
  return 1;
}

}  // namespace

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) {
  return nextEntry(snapshot, entry, true);
}

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) {
  return nextEntry(snapshot, entry, false);
}

HANDLE OpenProcess(DWORD /*access*/, BOOL /*inheritHandle*/, DWORD processId) {
  // Signal 0 only tests for existence. The number 0 is refused before kill, which would take it as
  // the caller's own process group.
  if (processId == 0 || ::kill(static_cast<pid_t>(processId), 0) != 0) {
    if (processId == 0 || errno == ESRCH) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // EPERM proves that the process exists but belongs to someone else, so it still gets a handle.
    if (errno != EPERM) {
      winapi::setLastErrorFromErrno(errno);
      return nullptr;
    }
  }
  auto process = std::make_unique<Process>();
  process->pid = static_cast<pid_t>(processId);
  process->pidfd = pidfdOpen(process->pid);
  // The process ended between the test and this call. Other failures, such as a kernel without
  // pidfds, leave -1 and the handle works by pid.
  if (process->pidfd < 0 && errno == ESRCH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return registerObject(process.release());
}

BOOL GetProcessTimes(HANDLE handle, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                     FILETIME* user) {
  // The pseudo-handle means this process; other handles must be registered ones.
  pid_t pid = ::getpid();
  if (handle != INVALID_HANDLE_VALUE) {
    auto* process = lookup<Process>(handle, Kind::Process);
    if (process == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    pid = process->pid;
  }
  std::vector<std::string> fields;
  if (creation == nullptr || !readStat(pid, nullptr, &fields)) {
    SetLastError(creation == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The start time counts clock ticks since boot; the boot time is now minus the uptime.
  timespec now {};
  timespec uptime {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ::clock_gettime(CLOCK_BOOTTIME, &uptime);
  // Whole seconds and the remaining ticks are converted apart, which keeps the integer division
  // exact at common rates. At 100 ticks per second, 12345 ticks are 123 seconds and 45 ticks of
  // 100000 intervals, together 1234500000.
  const std::uint64_t ticks = std::strtoull(fields[19].c_str(), nullptr, 10);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const std::uint64_t bootSeconds = static_cast<std::uint64_t>(now.tv_sec - uptime.tv_sec);
  const std::uint64_t value = kEpochDifference + bootSeconds * 10000000ULL +
                              (ticks / hz) * 10000000ULL + (ticks % hz) * (10000000ULL / hz);
  creation->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  creation->dwHighDateTime = static_cast<DWORD>(value >> 32);
  // Only the creation time is measured; the other times are answered as zero, and null pointers
  // are skipped.
  for (FILETIME* other : {exit, kernel, user}) {
    if (other != nullptr) *other = FILETIME{0, 0};
  }
  return 1;
}

LONG CompareFileTime(const FILETIME* first, const FILETIME* second) {
  // The halves are joined into 64 bits first, since comparing the low halves alone would misorder
  // times whose high halves differ.
  const auto a = (static_cast<std::uint64_t>(first->dwHighDateTime) << 32) | first->dwLowDateTime;
  const auto b = (static_cast<std::uint64_t>(second->dwHighDateTime) << 32) | second->dwLowDateTime;
  return a < b ? -1 : (a > b ? 1 : 0);
}

BOOL TerminateProcess(HANDLE handle, DWORD exitCode) {
  // Leaves at once, without exit handlers or flushing of streams; a parent sees only the low 8
  // bits of the code.
  if (handle == INVALID_HANDLE_VALUE) ::_exit(static_cast<int>(exitCode));
  auto* process = lookup<Process>(handle, Kind::Process);
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!signalProcess(*process, SIGKILL)) {
    // A process that is already gone is reported as access denied, not as a bad handle.
    SetLastError(errno == ESRCH ? ERROR_ACCESS_DENIED : winapi::errnoToError(errno));
    return 0;
  }
  // Noted only after the signal was sent; WaitForSingleObject uses it to replace the signal status
  // by the requested code.
  process->terminated = true;
  process->terminateCode = exitCode;
  return 1;
}

DWORD GetPriorityClass(HANDLE /*process*/) { return NORMAL_PRIORITY_CLASS; }

HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES* /*attributes*/, const char* /*name*/) {
  return registerObject(new Job());
}

BOOL SetInformationJobObject(HANDLE handle, int infoClass, void* info, DWORD length) {
  auto* job = lookup<Job>(handle, Kind::Job);
  if (job == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // The exact length is checked before the cast, so a caller with another structure is refused. Of
  // the structure, only the limit flags are kept.
  if (infoClass != JobObjectExtendedLimitInformation || info == nullptr ||
      length != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  job->limitFlags =
      static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info)->BasicLimitInformation.LimitFlags;
  return 1;
}

BOOL AssignProcessToJobObject(HANDLE handle, HANDLE process) {
  auto* job = lookup<Job>(handle, Kind::Job);
  // Only the current process, named by its pseudo-handle, can be assigned; a handle from
  // OpenProcess or CreateProcessA is answered with ERROR_NOT_SUPPORTED.
  if (job == nullptr || process != INVALID_HANDLE_VALUE) {
    SetLastError(job == nullptr ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED);
    return 0;
  }
  // Stands for a job that allows no nested one: a process that inherited the marker with value 1
  // is refused.
  if (insideNonNestableJob()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  job->assigned = true;
  return 1;
}

const char* GetCommandLineA() { return commandLine().c_str(); }

BOOL CreateProcessA(const char* applicationName, char* line, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL /*inheritHandles*/,
                    DWORD creationFlags, void* environment, const char* currentDirectory,
                    STARTUPINFOA* /*startupInfo*/, PROCESS_INFORMATION* information) {
  // Parameters that this layer does not carry out are refused when set, so a caller is not left
  // believing that they took effect.
  if (applicationName != nullptr || line == nullptr || processAttributes != nullptr ||
      threadAttributes != nullptr || environment != nullptr || currentDirectory != nullptr ||
      information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A line equal to this process's own text means starting itself again. The original arguments
  // are then used as they are, without a round trip through quoting, and the running executable is
  // started without a search in PATH.
  const bool reexec = commandLine() == line;
  std::vector<std::string> arguments = reexec ? ownArguments() : splitCommandLine(line);
  if (arguments.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<char*> argv;
  // argv points into these strings, so arguments must not change until the spawn has returned; the
  // same holds for variables and envp.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The child's environment: this process's, without the job marker when it breaks away.
  std::vector<std::string> variables;
  // The "=" is part of the comparison, so a variable whose name merely begins with the marker's
  // name is kept.
  const std::string marker = std::string(winapi::kNonNestableJobVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if ((creationFlags & CREATE_BREAKAWAY_FROM_JOB) != 0 &&
        std::strncmp(*entry, marker.c_str(), marker.size()) == 0) {
      continue;
    }
    variables.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int result = reexec ? ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(),
                                            envp.data())
                            : ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(),
                                             envp.data());
  if (result != 0) {
    // The spawn calls return the error number instead of setting errno.
    winapi::setLastErrorFromErrno(result);
    return 0;
  }
  auto process = std::make_unique<Process>();
  process->pid = pid;
  // The number cannot be reused yet, because the child has not been reaped, so the pidfd surely
  // names it.
  process->pidfd = pidfdOpen(pid);
  process->child = true;
  information->dwProcessId = static_cast<DWORD>(pid);
  information->dwThreadId = static_cast<DWORD>(pid);
  information->hProcess = registerObject(process.release());
  // Gives the caller a second handle to close. It carries no state, and waiting on it fails as an
  // invalid handle.
  information->hThread = registerObject(new Object(Kind::Thread));
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto* process = lookup<Process>(handle, Kind::Process);
  // waitpid works only on children, so a process from OpenProcess cannot be waited for.
  if (process == nullptr || !process->child) {
    SetLastError(process == nullptr ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  // A child can be reaped only once; a second waitpid would fail, so later waits answer from the
  // stored state.
  if (process->ended) return WAIT_OBJECT_0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int status = 0;
    // An infinite wait blocks in waitpid. A limited one polls, and a limit of 0 looks once and
    // answers WAIT_TIMEOUT if the child still runs.
    const pid_t done = ::waitpid(process->pid, &status, milliseconds == INFINITE ? 0 : WNOHANG);
    if (done == process->pid) {
      process->ended = true;
      // The requested code counts only if SIGKILL really ended the child. One that exited with 3
      // just before the signal arrived keeps 3.
      process->exitCode = process->terminated && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                              ? process->terminateCode
                              : statusToCode(status);
      return WAIT_OBJECT_0;
    }
    // An interrupted wait is simply repeated.
    if (done < 0 && errno != EINTR) {
      winapi::setLastErrorFromErrno(errno);
      return WAIT_FAILED;
    }
    // Reached only when polling, so the deadline plays no part in an infinite wait.
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

BOOL GetExitCodeProcess(HANDLE handle, DWORD* exitCode) {
  auto* process = lookup<Process>(handle, Kind::Process);
  if (process == nullptr || exitCode == nullptr) {
    SetLastError(process == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Gives a child that has ended but was not waited for the chance to be reaped; a timeout here
  // just leaves STILL_ACTIVE.
  if (!process->ended && process->child) WaitForSingleObject(handle, 0);
  *exitCode = process->ended ? process->exitCode : STILL_ACTIVE;
  return 1;
}

BOOL AllowSetForegroundWindow(DWORD /*processId*/) { return 1; }

// Runs exit handlers and flushes streams, unlike TerminateProcess on the current process.
void ExitProcess(DWORD exitCode) { std::exit(static_cast<int>(exitCode)); }

FILE* _popen(const char* command, const char* mode) { return ::popen(command, mode); }

int _pclose(FILE* stream) {
  const int status = ::pclose(stream);
  if (status == -1) return -1;
  // Callers get the plain exit code, not the wait status: a command that exits with 2 answers 2,
  // not 512.
  return static_cast<int>(statusToCode(status));
}

namespace winapi {

// False means that the handle is not registered here, and result is then left untouched.
bool closeProcessObject(HANDLE handle, BOOL* result) {
  Object* object = nullptr;
  {
    std::lock_guard<std::mutex> hold(objectsMutex());
    // Removal under the lock decides which of two closers deletes the object; the other finds
    // nothing and gets false.
    if (objects().erase(handle) == 0) return false;
    object = static_cast<Object*>(handle);
  }
  delete object;
  *result = 1;
  return true;
}

}  // namespace winapi

namespace winapi::testing {

// No value returns to the real process list, while an empty list makes later snapshots empty.
// Snapshots already taken keep their own entries.
void injectSnapshot(std::optional<std::vector<SnapshotEntry>> entries) {
  std::lock_guard<std::mutex> hold(injectionMutex());
  injected() = std::move(entries);
}

}  // namespace winapi::testing
