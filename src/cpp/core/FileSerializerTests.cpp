/*
 * Exercises the whole-file reads and writes on real files, checking contents, error codes, error
 * properties and log records. Table-driven tests cover line ranges, line endings, byte-order marks
 * and disk-full errors. The sharing tests hold a file open, first through a stream in the same
 * process and then through a forked child, and check how the retry loop counts attempts, waits and
 * gives up. Some tests rely on Linux special files and skip where these do not behave as needed.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "core/FileSerializer.hpp"
#include "shared_core/FilePath.hpp"
#include "shared_core/test/FilePathTree.hpp"
#include "shared_core/test/LogCapture.hpp"
#include "shared_core/test/ThreadWait.hpp"

namespace brenlo::core {
namespace {

using string_utils::LineEnding;
using string_utils::LineEndingCrLf;
using string_utils::LineEndingKeep;
using string_utils::LineEndingLf;
using test::FilePathTree;
using test::LogCapture;

// Must match the description that writeWithOpenRetries adds when its time runs out.
constexpr const char* kTimedOut = "Timed out while attempting to reopen the file";

// Adds a shorthand that turns a name relative to the test's directory into a FilePath.
class FileSerializerTest : public FilePathTree {
 protected:
  FilePath path(const std::string& relative) const { return FilePath(at(relative)); }
};

TEST_F(FileSerializerTest, LineRanges) {
  struct Case {
    const char* name;
    std::string contents;
    int startLine, endLine, startCharacter, endCharacter;
    std::string expected;
  };
  const std::string abc = "a\nbcd\nefg\n";
  // In the second row "bcd" from column 2 gives "cd", then a line feed, then the first 2
  // characters of "efg". In the fourth, column 9 is clamped to the end of "bcd", so the start line
  // leaves just its line feed. The rows past the end differ by one line feed, because a final line
  // break makes one more empty line.
  const Case cases[] = {
      {"lines 2-3 whole", abc, 2, 3, 1, 100, "bcd\nefg"},
      {"lines 2-3 from column 2 to 2 characters", abc, 2, 3, 2, 2, "cd\nef"},
      {"start column 0 reads as 1", abc, 2, 3, 0, 100, "bcd\nefg"},
      {"start column past the line takes nothing of it", abc, 2, 3, 9, 1, "\ne"},
      {"end character 0 takes nothing of the last line", abc, 1, 2, 1, 0, "a\n"},
      {"lines 1-3 of three", abc, 1, 3, 1, 100, "a\nbcd\nefg"},
      {"past the end: one more empty line", "a\nb\n", 1, 5, 1, 100, "a\nb\n\n"},
      {"past the end without a final break", "a\nb", 1, 5, 1, 100, "a\nb\n"},
      {"CR stays on the line", "a\r\nb\r\n", 1, 2, 1, 100, "a\r\nb\r"},
      {"range starting past the end", abc, 7, 9, 1, 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("f.txt", c.contents);
    // Old text in the target shows that a read replaces it, even when the range yields nothing.
    std::string contents = "stale";
    ASSERT_FALSE(readStringFromFile(path("f.txt"), &contents, LineEndingKeep, c.startLine,
                                    c.endLine, c.startCharacter, c.endCharacter));
    EXPECT_EQ(contents, c.expected);
  }
}

TEST_F(FileSerializerTest, WholeFileReads) {
  struct Case {
    const char* name;
    std::string contents;
    LineEnding lineEnding;
    std::string expected;
  };
  // The length is given because the zero byte would otherwise end the literal after "b".
  // Converting to LF turns CR LF into one byte and the lone CR at the end into a line feed, so 9
  // bytes become 8.
  const std::string bytes("a\r\nb\0c\nd\r", 9);
  const std::string big(100000, 'x');  // several read chunks
  // The last row is 200001 bytes: 48 full chunks of 4096 and a rest of 3393, so both full and
  // partial chunks are read.
  const Case cases[] = {
      {"empty file", "", LineEndingKeep, ""},
      {"bytes kept, zero byte included", bytes, LineEndingKeep, bytes},
      {"converted to LF", bytes, LineEndingLf, std::string("a\nb\0c\nd\n", 8)},
      {"converted to CR LF", "a\nb", LineEndingCrLf, "a\r\nb"},
      {"large file", big + "\n" + big, LineEndingKeep, big + "\n" + big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("f.txt", c.contents);
    std::string contents = "stale";
    ASSERT_FALSE(readStringFromFile(path("f.txt"), &contents, c.lineEnding));
    EXPECT_EQ(contents, c.expected);
  }
}

TEST_F(FileSerializerTest, ReadFailures) {
  std::string contents;
  const Error missing = readStringFromFile(path("missing.txt"), &contents);
  EXPECT_TRUE(isFileNotFoundError(missing)) << missing;
  EXPECT_EQ(missing.getProperty("path"), at("missing.txt"));

  // A missing parent directory also counts as file not found for a reader.
  const Error missingDirectory = readStringFromFile(path("no/such/f.txt"), &contents);
  EXPECT_TRUE(isFileNotFoundError(missingDirectory)) << missingDirectory;

  write("dir/f.txt", "x");
  // A directory cannot be read as a file; whichever step refuses it, the caller gets code 5 and
  // the path.
  const Error directory = readStringFromFile(path("dir"), &contents);
  EXPECT_EQ(directory.getCode(), 5) << directory;
  EXPECT_EQ(directory.getProperty("path"), at("dir"));
}

TEST_F(FileSerializerTest, WritesReplaceAppendAndCreate) {
  const FilePath file = path("f.txt");
  // The fourth argument is truncate: false appends, true replaces.
  ASSERT_FALSE(writeStringToFile(file, "one\n", LineEndingKeep, false));
  EXPECT_EQ(read("f.txt"), "one\n") << "appending creates a missing file";
  ASSERT_FALSE(writeStringToFile(file, "two\n", LineEndingKeep, false));
  EXPECT_EQ(read("f.txt"), "one\ntwo\n");
  // "new" is shorter than the eight bytes before it, so leftovers of the old text would show.
  ASSERT_FALSE(writeStringToFile(file, "new", LineEndingKeep, true));
  EXPECT_EQ(read("f.txt"), "new");
  // The last three arguments are no retry time, logging on and flushing on; this is the flushed
  // write among these cases.
  ASSERT_FALSE(writeStringToFile(path("g.txt"), "created", LineEndingKeep, true, 0, true, true));
  EXPECT_EQ(read("g.txt"), "created");
  // Replacing with nothing must still empty the file.
  ASSERT_FALSE(writeStringToFile(file, "", LineEndingKeep, true));
  EXPECT_EQ(read("f.txt"), "");
}

TEST_F(FileSerializerTest, WritesConvertACopy) {
  // Holds all three kinds of line ending, so each conversion has to recognize LF, CR LF and a lone
  // CR, and must not double the CR of an existing pair.
  const std::string contents = "a\nb\r\nc\rd";
  ASSERT_FALSE(writeStringToFile(path("crlf.txt"), contents, LineEndingCrLf));
  EXPECT_EQ(read("crlf.txt"), "a\r\nb\r\nc\r\nd");
  ASSERT_FALSE(writeStringToFile(path("lf.txt"), contents, LineEndingLf));
  EXPECT_EQ(read("lf.txt"), "a\nb\nc\nd");
  // The caller's string is untouched, since the conversion runs on a copy.
  EXPECT_EQ(contents, "a\nb\r\nc\rd");
  std::string back;
  ASSERT_FALSE(readStringFromFile(path("crlf.txt"), &back, LineEndingKeep));
  EXPECT_EQ(back, "a\r\nb\r\nc\r\nd") << "a round trip keeps the bytes";
}

TEST_F(FileSerializerTest, WriteFailuresCarryThePathAndAreLoggedWhenAsked) {
  {
    // This capture lives in its own block, so it has ended before the second one starts and the
    // two record lists stay apart.
    LogCapture capture;
    const Error error = writeStringToFile(path("no/dir/f.txt"), "x", LineEndingKeep, true, 0,
                                          /*logError=*/false);
    EXPECT_EQ(error.getCode(), 3) << error;
    EXPECT_EQ(error.getProperty("path"), at("no/dir/f.txt"));
    EXPECT_TRUE(capture.records().empty());
  }
  LogCapture capture;
  const Error error =
      writeStringToFile(path("no/dir/f.txt"), "x", LineEndingKeep, true, 0, /*logError=*/true);
  EXPECT_EQ(error.getCode(), 3);
  const auto records = capture.records();
  // One failed write gives exactly one record, and its text names the file.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::ERROR);
  EXPECT_NE(records[0].text.find(at("no/dir/f.txt")), std::string::npos) << records[0].text;
}

