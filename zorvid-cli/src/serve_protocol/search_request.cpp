#include "serve_protocol/search_request.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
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
#include "serve_protocol/noted_changes.h"
#include "serve_protocol/protocol.h"
#include "serve_protocol/search_params.h"
#include "serve_protocol/search_pool.h"
#include "serve_protocol/search_rows.h"
#include "serve_protocol/window_pipeline.h"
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

// The candidates of one search, in the order they are read, kept small for as long as the
// answer lasts (the answer of a client that paused may last hours): a file of the query's
// reader is its id, whose path that reader gives when its window opens (the handle keeps the
// reader's files open that long, also across a publication); only the overlay's few files keep
// their paths as texts.
class CandidateList {
 public:
  CandidateList(zorvid_core::HybridIndex::ReaderHandle reader, std::filesystem::path root)
      : reader_(std::move(reader)), root_(std::move(root)) {}

  void add_reader_file(std::uint32_t id) { entries_.push_back(id); }
  void add_text(std::string path) {
    entries_.push_back(kText | static_cast<std::uint32_t>(texts_.size()));
    texts_.push_back(std::move(path));
    noted_paths_.emplace_back();
  }
  // A file whose change the index may lack (noted_changes.h), found at `full_path`.
  void add_noted(std::string path, std::string full_path) {
    entries_.push_back(kText | static_cast<std::uint32_t>(texts_.size()));
    texts_.push_back(std::move(path));
    noted_paths_.push_back(std::move(full_path));
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view path(std::size_t i) const {
    const std::uint32_t entry = entries_[i];
    if (entry & kText) return texts_[entry & ~kText];
    return *reader_->path(entry);
  }
  // Candidate i as the window that reads it needs it.
  Candidate candidate(std::size_t i) const {
    std::string text(path(i));
    const std::string* noted = noted_path(i);
    std::string full = noted != nullptr ? *noted : joined_path(root_, text);
    return Candidate{std::move(text), std::move(full), shared_.size() > i && shared_[i],
                     noted != nullptr};
  }
  // The candidates whose text the reader holds more than once stand for every such file.
  void mark_repeated_texts() {
    const auto repeated = repeated_texts(reader_);
    if (repeated->empty()) return;
    shared_.assign(entries_.size(), false);
    for (std::size_t i = 0; i < entries_.size(); ++i)
      shared_[i] = repeated->contains(std::string(path(i)));
  }
  // Names converted alike (two names that are not UTF-8, "a\\b" beside "a/b") share one text:
  // its first candidate stands for every file whose name converts to it.
  void merge_shared_texts();

 private:
  static constexpr std::uint32_t kText = zorvid_core::LiveIndex::kOverlayIdBit;

  // Where the noted file of candidate i is; nullptr for a file of the index.
  const std::string* noted_path(std::size_t i) const {
    const std::uint32_t entry = entries_[i];
    if (!(entry & kText)) return nullptr;
    const std::string& full = noted_paths_[entry & ~kText];
    return full.empty() ? nullptr : &full;
  }

  zorvid_core::HybridIndex::ReaderHandle reader_;
  std::filesystem::path root_;
  std::vector<std::uint32_t> entries_;  // a reader id, or kText and a place in texts_
  std::vector<std::string> texts_;
  std::vector<std::string> noted_paths_;  // by text: a noted file's path, else empty
  std::vector<bool> shared_;              // empty while no candidate is shared
};

void CandidateList::merge_shared_texts() {
  std::unordered_map<std::string_view, std::size_t> first_of;
  std::vector<bool> repeated(entries_.size(), false);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto [at, added] = first_of.emplace(path(i), i);
    if (!added) {
      if (shared_.empty()) shared_.assign(entries_.size(), false);
      shared_[at->second] = true;
      repeated[i] = true;
    }
  }
  if (first_of.size() == entries_.size()) return;
  std::vector<std::uint32_t> entries;
  std::vector<bool> shared;
  entries.reserve(first_of.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (repeated[i]) continue;
    entries.push_back(entries_[i]);
    shared.push_back(shared_[i]);
  }
  entries_ = std::move(entries);
  shared_ = std::move(shared);
}

