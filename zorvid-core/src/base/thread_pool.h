// thread_pool.h: a small data-parallel pool of named threads for the index builders. A build
// runs its stat pass, its per-file extraction and its sorts with parallel_for on the pool of the
// calling thread: the process-wide pool ("zorvid-index-{n}") unless the caller installed one of
// its own with PoolScope (the index server names its threads differently).
//
// One parallel_for runs at a time per pool (further callers wait); a parallel_for called from
// inside a job of the same pool runs serially on the calling worker, so nesting cannot deadlock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvid_core {

// Processors this process may run on: its CPU affinity set, else the processors online; 1 when
// neither can be determined. Every default thread count starts from this number.
unsigned available_processors();

class ThreadPool {
 public:
  // Starts `threads` − 1 workers (at least one thread of work is always the caller's own),
  // named name_prefix + index from 0, cut to the 15 bytes Linux keeps.
  ThreadPool(unsigned threads, std::string name_prefix);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Threads that share the work of one parallel_for, the caller included.
  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Calls fn(i) for every i in [0, n), on the workers and the calling thread, and returns when
  // all calls have returned. Indices are handed out in ascending order in chunks of `grain`.
  // An exception thrown by fn is rethrown here after the other calls have finished.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn,
                    std::size_t grain = 1);

  // The pool of the calling thread: the innermost PoolScope's, else the process-wide pool of
  // hardware-concurrency threads named "zorvid-index-{n}", created on first use.
  static ThreadPool& current();

 private:
  void worker_main(unsigned index);
  void run_chunks();

  std::vector<std::thread> workers_;
  std::mutex job_mutex_;  // one job at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  // The running job.
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t n_ = 0;
  std::size_t grain_ = 1;
  std::size_t next_ = 0;        // under mutex_
  unsigned active_ = 0;         // workers still inside the job
  std::exception_ptr failure_;  // the first exception
};

// Makes `pool` the current pool of this thread for the scope's life.
class PoolScope {
 public:
  explicit PoolScope(ThreadPool& pool);
  ~PoolScope();
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;

 private:
  ThreadPool* previous_;
};

}  // namespace zorvid_core
