/*
 * Drives the file log destination against real files and checks what lies on disk afterwards. Most
 * tests follow one path: the fixture makes an empty directory, the test seeds a log file and
 * numbered files, lets a destination write a record or two, and compares file contents or standard
 * error with the expected text. The later tests put threads and forked processes on one log file,
 * then read the whole rotated chain back to find lost, doubled or misordered records. A few tests
 * change process-wide state (umask, current directory, the Logger's destinations) and put it back
 * before they end.
 */
#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "shared_core/FileLogDestination.hpp"
#include "shared_core/LogTestSupport.hpp"

namespace brenlo::core::log {
namespace {

namespace fs = std::filesystem;
namespace pt = brenlo_boost::posix_time;
using testing::StderrCapture;

// Gives each test a directory of its own and short helpers that take file names relative to it.
// The helpers go through the standard library rather than FilePath, so the file content checks
// don't lean on the class the destination itself uses.
class FileLogDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name are both part of the path, so two tests running at the same time don't
    // delete each other's files.
    m_root = fs::path(::testing::TempDir()) /
             ("FileLog." + std::string(info->test_suite_name()) + "." + info->name());
    // A run that was killed before TearDown leaves its files behind; an old tool.1.log would
    // change how far a chain shifts.
    fs::remove_all(m_root);
    fs::create_directories(m_root);
  }
  void TearDown() override { fs::remove_all(m_root); }

  fs::path path(const std::string& name) const { return m_root / name; }
  // Replaces the whole file. The stream closes on return, so the content is on disk before a
  // destination measures or reads the file.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream out(path(name), std::ios::binary);
    out << text;
  }
  // A missing file reads as an empty string, so comparing with a text that isn't empty also shows
  // that the file exists.
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool exists(const std::string& name) const { return fs::exists(path(name)); }
  // Moves only the last write time back, which is what the deletion age is measured by. The
  // rotation age comes from the first record's own stamp, so this helper has no effect on it.
  void age(const std::string& name, std::chrono::hours by) const {
    fs::last_write_time(path(name), fs::file_time_type::clock::now() - by);
  }

  // Everything but the directory keeps its default. Tests rely on these values: 2.0 MB, 1 rotation
  // day, 100 rotations and 30 deletion days.
  FileLogOptions options() const { return FileLogOptions(FilePath(m_root.string())); }

  fs::path m_root;
};

TEST_F(FileLogDestinationTest, AppendsRecordsToProgramFile) {
  FileLogDestination destination("id", INFO, LogMessageFormat::PRETTY, "tool", options(), true);
  EXPECT_EQ(destination.getLogFilePath(), (m_root / "tool.log").string());
  destination.writeLog(INFO, "one\n");
  // DEBUG is more detailed than the destination's INFO level, so writeLog returns before it
  // touches the file.
  destination.writeLog(DEBUG, "dropped\n");
  destination.writeLog(ERROR, "two\n");
  EXPECT_EQ(read("tool.log"), "one\ntwo\n");
}

