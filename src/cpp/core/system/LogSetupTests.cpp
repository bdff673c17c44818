/*
 * Runs the logging set-up for real against a per-test directory tree and judges it by what comes
 * out. A typical test writes a configuration, calls a set-up function, logs a few records and then
 * reads the log files or the captured standard error. Destinations, switches and the installed
 * options belong to the whole process, so the tests must undo what they leave behind. Tests that
 * need a process without any earlier set-up run their body in a child process and pass the result
 * back as its exit code. The last two tests use no configuration and collect records in a capture
 * destination.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/system/LogSetup.hpp"
#include "core/system/SystemTestSupport.hpp"
#include "shared_core/LogTestSupport.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core::system {
namespace {

using log::testing::StderrCapture;

// The log configuration's tree; destinations the set-up registered are removed afterwards.
class LogSetupTest : public test::LogConfigTree {
 protected:
  // A destination left registered would also receive the records of later tests. It is removed
  // before the base class restores the environment, while the tree it writes into is still the
  // current one.
  void TearDown() override {
    log::removeReloadableLogDestinations();
    LogConfigTree::TearDown();
  }
  // The file name follows from the program id, so this finds only logs of a set-up made with the
  // id "prog".
  std::string logFile(const std::string& directory) const { return read(directory + "/prog.log"); }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(LogSetupTest, FileLoggerWithoutConfiguration) {
  ASSERT_FALSE(initializeLog("prog", log::INFO, FilePath(at("logs"))));
  EXPECT_TRUE(log::hasFileLogDestination());
  EXPECT_FALSE(log::hasStderrLogDestination());
  EXPECT_EQ(log::getFileLogLevel(), log::INFO);
  EXPECT_EQ(loggerType(), log::LoggerType::FILE);
  log::logInfoMessage("info record");
  log::logDebugMessage("debug record");
  const std::string text = logFile("logs");
  EXPECT_TRUE(contains(text, "info record")) << text;
  EXPECT_FALSE(contains(text, "debug record")) << text;
}

TEST_F(LogSetupTest, AnEmptyLogDirectoryGivenWithAHomeIsNotBlamedOnTheHome) {
  // The home (and so the default log directory) exists: only a missing home is named as the cause.
  ASSERT_FALSE(log::LogOptions::defaultLogDirectory().isEmpty());
  // The capture has to start before the set-up, so that both the notice and the record that falls
  // back to standard error land in it.
  StderrCapture capture;
  ASSERT_FALSE(initializeLog("prog", log::INFO, FilePath()));
  log::logInfoMessage("info record");
  const std::string err = capture.finish();
  // The expected text runs to its final newline, so a sentence about the home directory added at
  // the end would fail the match.
  EXPECT_TRUE(contains(err,
                       "Unable to write to log file prog.log (it has no directory); falling back "
                       "to stderr. Check this location for missing or misconfigured directory "
                       "permissions.\n"))
      << err;
  EXPECT_TRUE(contains(err, "info record")) << err;
}

TEST_F(LogSetupTest, StderrLoggerTypeFromTheVariable) {
  conf("[@prog]\nlogger-type=file\nlog-dir=" + at("conf-logs") + "\n[A]\nlog-level=info\n");
  // The variable has to win over logger-type=file for the default logger and also reach logger A,
  // whose section names no type.
  env("BL_LOGGER_TYPE", "stderr");
  StderrCapture capture;
  ASSERT_FALSE(initializeLog("prog", log::WARNING, FilePath(at("logs"))));
  log::logWarningMessage("default logger record");
  log::logWarningMessage("named logger record", "A");
  const std::string err = capture.finish();
  EXPECT_TRUE(contains(err, "default logger record")) << err;
  EXPECT_TRUE(contains(err, "named logger record")) << err;
  EXPECT_FALSE(contains(err, "TTY detected")) << err;
  EXPECT_FALSE(log::hasFileLogDestination());
  // Both candidate directories are checked, the one passed as argument and the one from log-dir,
  // because a file in either would mean a file logger was still made.
  EXPECT_FALSE(std::filesystem::exists(at("logs/prog.log")));
  EXPECT_FALSE(std::filesystem::exists(at("conf-logs/prog.log")));
}

TEST_F(LogSetupTest, StderrSetUpFollowsAFileConfiguration) {
  conf(
      "[@prog]\nlogger-type=file\nlog-level=debug\n"
      "[A]\nlogger-type=file\nlog-dir=" +
      at("a-logs") + "\n[S]\nlogger-type=syslog\n");
  ASSERT_FALSE(initializeStderrLog("prog", log::WARNING));
  EXPECT_EQ(loggerType(), log::LoggerType::FILE);
  EXPECT_EQ(loggerType("S"), log::LoggerType::SYSLOG);
  // The configured debug level replaces the WARNING passed to the set-up; the debug record below
  // reaches the file only because of that.
  EXPECT_EQ(lowestLogLevel(), log::DEBUG);
  log::logDebugMessage("to the default file");
  log::logWarningMessage("to logger A", "A");
  std::ifstream in(log::LogOptions::defaultLogDirectory().getAbsolutePath() + "/prog.log");
  const std::string defaultFile((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  EXPECT_TRUE(contains(defaultFile, "to the default file")) << defaultFile;
  // A record for a logger with its own destination goes there alone and is not copied to the
  // default logger's file.
  EXPECT_FALSE(contains(defaultFile, "to logger A"));
  const std::string loggerFile = logFile("a-logs");
  EXPECT_TRUE(contains(loggerFile, "to logger A")) << loggerFile;
}

TEST_F(LogSetupTest, BrokenConfigurationOnReinitKeepsTheDestinations) {
  conf("[@prog]\nlog-level=info\n");
  ASSERT_FALSE(initializeLog("prog", log::WARNING, FilePath(at("logs"))));
  conf("[@prog]\nlog-level=info\nfoo=1\n");
  const Error error = reinitLog();
  EXPECT_EQ(error.getCode(), 134);
  EXPECT_EQ(error.getProperty("description"),
            "Unknown param foo specified in file " + at("logging.conf"));
  // An INFO record passes only if the first configuration's level is still in force, since the
  // set-up itself was given WARNING.
  log::logInfoMessage("still written");
  EXPECT_TRUE(contains(logFile("logs"), "still written"));

  // The directory was passed without forcing it, so log-dir may move the file on a reload.
  conf("[@prog]\nlog-level=error\nlog-dir=" + at("new-logs") + "\n");
  ASSERT_FALSE(reinitLog());
  log::logWarningMessage("not at error level");
  log::logErrorMessage("in the new directory");
  EXPECT_FALSE(contains(logFile("logs"), "in the new directory")) << "the old file is gone";
  EXPECT_TRUE(contains(logFile("new-logs"), "in the new directory"));
  EXPECT_FALSE(contains(logFile("new-logs"), "not at error level"));

  // A broken file on a fresh set-up: the error, and none of the configured destinations.
  conf("[@prog]\nbad line\n");
  const Error initError = initializeLog("prog", log::WARNING, FilePath(at("logs")));
  EXPECT_EQ(initError.getCode(), 134);
  // The reload above had left a working file destination, so this also shows that a failed set-up
  // drops the earlier ones, unlike a failed reinitLog.
  EXPECT_FALSE(log::hasFileLogDestination());
}

TEST_F(LogSetupTest, SwitchesAreCopied) {
  conf("[*]\ntrace-db-enabled=1\nlog-code-locations=1\n");
  ASSERT_FALSE(initializeStderrLog("prog", log::ERROR));
  EXPECT_TRUE(log::traceDbEnabled());
  EXPECT_TRUE(log::logCodeLocations());
  EXPECT_FALSE(log::traceProxyEnabled());
  conf("[*]\ntrace-proxy-enabled=1\n");
  ASSERT_FALSE(reinitLog());
  // A switch missing from the new configuration goes back to off instead of keeping its earlier
  // value.
  EXPECT_FALSE(log::traceDbEnabled());
  EXPECT_FALSE(log::logCodeLocations());
  EXPECT_TRUE(log::traceProxyEnabled());
  // The fixture's teardown removes destinations but not switches, so the one still on is reset by
  // hand.
  log::setTraceProxyEnabled(false);
}

// Each of these runs in a new process, where nothing has been set up yet.
class LogSetupProcess : public LogSetupTest {
 protected:
  // The threadsafe style starts the test program anew for the child instead of only forking, so
  // the child does not inherit set-ups made by earlier tests. The flag must be set before
  // EXPECT_EXIT runs.
  void SetUp() override {
    LogSetupTest::SetUp();
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  }
};

TEST_F(LogSetupProcess, AnswersBeforeAnySetUp) {
  // A failed expectation inside the child would not reach the parent, so the checks are combined
  // into one bool and returned as exit code 0 or 1.
  EXPECT_EXIT(
      {
        const bool ok = loggerType("x") == log::LoggerType::SYSLOG &&
                        lowestLogLevel() == log::WARNING && reinitLog().getCode() == 1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogSetupProcess, OnDemandFileDestinationSurvivesSetUps) {
  EXPECT_EXIT(
      {
        initFileLogDestination(log::INFO, FilePath(at("demand")));
        initFileLogDestination(log::DEBUG, FilePath(at("demand")));
        initFileLogDestination(log::ERROR, FilePath(at("demand")));
        bool ok = log::getFileLogLevel() == log::DEBUG;
        ok = ok && !initializeStderrLog("prog", log::WARNING);
        ok = ok && !initializeStderrLog("prog", log::WARNING) && !reinitLog();
        log::logDebugMessage("kept");
        ok = ok && log::hasFileLogDestination() && log::hasStderrLogDestination();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // One file, written by the destination that outlived the set-ups (the program id was empty
  // when it was made).
  const std::string text = read("demand/.log");
  EXPECT_TRUE(contains(text, "kept")) << text;
}

TEST(LogSetupServices, LevelNames) {
  struct Case {
    int level;
    const char* name;
  };
  const Case cases[] = {{0, "OFF"},   {1, "ERROR"}, {2, "WARNING"}, {3, "INFO"},
                        {4, "DEBUG"}, {5, "TRACE"}, {7, "ERROR"},   {-1, "ERROR"}};
  auto capture = std::make_shared<log::testing::CaptureDestination>("level-names", log::TRACE);
  log::addLogDestination(capture);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_STREQ(logLevelToStr(static_cast<log::LogLevel>(c.level)), c.name);
  }
  const auto records = capture->records();
  // Removed before the assertion below, because a failing ASSERT leaves the test at once and would
  // keep the destination registered.
  log::removeLogDestination("level-names");
  // Only the values 7 and -1 log a warning, which makes two records; the check also guards the
  // indexing that follows.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::WARNING);
  EXPECT_TRUE(contains(records[0].text, "Unexpected log level: 7")) << records[0].text;
  EXPECT_TRUE(contains(records[1].text, "Unexpected log level: -1")) << records[1].text;
}

TEST(LogSetupServices, LogAtLevel) {
  auto capture = std::make_shared<log::testing::CaptureDestination>("at-level", log::TRACE);
  log::addLogDestination(capture);
  for (const int level : {0, 1, 2, 3, 4, 5}) {
    logAtLevel(static_cast<log::LogLevel>(level), "message " + std::to_string(level));
  }
  const auto records = capture->records();
  log::removeLogDestination("at-level");
  ASSERT_EQ(records.size(), 4u) << "OFF and TRACE write nothing";
  const log::LogLevel expected[] = {log::ERROR, log::WARNING, log::INFO, log::DEBUG};
  // Level 0 writes nothing, so record i holds message i + 1: record 0 is "message 1" at ERROR and
  // record 3 is "message 4" at DEBUG.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].level, expected[i]);
    EXPECT_TRUE(contains(records[i].text, "message " + std::to_string(i + 1)));
  }
}

}  // namespace
}  // namespace brenlo::core::system
