#include "serve_protocol/search_request.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "index/query.h"
#include "index/reader.h"
#include "matching/matching.h"
#include "searcher/glob_filter.h"
#include "serve_protocol/content_cache.h"
#include "serve_protocol/protocol.h"
#include "serve_protocol/search_params.h"
#include "serve_protocol/search_pool.h"
#include "serve_protocol/search_rows.h"
#include "serve_state/test_hooks.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A text as a JSON string literal: quoted, with escapes.
std::string json_quoted(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The path texts that a reader's file table holds more than once. Names that are not UTF-8 or
// that hold "\\" are kept converted, so two files can share one text; while such a file still
// opens under its text, only the table shows that the text stands for more than one file.
// Worked out once per published reader: the first search after a publication pays one pass
// over the table.
std::shared_ptr<const std::unordered_set<std::string>> repeated_texts(
    const zorvid_core::HybridIndex::ReaderHandle& reader) {
  static std::mutex mutex;
  static std::weak_ptr<const zorvid_core::IndexReader> known_reader;
  static std::shared_ptr<const std::unordered_set<std::string>> known_texts;
  std::lock_guard<std::mutex> lock(mutex);
  if (known_texts && known_reader.lock() == reader) return known_texts;
  auto texts = std::make_shared<std::unordered_set<std::string>>();
  std::unordered_set<std::string_view> seen;
  seen.reserve(reader->num_files());
  for (const std::string_view path : reader->paths()) {
    if (!seen.insert(path).second) texts->emplace(path);
  }
  known_reader = reader;
  known_texts = std::move(texts);
  return known_texts;
}

// `root` joined with an index-relative path, as HybridIndex::resolve_full_path joins them,
// without taking the result apart into components.
std::string joined_path(const std::filesystem::path& root, const std::string& path) {
  if (path.empty() || path.front() == '/') return (root / path).native();
  std::string full;
  full.reserve(root.native().size() + 1 + path.size());
  full = root.native();
  if (!full.empty() && full.back() != '/') full += '/';
  full += path;
  return full;
}

}  // namespace

namespace {

// How many candidates are read and searched side by side at first, and the bounds the number
// moves between: it halves after a window whose rows or contents went over their budgets and
// doubles after one that stayed well within them.
constexpr std::size_t kFirstWindow = 64;
constexpr std::size_t kSmallestWindow = 8;
constexpr std::size_t kLargestWindow = 1024;
// What the rows of one window may hold before files give theirs up (and are searched again
// straight into the response), and the decoded bytes one window should hold at most. Up to
// eight windows are held at once: one being written out while the next seven are read and
// searched, so the workers seldom run out of files while a window waits for its largest file
// or the request's thread writes rows; what one answer holds stays at 48 MiB. An answer holds
// two at first, and the number doubles with each window that its client reads without keeping
// the write waiting: a client that stops reading (a paused pager) holds back the search, and
// what its answer holds, at the window being written and the next.
constexpr std::size_t kWindowLimit = 8;
constexpr std::size_t kFirstWindowsHeld = 2;
constexpr std::size_t kWindowRowBytes = std::size_t{3} << 19;
constexpr std::size_t kWindowContentBytes = std::size_t{9} << 19;
constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// One window of candidates: their contents and, by candidate, the outcomes of the files each
// stands for (one, or the files of a converted name).
struct Window {
  Window(ServerState& state, int root_fd, std::size_t first, std::vector<Candidate> candidates,
         zorvid_core::EncodingMode mode, const matching::SearchMatcher* unmatchable)
      : begin(first),
        contents(state, root_fd, std::move(candidates), mode, unmatchable),
        outcomes(contents.size()),
        remaining(contents.size()) {}

  std::size_t begin;  // the first candidate's place among all
  WindowContents contents;
  std::vector<std::vector<std::variant<FileSearchResult, std::string>>> outcomes;
  std::atomic<std::size_t> remaining;  // candidates not yet searched
  RowBudget budget{kWindowRowBytes};
  std::atomic<std::uint64_t> content_bytes{0};
  // The tasks' time spent reading and searching, summed over the tasks.
  std::atomic<std::int64_t> read_ns{0};
  std::atomic<std::int64_t> search_ns{0};
  std::int64_t commit_ns = 0;  // under the search's commit mutex

