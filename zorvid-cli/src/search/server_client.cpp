// The reply of a "search" request is read row by row as it arrives. Rows are filtered to what
// the target covers (dropping binary files of a directory search and rows past --max-depth)
// and held back until they take kHoldBytes; a reply that ends (whole, or unusable) within that
// much is checked (envelope, coverage, with --stats the per-file counts) before any row reaches
// the writer, so an unusable one leaves nothing on the screen before the caller searches the
// local index instead. Past the bound rows are printed as they come, and a failure from then
// on ends the target with an error. --sort, the counts and --quiet need every row first.
#include "search/server_client.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "matching/matching.h"
#include "search/reply_reader.h"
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

}  // namespace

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
  // Outputs that print no lines ask for no line text. Files-only rows with "stats" carry none:
  // --files-with-matches and --quiet need one such row per matching file, the counts one per
  // file beside its counts in "file_stats" (which an inverted search counts as the lines it
  // prints, so -v costs what a plain count costs).
  const bool names_only = o.files_only || o.quiet;
  const bool counts = !names_only && (o.count || o.count_matches);
  // A file's name needs its first matching line only, unless --stats counts them all.
  std::optional<std::uint64_t> max_count = match.max_count;
  if (names_only && !o.stats) max_count = std::min<std::uint64_t>(max_count.value_or(1), 1);
  p["max_count"] = optional_number(max_count);
  p["after_context"] = context_count(o, o.after_context);
  p["before_context"] = context_count(o, o.before_context);
  p["only_matching"] = match.only_matching;
  p["replace"] = o.replace ? json(*o.replace) : json(nullptr);
  p["passthru"] = match.passthru;
  p["stop_on_nonmatch"] = o.stop_on_nonmatch;
  p["files_only"] = names_only || counts;
  p["vimgrep"] = o.vimgrep;
  p["detail"] = match.detail;
  // Every output that prints an offset: JSON rows, byte offsets, and the long-line limit
  // (which counts the line's terminator).
  p["positions"] = o.json || o.byte_offset || o.max_columns.has_value();
  p["binary_lines"] = o.json;
  // JSON statistics count the bytes of every file searched.
  p["searched_bytes"] = o.json;
  p["stats"] = o.stats || names_only || counts;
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

