// Files are handed out in chunks of consecutive indices, so that the threads meet once per
// chunk rather than once per file (most files print nothing and take microseconds). Workers
// open chunks in ascending order, stay at most a window of chunks (and a budget of recorded
// bytes) ahead of the printer, and park each finished chunk's outcomes and recordings in its
// slot; the printer takes the slots strictly in order. The chunk the printer waits for is
// never held back by the budget, so the search always advances. Within a chunk the files are
// claimed one at a time, so that threads with nothing else to do search the rest of a chunk
// that another thread has begun (a directory of generated headers of tens of MiB each would
// otherwise be searched by one thread while the printer, and soon the others, wait for it).
#include "search/ordered_search.h"
#include "sys/run_state.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvid::search {

namespace {

// Bytes of recorded rows the workers may hold ahead of the printer. When most files print
// rows, the printer is what the search waits for, and rows recorded further ahead only cost
// memory: every new page of it is a fault and an allocation, which over a few hundred
// thousand rows take more time than the printing. A few MiB keep the printer fed.
constexpr std::size_t kRecordedBudget = std::size_t{4} << 20;
// Bytes of read buffer a searching thread keeps from one file to the next.
constexpr std::size_t kKeptScratch = std::size_t{8} << 20;

void report_unreadable(const std::string& message) {
  print_message(message);
}

struct FileResult {
  explicit FileResult(bool color_on) : recording(color_on, kDirectSize) {}
  std::optional<AppResult<FileOutcome>> outcome;
  RecordedOutput recording;
};

struct Chunk {
  bool ready = false;
  std::vector<FileResult> files;  // may end early, after an error or a quiet match
  std::size_t bytes = 0;
};

}  // namespace

AppResult<FileOutcome> search_opened_file(OpenedFile opened, const PreparedSearch& search,
                                          zorvid_core::EncodingMode encoding,
                                          const matching::SearchMatcher* unmatchable,
                                          std::string_view display, std::string_view shown,
                                          FileOutput& out, bool explicit_file) {
  const auto unreadable = [&](const std::string& reason) {
    std::string message;
    message.reserve(shown.size() + 2 + reason.size());
    message.append(shown).append(": ").append(reason);
    return FileOutcome{FileOutcome::Kind::Unreadable, false, std::move(message)};
  };
  thread_local ReadBuffer scratch;
  // A buffer grown for one very large file is given back once the file is done with, so that
  // each thread keeps no more than kKeptScratch between files (declared before the read that
  // borrows it, it is released after).
  struct Trim {
    ReadBuffer& buffer;
    ~Trim() {
      if (buffer.capacity() > kKeptScratch) buffer = ReadBuffer();
    }
  } trim{scratch};
  auto file = read_opened(std::move(opened), encoding, &scratch,
                          can_search_in_windows(search.match()), unmatchable);
  if (!file) return unreadable(file.error().message());
  if (file->unmatchable) return FileOutcome{FileOutcome::Kind::Searched, false, {}};
  auto matched = search_file(*file, search, display, out, explicit_file);
  if (!matched) {
    if (matched.error().one_file()) return unreadable(matched.error().message());
    return unexpected(std::move(matched).error());
  }
  return FileOutcome{FileOutcome::Kind::Searched, *matched, {}};
}

// A chunk of files searched by the producer that found them, with their paths.
struct PathChunk : Chunk {
  std::vector<std::string> paths;
};

namespace {

// The settings a searching thread renders rows with, when the writer's rows stand alone.
std::optional<output::OutputConfig> rendering_config(const output::OutputWriter& writer) {
  if (!writer.rows_stand_alone()) return std::nullopt;
  return writer.settled_config();
}

// Searches one file into `file`'s recording, which keeps the rendered rows when the thread has
// a renderer; a file with too many rows to hold is left for the printer (Direct).
template <typename Search>
void search_into(FileResult& file, RowRenderer* renderer, bool color_on, Search&& search) {
  if (renderer != nullptr) file.recording.render_with(*renderer);
  file.outcome = search(file.recording);
  file.recording.seal();
  if (file.recording.full()) {
    // Too many rows to hold: whatever the search came to, the printer searches it again.
    file.recording = RecordedOutput(color_on);
    file.outcome = FileOutcome{FileOutcome::Kind::Direct, false, {}};
  }
}

// Searches files 0 … n − 1 of a chunk in order into `chunk`, `search(k, out)` searching file
// k, with `renderer` as for search_into: nothing after an error, or after a match in quiet
// mode, is ever printed, so the chunk ends there.
template <typename Search>
void fill_chunk(std::size_t n, Search&& search, bool quiet, bool color_on, RowRenderer* renderer,
                Chunk& chunk) {
  chunk.files.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    FileResult& file = chunk.files.emplace_back(color_on);
    search_into(file, renderer, color_on, [&](FileOutput& out) { return search(k, out); });
    chunk.bytes += file.recording.held_bytes();
    if (!*file.outcome) break;
    if (quiet && (*file.outcome)->kind == FileOutcome::Kind::Searched &&
        (*file.outcome)->matched) {
      break;
    }
  }
}

