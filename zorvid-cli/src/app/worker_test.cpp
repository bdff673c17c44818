#include "app/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <limits>
#include <stdexcept>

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

}  // namespace
}  // namespace zorvid
