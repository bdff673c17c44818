// search_pool.h: the threads that read and match the files of "search" requests. Every request
// at work has a queue of its own (its file indices) in the pool. A worker that is free takes
// the next item of the request that has had the least of the workers' time so far (items done
// and items running), so a request that arrives while a slow one runs (a backtracking pattern
// near its match limit) gets every worker as soon as it finishes its current item, and two
// slow requests share the workers evenly. The calling thread works on its own request's queue
// too, so every request makes progress even while all workers are busy with files of others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvid::serve {

class SearchPool {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `threads` − 1 workers (the caller of run is one more thread of its own request).
  explicit SearchPool(unsigned threads);
  ~SearchPool();
  SearchPool(const SearchPool&) = delete;
  SearchPool& operator=(const SearchPool&) = delete;

  // Calls fn(i) for every i in [0, n), on the calling thread and the workers, and returns when
  // all calls have returned; any number of threads may call it at once. The first exception
  // thrown by fn stops the calls of this run not yet begun and is rethrown here. Idle workers
  // are woken only once the run has taken kShareAfter, so a run that its caller finishes
  // sooner costs no other thread a wake-up.
  void run(std::size_t n, const std::function<void(std::size_t)>& fn);

  static constexpr std::chrono::microseconds kShareAfter{200};

  // The server's pool: one thread per processor this process may use, started on first use.
  static SearchPool& shared();

 private:
  struct Job {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::size_t next = 0;  // the next index to hand out
    unsigned running = 0;  // calls in progress
    // The workers' and the caller's time spent on finished items, and the sum of the start
    // times of the running ones (so that their time so far is running × now − started).
    std::chrono::nanoseconds spent{0};
    std::chrono::nanoseconds started{0};
    bool queued = false;  // in jobs_ (while it has indices to hand out)
    std::list<Job*>::iterator at;
    std::exception_ptr failure;
    std::condition_variable finished;
  };

  // Takes the next index of `job` (which has one) and runs it with the lock released; returns
  // with the lock held again.
  void run_next(std::unique_lock<std::mutex>& lock, Job& job);
  // The queued job with the least time spent on it, the earliest of equals.
  Job& least_served() const;
  // Hands out no more indices of `job`.
  void dequeue(Job& job);
  void worker_main();

  std::mutex mutex_;
  std::condition_variable work_;
  std::list<Job*> jobs_;  // jobs with indices still to hand out, in arrival order
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace zorvid::serve
