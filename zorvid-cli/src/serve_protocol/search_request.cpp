#include "serve_protocol/search_request.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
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

}  // namespace

namespace {

// How many candidates are read and searched side by side at first, and the bounds the number
// moves between: it halves after a window whose rows or contents went over their budgets and
// doubles after one that stayed well within them.
constexpr std::size_t kFirstWindow = 64;
constexpr std::size_t kSmallestWindow = 8;
constexpr std::size_t kLargestWindow = 1024;
// What the rows of one window may hold before files give theirs up (and are searched again
// straight into the response), and the decoded bytes one window should hold at most.
constexpr std::size_t kWindowRowBytes = std::size_t{16} << 20;
constexpr std::size_t kWindowContentBytes = std::size_t{32} << 20;

// The search up to its response: an error response returned before anything was written, or
// nothing when the response went to `out`.
std::optional<std::string> run_search(const std::optional<json>& id, const json& params,
                                      ServerState& state, ReplyBuffer& out) {
  const auto entered = Clock::now();
  state.last_request_ms.store(state.millis_since_start());

  // The parameters, read and checked in the order their failures are reported, and the
  // matcher, the filters and the plan built from them.
  auto parsed = parse_search_params(params);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    return json_rpc_error(id, kInvalidParams, *message);
  }
  const SearchParams& request = std::get<SearchParams>(parsed);
  // The names the index phase and the window loop read.
  const std::vector<std::string>& patterns = request.patterns;
  const bool case_insensitive = request.case_insensitive;
  const search::GlobFilter* const globs = &request.globs;
  const zorvid_core::TypeFilter* const types = &request.types;
  const matching::SearchMatcher* const matcher = &*request.matcher;
  const zorvid_core::QueryPlan& plan = request.plan;
  const SearchScope& scope = request.scope;
  const zorvid_core::EncodingMode& encoding = request.encoding;
  const RowSettings settings = request.row_settings();
  const std::optional<std::uint64_t>& request_max_filesize = request.max_filesize;

  // The request's limit applies unless the server's own is at least as strict.
  const bool limit_applies =
      request_max_filesize && !(state.max_filesize && *state.max_filesize <= *request_max_filesize);
  const std::uint64_t size_limit = request_max_filesize.value_or(0);

