// LogTestSupport.hpp (tests only): a destination that keeps what it receives, a fixture that
// registers one for the length of a test, and a capture of the process's standard error.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared_core/ILogDestination.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core::log::testing {

struct Record {
  LogLevel level;
  std::string text;
};

class CaptureDestination : public ILogDestination {
 public:
  CaptureDestination(const std::string& id, LogLevel level,
                     LogMessageFormat format = LogMessageFormat::PRETTY, bool reloadable = false)
      : ILogDestination(id, level, format, reloadable) {}

  void refresh(const LogRefreshParams&) override { ++refreshes; }
  void writeLog(LogLevel level, const std::string& text) override {
    if (!accepts(level)) return;
    std::lock_guard<std::mutex> hold(m_mutex);
    m_records.push_back({level, text});
  }

  std::vector<Record> records() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_records;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    for (const Record& record : records()) result.push_back(record.text);
    return result;
  }

  int refreshes = 0;

 private:
  mutable std::mutex m_mutex;
  std::vector<Record> m_records;
};

// Registers a TRACE-level text destination "capture" in the default set for one test, with the
// program id "tool", and removes every destination it was asked to track afterwards.
class LoggerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setProgramId("tool");
    capture = add("capture", TRACE);
  }
  void TearDown() override {
    for (const std::string& id : m_ids) removeLogDestination(id);
  }

  std::shared_ptr<CaptureDestination> add(const std::string& id, LogLevel level,
                                          const std::string& section = std::string(),
                                          LogMessageFormat format = LogMessageFormat::PRETTY,
                                          bool reloadable = false) {
    auto destination = std::make_shared<CaptureDestination>(id, level, format, reloadable);
    if (section.empty()) {
      addLogDestination(destination);
    } else {
      addLogDestination(destination, section);
    }
    m_ids.push_back(id);
    return destination;
  }

  std::shared_ptr<CaptureDestination> capture;

 private:
  std::vector<std::string> m_ids;
};

// Sends file descriptor 2 to a temporary file until finish() answers what was written.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string finish();

 private:
  std::string m_path;
  int m_saved = -1;
};

}  // namespace brenlo::core::log::testing
