/*
 * Checks opening, decoding, searching and recording of single files, against exact expected values
 * or against a second run that takes another route to the same output. The search tests share one
 * path: the options are completed first, a PreparedSearch and a Capture writer are derived from
 * them, and search_file sends rows through a WriterOutput or a RecordedOutput into the captured
 * string. Text is either put straight into a FileRead or written to a temporary tree and read
 * back, so searching can be tested apart from reading. Tables of cases reuse one file name or one
 * buffer from case to case, which also shows that nothing of an earlier case stays behind.
 */
#include "searcher/search_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "searcher/prepared_search.h"
#include "searcher/search_settings.h"
#include "testing/temp_tree.h"

namespace zorvid::search {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::string_literals;

// The options of a plain search as the command line builds them, output to a pipe.
SearchOptions plain_options() {
  // The two field separators differ so that expected output shows the kind of row: a match reads
  // "p:1:..." and a context or passthru line "p-1-...". Colour and headings are fixed to Never, so
  // a test that wants either has to set it.
  SearchOptions o;
  o.field_match_separator = ":";
  o.field_context_separator = "-";
  o.context_separator = "--";
  o.color = output::ColorChoice::Never;
  o.heading = output::HeadingChoice::Never;
  return o;
}

// A writer over a string.
struct Capture {
  // The sinks are handed the addresses of out and err, so a Capture has to stay where it was
  // built; a copy or move would leave its writer tied to the strings of the old object. The writer
  // is declared after the strings and is therefore destroyed before them.
  explicit Capture(const SearchOptions& options) {
    output::WriterIo io;
    io.out = std::make_unique<output::StringSink>(&out);
    io.err = std::make_unique<output::StringSink>(&err);
    // A constant clock: two runs compared byte for byte cannot differ by a time taken from it.
    io.now = [] { return output::Clock::time_point(); };
    writer.emplace(make_output_config(options), std::move(io));
  }
  // Finishes the writer before reading the string, since rows may still sit in the writer's buffer
  // until then. Call it after the last row.
  std::string finished() {
    EXPECT_TRUE(writer->finish());
    return out;
  }
  std::string out;
  std::string err;
  std::optional<output::OutputWriter> writer;
};

// Builds what a read of clean in-memory text would give: Owned storage, no fix-ups, and the binary
// flag with the offset of the first NUL. With empty fix-ups, offsets in the text are also offsets
// in the source, so a test about repaired text has to fill a FileRead itself.
FileRead text_file(std::string text) {
  FileRead file;
  file.owned = std::move(text);
  if (const auto nul = file.owned.find('\0'); nul != std::string::npos) {
    file.is_binary = true;
    file.nul_offset = nul;
  }
  return file;
}

using TempDir = zorvid_testing::TempTree;

using ReadTextLossy = TempDir;

// The expected sizes follow from the repairs. U+FFFD takes 3 bytes, so one bad byte makes the text
// 2 longer, while the cut character's 2 bytes become a single U+FFFD and the text ends 3 bytes
// after the MiB. The byte-order mark is dropped, which leaves exactly the MiB. A character split
// by a piece boundary is valid and must not be repaired.
TEST_F(ReadTextLossy, KeepsValidBytesAsReadAndDecodesTheRest) {
  const std::string mib(kLargeFile, 'a');
  // A three-byte character across the first piece boundary.
  std::string split = std::string(kLargeFile - 1, 'a') + "\xE2\x82\xAC" + "tail";
  std::string bad = mib;
  bad[700000] = '\xFF';
  struct Case {
    const char* name;
    std::string bytes;
    bool as_read;  // the text is the bytes as read, in the read's own buffer
    bool binary;
    std::uint64_t nul_offset;
    std::size_t text_size;
  };
  const Case cases[] = {
      {"exactly 1 MiB of valid UTF-8", mib, true, false, 0, mib.size()},
      {"one byte less", mib.substr(1), true, false, 0, mib.size() - 1},
      {"a character across the piece boundary", split, true, false, 0, split.size()},
      {"a NUL in the second piece", mib + "x"s + '\0' + "y", true, true, kLargeFile + 1,
       mib.size() + 3},
      {"a byte-order mark needs decoding", "\xEF\xBB\xBF" + mib, false, false, 0, mib.size()},
      {"one invalid byte is repaired", bad, false, false, 0, mib.size() + 2},
      {"a character cut by the end of the file", mib + "\xE2\x82", false, false, 0, mib.size() + 3},
      {"a NUL at the very end of a small file", "abc"s + '\0', true, true, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write("f", c.bytes);
    auto read = read_text_lossy(path, zorvid_core::EncodingMode::automatic());
    ASSERT_TRUE(read) << read.error().message();
    // No scratch buffer is passed, so Scratch storage here means the read's own `bytes` buffer.
    // Text that had to be decoded lives in `owned` instead.
    EXPECT_EQ(read->storage == FileRead::Storage::Scratch, c.as_read);
    EXPECT_EQ(read->is_binary, c.binary);
    if (c.binary) {
      EXPECT_EQ(read->nul_offset, c.nul_offset);
    }
    EXPECT_EQ(read->text().size(), c.text_size);
    EXPECT_TRUE(zorvid_core::is_valid_utf8(read->text()));
  }
}

// With a scratch buffer, large files are read into it; one buffer serves
// files of every size in turn, growing past the size of a huge page, and each file's text is
// its own bytes, checked for UTF-8 in place.
TEST_F(ReadTextLossy, LargeFilesAreReadIntoTheScratchBuffer) {
  // 2 MiB, the size of the huge pages a large ReadBuffer asks for. The split character starts at
  // the last byte below that boundary and ends 2 bytes beyond it, and the invalid byte lies 10
  // bytes past it, so checking has to go on correctly over the boundary.
  const std::size_t huge = std::size_t{2} << 20;
  const std::string big(huge + 4096, 'a');
  std::string split = std::string(huge - 1, 'b') + "\xE2\x82\xAC" + std::string(5000, 'c');
  std::string bad = big;
  bad[huge + 10] = '\xFF';
  struct Case {
    const char* name;
    std::string bytes;
    bool binary;
    std::uint64_t nul_offset;
    std::string text;  // empty: the bytes themselves
  };
  const Case cases[] = {
      {"a small file first", "abc\n", false, 0, ""},
      {"just over a huge page", big, false, 0, ""},
      {"a character across the huge page", split, false, 0, ""},
      {"a small file after a large one", "xyz\n", false, 0, ""},
      {"a NUL beyond the huge page", big + "x"s + '\0' + "y", true, big.size() + 1, ""},
      {"an invalid byte is repaired", bad, false, 0,
       bad.substr(0, huge + 10) + "\xEF\xBF\xBD" + bad.substr(huge + 11)},
      {"larger again", std::string(3 * huge + 1, 'd'), false, 0, ""},
  };
  // Declared outside the loop because the results borrow from it. Each `read` is dropped at the
  // end of its turn, before the next read_opened overwrites the buffer; a result kept longer would
  // show another file's bytes.
  ReadBuffer scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write("f", c.bytes);
    auto opened = open_for_search(path);
    ASSERT_TRUE(opened) << opened.error().message();
    auto read = read_opened(std::move(*opened), zorvid_core::EncodingMode::automatic(), &scratch);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->is_binary, c.binary);
    if (c.binary) {
      EXPECT_EQ(read->nul_offset, c.nul_offset);
    }
    // No case has an empty file, so an empty expected text is free to mean that the bytes come
    // back unchanged.
    const std::string& text = c.text.empty() ? c.bytes : c.text;
    EXPECT_EQ(read->text().size(), text.size());
    // The sizes are compared first with EXPECT_EQ, which prints two short numbers; this comparison
    // goes through EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(read->text() == text);
  }
}