namespace {

// Members of the reply's JSON values other than rows.
const json* member(const json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  const auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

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

// One request on a new connection: `request` is sent, then `read` reads the reply through a
// ReplyReader as it arrives; the connection is closed on return. Connecting, sending and each
// read of the reply wait up to serve::reply_read_timeout(); a read's wait starts when the
// reader asks for more, so the time the client spends printing rows (blocked on a paused
// pager) never counts. A failure to connect or send is returned before `read` runs, unless the
// server had refused the connection before the request reached it.
template <typename Read>
AppResult<json> exchange_once(const serve::ServerInfo& info, const std::string& request,
                              Read& read) {
  const std::chrono::milliseconds bound = serve::reply_read_timeout();
  auto fd = serve::connect_to_server(info, bound);
  if (!fd) return unexpected(fd.error());
  if (auto sent = serve::send_all(fd->get(), request, std::chrono::steady_clock::now() + bound);
      !sent) {
    if (auto refusal = serve::refusal_sent_before_closing(fd->get())) return std::move(*refusal);
    return unexpected(sent.error());
  }
  bool first = true;
  ReplyReader reader(
      [&](char* buffer, std::size_t capacity) -> AppResult<std::size_t> {
        auto got = serve::read_some(fd->get(), buffer, capacity, bound, first);
        first = false;
        return got;
      },
      serve::kMaxReplyBytes);
  return read(reader);
}

// exchange_once, made again while the server refuses the connection for want of a descriptor
// (serve::attempt_until_admitted). The refusal is the whole reply, before any row: `read` has
// taken nothing from it when the request is made again.
template <typename Read>
AppResult<json> exchange(const serve::ServerInfo& info, const std::string& request, Read&& read) {
  return serve::attempt_until_admitted([&] { return exchange_once(info, request, read); });
}

// The error of a reply that is the refusal, for a caller that goes on without the server.
AppError refusal_error(json reply) { return serve::reply_result(std::move(reply), "").error(); }

ServerSearchFailure fall_back(AppError error) {
  return ServerSearchFailure{std::move(error), true};
}
ServerSearchFailure output_failure(AppError error) {
  return ServerSearchFailure{std::move(error), false};
}

// (matches, matched lines) of rows as the statistics line counts them, row by row: a "binary"
// row adds its "lines" to both, a "match" row its "spans" to the matches and its (file, line)
// to the distinct matched lines.
class RowTally {
 public:
  void add(const ReplyRow& row) {
    if (row.type == ReplyRow::Type::Binary) {
      matches_ += row.lines;
      binary_lines_ += row.lines;
    } else if (row.type == ReplyRow::Type::Match) {
      matches_ += row.span_elements;
      lines_.emplace(row.file, row.line);
    }
  }
  std::pair<std::uint64_t, std::uint64_t> totals() const {
    return {matches_, binary_lines_ + lines_.size()};
  }

 private:
  std::uint64_t matches_ = 0;
  std::uint64_t binary_lines_ = 0;
  std::set<std::pair<std::optional<std::string>, std::uint64_t>> lines_;
};

// Per-file counts of the --count modes, in order of first appearance: from the reply's
// "file_stats" when it has the file, else counted from its rows.
AppResult<void> print_counts(const std::vector<ReplyRow>& rows, const SearchOptions& options,
                             const std::unordered_map<std::string, FileMatchStats>& stats,
                             output::OutputWriter& writer) {
  struct Counted {
    std::optional<std::uint64_t> binary;
    std::set<std::uint64_t> lines;
    std::uint64_t matches = 0;
  };
  std::vector<std::string> order;
  std::unordered_map<std::string, Counted> counted;
  for (const ReplyRow& row : rows) {
    if ((row.type != ReplyRow::Type::Match && row.type != ReplyRow::Type::Binary) || !row.file) {
      continue;
    }
    auto [it, inserted] = counted.try_emplace(*row.file);
    if (inserted) order.push_back(*row.file);
    Counted& c = it->second;
    if (row.type == ReplyRow::Type::Binary) {
      c.binary = row.lines;
    } else {
      c.lines.insert(row.line);
      c.matches += std::max<std::uint64_t>(row.span_elements, 1);
    }
  }
  for (const std::string& file : order) {
    const Counted& c = counted.at(file);
    std::uint64_t n = options.count_matches ? c.matches : c.lines.size();
    if (c.binary) {
      n = *c.binary;
    } else if (const auto it = stats.find(file); it != stats.end()) {
      // The lines of an inverted search hold no match: each counts once, as its line.
      n = options.count_matches && !options.invert_match ? it->second.matches
                                                         : it->second.matched_lines;
    }
    if (auto written = writer.write_count(file, n); !written) return written;
  }
  return {};
}

// Prints one row of the line modes (or the file of --files-with-matches the first time).
class RowPrinter {
 public:
  RowPrinter(const SearchOptions& options, output::OutputWriter& writer)
      : options_(options), writer_(writer) {}

  AppResult<void> print(const ReplyRow& row) {
    if (options_.files_only) {
      if (!row.file || !seen_.insert(*row.file).second) return {};
      return writer_.write_file(*row.file);
    }
    const std::string_view file = row.file ? std::string_view(*row.file) : std::string_view();
    // The first row of a file the server counted carries its bytes, which a JSON record of the
    // file takes when it begins; without them (an earlier server) it counts none.
    writer_.counters().file_bytes = row.searched_bytes.value_or(0);
    if (row.type == ReplyRow::Type::Binary) return writer_.write_binary_note(file, row.offset);
    if (auto separated = writer_.write_context_separator(file, row.line); !separated) {
      return separated;
    }
    if (row.type == ReplyRow::Type::Context) {
      return writer_.write_context_line(
          output::ContextLine{file, row.content, row.line, row.offset, row.term});
    }
    return writer_.write_match(output::Match{file, row.content, row.columns, row.spans, row.line,
                                             row.offset, row.term});
  }

 private:
  const SearchOptions& options_;
  output::OutputWriter& writer_;
  std::unordered_set<std::string> seen_;
};

// The files the server searched and their bytes, into the run's counts that a JSON summary
// gives, as a local search counts them; an earlier server sends neither.
void count_searched_files(const json& result, output::OutputWriter& writer) {
  const json* searches = member(result, "searches");
  const json* bytes = member(result, "bytes_searched");
  if (searches == nullptr || bytes == nullptr || !searches->is_number_unsigned() ||
      !bytes->is_number_unsigned()) {
    return;
  }
  output::RunCounters& counters = writer.counters();
  counters.searches += searches->get<std::uint64_t>();
  counters.bytes_searched += bytes->get<std::uint64_t>();
}

// What the client keeps of a reply's rows before it prints them. While the reply is read, rows
// are kept until they take kHoldBytes: a reply that fails within that much has printed
// nothing, and the local index answers instead. Past it they are printed as they come, unless
// the output needs every row first (--sort, the counts, --quiet).
constexpr std::size_t kHoldBytes = std::size_t{4} << 20;

}  // namespace

std::pair<std::uint64_t, std::uint64_t> count_reported_matches(std::span<const json> rows) {
  RowTally tally;
  for (const json& row : rows) tally.add(row_from_json(row));
  return tally.totals();
}

namespace {

// The client's side of one search reply, fed row by row as the reply is read.
class ReplyRows {
 public:
  ReplyRows(const SearchOptions& options, const fs::path& target, const fs::path& root,
            const IndexScope& scope, output::OutputWriter& writer)
      : options_(options),
        target_(target),
        root_(root),
        scope_(scope),
        writer_(writer),
        printer_(options, writer),
        filter_binary_(scope.kind != IndexScope::Kind::File && !options.binary),
        stream_(!options.sort && !options.quiet && !options.count && !options.count_matches) {}

