#include "serve_protocol/window_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorvid::serve {
namespace {

// What the windows of one run did, in the order they did it.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> sizes;      // of each window opened, in order
  std::size_t opened_end = 0;          // the candidates of the windows opened so far
  std::vector<std::size_t> searched;   // candidates, as their searches ended
  std::vector<std::size_t> finished;   // windows, as their last candidate's search ended
  std::vector<std::size_t> committed;  // windows, in the order they went into the cache
  std::vector<std::size_t> written;    // candidates, in the order their rows were written
  std::vector<std::size_t> windows_written;
  std::size_t live = 0;  // windows opened and not yet let go
  std::size_t most_live = 0;
  std::vector<std::size_t> live_at_write;  // at each window's write
  bool committed_before_written = true;

  std::size_t searched_count() {
    std::lock_guard lock(mutex);
    return searched.size();
  }
};

// How the windows of a run behave: where a candidate fails, what each window reports having
// held, and what a candidate's search waits for.
struct Script {
  std::optional<std::size_t> fail_search;  // the candidate whose search fails
  std::optional<std::size_t> fail_write;   // the candidate whose rows fail as they are written
  WindowLoad load;                         // what every window reports
  // Called before candidate i is searched, with its window's number.
  std::function<void(std::size_t window, std::size_t i)> before_search;
};

std::string failure_of(std::size_t candidate) {
  return "candidate " + std::to_string(candidate) + " failed";
}

// A window whose work is recorded: its search fails or waits as the script says, and its rows
// are its candidates' numbers, handed to the response at once.
class RecordedWindow final : public PipelineWindow {
 public:
  RecordedWindow(Record& record, const Script& script, ReplyBuffer& out, std::size_t number,
                 std::size_t begin, std::size_t end)
      : record_(record),
        script_(script),
        out_(out),
        number_(number),
        begin_(begin),
        failed_(end - begin, false),
        remaining_(end - begin) {
    std::lock_guard lock(record_.mutex);
    record_.sizes.push_back(end - begin);
    record_.opened_end = end;
    record_.most_live = std::max(record_.most_live, ++record_.live);
  }
  ~RecordedWindow() override {
    std::lock_guard lock(record_.mutex);
    --record_.live;
  }

  bool search(std::size_t i) override {
    if (script_.before_search) script_.before_search(number_, begin_ + i);
    failed_[i] = script_.fail_search == begin_ + i ? 1 : 0;
    std::lock_guard lock(record_.mutex);
    record_.searched.push_back(begin_ + i);
    if (--remaining_ == 0) record_.finished.push_back(number_);
    record_.changed.notify_all();
    return failed_[i] == 0;
  }

  void commit() override {
    std::lock_guard lock(record_.mutex);
    record_.committed.push_back(number_);
  }

  WindowLoad load() const override { return script_.load; }

  std::optional<std::string> write() override {
    {
      std::lock_guard lock(record_.mutex);
      record_.windows_written.push_back(number_);
      record_.live_at_write.push_back(record_.live);
      const auto& committed = record_.committed;
      if (std::find(committed.begin(), committed.end(), number_) == committed.end()) {
        record_.committed_before_written = false;
      }
    }
    for (std::size_t c = 0; c < failed_.size(); ++c) {
      const std::size_t candidate = begin_ + c;
      if (failed_[c] != 0 || script_.fail_write == candidate) return failure_of(candidate);
      {
        std::lock_guard lock(record_.mutex);
        record_.written.push_back(candidate);
      }
      out_.text() += std::to_string(candidate) + ',';
    }
    out_.flush();
    return std::nullopt;
  }

 private:
  Record& record_;
  const Script& script_;
  ReplyBuffer& out_;
  const std::size_t number_;
  const std::size_t begin_;
  std::vector<char> failed_;  // each written by its candidate's task only
  std::size_t remaining_;     // under the record's mutex
};

// One run of a pipeline over `candidates` recorded windows on `pool`, written to `out`; the
// failure it ended with.
std::optional<std::string> run_pipeline(SearchPool& pool, std::size_t candidates,
                                        const Script& script, Record& record, ReplyBuffer& out) {
  std::size_t opened = 0;
  WindowPipeline pipeline(
      pool, candidates,
      [&](std::size_t begin, std::size_t end) {
        return std::make_unique<RecordedWindow>(record, script, out, opened++, begin, end);
      },
      out);
  pipeline.run();
  return pipeline.failure();
}

std::vector<std::size_t> up_to(std::size_t end) {
  std::vector<std::size_t> all(end);
  for (std::size_t i = 0; i < end; ++i) all[i] = i;
  return all;
}

