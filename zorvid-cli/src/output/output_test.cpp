#include "output/output.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorvid::output {
namespace {

using namespace std::string_literals;

// A match or context row that owns its columns and spans.
struct Row {
  bool is_match = true;
  std::string path;
  std::string text;
  std::uint64_t line_number = 0;
  std::uint64_t offset = 0;
  std::uint64_t term = 1;
  std::vector<std::uint64_t> columns;
  std::vector<Span> spans;

  Match match() const { return {path, text, columns, spans, line_number, offset, term}; }
  ContextLine context() const { return {path, text, line_number, offset, term}; }
};

Row match_row(std::string path, std::uint64_t line, std::string text, std::uint64_t offset,
              std::vector<std::uint64_t> columns, std::vector<Span> spans, std::uint64_t term = 1) {
  return {true, std::move(path),    std::move(text), line, offset,
          term, std::move(columns), std::move(spans)};
}

Row context_row(std::string path, std::uint64_t line, std::string text, std::uint64_t offset,
                std::uint64_t term = 1) {
  return {false, std::move(path), std::move(text), line, offset, term, {}, {}};
}

// A writer over strings with a clock the test sets.
class Harness {
 public:
  explicit Harness(OutputConfig config, bool terminal = false) {
    WriterIo io;
    io.out = std::make_unique<StringSink>(&out);
    io.err = std::make_unique<StringSink>(&err);
    io.out_is_terminal = terminal;
    io.now = [this] { return Clock::time_point(std::chrono::nanoseconds(now_ns)); };
    writer.emplace(std::move(config), std::move(io));
  }
  Harness(const Harness&) = delete;

  // Writes the rows as the per-file search does: a separator check before every row.
  void write(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      ASSERT_TRUE(writer->write_context_separator(row.path, row.line_number));
      if (row.is_match) {
        ASSERT_TRUE(writer->write_match(row.match()));
      } else {
        ASSERT_TRUE(writer->write_context_line(row.context()));
      }
    }
  }
  std::string flushed() {
    EXPECT_TRUE(writer->flush());
    return out;
  }

  std::string out;
  std::string err;
  std::int64_t now_ns = 0;
  std::optional<OutputWriter> writer;
};

std::string escaped(const std::string& s) {
  std::string r;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      r += "\\n\n";
    } else if (c == 0x1b) {
      r += "<ESC>";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      r += hex;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r;
}

#define EXPECT_BYTES(actual, expected) EXPECT_EQ(escaped(actual), escaped(expected))

// Two files: a path with a space and a path with a byte that is not UTF-8; a CRLF context
// line; a line with leading and trailing white space after a gap.
std::vector<Row> sample_rows() {
  return {
      match_row("dir one/a.txt", 3, "hello world", 20, {7}, {{6, 11}}),
      context_row("dir one/a.txt", 4, "next line", 32, 2),
      match_row("dir one/a.txt", 9, "\tworld again  ", 80, {2}, {{1, 6}}),
      match_row("b\xff.txt", 1, "foo", 0, {1}, {{0, 3}}),
  };
}

