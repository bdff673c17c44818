// The search never walks a buffer line by line unless it must. In line mode and inverted
// mode the matcher's scan expression (every assertion dropped, so it matches wherever the
// real expression can) runs over the whole buffer; only the lines its hits touch are located
// and tested with the real expression, and lines between hits are counted with a vectorised
// newline count. This yields exactly the hits of testing every line on its own, because a
// line whose content the real expression matches is always touched by a scan hit found from
// any earlier line start. When the scan hit is itself the real expression's first match on
// the line, the line is not searched a second time.
#include "matching/file_matches.h"

#include <algorithm>
#include <cstring>

#include "matching/literal_search.h"

namespace zorvid::matching {
namespace {

struct LineBounds {
  std::uint64_t content_end = 0;
  std::uint64_t next_start = 0;
};

LineBounds bounds_from(std::string_view text, std::uint64_t start) {
  const std::size_t size = text.size();
  LineBounds b;
  const void* nl = start < size ? std::memchr(text.data() + start, '\n', size - start) : nullptr;
  if (nl != nullptr) {
    const auto at = static_cast<std::uint64_t>(static_cast<const char*>(nl) - text.data());
    b.content_end = at;
    b.next_start = at + 1;
  } else {
    b.content_end = size;
    b.next_start = size;
  }
  if (b.content_end > start && text[b.content_end - 1] == '\r') --b.content_end;
  return b;
}

// The start of the line before the one starting at `start` (> 0).
std::uint64_t previous_line_start(std::string_view text, std::uint64_t start) {
  if (start < 2) return 0;
  const void* nl = memrchr(text.data(), '\n', start - 1);
  return nl == nullptr ? 0
                       : static_cast<std::uint64_t>(static_cast<const char*>(nl) - text.data()) + 1;
}

// Moves forward through a text's lines, numbering them without a table of line starts.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  std::uint64_t line() const { return line_; }
  std::uint64_t start() const { return start_; }
  bool at_end() const { return start_ >= text_.size(); }

  // Moves to the line holding `offset` (not before the current line); offsets at or past the
  // end belong to the last line.
  void seek(std::uint64_t offset) {
    if (!text_.empty() && offset >= text_.size()) offset = text_.size() - 1;
    if (offset <= start_) return;
    const std::size_t count = count_newlines(text_.data() + start_, offset - start_);
    if (count == 0) return;
    line_ += count;
    const void* nl = memrchr(text_.data() + start_, '\n', offset - start_);
    start_ = static_cast<std::uint64_t>(static_cast<const char*>(nl) - text_.data()) + 1;
  }

  void advance(std::uint64_t next_start) {
    ++line_;
    start_ = next_start;
  }

 private:
  std::string_view text_;
  std::uint64_t line_ = 0;
  std::uint64_t start_ = 0;
};

std::uint64_t last_touched(const Span& s) { return s.end > s.start ? s.end - 1 : s.start; }

// Collects hits; says when the file's search ends.
class HitCollector {
 public:
  HitCollector(FileMatches& out, std::vector<std::uint64_t>& starts, const MatchOptions& options)
      : out_(out), starts_(starts), options_(options) {}

  // Returns true when the search must stop.
  bool add(std::uint64_t line, std::uint64_t start, std::span<const Span> spans) {
    out_.hits.push_back(LineHit{line, out_.spans.size(), spans.size()});
    out_.spans.insert(out_.spans.end(), spans.begin(), spans.end());
    starts_.push_back(start);
    return options_.max_count && out_.hits.size() >= *options_.max_count;
  }
  bool nonmatch() const { return options_.stop_on_nonmatch && !out_.hits.empty(); }
  bool has_hits() const { return !out_.hits.empty(); }
  std::uint64_t last_line() const { return out_.hits.back().line; }