// Whether printing the files of `chunk` would change nothing: each was read and printed no
// row, note or message and matched nothing, and its counts are not read.
bool silent(const Chunk& chunk) {
  return std::all_of(chunk.files.begin(), chunk.files.end(), [](const FileResult& file) {
    if (!*file.outcome || !file.recording.empty()) return false;
    const FileOutcome& outcome = **file.outcome;
    return outcome.kind == FileOutcome::Kind::Skipped ||
           (outcome.kind == FileOutcome::Kind::Searched && !outcome.matched);
  });
}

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

// Prints the files of `chunk` in order on `writer`, searching a Direct file k there with
// `direct(k, out)`. Nothing when the search goes on; else how it ends: an error, or the
// result when a file stopped it.
template <typename Direct>
std::optional<AppResult<OrderedSearchResult>> replay_chunk(Chunk& chunk, Direct&& direct,
                                                           const OrderedSearchSettings& settings,
                                                           output::OutputWriter& writer,
                                                           OrderedSearchResult& result) {
  using Ended = std::optional<AppResult<OrderedSearchResult>>;
  for (std::size_t k = 0; k < chunk.files.size(); ++k) {
    FileResult& file = chunk.files[k];
    if (!*file.outcome) return Ended(unexpected(std::move(*file.outcome).error()));
    FileOutcome outcome = std::move(**file.outcome);
    if (outcome.kind == FileOutcome::Kind::Direct) {
      WriterOutput out(writer);
      auto searched = direct(k, out);
      if (!searched) return Ended(unexpected(std::move(searched).error()));
      outcome = std::move(*searched);
    } else if (outcome.kind == FileOutcome::Kind::Searched) {
      if (auto replayed = file.recording.replay(writer); !replayed) {
        return Ended(unexpected(std::move(replayed).error()));
      }
    }
    if (settle(outcome, settings, result)) return Ended(result);
  }
  return std::nullopt;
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

// The searching state of one chunk, apart from its results so that it can be claimed from
// without the lock while the results move to the printer.
struct ChunkClaims {
  std::atomic<std::size_t> cursor{0};    // the next file of the chunk to search
  std::atomic<std::size_t> finished{0};  // files whose result is in place
  // The first file known to end the search (an error, or a match in quiet mode): the files
  // after it print nothing. The files before it are still searched, even those claimed before
  // it but not yet begun, since the printer reaches them first.
  std::atomic<std::size_t> stop_at{std::numeric_limits<std::size_t>::max()};
};

class Pool {
 public:
  Pool(std::size_t count, const FileJob& job, std::size_t threads, bool quiet,
       const output::OutputWriter& writer)
      : job_(job),
        count_(count),
        chunk_size_(std::clamp<std::size_t>(count / (threads * 16), 1, 64)),
        chunks_((count + chunk_size_ - 1) / chunk_size_),
        claims_(std::make_unique<ChunkClaims[]>(chunks_.size())),
        // Wide enough that the other threads go on while one works through a large file; what
        // they record is held back by the byte budget instead.
        window_(threads * 64),
        quiet_(quiet),
        color_on_(writer.color_on()),
        rendering_(rendering_config(writer)) {
    workers_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }

  ~Pool() {
    ending_.store(true, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    space_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t chunk_count() const { return chunks_.size(); }
  std::size_t first_index(std::size_t chunk) const { return chunk * chunk_size_; }

  // Waits for chunk `c` (the next one in order) and takes it.
  Chunk take(std::size_t c) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return chunks_[c].ready; });
    Chunk chunk = std::move(chunks_[c]);
    held_ -= chunk.bytes;
    consumed_ = c + 1;
    const bool wake = waiting_ > 0;
    lock.unlock();
    if (wake) space_.notify_all();
    return chunk;
  }

 private:
  std::size_t chunk_files(std::size_t c) const {
    return std::min(count_, (c + 1) * chunk_size_) - c * chunk_size_;
  }

  bool has_unclaimed(std::size_t c) const {
    return claims_[c].cursor.load(std::memory_order_relaxed) < chunk_files(c);
  }

  // The chunk a thread is to search in next, under the lock; none while there is nothing to
  // do yet. The chunk the printer waits for comes first: a thread that finds its files still
  // unclaimed (a run of large files that one thread has begun) searches there beside the
  // thread that opened it. Then a new chunk, as far ahead as the window and the budget allow.
  // Then, when no new chunk may be opened, any open chunk with files left to search, so that
  // no thread idles while another works through a long chunk.
  std::optional<std::size_t> choose_chunk() {
    if (consumed_ < opened_ && has_unclaimed(consumed_)) return consumed_;
    if (opened_ < chunks_.size() && opened_ < consumed_ + window_ &&
        (held_ < kRecordedBudget || opened_ == consumed_)) {
      const std::size_t c = opened_++;
      chunks_[c].files.reserve(chunk_files(c));
      for (std::size_t k = 0; k < chunk_files(c); ++k) chunks_[c].files.emplace_back(color_on_);
      return c;
    }
    // Claims only advance, so a chunk passed over here never has files to claim again.
    while (help_from_ < opened_ && !has_unclaimed(help_from_)) ++help_from_;
    if (help_from_ < opened_) return help_from_;
    return std::nullopt;
  }

  void work() {
    std::optional<RowRenderer> renderer;
    if (rendering_) renderer.emplace(*rendering_);
    while (true) {
      std::size_t c = 0;
      {
        std::unique_lock lock(mutex_);
        ++waiting_;
        std::optional<std::size_t> chosen;
        space_.wait(lock, [&] { return stop_ || (chosen = choose_chunk()).has_value(); });
        --waiting_;
        if (stop_) return;
        c = *chosen;
      }
      search_chunk(c, renderer ? &*renderer : nullptr);
    }
  }

  // Searches the unclaimed files of chunk `c` into their places, one claim at a time, so
  // that other threads can take the rest; the thread that puts the last result in place
  // hands the chunk to the printer. After an error, or a match in quiet mode, the later files
  // of the chunk are passed over: the printer stops at that file. Once the printer is done
  // (the pool is being destroyed), no further file is searched.
  void search_chunk(std::size_t c, RowRenderer* renderer) {
    ChunkClaims& claims = claims_[c];
    const std::size_t n = chunk_files(c);
    const std::size_t first = c * chunk_size_;
    std::vector<FileResult>& files = chunks_[c].files;
    std::size_t done = 0;
    std::size_t k;
    while ((k = claims.cursor.fetch_add(1, std::memory_order_relaxed)) < n) {
      FileResult& file = files[k];
      if (k > claims.stop_at.load(std::memory_order_relaxed) ||
          ending_.load(std::memory_order_relaxed)) {
        file.outcome = FileOutcome{};
      } else {
        search_into(file, renderer, color_on_,
                    [&](FileOutput& out) { return job_(first + k, out, false); });
        if (!*file.outcome || (quiet_ && (*file.outcome)->kind == FileOutcome::Kind::Searched &&
                               (*file.outcome)->matched)) {
          std::size_t stop = claims.stop_at.load(std::memory_order_relaxed);
          while (k < stop &&
                 !claims.stop_at.compare_exchange_weak(stop, k, std::memory_order_relaxed)) {
          }
        }
      }
      ++done;
    }
    if (done == 0 || claims.finished.fetch_add(done, std::memory_order_acq_rel) + done != n) {
      return;
    }
    std::size_t bytes = 0;
    for (const FileResult& file : files) bytes += file.recording.held_bytes();
    std::lock_guard lock(mutex_);
    chunks_[c].bytes = bytes;
    chunks_[c].ready = true;
    held_ += bytes;
    if (c == consumed_) ready_.notify_one();
  }

  const FileJob& job_;
  const std::size_t count_;
  const std::size_t chunk_size_;
  std::vector<Chunk> chunks_;
  const std::unique_ptr<ChunkClaims[]> claims_;
  const std::size_t window_;
  const bool quiet_;
  const bool color_on_;
  const std::optional<output::OutputConfig> rendering_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::size_t opened_ = 0;     // chunks handed to threads
  std::size_t help_from_ = 0;  // no chunk before it has files left to claim
  std::size_t consumed_ = 0;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;
  bool stop_ = false;
  std::atomic<bool> ending_{false};
  std::vector<std::thread> workers_;
};

}  // namespace