  // Reads and searches candidate `i`, one file after another, on a task of the pool; false
  // when a file failed.
  bool search(std::size_t i, const matching::SearchMatcher& matcher, const RowSettings& settings) {
    bool ok = true;
    const auto read_start = Clock::now();
    const auto& files = contents.load(i);
    const auto read_end = Clock::now();
    std::uint64_t bytes = 0;
    bool keep = false;
    auto& mine = outcomes[i];
    mine.reserve(files.size());
    for (const auto& file : files) {
      bytes += file->text.size();
      mine.push_back(
          search_decoded_file(contents.candidate(i).path, *file, matcher, settings, &budget));
      if (std::holds_alternative<std::string>(mine.back())) {
        ok = false;
        break;
      }
      keep = keep || std::get<FileSearchResult>(mine.back()).over_budget;
    }
    // A file whose rows were given up is searched again into the response.
    if (!keep) contents.release(i);
    content_bytes.fetch_add(bytes, std::memory_order_relaxed);
    read_ns.fetch_add((read_end - read_start).count(), std::memory_order_relaxed);
    search_ns.fetch_add((Clock::now() - read_end).count(), std::memory_order_relaxed);
    return ok;
  }
};

// What the index phase found: the candidates the search reads, in index order, and how many
// files the query gave before the scope and the filters.
struct IndexPhase {
  std::vector<Candidate> candidates;
  std::size_t raw_candidates = 0;
};

// Traces why a query's candidates all fell to the filters.
void trace_filtered_out(std::size_t raw, std::uint64_t no_path, std::uint64_t type_filtered,
                        std::uint64_t glob_filtered, const SearchParams& request,
                        const std::optional<std::string>& sample) {
  trace("[trace] filter: raw=" + std::to_string(raw) + " no_path=" + std::to_string(no_path) +
        " type_filtered=" + std::to_string(type_filtered) +
        " glob_filtered=" + std::to_string(glob_filtered) +
        " type_active=" + (request.types.has_types() ? "true" : "false") +
        " glob_active=" + (request.globs.empty() ? "false" : "true") + " sample_rejected=" +
        (sample ? "Some(" + json_quoted(*sample) + ")" : std::string("None")) + "\n");
}

// The query and the candidate filter (scope, visibility, types, globs, the request's size
// limit) under the index and visibility locks; nothing while the index's coverage is not ready.
std::optional<IndexPhase> find_candidates(const SearchParams& request, ServerState& state) {
  // The request's limit applies unless the server's own is at least as strict.
  const std::optional<std::uint64_t>& request_max_filesize = request.max_filesize;
  const bool limit_applies =
      request_max_filesize && !(state.max_filesize && *state.max_filesize <= *request_max_filesize);
  const std::uint64_t size_limit = request_max_filesize.value_or(0);
  const SearchScope& scope = request.scope;

  IndexPhase out;
  auto index = state.index.read();
  if (state.indexing.load() || !state.hidden_complete.load()) return std::nullopt;
  auto visibility = state.visibility.read();
  zorvid_core::HybridIndex::QueryResult query = index->execute_query_with_masks(request.plan);
  out.raw_candidates = query.ids.size();
  std::uint64_t no_path = 0;
  std::uint64_t type_filtered = 0;
  std::uint64_t glob_filtered = 0;
  std::optional<std::string> sample;
  for (const std::uint32_t file_id : query.ids) {
    auto path = index->resolve_path(file_id, *query.reader);
    if (!path) {
      ++no_path;
      continue;
    }
    if (!scope.admits_depth(*path)) continue;
    if (!visibility->is_visible(*path, scope.scope, scope.hidden)) continue;
    const std::string_view rest = std::string_view(*path).substr(scope.scope.size());
    if (!request.types.matches(rest)) {
      ++type_filtered;
      continue;
    }
    if (!request.globs.empty() && !request.globs.matches(rest)) {
      ++glob_filtered;
      if (!sample) sample = *path;
      continue;
    }
    std::string full = joined_path(index->root(), *path);
    if (limit_applies) {
      struct stat st {};
      if (::stat(full.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > size_limit) {
        continue;
      }
    }
    out.candidates.push_back(Candidate{std::move(*path), std::move(full)});
  }
  if (out.raw_candidates > 0 && out.candidates.empty()) {
    trace_filtered_out(out.raw_candidates, no_path, type_filtered, glob_filtered, request, sample);
  }
  if (!out.candidates.empty()) {
    const auto repeated = repeated_texts(query.reader);
    if (!repeated->empty()) {
      for (Candidate& c : out.candidates) c.shared = repeated->contains(c.path);
    }
  }
  return out;
}

// Names converted alike (two names that are not UTF-8, "a\\b" beside "a/b") share one text:
// its first candidate stands for every file whose name converts to it.
void merge_shared_texts(std::vector<Candidate>& candidates) {
  std::unordered_map<std::string_view, std::size_t> first_of;
  std::vector<bool> repeated(candidates.size(), false);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto [at, added] = first_of.emplace(candidates[i].path, i);
    if (!added) {
      candidates[at->second].shared = true;
      repeated[i] = true;
    }
  }
  if (first_of.size() == candidates.size()) return;
  std::vector<Candidate> unique;
  unique.reserve(first_of.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!repeated[i]) unique.push_back(std::move(candidates[i]));
  }
  candidates = std::move(unique);
}