 private:
  FileMatches& out_;
  std::vector<std::uint64_t>& starts_;
  const MatchOptions& options_;
};

// The match spans of one line's content into `spans`: all of them with `detail`, else the
// first. `spans` is the caller's, kept from line to line.
AppResult<void> line_spans(const SearchMatcher& matcher, std::string_view content, bool detail,
                           std::vector<Span>& spans) {
  if (detail) {
    auto all = matcher.find_spans(content);
    if (!all) return unexpected(std::move(all).error());
    spans = std::move(*all);
    return {};
  }
  auto first = matcher.first_match(content);
  if (!first) return unexpected(std::move(first).error());
  spans.clear();
  if (*first) spans.push_back(**first);
  return {};
}

}  // namespace

const std::vector<std::uint64_t>& LineIndex::starts() const {
  if (!built_) {
    built_ = true;
    if (!text_.empty()) {
      starts_.reserve(count_newlines(text_.data(), text_.size()) + 1);
      starts_.push_back(0);
      const char* p = text_.data();
      const char* end = p + text_.size();
      while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        p = static_cast<const char*>(nl) + 1;
        if (p == end) break;
        starts_.push_back(static_cast<std::uint64_t>(p - text_.data()));
      }
    }
  }
  return starts_;
}

std::uint64_t LineIndex::line_end(std::uint64_t i) const {
  const std::vector<std::uint64_t>& s = starts();
  const std::uint64_t size = text_.size();
  const std::uint64_t start = i < s.size() ? s[i] : size;
  std::uint64_t end = i + 1 < s.size() ? s[i + 1] : size;
  if (end > start && text_[end - 1] == '\n') --end;
  if (end > start && text_[end - 1] == '\r') --end;
  return end;
}

std::uint64_t LineIndex::line_of(std::uint64_t offset) const {
  const std::vector<std::uint64_t>& s = starts();
  if (s.empty()) return 0;
  const auto it = std::upper_bound(s.begin(), s.end(), offset);
  return static_cast<std::uint64_t>(it - s.begin()) - 1;
}

std::uint64_t FileMatches::hit_start(std::size_t k) const {
  if (hit_starts_.size() == hits.size()) return hit_starts_[k];
  const std::vector<std::uint64_t>& s = lines.starts();
  return hits[k].line < s.size() ? s[hits[k].line] : lines.text().size();
}

