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
#include <memory>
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

 private:
  struct Job;

 public:
  // A run of one caller whose items are handed out in order, none at or past a gate that the
  // caller raises as it goes, so that what the items hold at once stays bounded while the
  // workers never wait for the caller at the end of a stretch: the caller opens the next
  // stretch before it deals with a finished one. As in run, the caller takes items itself
  // while it waits, and the workers are woken only once it has worked on them for kShareAfter.
  class GatedRun {
   public:
    GatedRun(SearchPool& pool, std::size_t n, std::function<void(std::size_t)> fn);
    // Hands out no more items and waits for the running ones.
    ~GatedRun();
    GatedRun(const GatedRun&) = delete;
    GatedRun& operator=(const GatedRun&) = delete;

    // Lets the items below `gate` (at most n) be handed out; a gate never moves back.
    void open_to(std::size_t gate);
    // Runs items on the calling thread, or waits for the workers', until `done()` holds; done
    // is asked with the pool's lock held, at the start and after each item returns. Returns
    // too when no item is left to run or running. The first exception of an item stops the
    // items not yet begun and is rethrown here once the begun ones have returned.
    void help_until(const std::function<bool()>& done);

   private:

    SearchPool& pool_;
    std::function<void(std::size_t)> fn_;
    std::unique_ptr<Job> job_;
    bool shared_ = false;
    bool helping_ = false;
    Clock::time_point first_help_{};
  };

  // The server's pool: one thread per processor this process may use, started on first use.
  static SearchPool& shared();

 private:
  struct Job {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::size_t next = 0;  // the next index to hand out
    std::size_t gate = 0;  // indices at and past this are not handed out yet (n for a run)
    bool gated = false;    // a GatedRun's: its caller waits on `finished` for every item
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
  // Wakes as many idle workers as there are `available` items, at most all of them; called
  // with the lock held.
  void wake_workers(std::size_t available);

  std::mutex mutex_;
  std::condition_variable work_;
  std::list<Job*> jobs_;  // jobs with indices still to hand out, in arrival order
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace zorvid::serve