// The rows of the answer as they are written, and what sums them up.
struct ReplyRows {
  std::string& text;
  bool any_row = false;
  std::uint64_t num_matches = 0;
  std::string file_stats = "[";
};

// The windows of one search: each file is read and searched by one task of the shared pool
// while its bytes are still in the processor's cache, windows of candidates are opened ahead
// (two at first, up to eight while the client reads), their new decodes go into the cache in
// candidate order, and their rows go out in candidate order. The first failure decides the
// answer: no candidate after it is searched, and no window is opened once the client is gone.
class WindowPipeline {
 public:
  WindowPipeline(ServerState& state, const SearchParams& request,
                 std::vector<Candidate>& candidates, ReplyBuffer& out, ReplyRows& rows)
      : state_(state),
        matcher_(*request.matcher),
        settings_(request.row_settings()),
        encoding_(request.encoding),
        // Unless a file without a match gives rows of its own, a file whose bytes hold no
        // match is passed over undecoded (and never cached).
        unmatchable_(rows_need_a_match(settings_) ? &*request.matcher : nullptr),
        root_(::open(state.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH)),
        candidates_(candidates),
        out_(out),
        rows_(rows),
        owner_(candidates.size(), nullptr),
        run_(SearchPool::shared(), candidates.size(), [this](std::size_t i) { search_task(i); }) {}

  // Writes every window's rows, in candidate order, until the candidates run out, a file
  // fails or the client is gone.
  void run() {
    open_ahead();
    while (!windows_.empty()) {
      Window& w = *windows_.front();
      run_.help_until([&] { return w.remaining.load() == 0; });
      resize_after(w);
      // The workers go on with the windows after this one while it is written out.
      windows_held_ =
          out_.client_waiting() ? kFirstWindowsHeld : std::min(kWindowLimit, windows_held_ * 2);
      open_ahead();
      write_window(w);
      windows_.pop_front();
      if (failure_ || out_.failed()) break;
    }
  }

  const std::optional<std::string>& failure() const { return failure_; }
  // Time spent getting contents (cache lookups and insertions, reading) and on the rest (the
  // per-file search, writing the rows), summed over the threads.
  std::int64_t resolve_work() const { return resolve_work_; }
  std::int64_t search_work() const { return search_work_; }

 private:
  // One task: candidate i read and searched, unless a candidate before it failed.
  void search_task(std::size_t i) {
    Window& w = *owner_[i];
    if (i < failed_at_.load(std::memory_order_relaxed) &&
        !w.search(i - w.begin, matcher_, settings_)) {
      std::size_t first = failed_at_.load();
      while (i < first && !failed_at_.compare_exchange_weak(first, i)) {
      }
    }
    if (w.remaining.fetch_sub(1) == 1) commit_ready();
  }