TEST(FileSerializer, FullDiskIsReported) {
  // /dev/full is a Linux device on which every write fails for lack of space.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Two seconds of retry time are allowed but not used: 112 is no sharing violation, so the first
  // attempt's error comes straight back.
  const Error error =
      writeStringToFile(FilePath("/dev/full"), "abc", LineEndingKeep, /*truncate=*/false, 2,
                        /*logError=*/false);
  EXPECT_EQ(error.getCode(), 112) << error;
  EXPECT_TRUE(isDiskFullError(error));
  EXPECT_EQ(error.getProperty("path"), "/dev/full");
}

// Another holder of the file that shares nothing.
TEST_F(FileSerializerTest, SharingViolationWithoutRetryTime) {
  write("f.txt", "kept");
  // The file stays held for as long as this stream lives. The tests that need the hold to end
  // reset the pointer.
  std::shared_ptr<std::ostream> holder;
  ASSERT_FALSE(path("f.txt").openForWrite(holder, false));
  for (const bool truncate : {true, false}) {
    SCOPED_TRACE(truncate ? "replacing" : "appending");
    const auto start = std::chrono::steady_clock::now();
    const Error error = writeStringToFile(path("f.txt"), "new", LineEndingKeep, truncate, 0,
                                          /*logError=*/false);
    // The bound lies below the 500 ms pause between attempts, so a single sleep would break it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400))
        << "no sleep without retry time";
    EXPECT_EQ(error.getCode(), 32) << error;
    EXPECT_EQ(error.getName(), "system");
    // The count is stored as a number and read back as text.
    EXPECT_EQ(error.getProperty("open-attempts"), "1");
    EXPECT_EQ(error.getProperty("description"), kTimedOut);
    EXPECT_EQ(error.getProperty("path"), at("f.txt"));
    EXPECT_EQ(read("f.txt"), "kept") << "the refused open changed nothing";
  }
  // A negative retry time is raised to 0, so it behaves like the cases above: one attempt, then
  // the error.
  const Error negative =
      writeStringToFile(path("f.txt"), "new", LineEndingKeep, true, -5, /*logError=*/false);
  EXPECT_EQ(negative.getProperty("open-attempts"), "1");
}

