// file_matches.h: the hits of one file's text (FileMatches::find) and the rows they produce
// with context (FileMatches::for_each). Used by the per-file search of the search client and
// by the index server, which searches several files at once, each with its own FileMatches
// and the shared, read-only SearchMatcher.
//
// A line is a run of bytes up to and including "\n", or the rest of the text after the last
// "\n"; its content excludes the "\n" and one "\r" before it. Offsets are byte offsets into
// the searched text. A FileMatches refers to the text and must not outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sys/app_error.h"
#include "matching/matching.h"

namespace zorvid::matching {

// The line starts of a text, built on first use and then kept. Not thread-safe while unbuilt.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text = {}) : text_(text) {}

  std::string_view text() const { return text_; }
  // 0, then p + 1 for every "\n" at p, except a last start equal to the text's length.
  const std::vector<std::uint64_t>& starts() const;
  std::uint64_t line_count() const { return starts().size(); }
  // The end of line i's content (before "\n" or "\r\n"); the text's length past the last line.
  std::uint64_t line_end(std::uint64_t i) const;
  // The line holding `offset`: the last start not above it; 0 when there are no lines.
  std::uint64_t line_of(std::uint64_t offset) const;

 private:
  std::string_view text_;
  mutable std::vector<std::uint64_t> starts_;
  mutable bool built_ = false;
};

// One hit line: its 0-based index and where its match spans lie in FileMatches::spans
// (relative to the line's start; none for an inverted hit). The spans of all hits share one
// array, so that a file of many hit lines costs no allocation per line.
struct LineHit {
  std::uint64_t line = 0;
  std::size_t first_span = 0;
  std::size_t span_count = 0;
  friend bool operator==(const LineHit&, const LineHit&) = default;
};

// One row for output: a match row or a context row. `text`, `spans` and `given_columns` are
// valid only during the call of the row function (they point into the searched text and the
// hits, or into what the walk owns), so that a line of millions of matches is not copied.
struct LineRow {
  enum class Kind { Match, Context };
  Kind kind = Kind::Match;
  std::span<const Span> spans;  // match rows: the matches within `text`
  // Match rows whose `text` is not the line (only-matching rows, rows with replacement): the
  // 1-based byte column of each match. Empty when the columns follow from the spans.
  std::span<const std::uint64_t> given_columns;
  std::vector<std::int64_t> column_shifts;  // match rows with replacement
  std::string_view text;
  std::uint64_t line_number = 0;  // 1-based
  std::uint64_t offset = 0;       // match rows: where `text` starts in the searched text
  std::uint64_t line_offset = 0;  // where the line starts
  std::int64_t offset_shift = 0;  // only-matching rows with replacement
  std::uint64_t term_len = 0;     // 2 for "\r\n", 1 for "\n" or a final "\r", else 0

  // Match rows: how many matches have a column, and the 1-based byte column of match i.
  std::size_t column_count() const {
    return given_columns.empty() ? spans.size() : given_columns.size();
  }
  std::uint64_t column(std::size_t i) const {
    return given_columns.empty() ? spans[i].start + 1 : given_columns[i];
  }
};

using RowFunction = std::function<AppResult<void>(const LineRow&)>;

class FileMatches {
 public:
  // The hits of `text` (line mode, inverted or multiline, as `options` say). The only errors
  // are the matcher's "regex match error: ..." texts; hits found so far are then discarded.
  static AppResult<FileMatches> find(std::string_view text, const SearchMatcher& matcher,
                                     const MatchOptions& options);

  // Hands the rows of the hits, with context or passthru lines, to `row` in ascending line
  // order. Returns the first error of `row` or of expanding a replacement; no row follows it.
  AppResult<void> for_each(const MatchOptions& options, const SearchMatcher& matcher,
                           const RowFunction& row) const;

  // The match spans of `hit`, one of `hits`.
  std::span<const Span> spans_of(const LineHit& hit) const {
    return std::span<const Span>(spans.data() + hit.first_span, hit.span_count);
  }

  std::vector<LineHit> hits;  // ascending by line, at most one per line
  std::vector<Span> spans;    // of every hit, in the order of the hits
  LineIndex lines;
  std::uint64_t match_count = 0;    // spans over all hits
  std::uint64_t matched_lines = 0;  // number of hits

 private:
  std::uint64_t hit_start(std::size_t k) const;

  std::vector<std::uint64_t> hit_starts_;  // the start offset of each hit's line
};

}  // namespace zorvid::matching