TEST_F(FileLogDestinationTest, CreatedFileGetsTheConfiguredMode) {
  // This umask leaves the read bits of group and others alone, so a 0600 result has to come from
  // the configured mode. The umask belongs to the whole process and is restored before the first
  // assertion that could leave the test early.
  const mode_t previous = ::umask(022);
  FileLogDestination destination("id", INFO, LogMessageFormat::PRETTY, "tool", options(), true);
  destination.writeLog(INFO, "secret\n");
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat(path("tool.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(FileLogDestinationTest, RotatesAtTheSizeLimit) {
  struct Case {
    const char* name;
    std::size_t size;
    bool rotates;
  };
  // The limit is 2.0 * 1048576 = 2097152 bytes and is compared with >=, so a file of exactly that
  // size rotates and one of 2097151 bytes doesn't.
  const Case cases[] = {{"exactly 2 MiB rotates", 2097152, true},
                        {"one byte less does not", 2097151, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    // The closing line end matters: without it the destination would put one in front of the next
    // record and the size check below would be off by one. The line holds no time, so its age
    // counts as zero and only the size can cause a rotation.
    write("tool.log", std::string(c.size - 1, 'x') + "\n");
    FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool", options(), true);
    destination.writeLog(INFO, "next\n");
    EXPECT_EQ(exists("tool.1.log"), c.rotates);
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(path("tool.1.log")), c.size);
      EXPECT_EQ(read("tool.log"), "next\n");
    } else {
      // The record "next\n" adds 5 bytes.
      EXPECT_EQ(fs::file_size(path("tool.log")), c.size + 5);
    }
  }
}

TEST_F(FileLogDestinationTest, ChainShiftsAndTheOldestBeyondMaxRotationsIsDeleted) {
  write("tool.log", "live");
  write("tool.1.log", "one");
  write("tool.2.log", "two");
  write("tool.3.log", "three");
  FileLogOptions settings = options();
  // The first free place is 4, so the shift starts with tool.3.log. Its new place 4 is past the
  // count of 3 and it is deleted; then 2 moves to 3, 1 to 2 and the log file to 1.
  settings.setMaxRotations(3);
  // The limit works out at 1e-6 * 1048576, about 1.05 bytes, so a seeded file needs at least two
  // bytes to rotate.
  settings.setMaxSizeMb(1e-6);  // any content is too big
  FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool", settings, true);
  destination.writeLog(INFO, "new\n");
  EXPECT_EQ(read("tool.log"), "new\n");
  EXPECT_EQ(read("tool.1.log"), "live");
  EXPECT_EQ(read("tool.2.log"), "one");
  EXPECT_EQ(read("tool.3.log"), "two");
  EXPECT_FALSE(exists("tool.4.log"));
}

// Compares the complete set of log files before and after one rotation. With a gap at 3, only
// files 1 and 2 shift and tool.4.log stays. With a count of 2, files 3 and 2 would land on places
// 4 and 3, so both are deleted. With 1000 files in place the search for a free index gives up
// before anything moves, so the directory stays as it was and the record goes to standard error.
TEST_F(FileLogDestinationTest, ChainShiftsUpToItsFirstGapAndStopsAtTheCap) {
  using Files = std::map<std::string, std::string>;
  Files thousand{{"tool.log", "live"}};  // tool.1.log .. tool.1000.log, each holding its number
  for (int i = 1; i <= 1000; ++i)
    thousand["tool." + std::to_string(i) + ".log"] = std::to_string(i);
  struct Case {
    const char* name;
    int maxRotations;
    Files before;
    Files after;  // every log file of the directory afterwards
    std::string toStderr;
  };
  const Case cases[] = {
      {"a gap ends the chain",
       100,
       {{"tool.log", "live"}, {"tool.1.log", "one"}, {"tool.2.log", "two"}, {"tool.4.log", "four"}},
       {{"tool.log", "new\n"},
        {"tool.1.log", "live"},
        {"tool.2.log", "one"},
        {"tool.3.log", "two"},
        {"tool.4.log", "four"}},
       ""},
      {"files past the count are removed",
       2,
       {{"tool.log", "live"},
        {"tool.1.log", "one"},
        {"tool.2.log", "two"},
        {"tool.3.log", "three"}},
       {{"tool.log", "new\n"}, {"tool.1.log", "live"}, {"tool.2.log", "one"}},
       ""},
      {"a count below 1000 stops at 1000 numbered files", 100, thousand, thousand, "new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    for (const auto& [name, text] : c.before) write(name, text);
    FileLogOptions settings = options();
    settings.setMaxRotations(c.maxRotations);
    settings.setMaxSizeMb(1e-6);
    FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool", settings, true);
    StderrCapture captured;
    destination.writeLog(INFO, "new\n");
    const std::string toStderr = captured.finish();
    // The one-time notice comes before the record, so only the tail of the captured text is
    // compared. The std::min keeps the subtraction from wrapping round when less was captured than
    // expected.
    EXPECT_EQ(toStderr.empty(), c.toStderr.empty()) << toStderr;
    EXPECT_EQ(toStderr.substr(toStderr.size() - std::min(toStderr.size(), c.toStderr.size())),
              c.toStderr);
    Files after;
    // Lists the directory instead of probing expected names, so a stray file fails the comparison
    // as well.
    for (const auto& entry : fs::directory_iterator(m_root)) {
      const std::string name = entry.path().filename().string();
      if (name != "tool.log.lock") after[name] = read(name);  // the lock that processes share
    }
    EXPECT_EQ(after, c.after);
  }
}

// Runs `body` on a thread with a stack of `bytes`.
void runOnSmallStack(std::size_t bytes, const std::function<void()>& body) {
  // The assertions here return from this helper only, not from the test that calls it. The body is
  // passed by address, which is sound because the thread is joined before the helper returns.
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes; the body travels through the void pointer instead.
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)),
            0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attributes);
}