namespace {

AppResult<void> find_inverted(std::string_view text, const SearchMatcher& matcher,
                              HitCollector& collect) {
  const bool scan = matcher.can_scan();
  const TextFacts facts = matcher.inspect(text);
  std::optional<ScanHit> hit;
  bool exhausted = false;
  LineCursor cursor(text);
  while (!cursor.at_end()) {
    const std::uint64_t start = cursor.start();
    const LineBounds b = bounds_from(text, start);
    bool touched = true;
    bool known_match = false;
    if (scan) {
      if (!exhausted && (!hit || last_touched(hit->span) < start)) {
        hit = matcher.scan(text, start, facts);
        exhausted = !hit;
      }
      touched = hit && hit->span.start < b.next_start;
      // An exact hit that starts and ends in this line's content is a match of the line.
      known_match =
          touched && hit->exact && hit->span.start >= start && hit->span.end <= b.content_end;
    }
    bool matched = known_match;
    if (touched && !known_match) {
      auto m = matcher.is_match(text.substr(start, b.content_end - start));
      if (!m) return unexpected(std::move(m).error());
      matched = *m;
    }
    if (!matched) {
      if (collect.add(cursor.line(), start, {})) return {};
    } else if (collect.nonmatch()) {
      return {};
    }
    cursor.advance(b.next_start);
  }
  return {};
}

AppResult<void> find_lines(std::string_view text, const SearchMatcher& matcher,
                           const MatchOptions& options, HitCollector& collect) {
  LineCursor cursor(text);
  std::vector<Span> spans;
  auto search_line = [&](std::uint64_t start, const LineBounds& b) -> AppResult<bool> {
    auto found =
        line_spans(matcher, text.substr(start, b.content_end - start), options.detail, spans);
    if (!found) return unexpected(std::move(found).error());
    if (!spans.empty()) return collect.add(cursor.line(), start, spans);
    return collect.nonmatch();
  };

  if (!matcher.can_scan()) {
    while (!cursor.at_end()) {
      const LineBounds b = bounds_from(text, cursor.start());
      auto stop = search_line(cursor.start(), b);
      if (!stop) return unexpected(std::move(stop).error());
      if (*stop) return {};
      cursor.advance(b.next_start);
    }
    return {};
  }

  const TextFacts facts = matcher.inspect(text);
  while (!cursor.at_end()) {
    const std::optional<ScanHit> hit = matcher.scan(text, cursor.start(), facts);
    if (!hit) return {};
    cursor.seek(hit->span.start);
    // Lines skipped by the scan do not match: with stop_on_nonmatch one of them ends it all.
    if (collect.has_hits() && cursor.line() > collect.last_line() + 1 && collect.nonmatch()) {
      return {};
    }
    const std::uint64_t last = last_touched(hit->span);
    bool first_line = true;
    do {
      const std::uint64_t start = cursor.start();
      const LineBounds b = bounds_from(text, start);
      AppResult<bool> stop = false;
      if (first_line && hit->exact && !options.detail && hit->span.end <= b.content_end) {
        // The scan hit is the line's first match; no second search of the line.
        const Span first{hit->span.start - start, hit->span.end - start};
        stop = collect.add(cursor.line(), start, std::span<const Span>(&first, 1));
      } else {
        stop = search_line(start, b);
      }
      if (!stop) return unexpected(std::move(stop).error());
      if (*stop) return {};
      first_line = false;
      cursor.advance(b.next_start);
    } while (!cursor.at_end() && cursor.start() <= last);
  }
  return {};
}

AppResult<void> find_multiline(std::string_view text, const SearchMatcher& matcher,
                               const MatchOptions& options, FileMatches& out,
                               std::vector<std::uint64_t>& starts) {
  const LineIndex& index = out.lines;
  const std::uint64_t line_total = index.line_count();
  if (line_total == 0) return {};  // no lines, no hits, not even for an empty match
  auto line_of = [&](std::uint64_t offset) {
    return std::min(index.line_of(offset), line_total - 1);
  };

  // Keep the spans of the first max_count line groups.
  std::vector<Span> kept;
  std::uint64_t groups = 0;
  std::uint64_t covered = 0;
  auto visited = matcher.visit_matches(text, [&](const Span& s) {
    const std::uint64_t first = line_of(s.start);
    const std::uint64_t last = s.end > s.start ? line_of(s.end - 1) : first;
    if (kept.empty() || first > covered) {
      if (options.max_count && groups >= *options.max_count) return false;
      ++groups;
      covered = last;
    } else {
      covered = std::max(covered, last);
    }
    kept.push_back(s);
    return true;
  });
  if (!visited) return unexpected(std::move(visited).error());

  if (options.vimgrep) {
    for (Span& s : kept) s.end = std::min(s.end, index.line_end(line_of(s.start)));
  }

  // Cut every span to the lines it covers; lines come out in ascending order.
  std::vector<Span> current;
  std::uint64_t current_line = 0;
  auto flush = [&]() {
    if (current.empty()) return;
    std::sort(current.begin(), current.end(), [](const Span& a, const Span& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::vector<Span> merged;
    for (const Span& s : current) {
      if (!merged.empty() && s.start <= merged.back().end) {
        merged.back().end = std::max(merged.back().end, s.end);
      } else {
        merged.push_back(s);
      }
    }
    out.hits.push_back(LineHit{current_line, out.spans.size(), merged.size()});
    out.spans.insert(out.spans.end(), merged.begin(), merged.end());
    starts.push_back(index.starts()[current_line]);
    current.clear();
  };
  for (const Span& s : kept) {
    const std::uint64_t first = line_of(s.start);
    const std::uint64_t last = s.end > s.start ? line_of(s.end - 1) : first;
    for (std::uint64_t line = first; line <= last; ++line) {
      if (line != current_line) flush();
      current_line = line;
      const std::uint64_t ls = index.starts()[line];
      const std::uint64_t le = index.line_end(line);
      current.push_back(Span{std::clamp(s.start, ls, le) - ls, std::clamp(s.end, ls, le) - ls});
    }
  }
  flush();
  return {};
}

}  // namespace

AppResult<FileMatches> FileMatches::find(std::string_view text, const SearchMatcher& matcher,
                                         const MatchOptions& options) {
  FileMatches out;
  out.lines = LineIndex(text);
  if (options.max_count && *options.max_count == 0) return out;
  HitCollector collect(out, out.hit_starts_, options);
  AppResult<void> done;
  if (options.invert_match) {
    done = find_inverted(text, matcher, collect);
  } else if (options.multiline) {
    done = find_multiline(text, matcher, options, out, out.hit_starts_);
  } else {
    done = find_lines(text, matcher, options, collect);
  }
  if (!done) return unexpected(std::move(done).error());
  out.matched_lines = out.hits.size();
  out.match_count = out.spans.size();
  return out;
}

namespace {

// Produces the rows of one file in line order.
class RowWalk {
 public:
  RowWalk(const FileMatches& matches, const MatchOptions& options, const SearchMatcher& matcher,
          const RowFunction& row)
      : matches_(matches),
        text_(matches.lines.text()),
        options_(options),
        matcher_(matcher),
        row_(row) {}

  AppResult<void> context_row(std::uint64_t line, std::uint64_t start, const LineBounds& b) {
    LineRow& r = reset(LineRow::Kind::Context);
    r.text = text_.substr(start, b.content_end - start);
    r.line_number = line + 1;
    r.line_offset = start;
    r.term_len = b.next_start - b.content_end;
    return row_(r);
  }

  AppResult<void> match_rows(const LineHit& hit, std::uint64_t start, const LineBounds& b) {
    const std::string_view content = text_.substr(start, b.content_end - start);
    const std::uint64_t term = b.next_start - b.content_end;
    const std::span<const Span> spans = matches_.spans_of(hit);
    if (options_.only_matching && !spans.empty()) {
      if (!options_.replace) {
        for (const Span& s : spans) {
          LineRow& r = match_row(hit.line, start);
          r.text = content.substr(s.start, s.end - s.start);
          give(r, s.start + 1, Span{0, s.end - s.start});
          r.offset = start + s.start;
          if (auto done = row_(r); !done) return done;
        }
        return {};
      }
      auto expanded = matcher_.expansions(content, *options_.replace);
      if (!expanded) return unexpected(std::move(expanded).error());
      std::int64_t shift = 0;
      for (const Expansion& e : *expanded) {
        LineRow& r = match_row(hit.line, start);
        r.text = e.text;
        give(r, e.start + 1, Span{0, e.text.size()});
        r.column_shifts.push_back(shift);
        r.offset = start + e.start;
        r.offset_shift = shift;
        if (auto done = row_(r); !done) return done;
        shift +=
            static_cast<std::int64_t>(e.text.size()) - static_cast<std::int64_t>(e.end - e.start);
      }
      return {};
    }
    LineRow& r = match_row(hit.line, start);
    r.term_len = term;
    if (options_.replace && !spans.empty()) {
      auto replaced = matcher_.replace_all(content, *options_.replace);
      if (!replaced) return unexpected(std::move(replaced).error());
      replaced_ = std::move(replaced->text);
      r.text = replaced_;
      spans_ = std::move(replaced->spans);
      r.spans = spans_;
      for (const Span& s : spans) columns_.push_back(s.start + 1);
      r.given_columns = columns_;
      for (std::size_t k = 0; k < spans.size(); ++k) {
        r.column_shifts.push_back(k < r.spans.size()
                                      ? static_cast<std::int64_t>(r.spans[k].start) -
                                            static_cast<std::int64_t>(spans[k].start)
                                      : 0);
      }
    } else {
      // The line itself with the hit's spans: its columns follow from them.
      r.text = content;
      r.spans = spans;
    }
    return row_(r);
  }

 private:
  LineRow& reset(LineRow::Kind kind) {
    row_buffer_.kind = kind;
    row_buffer_.spans = {};
    row_buffer_.given_columns = {};
    spans_.clear();
    columns_.clear();
    row_buffer_.column_shifts.clear();
    row_buffer_.text = {};
    row_buffer_.line_number = 0;
    row_buffer_.offset = 0;
    row_buffer_.line_offset = 0;
    row_buffer_.offset_shift = 0;
    row_buffer_.term_len = 0;
    return row_buffer_;
  }

  // A row of one match that is not where its span says: its column and span, kept by the walk.
  void give(LineRow& r, std::uint64_t column, Span span) {
    columns_.push_back(column);
    spans_.push_back(span);
    r.given_columns = columns_;
    r.spans = spans_;
  }

  LineRow& match_row(std::uint64_t line, std::uint64_t start) {
    LineRow& r = reset(LineRow::Kind::Match);
    r.line_number = line + 1;
    r.offset = start;
    r.line_offset = start;
    return r;
  }

  const FileMatches& matches_;
  std::string_view text_;
  const MatchOptions& options_;
  const SearchMatcher& matcher_;
  const RowFunction& row_;
  LineRow row_buffer_;
  std::string replaced_;
  // What the row's spans and given columns point at when they are not the hit's own.
  std::vector<Span> spans_;
  std::vector<std::uint64_t> columns_;
};

}  // namespace

AppResult<void> FileMatches::for_each(const MatchOptions& options, const SearchMatcher& matcher,
                                      const RowFunction& row) const {
  const std::string_view text = lines.text();
  RowWalk walk(*this, options, matcher, row);

  if (options.passthru) {
    std::size_t k = 0;
    LineCursor cursor(text);
    while (!cursor.at_end()) {
      const LineBounds b = bounds_from(text, cursor.start());
      while (k < hits.size() && hits[k].line < cursor.line()) ++k;
      auto done = (k < hits.size() && hits[k].line == cursor.line())
                      ? walk.match_rows(hits[k], cursor.start(), b)
                      : walk.context_row(cursor.line(), cursor.start(), b);
      if (!done) return done;
      cursor.advance(b.next_start);
    }
    return {};
  }

  if (options.before_context == 0 && options.after_context == 0) {
    for (std::size_t k = 0; k < hits.size(); ++k) {
      const std::uint64_t start = hit_start(k);
      if (start >= text.size() && !text.empty()) continue;  // a hit past the last line
      if (auto done = walk.match_rows(hits[k], start, bounds_from(text, start)); !done) return done;
    }
    return {};
  }

  // Windows around the hits, merged; `next_line`/`next_start` is the first line not yet walked.
  bool walked_any = false;
  std::uint64_t next_line = 0;
  std::uint64_t next_start = 0;
  std::size_t k = 0;
  while (k < hits.size()) {
    const std::uint64_t q = hits[k].line;
    if (walked_any && q < next_line) {
      ++k;
      continue;
    }
    const std::uint64_t first = q >= options.before_context ? q - options.before_context : 0;
    std::uint64_t line = 0;
    std::uint64_t start = 0;
    if (walked_any && first <= next_line) {
      line = next_line;
      start = next_start;
    } else {
      line = q;
      start = hit_start(k);
      while (line > first) {
        start = previous_line_start(text, start);
        --line;
      }
    }
    std::uint64_t last =
        q > UINT64_MAX - options.after_context ? UINT64_MAX : q + options.after_context;
    std::size_t j = k;
    while (start < text.size() && line <= last) {
      const LineBounds b = bounds_from(text, start);
      while (j < hits.size() && hits[j].line < line) ++j;
      AppResult<void> done;
      if (j < hits.size() && hits[j].line == line) {
        done = walk.match_rows(hits[j], start, b);
        last = std::max(last, line > UINT64_MAX - options.after_context
                                  ? UINT64_MAX
                                  : line + options.after_context);
      } else {
        done = walk.context_row(line, start, b);
      }
      if (!done) return done;
      ++line;
      start = b.next_start;
    }
    walked_any = true;
    next_line = line;
    next_start = start;
    k = j;
  }
  return {};
}

}  // namespace zorvid::matching