// What the index phase found: the candidates the search reads, in index order, and how many
// files the query gave before the scope and the filters.
struct IndexPhase {
  CandidateList candidates;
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

// How the candidate filter of a search decides on one path.
enum class Admission { Admitted, Passed, TypeFiltered, GlobFiltered };

// The candidate filter (scope, visibility, types, globs, the request's size limit) of one
// path. `full` gives the file's path for the size test.
class CandidateFilter {
 public:
  CandidateFilter(const SearchParams& request, const ServerState& state)
      : request_(request),
        // The request's limit applies unless the server's own is at least as strict.
        limit_applies_(request.max_filesize &&
                       !(state.max_filesize && *state.max_filesize <= *request.max_filesize)),
        size_limit_(request.max_filesize.value_or(0)) {}

  template <typename FullPath>
  Admission admit(std::string_view path, const zorvid_core::PathVisibility& visibility,
                  const FullPath& full) const {
    const SearchScope& scope = request_.scope;
    if (!scope.admits_depth(path)) return Admission::Passed;
    if (!visibility.is_visible(path, scope.scope, scope.hidden)) return Admission::Passed;
    const std::string_view rest = path.substr(scope.scope.size());
    if (!request_.types.matches(rest)) return Admission::TypeFiltered;
    if (!request_.globs.empty() && !request_.globs.matches(rest)) return Admission::GlobFiltered;
    if (limit_applies_) {
      struct stat st {};
      if (::stat(full().c_str(), &st) == 0 &&
          static_cast<std::uint64_t>(st.st_size) > size_limit_) {
        return Admission::Passed;
      }
    }
    return Admission::Admitted;
  }