  // The windows' new decodes go into the cache in candidate order, each window's as soon as it
  // and every window before it have been searched, by the thread that finds it so (mostly the
  // worker that searched its last candidate): the writing of rows does not wait for the
  // cache's write lock.
  void commit_ready() {
    std::lock_guard<std::mutex> lock(commit_mutex_);
    while (committed_ < opened_.size() && opened_[committed_]->remaining.load() == 0) {
      Window& w = *opened_[committed_];
      const auto started = Clock::now();
      w.contents.commit();
      w.commit_ns += (Clock::now() - started).count();
      ++committed_;
    }
  }

  // Opens windows up to the number held; nothing more is read once a file failed or the
  // client is gone.
  void open_ahead() {
    while (next_ < candidates_.size() && windows_.size() < windows_held_ &&
           failed_at_.load() == kNoFailure && !out_.failed()) {
      open_window();
    }
  }

  // The next window: its candidates looked up in the cache, then handed to the pool.
  void open_window() {
    const std::size_t end = std::min(candidates_.size(), next_ + window_);
    const auto started = Clock::now();
    const auto first = candidates_.begin() + static_cast<std::ptrdiff_t>(next_);
    std::vector<Candidate> slice(
        std::make_move_iterator(first),
        std::make_move_iterator(first + static_cast<std::ptrdiff_t>(end - next_)));
    auto opened = std::make_unique<Window>(state_, root_.get(), next_, std::move(slice), encoding_,
                                           unmatchable_);
    for (std::size_t i = next_; i < end; ++i) owner_[i] = opened.get();
    {
      std::lock_guard<std::mutex> lock(commit_mutex_);
      opened_.push_back(opened.get());
    }
    windows_.push_back(std::move(opened));
    next_ = end;
    resolve_work_ += (Clock::now() - started).count();
    run_.open_to(end);
  }

  // The next window's size, from what this one held: halved after a window over its budgets,
  // doubled after one well within them.
  void resize_after(const Window& w) {
    const std::uint64_t held = w.content_bytes.load();
    bool over_budget = w.budget.used.load() > kWindowRowBytes;
    for (const auto& outcomes : w.outcomes) {
      for (const auto& outcome : outcomes) {
        const auto* result = std::get_if<FileSearchResult>(&outcome);
        over_budget = over_budget || (result != nullptr && result->over_budget);
      }
    }
    if (over_budget || held > kWindowContentBytes) {
      window_ = std::max(kSmallestWindow, window_ / 2);
    } else if (w.budget.used.load() < kWindowRowBytes / 4 && held < kWindowContentBytes / 4) {
      window_ = std::min(kLargestWindow, window_ * 2);
    }
  }

  // The rows of a searched window into the response, in candidate order; its new decodes into
  // the cache first. A blocking write to the client holds this back, not the later windows'
  // reading and searching, which goes on meanwhile.
  void write_window(Window& done) {
    commit_ready();  // when no worker got to it
    const auto writing = Clock::now();
    resolve_work_ += done.commit_ns;
    resolve_work_ += done.read_ns.load();
    search_work_ += done.search_ns.load();
    for (std::size_t c = 0; c < done.outcomes.size() && !failure_; ++c) {
      for (std::size_t f = 0; f < done.outcomes[c].size(); ++f) {
        if (auto* message = std::get_if<std::string>(&done.outcomes[c][f])) {
          failure_ = std::move(*message);
          break;
        }
        if (!write_file_rows(done, c, f)) break;
      }
      done.contents.release(c);
    }
    search_work_ += (Clock::now() - writing).count();
  }

