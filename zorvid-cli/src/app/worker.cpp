#include "app/worker.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <string>

#include "base/error.h"

namespace zorvid {

namespace {

struct WorkerContext {
  const std::function<void()>* body;
  bool failed = false;
};

void* worker_main(void* raw) {
  auto* context = static_cast<WorkerContext*>(raw);
  // An exception must not leave the thread: it would terminate the process with a signal
  // status instead of the worker's failure status.
  try {
    (*context->body)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorvid: the worker thread failed: %s\n", e.what());
    context->failed = true;
  } catch (...) {
    std::fprintf(stderr, "zorvid: the worker thread failed\n");
    context->failed = true;
  }
  return nullptr;
}

int spawn_failed(int rc) {
  const std::string text = zorvid_core::os_error_text(rc);
  std::fprintf(stderr, "zorvid: failed to spawn worker thread: %s\n", text.c_str());
  return kWorkerSpawnFailedStatus;
}

// Whether the main thread's stack may grow to `bytes`: its soft limit is that already (or
// none), or is raised to it here within the hard limit.
bool main_stack_can_grow_to(std::size_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= bytes) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bytes) return false;
  limit.rlim_cur = bytes;
  return ::setrlimit(RLIMIT_STACK, &limit) == 0;
}

}  // namespace

int run_with_large_stack(const std::function<void()>& body, std::size_t stack_bytes) {
  if (!main_stack_can_grow_to(stack_bytes)) return run_on_worker_thread(body, stack_bytes);
  WorkerContext context{&body};
  worker_main(&context);
  return context.failed ? kWorkerFailedStatus : 0;
}

int run_on_worker_thread(const std::function<void()>& body, std::size_t stack_bytes) {
  WorkerContext context{&body};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return spawn_failed(rc);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, worker_main, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) return spawn_failed(rc);
  pthread_join(thread, nullptr);
  return context.failed ? kWorkerFailedStatus : 0;
}

}  // namespace zorvid