// Source byte 10 becomes text bytes 10 to 12, so text byte 13 is source byte 11, and text byte 20
// is source byte 18.
TEST_F(ReadTextLossy, RepairedLargeFileMapsOffsetsBack) {
  std::string bytes(kLargeFile, 'a');
  bytes[10] = '\xFF';
  const fs::path path = write("f", bytes);
  auto read = read_text_lossy(path, zorvid_core::EncodingMode::automatic());
  ASSERT_TRUE(read);
  ASSERT_FALSE(read->fixups.empty());
  // The text after the U+FFFD (3 bytes for 1) maps back 2 bytes earlier.
  EXPECT_EQ(read->fixups.to_source_offset(20), 18u);
}

// Byte E9 is a whole character in Latin-1 but an unfinished sequence in UTF-8. Getting C3 A9
// rather than U+FFFD shows that the named encoding was used instead of the lossy repair.
TEST_F(ReadTextLossy, NamedEncodingIsTranscoded) {
  const fs::path path = write("latin1", "caf\xE9\n");
  auto read = read_text_lossy(path, *zorvid_core::parse_encoding("latin1"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text(), "caf\xC3\xA9\n");
}

TEST_F(ReadTextLossy, MissingFileGivesTheOsError) {
  auto read = read_text_lossy(root_ / "nope", zorvid_core::EncodingMode::automatic());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "No such file or directory (os error 2)");
}

using OpenBeneath = TempDir;