 private:
  const SearchParams& request_;
  const bool limit_applies_;
  const std::uint64_t size_limit_;
};

// The noted files (noted_changes.h) that the filter admits, appended to the candidates: hidden
// by the server's record of dot-named paths, or by their own new dot-named names.
void add_noted_candidates(const SearchParams& request, const NotedFiles& noted,
                          const CandidateFilter& filter,
                          const zorvid_core::PathVisibility& visibility, CandidateList& out) {
  for (const NotedFile& file : noted.files) {
    if (!noted.hidden.is_visible(file.path, request.scope.scope, request.scope.hidden)) continue;
    const auto full = [&]() -> const std::string& { return file.full_path; };
    if (filter.admit(file.path, visibility, full) != Admission::Admitted) continue;
    out.add_noted(file.path, file.full_path);
  }
}

// The query and the candidate filter under the index and visibility locks; nothing while the
// index's coverage is not ready. The noted files take the place of the index's entries of the
// same paths, which may be older than the files.
std::optional<IndexPhase> find_candidates(const SearchParams& request, ServerState& state,
                                          const NotedFiles& noted) {
  const CandidateFilter filter(request, state);
  auto index = state.index.read();
  if (state.indexing.load() || !state.hidden_complete.load()) return std::nullopt;
  auto visibility = state.visibility.read();
  zorvid_core::HybridIndex::QueryResult query = index->execute_query_with_masks(request.plan);
  IndexPhase out{CandidateList(query.reader, index->root()), query.ids.size()};
  std::uint64_t no_path = 0;
  std::uint64_t type_filtered = 0;
  std::uint64_t glob_filtered = 0;
  std::optional<std::string> sample;
  std::string overlay_path;
  for (const std::uint32_t file_id : query.ids) {
    const bool in_overlay = (file_id & zorvid_core::LiveIndex::kOverlayIdBit) != 0;
    std::optional<std::string_view> path;
    if (in_overlay) {
      if (auto text = index->resolve_path(file_id, *query.reader)) {
        overlay_path = std::move(*text);
        path = overlay_path;
      }
    } else {
      path = query.reader->path(file_id);
    }
    if (!path) {
      ++no_path;
      continue;
    }
    if (!noted.texts.empty() && noted.texts.contains(*path)) continue;
    const auto full = [&] { return joined_path(index->root(), std::string(*path)); };
    switch (filter.admit(*path, *visibility, full)) {
      case Admission::Passed:
        continue;
      case Admission::TypeFiltered:
        ++type_filtered;
        continue;
      case Admission::GlobFiltered:
        ++glob_filtered;
        if (!sample) sample = std::string(*path);
        continue;
      case Admission::Admitted:
        break;
    }
    if (in_overlay) {
      out.candidates.add_text(std::move(overlay_path));
    } else {
      out.candidates.add_reader_file(file_id);
    }
  }
  if (out.raw_candidates > 0 && out.candidates.empty()) {
    trace_filtered_out(out.raw_candidates, no_path, type_filtered, glob_filtered, request, sample);
  }
  add_noted_candidates(request, noted, filter, *visibility, out.candidates);
  if (!out.candidates.empty()) out.candidates.mark_repeated_texts();
  return out;
}

// The rows of the answer as they are written, and what sums them up.
struct ReplyRows {
  std::string& text;
  bool any_row = false;
  std::uint64_t num_matches = 0;
  std::string file_stats = "[";
  // With "searched_bytes": the files counted as searched, and their bytes.
  std::uint64_t searches = 0;
  std::uint64_t bytes_searched = 0;
};

// What the windows of one search share: the request, the root they read beneath, the response
// their rows go to, and the time their steps took, summed over the threads.
struct SearchWindows {
  SearchWindows(ServerState& server, const SearchParams& request,
                const CandidateList& all_candidates, const NotedFiles& noted_files,
                ReplyBuffer& reply, ReplyRows& reply_rows)
      : state(server),
        noted(noted_files),
        matcher(*request.matcher),
        settings(request.row_settings()),
        encoding(request.encoding),
        // Unless a file without a match gives rows of its own, or every searched file is
        // counted, a file whose bytes hold no match is passed over undecoded (and never cached).
        unmatchable(rows_need_a_match(settings) && !settings.searched_bytes ? &*request.matcher
                                                                            : nullptr),
        own_root(server.served_dirs.root_fd() >= 0
                     ? zorvid_core::ScopedFd()
                     : zorvid_core::ScopedFd(::open(server.root.c_str(),
                                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH))),
        root(own_root.valid() ? own_root.get() : server.served_dirs.root_fd()),
        candidates(all_candidates),
        out(reply),
        rows(reply_rows) {}

  // The window of the candidates [begin, end): looked up in the cache.
  std::unique_ptr<PipelineWindow> open(std::size_t begin, std::size_t end);

  ServerState& state;
  // What the watcher was told and the index may lack (noted_changes.h): the cache's decodes of
  // the files it does not cover may be current.
  const NotedFiles& noted;
  const matching::SearchMatcher& matcher;
  const RowSettings settings;
  const zorvid_core::EncodingMode& encoding;
  const matching::SearchMatcher* const unmatchable;
  // The root every window's reads open their files beneath: the one the server holds open for
  // its life, so that an answer, however long its client pauses, keeps no descriptor but its
  // connection's. Only a state without a started server (as tests build them) opens its own,
  // which outlives the windows and the pool's run, whose tasks read through it to their end.
  const zorvid_core::ScopedFd own_root;
  const int root;
  const CandidateList& candidates;
  ReplyBuffer& out;
  ReplyRows& rows;
  // Time spent getting contents (cache lookups and insertions, reading) and on the rest (the
  // per-file search, writing the rows).
  std::int64_t resolve_work = 0;
  std::int64_t search_work = 0;
};

// One window of a search's candidates: each file is read and searched by one task of the
// shared pool while its bytes are still in the processor's cache; its contents and, by
// candidate, the outcomes of the files each stands for (one, or the files of a converted name).
class SearchWindow final : public PipelineWindow {
 public:
  SearchWindow(SearchWindows& search, std::vector<Candidate> candidates)
      : search_(search),
        contents_(search.state, search.root, std::move(candidates), search.encoding,
                  search.unmatchable, search.noted.cache_current),
        outcomes_(contents_.size()) {}