TEST_F(FileSerializerTest, RetriesUntilTheHolderLetsGo) {
  write("f.txt", "old");
  std::shared_ptr<std::ostream> holder;
  ASSERT_FALSE(path("f.txt").openForWrite(holder, false));
  // The holder lets go once the writing thread sleeps before its next attempt, that is once an
  // attempt was refused. The retry time leaves the releaser time to see that on a busy machine.
  const pid_t writingThread = test::currentThreadId();
  std::atomic<bool> sawRetrySleep{false};
  // After the releaser starts, only it touches the holder until the join, so the pointer needs no
  // lock.
  std::thread releaser([&holder, &sawRetrySleep, writingThread] {
    sawRetrySleep = test::waitUntilThreadSleeps(writingThread);
    holder.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  // Thirty seconds is an upper limit, not a wait: the loop returns with the first attempt that is
  // not refused.
  const Error error = writeStringToFile(path("f.txt"), "new", LineEndingKeep, true, 30);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the checks, so the flag is final when it is read.
  releaser.join();
  EXPECT_TRUE(sawRetrySleep) << "the writer never slept between attempts";
  EXPECT_FALSE(error) << error;
  EXPECT_EQ(read("f.txt"), "new");
  // One pause lasts 500 ms; the bound leaves some slack and still proves that at least one took
  // place.
  EXPECT_GE(elapsed, std::chrono::milliseconds(400)) << "the first attempt was refused";
}

TEST_F(FileSerializerTest, RetryTimeRunsOut) {
  write("f.txt", "old");
  std::shared_ptr<std::ostream> holder;
  ASSERT_FALSE(path("f.txt").openForWrite(holder, false));
  const auto start = std::chrono::steady_clock::now();
  const Error error =
      writeStringToFile(path("f.txt"), "new", LineEndingKeep, true, 2, /*logError=*/false);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error.getCode(), 32);
  EXPECT_EQ(error.getProperty("description"), kTimedOut);
  // Whole seconds: 2 s of the clock take between 1 and 2 s of real time, plus the last sleep.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
  // Two seconds plus a last pause of 500 ms come to 2.5 s; the rest is room for a busy machine.
  EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
  const int attempts = std::stoi(error.getProperty("open-attempts"));
  // More than one second must pass before the clock shows two, and with attempts at 0, 0.5 and 1 s
  // that makes at least three. Five would fit into two seconds, and the upper bound allows for a
  // little more.
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 7);
  EXPECT_EQ(read("f.txt"), "old");
}

