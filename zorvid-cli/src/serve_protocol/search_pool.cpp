#include "serve_protocol/search_pool.h"

#include "base/thread_pool.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

SearchPool::SearchPool(unsigned threads) {
  const unsigned workers = threads > 1 ? threads - 1 : 0;
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this, i] {
      set_thread_name("zorvid-match-" + std::to_string(i));
      worker_main();
    });
  }
}

SearchPool::~SearchPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : workers_) t.join();
}

void SearchPool::dequeue(Job& job) {
  if (!job.queued) return;
  job.queued = false;
  jobs_.erase(job.at);
}

namespace {

std::chrono::nanoseconds now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

SearchPool::Job& SearchPool::least_served() const {
  const auto now = now_ns();
  Job* best = nullptr;
  std::chrono::nanoseconds best_time{};
  for (Job* job : jobs_) {
    const auto time = job->spent + now * job->running - job->started;
    if (best == nullptr || time < best_time) {
      best = job;
      best_time = time;
    }
  }
  return *best;
}

void SearchPool::run_next(std::unique_lock<std::mutex>& lock, Job& job) {
  const std::size_t i = job.next++;
  if (job.next >= job.gate) dequeue(job);
  ++job.running;
  const auto start = now_ns();
  job.started += start;
  lock.unlock();
  std::exception_ptr failure;
  try {
    (*job.fn)(i);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto end = now_ns();
  lock.lock();
  job.started -= start;
  job.spent += end - start;
  if (failure && !job.failure) {
    job.failure = failure;
    dequeue(job);
  }
  // The caller may return (and `job` end) as soon as it sees this, so `job` is not touched
  // after the notification.
  if ((--job.running == 0 && !job.queued) || job.gated) job.finished.notify_all();
}

void SearchPool::worker_main() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    run_next(lock, least_served());
  }
}

void SearchPool::run(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (workers_.empty() || n == 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  Job job;
  job.fn = &fn;
  job.n = n;
  job.gate = n;
  std::unique_lock lock(mutex_);
  job.at = jobs_.insert(jobs_.end(), &job);
  job.queued = true;
  // The caller starts alone: a selective search's few files are done before a woken worker
  // would even run (a wake-up costs tens of microseconds, and milliseconds on a busy machine),
  // and a worker that took one of them would hold the answer until it is scheduled. The
  // workers are woken once the run has taken kShareAfter; a worker that is awake anyway may
  // take items before that.
  const auto start = Clock::now();
  bool shared = false;
  while (job.queued) {
    if (!shared && Clock::now() - start >= kShareAfter) {
      shared = true;
      wake_workers(job.n - job.next);
    }
    run_next(lock, job);
  }
  job.finished.wait(lock, [&] { return job.running == 0; });
  if (job.failure) std::rethrow_exception(job.failure);
}

void SearchPool::wake_workers(std::size_t available) {
  if (available >= workers_.size()) {
    work_.notify_all();
  } else {
    for (std::size_t k = 0; k < available; ++k) work_.notify_one();
  }
}

SearchPool::GatedRun::GatedRun(SearchPool& pool, std::size_t n,
                               std::function<void(std::size_t)> fn)
    : pool_(pool), fn_(std::move(fn)), job_(std::make_unique<Job>()) {
  job_->fn = &fn_;
  job_->n = n;
  job_->gated = true;
}

SearchPool::GatedRun::~GatedRun() {
  std::unique_lock lock(pool_.mutex_);
  pool_.dequeue(*job_);
  job_->gate = job_->next;
  job_->finished.wait(lock, [&] { return job_->running == 0; });
}

void SearchPool::GatedRun::open_to(std::size_t gate) {
  std::unique_lock lock(pool_.mutex_);
  Job& job = *job_;
  if (job.failure || gate <= job.gate) return;
  job.gate = std::min(gate, job.n);
  if (job.next >= job.gate) return;
  if (!job.queued) {
    job.at = pool_.jobs_.insert(pool_.jobs_.end(), &job);
    job.queued = true;
  }
  if (shared_) pool_.wake_workers(job.gate - job.next);
}

void SearchPool::GatedRun::help_until(const std::function<bool()>& done) {
  std::unique_lock lock(pool_.mutex_);
  Job& job = *job_;
  while (!job.failure && !done()) {
    if (job.queued) {
      // Alone for kShareAfter of work, as run starts: a few files are done before a woken
      // worker would even run.
      const auto now = Clock::now();
      if (!helping_) {
        helping_ = true;
        first_help_ = now;
      }
      if (!shared_ && !pool_.workers_.empty() && now - first_help_ >= kShareAfter) {
        shared_ = true;
        pool_.wake_workers(job.gate - job.next);
      }
      pool_.run_next(lock, job);
      continue;
    }
    if (job.running == 0) break;
    job.finished.wait(lock);
  }
  if (job.failure) {
    job.finished.wait(lock, [&] { return job.running == 0; });
    std::rethrow_exception(job.failure);
  }
}

SearchPool& SearchPool::shared() {
  // Never destroyed: the end of the process does not wait for a file being matched.
  static SearchPool* const pool = new SearchPool(zorvid_core::available_processors());
  return *pool;
}

}  // namespace zorvid::serve
