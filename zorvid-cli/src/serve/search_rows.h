// search_rows.h: the per-file part of a server search: one decoded file searched with the
// request's matcher and settings, turned into result rows (match, context, binary and
// file-only rows, keys in byte order) and optional per-file counts. Runs on the data-parallel
// pool, one file per task; touches no shared state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "matching/file_matches.h"
#include "matching/matching.h"
#include "serve/server_state.h"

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
};

struct FileMatchStats {
  std::string file;
  std::uint64_t matches = 0;
  std::uint64_t matched_lines = 0;
};

// Result rows as JSON text: each row one object of the reply's "matches" array, written
// exactly as the reply's serializer would write the same object (keys in byte order, no
// spaces, invalid UTF-8 replaced), and the rows separated by ",". Written on the worker that
// searched the file, so the reply is joined from finished text instead of a document tree.
class RowText {
 public:
  // Starts a new row: the separator when it is not the first.
  void begin_row() {
    if (rows_ != 0) text_ += ',';
    ++rows_;
  }
  void raw(std::string_view text) { text_ += text; }
  void string(std::string_view text);
  void number(std::uint64_t value);
  // `"key":` (keys are plain ASCII names).
  void key(std::string_view name) {
    text_ += '"';
    text_ += name;
    text_ += "\":";
  }

  const std::string& text() const { return text_; }
  std::uint64_t rows() const { return rows_; }

 private:
  std::string text_;
  std::uint64_t rows_ = 0;
};

// `text` as a JSON string literal, byte for byte as nlohmann::json's dump writes it (without
// ASCII escaping, invalid UTF-8 replaced), appended to `out`.
void append_json_string(std::string& out, std::string_view text);

struct FileSearchResult {
  RowText rows;
  std::optional<FileMatchStats> stats;
};

// The rows and counts of one file, or the text of the failure that ends the whole search.
std::variant<FileSearchResult, std::string> search_decoded_file(
    const std::string& path, const DecodedFile& file, const matching::SearchMatcher& matcher,
    const RowSettings& settings);

// The row of one match or context line, appended to `rows`.
void collect_match_rows(const matching::LineRow& row, const std::string& path,
                        const zorvid_core::LossyFixups& fixups, const RowSettings& settings,
                        RowText& rows);

}  // namespace zorvid::serve