TEST(OutputWriterLines, SampleRowsInEveryTextSetting) {
  struct Case {
    const char* name;
    std::function<void(OutputConfig&)> set;
    std::string expected;
  };
  const std::string esc = "\x1b";
  const Case cases[] = {
      {"defaults with context", [](OutputConfig&) {},
       "dir one/a.txt:3:hello world\n"
       "dir one/a.txt-4-next line\n"
       "--\n"
       "dir one/a.txt:9:\tworld again  \n"
       "--\n"
       "b\xff.txt:1:foo\n"},
      {"column and byte offset without line numbers",
       [](OutputConfig& c) {
         c.no_line_number = true;
         c.column = true;
         c.byte_offset = true;
       },
       "dir one/a.txt:7:20:hello world\n"
       "dir one/a.txt-32-next line\n"
       "--\n"
       "dir one/a.txt:2:80:\tworld again  \n"
       "--\n"
       "b\xff.txt:1:0:foo\n"},
      {"heading", [](OutputConfig& c) { c.heading = HeadingChoice::Always; },
       "dir one/a.txt\n"
       "3:hello world\n"
       "4-next line\n"
       "--\n"
       "9:\tworld again  \n"
       "\n"
       "b\xff.txt\n"
       "1:foo\n"},
      {"heading in colour",
       [](OutputConfig& c) {
         c.heading = HeadingChoice::Always;
         c.color = ColorChoice::Always;
       },
       esc + "[35mdir one/a.txt" + esc + "[0m\n" +                                                //
           esc + "[32m3" + esc + "[0m:hello " + esc + "[1;31mworld" + esc + "[0m\n" +             //
           esc + "[32m4" + esc + "[0m-next line\n" +                                              //
           "--\n" +                                                                               //
           esc + "[32m9" + esc + "[0m:\t" + esc + "[1;31mworld" + esc + "[0m again  \n" + "\n" +  //
           esc + "[35mb\xff.txt" + esc + "[0m\n" +                                                //
           esc + "[32m1" + esc + "[0m:" + esc + "[1;31mfoo" + esc + "[0m\n"},
      {"colour leaves paths and separators plain",
       [](OutputConfig& c) { c.color = ColorChoice::Always; },
       "dir one/a.txt:" + esc + "[32m3" + esc + "[0m:hello " + esc + "[1;31mworld" + esc + "[0m\n" +
           "dir one/a.txt-" + esc + "[32m4" + esc + "[0m-next line\n" + "--\n" + "dir one/a.txt:" +
           esc + "[32m9" + esc + "[0m:\t" + esc + "[1;31mworld" + esc + "[0m again  \n" + "--\n" +
           "b\xff.txt:" + esc + "[32m1" + esc + "[0m:" + esc + "[1;31mfoo" + esc + "[0m\n"},
      {"trim shifts colouring and keeps the untrimmed offset",
       [](OutputConfig& c) {
         c.trim = true;
         c.color = ColorChoice::Always;
         c.byte_offset = true;
         c.no_line_number = true;
       },
       "dir one/a.txt:20:hello " + esc + "[1;31mworld" + esc + "[0m\n" +
           "dir one/a.txt-32-next line\n" + "--\n" + "dir one/a.txt:80:" + esc + "[1;31mworld" +
           esc + "[0m again\n" + "--\n" + "b\xff.txt:0:" + esc + "[1;31mfoo" + esc + "[0m\n"},
      {"no filename still separates files", [](OutputConfig& c) { c.no_filename = true; },
       "3:hello world\n"
       "4-next line\n"
       "--\n"
       "9:\tworld again  \n"
       "--\n"
       "1:foo\n"},
      {"prefix display with one backslash as path separator",
       [](OutputConfig& c) {
         c.path_display = PathDisplay::prefix("src/");
         c.path_separator = "\\";
       },
       "src\\dir one\\a.txt:3:hello world\n"
       "src\\dir one\\a.txt-4-next line\n"
       "--\n"
       "src\\dir one\\a.txt:9:\tworld again  \n"
       "--\n"
       "src\\b\xff.txt:1:foo\n"},
      {"fixed display", [](OutputConfig& c) { c.path_display = PathDisplay::fixed("x.txt"); },
       "x.txt:3:hello world\n"
       "x.txt-4-next line\n"
       "--\n"
       "x.txt:9:\tworld again  \n"
       "--\n"
       "x.txt:1:foo\n"},
      {"custom separators",
       [](OutputConfig& c) {
         c.field_match_separator = "|";
         c.field_context_separator = "~";
         c.context_separator = "##";
       },
       "dir one/a.txt|3|hello world\n"
       "dir one/a.txt~4~next line\n"
       "##\n"
       "dir one/a.txt|9|\tworld again  \n"
       "##\n"
       "b\xff.txt|1|foo\n"},
      {"no context separator", [](OutputConfig& c) { c.context_separator.reset(); },
       "dir one/a.txt:3:hello world\n"
       "dir one/a.txt-4-next line\n"
       "dir one/a.txt:9:\tworld again  \n"
       "b\xff.txt:1:foo\n"},
      {"no context requested, no separators", [](OutputConfig& c) { c.context = false; },
       "dir one/a.txt:3:hello world\n"
       "dir one/a.txt-4-next line\n"
       "dir one/a.txt:9:\tworld again  \n"
       "b\xff.txt:1:foo\n"},
      {"vimgrep ignores no-filename and prints context lines with fields",
       [](OutputConfig& c) {
         c.mode = OutputMode::Vimgrep;
         c.no_filename = true;
         c.column = true;
       },
       "dir one/a.txt:3:7:hello world\n"
       "4-next line\n"
       "--\n"
       "dir one/a.txt:9:2:\tworld again  \n"
       "--\n"
       "b\xff.txt:1:1:foo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputConfig config;
    config.context = true;
    c.set(config);
    Harness h(config);
    h.write(sample_rows());
    EXPECT_BYTES(h.flushed(), c.expected);
  }
}

TEST(OutputWriterLines, TerminalTurnsColourAndHeadingOnUnlessVimgrep) {
  Harness tty(OutputConfig{}, /*terminal=*/true);
  EXPECT_TRUE(tty.writer->color_on());
  EXPECT_TRUE(tty.writer->heading_on());
  OutputConfig vimgrep;
  vimgrep.mode = OutputMode::Vimgrep;
  Harness tty_vimgrep(vimgrep, true);
  EXPECT_TRUE(tty_vimgrep.writer->color_on());
  EXPECT_FALSE(tty_vimgrep.writer->heading_on());
  Harness pipe(OutputConfig{}, false);
  EXPECT_FALSE(pipe.writer->color_on());
  EXPECT_FALSE(pipe.writer->heading_on());
  OutputConfig never;
  never.color = ColorChoice::Never;
  never.heading = HeadingChoice::Never;
  Harness tty_never(never, true);
  EXPECT_FALSE(tty_never.writer->color_on());
  EXPECT_FALSE(tty_never.writer->heading_on());
}

TEST(OutputWriterLines, VimgrepPrintsOneLinePerColumn) {
  OutputConfig config;
  config.mode = OutputMode::Vimgrep;
  config.color = ColorChoice::Always;
  Harness h(config);
  h.write({match_row("a.rs", 5, "ab ab", 0, {1, 4}, {{0, 2}, {3, 5}}),
           match_row("a.rs", 6, "inverted", 10, {}, {})});
  EXPECT_BYTES(h.flushed(),
               "a.rs:5:1:\x1b[1;31mab\x1b[0m \x1b[1;31mab\x1b[0m\n"
               "a.rs:5:4:\x1b[1;31mab\x1b[0m \x1b[1;31mab\x1b[0m\n"
               "a.rs:6:1:inverted\n");
}

TEST(OutputWriterLines, OnlyMatchingRowsWithColumnsAndOffsets) {
  OutputConfig config;
  config.column = true;
  config.byte_offset = true;
  Harness h(config);
  // "foo bar foo" on line 2 at offset 100, one row per match.
  h.write({match_row("a.txt", 2, "foo", 100, {1}, {{0, 3}}, 0),
           match_row("a.txt", 2, "foo", 108, {9}, {{0, 3}}, 0),
           match_row("a.txt", 4, "whole", 200, {}, {})});
  EXPECT_BYTES(h.flushed(),
               "a.txt:2:1:100:foo\n"
               "a.txt:2:9:108:foo\n"
               "a.txt:4:1:200:whole\n");
}

TEST(OutputWriterLines, LongLines) {
  struct Case {
    const char* name;
    std::uint64_t max_columns;
    bool preview;
    bool color;
    Row row;
    std::string expected;
  };
  const std::string forty(40, 'x');
  const Case cases[] = {
      {"omitted", 10, false, false, match_row("a.txt", 1, forty, 0, {1}, {{0, 1}}),
       "a.txt:1:[Omitted long matching line]\n"},
      {"preview without colour", 10, true, true, match_row("a.txt", 1, forty, 0, {1}, {{0, 1}}),
       "a.txt:\x1b[32m1\x1b[0m:xxxxxxxxxx [... omitted end of long line]\n"},
      {"preview leaves a straddling character out whole", 10, true, false,
       match_row("a.txt", 1, "abcdefghi\xc3\xa9xyz", 0, {1}, {}),
       "a.txt:1:abcdefghi [... omitted end of long line]\n"},
      {"CRLF terminator makes a 9-byte line long", 10, false, false,
       match_row("a.txt", 1, "123456789", 0, {1}, {}, 2), "a.txt:1:[Omitted long matching line]\n"},
      {"LF terminator keeps a 9-byte line", 10, false, false,
       match_row("a.txt", 1, "123456789", 0, {1}, {}, 1), "a.txt:1:123456789\n"},
      {"context line omitted", 10, false, false, context_row("a.txt", 2, forty, 0),
       "a.txt-2-[Omitted long context line]\n"},
      {"context line preview", 5, true, false, context_row("a.txt", 2, "0123456789", 0),
       "a.txt-2-01234 [... omitted end of long line]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputConfig config;
    config.max_columns = c.max_columns;
    config.max_columns_preview = c.preview;
    config.color = c.color ? ColorChoice::Always : ColorChoice::Never;
    Harness h(config);
    h.write({c.row});
    EXPECT_BYTES(h.flushed(), c.expected);
  }
}

TEST(OutputWriterLines, HighlightClampsSpans) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Span> spans;
    std::string expected;
  };
  const Case cases[] = {
      {"span inside a two-byte character moves to its start",
       "a\xc3\xa9 b",
       {{2, 3}},
       "a\x1b[1;31m\xc3\xa9\x1b[0m b"},
      {"overlapping span starts at the previous end",
       "abcdef",
       {{0, 3}, {2, 5}},
       "\x1b[1;31mabc\x1b[0m\x1b[1;31mde\x1b[0mf"},
      {"span past the end gets no codes", "abc", {{4, 100}}, "abc"},
      {"span cut at the end", "abc", {{1, 100}}, "a\x1b[1;31mbc\x1b[0m"},
      {"reversed span is skipped", "abc", {{3, 1}, {0, 1}}, "\x1b[1;31ma\x1b[0mbc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputConfig config;
    config.color = ColorChoice::Always;
    config.no_line_number = true;
    config.no_filename = true;
    Harness h(config);
    h.write({match_row("a", 1, c.text, 0, {1}, c.spans)});
    EXPECT_BYTES(h.flushed(), c.expected + "\n");
  }
}

TEST(OutputWriterLines, ContextSeparatorRules) {
  struct Case {
    const char* name;
    bool heading;
    std::vector<Row> rows;
    std::string expected;
  };
  const Case cases[] = {
      {"lines 1 and 3 of one file",
       false,
       {match_row("a", 1, "x", 0, {}, {}), match_row("a", 3, "y", 4, {}, {})},
       "a:1:x\n--\na:3:y\n"},
      {"adjacent lines",
       false,
       {match_row("a", 1, "x", 0, {}, {}), context_row("a", 2, "y", 2)},
       "a:1:x\na-2-y\n"},
      {"file change with heading prints only the heading",
       true,
       {match_row("a", 1, "x", 0, {}, {}), match_row("b", 5, "y", 0, {}, {})},
       "a\n1:x\n\nb\n5:y\n"},
      {"a later line back in the same file after a heading switch",
       true,
       {match_row("a", 1, "x", 0, {}, {}), match_row("b", 1, "y", 0, {}, {}),
        match_row("b", 3, "z", 0, {}, {})},
       "a\n1:x\n\nb\n1:y\n--\n3:z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputConfig config;
    config.context = true;
    config.heading = c.heading ? HeadingChoice::Always : HeadingChoice::Never;
    Harness h(config);
    h.write(c.rows);
    EXPECT_BYTES(h.flushed(), c.expected);
  }
}

TEST(OutputWriterLines, HeadingsAndSeparatorsContinueAcrossTargets) {
  OutputConfig config;
  config.context = true;
  config.heading = HeadingChoice::Always;
  Harness h(config);
  h.writer->set_path_display(PathDisplay::prefix("one/"));
  h.write({match_row("a", 1, "x", 0, {}, {})});
  ASSERT_TRUE(h.writer->flush());
  h.writer->set_path_display(PathDisplay::prefix("two/"));
  h.write({match_row("a", 1, "y", 0, {}, {})});
  // The raw path is the same, so no new heading: headings compare paths before display.
  EXPECT_BYTES(h.flushed(), "one/a\n1:x\n1:y\n");
}

TEST(OutputWriterLists, FilesCountsAndBinaryNotes) {
  struct Case {
    const char* name;
    std::function<void(OutputConfig&)> set;
    std::function<void(OutputWriter&)> write;
    std::string expected;
  };
  const auto two_files = [](OutputWriter& w) {
    ASSERT_TRUE(w.write_file("a.txt"));
    ASSERT_TRUE(w.write_file("src/b\xfe.txt"));
  };
  const auto counts = [](OutputWriter& w) {
    ASSERT_TRUE(w.write_count("a.txt", 3));
    ASSERT_TRUE(w.write_count("b.txt", 0));
  };
  const auto binary = [](OutputWriter& w) { ASSERT_TRUE(w.write_binary_note("bin.dat", 1024)); };
  const Case cases[] = {
      {"file list", [](OutputConfig& c) { c.mode = OutputMode::FilesWithMatches; }, two_files,
       "a.txt\nsrc/b\xfe.txt\n"},
      {"file list with NUL",
       [](OutputConfig& c) {
         c.mode = OutputMode::FilesWithMatches;
         c.null = true;
       },
       two_files, "a.txt\0src/b\xfe.txt\0"s},
      {"file list with path separator",
       [](OutputConfig& c) {
         c.mode = OutputMode::FilesWithMatches;
         c.path_separator = "\\";
       },
       two_files, "a.txt\nsrc\\b\xfe.txt\n"},
      {"counts", [](OutputConfig& c) { c.mode = OutputMode::Count; }, counts, "a.txt:3\nb.txt:0\n"},
      {"counts without file names",
       [](OutputConfig& c) {
         c.mode = OutputMode::Count;
         c.no_filename = true;
       },
       counts, "3\n0\n"},
      {"counts with a field separator",
       [](OutputConfig& c) {
         c.mode = OutputMode::Count;
         c.field_match_separator = "=";
       },
       counts, "a.txt=3\nb.txt=0\n"},
      {"binary note", [](OutputConfig&) {}, binary,
       "bin.dat: binary file matches (found \"\\0\" byte around offset 1024)\n"},
      {"binary note without file name", [](OutputConfig& c) { c.no_filename = true; }, binary,
       "binary file matches (found \"\\0\" byte around offset 1024)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputConfig config;
    c.set(config);
    Harness h(config);
    c.write(*h.writer);
    EXPECT_BYTES(h.flushed(), c.expected);
  }
}

TEST(TrimAdjust, WhiteSpaceAndSpans) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Span> spans;
    std::string trimmed;
    std::vector<Span> expected;
  };
  const Case cases[] = {
      {"tabs and spaces", "\t  ab cd  ", {{3, 5}, {6, 8}}, "ab cd", {{0, 2}, {3, 5}}},
      {"span wholly in removed white space is dropped", "  ab", {{0, 2}, {2, 4}}, "ab", {{0, 2}}},
      {"span reaching into trailing white space is cut", "ab  ", {{1, 4}}, "ab", {{1, 2}}},
      {"unicode white space", "\xe3\x80\x80x\xc2\xa0", {{3, 4}}, "x", {{0, 1}}},
      {"invalid bytes are not white space", " \xff ", {}, "\xff", {}},
      {"all white space", " \t ", {{0, 3}}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Trimmed t = trim_adjust(c.text, c.spans);
    EXPECT_BYTES(std::string(t.text), c.trimmed);
    EXPECT_EQ(t.spans, c.expected);
  }
}

// ---- buffering and write errors ------------------------------------------------------------

// Records every write it receives, tagged with the stream, into a shared log.
class LogSink final : public Sink {
 public:
  LogSink(std::vector<std::string>* log, std::string tag) : log_(log), tag_(std::move(tag)) {}
  int write(std::string_view bytes) override {
    log_->push_back(tag_ + ":" + std::string(bytes));
    return 0;
  }

 private:
  std::vector<std::string>* log_;
  std::string tag_;
};

OutputWriter logged_writer(OutputConfig config, std::vector<std::string>* log) {
  WriterIo io;
  io.out = std::make_unique<LogSink>(log, "out");
  io.err = std::make_unique<LogSink>(log, "err");
  return OutputWriter(std::move(config), std::move(io));
}

TEST(OutputWriterBuffer, WritesOnlyWhenFullOrFlushed) {
  std::vector<std::string> log;
  OutputWriter w = logged_writer(OutputConfig{}, &log);
  const Row row = match_row("a.txt", 1, "0123456789", 0, {}, {});  // 19 bytes a line
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.write_match(row.match()));
  EXPECT_TRUE(log.empty());
  ASSERT_TRUE(w.flush());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].size(), 4u + 1900u);

  log.clear();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w.write_match(row.match()));
  ASSERT_TRUE(w.flush());
  std::string all;
  for (const std::string& entry : log) {
    EXPECT_LE(entry.size() - 4, 8192u);
    all += entry.substr(4);
  }
  EXPECT_EQ(all.size(), 19000u);
  EXPECT_EQ(log.size(), 3u);  // two full buffers and the rest
}

