// worker.h: the thread the whole command line runs on. Commands recurse deeply (pattern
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

}  // namespace zorvid
