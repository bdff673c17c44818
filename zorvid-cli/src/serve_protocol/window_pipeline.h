// window_pipeline.h: the windows of one server search. The candidates are taken window by
// window: each window is opened (its candidates looked up in the cache) on the request's
// thread, each of its candidates read and searched by one task of the search pool, its new
// decodes put into the cache in candidate order, and its rows written to the response in
// candidate order. Windows are opened ahead while the client reads (none at first, up to seven
// beside the one being written, and no more than kWindowsAheadInAll over all searches), and
// their size follows what the last one held. The first failure decides the
// answer: no candidate after it is searched, no window is opened after it or once the client
// is gone. What a window is (its reading, searching, cache insertion and rows) comes from the
// caller, so that the pipeline's rules hold for any window.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serve_protocol/protocol.h"
#include "serve_protocol/search_pool.h"

namespace zorvid::serve {

// How many candidates a window holds at first, and the bounds the number moves between: it
// halves after a window whose rows or contents went over their budgets and doubles after one
// that stayed well within them.
inline constexpr std::size_t kFirstWindow = 64;
inline constexpr std::size_t kSmallestWindow = 8;
inline constexpr std::size_t kLargestWindow = 1024;
// What the rows of one window may hold before files give theirs up (and are searched again
// straight into the response), and the decoded bytes one window should hold at most. Up to
// eight windows are held at once: one being written out while the next seven are read and
// searched, so the workers seldom run out of files while a window waits for its largest file
// or the request's thread writes rows. An answer holds one at first, and the number doubles
// with each window that its client reads without keeping the write waiting: a client that
// stops reading (a paused pager) stops the search ahead of it, and its answer holds the unsent
// rows of the window being written and of the windows it had opened ahead by then.
inline constexpr std::size_t kWindowLimit = 8;
inline constexpr std::size_t kFirstWindowsHeld = 1;
// The windows opened ahead of the one being written, summed over every search of the process:
// what the answers of clients that paused hold beyond their windows being written stays
// within this many windows' rows (48 MiB; a hundred paused answers hold 2 MiB each at most
// with it), while a few searches at once still keep every worker busy.
inline constexpr std::size_t kWindowsAheadInAll = 32;
inline constexpr std::size_t kWindowRowBytes = std::size_t{3} << 19;
inline constexpr std::size_t kWindowContentBytes = std::size_t{9} << 19;

// What a searched window held, from which the next window's size follows.
struct WindowLoad {
  std::size_t row_bytes = 0;       // what its files' rows kept
  bool rows_given_up = false;      // a file gave its rows up (past the window's row budget)
  std::uint64_t content_bytes = 0;  // the decoded bytes it read
};

// One window of candidates, as the search at hand reads, searches and writes them.
class PipelineWindow {
 public:
  virtual ~PipelineWindow() = default;
  // Reads and searches the window's candidate `i` (counted from the window's first) on a task
  // of the pool, beside other candidates of this window and others; false when it failed,
  // which ends the search at it. Never called again for a candidate.
  virtual bool search(std::size_t i) = 0;
  // Puts what the window read into the cache. Called once, when each of its candidates and
  // every window before it have been searched and committed, under the pipeline's commit lock
  // on whichever thread finds it so; always before write.
  virtual void commit() = 0;
  // What the window held, once searched (on the pipeline's thread).
  virtual WindowLoad load() const = 0;
  // Writes the window's rows into the response, in candidate order, on the pipeline's thread;
  // the text of the failure it met (which ends the answer), if any.
  virtual std::optional<std::string> write() = 0;
};

// Opens the window of the candidates [begin, end), on the pipeline's thread, in order.
using WindowOpener =
    std::function<std::unique_ptr<PipelineWindow>(std::size_t begin, std::size_t end)>;

class WindowPipeline {
 public:
  // The windows of `candidates` candidates, opened by `open`, searched on `pool`, written to
  // `out` (whose client_waiting and failed it follows).
  WindowPipeline(SearchPool& pool, std::size_t candidates, WindowOpener open, ReplyBuffer& out);
  WindowPipeline(const WindowPipeline&) = delete;
  WindowPipeline& operator=(const WindowPipeline&) = delete;

  // Writes every window, in candidate order, until the candidates run out, a window fails or
  // the client is gone. Throws what a window throws (LockPoisoned).
  void run();

  // The failure that ended the answer.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // An opened window and what the pipeline knows of it.
  struct Opened {
    Opened(std::size_t first, std::unique_ptr<PipelineWindow> w, std::size_t size, bool ahead)
        : begin(first), window(std::move(w)), remaining(size), took_place_ahead(ahead) {}
    ~Opened();
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    std::size_t begin;  // its first candidate's place among all
    std::unique_ptr<PipelineWindow> window;
    std::atomic<std::size_t> remaining;  // candidates not yet searched
    bool took_place_ahead;               // holds one of kWindowsAheadInAll until it goes
  };

  static constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

  void search_task(std::size_t i);
  void commit_ready();
  void open_ahead();
  void open_window(bool ahead);
  void resize_after(const WindowLoad& load);
  void hold_for_client();
  void write_window(Opened& done);

  const std::size_t candidates_;
  WindowOpener open_;
  ReplyBuffer& out_;
  std::optional<std::string> failure_;
  std::size_t window_ = kFirstWindow;
  std::size_t windows_held_ = kFirstWindowsHeld;
  std::size_t next_ = 0;  // the first candidate of no window yet
  // The windows opened and not yet written out, in candidate order, and the window of each
  // candidate.
  std::deque<std::unique_ptr<Opened>> windows_;
  std::vector<Opened*> owner_;
  std::atomic<std::size_t> failed_at_{kNoFailure};
  std::mutex commit_mutex_;
  std::vector<Opened*> opened_;  // every window opened, in order
  std::size_t committed_ = 0;    // how many of them went into the cache
  // Last, so that it is ended (its running tasks waited for) before anything they use goes.
  SearchPool::GatedRun run_;
};

}  // namespace zorvid::serve
