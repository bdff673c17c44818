#include "app/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

namespace zorvid {
namespace {

using ::testing::HasSubstr;

std::size_t current_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// Uses about `bytes` of stack, so a smaller stack would fault instead of returning; returns
// the number of frames it made.
std::size_t burn_stack(std::size_t bytes) {
  volatile char frame[64 * 1024];
  frame[0] = 1;
  frame[sizeof frame - 1] = frame[0];
  if (bytes <= sizeof frame) return static_cast<std::size_t>(frame[sizeof frame - 1]);
  return burn_stack(bytes - sizeof frame) + static_cast<std::size_t>(frame[0]);
}

// main() hands run_cli to run_on_worker_thread with the default stack size.
TEST(Worker, RunsTheBodyOnA32MiBStack) {
  std::size_t stack = 0;
  std::size_t burned = 0;
  const int status = run_on_worker_thread([&] {
    stack = current_stack_size();
    burned = burn_stack(20u << 20);  // deeper than a default 8 MiB thread stack allows
  });
  EXPECT_EQ(status, 0);
  EXPECT_GE(stack, 33554432u);
  EXPECT_EQ(burned, 320u);
}

TEST(Worker, AnEscapingExceptionEndsWithStatus2) {
  testing::internal::CaptureStderr();
  const int status = run_on_worker_thread([] { throw std::runtime_error("boom"); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kWorkerFailedStatus);
  EXPECT_THAT(err, HasSubstr("boom"));
}

TEST(Worker, AThreadThatCannotStartEndsWithStatus101) {
  bool ran = false;
  testing::internal::CaptureStderr();
  // No address space holds a stack this large, so the thread cannot be created.
  const int status =
      run_on_worker_thread([&] { ran = true; }, std::numeric_limits<std::size_t>::max() / 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kWorkerSpawnFailedStatus);
  EXPECT_FALSE(ran);
  EXPECT_THAT(err, HasSubstr("failed to spawn worker thread"));
  EXPECT_THAT(err, HasSubstr("(os error "));
}

// run_with_large_stack in a child process (whose only thread is its main thread, as in
// main()), with the stack limits set first: the body's thread and a 20 MiB burn are reported
// through the exit status (0: on the calling thread, 1: on another thread, 3: the status of
// run_with_large_stack was not 0).
int child_status(rlim_t soft, rlim_t hard) {
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{soft, hard};
    if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(4);
    const pid_t main_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    bool here = false;
    const int status = run_with_large_stack([&] {
      here = static_cast<pid_t>(::syscall(SYS_gettid)) == main_tid;
      if (burn_stack(20u << 20) != 320u) ::_exit(5);
    });
    ::_exit(status != 0 ? 3 : here ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// main() runs the command line on its own thread when the stack limit lets that thread's
// stack grow to 32 MiB (raising the soft limit where the hard one allows), and on a thread
// with a 32 MiB stack otherwise; either way a 20 MiB deep recursion returns.
TEST(Worker, LargeStackOnTheMainThreadWhereTheLimitAllows) {
  struct Case {
    const char* name;
    rlim_t soft;
    rlim_t hard;
    int expected;
  };
  const std::vector<Case> cases = {
      {"soft 8 MiB raised within an unlimited hard limit", 8u << 20, RLIM_INFINITY, 0},
      {"soft 8 MiB raised to a 32 MiB hard limit", 8u << 20, 32u << 20, 0},
      {"unlimited", RLIM_INFINITY, RLIM_INFINITY, 0},
      {"hard limit 16 MiB: a thread of its own", 8u << 20, 16u << 20, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(child_status(c.soft, c.hard), c.expected) << c.name;
  }
}

TEST(Worker, AnEscapingExceptionOnTheMainThreadEndsWithStatus2) {
  testing::internal::CaptureStderr();
  const int status = run_with_large_stack([] { throw std::runtime_error("boom"); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kWorkerFailedStatus);
  EXPECT_THAT(err, HasSubstr("boom"));
}

}  // namespace
}  // namespace zorvid
