// output.h: all result printing of the search mode. The command line creates one OutputWriter
// per run and hands it by exclusive reference to every search of the run (local index search,
// scan, per-file search, server client, --files listing). Producers hand it finished rows,
// file names, counts and binary notes; the writer decides the exact bytes for the configured
// mode (plain lines, headings, vim quickfix lines, file lists, counts or JSON lines) and sends
// them through one 8192-byte buffer to standard output.
//
// Paths and texts are raw bytes and are printed as bytes; only JSON lines repair invalid UTF-8.
// A failed write is returned by the operation that meets it and by every later one (nothing is
// retried). A closed pipe is reported as "Broken pipe (os error 32)" and also flagged by
// broken_pipe(), so that the top level can end the run quietly; the program must ignore
// SIGPIPE for the write to fail instead of killing the process.
//
// Not thread-safe: one thread at a time uses a writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/span.h"
#include "sys/app_error.h"
#include "output/output_json.h"

namespace zorvid::output {

// One match within a row's text, as byte positions [start, end).
using zorvid_core::Span;

// One printed matching row. The views are borrowed for the duration of the call only.
struct Match {
  std::string_view path;                   // as the producer chose it, before display
  std::string_view text;                   // the line without terminator (or the matched part)
  std::span<const std::uint64_t> columns;  // 1-based byte columns of the matches; may be empty
  std::span<const Span> spans;             // the matches within `text`, in order
  std::uint64_t line_number = 0;           // 1-based
  std::uint64_t absolute_offset = 0;       // byte offset of `text` in the file
  std::uint64_t term = 0;                  // length of the line terminator (0, 1 or 2)
};

// One printed context row; fields as in Match.
struct ContextLine {
  std::string_view path;
  std::string_view text;
  std::uint64_t line_number = 0;
  std::uint64_t absolute_offset = 0;
  std::uint64_t term = 0;
};

enum class OutputMode { Lines, Json, Vimgrep, FilesWithMatches, Count };
enum class ColorChoice { Auto, Always, Never };
enum class HeadingChoice { Never, Always, Auto };

// How a path handed to the writer becomes the displayed path.
struct PathDisplay {
  enum class Kind {
    AsIs,    // the path as handed in
    Prefix,  // text followed by the path
    Fixed,   // text, whatever the path
  };
  Kind kind = Kind::AsIs;
  std::string text;

  static PathDisplay as_is() { return {}; }
  static PathDisplay prefix(std::string text) { return {Kind::Prefix, std::move(text)}; }
  static PathDisplay fixed(std::string text) { return {Kind::Fixed, std::move(text)}; }
  friend bool operator==(const PathDisplay&, const PathDisplay&) = default;
};

// The writer's settings, copied into it at creation. Field names follow the options that set
// them; the defaults are those of a search without options.
struct OutputConfig {
  std::optional<std::uint64_t> max_columns;  // longer lines are shortened or omitted
  PathDisplay path_display;
  std::string field_match_separator = ":";
  std::string field_context_separator = "-";
  std::optional<std::string> context_separator = std::string("--");  // absent: no separator
  std::optional<std::string> path_separator;  // replaces every "/" and "\" of displayed paths
  bool null = false;                          // file lists end names with NUL instead of newline
  bool trim = false;            // strip leading and trailing white space of printed lines
  bool no_filename = false;     // no path in prefixes, headings, counts and binary notes
  bool no_line_number = false;  // no line-number field
  bool context = false;         // context lines were requested (separators are due)
  bool column = false;          // column field on matching lines
  bool byte_offset = false;     // byte-offset field
  bool max_columns_preview = false;
  bool line_buffered = false;  // flush after every printed line
  ColorChoice color = ColorChoice::Auto;
  HeadingChoice heading = HeadingChoice::Auto;
  OutputMode mode = OutputMode::Lines;
};

// How the results of `config` show `path` (relative to the searched target): its path display
// applied, then --path-separator. Messages about a file name it the same way.
std::string shown_path(const OutputConfig& config, std::string_view path);

// Where the writer's bytes go: a file descriptor, or memory in tests.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of `bytes`; returns 0 or the errno of the failure.
  virtual int write(std::string_view bytes) = 0;
};

// Writes to a descriptor it does not own, retrying short writes and EINTR.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  int write(std::string_view bytes) override;

 private:
  int fd_;
};

// Appends to a caller-owned string, which must outlive the sink.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  int write(std::string_view bytes) override {
    out_->append(bytes);
    return 0;
  }

 private:
  std::string* out_;
};

using Clock = std::chrono::steady_clock;

// The writer's surroundings. standard_io() gives descriptor 1 (and whether it is a terminal),
// descriptor 2 for --stats lines and the steady clock; tests substitute any of them.
struct WriterIo {
  std::unique_ptr<Sink> out;
  bool out_is_terminal = false;
  std::unique_ptr<Sink> err;
  std::function<Clock::time_point()> now;
};
WriterIo standard_io();

// Counters that the search driver and the per-file search maintain; the writer only reads
// them (for the JSON statistics).
struct RunCounters {
  std::uint64_t file_bytes = 0;      // bytes of the file now being searched
  std::uint64_t bytes_searched = 0;  // over the run
  std::uint64_t searches = 0;        // over the run
  std::uint64_t matches = 0;         // for the --stats lines, reset per target
  std::uint64_t matched_lines = 0;   // for the --stats lines, reset per target
};

