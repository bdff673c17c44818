// test/LogCapture.hpp: collects the text records the logger writes to its default destinations
// while a LogCapture lives, at every level.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "shared_core/LogTestSupport.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core::test {

class LogCapture {
 public:
  LogCapture() : m_id("file-path-capture-" + std::to_string(nextId()++)) {
    m_destination = std::make_shared<log::testing::CaptureDestination>(m_id, log::TRACE);
    log::addLogDestination(m_destination);
  }
  ~LogCapture() { log::removeLogDestination(m_id); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::testing::Record> records() const { return m_destination->records(); }

 private:
  static std::atomic<int>& nextId() {
    static std::atomic<int> id{0};
    return id;
  }
  std::string m_id;
  std::shared_ptr<log::testing::CaptureDestination> m_destination;
};

// The text a record shows for the place it was logged from.
inline std::string loggedFrom(const ErrorLocation& location) {
  return "LOGGED FROM: " + location.asString();
}

}  // namespace brenlo::core::test