  // Index phase: the query and the candidate filter under the index and visibility locks.
  const auto index_start = Clock::now();
  std::vector<Candidate> candidates;
  std::size_t raw_candidates = 0;
  {
    auto index = state.index.read();
    if (state.indexing.load() || !state.hidden_complete.load()) {
      return json_rpc_error(id, kNotReady, "hidden-inclusive index coverage is not ready");
    }
    auto visibility = state.visibility.read();
    zorvid_core::HybridIndex::QueryResult query = index->execute_query_with_masks(plan);
    raw_candidates = query.ids.size();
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
      if (!types->matches(rest)) {
        ++type_filtered;
        continue;
      }
      if (!globs->empty() && !globs->matches(rest)) {
        ++glob_filtered;
        if (!sample) sample = *path;
        continue;
      }
      auto full = index->resolve_full_path(file_id, *query.reader);
      if (!full) continue;
      if (limit_applies) {
        struct stat st {};
        if (::stat(full->c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) > size_limit) {
          continue;
        }
      }
      candidates.push_back(Candidate{std::move(*path), std::move(*full)});
    }
    if (raw_candidates > 0 && candidates.empty()) {
      trace("[trace] filter: raw=" + std::to_string(raw_candidates) + " no_path=" +
            std::to_string(no_path) + " type_filtered=" + std::to_string(type_filtered) +
            " glob_filtered=" + std::to_string(glob_filtered) +
            " type_active=" + (types->has_types() ? "true" : "false") +
            " glob_active=" + (globs->empty() ? "false" : "true") + " sample_rejected=" +
            (sample ? "Some(" + json_quoted(*sample) + ")" : std::string("None")) + "\n");
    }
    if (!candidates.empty()) {
      const auto repeated = repeated_texts(query.reader);
      if (!repeated->empty()) {
        for (Candidate& c : candidates) c.shared = repeated->contains(c.path);
      }
    }
    query.reader.reset();
  }
  {
    // Names converted alike (two names that are not UTF-8, "a\\b" beside "a/b") share one
    // text: its first candidate stands for every file whose name converts to it.
    std::unordered_map<std::string_view, std::size_t> first_of;
    std::vector<bool> repeated(candidates.size(), false);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto [at, added] = first_of.emplace(candidates[i].path, i);
      if (!added) {
        candidates[at->second].shared = true;
        repeated[i] = true;
      }
    }
    if (first_of.size() != candidates.size()) {
      std::vector<Candidate> unique;
      unique.reserve(first_of.size());
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!repeated[i]) unique.push_back(std::move(candidates[i]));
      }
      candidates = std::move(unique);
    }
  }
  const auto resolve_start = Clock::now();

  // The rows go out window by window, in candidate order, as they are made: "matches" comes
  // first in the result object of an answer too large to keep, the members that sum the rows
  // up after it (a smaller answer is put in ascending member order at the end). A blocking
  // write to the client holds the search back, so what one answer costs here is bounded by
  // the window, not by the answer.
  std::string& text = out.text();
  const std::size_t reply_begin = text.size();
  text += "{\"id\":";
  text += id.value_or(json(nullptr)).dump(-1, ' ', false, json::error_handler_t::replace);
  text += ",\"jsonrpc\":\"2.0\",\"result\":{";
  const std::size_t summary_begin = text.size();
  text += "\"matches\":[";
  const std::size_t rows_begin = text.size();
  bool any_row = false;
  std::uint64_t num_matches = 0;
  std::string file_stats = "[";
  std::optional<std::string> failure;
  Clock::duration resolve_time{};
  std::size_t window = kFirstWindow;
  RowBudget budget(kWindowRowBytes);
  std::vector<std::variant<FileSearchResult, std::string>> outcomes;
  for (std::size_t begin = 0; begin < candidates.size() && !failure && !out.failed();) {
    const std::size_t end = std::min(candidates.size(), begin + window);
    const auto window_start = Clock::now();
    const auto first = candidates.begin() + static_cast<std::ptrdiff_t>(begin);
    const std::vector<Candidate> slice(
        std::make_move_iterator(first),
        std::make_move_iterator(first + static_cast<std::ptrdiff_t>(end - begin)));
    begin = end;
    std::vector<DecodedCandidate> contents = resolve_contents(state, slice, encoding);
    resolve_time += Clock::now() - window_start;
    std::size_t content_bytes = 0;
    for (const DecodedCandidate& c : contents) content_bytes += c.second->text.size();

    outcomes.clear();
    outcomes.resize(contents.size());
    budget.used.store(0);
    // The pool shares its workers between the requests at work, so a slow pattern here costs
    // other clients' searches little. The first failure decides the answer, so the files not
    // yet begun are left alone once one has failed.
    std::atomic<bool> failed{false};
    SearchPool::shared().run(contents.size(), [&](std::size_t i) {
      if (failed.load(std::memory_order_relaxed)) return;
      outcomes[i] =
          search_decoded_file(contents[i].first, *contents[i].second, *matcher, settings, &budget);
      if (std::holds_alternative<std::string>(outcomes[i])) {
        failed.store(true, std::memory_order_relaxed);
      }
    });
    bool over_budget = false;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (auto* message = std::get_if<std::string>(&outcomes[i])) {
        failure = std::move(*message);
        break;
      }
      auto& result = std::get<FileSearchResult>(outcomes[i]);
      if (result.over_budget) {
        over_budget = true;
        RowText rows(text, any_row, [&out] { out.written(); });
        auto searched = search_decoded_file_into(contents[i].first, *contents[i].second, *matcher,
                                                 settings, rows);
        num_matches += rows.rows();
        any_row = any_row || rows.rows() != 0;
        if (auto* message = std::get_if<std::string>(&searched)) {
          failure = std::move(*message);
          break;
        }
        result.stats = std::move(std::get<std::optional<FileMatchStats>>(searched));
      } else if (result.rows.rows() != 0) {
        if (any_row) text += ',';
        text += result.rows.text();
        any_row = true;
        num_matches += result.rows.rows();
        result.rows.clear();
      }
      out.written();
      contents[i].second.reset();
      if (result.stats) {
        if (file_stats.size() > 1) file_stats += ',';
        file_stats += "{\"file\":";
        append_json_string(file_stats, result.stats->file);
        file_stats += ",\"matched_lines\":" + std::to_string(result.stats->matched_lines) +
                      ",\"matches\":" + std::to_string(result.stats->matches) + "}";
      }
    }
    if (over_budget || content_bytes > kWindowContentBytes) {
      window = std::max(kSmallestWindow, window / 2);
    } else if (budget.used.load() < kWindowRowBytes / 4 &&
               content_bytes < kWindowContentBytes / 4) {
      window = std::min(kLargestWindow, window * 2);
    }
  }
  outcomes.clear();
  const auto done = Clock::now();
  const double elapsed_ms = millis(done - entered);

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

  trace("[trace] search: pattern=" + json_quoted(patterns.front()) +
        " case_insensitive=" + (case_insensitive ? "true" : "false") + " raw_candidates=" +
        std::to_string(raw_candidates) + " candidates=" + std::to_string(candidates.size()) +
        " matches=" + std::to_string(num_matches) + " elapsed=" + one_decimal(elapsed_ms) +
        "ms (index=" + one_decimal(millis(resolve_start - index_start)) +
        "ms resolve=" + one_decimal(millis(resolve_time)) +
        "ms search=" + one_decimal(millis(done - resolve_start - resolve_time)) + "ms)\n");

  std::string summary = "\"elapsed_ms\":" + json(elapsed_ms).dump();
  if (settings.stats) summary += ",\"file_stats\":" + file_stats + ']';
  summary += ",\"hidden_complete\":true";
  const std::string count = ",\"num_matches\":" + std::to_string(num_matches) + "}}";
  if (!out.started()) {
    // The whole answer is still here: its members go out in their usual ascending order.
    std::string rows = text.substr(rows_begin);
    text.resize(summary_begin);
    text += summary;
    text += ",\"matches\":[";
    text += rows;
    text += ']';
    text += count;
    return std::nullopt;
  }
  text += "],";
  text += summary;
  text += count;
  return std::nullopt;
}

}  // namespace

void handle_search(const std::optional<json>& id, const json& params, ServerState& state,
                   ReplyBuffer& out) {
  if (auto answer = run_search(id, params, state, out)) out.text() += *answer;
}

std::string handle_search(const std::optional<json>& id, const json& params, ServerState& state) {
  ReplyBuffer out;
  handle_search(id, params, state, out);
  return std::move(out.text());
}

}  // namespace zorvid::serve
