// search_file.h: one file of a search: the path filters, the size limit, reading and decoding
// the file, running the matcher over its text and handing the rows to the output. The scan
// and the index search call it for every candidate; the --files listing uses the filters; the
// index server reuses to_source_positions for its own rows.
//
// Rows go to a FileOutput: straight to the run's OutputWriter (WriterOutput), or recorded
// (RecordedOutput) by a worker thread of the scan and replayed later on the writer's thread,
// so that files searched in parallel print exactly what a sequential search prints.
//
// The functions keep no state; a FileRead, a FileOutput and a RecordedOutput belong to one
// thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/app_error.h"
#include "text/encoding.h"
#include "base/expected.h"
#include "matching/file_matches.h"
#include "discovery/filetypes.h"
#include "base/mapped_file.h"
#include "matching/matching.h"
#include "output/output.h"
#include "searcher/prepared_search.h"
#include "searcher/search_options.h"

namespace zorvid::search {

namespace fs = std::filesystem;

// Files of this size and more are large: a read that may rule its file out (read_opened's
// `unmatchable`) asks a large file in pieces of this size first.
inline constexpr std::uint64_t kLargeFile = 1u << 20;
// Files below this size are read into the caller's scratch buffer (read_opened), however
// large: bytes copied once into a buffer that is used again and again are checked and searched
// several times faster than those of a fresh buffer. Larger files, and every file of a read
// without a scratch buffer, are read into a buffer of their own. No file is memory-mapped: a
// file truncated while it is searched would fault the process.
inline constexpr std::uint64_t kScratchReadLimit = 64u << 20;
// Files of this size and more are searched in windows of whole lines, read one after another
// into a buffer of about kWindowSize bytes, when the search looks at one line at a time
// (can_search_in_windows): memory then does not grow with the file. A line longer than the
// window grows the buffer to hold it.
inline constexpr std::uint64_t kWindowedThreshold = 64u << 20;
inline constexpr std::size_t kWindowSize = 16u << 20;

// How a ReadBuffer's memory is given back.
struct ReadBufferRelease {
  std::size_t mapped = 0;  // bytes of an anonymous mapping; 0: allocated with new[]
  void operator()(char* p) const noexcept;
};

// A buffer that file reads reuse from file to file; its bytes are not initialised.
//
// A large buffer is set in huge pages where the system allows them: a thread that reads a file
// of tens of MiB then takes a page fault per 2 MiB rather than per 4 KiB, the first time.
class ReadBuffer {
 public:
  char* data() { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  // Grows to at least `n` bytes, keeping the first `keep`.
  void grow(std::size_t n, std::size_t keep);

 private:
  std::unique_ptr<char[], ReadBufferRelease> data_;
  std::size_t capacity_ = 0;
};

// The decoded content of one file.
struct FileRead {
  // The file's bytes hold no match of the search (read_opened's `unmatchable`): they were
  // neither checked nor decoded, and text() is the bytes as read. Such a file is searched and
  // matches nothing, whatever it holds.
  bool unmatchable = false;
  bool is_binary = false;        // the decoded text holds a NUL byte
  std::uint64_t nul_offset = 0;  // of the first NUL in the decoded text, when is_binary
  zorvid_core::LossyFixups fixups;
  // Where the text lives: an owned string, or bytes read (`scratch`: in the caller's scratch
  // buffer, or in `bytes`, the read's own buffer). A Windowed file is still on disk: `fd`, whose
  // first `size` bytes are valid UTF-8 (the text), is read window by window when it is
  // searched, and text() is empty.
  enum class Storage : std::uint8_t { Owned, Scratch, Windowed };
  Storage storage = Storage::Owned;
  std::string owned;
  std::string_view scratch;
  ReadBuffer bytes;
  zorvid_core::ScopedFd fd;
  std::uint64_t size = 0;
  std::size_t window = kWindowSize;  // bytes read at a time (more for a longer line)
  // The buffer the windows are read into: read_opened sizes it for the longest line, so that
  // a file whose lines do not fit fails before any of it is searched. Searching reads into it.
  mutable ReadBuffer window_buffer;

