// The reply of a "search" request is taken apart in three passes before anything is printed:
// the envelope and coverage are checked, the rows are filtered to what the target covers
// (dropping binary files of a directory search and rows past --max-depth) and put in --sort
// order, and with --stats the per-file counts are read. Only then do the rows reach the
// writer, so a reply that turns out unusable never leaves half a result on the screen before
// the caller searches the local index instead.
#include "search/server_client.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "matching/matching.h"
#include "search/search_paths.h"
#include "searcher/search_settings.h"

namespace zorvid::search {

namespace fs = std::filesystem;
using nlohmann::json;
using zorvid_core::Error;

namespace {

// ---------------------------------------------------------------------------------------------
// The request: every parameter, from the options and the matcher settings derived from them.

json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

std::uint64_t context_count(const SearchOptions& o, const std::optional<std::size_t>& side) {
  if (o.files_only || o.quiet || o.count || o.count_matches) return 0;
  if (side) return *side;
  return o.context.value_or(0);
}

json search_params(const PreparedSearch& search, const std::vector<std::string>& patterns,
                   const IndexScope& scope) {
  const SearchOptions& o = search.options();
  json p = json::object();
  p["pattern"] = patterns.empty() ? o.pattern : patterns.front();
  json extra = json::array();
  for (std::size_t i = 1; i < patterns.size(); ++i) extra.push_back(patterns[i]);
  p["extra_patterns"] = std::move(extra);
  p["case_insensitive"] = search.case_insensitive();
  p["fixed_string"] = o.fixed_strings;
  p["word_boundary"] = o.word_regexp;
  p["line_regexp"] = o.line_regexp;
  p["invert_match"] = o.invert_match;
  p["multiline"] = o.multiline;
  p["multiline_dotall"] = o.multiline_dotall;
  p["no_unicode"] = o.no_unicode;
  p["engine"] = std::string(matching::to_string(o.engine));
  p["regex_size_limit"] = optional_number(o.regex_size_limit);
  p["dfa_size_limit"] = optional_number(o.dfa_size_limit);
  const matching::MatchOptions& match = search.match();
  p["max_count"] = optional_number(match.max_count);
  p["after_context"] = context_count(o, o.after_context);
  p["before_context"] = context_count(o, o.before_context);
  p["only_matching"] = match.only_matching;
  p["replace"] = o.replace ? json(*o.replace) : json(nullptr);
  p["passthru"] = match.passthru;
  p["stop_on_nonmatch"] = o.stop_on_nonmatch;
  p["files_only"] = o.files_only;
  p["vimgrep"] = o.vimgrep;
  p["detail"] = match.detail;
  // Every output that prints an offset: JSON rows, byte offsets, and the long-line limit
  // (which counts the line's terminator).
  p["positions"] = o.json || o.byte_offset || o.max_columns.has_value();
  p["binary_lines"] = o.json;
  p["stats"] = o.stats;
  p["text"] = o.text;
  p["max_filesize"] = optional_number(o.max_filesize);
  p["encoding"] = std::string(o.encoding.name());
  p["glob"] = o.glob;
  p["iglob"] = o.iglob;
  p["glob_case_insensitive"] = o.glob_case_insensitive;
  p["types"] = o.types;
  p["types_not"] = o.types_not;
  p["type_add"] = o.type_add;
  p["type_clear"] = o.type_clear;
  p["hidden"] = o.hidden;
  p["scope"] = scope.kind == IndexScope::Kind::Dir ? scope.text : std::string();
  p["max_depth"] = o.max_depth ? json(static_cast<std::uint64_t>(*o.max_depth)) : json(nullptr);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Reading rows: every key has a default when it is absent or of another JSON type.

const json* member(const json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  const auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

std::string_view text_member(const json& row, const char* key, std::string_view fallback) {
  const json* v = member(row, key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>())
                                        : fallback;
}

const std::string* string_member(const json& row, const char* key) {
  const json* v = member(row, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::uint64_t unsigned_member(const json& row, const char* key) {
  const json* v = member(row, key);
  return v != nullptr && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

std::vector<output::Span> row_spans(const json& row) {
  std::vector<output::Span> spans;
  const json* v = member(row, "spans");
  if (v == nullptr || !v->is_array()) return spans;
  for (const json& pair : *v) {
    if (!pair.is_array() || pair.size() < 2 || !pair[0].is_number_unsigned() ||
        !pair[1].is_number_unsigned()) {
      continue;
    }
    spans.push_back({pair[0].get<std::uint64_t>(), pair[1].get<std::uint64_t>()});
  }
  return spans;
}

std::vector<std::uint64_t> row_columns(const json& row) {
  std::vector<std::uint64_t> columns;
  const json* v = member(row, "columns");
  if (v == nullptr || !v->is_array()) return columns;
  for (const json& c : *v) {
    if (c.is_number_unsigned()) columns.push_back(c.get<std::uint64_t>());
  }
  return columns;
}

std::uint64_t span_count(const json& row) {
  const json* v = member(row, "spans");
  return v != nullptr && v->is_array() ? v->size() : 0;
}

// A row of the reply with the path it prints under: the server's "file" unless the rows were
// filtered, then the path relative to the target.
struct Row {
  const json* value;
  std::optional<std::string> file;

  std::string_view type() const { return text_member(*value, "type", "match"); }
};

std::size_t slash_count(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '/'));
}

// Whether `path` is a name a server can send: relative to the index root, with no empty, "."
// or ".." component. Printed below the root, any other name would point outside the tree.
bool index_relative(std::string_view path) {
  if (path.empty()) return false;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

constexpr const char* kUnusablePath = "server returned a file path that is not index-relative";

ServerSearchFailure fall_back(AppError error) {
  return ServerSearchFailure{std::move(error), true};
}
ServerSearchFailure output_failure(AppError error) {
  return ServerSearchFailure{std::move(error), false};
}

std::pair<std::uint64_t, std::uint64_t> count_rows(const std::vector<const json*>& rows) {
  std::uint64_t matches = 0;
  std::uint64_t binary_lines = 0;
  std::set<std::pair<std::optional<std::string>, std::uint64_t>> lines;
  for (const json* row : rows) {
    const std::string_view type = text_member(*row, "type", "match");
    if (type == "binary") {
      const std::uint64_t n = unsigned_member(*row, "lines");
      matches += n;
      binary_lines += n;
    } else if (type == "match") {
      matches += span_count(*row);
      const std::string* file = string_member(*row, "file");
      lines.emplace(file != nullptr ? std::optional<std::string>(*file) : std::nullopt,
                    unsigned_member(*row, "line"));
    }
  }
  return {matches, binary_lines + lines.size()};
}

// Per-file counts of the --count modes, in order of first appearance.
AppResult<void> print_counts(const std::vector<Row>& rows, const SearchOptions& options,
                             output::OutputWriter& writer) {
  struct Counted {
    std::optional<std::uint64_t> binary;
    std::set<std::uint64_t> lines;
    std::uint64_t matches = 0;
  };
  std::vector<std::string> order;
  std::unordered_map<std::string, Counted> counted;
  for (const Row& row : rows) {
    const std::string_view type = row.type();
    if ((type != "match" && type != "binary") || !row.file) continue;
    auto [it, inserted] = counted.try_emplace(*row.file);
    if (inserted) order.push_back(*row.file);
    Counted& c = it->second;
    if (type == "binary") {
      c.binary = unsigned_member(*row.value, "lines");
    } else {
      c.lines.insert(unsigned_member(*row.value, "line"));
      c.matches += std::max<std::uint64_t>(span_count(*row.value), 1);
    }
  }
  for (const std::string& file : order) {
    const Counted& c = counted.at(file);
    const std::uint64_t n =
        c.binary ? *c.binary : (options.count_matches ? c.matches : c.lines.size());
    if (auto written = writer.write_count(file, n); !written) return written;
  }
  return {};
}

AppResult<void> print_rows(const std::vector<Row>& rows, const SearchOptions& options,
                           output::OutputWriter& writer) {
  if (options.quiet) return {};
  if (options.files_only) {
    std::unordered_set<std::string> seen;
    for (const Row& row : rows) {
      if (!row.file || !seen.insert(*row.file).second) continue;
      if (auto written = writer.write_file(*row.file); !written) return written;
    }
    return {};
  }
  if (options.count || options.count_matches) return print_counts(rows, options, writer);
  for (const Row& row : rows) {
    const json& v = *row.value;
    const std::string_view file = row.file ? std::string_view(*row.file) : std::string_view();
    const std::string_view type = row.type();
    const std::uint64_t line = unsigned_member(v, "line");
    AppResult<void> written;
    if (type == "context") {
      written = writer.write_context_separator(file, line);
      if (written) {
        written = writer.write_context_line(output::ContextLine{file, text_member(v, "content", ""),
                                                                line, unsigned_member(v, "offset"),
                                                                unsigned_member(v, "term")});
      }
    } else if (type == "binary") {
      written = writer.write_binary_note(file, unsigned_member(v, "offset"));
    } else {
      const std::vector<output::Span> spans = row_spans(v);
      const std::vector<std::uint64_t> columns = row_columns(v);
      written = writer.write_context_separator(file, line);
      if (written) {
        written = writer.write_match(output::Match{file, text_member(v, "content", ""), columns,
                                                   spans, line, unsigned_member(v, "offset"),
                                                   unsigned_member(v, "term")});
      }
    }
    if (!written) return written;
  }
  return {};
}

}  // namespace

zorvid_core::Result<std::vector<FileMatchStats>> read_file_stats(const json& value) {
  if (!value.is_array()) {
    return unexpected(
        Error::json(std::string("invalid type: ") + value.type_name() + ", expected a sequence"));
  }
  std::vector<FileMatchStats> out;
  out.reserve(value.size());
  auto read_count = [](const json& v, const char* name) -> zorvid_core::Result<std::uint64_t> {
    if (!v.is_number_unsigned()) {
      return unexpected(Error::json(std::string("invalid type for `") + name +
                                    "`: " + v.type_name() + ", expected u64"));
    }
    return v.get<std::uint64_t>();
  };
  for (const json& entry : value) {
    const json* file = nullptr;
    const json* matches = nullptr;
    const json* matched_lines = nullptr;
    if (entry.is_array()) {
      if (entry.size() != 3) {
        return unexpected(Error::json("invalid length " + std::to_string(entry.size()) +
                                      ", expected struct FileMatchStats with 3 elements"));
      }
      file = &entry[0];
      matches = &entry[1];
      matched_lines = &entry[2];
    } else if (entry.is_object()) {
      // Repeated keys were refused when the reply was parsed.
      file = member(entry, "file");
      matches = member(entry, "matches");
      matched_lines = member(entry, "matched_lines");
      if (file == nullptr) return unexpected(Error::json("missing field `file`"));
      if (matches == nullptr) return unexpected(Error::json("missing field `matches`"));
      if (matched_lines == nullptr) return unexpected(Error::json("missing field `matched_lines`"));
    } else {
      return unexpected(Error::json(std::string("invalid type: ") + entry.type_name() +
                                    ", expected struct FileMatchStats"));
    }
    if (!file->is_string()) {
      return unexpected(Error::json(std::string("invalid type for `file`: ") + file->type_name() +
                                    ", expected a string"));
    }
    auto m = read_count(*matches, "matches");
    if (!m) return unexpected(m.error());
    auto l = read_count(*matched_lines, "matched_lines");
    if (!l) return unexpected(l.error());
    out.push_back({file->get<std::string>(), *m, *l});
  }
  return out;
}

AppResult<void> require_server_coverage(const json& result) {
  const json* v = member(result, "hidden_complete");
  if (v != nullptr && v->is_boolean() && v->get<bool>()) return {};
  return unexpected(AppError("server does not support complete hidden-file coverage"));
}

std::pair<std::uint64_t, std::uint64_t> count_reported_matches(std::span<const json> rows) {
  std::vector<const json*> pointers;
  pointers.reserve(rows.size());
  for (const json& row : rows) pointers.push_back(&row);
  return count_rows(pointers);
}

ServerSearchResult<bool> search_via_server(const serve::ServerInfo& info, const fs::path& target,
                                           const fs::path& root, const IndexScope& scope,
                                           const PreparedSearch& search,
                                           output::OutputWriter& writer) {
  const SearchOptions& options = search.options();
  const AppResult<std::vector<std::string>>& patterns = search.patterns();
  if (!patterns) return unexpected(fall_back(patterns.error()));
  const json params = search_params(search, *patterns, scope);
  auto request = serve::request_line("search", &params);
  if (!request) return unexpected(fall_back(request.error()));
  auto reply = serve::call(info, *request, kServerReplyTimeout);
  if (!reply) return unexpected(fall_back(reply.error()));
  auto result = serve::reply_result(std::move(*reply), "no result in response");
  if (!result) return unexpected(fall_back(result.error()));
  if (auto covered = require_server_coverage(*result); !covered) {
    return unexpected(fall_back(covered.error()));
  }

  static const json kNoRows = json::array();
  const json* matches = member(*result, "matches");
  const json& all_rows = matches != nullptr && matches->is_array() ? *matches : kNoRows;
  for (const json& row : all_rows) {
    const std::string* file = string_member(row, "file");
    if (file != nullptr && !index_relative(*file)) {
      return unexpected(fall_back(AppError(kUnusablePath)));
    }
  }

  std::unordered_set<std::string> binary_files;
  if (scope.kind != IndexScope::Kind::File && !options.binary) {
    for (const json& row : all_rows) {
      if (text_member(row, "type", "match") != "binary") continue;
      if (const std::string* file = string_member(row, "file")) binary_files.insert(*file);
    }
  }
  // A row's relative path when it stays in the search, or nothing.
  auto keep = [&](std::string_view file) -> std::optional<std::string> {
    if (binary_files.count(std::string(file)) != 0) return std::nullopt;
    std::optional<std::string> relative = scope_relativize(scope, file, target);
    if (relative && options.max_depth && slash_count(*relative) >= *options.max_depth) {
      return std::nullopt;
    }
    return relative;
  };

  std::vector<Row> rows;
  rows.reserve(all_rows.size());
  const bool filter =
      !binary_files.empty() || scope.kind != IndexScope::Kind::Root || options.max_depth;
  for (const json& row : all_rows) {
    const std::string* file = string_member(row, "file");
    if (!filter) {
      rows.push_back({&row, file != nullptr ? std::optional<std::string>(*file) : std::nullopt});
      continue;
    }
    if (file == nullptr) continue;
    if (auto relative = keep(*file)) rows.push_back({&row, std::move(relative)});
  }

  if (options.sort) {
    // Files in order of first appearance, put in the listing's order; each file's rows then
    // follow in the server's order, rows without a file last.
    std::vector<std::string> files;
    std::unordered_map<std::string, std::size_t> position;
    for (const Row& row : rows) {
      if (row.file && position.emplace(*row.file, files.size()).second) files.push_back(*row.file);
    }
    const std::vector<std::string_view> texts(files.begin(), files.end());
    const std::vector<std::size_t> order = indexed_sort_order(*options.sort, texts, root, scope);
    for (std::size_t rank = 0; rank < order.size(); ++rank) position[files[order[rank]]] = rank;
    const std::size_t last = std::numeric_limits<std::size_t>::max();
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      const std::size_t x = a.file ? position.at(*a.file) : last;
      const std::size_t y = b.file ? position.at(*b.file) : last;
      return x < y;
    });
  }

  // The statistics are settled before printing, so that an unreadable "file_stats" still
  // leaves the local search free to run.
  std::optional<std::string> stats_line;
  const json* elapsed = member(*result, "elapsed_ms");
  if (options.stats && elapsed != nullptr && elapsed->is_number()) {
    std::uint64_t total_matches = 0;
    std::uint64_t total_lines = 0;
    if (const json* file_stats = member(*result, "file_stats")) {
      auto stats = read_file_stats(*file_stats);
      if (!stats) return unexpected(fall_back(AppError(stats.error())));
      for (const FileMatchStats& entry : *stats) {
        if (!index_relative(entry.file)) return unexpected(fall_back(AppError(kUnusablePath)));
        const std::optional<std::string> relative = keep(entry.file);
        if (!relative) continue;
        if (options.quiet && (rows.empty() || rows.front().file != relative)) continue;
        total_matches += entry.matches;
        total_lines += entry.matched_lines;
      }
    } else {
      std::vector<const json*> kept;
      kept.reserve(rows.size());
      for (const Row& row : rows) kept.push_back(row.value);
      std::tie(total_matches, total_lines) = count_rows(kept);
    }
    stats_line = std::to_string(total_matches) + " matches (" + std::to_string(total_lines) +
                 " matched lines) in " + output::format_millis(elapsed->get<double>()) +
                 "ms (via server)";
  }

  if (auto printed = print_rows(rows, options, writer); !printed) {
    return unexpected(output_failure(printed.error()));
  }
  if (stats_line) {
    if (auto written = writer.write_stats_line(*stats_line); !written) {
      return unexpected(output_failure(written.error()));
    }
  }
  if (auto flushed = writer.flush(); !flushed) return unexpected(output_failure(flushed.error()));
  return !rows.empty();
}

AppResult<std::vector<std::string>> list_files_via_server(const serve::ServerInfo& info,
                                                          const IndexScope& scope, bool hidden) {
  json params = json::object();
  params["hidden"] = hidden;
  params["scope"] = scope.kind == IndexScope::Kind::Dir ? scope.text : std::string();
  auto request = serve::request_line("files", &params);
  if (!request) return unexpected(request.error());
  auto reply = serve::call(info, *request, kServerReplyTimeout);
  if (!reply) return unexpected(reply.error());
  auto result = serve::reply_result(std::move(*reply), "server response did not contain a result");
  if (!result) return unexpected(result.error());
  if (auto covered = require_server_coverage(*result); !covered) return unexpected(covered.error());
  const json* files = member(*result, "files");
  if (files == nullptr || !files->is_array()) {
    return unexpected(AppError("server response did not contain files"));
  }
  std::vector<std::string> paths;
  paths.reserve(files->size());
  for (const json& f : *files) {
    if (!f.is_string()) return unexpected(AppError("server returned a non-string file path"));
    if (!index_relative(f.get_ref<const std::string&>())) {
      return unexpected(AppError(kUnusablePath));
    }
    paths.push_back(f.get<std::string>());
  }
  return paths;
}

}  // namespace zorvid::search