  // One file's rows and statistics into the response: a file whose rows went over the
  // window's budget is searched again straight into it. False once that search failed.
  bool write_file_rows(Window& done, std::size_t c, std::size_t f) {
    std::string& text = rows_.text;
    auto& result = std::get<FileSearchResult>(done.outcomes[c][f]);
    if (result.over_budget) {
      const std::string& path = done.contents.candidate(c).path;
      RowText rows(text, rows_.any_row, [this] { out_.written(); });
      auto searched =
          search_decoded_file_into(path, *done.contents.files(c)[f], matcher_, settings_, rows);
      rows_.num_matches += rows.rows();
      rows_.any_row = rows_.any_row || rows.rows() != 0;
      if (auto* message = std::get_if<std::string>(&searched)) {
        failure_ = std::move(*message);
        return false;
      }
      result.stats = std::move(std::get<std::optional<FileMatchStats>>(searched));
    } else if (result.rows.rows() != 0) {
      if (rows_.any_row) text += ',';
      text += result.rows.text();
      rows_.any_row = true;
      rows_.num_matches += result.rows.rows();
      result.rows.clear();
    }
    out_.written();
    if (result.stats) {
      std::string& stats = rows_.file_stats;
      if (stats.size() > 1) stats += ',';
      stats += "{\"file\":";
      append_json_string(stats, result.stats->file);
      stats += ",\"matched_lines\":" + std::to_string(result.stats->matched_lines) +
               ",\"matches\":" + std::to_string(result.stats->matches) + "}";
    }
    return true;
  }

  ServerState& state_;
  const matching::SearchMatcher& matcher_;
  const RowSettings settings_;
  const zorvid_core::EncodingMode& encoding_;
  const matching::SearchMatcher* const unmatchable_;
  // The root, opened once for every window's reads (each file is opened beneath it); it
  // outlives the windows and the pool's run, whose tasks read through it to their end.
  const zorvid_core::ScopedFd root_;
  std::vector<Candidate>& candidates_;
  ReplyBuffer& out_;
  ReplyRows& rows_;
  std::optional<std::string> failure_;
  std::int64_t resolve_work_ = 0;
  std::int64_t search_work_ = 0;
  std::size_t window_ = kFirstWindow;
  std::size_t windows_held_ = kFirstWindowsHeld;
  std::size_t next_ = 0;  // the first candidate of no window yet
  // The windows opened and not yet written out, in candidate order, and the window of each
  // candidate.
  std::deque<std::unique_ptr<Window>> windows_;
  std::vector<Window*> owner_;
  std::atomic<std::size_t> failed_at_{kNoFailure};
  std::mutex commit_mutex_;
  std::vector<Window*> opened_;  // every window opened, in order
  std::size_t committed_ = 0;    // how many of them went into the cache
  // Last, so that it is ended (its running tasks waited for) before anything they use goes.
  SearchPool::GatedRun run_;
};