  std::string_view text() const {
    switch (storage) {
      case Storage::Scratch:
        return scratch;
      case Storage::Windowed:
        return {};
      case Storage::Owned:
        break;
    }
    return owned;
  }
};

// An open file with its size as fstat saw it (0 when unknown).
struct OpenedFile {
  zorvid_core::ScopedFd fd;
  std::uint64_t size = 0;
  std::size_t window = kWindowSize;  // bytes read at a time (more for a longer line)
  // The buffer the windows are read into: read_opened sizes it for the longest line, so that
  // a file whose lines do not fit fails before any of it is searched. Searching reads into it.
  mutable ReadBuffer window_buffer;
  bool size_known = false;
};

// Opens `path` for reading; the error is the operating system's (AppError::os). With a
// directory descriptor, a relative `path` is looked up from that directory (openat).
AppResult<OpenedFile> open_for_search(const fs::path& path);
AppResult<OpenedFile> open_for_search(int dir_fd, const char* path);

// Opens the regular file at `rel` ("/"-separated, no empty, "." or ".." component) below the
// directory `root_fd` as the walk would reach it: no symbolic link is followed on the way or
// at the end, and the open never blocks. Nothing (skip it quietly, as the walk never lists
// it) when the file is gone or the path meets a link or a file that is not regular; the
// operating system's error for any other failure.
AppResult<std::optional<OpenedFile>> open_beneath(int root_fd, std::string_view rel);

// Whether a search with these match options can run over a file window by window: it looks
// at one line at a time (no multiline mode, context, passthru or stop at a non-matching line).
bool can_search_in_windows(const matching::MatchOptions& match);

// Reads and decodes an opened file (read_text_lossy after the open). With `scratch`, a file
// read into memory whose bytes are the text stays in that buffer, which is reused from call to
// call: the result then borrows it and must be dropped before `scratch` is used again. With
// `windowed`, a file of kWindowedThreshold bytes and more whose bytes are valid UTF-8 and need
// no conversion is only checked (read once, window by window) and left Windowed for
// search_file. With `unmatchable`, a file read whole whose text would be its bytes
// or their repair, and whose bytes `unmatchable` says hold no match
// (SearchMatcher::may_match_bytes), is left undecoded and marked unmatchable.
AppResult<FileRead> read_opened(OpenedFile file, zorvid_core::EncodingMode encoding,
                                ReadBuffer* scratch = nullptr, bool windowed = false,
                                const matching::SearchMatcher* unmatchable = nullptr);

// Reads and decodes one file: a file whose bytes are valid UTF-8 and need no conversion is read
// into a buffer of its own and used there (or, with `windowed`, left on disk as read_opened
// says); everything else is read whole and decoded with its lossy fix-ups. The error is the
// operating system's error of the open or the read.
AppResult<FileRead> read_text_lossy(const fs::path& path, zorvid_core::EncodingMode encoding,
                                    bool windowed = false);

// The type filter, then the glob filter, on the path relative to the searched target.
template <typename Globs>
bool passes_filters(std::string_view path, const Globs& glob_filter,
                    const zorvid_core::TypeFilter& type_filter) {
  return type_filter.matches(path) && glob_filter.matches(path);
}

// Whether the size limit keeps the file from being searched: never without a limit, never for
// a file the user named unless the limit was given on the command line, never when the size
// cannot be read; else when the size (links followed) is above the limit.
bool exceeds_max_filesize(const fs::path& path, const SearchOptions& options, bool explicit_file);

// Where the per-file search sends its rows and counts. The methods mirror OutputWriter's.
class FileOutput {
 public:
  virtual ~FileOutput() = default;
  // Whether the run highlights matches (every match of a line must then be located).
  virtual bool color_on() const = 0;
  // One file searched: `file_bytes` becomes the writer's file_bytes and adds to bytes_searched.
  virtual void count_search(std::uint64_t file_bytes) = 0;
  // The --stats counts of one file.
  virtual void count_matches(std::uint64_t matches, std::uint64_t matched_lines) = 0;
  virtual AppResult<void> write_file(std::string_view path) = 0;
  virtual AppResult<void> write_count(std::string_view path, std::uint64_t count) = 0;
  virtual AppResult<void> write_match(const output::Match& row) = 0;
  virtual AppResult<void> write_context_line(const output::ContextLine& row) = 0;
  virtual AppResult<void> write_context_separator(std::string_view path,
                                                  std::uint64_t line_number) = 0;
  virtual AppResult<void> write_binary_note(std::string_view path, std::uint64_t offset) = 0;
};

// Straight to the writer.
class WriterOutput final : public FileOutput {
 public:
  explicit WriterOutput(output::OutputWriter& writer) : writer_(writer) {}
  bool color_on() const override { return writer_.color_on(); }
  void count_search(std::uint64_t file_bytes) override;
  void count_matches(std::uint64_t matches, std::uint64_t matched_lines) override;
  AppResult<void> write_file(std::string_view path) override { return writer_.write_file(path); }
  AppResult<void> write_count(std::string_view path, std::uint64_t count) override {
    return writer_.write_count(path, count);
  }
  AppResult<void> write_match(const output::Match& row) override {
    return writer_.write_match(row);
  }
  AppResult<void> write_context_line(const output::ContextLine& row) override {
    return writer_.write_context_line(row);
  }
  AppResult<void> write_context_separator(std::string_view path,
                                          std::uint64_t line_number) override {
    return writer_.write_context_separator(path, line_number);
  }
  AppResult<void> write_binary_note(std::string_view path, std::uint64_t offset) override {
    return writer_.write_binary_note(path, offset);
  }

