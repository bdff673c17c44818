#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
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

class FileLogDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_root = fs::path(::testing::TempDir()) /
             ("FileLog." + std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(m_root);
    fs::create_directories(m_root);
  }
  void TearDown() override { fs::remove_all(m_root); }

  fs::path path(const std::string& name) const { return m_root / name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream out(path(name), std::ios::binary);
    out << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool exists(const std::string& name) const { return fs::exists(path(name)); }
  void age(const std::string& name, std::chrono::hours by) const {
    fs::last_write_time(path(name), fs::file_time_type::clock::now() - by);
  }

  FileLogOptions options() const { return FileLogOptions(FilePath(m_root.string())); }

  fs::path m_root;
};

TEST_F(FileLogDestinationTest, AppendsRecordsToProgramFile) {
  FileLogDestination destination("id", INFO, LogMessageFormat::PRETTY, "tool", options(), true);
  EXPECT_EQ(destination.getLogFilePath(), (m_root / "tool.log").string());
  destination.writeLog(INFO, "one\n");
  destination.writeLog(DEBUG, "dropped\n");
  destination.writeLog(ERROR, "two\n");
  EXPECT_EQ(read("tool.log"), "one\ntwo\n");
}

TEST_F(FileLogDestinationTest, CreatedFileGetsTheConfiguredMode) {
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
  const Case cases[] = {{"exactly 2 MiB rotates", 2097152, true},
                        {"one byte less does not", 2097151, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    write("tool.log", std::string(c.size, 'x'));
    FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool", options(), true);
    destination.writeLog(INFO, "next\n");
    EXPECT_EQ(exists("tool.1.log"), c.rotates);
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(path("tool.1.log")), c.size);
      EXPECT_EQ(read("tool.log"), "next\n");
    } else {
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
  settings.setMaxRotations(3);
  settings.setMaxSizeMb(1e-6);  // any content is too big
  FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool", settings, true);
  destination.writeLog(INFO, "new\n");
  EXPECT_EQ(read("tool.log"), "new\n");
  EXPECT_EQ(read("tool.1.log"), "live");
  EXPECT_EQ(read("tool.2.log"), "one");
  EXPECT_EQ(read("tool.3.log"), "two");
  EXPECT_FALSE(exists("tool.4.log"));
}

TEST_F(FileLogDestinationTest, NumberedFilesOfADottedNameAndOldFilesDeleted) {
  write("a.b.log", "live");
  write("a.1.log", "old");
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
  write("tool.log", std::string(2097152, 'x'));
  FileLogOptions settings = options();
  settings.setDoRotation(false);
  FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool", settings, true);
  destination.writeLog(INFO, "next\n");
  EXPECT_FALSE(exists("tool.1.log"));
}

TEST_F(FileLogDestinationTest, RotatesByTheAgeOfTheFirstRecord) {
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
    FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool", options(), true);
    destination.writeLog(INFO, "next\n");
    EXPECT_EQ(exists("tool.1.log"), c.rotates);
  }
}

TEST(LogRecordTime, Forms) {
  const pt::ptime expected(brenlo_boost::gregorian::date(2024, 5, 6),
                           pt::time_duration(7, 8, 9) + pt::microseconds(12345));
  EXPECT_EQ(parseLogRecordTime("2024-05-06T07:08:09.012345Z [tool] INFO x"), expected);
  EXPECT_EQ(parseLogRecordTime("{\"time\":\"2024-05-06T07:08:09.012345Z\",\"level\":\"INFO\"}"),
            expected);
  EXPECT_EQ(parseLogRecordTime("06 May 2024 07:08:09 [tool] INFO x"),
            pt::ptime(brenlo_boost::gregorian::date(2024, 5, 6), pt::time_duration(7, 8, 9)));
  const pt::ptime before = pt::microsec_clock::universal_time();
  for (const char* line : {"", "garbage", "{\"time\":\"2024-05-06", "x [y"}) {
    SCOPED_TRACE(line);
    EXPECT_GE(parseLogRecordTime(line), before);
  }
}

TEST_F(FileLogDestinationTest, UnwritableDirectoryFallsBackToStderrWithOneNotice) {
  write("file", "a regular file");
  const std::string directory = (m_root / "file" / "logs").string();  // cannot be created
  StderrCapture captured;
  FileLogDestination destination("id", TRACE, LogMessageFormat::PRETTY, "tool",
                                 FileLogOptions(FilePath(directory)), true);
  destination.writeLog(INFO, "one\n");
  destination.writeLog(INFO, "two\n");
  EXPECT_EQ(captured.finish(),
            "Unable to write to log file " + directory +
                "/tool.log; falling back to stderr. Check this location for missing or "
                "misconfigured directory permissions.\none\ntwo\n");
}

TEST_F(FileLogDestinationTest, ConcurrentRecordsAreNeitherLostNorSplit) {
  FileLogOptions settings = options();
  settings.setMaxSizeMb(0.25);
  settings.setMaxRotations(0);  // keep every numbered file
  auto destination = std::make_shared<FileLogDestination>(
      "stress-dest", TRACE, LogMessageFormat::PRETTY, "tool", settings, false);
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
      EXPECT_TRUE(seen.emplace(std::stoi(match[2]), std::stoi(match[3])).second) << line;
    }
  }
  EXPECT_GT(files, 1);  // it did rotate
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

TEST_F(FileLogDestinationTest, LoggerLevelQueriesSeeFileDestinations) {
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