// A candidate is opened as the walk reaches files, in one call or, where the kernel turns
// that down, one directory at a time: both roads open the same files and pass over the same
// ones quietly (a link on the way or at the end, a file that is not regular, one that is gone).
TEST_F(OpenBeneath, BothRoadsOpenOnlyRegularFilesReachedThroughNoLink) {
  // The expected sizes are the lengths of these contents: "top\n" has 4 bytes and "nested file\n"
  // has 12.
  write("a.txt", "top\n");
  write("d/e/f.txt", "nested file\n");
  // The links lead to things that exist and could be opened, so linked/f.txt and alias.txt are
  // passed over for the link itself and not because a target is missing.
  fs::create_directory_symlink(root_ / "d/e", root_ / "linked");
  fs::create_symlink(root_ / "a.txt", root_ / "alias.txt");
  fs::create_symlink("/dev/zero", root_ / "zero");
  // Opening a FIFO for reading waits for a writer unless the open is non-blocking. Nothing ever
  // writes to this one, so an open that blocks would hang the test here.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // O_PATH gives a descriptor that cannot be read from but can serve as the starting directory of
  // a lookup, which is all that open_beneath needs of its root.
  const zorvid_core::ScopedFd root_fd(
      ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH));
  ASSERT_TRUE(root_fd.valid());
  struct Case {
    const char* rel;
    std::optional<std::uint64_t> size;  // nothing: passed over quietly
  };
  const Case cases[] = {
      {"a.txt", 4},         {"d/e/f.txt", 12},   {"linked/f.txt", std::nullopt},
      {"alias.txt", std::nullopt}, {"zero", std::nullopt}, {"fifo", std::nullopt},
      {"d/e", std::nullopt}, {"missing.txt", std::nullopt}, {"a.txt/x", std::nullopt},
      {"d/missing/f.txt", std::nullopt},
  };
  for (const bool whole_path : {true, false}) {
    // The switch is process-wide and goes off by itself once the kernel turns the single call
    // down, so each pass sets it anew. On such a kernel the first pass ends up on the
    // directory-by-directory road as well.
    set_whole_path_open(whole_path);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.rel) + (whole_path ? " in one call" : " a directory at a time"));
      auto opened = open_beneath(root_fd.get(), c.rel);
      // Being passed over is a success that holds nothing, not an error. That covers a missing
      // file and also a.txt/x, where a regular file stands in the place of a directory.
      ASSERT_TRUE(opened) << opened.error().message();
      ASSERT_EQ(opened->has_value(), c.size.has_value());
      if (c.size) {
        EXPECT_EQ((*opened)->size, *c.size);
      }
    }
  }
  // Puts the process-wide switch back to its starting value for tests that run later in the same
  // process.
  set_whole_path_open(true);
}

using MaxFilesize = TempDir;

// The file has 11 bytes, so a limit of 10 is exceeded and a limit of 11 is not: only a size above
// the limit counts. A file the user named is spared from the default limit, but not from one given
// on the command line.
TEST_F(MaxFilesize, DefaultLimitSparesNamedFiles) {
  const fs::path path = write("f", std::string(11, 'x'));
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    bool explicit_limit;
    bool explicit_file;
    bool exceeds;
  };
  const Case cases[] = {
      {"no limit", std::nullopt, true, false, false},
      {"explicit limit, named file", 10, true, true, true},
      {"default limit, named file", 10, false, true, false},
      {"default limit, walked file", 10, false, false, true},
      {"a file of exactly the limit passes", 11, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchOptions o;
    o.max_filesize = c.limit;
    o.max_filesize_explicit = c.explicit_limit;
    EXPECT_EQ(exceeds_max_filesize(path, o, c.explicit_file), c.exceeds);
  }
  // The limit of 1 is explicit and the file is not a named one, so the only thing that can make
  // the answer false is that the size cannot be read.
  SearchOptions o;
  o.max_filesize = 1;
  o.max_filesize_explicit = true;
  EXPECT_FALSE(exceeds_max_filesize(root_ / "missing", o, false));
}