TEST(OutputWriterBuffer, LongLineGoesOutWhole) {
  std::string out;
  WriterIo io;
  io.out = std::make_unique<StringSink>(&out);
  OutputWriter w(OutputConfig{}, std::move(io));
  const std::string big(20000, 'y');
  const Row small = match_row("a", 1, "x", 0, {}, {});
  const Row large = match_row("a", 2, big, 0, {}, {});
  ASSERT_TRUE(w.write_match(small.match()));
  ASSERT_TRUE(w.write_match(large.match()));
  ASSERT_TRUE(w.write_match(small.match()));
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(out, "a:1:x\na:2:" + big + "\na:1:x\n");
}

TEST(OutputWriterBuffer, LineBufferedFlushesEveryLine) {
  std::vector<std::string> log;
  OutputConfig config;
  config.line_buffered = true;
  OutputWriter w = logged_writer(config, &log);
  ASSERT_TRUE(w.write_match(match_row("a", 1, "x", 0, {}, {}).match()));
  ASSERT_TRUE(w.write_context_line(context_row("a", 2, "y", 2).context()));
  ASSERT_TRUE(w.write_file("f"));
  ASSERT_TRUE(w.write_count("f", 2));
  EXPECT_EQ(log, (std::vector<std::string>{"out:a:1:x\n", "out:a-2-y\n", "out:f\n", "out:f:2\n"}));
}