struct SearchedBatches::State {
  State(const PathJob& search_job, bool stop_at_match, const output::OutputWriter& writer,
        bool counts, std::size_t bytes)
      : job(search_job), quiet(stop_at_match), color_on(writer.color_on()),
        rendering(rendering_config(writer)), counts_read(counts), budget(bytes) {}
  const PathJob& job;
  const bool quiet;
  const bool color_on;
  const std::optional<output::OutputConfig> rendering;
  const bool counts_read;
  const std::size_t budget;
  std::mutex mutex;
  std::condition_variable ready;  // the printer waits for a batch (or the end)
  std::condition_variable space;  // producers wait for the budget
  std::deque<PathChunk> batches;
  std::size_t held = 0;
  std::size_t waiting = 0;
  bool closed = false;
  bool ended = false;

  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    space.notify_all();
  }
};

SearchedBatches::SearchedBatches(const PathJob& job, bool quiet,
                                 const output::OutputWriter& writer, bool counts_read,
                                 std::size_t budget)
    : state_(std::make_unique<State>(job, quiet, writer, counts_read, budget)) {}

SearchedBatches::~SearchedBatches() = default;

bool SearchedBatches::search(std::vector<std::string>& batch) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    if (s.held >= s.budget) {
      ++s.waiting;
      s.space.wait(lock, [&] { return s.ended || s.held < s.budget; });
      --s.waiting;
    }
    if (s.ended) return false;
  }
  if (batch.empty()) return true;
  PathChunk chunk;
  chunk.paths = std::move(batch);
  batch.clear();
  std::optional<RowRenderer> renderer;
  if (s.rendering) renderer.emplace(*s.rendering);
  fill_chunk(
      chunk.paths.size(),
      [&](std::size_t k, FileOutput& out) { return s.job(chunk.paths[k], out, false); }, s.quiet,
      s.color_on, renderer ? &*renderer : nullptr, chunk);
  // Most batches print nothing: they are not queued, so the printer sleeps until there is
  // something to print. Their files' counts would be replayed, so only when no one reads them.
  if (!s.counts_read && silent(chunk)) {
    std::lock_guard lock(s.mutex);
    return !s.ended;
  }
  // Files that print nothing still hold their result and path until the printer takes them.
  for (const std::string& path : chunk.paths) chunk.bytes += sizeof(FileResult) + path.size();
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.ended) return false;
    s.held += chunk.bytes;
    wake = s.batches.empty();
    s.batches.push_back(std::move(chunk));
  }
  if (wake) s.ready.notify_one();
  return true;
}