TEST(ToSourcePositions, MapsThroughFixupsAndShifts) {
  // "a\xFF b hello": the repaired text "a\u{FFFD}b hello" is 2 bytes longer after offset 1.
  zorvid_core::LossyFixups fixups;
  // The literal is in two parts because a hex escape takes in every hex digit that follows:
  // written together, \xFF and the letter b would be read as one escape.
  const std::string repaired = zorvid_core::lossy_utf8_into(
      "a\xFF"
      "b hello",
      &fixups);
  ASSERT_EQ(repaired.find("hello"), 6u);
  struct Case {
    const char* name;
    std::vector<std::uint64_t> columns;
    std::vector<std::int64_t> shifts;
    std::uint64_t offset;
    std::int64_t offset_shift;
    bool with_fixups;
    SourcePositions expected;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // With the repair, column 7 is text offset 6, which is source offset 4 and so column 5. The
  // shift list may be shorter than the columns: with {3, 7} and {-1} the 3 becomes 2 and the 7
  // stays, while the offset goes from 2 to 5. At the low end column 2 shifted by -5 stops at 1,
  // because columns are 1-based, and offset 0 shifted by -4 stops at 0.
  const Case cases[] = {
      {"no fix-ups copies", {1, 7}, {}, 6, 0, false, {{1, 7}, 6}},
      {"fix-ups move columns after the repair", {1, 7}, {}, 6, 0, true, {{1, 5}, 4}},
      {"shifts apply to the shorter list", {3, 7}, {-1}, 2, 3, false, {{2, 7}, 5}},
      {"a column never drops below 1", {2}, {-5}, 0, -4, false, {{1}, 0}},
      {"sums saturate at the top", {max - 1}, {5}, max - 1, 5, false, {{max}, max}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const zorvid_core::LossyFixups none;
    // The line starts at offset 0, so column c is simply text offset c - 1, and the expected
    // values can be checked by hand.
    EXPECT_EQ(to_source_positions(c.columns, c.shifts, c.offset, c.offset_shift, 0,
                                  c.with_fixups ? fixups : none),
              c.expected);
  }
}

TEST(SearchFile, ModesDecideOutputAndResult) {
  struct Case {
    const char* name;
    std::function<void(SearchOptions&)> set;
    std::string text;
    bool explicit_file;
    bool result;
    std::string out;
  };
  // Two matching lines, four matches and one line without a match. That tells the counting modes
  // apart: count gives 2, count matches gives 4, and count matches with inversion gives 1, because
  // an inverted line holds no match to count and is counted as a line.
  const std::string two = "hello world\nbye\nhello hello hello\n";
  // The result and the output are independent, so each case states both. Quiet prints nothing and
  // still returns true, while passthru and include-zero print rows and return false. Files without
  // match turns the result round: true means that the file had no match. In the binary cases the
  // NUL follows the 6 bytes of "hello\n", hence the offset 6 in the note.
  const Case cases[] = {
      {"lines", [](SearchOptions&) {}, two, false, true,
       "p:1:hello world\np:3:hello hello hello\n"},
      {"no match", [](SearchOptions&) {}, "bye\n", false, false, ""},
      {"quiet writes nothing", [](SearchOptions& o) { o.quiet = true; }, two, false, true, ""},
      {"files without match, file matches", [](SearchOptions& o) { o.files_without_match = true; },
       two, false, false, ""},
      {"files without match, file does not", [](SearchOptions& o) { o.files_without_match = true; },
       "bye\n", false, true, "p\n"},
      {"files with matches", [](SearchOptions& o) { o.files_only = true; }, two, false, true,
       "p\n"},
      {"count", [](SearchOptions& o) { o.count = true; }, two, false, true, "p:2\n"},
      {"count matches adds every match", [](SearchOptions& o) { o.count_matches = true; }, two,
       false, true, "p:4\n"},
      {"count matches inverted counts lines",
       [](SearchOptions& o) {
         o.count_matches = true;
         o.invert_match = true;
       },
       two, false, true, "p:1\n"},
      {"count with include-zero prints 0",
       [](SearchOptions& o) {
         o.count = true;
         o.include_zero = true;
       },
       "bye\n", false, false, "p:0\n"},
      {"passthru without a match prints every line", [](SearchOptions& o) { o.passthru = true; },
       "bye\nnope\n", false, false, "p-1-bye\np-2-nope\n"},
      {"binary file named explicitly: the note only", [](SearchOptions&) {}, "hello\n\0\n"s, true,
       true, "p: binary file matches (found \"\\0\" byte around offset 6)\n"},
      {"binary file in a walk is skipped", [](SearchOptions&) {}, "hello\n\0\n"s, false, false, ""},
      {"binary file in a walk with --binary", [](SearchOptions& o) { o.binary = true; },
       "hello\n\0\n"s, false, true,
       "p: binary file matches (found \"\\0\" byte around offset 6)\n"},
      {"--text searches a binary file as text", [](SearchOptions& o) { o.text = true; },
       "hello\n\0\n"s, false, true, "p:1:hello\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchOptions o = plain_options();
    o.pattern = "hello";
    c.set(o);
    // Built after c.set has run, because the match options are derived from the finished options.
    // The colour decision passed here must be the one the output reports, and it is false on both
    // sides since plain_options sets Never.
    const PreparedSearch prepared = PreparedSearch::for_search(o, /*color_on=*/false);
    ASSERT_TRUE(prepared.matcher()) << prepared.matcher().error().message();
    Capture capture(o);
    WriterOutput out(*capture.writer);
    auto result = search_file(text_file(c.text), prepared, "p", out, c.explicit_file);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(capture.finished(), c.out);
  }
}

// A large file searched window by window prints, counts and decides what the whole text
// does, wherever the windows cut it: the windows here are a few bytes, so that lines, a CRLF,
// a line longer than the window and the last line without a newline all meet a cut.
TEST_F(TempDir, WindowedSearchPrintsWhatTheWholeTextPrints) {
  struct Mode {
    const char* name;
    std::function<void(SearchOptions&)> set;
  };
  const Mode modes[] = {
      {"lines", [](SearchOptions&) {}},
      {"without line numbers", [](SearchOptions& o) { o.no_line_number = true; }},
      {"offsets and columns",
       [](SearchOptions& o) {
         o.byte_offset = true;
         o.column = true;
       }},
      {"only matching", [](SearchOptions& o) { o.only_matching = true; }},
      {"replace", [](SearchOptions& o) { o.replace = "<$0>"; }},
      {"vimgrep",
       [](SearchOptions& o) {
         o.vimgrep = true;
         o.column = true;
       }},
      {"json", [](SearchOptions& o) { o.json = true; }},
      {"count", [](SearchOptions& o) { o.count = true; }},
      {"count matches", [](SearchOptions& o) { o.count_matches = true; }},
      {"inverted count",
       [](SearchOptions& o) {
         o.invert_match = true;
         o.count = true;
       }},
      {"inverted lines", [](SearchOptions& o) { o.invert_match = true; }},
      {"max count", [](SearchOptions& o) { o.max_count = 2; }},
      {"files with matches", [](SearchOptions& o) { o.files_only = true; }},
      {"files without match", [](SearchOptions& o) { o.files_without_match = true; }},
      {"quiet", [](SearchOptions& o) { o.quiet = true; }},
      {"count with include-zero",
       [](SearchOptions& o) {
         o.count = true;
         o.include_zero = true;
       }},
      {"text", [](SearchOptions& o) { o.text = true; }},
      {"binary in a walk", [](SearchOptions& o) { o.binary = true; }},
  };
  // The first text has 91 bytes, with a line of 45 bytes before its newline, an empty line and a
  // last line without a newline. The second has CRLF endings, the third holds no match, and the
  // fourth has matches on both sides of a NUL.
  const std::string texts[] = {
      "hello world\nbye\nhello hello hello\n" + std::string(40, 'x') + "hello\n\nlast hello",
      "a\r\nhello\r\nb\r\nhello there\r\n",
      "nothing\nto see\n",
      "hello\n\0\nhello again\n"s,
  };
  for (const Mode& mode : modes) {
    for (std::size_t t = 0; t < std::size(texts); ++t) {
      SearchOptions o = plain_options();
      o.pattern = "hello";
      // The counts of matches and matched lines are compared below besides the printed bytes, so
      // --stats is on in each mode, including those that print little or nothing.
      o.stats = true;
      mode.set(o);
      const PreparedSearch prepared = PreparedSearch::for_search(o, /*color_on=*/false);
      ASSERT_TRUE(prepared.matcher());
      // Guards the table of modes: one that needs context, passthru or multiline cannot run in
      // windows and would fail here, before any output is compared.
      ASSERT_TRUE(can_search_in_windows(prepared.match()));
      const fs::path path = write("t" + std::to_string(t), texts[t]);
      for (const bool explicit_file : {true, false}) {
        Capture whole(o);
        WriterOutput whole_out(*whole.writer);
        auto expected = search_file(text_file(texts[t]), prepared, "p", whole_out, explicit_file);
        ASSERT_TRUE(expected);
        // Taken before finish(), as the windowed counters are further down, so both sides are
        // compared at the same point of a run.
        const output::RunCounters counted = whole.writer->counters();
        const std::string printed = whole.finished();
        // With 1 byte, each line has to grow the buffer; 5 is one byte short of "hello\n"; 16 is
        // exactly the first two lines of the first text (12 + 4), so a cut falls on a line end;
        // 4096 holds each text in a single window.
        for (const std::size_t window : {1u, 5u, 16u, 4096u}) {
          SCOPED_TRACE(std::string(mode.name) + ", text " + std::to_string(t) + ", window " +
                       std::to_string(window) + (explicit_file ? ", named" : ", walked"));
          // Puts together by hand what read_opened leaves for a Windowed file, since a real one
          // would need kWindowedThreshold bytes. Its window_buffer starts with no capacity,
          // whereas read_opened sizes it for the longest line beforehand.
          FileRead file = text_file("");
          file.storage = FileRead::Storage::Windowed;
          file.fd = zorvid_core::ScopedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
          file.size = texts[t].size();
          file.window = window;
          // Found over the whole text, as the check of a real file does before any window is
          // searched. Whether to skip the file or write the note depends on it, and in the fourth
          // text the NUL at offset 6 lies beyond the first line, where a small window would not
          // show it in time.
          const auto nul = texts[t].find('\0');
          file.is_binary = nul != std::string::npos;
          file.nul_offset = file.is_binary ? nul : 0;
          Capture windowed(o);
          WriterOutput windowed_out(*windowed.writer);
          auto result = search_file(file, prepared, "p", windowed_out, explicit_file);
          ASSERT_TRUE(result) << result.error().message();
          EXPECT_EQ(*result, *expected);
          EXPECT_EQ(windowed.writer->counters().matches, counted.matches);
          EXPECT_EQ(windowed.writer->counters().matched_lines, counted.matched_lines);
          EXPECT_EQ(windowed.writer->counters().bytes_searched, counted.bytes_searched);
          EXPECT_EQ(windowed.finished(), printed);
        }
      }
    }
  }
}

// Only a file of the windowed size whose bytes are the text is left on disk; one that needs
// repair is read whole, as before. The sparse files cost no disk space.
TEST_F(TempDir, LargeValidFilesAreLeftWindowed) {
  const auto sparse = [&](const std::string& name, const std::string& tail) {
    const fs::path path = root_ / name;
    {
      // The stream is a temporary, closed at the end of this statement, so its 11 bytes are in the
      // file before resize_file extends it.
      std::ofstream(path, std::ios::binary) << "first line\n";
    }
    // Extending fills the file with zero bytes. They are valid UTF-8, so they do not force a
    // repair, but they make the file binary with its first NUL at offset 11, right after "first
    // line\n".
    fs::resize_file(path, kWindowedThreshold);
    std::ofstream(path, std::ios::binary | std::ios::app) << tail;
    return path;
  };
  const fs::path valid = sparse("valid", "\nneedle \xC3\xA9\n");
  auto file = read_text_lossy(valid, zorvid_core::EncodingMode::automatic(), /*windowed=*/true);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->storage, FileRead::Storage::Windowed);
  // The tail has 11 bytes: a newline, "needle " with 7, two for the accented letter and a final
  // newline.
  EXPECT_EQ(file->size, kWindowedThreshold + 11);
  EXPECT_TRUE(file->is_binary);
  EXPECT_EQ(file->nul_offset, 11u);
  EXPECT_TRUE(file->text().empty());

  file = read_text_lossy(valid, zorvid_core::EncodingMode::automatic(), /*windowed=*/false);
  ASSERT_TRUE(file);
  EXPECT_NE(file->storage, FileRead::Storage::Windowed) << "only when the search asks for it";

  // C3 announces a second byte and a newline follows instead, so the text is invalid only at its
  // very end. The check has to go through the whole file before it can tell that the file must not
  // stay Windowed.
  const fs::path repaired = sparse("repaired", "\nneedle \xC3\n");
  file = read_text_lossy(repaired, zorvid_core::EncodingMode::automatic(), /*windowed=*/true);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->storage, FileRead::Storage::Owned);
  EXPECT_FALSE(file->fixups.empty());
}

// A large file is asked for the search's literal a piece at a time before anything maps or
// decodes it: one without the literal is done with, one that holds it anywhere (across the
// pieces' seams and at both ends included), or whose bytes must be decoded, is read as before.
TEST_F(TempDir, LargeFilesWithoutTheLiteralAreRuledOutPieceByPiece) {
  constexpr std::size_t kPiece = std::size_t{256} << 10;  // the pieces the read asks
  const std::string needle = "Needle_Of_The_Search";
  // Each line has 40 bytes, so the text ends 32 bytes above 3 MiB. That is well over kLargeFile,
  // below which the read would not go piece by piece, and leaves a short last piece for the "at
  // the end" case.
  std::string hay;
  while (hay.size() < 3 * kLargeFile) hay += "hay and more hay, but nothing else here\n";
  // Overwrites as many bytes as the needle has, so the file keeps its size and the seams stay
  // where the cases expect them.
  const auto with_needle_at = [&](std::size_t at) {
    std::string bytes = hay;
    bytes.replace(at, needle.size(), needle);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool ruled_out;
  };
  // At kPiece - 5 the first 5 of the needle's 20 bytes lie before the seam and 15 after it, so
  // neither piece holds it whole. The next two cases touch a seam from either side without
  // crossing it. The file with a byte-order mark has no needle and is still not ruled out, because
  // its text is not simply its bytes.
  const std::vector<Case> cases = {
      {"no needle", hay, true},
      {"at the start", with_needle_at(0), false},
      {"across the first seam", with_needle_at(kPiece - 5), false},
      {"ending at the second seam", with_needle_at(2 * kPiece - needle.size()), false},
      {"starting at the third seam", with_needle_at(3 * kPiece), false},
      {"at the end", with_needle_at(hay.size() - needle.size()), false},
      {"a byte-order mark", "\xEF\xBB\xBF" + hay, false},
  };
  SearchOptions o;
  o.pattern = needle;
  const PreparedSearch prepared = PreparedSearch::for_search(o, /*color_on=*/false);
  ASSERT_TRUE(prepared.matcher());
  ReadBuffer scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write("large", c.bytes);
    auto opened = open_for_search(path);
    ASSERT_TRUE(opened) << opened.error().message();
    auto file = read_opened(std::move(*opened), zorvid_core::EncodingMode::automatic(), &scratch,
                            false, &*prepared.matcher());
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->unmatchable, c.ruled_out);
    // A ruled-out file is neither checked nor decoded, so its text says nothing about decoding.
    // For the others, the text has the size of the file, less the 3 bytes of a byte-order mark.
    if (!c.ruled_out) {
      EXPECT_EQ(file->text().size(), c.bytes.size() - (c.bytes[0] == '\xEF' ? 3 : 0));
    }
  }
}