  // One row as it arrives.
  AppResult<void> take(ReplyRow& row) {
    if (row.file && !index_relative(*row.file)) return unexpected(AppError(kUnusablePath));
    if (!printing_) {
      held_bytes_ += row.bytes();
      held_.push_back(std::move(row));
      if (stream_ && held_bytes_ > kHoldBytes) return release();
      return {};
    }
    return pass(row);
  }

  // Whether any row has been handed to the writer.
  bool printing() const { return printing_; }
  // Whether the writer refused a row.
  bool output_failed() const { return output_failed_; }

  // The reply was whole and usable: prints what is still held, in its order.
  AppResult<void> finish(const std::vector<FileMatchStats>& file_stats) {
    if (printing_) return {};
    collect_binary_files();
    std::vector<ReplyRow> rows;
    rows.reserve(held_.size());
    for (ReplyRow& row : held_) {
      if (keep(row)) rows.push_back(std::move(row));
    }
    held_.clear();
    if (options_.sort) sort_rows(rows);
    for (const ReplyRow& row : rows) note_kept(row);
    printing_ = true;
    if (options_.quiet) return {};
    if (options_.count || options_.count_matches) {
      // The counts under the names the rows print under.
      std::unordered_map<std::string, FileMatchStats> stats;
      for (const FileMatchStats& entry : file_stats) {
        if (auto name = kept_name(entry.file)) stats.emplace(std::move(*name), entry);
      }
      return print_counts(rows, options_, stats, writer_);
    }
    for (const ReplyRow& row : rows) {
      if (auto printed = printer_.print(row); !printed) return printed;
    }
    return {};
  }