TEST(OutputWriterBuffer, DestructionWritesWhatIsBuffered) {
  std::string out;
  {
    WriterIo io;
    io.out = std::make_unique<StringSink>(&out);
    OutputWriter w(OutputConfig{}, std::move(io));
    ASSERT_TRUE(w.write_file("a"));
    OutputWriter moved(std::move(w));
  }
  EXPECT_EQ(out, "a\n");
}

TEST(OutputWriterStats, StandardOutputIsFlushedBeforeTheStatsLine) {
  for (const OutputMode mode : {OutputMode::Lines, OutputMode::Json}) {
    SCOPED_TRACE(mode == OutputMode::Json ? "json" : "lines");
    std::vector<std::string> log;
    OutputConfig config;
    config.mode = mode;
    OutputWriter w = logged_writer(config, &log);
    ASSERT_TRUE(w.write_match(match_row("a", 1, "x", 0, {}, {}).match()));
    ASSERT_TRUE(w.write_stats_line("1 matches (1 matched lines) in " + format_millis(2.25) +
                                   "ms (via server)"));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].substr(0, 4), "out:");
    if (mode == OutputMode::Json) {
      EXPECT_THAT(log[0], testing::HasSubstr("\"type\":\"end\"}\n"));
    }
    EXPECT_EQ(log[1], "err:1 matches (1 matched lines) in 2.2ms (via server)\n");
  }
}