// The first file holds a match but also a NUL, and was not named by the user, so it is skipped.
// The counters add up over a run: after the second file they show exactly that file's 12 bytes, 2
// matches and 1 line, so the skipped one added nothing.
TEST(SearchFile, SkippedBinaryFileIsCountedNowhere) {
  SearchOptions o = plain_options();
  o.pattern = "hello";
  o.stats = true;
  const PreparedSearch prepared = PreparedSearch::for_search(o, /*color_on=*/false);
  ASSERT_TRUE(prepared.matcher());
  Capture capture(o);
  WriterOutput out(*capture.writer);
  ASSERT_TRUE(search_file(text_file("hello\n\0"s), prepared, "p", out, false));
  EXPECT_EQ(capture.writer->counters().searches, 0u);
  EXPECT_EQ(capture.writer->counters().matches, 0u);
  ASSERT_TRUE(search_file(text_file("hello hello\n"), prepared, "q", out, false));
  EXPECT_EQ(capture.writer->counters().searches, 1u);
  EXPECT_EQ(capture.writer->counters().bytes_searched, 12u);
  EXPECT_EQ(capture.writer->counters().matches, 2u);
  EXPECT_EQ(capture.writer->counters().matched_lines, 1u);
}

// The same text that gives only a note in plain output: here the match is written as a row, and
// the NUL is reported through its offset, 6.
TEST(SearchFile, JsonModeWritesTheMatchesOfABinaryFileToo) {
  SearchOptions o = plain_options();
  o.pattern = "hello";
  o.json = true;
  const PreparedSearch prepared = PreparedSearch::for_search(o, /*color_on=*/false);
  ASSERT_TRUE(prepared.matcher());
  Capture capture(o);
  WriterOutput out(*capture.writer);
  auto result = search_file(text_file("hello\n\0\n"s), prepared, "p", out, true);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  const std::string json = capture.finished();
  EXPECT_THAT(json, HasSubstr("\"type\":\"match\""));
  EXPECT_THAT(json, HasSubstr("\"binary_offset\":6"));
}

