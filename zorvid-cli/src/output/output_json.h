// output_json.h: the text pieces of the search mode's JSON lines: JSON string escaping of
// arbitrary bytes, the per-file and total statistics record and the JSON form of durations.
// The output writer builds every record from these; they write compact JSON directly into a
// string (no document tree per row) because a search may print millions of records.
// Pure functions over caller-owned strings: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvid::output {

// The counters of one file's JSON records, or their sums over a run.
struct Stats {
  std::uint64_t searches = 0;             // files searched
  std::uint64_t searches_with_match = 0;  // files with at least one matching line
  std::uint64_t bytes_searched = 0;       // bytes of the searched files
  std::uint64_t bytes_printed = 0;        // bytes of JSON records written
  std::uint64_t matched_lines = 0;        // distinct matching lines
  std::uint64_t matches = 0;              // submatches

  Stats& operator+=(const Stats& other);
  friend bool operator==(const Stats&, const Stats&) = default;
};

// Appends `bytes` as the inside of a JSON string (no quotes). JSON text must be Unicode, and
// paths and texts may hold any bytes: each maximal invalid UTF-8 subsequence becomes one
// U+FFFD, so every record stays parseable. Control characters use the short escapes
// (\b \f \n \r \t) or \u00XX; everything else valid is copied unchanged.
void append_json_string_body(std::string& out, std::string_view bytes);

// Appends the decimal digits of `value`.
void append_uint(std::string& out, std::uint64_t value);

// {"human":"1.000000s","nanos":5,"secs":1}: "human" is secs + nanos / 10^9 with exactly six
// decimals, rounded like the binary double it is.
void append_duration_json(std::string& out, std::uint64_t secs, std::uint32_t nanos);

// {"bytes_printed":…,"bytes_searched":…,"elapsed":DURATION,"matched_lines":…,"matches":…,
// "searches":…,"searches_with_match":…}; a negative elapsed time counts as zero.
void append_stats_json(std::string& out, const Stats& stats, std::chrono::nanoseconds elapsed);

// ---------------------------------------------------------------------------------------------
// For this module's tests only: conveniences over the functions above and inner steps the
// program does not call on its own.

// append_json_string_body with the surrounding double quotes.
void append_json_string(std::string& out, std::string_view bytes);
// append_duration_json and append_stats_json into a new string.
std::string duration_json(std::uint64_t secs, std::uint32_t nanos);
std::string stats_to_json(const Stats& stats, std::chrono::nanoseconds elapsed);

}  // namespace zorvid::output