TEST(FormatMillis, OneDecimal) {
  EXPECT_EQ(format_millis(0), "0.0");
  EXPECT_EQ(format_millis(12.34), "12.3");
  EXPECT_EQ(format_millis(12.36), "12.4");
  EXPECT_EQ(format_millis(1234.0), "1234.0");
}

// Ignores SIGPIPE while alive, as the program does for its whole run.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~IgnoreSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

OutputWriter fd_writer(int fd, std::string* err) {
  WriterIo io;
  io.out = std::make_unique<FdSink>(fd);
  io.err = std::make_unique<StringSink>(err);
  return OutputWriter(OutputConfig{}, std::move(io));
}

TEST(OutputWriterErrors, FullDeviceGivesTheOsErrorAndKeepsIt) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/full is not available here";
  std::string err;
  OutputWriter w = fd_writer(fd, &err);
  const Row row = match_row("a", 1, "x", 0, {}, {});
  ASSERT_TRUE(w.write_match(row.match()));  // still buffered
  auto flushed = w.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "No space left on device (os error 28)");
  EXPECT_FALSE(w.broken_pipe());
  // The first failure stays the answer; stats lines are not printed after it.
  auto again = w.write_match(row.match());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "No space left on device (os error 28)");
  auto stats = w.write_stats_line("stats");
  ASSERT_FALSE(stats);
  EXPECT_EQ(err, "");
  auto finished = w.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "No space left on device (os error 28)");
  ::close(fd);
}

