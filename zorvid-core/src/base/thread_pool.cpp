/*
 * Spreads a loop over worker threads and the thread that calls it. parallel_for publishes the job
 * under mutex_, raises generation_ and wakes the workers; then all of them claim chunks in
 * run_chunks until the indices run out or a call throws. The caller waits for active_ to reach 0
 * before it returns, so fn_ never outlives the function it points to.
 */
#include "base/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>

namespace zorvid_core {

namespace {

thread_local ThreadPool* t_current_pool = nullptr;
// The pool whose job the calling thread is running, if any: a nested parallel_for on it runs
// serially instead of waiting for itself.
thread_local const ThreadPool* t_inside_pool = nullptr;

}  // namespace

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned online = std::thread::hardware_concurrency();
  return online == 0 ? 1 : online;
}

ThreadPool::ThreadPool(unsigned threads, std::string name_prefix) {
  // The calling thread does its share, so 4 threads means 3 workers, and 0 or 1 means none and
  // serial loops.
  const unsigned workers = threads > 1 ? threads - 1 : 0;
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this, i] { worker_main(i); });
    std::string name = name_prefix + std::to_string(i);
    // Linux rejects thread names longer than 15 characters instead of shortening them.
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(workers_.back().native_handle(), name.c_str());
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::run_chunks() {
  const ThreadPool* outer = t_inside_pool;
  t_inside_pool = this;
  for (;;) {
    std::size_t begin;
    {
      std::lock_guard lock(mutex_);
      if (next_ >= n_ || failure_) break;
      begin = next_;
      next_ = std::min(n_, next_ + grain_);
    }
    // With n_ 10 and grain_ 4 the chunks are [0, 4), [4, 8) and [8, 10). Reading these fields
    // unlocked works because no new job is published until every worker has counted itself out.
    const std::size_t end = std::min(n_, begin + grain_);
    try {
      for (std::size_t i = begin; i < end; ++i) (*fn_)(i);
    } catch (...) {
      std::lock_guard lock(mutex_);
      // The first exception is kept and stops further claims; chunks already claimed by other
      // threads still run on.
      if (!failure_) failure_ = std::current_exception();
    }
  }
  t_inside_pool = outer;
}

void ThreadPool::worker_main(unsigned /*index*/) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Comparing generations lets a worker that was not yet waiting at the notify still join the
      // job, and keeps it from joining the same one twice.
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    run_chunks();
    {
      std::lock_guard lock(mutex_);
      if (--active_ == 0) done_.notify_all();
    }
  }
}

void ThreadPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn,
                              std::size_t grain) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  if (t_inside_pool == this || workers_.empty() || n <= grain) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // There is one set of job fields, so callers from different threads take turns for the whole
  // job.
  std::lock_guard job(job_mutex_);
  {
    std::lock_guard lock(mutex_);
    fn_ = &fn;
    n_ = n;
    grain_ = grain;
    next_ = 0;
    failure_ = nullptr;
    active_ = static_cast<unsigned>(workers_.size());
    ++generation_;
  }
  wake_.notify_all();
  run_chunks();
  std::exception_ptr failure;
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return active_ == 0; });
    fn_ = nullptr;
    failure = failure_;
    failure_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

ThreadPool& ThreadPool::current() {
  if (t_current_pool != nullptr) return *t_current_pool;
  static ThreadPool process_pool(available_processors(), "zorvid-index-");
  return process_pool;
}

// The previous pool is put back on destruction, so scopes must end on the thread that opened them,
// innermost first.
PoolScope::PoolScope(ThreadPool& pool) : previous_(t_current_pool) { t_current_pool = &pool; }

PoolScope::~PoolScope() { t_current_pool = previous_; }

}  // namespace zorvid_core