  // Reads and searches candidate `i`, one file after another; false when a file failed.
  bool search(std::size_t i) override {
    bool ok = true;
    const auto read_start = Clock::now();
    const auto& files = contents_.load(i);
    const auto read_end = Clock::now();
    std::uint64_t bytes = 0;
    bool keep = false;
    auto& mine = outcomes_[i];
    // A file the server had no descriptor or memory to read fails the search: an answer
    // without it would look whole.
    if (const auto& failure = contents_.failure(i)) {
      contents_.release(i);
      mine.emplace_back(*failure);
      read_ns_.fetch_add((read_end - read_start).count(), std::memory_order_relaxed);
      return false;
    }
    mine.reserve(files.size());
    for (const auto& file : files) {
      bytes += file->text.size();
      mine.push_back(search_decoded_file(contents_.candidate(i).path, *file, search_.matcher,
                                         search_.settings, &budget_));
      if (std::holds_alternative<std::string>(mine.back())) {
        ok = false;
        break;
      }
      keep = keep || std::get<FileSearchResult>(mine.back()).over_budget;
    }
    // A file whose rows were given up is searched again into the response.
    if (!keep) contents_.release(i);
    content_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    read_ns_.fetch_add((read_end - read_start).count(), std::memory_order_relaxed);
    search_ns_.fetch_add((Clock::now() - read_end).count(), std::memory_order_relaxed);
    return ok;
  }

  // The hits made the most recently used and the new decodes inserted, in candidate order.
  void commit() override {
    const auto started = Clock::now();
    contents_.commit();
    commit_ns_ += (Clock::now() - started).count();
  }

  WindowLoad load() const override {
    WindowLoad load;
    load.row_bytes = budget_.used.load();
    load.content_bytes = content_bytes_.load();
    for (const auto& outcomes : outcomes_) {
      for (const auto& outcome : outcomes) {
        const auto* result = std::get_if<FileSearchResult>(&outcome);
        load.rows_given_up = load.rows_given_up || (result != nullptr && result->over_budget);
      }
    }
    return load;
  }

  // The rows into the response, in candidate order, up to the first failure.
  std::optional<std::string> write() override {
    const auto writing = Clock::now();
    search_.resolve_work += commit_ns_ + read_ns_.load();
    search_.search_work += search_ns_.load();
    std::optional<std::string> failure;
    for (std::size_t c = 0; c < outcomes_.size() && !failure; ++c) {
      for (std::size_t f = 0; f < outcomes_[c].size(); ++f) {
        if (auto* message = std::get_if<std::string>(&outcomes_[c][f])) {
          failure = std::move(*message);
          break;
        }
        if (!write_file_rows(c, f, failure)) break;
      }
      contents_.release(c);
    }
    search_.search_work += (Clock::now() - writing).count();
    return failure;
  }

