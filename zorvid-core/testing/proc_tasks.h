// proc_tasks.h: what /proc shows of a process's threads, for tests that must wait until another
// thread or process has reached a point (stopped by a signal, asleep between two tries, idle)
// instead of guessing how long that takes on a busy machine.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "testing/temp_tree.h"

namespace zorvid_testing {

// The folder of a process's threads: /proc/<pid>/task.
inline std::filesystem::path tasks_of(pid_t pid) {
  return "/proc/" + std::to_string(pid) + "/task";
}

// The state letter of a thread ('R' running or runnable, 'S' asleep, 'T' stopped, ...), read
// from its folder under /proc/<pid>/task (or /proc/self/task); '?' when it cannot be read.
inline char task_state(const std::filesystem::path& task) {
  // "tid (name) S ...": the name may hold spaces and parentheses; the state follows the last ')'.
  const std::string stat = read_text(task / "stat");
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : '?';
}

// Whether the thread sleeps (state S) inside one of the system calls `numbers` (SYS_...).
inline bool task_sleeps_in(const std::filesystem::path& task,
                           std::initializer_list<long> numbers) {
  if (task_state(task) != 'S') return false;
  // The first field of "syscall" is the number of the call the thread is in.
  const std::string call = read_text(task / "syscall");
  const std::string first = call.substr(0, call.find(' '));
  for (const long number : numbers) {
    if (first == std::to_string(number)) return true;
  }
  return false;
}

// The "Threads:" figure of /proc/<pid>/status (pid 0: this process); -1 when it cannot be read.
inline int thread_count(pid_t pid) {
  const std::string status =
      read_text(pid == 0 ? std::string("/proc/self/status")
                         : "/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 9));
}

}  // namespace zorvid_testing