// The summary after the rows ("matches" first in an answer too large to keep, the members that
// sum the rows up after it; a smaller answer is put in ascending member order at the end), or
// in place of the summary the error of a failed file.
std::optional<std::string> finish_reply(const std::optional<json>& id, ReplyBuffer& out,
                                        const ReplyRows& rows,
                                        const std::optional<std::string>& failure,
                                        const RowSettings& settings, double elapsed_ms,
                                        std::size_t reply_begin, std::size_t summary_begin,
                                        std::size_t rows_begin) {
  std::string& text = out.text();
  if (failure) {
    // Before anything left, the answer is the plain error; after, the rows already sent are
    // followed by the error in place of the summary, which no client takes for a whole answer.
    if (!out.started()) {
      text.resize(reply_begin);
      return json_rpc_error(id, kInternalError, *failure);
    }
    text += "],\"error\":";
    text += json{{"code", kInternalError}, {"message", *failure}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    text += "}}";
    return std::nullopt;
  }
  std::string summary = "\"elapsed_ms\":" + json(elapsed_ms).dump();
  if (settings.stats) summary += ",\"file_stats\":" + rows.file_stats + ']';
  summary += ",\"hidden_complete\":true";
  const std::string count = ",\"num_matches\":" + std::to_string(rows.num_matches) + "}}";
  if (!out.started()) {
    // The whole answer is still here: its members go out in their usual ascending order.
    std::string matches = text.substr(rows_begin);
    text.resize(summary_begin);
    text += summary;
    text += ",\"matches\":[";
    text += matches;
    text += ']';
    text += count;
    return std::nullopt;
  }
  text += "],";
  text += summary;
  text += count;
  return std::nullopt;
}

// The search up to its response: the parameters, the candidates from the index, the window
// pipeline writing rows as they come, and the summary or the error at the end. An error
// response is returned before anything was written; nothing when the response went to `out`.
std::optional<std::string> run_search(const std::optional<json>& id, const ParsedSearch& parsed,
                                      ServerState& state, ReplyBuffer& out) {
  const auto entered = Clock::now();
  state.last_request_ms.store(state.millis_since_start());

  // The parameters, read and checked in the order their failures are reported, and the
  // matcher, the filters and the plan built from them.
  if (const auto* message = std::get_if<std::string>(&parsed)) {
    return json_rpc_error(id, kInvalidParams, *message);
  }
  const SearchParams& request = *std::get<std::shared_ptr<const SearchParams>>(parsed);

  const auto index_start = Clock::now();
  auto found = find_candidates(request, state);
  if (!found) return json_rpc_error(id, kNotReady, "hidden-inclusive index coverage is not ready");
  std::vector<Candidate>& candidates = found->candidates;
  merge_shared_texts(candidates);
  const auto resolve_start = Clock::now();
  if (const TestHooks* hooks = test_hooks(); hooks != nullptr && hooks->search_delay) {
    std::this_thread::sleep_for(hooks->search_delay(request.patterns.front()));
  }

  // The rows go out window by window, in candidate order, as they are made. A blocking write
  // to the client holds the search back, so what one answer costs here is bounded by the
  // windows held, not by the answer.
  std::string& text = out.text();
  const std::size_t reply_begin = text.size();
  text += "{\"id\":";
  text += id.value_or(json(nullptr)).dump(-1, ' ', false, json::error_handler_t::replace);
  text += ",\"jsonrpc\":\"2.0\",\"result\":{";
  const std::size_t summary_begin = text.size();
  text += "\"matches\":[";
  const std::size_t rows_begin = text.size();
  ReplyRows rows{text};
  const std::size_t searched = candidates.size();
  std::optional<std::string> failure;
  std::int64_t resolve_work = 0;
  std::int64_t search_work = 0;
  {
    WindowPipeline pipeline(state, request, candidates, out, rows);
    pipeline.run();
    failure = pipeline.failure();
    resolve_work = pipeline.resolve_work();
    search_work = pipeline.search_work();
  }

  // The windows overlap and each file is read and searched by one task, so the phases' times
  // are their shares of the whole.
  const auto done = Clock::now();
  const double work = static_cast<double>(resolve_work) + static_cast<double>(search_work);
  const auto resolve_time = work > 0 ? std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double, Clock::period>(
                                               static_cast<double>((done - resolve_start).count()) *
                                               static_cast<double>(resolve_work) / work))
                                     : Clock::duration::zero();
  const double elapsed_ms = millis(done - entered);
  if (!failure) {
    trace("[trace] search: pattern=" + json_quoted(request.patterns.front()) +
          " case_insensitive=" + (request.case_insensitive ? "true" : "false") +
          " raw_candidates=" + std::to_string(found->raw_candidates) +
          " candidates=" + std::to_string(searched) +
          " matches=" + std::to_string(rows.num_matches) + " elapsed=" + one_decimal(elapsed_ms) +
          "ms (index=" + one_decimal(millis(resolve_start - index_start)) +
          "ms resolve=" + one_decimal(millis(resolve_time)) +
          "ms search=" + one_decimal(millis(done - resolve_start - resolve_time)) + "ms)\n");
  }
  return finish_reply(id, out, rows, failure, request.row_settings(), elapsed_ms, reply_begin,
                      summary_begin, rows_begin);
}

}  // namespace

void handle_search(const std::optional<json>& id, const ParsedSearch& parsed, ServerState& state,
                   ReplyBuffer& out) {
  if (auto answer = run_search(id, parsed, state, out)) out.text() += *answer;
}

void handle_search(const std::optional<json>& id, const json& params, ServerState& state,
                   ReplyBuffer& out) {
  handle_search(id, SearchParamsCache::shared().parse(params), state, out);
}

std::string handle_search(const std::optional<json>& id, const json& params, ServerState& state) {
  ReplyBuffer out;
  handle_search(id, params, state, out);
  return std::move(out.text());
}

}  // namespace zorvid::serve
