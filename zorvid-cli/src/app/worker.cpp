#include "app/worker.h"

#include <pthread.h>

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

}  // namespace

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