// A window's load that neither grows nor shrinks the next one.
WindowLoad steady_load() { return WindowLoad{kWindowRowBytes / 2, false, 0}; }

// Makes a pool share a run with its workers: the pool wakes them only once the run's caller
// has worked on it for SearchPool::kShareAfter, so the first window's candidates each take
// longer than that. Sleeping here only makes an item last; nothing waits on another thread's
// timing.
void outlast_the_share_time(std::size_t window) {
  if (window == 0) std::this_thread::sleep_for(2 * SearchPool::kShareAfter);
}

// The windows finish out of order (window 1's last candidate waits until window 2 is
// searched), yet their rows go out and their reads go into the cache in candidate order, each
// window's before its rows.
TEST(WindowPipeline, OrderIsKeptWhenWindowsFinishOutOfOrder) {
  SearchPool pool(3);
  Record record;
  Script script;
  script.load = steady_load();
  // Window 1 and window 2 are searched side by side once window 0 was written.
  const std::size_t last_of_second = 2 * kFirstWindow - 1;
  script.before_search = [&](std::size_t window, std::size_t i) {
    outlast_the_share_time(window);
    if (i != last_of_second) return;
    std::unique_lock lock(record.mutex);
    record.changed.wait(lock, [&] {
      return std::find(record.finished.begin(), record.finished.end(), 2) != record.finished.end();
    });
  };
  const std::size_t candidates = 6 * kFirstWindow;
  ReplyBuffer out;
  EXPECT_EQ(run_pipeline(pool, candidates, script, record, out), std::nullopt);
  ASSERT_GE(record.finished.size(), 3u);
  EXPECT_EQ(record.finished[1], 2u) << "window 2 was to finish before window 1";
  EXPECT_EQ(record.written, up_to(candidates));
  EXPECT_EQ(record.committed, up_to(6));
  EXPECT_EQ(record.windows_written, up_to(6));
  EXPECT_TRUE(record.committed_before_written);
  std::string rows;
  for (std::size_t i = 0; i < candidates; ++i) rows += std::to_string(i) + ',';
  EXPECT_EQ(out.text(), rows);
  EXPECT_EQ(record.live, 0u);
}