TEST_F(FileLogDestinationTest, LongChainShiftsWithinASmallStack) {
  // One stack frame per numbered file would overflow this stack many times over.
  constexpr int kNumbered = 10000;
  write("tool.log", "live");
  for (int i = 1; i <= kNumbered; ++i)
    write("tool." + std::to_string(i) + ".log", std::to_string(i));
  FileLogOptions settings = options();
  // A count of 1000 or more lifts the cap in the search for a free index, which would otherwise
  // stop at 1000. It also has to exceed 10001, or the top of the chain would be deleted instead of
  // shifted.
  settings.setMaxRotations(1000000);
  settings.setMaxSizeMb(1e-6);
  FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool", settings, true);
  // 512 KiB shared by 10000 nested calls would leave about 52 bytes for each.
  runOnSmallStack(512 * 1024, [&] { destination.writeLog(INFO, "new\n"); });
  EXPECT_EQ(read("tool.log"), "new\n");
  EXPECT_EQ(read("tool.1.log"), "live");
  // Counts mismatches rather than checking each file with its own expectation, so a broken shift
  // gives one failure and not thousands. File i + 1 must now hold the text i.
  int misplaced = 0;
  for (int i = 1; i <= kNumbered; ++i) {
    misplaced += read("tool." + std::to_string(i + 1) + ".log") != std::to_string(i);
  }
  EXPECT_EQ(misplaced, 0);
  EXPECT_FALSE(exists("tool." + std::to_string(kNumbered + 2) + ".log"));
}

TEST_F(FileLogDestinationTest, NumberedFilesOfADottedNameAndOldFilesDeleted) {
  // The base of a numbered file is the stem cut at its first dot, so "a.b" rotates into a.1.log
  // and not a.b.1.log.
  write("a.b.log", "live");
  write("a.1.log", "old");
  // One day past the default deletion age of 30 days. The free place is 2, so a.1.log is handled
  // first and deleted, which leaves place 1 open for the live file.
  age("a.1.log", std::chrono::hours(31 * 24));
  FileLogOptions settings = options();
  settings.setMaxSizeMb(1e-6);
  FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "a.b", settings, true);
  destination.writeLog(INFO, "new\n");
  EXPECT_EQ(read("a.b.log"), "new\n");
  EXPECT_EQ(read("a.1.log"), "live");  // the 31-day-old file was deleted, not shifted
  EXPECT_FALSE(exists("a.2.log"));
}

TEST_F(FileLogDestinationTest, NoRotationWhenSwitchedOff) {
  // The size that does rotate in the size limit test, so only the switch can hold the rotation
  // back here.
  write("tool.log", std::string(2097152, 'x'));
  FileLogOptions settings = options();
  settings.setDoRotation(false);
  FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool", settings, true);
  destination.writeLog(INFO, "next\n");
  EXPECT_FALSE(exists("tool.1.log"));
}