 private:
  output::OutputWriter& writer_;
};

// Renders rows on one searching thread exactly as the run's writer prints them, for
// recordings that keep the bytes rather than the calls (see RecordedOutput::render_with).
// Made from OutputWriter::settled_config() of a writer whose rows stand alone; serves one
// recording at a time.
class RowRenderer {
 public:
  explicit RowRenderer(output::OutputConfig settled);
  RowRenderer(const RowRenderer&) = delete;
  RowRenderer& operator=(const RowRenderer&) = delete;

 private:
  friend class RecordedOutput;
  // Bytes rendered since the last take or discard, apart from what the writer still buffers.
  std::size_t taken_size() const { return bytes_.size(); }
  // The bytes rendered since the last take or discard, copied to fit.
  std::string take();
  void discard();

  std::string bytes_;
  output::OutputWriter writer_;  // appends to bytes_ when its buffer fills or is flushed
};

// Keeps every call, with copies of its texts, for replay() on the writer later; or, between
// render_with() and seal(), the rows as their bytes. Recording fails only once the rows it
// holds pass `limit` bytes: it is then full(), the search that wrote them ends with that
// error, and the incomplete recording must not be replayed.
class RecordedOutput final : public FileOutput {
 public:
  explicit RecordedOutput(bool color_on, std::size_t limit = SIZE_MAX)
      : color_on_(color_on), limit_(limit) {}

  // From now until seal(), rows go through `renderer` and are kept as the bytes the writer
  // will print: a fraction of the calls' size, and the printing thread then only copies
  // them. For a writer whose rows stand alone; the recording must be empty. The renderer's
  // colour decision must be this recording's.
  void render_with(RowRenderer& renderer);
  // Ends rendering: the recording takes its bytes from the renderer (or, when full, drops
  // them), and the renderer may serve another recording. Nothing without render_with().
  void seal();

