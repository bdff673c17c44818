// reply_reader.h: reading a "search" (or "files") reply line as it arrives. The rows of the result's
// "matches" array are handed over one at a time as soon as each is complete, read by a small
// reader made for the row shape; everything else of the reply (the envelope, the error, the
// result's other members) is kept and handed back as a JSON value at the end. So a reply of
// any length costs the client one row and a read buffer at a time, not the whole line.
//
// The reading is as strict as the whole-line parser (serve::parse_json_strict): the line must
// be one JSON value followed by nothing but white space up to "\n" or the end of the stream,
// and a key repeated in any object is a JSON error.
//
// Not thread-safe; one reader per reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/span.h"
#include "sys/app_error.h"

namespace zorvid::search {

// One result row as the client reads it; every key takes its default when it is absent or of
// another JSON type (a row that is not an object has only defaults).
struct ReplyRow {
  enum class Type { Match, Context, Binary, Other };
  Type type = Type::Match;            // "type": "match" (also when absent), "context", "binary"
  std::optional<std::string> file;    // "file" when it is a string
  std::string content;                // "content"
  std::uint64_t line = 0;             // non-negative integers; 0 otherwise
  std::uint64_t offset = 0;
  std::uint64_t term = 0;
  std::uint64_t lines = 0;
  std::vector<zorvid_core::Span> spans;  // the [start, end] pairs of "spans"
  std::size_t span_elements = 0;         // elements of "spans", pairs or not
  std::vector<std::uint64_t> columns;    // the non-negative integers of "columns"
  // "bytes": the bytes the server searched in the row's file, on the first row of a file it
  // counted (only when asked for; earlier servers never send it).
  std::optional<std::uint64_t> searched_bytes;

  // About what the row holds in memory.
  std::size_t bytes() const {
    return sizeof(ReplyRow) + content.capacity() + (file ? file->capacity() : 0) +
           spans.capacity() * sizeof(zorvid_core::Span) + columns.capacity() * sizeof(std::uint64_t);
  }
};

// The same reading of a row that is already a JSON value.
ReplyRow row_from_json(const nlohmann::json& row);

class ReplyReader {
 public:
  // Fills up to `capacity` bytes at `buffer`: the count read, 0 at the end of the stream, or
  // the failure (which the reader returns unchanged).
  using Source = std::function<AppResult<std::size_t>(char* buffer, std::size_t capacity)>;
  // Called for each row of result.matches in order; its failure ends the reading with it.
  using RowSink = std::function<AppResult<void>(ReplyRow& row)>;

  // `max_value_bytes` bounds one row or one other member value (a longer one fails with
  // "server reply is longer than {} bytes").
  ReplyReader(Source source, std::size_t max_value_bytes);

  // Called for each element of a string array in order: the element's text, or null for an
  // element that is not a string (read, checked and dropped). The text may be moved from; its
  // failure ends the reading with it.
  using StringSink = std::function<AppResult<void>(std::string* text)>;

  // A member of the result the caller has no use for (such as the per-file counts of a reply
  // that prints only names): read and checked like any other, but not kept in the value.
  void drop_result_member(std::string name) { dropped_.push_back(std::move(name)); }

  // Reads the reply line. Returns the reply without the rows: result.matches, when it is an
  // array, is left out of the value (`rows_seen` tells whether it was there).
  AppResult<nlohmann::json> read(const RowSink& on_row, bool* rows_seen = nullptr);

  // The same for a reply whose result holds an array of strings as `member` (a listing): its
  // elements go to `on_element` one at a time, and the array is left out of the value
  // (`seen` tells whether it was there).
  AppResult<nlohmann::json> read_strings(const std::string& member, const StringSink& on_element,
                                         bool* seen = nullptr);

 private:
  class Parser;
  Source source_;
  std::size_t max_value_bytes_;
  std::vector<std::string> dropped_;
};

}  // namespace zorvid::search