TEST_F(FileLogDestinationTest, RotatesByTheAgeOfTheFirstRecord) {
  // Two days is past the default rotation age of one day. The clock has whole seconds, so the text
  // carries no fraction; the JSON case adds one to cover both forms of the stamp.
  const std::string old = pt::to_iso_extended_string(pt::second_clock::universal_time() -
                                                     pt::hours(48));  // 2024-05-04T07:08:09
  struct Case {
    const char* name;
    std::string firstLine;
    bool rotates;
  };
  const Case cases[] = {
      {"text record", old + "Z [tool] INFO started\n", true},
      {"JSON record", "{\"time\":\"" + old + ".500000Z\",\"service\":\"tool\"}\n", true},
      {"older text form", "06 May 2020 07:08:09 [tool] INFO started\n", true},
      {"recent text record",
       pt::to_iso_extended_string(pt::second_clock::universal_time()) + "Z [tool] INFO x\n", false},
      {"no time at all", "garbage line\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    write("tool.log", c.firstLine);
    // A destination remembers the time of the first record it has read, so each case needs a new
    // one to have its own line looked at.
    FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool", options(), true);
    destination.writeLog(INFO, "next\n");
    EXPECT_EQ(exists("tool.1.log"), c.rotates);
  }
}

TEST(LogRecordTime, Forms) {
  // 12345 microseconds is the fraction .012345 of the stamps below.
  const pt::ptime expected(brenlo_boost::gregorian::date(2024, 5, 6),
                           pt::time_duration(7, 8, 9) + pt::microseconds(12345));
  EXPECT_EQ(parseLogRecordTime("2024-05-06T07:08:09.012345Z [tool] INFO x"), expected);
  EXPECT_EQ(parseLogRecordTime("{\"time\":\"2024-05-06T07:08:09.012345Z\",\"level\":\"INFO\"}"),
            expected);
  EXPECT_EQ(parseLogRecordTime("06 May 2024 07:08:09 [tool] INFO x"),
            pt::ptime(brenlo_boost::gregorian::date(2024, 5, 6), pt::time_duration(7, 8, 9)));
  // A line without a usable time yields the current time, so any result at or after this moment
  // shows the fallback. The lines fail at different steps: the empty one at once, "garbage" for
  // want of any marker, the JSON one for its missing closing quote, and "x [y" because "x" is no
  // date.
  const pt::ptime before = pt::microsec_clock::universal_time();
  for (const char* line : {"", "garbage", "{\"time\":\"2024-05-06", "x [y"}) {
    SCOPED_TRACE(line);
    EXPECT_GE(parseLogRecordTime(line), before);
  }
}

TEST_F(FileLogDestinationTest, UnwritableDirectoryFallsBackToStderrWithOneNotice) {
  // A regular file stands where a parent directory is needed, so creation fails even for a user
  // whom permission bits don't stop.
  write("file", "a regular file");
  const std::string directory = (m_root / "file" / "logs").string();  // cannot be created
  StderrCapture captured;
  FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool",
                                 FileLogOptions(FilePath(directory)), true);
  destination.writeLog(INFO, "one\n");
  destination.writeLog(INFO, "two\n");
  // The exact comparison covers three things: the notice appears once, it comes before the first
  // record, and both records follow unchanged.
  EXPECT_EQ(captured.finish(),
            "Unable to write to log file " + directory +
                "/tool.log; falling back to stderr. Check this location for missing or "
                "misconfigured directory permissions.\none\ntwo\n");
}

TEST_F(FileLogDestinationTest, EmptyDirectoryPlacesNoFileAndTheNoticeSaysWhy) {
  // A notice with an empty path ("log file ;") named no file and blamed permissions.
  struct Case {
    const char* name;
    std::string cause;
    std::string notice;
  };
  const std::string rest =
      "; falling back to stderr. Check this location for missing or misconfigured directory "
      "permissions.\n";
  const Case cases[] = {
      {"no cause given", "", "Unable to write to log file tool.log (it has no directory)" + rest},
      {"the caller's cause", "no home directory was found",
       "Unable to write to log file tool.log (it has no directory: no home directory was found)" +
           rest},
  };
  const fs::path previous = fs::current_path();
  // Makes the test directory the current one, so a log file wrongly placed in the current
  // directory would show up in the check for emptiness at the end.
  fs::current_path(m_root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture captured;
    FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool",
                                   FileLogOptions(FilePath()), true, c.cause);
    destination.writeLog(INFO, "one\n");
    destination.writeLog(INFO, "two\n");
    EXPECT_EQ(captured.finish(), c.notice + "one\ntwo\n");
    EXPECT_EQ(destination.getLogFilePath(), "");
  }
  // Must come before TearDown, which deletes the directory the process is standing in.
  fs::current_path(previous);
  EXPECT_TRUE(fs::is_empty(m_root));
}