// A child process holds the file open without sharing until told to let go.
class ChildHolder {
 public:
  // Forks a child that opens the file and reports 'o' for opened or 'e' for an error, then blocks
  // on the second pipe. The parent waits for that report, so once the constructor returns,
  // holding() tells whether the hold is in place. If a pipe cannot be made, no child is started
  // and holding() stays false.
  explicit ChildHolder(const FilePath& file) {
    if (::pipe(m_toParent) != 0 || ::pipe(m_toChild) != 0) return;
    m_child = ::fork();
    if (m_child == 0) {
      std::shared_ptr<std::ostream> out;
      const char status = file.openForWrite(out, false) ? 'e' : 'o';
      (void)!::write(m_toParent[1], &status, 1);
      char done = 0;
      (void)!::read(m_toChild[0], &done, 1);
      // Leaves without running destructors or exit handlers, which belong to the parent's test
      // run. The system closes the child's files, and that ends the hold.
      _exit(0);
    }
    char status = 0;
    m_holding = m_child > 0 && ::read(m_toParent[0], &status, 1) == 1 && status == 'o';
  }
  ~ChildHolder() {
    // The child must end before the pipes are closed; descriptors still at -1 were never opened.
    release();
    for (int fd : {m_toParent[0], m_toParent[1], m_toChild[0], m_toChild[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // A copy would stop the same child and close the same descriptors a second time.
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;

  bool holding() const { return m_holding; }
  // Tells the child to end and waits for it.
  void release() {
    // Makes a second call harmless: the destructor calls this again after a test has already
    // released the child.
    if (m_child <= 0) return;
    (void)!::write(m_toChild[1], "d", 1);
    int status = 0;
    ::waitpid(m_child, &status, 0);
    // Set after the wait, when the child is gone and its hold on the file with it.
    m_child = -1;
  }

 private:
  // As pipe fills them, index 0 is the reading end and index 1 the writing end.
  int m_toParent[2] = {-1, -1};
  int m_toChild[2] = {-1, -1};
  pid_t m_child = -1;
  bool m_holding = false;
};

TEST_F(FileSerializerTest, ChildProcessHoldingTheFile) {
  write("f.txt", "old");
  ChildHolder holder(path("f.txt"));
  ASSERT_TRUE(holder.holding());
  const Error refused =
      writeStringToFile(path("f.txt"), "new", LineEndingKeep, true, 0, /*logError=*/false);
  EXPECT_EQ(refused.getCode(), 32) << refused;
  EXPECT_EQ(refused.getProperty("open-attempts"), "1");
  EXPECT_EQ(refused.getProperty("description"), kTimedOut);
  EXPECT_EQ(read("f.txt"), "old");

  // Lets go after 250 ms, within the first pause of 500 ms, so the attempt after that pause can
  // succeed well inside the two seconds allowed below.
  std::thread releaser([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    holder.release();
  });
  const Error written = writeStringToFile(path("f.txt"), "new", LineEndingKeep, true, 2);
  releaser.join();
  EXPECT_FALSE(written) << written;
  EXPECT_EQ(read("f.txt"), "new");
}

TEST(FileSerializer, StripByteOrderMark) {
  struct Case {
    const char* name;
    std::string text;
    bool stripped;
    std::string rest;
  };
  // The UTF-16 rows need explicit lengths because of their zero bytes. The text behind the mark is
  // not converted, and a mark cut short after two bytes is left in place.
  const Case cases[] = {
      {"UTF-8 mark", "\xEF\xBB\xBFtext", true, "text"},
      {"UTF-16 little-endian mark", std::string("\xFF\xFEt\0", 4), true, std::string("t\0", 2)},
      {"UTF-16 big-endian mark", std::string("\xFE\xFF\0t", 4), true, std::string("\0t", 2)},
      {"only one mark is removed", "\xEF\xBB\xBF\xEF\xBB\xBF", true, "\xEF\xBB\xBF"},
      {"cut UTF-8 mark", "\xEF\xBBx", false, "\xEF\xBBx"},
      {"no mark", "text", false, "text"},
      {"empty", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    EXPECT_EQ(stripByteOrderMark(&text), c.stripped);
    EXPECT_EQ(text, c.rest);
  }
}

TEST(FileSerializer, DiskFullErrors) {
  struct Case {
    const char* name;
    Error error;
    bool full;
  };
  // The fourth row has the right number in the wrong category: 112 counts as a full disk only
  // among system errors.
  const Case cases[] = {
      {"disk full", systemError(112, ERROR_LOCATION), true},
      {"handle disk full", systemError(39, ERROR_LOCATION), true},
      {"sharing violation", systemError(32, ERROR_LOCATION), false},
      {"112 of another category", Error("generic", 112, "", ERROR_LOCATION), false},
      {"no error", Success(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDiskFullError(c.error), c.full);
  }
}

}  // namespace
}  // namespace brenlo::core

namespace brenlo::core {
namespace {

// Reading /proc/self/mem from offset 0 fails with an I/O error after the open succeeded.
TEST(FileSerializer, ReadErrorAfterOpening) {
  std::string contents;
  const Error error = readStringFromFile(FilePath("/proc/self/mem"), &contents);
  // Whether offset 0 can be read depends on the process's memory layout, so the test skips when
  // the read succeeds.
  if (!error) GTEST_SKIP() << "/proc/self/mem was readable from its start here";
  EXPECT_EQ(error.getCode(), 5) << error;
  EXPECT_FALSE(error.getProperty("what").empty()) << error;
  EXPECT_EQ(error.getProperty("path"), "/proc/self/mem");

  const Error range = readStringFromFile(FilePath("/proc/self/mem"), &contents,
                                         string_utils::LineEndingKeep, 1, 2, 1, 1);
  EXPECT_EQ(range.getCode(), 5) << range;
}

}  // namespace
}  // namespace brenlo::core