// The windows held at once, counted at each window's write, while the client reads or keeps
// the writes waiting (as the connection's sink reports it for each write): one at first, and
// one more opened ahead as its search ends, twice as many after each write the client read at
// once, up to eight, and none opened ahead after a write it kept waiting: such a client's
// answer holds only the window being written.
TEST(WindowPipeline, WindowsHeldFollowTheClient) {
  struct Case {
    const char* name;
    std::vector<bool> waits;  // by write; those past the end do not wait
    std::vector<std::size_t> live_at_write;
  };
  const std::vector<Case> cases = {
      {"reads throughout", {}, {2, 4, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"stops reading after the first write",
       std::vector<bool>(20, true),
       {2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"pauses once, then reads again",
       {false, false, false, true},
       {2, 4, 8, 8, 7, 6, 5, 8, 8, 8, 8, 8, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchPool pool(1);
    Record record;
    Script script;
    script.load = steady_load();
    ReplyBuffer* reply = nullptr;
    std::size_t writes = 0;
    ReplyBuffer out([&](std::string_view) {
      reply->set_client_waiting(writes < c.waits.size() && c.waits[writes]);
      ++writes;
      return true;
    });
    reply = &out;
    EXPECT_EQ(run_pipeline(pool, 20 * kFirstWindow, script, record, out), std::nullopt);
    EXPECT_EQ(record.live_at_write, c.live_at_write);
    EXPECT_LE(record.most_live, kWindowLimit);
    EXPECT_EQ(record.written, up_to(20 * kFirstWindow));
  }
}

// A window's size follows what the one before it held: halved after one whose rows or
// contents went past their budgets (never below the smallest), doubled after one well within
// them (never past the largest), kept after one in between.
TEST(WindowPipeline, WindowSizeFollowsTheBudgets) {
  struct Case {
    const char* name;
    WindowLoad load;
    std::vector<std::size_t> first_sizes;
    std::size_t last_size;
  };
  const std::vector<Case> cases = {
      {"rows given up", {0, true, 0}, {64, 32, 32, 16, 16, 16, 8, 8, 8, 8, 8}, kSmallestWindow},
      {"rows past the budget",
       {kWindowRowBytes + 1, false, 0},
       {64, 32, 32, 16, 16, 16, 8, 8, 8, 8, 8},
       kSmallestWindow},
      {"contents past the budget",
       {0, false, kWindowContentBytes + 1},
       {64, 32, 32, 16, 16, 16, 8, 8, 8, 8, 8},
       kSmallestWindow},
      {"well within",
       {0, false, 0},
       {64, 128, 128, 256, 256, 256, 512, 512, 512, 512, 512},
       kLargestWindow},
      {"rows at a quarter of the budget",
       {kWindowRowBytes / 4, false, 0},
       {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64},
       kFirstWindow},
      {"contents at a quarter of the budget",
       {0, false, kWindowContentBytes / 4},
       {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64},
       kFirstWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchPool pool(1);
    Record record;
    Script script;
    script.load = c.load;
    ReplyBuffer out;
    const std::size_t candidates = 20000;
    EXPECT_EQ(run_pipeline(pool, candidates, script, record, out), std::nullopt);
    ASSERT_GT(record.sizes.size(), c.first_sizes.size() + 1);
    EXPECT_EQ(std::vector<std::size_t>(record.sizes.begin(),
                                       record.sizes.begin() +
                                           static_cast<std::ptrdiff_t>(c.first_sizes.size())),
              c.first_sizes);
    // The last window holds what is left.
    EXPECT_EQ(record.sizes[record.sizes.size() - 2], c.last_size);
    EXPECT_EQ(*std::max_element(record.sizes.begin(), record.sizes.end()),
              std::max(c.last_size, kFirstWindow));
    EXPECT_EQ(record.written, up_to(candidates));
  }
}

// A failure in window k ends the answer with its text: the rows before the failing candidate
// are written, nothing after it, no window after k is written, and no window is opened once
// the failure is known (after window k was searched, at the latest). On one thread no candidate
// after the failing one is searched; with workers, what was in flight may be, within the
// windows opened.
TEST(WindowPipeline, AFailureInOneWindowStopsTheNext) {
  enum class At { Search, Write };
  struct Case {
    const char* name;
    unsigned threads;
    At at;
    std::size_t window;
    std::size_t in_window;
    std::size_t opened;  // on one thread: the windows opened; with workers, at most these
  };
  const std::vector<Case> cases = {
      {"first candidate", 1, At::Search, 0, 0, 1},
      {"middle of window 1", 1, At::Search, 1, 30, 3},
      {"last of window 2", 1, At::Search, 2, 63, 6},
      {"window 3", 1, At::Search, 3, 5, 11},
      {"written rows of window 0", 1, At::Write, 0, 10, 2},
      {"written rows of window 2", 1, At::Write, 2, 0, 10},
      {"window 1, with workers", 3, At::Search, 1, 30, 4},
      {"window 3, with workers", 3, At::Search, 3, 5, 11},
      {"written rows of window 1, with workers", 3, At::Write, 1, 40, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchPool pool(c.threads);
    Record record;
    Script script;
    script.load = steady_load();
    script.before_search = [](std::size_t window, std::size_t) { outlast_the_share_time(window); };
    const std::size_t failing = c.window * kFirstWindow + c.in_window;
    (c.at == At::Search ? script.fail_search : script.fail_write) = failing;
    ReplyBuffer out;
    EXPECT_EQ(run_pipeline(pool, 16 * kFirstWindow, script, record, out), failure_of(failing));
    EXPECT_EQ(record.written, up_to(failing));
    EXPECT_EQ(record.windows_written, up_to(c.window + 1));
    if (c.threads == 1) {
      EXPECT_EQ(record.sizes.size(), c.opened);
      const std::size_t searched_end =
          c.at == At::Search ? failing + 1 : (c.window + 1) * kFirstWindow;
      EXPECT_EQ(record.searched, up_to(searched_end));
    } else {
      EXPECT_LE(record.sizes.size(), c.opened);
      EXPECT_GE(record.sizes.size(), c.window + 1);
      for (std::size_t i : record.searched) EXPECT_LT(i, record.opened_end);
    }
    EXPECT_EQ(record.live, 0u);
  }
}

// A client that goes away ends the answer after the window whose write failed: nothing after
// it is written or opened, and no failure is reported (there is nobody to tell).
TEST(WindowPipeline, AClientGoneStopsTheWindows) {
  SearchPool pool(1);
  Record record;
  Script script;
  script.load = steady_load();
  std::size_t writes = 0;
  ReplyBuffer out([&](std::string_view) { return ++writes <= 2; });
  EXPECT_EQ(run_pipeline(pool, 16 * kFirstWindow, script, record, out), std::nullopt);
  EXPECT_EQ(record.windows_written, up_to(3));
  // Window 2 was searched and its next windows opened before its write failed; no later one.
  EXPECT_EQ(record.sizes.size(), 10u);
  EXPECT_EQ(record.searched, up_to(3 * kFirstWindow));
}

// A client that stops reading holds the writer in its sink: meanwhile the workers search every
// window opened and not one candidate further, so the search holds no more than the windows
// it had opened (at most the limit). While the writes keep waiting (as the connection reports
// a write held for long), the windows held fall back to the first number once those opened
// are written.
TEST(WindowPipeline, AClientThatStopsReadingHoldsNoMoreThanTheBound) {
  SearchPool pool(3);
  Record record;
  Script script;
  script.load = steady_load();
  script.before_search = [](std::size_t window, std::size_t) { outlast_the_share_time(window); };
  constexpr std::size_t kStalledWrite = 3;
  std::size_t writes = 0;
  std::size_t live_while_stalled = 0;
  std::size_t searched_while_stalled = 0;
  std::size_t opened_while_stalled = 0;
  ReplyBuffer* reply = nullptr;
  ReplyBuffer out([&](std::string_view) {
    if (writes++ == kStalledWrite) {
      // The client reads nothing until the workers have run out of candidates they may take.
      std::unique_lock lock(record.mutex);
      record.changed.wait(lock, [&] { return record.searched.size() >= record.opened_end; });
      live_while_stalled = record.live;
      searched_while_stalled = record.searched.size();
      opened_while_stalled = record.opened_end;
    }
    reply->set_client_waiting(writes > kStalledWrite && writes <= kStalledWrite + 10);
    return true;
  });
  reply = &out;
  const std::size_t candidates = 40 * kFirstWindow;
  EXPECT_EQ(run_pipeline(pool, candidates, script, record, out), std::nullopt);
  EXPECT_EQ(live_while_stalled, kWindowLimit);
  EXPECT_EQ(searched_while_stalled, opened_while_stalled);
  EXPECT_LE(record.most_live, kWindowLimit);
  // Down to the window being written once the held ones are written, then back up as the
  // client reads.
  ASSERT_GT(record.live_at_write.size(), kStalledWrite + 16);
  EXPECT_EQ(record.live_at_write[kStalledWrite + 7], kFirstWindowsHeld);
  EXPECT_EQ(record.live_at_write[kStalledWrite + 10], kFirstWindowsHeld);
  EXPECT_EQ(record.live_at_write[kStalledWrite + 16], kWindowLimit);
  EXPECT_EQ(record.written, up_to(candidates));
}

// Clients that read at once and then all stop (pagers left alone) hold back their searches at
// the windows they had opened; over all of them, the windows opened ahead of those being
// written stay within kWindowsAheadInAll, though each would hold seven. Once they read on,
// every answer is whole.
TEST(WindowPipeline, WindowsAheadAreBoundedOverAllSearches) {
  constexpr std::size_t kSearches = 12;
  static_assert(kSearches * (kWindowLimit - 1) > kWindowsAheadInAll);
  constexpr std::size_t kStalledWrite = 3;
  SearchPool pool(2);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t stalled = 0;
  std::vector<Record> records(kSearches);
  std::vector<std::size_t> written(kSearches);
  std::size_t ahead_while_stalled = 0;
  std::vector<std::thread> searches;
  for (std::size_t k = 0; k < kSearches; ++k) {
    searches.emplace_back([&, k] {
      Script script;
      script.load = steady_load();
      std::size_t writes = 0;
      ReplyBuffer out([&](std::string_view) {
        if (writes++ != kStalledWrite) return true;
        // Every client stops here until all have; the last one counts what they hold.
        std::unique_lock lock(mutex);
        if (++stalled == kSearches) {
          for (Record& record : records) {
            std::lock_guard held(record.mutex);
            ahead_while_stalled += record.live - 1;
          }
          changed.notify_all();
        }
        changed.wait(lock, [&] { return stalled == kSearches; });
        return true;
      });
      EXPECT_EQ(run_pipeline(pool, 32 * kFirstWindow, script, records[k], out), std::nullopt);
      written[k] = records[k].written.size();
    });
  }
  for (std::thread& t : searches) t.join();
  EXPECT_LE(ahead_while_stalled, kWindowsAheadInAll);
  for (std::size_t k = 0; k < kSearches; ++k) EXPECT_EQ(written[k], 32 * kFirstWindow) << k;
}

}  // namespace
}  // namespace zorvid::serve
