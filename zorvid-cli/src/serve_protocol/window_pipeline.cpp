#include "serve_protocol/window_pipeline.h"

#include <algorithm>
#include <atomic>

namespace zorvid::serve {

namespace {

// Places for windows opened ahead of the one being written, over all searches.
std::atomic<std::size_t> places_ahead_taken{0};

bool take_place_ahead() {
  std::size_t taken = places_ahead_taken.load();
  do {
    if (taken >= kWindowsAheadInAll) return false;
  } while (!places_ahead_taken.compare_exchange_weak(taken, taken + 1));
  return true;
}

}  // namespace

WindowPipeline::Opened::~Opened() {
  if (took_place_ahead) places_ahead_taken.fetch_sub(1);
}

WindowPipeline::WindowPipeline(SearchPool& pool, std::size_t candidates, WindowOpener open,
                               ReplyBuffer& out)
    : candidates_(candidates),
      open_(std::move(open)),
      out_(out),
      owner_(candidates, nullptr),
      run_(pool, candidates, [this](std::size_t i) { search_task(i); }) {}

void WindowPipeline::run() {
  open_ahead();
  while (!windows_.empty()) {
    Opened& w = *windows_.front();
    run_.help_until([&] { return w.remaining.load() == 0; });
    resize_after(w.window->load());
    // The workers go on with the windows after this one while it is written out.
    hold_for_client();
    open_ahead();
    write_window(w);
    windows_.pop_front();
    if (failure_ || out_.failed()) break;
    // A client that kept this write waiting gets no further window ahead of its next; one
    // that keeps them waiting has none ahead at all, and its next window opens only now.
    if (out_.client_waiting()) windows_held_ = kFirstWindowsHeld;
    open_ahead();
  }
}

// One task: candidate i read and searched, unless a candidate before it failed.
void WindowPipeline::search_task(std::size_t i) {
  Opened& w = *owner_[i];
  if (i < failed_at_.load(std::memory_order_relaxed) && !w.window->search(i - w.begin)) {
    std::size_t first = failed_at_.load();
    while (i < first && !failed_at_.compare_exchange_weak(first, i)) {
    }
  }
  if (w.remaining.fetch_sub(1) == 1) commit_ready();
}

// The windows go into the cache in candidate order, each as soon as it and every window
// before it have been searched, by the thread that finds it so (mostly the worker that
// searched its last candidate): the writing of rows does not wait for the cache's write lock.
void WindowPipeline::commit_ready() {
  std::lock_guard<std::mutex> lock(commit_mutex_);
  while (committed_ < opened_.size() && opened_[committed_]->remaining.load() == 0) {
    opened_[committed_]->window->commit();
    ++committed_;
  }
}

// Opens windows up to the number held, those ahead of the one to be written next while places
// ahead are free; nothing more is read once a candidate failed or the client is gone.
void WindowPipeline::open_ahead() {
  while (next_ < candidates_ && windows_.size() < windows_held_ &&
         failed_at_.load() == kNoFailure && !out_.failed()) {
    const bool ahead = !windows_.empty();
    if (ahead && !take_place_ahead()) break;
    open_window(ahead);
  }
}

// The next window, opened by the search, then handed to the pool.
void WindowPipeline::open_window(bool ahead) {
  const std::size_t end = std::min(candidates_, next_ + window_);
  std::unique_ptr<PipelineWindow> window;
  try {
    window = open_(next_, end);
  } catch (...) {
    if (ahead) places_ahead_taken.fetch_sub(1);
    throw;
  }
  auto opened = std::make_unique<Opened>(next_, std::move(window), end - next_, ahead);
  for (std::size_t i = next_; i < end; ++i) owner_[i] = opened.get();
  {
    std::lock_guard<std::mutex> lock(commit_mutex_);
    opened_.push_back(opened.get());
  }
  windows_.push_back(std::move(opened));
  next_ = end;
  run_.open_to(end);
}

// The next window's size, from what this one held: halved after a window over its budgets,
// doubled after one well within them.
void WindowPipeline::resize_after(const WindowLoad& load) {
  if (load.rows_given_up || load.row_bytes > kWindowRowBytes ||
      load.content_bytes > kWindowContentBytes) {
    window_ = std::max(kSmallestWindow, window_ / 2);
  } else if (load.row_bytes < kWindowRowBytes / 4 &&
             load.content_bytes < kWindowContentBytes / 4) {
    window_ = std::min(kLargestWindow, window_ * 2);
  }
}

// The windows held from now on: back to the first number when the client kept the last write
// waiting, else twice as many, up to the limit.
void WindowPipeline::hold_for_client() {
  windows_held_ =
      out_.client_waiting() ? kFirstWindowsHeld : std::min(kWindowLimit, windows_held_ * 2);
}

// A searched window into the response: its reads into the cache first (when no worker got to
// it), then its rows. A blocking write to the client holds this back, not the later windows'
// reading and searching, which goes on meanwhile.
void WindowPipeline::write_window(Opened& done) {
  commit_ready();
  failure_ = done.window->write();
}

}  // namespace zorvid::serve
