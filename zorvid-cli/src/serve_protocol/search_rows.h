// search_rows.h: the per-file part of a server search: one decoded file searched with the
// request's matcher and settings, turned into result rows (match, context, binary and
// file-only rows, keys in byte order) and optional per-file counts. Runs on the data-parallel
// pool, one file per task; touches no shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "matching/file_matches.h"
#include "matching/matching.h"
#include "serve_state/server_state.h"

namespace zorvid::serve {

// The request settings that shape the rows.
struct RowSettings {
  matching::MatchOptions match;  // as the request gives them (max count, context, ...)
  bool files_only = false;
  bool text = false;
  bool binary_lines = false;
  bool detail = true;
  bool positions = true;
  bool stats = false;
  // Each searched file's byte count goes into its first row ("bytes"), as the client's JSON
  // statistics count it; every file is decoded for it.
  bool searched_bytes = false;
};

// Whether only a file with a match gives rows or counts: not so with an inverted match or
// passthru, where every line of a file may be a row.
inline bool rows_need_a_match(const RowSettings& settings) {
  return !settings.match.invert_match && !settings.match.passthru;
}

struct FileMatchStats {
  std::string file;
  std::uint64_t matches = 0;
  std::uint64_t matched_lines = 0;
};

// Result rows as JSON text: each row one object of the reply's "matches" array, written
// exactly as the reply's serializer would write the same object (keys in byte order, no
// spaces, invalid UTF-8 replaced), and the rows separated by ",". Written on the worker that
// searched the file, so the reply is joined from finished text instead of a document tree; or,
// for a file whose rows are too many to keep, straight into the response as it is sent.
class RowText {
 public:
  // What of a long row is written between two chances for the owner of the text to send it.
  static constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

  RowText() = default;
  // Rows appended to `out`, preceded by "," when `preceded` (rows were written before them);
  // `grown` is called before each row and after each piece of a long one (kPieceBytes of its
  // text, or a block of its matches), so that the owner of `out` can send what it holds: a
  // row of millions of matches on a line of megabytes is never held whole.
  RowText(std::string& out, bool preceded, std::function<void()> grown)
      : out_(&out), preceded_(preceded), grown_(std::move(grown)) {}

  // Starts a new row: the separator when it is not the first.
  void begin_row() {
    if (grown_) grown_();
    if (rows_ != 0 || preceded_) target() += ',';
    ++rows_;
  }
  // Starts a new row object: begin_row() and "{", then the member set by lead_next_object(),
  // once.
  void begin_object() {
    begin_row();
    target() += '{';
    if (!lead_.empty()) {
      target() += lead_;
      lead_.clear();
    }
  }
  // A member ("key":value,) that the next row object begins with; its key must sort before every
  // key of a row ("bytes").
  void lead_next_object(std::string member) { lead_ = std::move(member); }
  void raw(std::string_view text) { target() += text; }
  // A JSON string; a long one in pieces when the rows go straight into a response.
  void string(std::string_view text);
  void number(std::uint64_t value);
  // Lets the owner of the text send what it holds, in the middle of a row.
  void spill() {
    if (grown_) grown_();
  }
  // `"key":` (keys are plain ASCII names).
  void key(std::string_view name) {
    std::string& t = target();
    t += '"';
    t += name;
    t += "\":";
  }

  const std::string& text() const { return out_ != nullptr ? *out_ : own_; }
  std::uint64_t rows() const { return rows_; }
  // Drops the rows kept so far.
  void clear() {
    own_.clear();
    own_.shrink_to_fit();
    rows_ = 0;
  }

 private:
  std::string& target() { return out_ != nullptr ? *out_ : own_; }

  std::string own_;
  std::string* out_ = nullptr;
  std::string lead_;
  bool preceded_ = false;
  std::function<void()> grown_;
  std::uint64_t rows_ = 0;
};

// What the files searched side by side may keep of their rows at once. A worker reports the
// memory its text takes in steps of kStep bytes, and the rest once the file is done; the file
// that takes the total past `limit` while its rows grow gives them up
// (FileSearchResult::over_budget) and is searched again when its turn comes to be sent.
struct RowBudget {
  static constexpr std::size_t kStep = std::size_t{64} << 10;
  explicit RowBudget(std::size_t bytes) : limit(bytes) {}
  std::atomic<std::size_t> used{0};
  std::size_t limit;
};

// `text` as a JSON string literal, byte for byte as nlohmann::json's dump writes it (without
// ASCII escaping, invalid UTF-8 replaced), appended to `out`.
void append_json_string(std::string& out, std::string_view text);
// The same without the quotation marks. Pieces of a text cut before an ASCII byte give, one
// after another, what the whole text gives.
void append_json_string_body(std::string& out, std::string_view text);

struct FileSearchResult {
  RowText rows;
  std::optional<FileMatchStats> stats;
  // The bytes searched, for a file the client's statistics count (one that is not binary, or
  // any with "text"); only with "searched_bytes".
  std::optional<std::uint64_t> searched_bytes;
  bool over_budget = false;  // the rows were given up: search the file again into the reply
};

// The rows and counts of one file, or the text of the failure that ends the whole search. With
// `budget`, rows past it are given up (over_budget, no rows).
std::variant<FileSearchResult, std::string> search_decoded_file(
    const std::string& path, const DecodedFile& file, const matching::SearchMatcher& matcher,
    const RowSettings& settings, RowBudget* budget = nullptr);

// The same search with the rows written to `rows` as they are made; gives the file's counts
// (with "stats" and a match) or the failure's text.
std::variant<std::optional<FileMatchStats>, std::string> search_decoded_file_into(
    const std::string& path, const DecodedFile& file, const matching::SearchMatcher& matcher,
    const RowSettings& settings, RowText& rows);

// The row of one match or context line, appended to `rows`.
void collect_match_rows(const matching::LineRow& row, const std::string& path,
                        const zorvid_core::LossyFixups& fixups, const RowSettings& settings,
                        RowText& rows);

}  // namespace zorvid::serve
