// The printer and the workers share one mutex: workers take indices in ascending order from
// an atomic counter, stay at most a window of files (and a budget of recorded bytes) ahead of
// the printer, and park each finished file's outcome and recording in its slot; the printer
// takes the slots strictly in order. The job whose index the printer waits for is never held
// back by the budget, so the search always advances.
#include "ordered_search.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvid::search {

namespace {

constexpr std::size_t kRecordedBudget = std::size_t{256} << 20;

void report_unreadable(const std::string& message) {
  const std::string line = "zorvid: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct Slot {
  bool ready = false;
  std::optional<AppResult<FileOutcome>> outcome;
  std::unique_ptr<RecordedOutput> recording;
  std::size_t bytes = 0;
};

// Applies one outcome; returns true when the search is to stop after it.
bool settle(const FileOutcome& outcome, const OrderedSearchSettings& settings,
            OrderedSearchResult& result) {
  switch (outcome.kind) {
    case FileOutcome::Kind::Searched:
      if (outcome.matched) {
        result.matched = true;
        return settings.quiet;
      }
      return false;
    case FileOutcome::Kind::Unreadable:
      result.unreadable = true;
      if (!settings.no_messages) report_unreadable(outcome.message);
      return false;
    case FileOutcome::Kind::Skipped:
    case FileOutcome::Kind::Direct:
      return false;
  }
  return false;
}

AppResult<OrderedSearchResult> search_sequentially(std::size_t count, const FileJob& job,
                                                   const OrderedSearchSettings& settings,
                                                   output::OutputWriter& writer) {
  OrderedSearchResult result;
  WriterOutput out(writer);
  for (std::size_t i = 0; i < count; ++i) {
    auto outcome = job(i, out, true);
    if (!outcome) return unexpected(std::move(outcome).error());
    if (settle(*outcome, settings, result)) break;
  }
  return result;
}

class Pool {
 public:
  Pool(std::size_t count, const FileJob& job, std::size_t threads, bool color_on)
      : job_(job),
        slots_(count),
        window_(std::max<std::size_t>(64, threads * 32)),
        color_on_(color_on) {
    workers_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    space_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for slot `index` (the next one in order) and takes it.
  Slot take(std::size_t index) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return slots_[index].ready; });
    Slot slot = std::move(slots_[index]);
    held_ -= slot.bytes;
    consumed_ = index + 1;
    lock.unlock();
    space_.notify_all();
    return slot;
  }

 private:
  void work() {
    while (true) {
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= slots_.size()) return;
      {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] {
          return stop_ || (i < consumed_ + window_ && (held_ < kRecordedBudget || i == consumed_));
        });
        if (stop_) return;
      }
      auto recording = std::make_unique<RecordedOutput>(color_on_);
      AppResult<FileOutcome> outcome = job_(i, *recording, false);
      const std::size_t bytes = recording->held_bytes();
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[i];
      slot.outcome = std::move(outcome);
      slot.recording = std::move(recording);
      slot.bytes = bytes;
      slot.ready = true;
      held_ += bytes;
      if (i == consumed_) ready_.notify_one();
    }
  }

  const FileJob& job_;
  std::vector<Slot> slots_;
  const std::size_t window_;
  const bool color_on_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::size_t consumed_ = 0;
  std::size_t held_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

AppResult<OrderedSearchResult> search_in_order(std::size_t count, const FileJob& job,
                                               const OrderedSearchSettings& settings,
                                               output::OutputWriter& writer) {
  if (settings.threads <= 1 || count < 2) return search_sequentially(count, job, settings, writer);
  OrderedSearchResult result;
  Pool pool(count, job, std::min(settings.threads, count), writer.color_on());
  for (std::size_t i = 0; i < count; ++i) {
    Slot slot = pool.take(i);
    if (!*slot.outcome) return unexpected(std::move(*slot.outcome).error());
    FileOutcome outcome = std::move(**slot.outcome);
    if (outcome.kind == FileOutcome::Kind::Direct) {
      WriterOutput out(writer);
      auto direct = job(i, out, true);
      if (!direct) return unexpected(std::move(direct).error());
      outcome = std::move(*direct);
    } else if (outcome.kind == FileOutcome::Kind::Searched) {
      if (auto replayed = slot.recording->replay(writer); !replayed) {
        return unexpected(std::move(replayed).error());
      }
    }
    if (settle(outcome, settings, result)) break;
  }
  return result;
}

}  // namespace zorvid::search