TEST(SearchFile, OffsetsAndColumnsOfRepairedTextPointIntoTheFile) {
  // Bytes 61 FF 62 20 68 65 6C 6C 6F: "hello" starts at byte 4 of the file.
  SearchOptions o = plain_options();
  o.pattern = "hello";
  o.only_matching = true;
  o.byte_offset = true;
  o.column = true;
  o.no_filename = true;
  const PreparedSearch prepared = PreparedSearch::for_search(o, /*color_on=*/false);
  ASSERT_TRUE(prepared.matcher());
  // Not made with text_file, because the fix-ups must come from the same repair that produced the
  // text. In the repaired text "hello" is at offset 6, column 7; mapping takes 2 off each, which
  // gives column 5 and offset 4. Without the fix-ups the row would read 1:7:6.
  FileRead file;
  file.owned = zorvid_core::lossy_utf8_into(
      "a\xFF"
      "b hello",
      &file.fixups);
  Capture capture(o);
  WriterOutput out(*capture.writer);
  ASSERT_TRUE(search_file(file, prepared, "p", out, false));
  EXPECT_EQ(capture.finished(), "1:5:4:hello\n");
}

// The scan records rows on worker threads and replays them: the bytes must be those of
// writing directly, across files, with context separators and headings.
TEST(RecordedOutput, ReplayWritesWhatDirectWritingWrites) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a", "x\nhello\ny\nz\nw\nhello\n"},
      {"b", "nothing\n"},
      {"c", "hello\nhello\n"},
  };
  for (bool heading : {false, true}) {
    SCOPED_TRACE(heading ? "heading" : "no heading");
    SearchOptions o = plain_options();
    o.pattern = "hello";
    o.context = 1;
    o.heading = heading ? output::HeadingChoice::Always : output::HeadingChoice::Never;
    const PreparedSearch prepared = PreparedSearch::for_search(o, /*color_on=*/false);
    ASSERT_TRUE(prepared.matcher());
    // One writer serves all the files on each side, so whatever the writer carries over from one
    // file to the next is compared too.
    Capture direct(o);
    Capture replayed(o);
    for (const auto& [name, text] : files) {
      WriterOutput out(*direct.writer);
      ASSERT_TRUE(search_file(text_file(text), prepared, name, out, false));
      RecordedOutput recorded(replayed.writer->color_on());
      ASSERT_TRUE(search_file(text_file(text), prepared, name, recorded, false));
      ASSERT_TRUE(recorded.replay(*replayed.writer));
    }
    EXPECT_EQ(replayed.finished(), direct.finished());
    EXPECT_EQ(replayed.writer->counters().bytes_searched, direct.writer->counters().bytes_searched);
  }
}