TEST(OutputWriterErrors, ClosedPipeIsAQuietDistinctOutcome) {
  IgnoreSigpipe ignore;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  std::string err;
  OutputWriter w = fd_writer(fds[1], &err);
  ASSERT_TRUE(w.write_file("a"));
  auto flushed = w.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "Broken pipe (os error 32)");
  EXPECT_TRUE(w.broken_pipe());
  // Statistics still reach standard error.
  EXPECT_TRUE(w.flush_before_stats());
  EXPECT_TRUE(w.write_stats_line("done"));
  EXPECT_EQ(err, "done\n");
  EXPECT_FALSE(w.finish());
  ::close(fds[1]);
}

TEST(OutputWriterErrors, WorkingPipeReceivesEveryByte) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string err;
  {
    OutputWriter w = fd_writer(fds[1], &err);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(w.write_match(match_row("p", 1, "x", 0, {}, {}).match()));
      if (i % 100 == 99) {
        ASSERT_TRUE(w.flush());
        char sink[8192];
        std::size_t got = 0;
        while (got < 600) {
          const ssize_t n = ::read(fds[0], sink, sizeof sink);
          ASSERT_GT(n, 0);
          got += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(got, 600u);
      }
    }
    ASSERT_TRUE(w.finish());
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zorvid::output