TEST_F(FileLogDestinationTest, ConcurrentRecordsAreNeitherLostNorSplit) {
  FileLogOptions settings = options();
  // 262144 bytes. The 80000 records take about 60 bytes each, nearly 5 MB together, so the file
  // has to rotate many times.
  settings.setMaxSizeMb(0.25);
  // Zero switches off deletion by count, but it is also below 1000, so the cap of 1000 numbered
  // files still applies; this test stays far under it.
  settings.setMaxRotations(0);  // keep every numbered file
  auto destination = std::make_shared<FileLogDestination>(
      "stress-dest", TRACE, LogMessageFormat::PRETTY, "tool", settings, false);
  // The pattern below expects this id in the brackets of each record.
  setProgramId("tool");
  addLogDestination(destination, "stress");
  constexpr int kThreads = 8;
  constexpr int kRecords = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kRecords; ++n) {
        logInfoMessage("thread " + std::to_string(t) + " record " + std::to_string(n), "stress");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Unregisters the destination so that records of later tests in this process don't reach it.
  removeLogDestination("stress-dest", "stress");

  const std::regex record(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z \[tool\] INFO thread (\d) record (\d+))");
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(m_root)) {
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, record)) << entry.path() << ": " << line;
      // The insertion fails for a pair already seen, which catches a record written twice.
      // Together with the count at the end, this shows that each record is there once.
      EXPECT_TRUE(seen.emplace(std::stoi(match[2]), std::stoi(match[3])).second) << line;
    }
  }
  EXPECT_GT(files, 1);  // it did rotate
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

TEST_F(FileLogDestinationTest, RecordAfterACutRecordStartsOnItsOwnLine) {
  // A writer killed inside a record leaves it without its line end; the next record was once
  // appended to that fragment, and was unreadable with it.
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    std::string after;
  };
  // The third and fourth cases belong together: a line end is added only after a cut record, so
  // whole records don't get a blank line between them.
  const Case cases[] = {
      {"no file", nullptr, "record\n"},
      {"empty file", "", "record\n"},
      {"whole records", "earlier\n", "earlier\nrecord\n"},
      {"a cut record", "earlier\ncut reco", "earlier\ncut reco\nrecord\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("tool.log"));
    if (c.before != nullptr) write("tool.log", c.before);
    FileLogDestination destination("id", INFO, LogMessageFormat::PRETTY, "tool", options(), true);
    destination.writeLog(INFO, "record\n");
    EXPECT_EQ(read("tool.log"), c.after);
  }
}