  // Whether the entry of `file_stats` for `file` counts in the statistics line, and under
  // which name.
  std::optional<std::string> kept_name(const std::string& file) const {
    if (binary_files_.count(file) != 0) return std::nullopt;
    return relative_name(file);
  }

  bool any_kept() const { return any_kept_; }
  const std::optional<std::string>& first_file() const { return first_file_; }
  std::pair<std::uint64_t, std::uint64_t> tally() const { return tally_.totals(); }

 private:
  // Past the hold: the held rows are printed (binary files among them left out) and each later
  // row goes out as it comes.
  AppResult<void> release() {
    collect_binary_files();
    printing_ = true;
    std::deque<ReplyRow> held = std::move(held_);
    held_.clear();
    for (ReplyRow& row : held) {
      if (auto passed = pass(row, false); !passed) return passed;
    }
    return {};
  }

  AppResult<void> pass(ReplyRow& row, bool arriving = true) {
    if (arriving && filter_binary_ && row.type == ReplyRow::Type::Binary && row.file) {
      // A server sends a binary file's note before its rows; rows already printed cannot be
      // taken back.
      if (printed_files_.count(*row.file) != 0) {
        return unexpected(AppError("server reply named a binary file after its rows"));
      }
      binary_files_.insert(*row.file);
      kept_raw_.reset();
    }
    // A file's rows come one after another: its name is put in the set once for them all.
    if (filter_binary_ && row.file && (!last_printed_ || *last_printed_ != *row.file)) {
      printed_files_.insert(*row.file);
      last_printed_ = *row.file;
    }
    if (!keep(row)) return {};
    note_kept(row);
    auto printed = printer_.print(row);
    if (!printed) output_failed_ = true;
    return printed;
  }

  void collect_binary_files() {
    if (!filter_binary_) return;
    for (const ReplyRow& row : held_) {
      if (row.type == ReplyRow::Type::Binary && row.file) binary_files_.insert(*row.file);
    }
    kept_raw_.reset();
  }

  bool filtering() const {
    return !binary_files_.empty() || scope_.kind != IndexScope::Kind::Root || options_.max_depth;
  }

  std::optional<std::string> relative_name(std::string_view file) const {
    std::optional<std::string> relative = scope_relativize(scope_, file, target_);
    if (relative && options_.max_depth && slash_count(*relative) >= *options_.max_depth) {
      return std::nullopt;
    }
    return relative;
  }

  // Whether the row stays in the search; its file becomes the name it prints under. The
  // answer for the last file asked about is kept for the rows of the same file that follow.
  bool keep(ReplyRow& row) {
    if (!filtering()) return true;
    if (!row.file) return false;
    if (!kept_raw_ || *kept_raw_ != *row.file) {
      kept_raw_ = *row.file;
      kept_as_.reset();
      if (binary_files_.count(*row.file) == 0) kept_as_ = relative_name(*row.file);
    }
    if (!kept_as_) return false;
    row.file = *kept_as_;
    return true;
  }

  void note_kept(const ReplyRow& row) {
    if (!any_kept_) first_file_ = row.file;
    any_kept_ = true;
    if (options_.stats) tally_.add(row);
  }

  // Files in order of first appearance, put in the listing's order; each file's rows then
  // follow in the server's order, rows without a file last.
  void sort_rows(std::vector<ReplyRow>& rows) const {
    std::vector<std::string> files;
    std::unordered_map<std::string, std::size_t> position;
    for (const ReplyRow& row : rows) {
      if (row.file && position.emplace(*row.file, files.size()).second) files.push_back(*row.file);
    }
    const std::vector<std::string_view> texts(files.begin(), files.end());
    const std::vector<std::size_t> order = indexed_sort_order(*options_.sort, texts, root_, scope_);
    for (std::size_t rank = 0; rank < order.size(); ++rank) position[files[order[rank]]] = rank;
    const std::size_t last = std::numeric_limits<std::size_t>::max();
    std::stable_sort(rows.begin(), rows.end(), [&](const ReplyRow& a, const ReplyRow& b) {
      const std::size_t x = a.file ? position.at(*a.file) : last;
      const std::size_t y = b.file ? position.at(*b.file) : last;
      return x < y;
    });
  }