void SearchedBatches::close() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.closed = true;
  }
  s.ready.notify_one();
}

AppResult<OrderedSearchResult> replay_in_order(SearchedBatches& batches,
                                               const OrderedSearchSettings& settings,
                                               output::OutputWriter& writer) {
  SearchedBatches::State& s = *batches.state_;
  // However the printing ends, producers still searching are turned away.
  struct EndOnExit {
    SearchedBatches::State& s;
    ~EndOnExit() { s.end(); }
  } end_on_exit{s};
  OrderedSearchResult result;
  while (true) {
    PathChunk chunk;
    {
      std::unique_lock lock(s.mutex);
      s.ready.wait(lock, [&] { return !s.batches.empty() || s.closed; });
      if (s.batches.empty()) return result;
      chunk = std::move(s.batches.front());
      s.batches.pop_front();
      s.held -= chunk.bytes;
      const bool wake = s.waiting > 0 && s.held < s.budget;
      lock.unlock();
      if (wake) s.space.notify_all();
    }
    const auto direct = [&](std::size_t k, FileOutput& out) {
      return s.job(chunk.paths[k], out, true);
    };
    if (auto ended = replay_chunk(chunk, direct, settings, writer, result)) {
      return std::move(*ended);
    }
  }
}

AppResult<OrderedSearchResult> search_in_order(std::size_t count, const FileJob& job,
                                               const OrderedSearchSettings& settings,
                                               output::OutputWriter& writer) {
  if (settings.threads <= 1 || count < 2) return search_sequentially(count, job, settings, writer);
  OrderedSearchResult result;
  Pool pool(count, job, std::min(settings.threads, count), settings.quiet, writer);
  for (std::size_t c = 0; c < pool.chunk_count(); ++c) {
    Chunk chunk = pool.take(c);
    const auto direct = [&](std::size_t k, FileOutput& out) {
      return job(pool.first_index(c) + k, out, true);
    };
    if (auto ended = replay_chunk(chunk, direct, settings, writer, result)) {
      return std::move(*ended);
    }
  }
  return result;
}

}  // namespace zorvid::search