// The write calls this thread has made so far, as the kernel counts them; -1 when unknown.
long writeCallsOfThisThread() {
  // Uses the thread's own entry, since the entry of the whole process would mix in writes by other
  // threads. If the file can't be opened the loop doesn't run and the answer is -1, which makes
  // the test skip.
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

TEST_F(FileLogDestinationTest, EachRecordIsOneWrite) {
  // Records went out in 4096-byte pieces, so a kill between two pieces cut a record short.
  if (writeCallsOfThisThread() < 0) GTEST_SKIP() << "no write counts in /proc/thread-self/io";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their runtimes test whether memory is readable by writing it to a pipe, so the thread's
  // write count holds calls that are not the logger's; the normal build counts them.
  GTEST_SKIP() << "the sanitizer runtime makes write calls of its own";
#endif
  // An unfinished line makes the first write carry an extra line end, so the test also shows that
  // this byte goes out in the same call as the record.
  write("tool.log", "a cut record");
  FileLogDestination destination("id", INFO, LogMessageFormat::PRETTY, "tool", options(), true);
  std::string expected = "a cut record\n";
  // The sizes lie on both sides of 4096 bytes, and the last is also above 65536, so a fixed buffer
  // of either size would need more than one call.
  for (const std::size_t size : {std::size_t{100}, std::size_t{5000}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    const std::string record = std::string(size - 1, 'x') + "\n";
    const long before = writeCallsOfThisThread();
    destination.writeLog(INFO, record);
    EXPECT_EQ(writeCallsOfThisThread() - before, 1);
    expected += record;
  }
  EXPECT_EQ(read("tool.log"), expected);
}

// Reads the chain N.K.log ... N.1.log, N.log (oldest first) from `directory`: every record
// "writer W record R" must appear exactly once, each writer's records in the order written, and
// the numbered files must run from 1 without a gap. Answers the number of numbered files.
int expectUnbrokenChain(const fs::path& directory, int writers, int records) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  // Counts up to the first gap. A file beyond the gap is then in the directory but not in the
  // expected set, so the comparison reports it.
  int numbered = 0;
  while (names.count("tool." + std::to_string(numbered + 1) + ".log") != 0) ++numbered;
  std::set<std::string> expected = {"tool.log", "tool.log.lock"};
  for (int i = 1; i <= numbered; ++i) expected.insert("tool." + std::to_string(i) + ".log");
  EXPECT_EQ(names, expected) << "a numbered file is missing from the chain, or a stray file";

  const std::regex record(R"(writer (\d+) record (\d+) \.+)");
  // For each writer, the record number due next.
  std::vector<int> next(static_cast<std::size_t>(writers), 0);
  int lines = 0;
  int faults = 0;
  std::string examples;  // the first few faults, so that a failure stays readable
  const auto fault = [&](const std::string& name, const std::string& what) {
    if (++faults <= 5) examples += "  " + name + ": " + what + "\n";
  };
  // The highest number is the oldest file, so this order reads the records in the sequence they
  // were written.
  for (int i = numbered; i >= 0; --i) {
    const std::string name = i == 0 ? "tool.log" : "tool." + std::to_string(i) + ".log";
    std::ifstream in(directory / name);
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      std::smatch match;
      // The range check keeps a damaged writer number from indexing past the end of the vector;
      // the match is tested first because its groups are empty without one.
      if (!std::regex_match(line, match, record) || std::stoi(match[1]) >= writers) {
        fault(name, "not a record: " + line);
        continue;
      }
      // A gap is a lost record; a repeat or a step back, a record written twice or out of order.
      int& expectedNumber = next[static_cast<std::size_t>(std::stoi(match[1]))];
      const int number = std::stoi(match[2]);
      if (number != expectedNumber) {
        fault(name, line.substr(0, line.find(" .")) + " where record " +
                        std::to_string(expectedNumber) + " was due");
      }
      // Continues from the number found, so one lost record counts as one fault instead of making
      // each later record of that writer look wrong.
      expectedNumber = number + 1;
    }
  }
  EXPECT_EQ(faults, 0) << examples;
  EXPECT_EQ(lines, writers * records);
  // Catches records lost at the end of a writer's run, where no later number would reveal the gap.
  for (int writer = 0; writer < writers; ++writer) {
    EXPECT_EQ(next[static_cast<std::size_t>(writer)], records) << "writer " << writer;
  }
  return numbered;
}

std::string recordText(int writer, int number) {
  // About 60 bytes, so that a 0.05 MB file holds some 870 records.
  return "writer " + std::to_string(writer) + " record " + std::to_string(number) + " " +
         std::string(36, '.') + "\n";
}