  bool color_on() const override { return color_on_; }
  void count_search(std::uint64_t file_bytes) override;
  void count_matches(std::uint64_t matches, std::uint64_t matched_lines) override;
  AppResult<void> write_file(std::string_view path) override;
  AppResult<void> write_count(std::string_view path, std::uint64_t count) override;
  AppResult<void> write_match(const output::Match& row) override;
  AppResult<void> write_context_line(const output::ContextLine& row) override;
  AppResult<void> write_context_separator(std::string_view path,
                                          std::uint64_t line_number) override;
  AppResult<void> write_binary_note(std::string_view path, std::uint64_t offset) override;

  // Makes the recorded calls on `writer` in their order; the first write error ends it.
  AppResult<void> replay(output::OutputWriter& writer) const;
  // Bytes of memory the recording holds, roughly.
  std::size_t held_bytes() const;
  // No row or note was recorded (the counts may still be).
  bool empty() const { return ops_.empty() && rendered_.empty(); }
  // A write found the rows over the limit.
  bool full() const { return full_; }

 private:
  enum class Kind : std::uint8_t { File, Count, Match, Context, Separator, BinaryNote };
  struct Op {
    Kind kind;
    std::uint64_t a = 0;  // line number, count, offset or file bytes
    std::uint64_t b = 0;  // absolute offset or matched lines
    std::uint64_t term = 0;
    std::size_t path = 0;  // index into paths_
    std::size_t text_begin = 0, text_size = 0;
    std::size_t columns_begin = 0, columns_size = 0;
    std::size_t spans_begin = 0, spans_size = 0;
  };
  std::size_t intern_path(std::string_view path);
  std::size_t add_text(std::string_view text);
  // Adds op to the rows, failing once they have passed the limit.
  AppResult<void> push(const Op& op);
  // After a write through the renderer: fails once its bytes have passed the limit.
  AppResult<void> check_rendered(AppResult<void> written);

  bool color_on_;
  std::size_t limit_;
  std::size_t recorded_ = 0;  // bytes of the rows, texts and paths recorded
  bool full_ = false;
  // The per-file search counts before it writes anything, so the counts need no ops.
  bool searched_ = false;
  std::uint64_t file_bytes_ = 0;
  std::uint64_t matches_ = 0;
  std::uint64_t matched_lines_ = 0;
  std::vector<Op> ops_;
  std::vector<std::string> paths_;
  std::string texts_;
  std::vector<std::uint64_t> columns_;
  std::vector<output::Span> spans_;
  RowRenderer* renderer_ = nullptr;  // rendering, until seal()
  std::string rendered_;
};

// Searches one decoded file and writes its output. Returns whether the file counts as matched
// for the exit status (for --files-without-match: whether it had no match). `explicit_file`:
// the user named this file as the target, so a binary file is searched (and noted) anyway.
// Errors: the matcher's and the output's. `search` must hold a matcher; its match options
// must have been derived with the colour decision of `out`.
AppResult<bool> search_file(const FileRead& file, const PreparedSearch& search,
                            std::string_view display_path, FileOutput& out, bool explicit_file);

struct SourcePositions {
  std::vector<std::uint64_t> columns;
  std::uint64_t offset = 0;
  friend bool operator==(const SourcePositions&, const SourcePositions&) = default;
};

// Maps 1-based byte columns of one line and one byte offset from the decoded text back to the
// file's bytes, then applies the replacement shifts (columns at least 1; sums saturate at 0
// and at the largest value).
SourcePositions to_source_positions(std::span<const std::uint64_t> columns,
                                    std::span<const std::int64_t> column_adjustments,
                                    std::uint64_t offset, std::int64_t offset_adjustment,
                                    std::uint64_t line_start,
                                    const zorvid_core::LossyFixups& fixups);

// ---------------------------------------------------------------------------------------------
// For this module's tests only: whether open_beneath may resolve a whole path in one call (on
// at start, off once the kernel turns that call down); off, it opens each directory in turn.
void set_whole_path_open(bool on);

}  // namespace zorvid::search
