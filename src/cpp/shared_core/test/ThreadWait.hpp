// test/ThreadWait.hpp: waits until another thread of this process sleeps in a given system call,
// as /proc/self/task/<tid>/ shows it. A test that needs a thread to have reached a wait (blocked
// on a lock, asleep between two retries) waits for that proof instead of a guessed time, which
// a busy machine may not keep.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>

namespace brenlo::core::test {

// The kernel's id of the calling thread, to hand to the thread that watches it.
inline pid_t currentThreadId() { return ::gettid(); }

// True when thread `tid` of this process is sleeping (state S) inside one of `syscalls`.
inline bool threadSleepsIn(pid_t tid, std::initializer_list<long> syscalls) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream statFile(task + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)),
                         std::istreambuf_iterator<char>());
  // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
  const std::string::size_type nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size() || stat[nameEnd + 2] != 'S') {
    return false;
  }
  // The first field is the number of the system call the thread is in, or "running".
  std::ifstream syscallFile(task + "/syscall");
  std::string first;
  if (!(syscallFile >> first) || first.empty() || first == "running") return false;
  long number = -1;
  try {
    number = std::stol(first);
  } catch (const std::exception&) {
    return false;
  }
  for (const long wanted : syscalls) {
    if (number == wanted) return true;
  }
  return false;
}

// Polls until threadSleepsIn holds; false when `timeout` passes first.
inline bool waitUntilThreadSleepsIn(pid_t tid, std::initializer_list<long> syscalls,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!threadSleepsIn(tid, syscalls)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Thread `tid` waits on a mutex or condition variable (both sleep in futex).
inline bool waitUntilThreadBlocks(pid_t tid,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return waitUntilThreadSleepsIn(tid, {SYS_futex}, timeout);
}

// Thread `tid` sleeps for a time (std::this_thread::sleep_for and the like).
inline bool waitUntilThreadSleeps(pid_t tid,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return waitUntilThreadSleepsIn(tid, {SYS_clock_nanosleep, SYS_nanosleep}, timeout);
}

}  // namespace brenlo::core::test