TEST_F(FileLogDestinationTest, ProcessesSharingTheFileLoseNothingAcrossRotations) {
  // Four processes, each with its own destination on one log file, start together and rotate
  // the file many times over.
  constexpr int kWriters = 4;
  constexpr int kRecords = 5000;
  // A directory of its own, because the chain check allows no files but the logs and the lock
  // file, and the writers' error files would count as strays.
  const fs::path logs = m_root / "logs";
  fs::create_directories(logs);
  int start[2];
  // The pipe is a starting gate: children block reading it, and closing the last write end
  // releases them all at once.
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const std::string errors = path("writer-" + std::to_string(writer) + ".err").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each child's standard error goes to its own file, so the parent can tell which writer fell
      // back.
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || ::dup2(err, 2) < 0) _exit(3);
      ::close(start[1]);
      char go = 0;
      // At the end of the pipe read returns 0. A child that kept its inherited write end open
      // would hold the gate shut, which is why it closes that end first.
      if (::read(start[0], &go, 1) != 0) _exit(4);  // every writer waits for the others
      FileLogOptions settings(FilePath(logs.string()));
      settings.setMaxSizeMb(0.05);
      FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool", settings,
                                     false);
      for (int n = 0; n < kRecords; ++n) destination.writeLog(INFO, recordText(writer, n));
      std::cerr.flush();
      // Leaves without running the exit handlers and buffer flushes copied from the parent, which
      // could print test output twice. No record is lost by it, as the destination closes its
      // stream after each one.
      _exit(0);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);  // go
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 3 means the error file couldn't be set up, 4 that the gate didn't open as
    // expected.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // A record that fell back to standard error would be missing from the chain, and its text here
  // tells why.
  for (int writer = 0; writer < kWriters; ++writer) {
    const std::string errors = read("writer-" + std::to_string(writer) + ".err");
    EXPECT_TRUE(errors.empty()) << "writer " << writer << " wrote " << errors.size()
                                << " bytes to standard error: " << errors.substr(0, 300);
  }
  // 20000 records of about 58 bytes are some 1.1 MB, or about 22 files of 0.05 MB. That is well
  // above 10 and below the default count of 100, so no file is deleted and each record can be
  // accounted for.
  EXPECT_GT(expectUnbrokenChain(logs, kWriters, kRecords), 10);
}

TEST_F(FileLogDestinationTest, DestinationsOfOneProcessSharingTheFileTakeTurns) {
  // Two destinations of one process on one file, written from two threads: their mutexes are
  // separate, so only the lock file keeps their rotations apart.
  constexpr int kWriters = 2;
  constexpr int kRecords = 3000;
  const fs::path logs = m_root / "logs";
  fs::create_directories(logs);
  FileLogOptions settings(FilePath(logs.string()));
  settings.setMaxSizeMb(0.02);
  std::vector<std::unique_ptr<FileLogDestination>> destinations;
  for (int writer = 0; writer < kWriters; ++writer) {
    destinations.push_back(std::make_unique<FileLogDestination>(
        "id", TRACE, LogMessageFormat::PRETTY, "tool", settings, false));
  }
  StderrCapture captured;
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&destinations, writer] {
      for (int n = 0; n < kRecords; ++n) {
        destinations[static_cast<std::size_t>(writer)]->writeLog(INFO, recordText(writer, n));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string errors = captured.finish();
  EXPECT_TRUE(errors.empty()) << errors.size() << " bytes on standard error: "
                              << errors.substr(0, 300);
  // 6000 records of about 58 bytes fill some 16 files of 0.02 MB, so more than 5 rotations leaves
  // a wide margin.
  EXPECT_GT(expectUnbrokenChain(logs, kWriters, kRecords), 5);
}

TEST_F(FileLogDestinationTest, LoggerLevelQueriesSeeFileDestinations) {
  // Holds only if no earlier test in this process left a file destination registered, and the
  // removal at the end keeps the same promise to later tests.
  EXPECT_FALSE(hasFileLogDestination());
  EXPECT_EQ(getFileLogLevel(), OFF);
  addLogDestination(std::make_shared<FileLogDestination>(
      "file-dest", WARNING, LogMessageFormat::PRETTY, "tool", options(), true));
  EXPECT_TRUE(hasFileLogDestination());
  EXPECT_EQ(getFileLogLevel(), WARNING);
  EXPECT_FALSE(isLogLevel(DEBUG));
  setFileLogLevel(DEBUG);  // raising it raises the Logger's maximum level
  EXPECT_EQ(getFileLogLevel(), DEBUG);
  EXPECT_TRUE(isLogLevel(DEBUG));
  setFileLogLevel(ERROR);  // lowering it leaves the maximum where it was
  EXPECT_TRUE(isLogLevel(DEBUG));
  removeLogDestination("file-dest");
  EXPECT_FALSE(hasFileLogDestination());
}

}  // namespace
}  // namespace brenlo::core::log
