// worker.h: the stack the whole command line runs on. Commands recurse deeply (pattern
// parsing, directory walks, the server's accept loop), so they get a stack far larger than a
// default thread's. Used by main only; one worker per process.
#pragma once

#include <cstddef>
#include <functional>

namespace zorvid {

inline constexpr std::size_t kWorkerStackBytes = std::size_t{32} << 20;

// Process statuses of the worker's ends that are not chosen by the body itself.
inline constexpr int kWorkerFailedStatus = 2;
inline constexpr int kWorkerSpawnFailedStatus = 101;

// Runs `body` on one new unnamed thread with a stack of `stack_bytes` and waits for it.
// Returns 0 when the body returned, kWorkerFailedStatus when it ended by an uncaught exception
// (reported on standard error), and kWorkerSpawnFailedStatus when the thread could not be
// started (reported on standard error as "failed to spawn worker thread" with the system error).
int run_on_worker_thread(const std::function<void()>& body,
                         std::size_t stack_bytes = kWorkerStackBytes);

// What main() calls: runs `body` with a stack of `stack_bytes` and the statuses of
// run_on_worker_thread. The process's main thread grows its stack on demand up to the stack
// limit, and the kernel leaves far more room below it than this (a gap of at least 128 MiB),
// so when the limit is, or can be raised to, `stack_bytes` the body runs right here, on the
// calling thread: a thread's start, its allocator arena and the unmapping of its stack at its
// end cost a search through the server a good part of its time. Only when the hard limit is
// lower does the body get a thread of its own. Call it only from the main thread.
int run_with_large_stack(const std::function<void()>& body,
                         std::size_t stack_bytes = kWorkerStackBytes);

}  // namespace zorvid
