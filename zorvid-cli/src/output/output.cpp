// Every mode writes its pieces straight into one 8192-byte buffer (no line is assembled in a
// string first, apart from JSON records, whose length feeds the statistics). The displayed
// form of the last path is cached, since the rows of one file follow each other. The buffer
// behaves like a classic buffered writer: a piece that does not fit pushes the buffer out, and
// a piece as large as the buffer goes out directly.
#include "output/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

#include "text/encoding.h"

namespace zorvid::output {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kLineNumberColor = "\x1b[32m";
constexpr std::string_view kMatchColor = "\x1b[1;31m";
constexpr std::string_view kPathColor = "\x1b[35m";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The largest character boundary not above i (i clamped to the text).
std::size_t floor_char_boundary(std::string_view text, std::uint64_t i) {
  if (i >= text.size()) return text.size();
  // In the bytes 61 C3 A9, i = 2 lands on the continuation byte A9 and steps back to 1, the lead
  // byte.
  auto pos = static_cast<std::size_t>(i);
  while (pos > 0 && is_continuation(text[pos])) --pos;
  return pos;
}

// Trims `text` when `trim` is set and moves the spans into `out`; returns the printed text
// and sets `spans` to the spans that apply to it.
std::string_view trim_into(bool trim, std::string_view text, std::span<const Span>& spans,
                           std::vector<Span>& out) {
  if (!trim) return text;
  const std::string_view rest = zorvid_core::trim_unicode_space(text);
  const auto front = static_cast<std::uint64_t>(rest.data() - text.data());
  const std::uint64_t n = rest.size();
  out.clear();
  for (const Span& s : spans) {
    // Shifts by the bytes cut in front and clamps to the new length. For "  foo " (front 2, n 3)
    // the span 1..4 becomes 0..2, while 5..6 becomes 3..3 and is dropped.
    const std::uint64_t start = s.start > front ? s.start - front : 0;
    const std::uint64_t end = std::min<std::uint64_t>(s.end > front ? s.end - front : 0, n);
    if (start < end) out.push_back({start, end});
  }
  // From here the caller's spans view `out`, so they hold only until `out` is next changed or
  // destroyed.
  spans = out;
  return rest;
}

// The part that "match" and "context" records share: `record` from its start up to the
// submatches array, opened.
void begin_json_line_record(std::string& record, std::uint64_t absolute_offset,
                            std::uint64_t line_number, std::string_view text,
                            std::string_view path_text) {
  record.assign("{\"data\":{\"absolute_offset\":");
  append_uint(record, absolute_offset);
  record += ",\"line_number\":";
  append_uint(record, line_number);
  record += ",\"lines\":{\"text\":\"";
  append_json_string_body(record, text);
  // The text comes without its terminator, so the record ends every line with \n, whatever the
  // file used.
  record += "\\n\"},\"path\":{\"text\":\"";
  append_json_string_body(record, path_text);
  record += "\"},\"submatches\":[";
}

// A wrapped sum would make a huge length or line number look small; the callers compare the
// result, so sticking at the maximum keeps the comparison right.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

int FdSink::write(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // An interrupted call has written nothing, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

WriterIo standard_io() {
  WriterIo io;
  io.out = std::make_unique<FdSink>(STDOUT_FILENO);
  io.out_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  io.err = std::make_unique<FdSink>(STDERR_FILENO);
  io.now = [] { return Clock::now(); };
  return io;
}

Trimmed trim_adjust(std::string_view text, std::span<const Span> spans) {
  std::vector<Span> out;
  std::span<const Span> view = spans;
  const std::string_view trimmed = trim_into(true, text, view, out);
  // The text is still a view into the caller's bytes; only the spans are owned by the result.
  return {trimmed, std::move(out)};
}

std::string format_millis(double millis) {
  char text[64];
  const int len = std::snprintf(text, sizeof text, "%.1f", millis);
  return std::string(text, static_cast<std::size_t>(std::max(len, 0)));
}

OutputWriter::OutputWriter(OutputConfig config) : OutputWriter(std::move(config), standard_io()) {}

OutputWriter::OutputWriter(OutputConfig config, WriterIo io)
    : config_(std::move(config)), io_(std::move(io)), buffer_(new char[kBufferSize]) {
  // The clock must be callable before the end of this constructor, which already reads it for
  // created_.
  if (!io_.now) io_.now = [] { return Clock::now(); };
  color_on_ = config_.color == ColorChoice::Always ||
              (config_.color == ColorChoice::Auto && io_.out_is_terminal);
  // Auto leaves headings off for Vimgrep even on a terminal, as its rows carry the path
  // themselves.
  heading_on_ = config_.heading == HeadingChoice::Always ||
                (config_.heading == HeadingChoice::Auto && io_.out_is_terminal &&
                 config_.mode != OutputMode::Vimgrep);
  created_ = io_.now();
}

OutputWriter::OutputWriter(OutputWriter&&) noexcept = default;

OutputWriter::~OutputWriter() {
  // A moved-from writer has lost its buffer and sink but keeps its used_ count, so without this
  // test it would flush through null pointers.
  if (buffer_ && io_.out) flush_buffer();
}

void OutputWriter::set_path_display(PathDisplay display) {
  config_.path_display = std::move(display);
  // The cached text was made with the old display, and the same path would otherwise go on showing
  // it.
  display_cached_ = false;
}

bool OutputWriter::broken_pipe() const { return failed_errno_ == EPIPE; }

bool OutputWriter::rows_stand_alone() const {
  return config_.mode != OutputMode::Json && !heading_on_ && !config_.context &&
         !config_.line_buffered;
}

OutputConfig OutputWriter::settled_config() const {
  OutputConfig settled = config_;
  settled.color = color_on_ ? ColorChoice::Always : ColorChoice::Never;
  settled.heading = heading_on_ ? HeadingChoice::Always : HeadingChoice::Never;
  return settled;
}

AppResult<void> OutputWriter::write_rendered(std::string_view bytes) {
  // Leaves the heading and last-line state untouched; rows that meet rows_stand_alone() never
  // depend on it.
  put(bytes);
  return status();
}

// ---- buffer -------------------------------------------------------------------------------

void OutputWriter::put_slow(std::string_view bytes) {
  // The buffered bytes must leave first to keep the order. With 8000 bytes held, a 300-byte piece
  // exceeds the 192 left: the 8000 go out and the 300 start the buffer anew.
  flush_buffer();
  if (failed_errno_ != 0) return;
  if (bytes.size() >= kBufferSize) {
    failed_errno_ = io_.out->write(bytes);
    return;
  }
  bytes.copy(buffer_.get(), bytes.size());
  used_ = bytes.size();
}

void OutputWriter::put_uint(std::uint64_t value) {
  // The largest 64-bit value has exactly 20 digits, so the conversion cannot run out of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void OutputWriter::flush_buffer() {
  // The count is cleared before the write, so the buffer is empty again even when the write fails
  // or is skipped.
  const std::size_t used = used_;
  used_ = 0;
  // After a failure the output is lost anyway; later pieces are dropped, not retried.
  if (used == 0 || failed_errno_ != 0) return;
  failed_errno_ = io_.out->write(std::string_view(buffer_.get(), used));
}

AppResult<void> OutputWriter::status() const {
  // Success means only that no write has failed so far; bytes still in the buffer may fail at a
  // later call.
  if (failed_errno_ != 0) return unexpected(AppError::os(failed_errno_));
  return {};
}

AppResult<void> OutputWriter::end_line() {
  if (config_.line_buffered) flush_buffer();
  return status();
}

// ---- paths and prefixes -------------------------------------------------------------------

std::string shown_path(const OutputConfig& config, std::string_view path) {
  std::string shown;
  switch (config.path_display.kind) {
    case PathDisplay::Kind::AsIs:
      shown.assign(path);
      break;
    case PathDisplay::Kind::Prefix:
      shown.reserve(config.path_display.text.size() + path.size());
      shown.append(config.path_display.text).append(path);
      break;
    case PathDisplay::Kind::Fixed:
      shown = config.path_display.text;
      break;
  }
  // The replacement works on the finished form, so separators in a prefix or fixed text change
  // too. With "::", "src/a" is shown as "src::a".
  if (!config.path_separator) return shown;
  std::string separated;
  for (char c : shown) {
    if (c == '/' || c == '\\') {
      separated += *config.path_separator;
    } else {
      separated += c;
    }
  }
  return separated;
}

// The returned reference points into the cache and its text changes at the next call with another
// path.
const std::string& OutputWriter::display_path(std::string_view path) {
  if (display_cached_ && display_raw_ == path) return display_text_;
  display_raw_.assign(path);
  display_cached_ = true;
  display_text_ = shown_path(config_, path);
  return display_text_;
}

void OutputWriter::put_field_prefix(std::string_view path, std::uint64_t line_number,
                                    const std::uint64_t* column, std::uint64_t byte_offset,
                                    bool is_match) {
  const std::string& sep =
      is_match ? config_.field_match_separator : config_.field_context_separator;
  if (!heading_on_ && !config_.no_filename) {
    put(display_path(path));
    put(sep);
  }
  if (!config_.no_line_number) {
    if (color_on_) put(kLineNumberColor);
    put_uint(line_number);
    if (color_on_) put(kReset);
    put(sep);
  }
  if (is_match && config_.column) {
    // A match row that came without columns is shown at column 1.
    put_uint(column != nullptr ? *column : 1);
    put(sep);
  }
  if (config_.byte_offset) {
    put_uint(byte_offset);
    put(sep);
  }
}

void OutputWriter::ensure_heading(std::string_view path) {
  // Only the latest heading is remembered, so rows of one file must arrive together; a path that
  // returns after another file gets a new heading.
  if (!heading_on_ || (heading_file_ && *heading_file_ == path)) return;
  // The blank line separates files, so the first heading goes without it.
  if (heading_file_) put("\n");
  if (color_on_) put(kPathColor);
  put(display_path(path));
  if (color_on_) put(kReset);
  put("\n");
  heading_file_.emplace(path);
  has_last_line_ = false;
}

void OutputWriter::put_highlighted(std::string_view text, std::span<const Span> spans) {
  if (!color_on_ || spans.empty()) {
    put(text);
    return;
  }
  std::size_t copied = 0;
  for (const Span& span : spans) {
    // Both ends move down to character boundaries, so a colour code never splits a UTF-8
    // character, and ends beyond the text are clamped to it.
    std::size_t start = floor_char_boundary(text, span.start);
    const std::size_t end = floor_char_boundary(text, span.end);
    // Overlapping spans continue where the last one ended, so no byte is printed twice. In
    // "abcdef", spans 1..3 and 2..5 colour "bc" and then "de".
    start = std::max(start, copied);
    // Empty or already covered spans print nothing; the text around them goes out with a later
    // piece.
    if (end <= start) continue;
    put(text.substr(copied, start - copied));
    put(kMatchColor);
    put(text.substr(start, end - start));
    put(kReset);
    copied = end;
  }
  put(text.substr(copied));
}

bool OutputWriter::is_long_line(std::string_view text, std::uint64_t term) const {
  // The terminator counts towards the limit: with a limit of 80, 79 bytes and a one-byte newline
  // still fit, but with a two-byte terminator they do not. Without a limit no line is long.
  return config_.max_columns && saturating_add(text.size(), term) > *config_.max_columns;
}

void OutputWriter::put_long_line(std::string_view text, std::string_view omitted) {
  if (config_.max_columns_preview) {
    // Reads max_columns without a test, so call this only after is_long_line() has returned true.
    const std::size_t cut = floor_char_boundary(text, *config_.max_columns);
    put(text.substr(0, cut));
    put(" [... omitted end of long line]");
  } else {
    put(omitted);
  }
}

void OutputWriter::remember_line(std::string_view path, std::uint64_t line_number) {
  if (!has_last_line_ || last_path_ != path) last_path_.assign(path);
  has_last_line_ = true;
  last_line_ = line_number;
}

// ---- text modes ---------------------------------------------------------------------------

AppResult<void> OutputWriter::write_file(std::string_view path) {
  put(display_path(path));
  // The explicit length is needed because a view made from the bare literal would stop at the NUL
  // and be empty.
  put(config_.null ? std::string_view("\0", 1) : std::string_view("\n"));
  return end_line();
}

AppResult<void> OutputWriter::write_count(std::string_view path, std::uint64_t count) {
  if (!config_.no_filename) {
    put(display_path(path));
    put(config_.field_match_separator);
  }
  put_uint(count);
  put("\n");
  return end_line();
}

AppResult<void> OutputWriter::write_match(const Match& row) {
  std::span<const Span> spans = row.spans;
  // Trimming moves only the text and spans; the row's columns and byte offset are printed as they
  // came.
  const std::string_view text = trim_into(config_.trim, row.text, spans, trimmed_spans_);
  switch (config_.mode) {
    case OutputMode::Json:
      write_json_match(text, spans, row);
      break;
    case OutputMode::FilesWithMatches:
    // These modes print nothing for a match row, but the row is still remembered below.
    case OutputMode::Count:
      break;
    case OutputMode::Vimgrep: {
      const std::string& path = display_path(row.path);
      // Needs a name of its own because the fallback span below points at it throughout the loop.
      const std::uint64_t one = 1;
      const std::span<const std::uint64_t> columns =
          row.columns.empty() ? std::span<const std::uint64_t>(&one, 1) : row.columns;
      for (const std::uint64_t column : columns) {
        put(path);
        put(":");
        put_uint(row.line_number);
        put(":");
        put_uint(column);
        put(":");
        put_highlighted(text, spans);
        put("\n");
      }
      break;
    }
    case OutputMode::Lines: {
      // Comes before the prefix, which leaves the path out when headings are on.
      if (!config_.no_filename) ensure_heading(row.path);
      const std::uint64_t* first_column = row.columns.empty() ? nullptr : &row.columns.front();
      put_field_prefix(row.path, row.line_number, first_column, row.absolute_offset, true);
      if (is_long_line(text, row.term)) {
        put_long_line(text, "[Omitted long matching line]");
      } else {
        put_highlighted(text, spans);
      }
      put("\n");
      break;
    }
  }
  remember_line(row.path, row.line_number);
  return end_line();
}

AppResult<void> OutputWriter::write_context_line(const ContextLine& row) {
  // Context rows have no matches; the empty span list only satisfies trim_into.
  std::span<const Span> no_spans;
  const std::string_view text = trim_into(config_.trim, row.text, no_spans, trimmed_spans_);
  if (config_.mode == OutputMode::Json) {
    write_json_context(text, row);
  } else {
    if (!config_.no_filename) ensure_heading(row.path);
    put_field_prefix(row.path, row.line_number, nullptr, row.absolute_offset, false);
    if (is_long_line(text, row.term)) {
      put_long_line(text, "[Omitted long context line]");
    } else {
      put(text);
    }
    put("\n");
  }
  remember_line(row.path, row.line_number);
  return end_line();
}

AppResult<void> OutputWriter::write_context_separator(std::string_view path,
                                                      std::uint64_t line_number) {
  if (config_.mode == OutputMode::Json || !config_.context || !config_.context_separator ||
      !has_last_line_) {
    return status();
  }
  const bool gap = last_path_ == path ? saturating_add(last_line_, 1) < line_number : !heading_on_;
  if (gap) {
    put(*config_.context_separator);
    put("\n");
  }
  return status();
}

AppResult<void> OutputWriter::write_binary_note(std::string_view path, std::uint64_t offset) {
  if (config_.mode == OutputMode::Json) {
    // Opens the record even for a file without rows, so that an "end" record exists to carry the
    // offset. It must come before the assignment, because closing a previous file clears
    // json_binary_offset_.
    ensure_json_begin(path);
    json_binary_offset_ = offset;
    return status();
  }
  if (!config_.no_filename) {
    put(display_path(path));
    put(": ");
  }
  // Prints a backslash and a zero as two visible characters, not a NUL byte.
  put("binary file matches (found \"\\0\" byte around offset ");
  put_uint(offset);
  put(")\n");
  return status();
}

// ---- JSON mode ----------------------------------------------------------------------------

void OutputWriter::ensure_json_begin(std::string_view path) {
  if (json_open_ && json_path_ == path) return;
  // The previous file's "end" record still needs the old json_display_, so it is written before
  // the next line replaces it.
  finish_json_file();
  json_display_ = display_path(path);
  record_.assign("{\"data\":{\"path\":{\"text\":\"");
  append_json_string_body(record_, json_display_);
  record_ += "\"}},\"type\":\"begin\"}\n";
  put(record_);
  file_stats_.searches = 1;
  // The size is read once, here, so the counter must hold this file's value before its first row
  // or note is written.
  file_stats_.bytes_searched = counters_.file_bytes;
  file_stats_.bytes_printed += record_.size();
  json_open_ = true;
  json_path_.assign(path);
  json_file_start_ = io_.now();
  has_last_line_ = false;
  json_last_matched_line_.reset();
}

void OutputWriter::finish_json_file() {
  if (!json_open_) return;
  json_open_ = false;
  if (file_stats_.matched_lines != 0) file_stats_.searches_with_match = 1;
  record_.assign("{\"data\":{\"binary_offset\":");
  if (json_binary_offset_) {
    append_uint(record_, *json_binary_offset_);
  } else {
    record_ += "null";
  }
  // Cleared so that the next file does not inherit this offset.
  json_binary_offset_.reset();
  record_ += ",\"path\":{\"text\":\"";
  append_json_string_body(record_, json_display_);
  record_ += "\"},\"stats\":";
  append_stats_json(record_, file_stats_, io_.now() - json_file_start_);
  record_ += "},\"type\":\"end\"}\n";
  put(record_);
  // The stats inside the "end" record cannot include that record's own length; it is added
  // afterwards and shows only in the run's totals.
  file_stats_.bytes_printed += record_.size();
  total_stats_ += file_stats_;
  file_stats_ = Stats{};
  json_last_matched_line_.reset();
}

void OutputWriter::write_json_match(std::string_view text, std::span<const Span> spans,
                                    const Match& row) {
  // Must run first: it may build "end" and "begin" records in the shared record_ and sets the
  // json_display_ used next.
  ensure_json_begin(row.path);
  begin_json_line_record(record_, row.absolute_offset, row.line_number, text, json_display_);
  bool first = true;
  for (const Span& span : spans) {
    if (!first) record_ += ',';
    first = false;
    // Spans from a server reply are not trusted to lie inside the text.
    const std::size_t start =
        static_cast<std::size_t>(std::min<std::uint64_t>(span.start, text.size()));
    // The start is already at most the text size, as std::clamp requires of its lower bound. In a
    // ten-byte text, 8..15 yields the last two bytes and 7..3 an empty match.
    const std::size_t end =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(span.end, start, text.size()));
    record_ += "{\"end\":";
    append_uint(record_, span.end);
    record_ += ",\"match\":{\"text\":\"";
    append_json_string_body(record_, text.substr(start, end - start));
    record_ += "\"},\"start\":";
    append_uint(record_, span.start);
    record_ += '}';
  }
  record_ += "]},\"type\":\"match\"}\n";
  // Several rows for one line count as one matched line, provided they follow each other, since
  // only the latest number is kept.
  if (json_last_matched_line_ != row.line_number) {
    ++file_stats_.matched_lines;
    json_last_matched_line_ = row.line_number;
  }
  file_stats_.matches += spans.size();
  put(record_);
  file_stats_.bytes_printed += record_.size();
}

void OutputWriter::write_json_context(std::string_view text, const ContextLine& row) {
  ensure_json_begin(row.path);
  begin_json_line_record(record_, row.absolute_offset, row.line_number, text, json_display_);
  record_ += "]},\"type\":\"context\"}\n";
  put(record_);
  file_stats_.bytes_printed += record_.size();
}

// ---- flushing -----------------------------------------------------------------------------

AppResult<void> OutputWriter::flush() {
  // A later row for the same path therefore opens a new "begin" record.
  if (config_.mode == OutputMode::Json) finish_json_file();
  flush_buffer();
  return status();
}

AppResult<void> OutputWriter::finish() {
  if (!finished_ && config_.mode == OutputMode::Json) {
    finish_json_file();
    // Replaces the sums over file records with the run's counters, because a file that printed
    // nothing opened no record and is missing from those sums.
    total_stats_.searches = counters_.searches;
    total_stats_.bytes_searched = counters_.bytes_searched;
    const auto elapsed = io_.now() - created_;
    // The clock can be substituted, and a negative interval would turn into a huge unsigned
    // number.
    const auto nanos = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), 0);
    const auto total = static_cast<std::uint64_t>(nanos);
    record_.assign("{\"data\":{\"elapsed_total\":");
    // Splits into whole seconds and the remainder: 1500000000 ns becomes 1 and 500000000.
    append_duration_json(record_, total / 1000000000u,
                         static_cast<std::uint32_t>(total % 1000000000u));
    record_ += ",\"stats\":";
    append_stats_json(record_, total_stats_, std::chrono::nanoseconds(nanos));
    record_ += "},\"type\":\"summary\"}\n";
    put(record_);
  }
  finished_ = true;
  flush_buffer();
  return status();
}

AppResult<void> OutputWriter::flush_before_stats() {
  auto flushed = flush();
  // Only a closed pipe is forgiven; failed_errno_ stays set, so broken_pipe() still reports it.
  if (!flushed && failed_errno_ == EPIPE) return {};
  return flushed;
}

AppResult<void> OutputWriter::write_stats_line(std::string_view line) {
  auto flushed = flush_before_stats();
  if (!flushed) return flushed;
  std::string text;
  text.reserve(line.size() + 1);
  // The line and its newline are joined first so that they reach the sink in a single call.
  text.append(line).push_back('\n');
  if (io_.err) static_cast<void>(io_.err->write(text));
  return {};
}

AppResult<void> flush_before_stats(OutputWriter& writer) { return writer.flush_before_stats(); }

}  // namespace zorvid::output
