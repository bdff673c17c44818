// winapi/Process.hpp: processes and job objects of the Windows-API layer, implemented on Linux.
//
// Process snapshots read /proc (process id, parent id, executable name). Process handles hold the
// process id and, where the kernel offers it, a pidfd, so a signal never reaches a process that
// reused the id. Creation times come from the start time in /proc/<pid>/stat. Jobs are records of
// this process: a process marked as running inside a job that allows no nesting (the environment
// variable winapi::kNonNestableJobVariable set to "1", inherited by children that do not break
// away) is refused its assignment to a new job with 5. CreateProcessA runs a program without a
// shell; a command line equal to GetCommandLineA() re-executes /proc/self/exe with the arguments
// this process was started with. CloseHandle (winapi/Files.hpp) closes every handle of this file.
// Thread-safe.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "winapi/Base.hpp"
#include "winapi/Files.hpp"

inline constexpr DWORD MAX_PATH = 260;
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x2u;
inline constexpr DWORD PROCESS_TERMINATE = 0x0001u;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000u;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x1FFFFFu;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20u;
inline constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000u;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD JOB_OBJECT_LIMIT_BREAKAWAY_OK = 0x0800u;
inline constexpr DWORD JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION = 0x0400u;
inline constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x2000u;
inline constexpr int JobObjectExtendedLimitInformation = 9;

struct PROCESSENTRY32 {
  DWORD dwSize;
  DWORD th32ProcessID;
  DWORD th32ParentProcessID;
  char szExeFile[MAX_PATH];
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
  std::int64_t PerProcessUserTimeLimit;
  std::int64_t PerJobUserTimeLimit;
  DWORD LimitFlags;
  std::size_t MinimumWorkingSetSize;
  std::size_t MaximumWorkingSetSize;
  DWORD ActiveProcessLimit;
  std::uintptr_t Affinity;
  DWORD PriorityClass;
  DWORD SchedulingClass;
};

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
  JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
  std::uint64_t IoInfo[6];
  std::size_t ProcessMemoryLimit;
  std::size_t JobMemoryLimit;
  std::size_t PeakProcessMemoryUsed;
  std::size_t PeakJobMemoryUsed;
};

struct STARTUPINFOA {
  DWORD cb;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// The id of the calling process (getpid).
DWORD GetCurrentProcessId();
// The pseudo-handle of this process (the value of INVALID_HANDLE_VALUE); closing it does nothing.
HANDLE GetCurrentProcess();

// A snapshot of every process (only TH32CS_SNAPPROCESS); INVALID_HANDLE_VALUE on failure.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// The first and next entries of a snapshot; FALSE with 18 after the last, 24 when dwSize is not
// the size of the structure.
BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry);
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry);

// A handle of a running process; NULL with 87 when there is none with that id.
HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId);
// The creation time of the process (the other three times are zero).
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                     FILETIME* user);
// -1, 0 or 1 as the first time is earlier than, equal to or later than the second.
LONG CompareFileTime(const FILETIME* first, const FILETIME* second);
// Kills the process (SIGKILL); its exit code reads as `exitCode` to GetExitCodeProcess of a
// handle from CreateProcessA.
BOOL TerminateProcess(HANDLE process, DWORD exitCode);
// Always NORMAL_PRIORITY_CLASS.
DWORD GetPriorityClass(HANDLE process);

// Jobs.
HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES* attributes, const char* name);
BOOL SetInformationJobObject(HANDLE job, int infoClass, void* info, DWORD length);
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);

// The command line of this process: its arguments joined with Windows quoting.
const char* GetCommandLineA();
// Starts a program without a shell (see the header comment). The child inherits the process
// environment when `environment` is null; CREATE_BREAKAWAY_FROM_JOB starts it outside this
// process's job (it does not inherit the job marker). Only null application name, security
// attributes, environment and directory are supported.
BOOL CreateProcessA(const char* applicationName, char* commandLine,
                    SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, void* environment,
                    const char* currentDirectory, STARTUPINFOA* startupInfo,
                    PROCESS_INFORMATION* processInformation);
// Waits for a process of CreateProcessA to end (INFINITE or a time-out in milliseconds).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// The exit status of an ended child (128 + the signal for a child ended by a signal, the code
// given to TerminateProcess when that ended it); STILL_ACTIVE while it runs.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
// Nothing to allow on this system; TRUE.
BOOL AllowSetForegroundWindow(DWORD processId);
// Ends the process with `exitCode` (the C runtime's exit).
[[noreturn]] void ExitProcess(DWORD exitCode);

// The C runtime's pipe to a command run by the shell. _pclose answers the command's exit code
// (128 + the signal for a command ended by a signal), -1 with errno on failure.
FILE* _popen(const char* command, const char* mode);
int _pclose(FILE* stream);

namespace winapi {

// The environment variable that marks a process as running inside a job without nesting.
inline constexpr const char* kNonNestableJobVariable = "BRENLO_WINAPI_NON_NESTABLE_JOB";

// True when `handle` is an object of this file; closes it and sets `result` (CloseHandle).
bool closeProcessObject(HANDLE handle, BOOL* result);

}  // namespace winapi

namespace winapi::testing {

struct SnapshotEntry {
  DWORD processId;
  DWORD parentProcessId;
  std::string exeFile;
};

// Replaces what the next snapshots list (std::nullopt: the real /proc again). Process-wide.
void injectSnapshot(std::optional<std::vector<SnapshotEntry>> entries);

}  // namespace winapi::testing