 private:
  // One file's rows and statistics into the response: a file whose rows went over the
  // window's budget is searched again straight into it. False once that search failed.
  bool write_file_rows(std::size_t c, std::size_t f, std::optional<std::string>& failure) {
    ReplyRows& reply = search_.rows;
    std::string& text = reply.text;
    auto& result = std::get<FileSearchResult>(outcomes_[c][f]);
    if (result.over_budget) {
      const std::string& path = contents_.candidate(c).path;
      RowText rows(text, reply.any_row, [this] { search_.out.written(); });
      auto searched = search_decoded_file_into(path, *contents_.files(c)[f], search_.matcher,
                                               search_.settings, rows);
      reply.num_matches += rows.rows();
      reply.any_row = reply.any_row || rows.rows() != 0;
      if (auto* message = std::get_if<std::string>(&searched)) {
        failure = std::move(*message);
        return false;
      }
      result.stats = std::move(std::get<std::optional<FileMatchStats>>(searched));
    } else if (result.rows.rows() != 0) {
      if (reply.any_row) text += ',';
      // Rows of a flush or more leave from where they lie, without a copy that would keep the
      // response's buffer that large for the rest of the answer.
      if (result.rows.text().size() >= ReplyBuffer::kFlushBytes) {
        search_.out.append_through(result.rows.text());
      } else {
        text += result.rows.text();
      }
      reply.any_row = true;
      reply.num_matches += result.rows.rows();
      result.rows.clear();
    }
    search_.out.written();
    if (result.stats) append_file_stats(reply.file_stats, *result.stats);
    if (result.searched_bytes) {
      reply.searches += 1;
      reply.bytes_searched += *result.searched_bytes;
    }
    return true;
  }

  static void append_file_stats(std::string& stats, const FileMatchStats& file) {
    if (stats.size() > 1) stats += ',';
    stats += "{\"file\":";
    append_json_string(stats, file.file);
    stats += ",\"matched_lines\":" + std::to_string(file.matched_lines) +
             ",\"matches\":" + std::to_string(file.matches) + "}";
  }

  SearchWindows& search_;
  WindowContents contents_;
  std::vector<std::vector<std::variant<FileSearchResult, std::string>>> outcomes_;
  RowBudget budget_{kWindowRowBytes};
  std::atomic<std::uint64_t> content_bytes_{0};
  // The tasks' time spent reading and searching, summed over the tasks.
  std::atomic<std::int64_t> read_ns_{0};
  std::atomic<std::int64_t> search_ns_{0};
  std::int64_t commit_ns_ = 0;  // under the pipeline's commit lock
};

std::unique_ptr<PipelineWindow> SearchWindows::open(std::size_t begin, std::size_t end) {
  const auto started = Clock::now();
  std::vector<Candidate> slice;
  slice.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    slice.push_back(candidates.candidate(i));
    Candidate& added = slice.back();
    added.noted = added.noted || noted.covers(added.path);
  }
  auto window = std::make_unique<SearchWindow>(*this, std::move(slice));
  resolve_work += (Clock::now() - started).count();
  return window;
}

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
  std::string summary;
  if (settings.searched_bytes) {
    summary += "\"bytes_searched\":" + std::to_string(rows.bytes_searched) + ",";
  }
  summary += "\"elapsed_ms\":" + json(elapsed_ms).dump();
  if (settings.stats) summary += ",\"file_stats\":" + rows.file_stats + ']';
  summary += ",\"hidden_complete\":true";
  std::string count = ",\"num_matches\":" + std::to_string(rows.num_matches);
  if (settings.searched_bytes) count += ",\"searches\":" + std::to_string(rows.searches);
  count += "}}";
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
  // What the watcher was told before the request and the index may lack is read from the tree.
  const NotedFiles noted = noted_files(state);
  auto found = find_candidates(request, state, noted);
  if (!found) return json_rpc_error(id, kNotReady, "hidden-inclusive index coverage is not ready");
  CandidateList& candidates = found->candidates;
  candidates.merge_shared_texts();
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
    SearchWindows windows(state, request, candidates, noted, out, rows);
    {
      WindowPipeline pipeline(
          SearchPool::shared(), searched,
          [&](std::size_t begin, std::size_t end) { return windows.open(begin, end); }, out);
      pipeline.run();
      failure = pipeline.failure();
    }
    resolve_work = windows.resolve_work;
    search_work = windows.search_work;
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