  const SearchOptions& options_;
  const fs::path& target_;
  const fs::path& root_;
  const IndexScope& scope_;
  output::OutputWriter& writer_;
  RowPrinter printer_;
  const bool filter_binary_;
  const bool stream_;
  bool printing_ = false;
  bool output_failed_ = false;
  // A deque: the rows held are never moved again as more arrive (a vector's growth would
  // write them all to new memory, a page fault for each new page).
  std::deque<ReplyRow> held_;
  std::size_t held_bytes_ = 0;
  std::unordered_set<std::string> binary_files_;
  std::unordered_set<std::string> printed_files_;
  std::optional<std::string> last_printed_;  // the name last put in printed_files_
  // The file keep() last asked about, and the name its rows print under (none: left out);
  // forgotten whenever binary_files_ grows.
  std::optional<std::string> kept_raw_;
  std::optional<std::string> kept_as_;
  bool any_kept_ = false;
  std::optional<std::string> first_file_;
  RowTally tally_;
};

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

std::string refused_connection_warning(std::string_view going_on) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(serve::kConnectionWait);
  return "warning: the server had no descriptor to spare for this connection in " +
         std::to_string(seconds.count()) + " s - " + std::string(going_on) +
         " filesystem, since the index on disk may lack changes the server holds\n";
}

std::string unproven_server_text(const serve::ServerPresence& presence, bool notes) {
  std::string text =
      "Server unavailable or index coverage not ready, falling back to local index\n";
  if (notes && presence.answer == serve::ServerPresence::Answer::NoDirectory && presence.record) {
    text += "note: the server on port " + std::to_string(presence.record->port) +
            " does not say which index directory it serves (an earlier release's); restart "
            "`zorvid serve` with this release to let searches use it\n";
  }
  return text;
}

AppResult<void> require_server_coverage(const json& result) {
  const json* v = member(result, "hidden_complete");
  if (v != nullptr && v->is_boolean() && v->get<bool>()) return {};
  return unexpected(AppError("server does not support complete hidden-file coverage"));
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

  ReplyRows rows(options, target, root, scope, writer);
  // A failure after rows were printed cannot be undone by searching again, which would print
  // them twice: the target ends with the error instead. Nothing is printed before the reply
  // starts, so a failure to connect or send falls back.
  auto failed = [&](AppError error) -> ServerSearchResult<bool> {
    if (!rows.printing()) return unexpected(fall_back(std::move(error)));
    return unexpected(output_failure(
        AppError("the server's answer broke off after part of it was printed: " + error.message())));
  };
  // A names-only reply carries the per-file counts too; only --stats and the counts read them.
  const bool wants_file_stats = options.stats || options.count || options.count_matches;
  auto reply = exchange(info, *request, [&](ReplyReader& reader) {
    if (!wants_file_stats) reader.drop_result_member("file_stats");
    return reader.read([&](ReplyRow& row) { return rows.take(row); });
  });
  if (!reply && rows.output_failed()) return unexpected(output_failure(reply.error()));
  if (!reply) return failed(reply.error());
  if (serve::refused_for_want_of_a_descriptor(*reply)) {
    return unexpected(ServerSearchFailure{refusal_error(std::move(*reply)), true, true});
  }
  // A server whose search failed after it had sent rows ends its result with the error.
  if (const json* result = member(*reply, "result")) {
    if (const json* error = member(*result, "error")) {
      json shaped = {{"error", *error}};
      return failed(serve::reply_result(std::move(shaped), "").error());
    }
  }
  auto result = serve::reply_result(std::move(*reply), "no result in response");
  if (!result) return failed(result.error());
  if (auto covered = require_server_coverage(*result); !covered) return failed(covered.error());

  std::optional<std::vector<FileMatchStats>> file_stats;
  if (const json* value = member(*result, "file_stats"); value != nullptr && wants_file_stats) {
    auto read = read_file_stats(*value);
    if (!read) return failed(AppError(read.error()));
    for (const FileMatchStats& entry : *read) {
      if (!index_relative(entry.file)) return failed(AppError(kUnusablePath));
    }
    file_stats = std::move(*read);
  }

  if (auto printed = rows.finish(file_stats ? *file_stats : std::vector<FileMatchStats>());
      !printed) {
    return unexpected(output_failure(printed.error()));
  }
  count_searched_files(*result, writer);
  const json* elapsed = member(*result, "elapsed_ms");
  if (options.stats && elapsed != nullptr && elapsed->is_number()) {
    std::uint64_t total_matches = 0;
    std::uint64_t total_lines = 0;
    if (file_stats) {
      for (const FileMatchStats& entry : *file_stats) {
        const std::optional<std::string> relative = rows.kept_name(entry.file);
        if (!relative) continue;
        if (options.quiet && (!rows.any_kept() || rows.first_file() != relative)) continue;
        total_matches += entry.matches;
        total_lines += entry.matched_lines;
      }
    } else {
      std::tie(total_matches, total_lines) = rows.tally();
    }
    const std::string line = std::to_string(total_matches) + " matches (" +
                             std::to_string(total_lines) + " matched lines) in " +
                             output::format_millis(elapsed->get<double>()) + "ms (via server)";
    if (auto written = writer.write_stats_line(line); !written) {
      return unexpected(output_failure(written.error()));
    }
  }
  if (auto flushed = writer.flush(); !flushed) return unexpected(output_failure(flushed.error()));
  return rows.any_kept();
}

zorvid_core::Expected<ListedPaths, ServerListingFailure> list_files_via_server(
    const serve::ServerInfo& info, const IndexScope& scope, bool hidden) {
  json params = json::object();
  params["hidden"] = hidden;
  params["scope"] = scope.kind == IndexScope::Kind::Dir ? scope.text : std::string();
  auto request = serve::request_line("files", &params);
  if (!request) return unexpected(ServerListingFailure{request.error()});
  // The paths are read as they arrive; the first unusable one is the answer's fault, but only
  // once the reply turns out to be a listing at all (an error or a missing result come first).
  ListedPaths paths;
  std::optional<AppError> bad_path;
  bool listed = false;
  auto reply = exchange(info, *request, [&](ReplyReader& reader) {
    return reader.read_strings(
        "files",
        [&](std::string* path) -> AppResult<void> {
          if (bad_path) return {};
          if (path == nullptr) {
            bad_path.emplace("server returned a non-string file path");
          } else if (!index_relative(*path)) {
            bad_path.emplace(kUnusablePath);
          } else {
            paths.add(*path);
          }
          return {};
        },
        &listed);
  });
  if (!reply) return unexpected(ServerListingFailure{reply.error()});
  if (serve::refused_for_want_of_a_descriptor(*reply)) {
    return unexpected(ServerListingFailure{refusal_error(std::move(*reply)), true});
  }
  auto result = serve::reply_result(std::move(*reply), "server response did not contain a result");
  if (!result) return unexpected(ServerListingFailure{result.error()});
  if (auto covered = require_server_coverage(*result); !covered) {
    return unexpected(ServerListingFailure{covered.error()});
  }
  if (!listed) {
    return unexpected(ServerListingFailure{AppError("server response did not contain files")});
  }
  if (bad_path) return unexpected(ServerListingFailure{std::move(*bad_path)});
  return paths;
}

}  // namespace zorvid::search
