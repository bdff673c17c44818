/*
 * Passes a record's text to std::cerr when its level is accepted; a refresh changes nothing here.
 */
#include "shared_core/StderrLogDestination.hpp"

#include <iostream>

namespace brenlo::core::log {

void StderrLogDestination::refresh(const LogRefreshParams& /*params*/) {}

void StderrLogDestination::writeLog(LogLevel level, const std::string& text) {
  if (!accepts(level)) return;
  std::cerr << text;
}

}  // namespace brenlo::core::log