// Where rows stand alone, the searching thread renders them and the recording keeps the bytes:
// replayed, they are the bytes of writing directly in every such mode, with colour, and the
// counts still reach the writer. Context, headings, JSON and line buffering keep the calls.
TEST(RecordedOutput, RenderedRowsAreTheBytesOfDirectWriting) {
  // The texts give the modes something to act on: a leading tab and trailing blanks for trimming,
  // multi-byte letters, a line far over 40 columns, and a last line without a newline. The length
  // 14 is spelled out for d/c because a string built from the bare literal would end at its NUL.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a", "x\nhello world\ny\n\thello again  \n"},
      {"b", "nothing\n"},
      {"d/c", std::string("bin\0ary\nhello\n", 14)},
      {"e", "hello, \xC3\xA9t\xC3\xA9 " + std::string(120, 'w') + "\nhello"},
  };
  struct Case {
    const char* name;
    void (*set)(SearchOptions&);
    bool stands_alone;
  };
  const Case cases[] = {
      {"lines", [](SearchOptions&) {}, true},
      {"colour and columns",
       [](SearchOptions& o) {
         o.color = output::ColorChoice::Always;
         o.column = true;
       },
       true},
      {"only matching, offsets",
       [](SearchOptions& o) {
         o.only_matching = true;
         o.byte_offset = true;
       },
       true},
      {"vimgrep",
       [](SearchOptions& o) {
         o.vimgrep = true;
         o.column = true;
       },
       true},
      {"count", [](SearchOptions& o) { o.count = true; }, true},
      {"count matches", [](SearchOptions& o) { o.count_matches = true; }, true},
      {"files", [](SearchOptions& o) { o.files_only = true; }, true},
      {"long lines, trimmed, separated paths",
       [](SearchOptions& o) {
         o.max_columns = 40;
         o.max_columns_preview = true;
         o.trim = true;
         o.path_separator = "\\";
       },
       true},
      {"no file names or line numbers",
       [](SearchOptions& o) {
         o.no_filename = true;
         o.no_line_number = true;
       },
       true},
      {"context", [](SearchOptions& o) { o.context = 1; }, false},
      {"headings", [](SearchOptions& o) { o.heading = output::HeadingChoice::Always; }, false},
      {"json", [](SearchOptions& o) { o.json = true; }, false},
      {"line buffered", [](SearchOptions& o) { o.line_buffered = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchOptions o = plain_options();
    o.pattern = "hello";
    c.set(o);
    Capture direct(o);
    Capture replayed(o);
    // Takes the colour decision from the writer, as one case turns colour on. The recording below
    // gets its own from the other writer, which was made from the same options.
    const PreparedSearch prepared = PreparedSearch::for_search(o, direct.writer->color_on());
    ASSERT_TRUE(prepared.matcher());
    ASSERT_EQ(replayed.writer->rows_stand_alone(), c.stands_alone);
    // Rendering is meant for writers whose rows stand alone; for the other modes only the answer
    // of rows_stand_alone is checked.
    if (!c.stands_alone) continue;
    RowRenderer renderer(replayed.writer->settled_config());
    for (const auto& [name, text] : files) {
      WriterOutput out(*direct.writer);
      ASSERT_TRUE(search_file(text_file(text), prepared, name, out, false));
      RecordedOutput recorded(replayed.writer->color_on());
      // The order is fixed: render_with while the recording is still empty, then the search, then
      // seal, which moves the bytes out of the renderer. Only after that may the recording be
      // replayed and the renderer serve the next file.
      recorded.render_with(renderer);
      ASSERT_TRUE(search_file(text_file(text), prepared, name, recorded, false));
      recorded.seal();
      ASSERT_TRUE(recorded.replay(*replayed.writer));
    }
    const std::string expected = direct.finished();
    // Two empty outputs would also be equal, so this makes sure that the comparison below has rows
    // to compare.
    EXPECT_NE(expected, "");
    EXPECT_EQ(replayed.finished(), expected);
    // The counts are not part of the rendered bytes. The recording keeps them beside the rows, and
    // replay has to hand them to the writer.
    EXPECT_EQ(replayed.writer->counters().bytes_searched, direct.writer->counters().bytes_searched);
    EXPECT_EQ(replayed.writer->counters().matched_lines, direct.writer->counters().matched_lines);
  }
}

// A rendering recording is full once its bytes pass the limit; sealing it drops them, so the
// next file the renderer serves starts clean.
TEST(RecordedOutput, AFullRenderingDropsItsBytes) {
  SearchOptions o = plain_options();
  o.pattern = "hello";
  Capture replayed(o);
  const PreparedSearch prepared = PreparedSearch::for_search(o, false);
  ASSERT_TRUE(prepared.matcher());
  RowRenderer renderer(replayed.writer->settled_config());
  std::string many;
  // Each line has 47 bytes, so 2000 lines make 94,000 bytes even before paths and line numbers are
  // added, well over the limit of 65,536.
  for (int line = 0; line < 2000; ++line) many += "hello " + std::string(40, 'x') + "\n";
  RecordedOutput full(false, /*limit=*/64 << 10);
  full.render_with(renderer);
  // Passing the limit shows up as an error of the search itself. The recording is incomplete from
  // then on and is never replayed here.
  EXPECT_FALSE(search_file(text_file(many), prepared, "many", full, false));
  full.seal();
  EXPECT_TRUE(full.full());
  // Uses the same renderer as the full recording. Rows left over from "many" would be printed
  // before or with this file's, so the single expected line proves that seal() dropped them.
  RecordedOutput next(false, /*limit=*/64 << 10);
  next.render_with(renderer);
  ASSERT_TRUE(search_file(text_file("hello\n"), prepared, "next", next, false));
  next.seal();
  ASSERT_FALSE(next.full());
  ASSERT_TRUE(next.replay(*replayed.writer));
  EXPECT_EQ(replayed.finished(), "next:1:hello\n");
}

}  // namespace
}  // namespace zorvid::search