// Every writing operation returns the first write error of standard output, or nothing.
class OutputWriter {
 public:
  // Over standard output; colour and headings on a terminal follow the config's auto choices.
  explicit OutputWriter(OutputConfig config);
  OutputWriter(OutputConfig config, WriterIo io);
  // Writes out what is still buffered (errors ignored); finish() is the way to learn of them.
  ~OutputWriter();
  OutputWriter(OutputWriter&&) noexcept;
  OutputWriter& operator=(OutputWriter&&) = delete;
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Replaces the display form of paths; the command line sets it before each target.
  void set_path_display(PathDisplay display);

  RunCounters& counters() { return counters_; }
  const OutputConfig& config() const { return config_; }
  bool color_on() const { return color_on_; }
  bool heading_on() const { return heading_on_; }

  // A files-with-matches line: the displayed path and "\0" with --null, else "\n".
  AppResult<void> write_file(std::string_view path);
  // "{path}{sep}{count}\n", or "{count}\n" with --no-filename.
  AppResult<void> write_count(std::string_view path, std::uint64_t count);
  AppResult<void> write_match(const Match& row);
  AppResult<void> write_context_line(const ContextLine& row);
  // Prints the context separator when a gap or a change of file lies between the last printed
  // line and this one. Producers call it before every match and context row.
  AppResult<void> write_context_separator(std::string_view path, std::uint64_t line_number);
  // "binary file matches (found \"\0\" byte around offset N)"; in JSON mode the offset goes
  // into the file's "end" record.
  AppResult<void> write_binary_note(std::string_view path, std::uint64_t offset);

  // Closes an open JSON file record, then writes the buffer out. Called at the end of every
  // target; may be called any number of times.
  AppResult<void> flush();
  // Ends the run: closes an open JSON file record and writes the JSON summary, then flushes.
  // Later calls only flush.
  AppResult<void> finish();

  // Prepares standard output for a --stats line: closes an open JSON file record and flushes.
  // A broken pipe is not an error here, so the statistics still reach standard error.
  AppResult<void> flush_before_stats();
  // flush_before_stats(), then `line` and "\n" on standard error (whose own failure is
  // ignored, like any diagnostic's).
  AppResult<void> write_stats_line(std::string_view line);

  // True once a write to standard output failed because the reader closed the pipe.
  bool broken_pipe() const;

  // Whether every row, file line, count and binary note prints bytes that depend on nothing
  // printed before it: no JSON records, headings, context separators or flushing after each
  // line. Such rows may be rendered ahead of their turn, on another thread, by a writer made
  // with settled_config(), and printed later with write_rendered().
  bool rows_stand_alone() const;
  // This writer's settings with its own decisions made final (colour and headings no longer
  // follow the terminal): a writer made with them renders every row as this one prints it.
  OutputConfig settled_config() const;
  // Prints bytes that a writer made with settled_config() wrote, as they stand.
  AppResult<void> write_rendered(std::string_view bytes);

 private:
  void put(std::string_view bytes) {
    if (bytes.size() <= kBufferSize - used_) {
      bytes.copy(buffer_.get() + used_, bytes.size());
      used_ += bytes.size();
    } else {
      put_slow(bytes);
    }
  }
  void put_slow(std::string_view bytes);
  void put_uint(std::uint64_t value);
  void flush_buffer();
  AppResult<void> status() const;
  AppResult<void> end_line();

  const std::string& display_path(std::string_view path);
  void put_field_prefix(std::string_view path, std::uint64_t line_number,
                        const std::uint64_t* column, std::uint64_t byte_offset, bool is_match);
  void ensure_heading(std::string_view path);
  void put_highlighted(std::string_view text, std::span<const Span> spans);
  bool is_long_line(std::string_view text, std::uint64_t term) const;
  void put_long_line(std::string_view text, std::string_view omitted);
  void remember_line(std::string_view path, std::uint64_t line_number);

  void write_json_match(std::string_view text, std::span<const Span> spans, const Match& row);
  void write_json_context(std::string_view text, const ContextLine& row);
  void ensure_json_begin(std::string_view path);
  void finish_json_file();

  static constexpr std::size_t kBufferSize = 8192;

  OutputConfig config_;
  WriterIo io_;
  bool color_on_ = false;
  bool heading_on_ = false;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  int failed_errno_ = 0;  // the first write failure, sticky

  // Displayed form of the last path asked for: rows of one file repeat it.
  bool display_cached_ = false;
  std::string display_raw_;
  std::string display_text_;

  std::optional<std::string> heading_file_;
  bool has_last_line_ = false;
  std::string last_path_;
  std::uint64_t last_line_ = 0;

  Clock::time_point created_;
  RunCounters counters_;
  bool finished_ = false;

  // JSON state: the file whose "begin" was written and whose "end" is due.
  bool json_open_ = false;
  std::string json_path_;
  std::string json_display_;
  Clock::time_point json_file_start_;
  std::optional<std::uint64_t> json_last_matched_line_;
  std::optional<std::uint64_t> json_binary_offset_;
  Stats file_stats_;
  Stats total_stats_;

  std::string record_;  // one JSON record being built
  std::vector<Span> trimmed_spans_;
};

// The free form of OutputWriter::flush_before_stats.
AppResult<void> flush_before_stats(OutputWriter& writer);

// "12.3": milliseconds with one decimal, as the --stats lines print them.
std::string format_millis(double millis);

// ---------------------------------------------------------------------------------------------
// For this module's tests only: conveniences over the functions above and inner steps the
// program does not call on its own.

// Trimming of a printed line: the text without leading and trailing Unicode white space, and
// the spans moved with it (clamped to the new text; spans that become empty are dropped).
struct Trimmed {
  std::string_view text;
  std::vector<Span> spans;
};
Trimmed trim_adjust(std::string_view text, std::span<const Span> spans);

}  // namespace zorvid::output
