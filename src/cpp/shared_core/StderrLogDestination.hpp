// StderrLogDestination.hpp: a destination that writes each record to the process's standard
// error. It takes no lock of its own: each record is one output operation on std::cerr, so
// records written by several threads at once may interleave only at record boundaries of the
// stream's own locking.
#pragma once

#include "shared_core/ILogDestination.hpp"

namespace brenlo::core::log {

class StderrLogDestination : public ILogDestination {
 public:
  StderrLogDestination(const std::string& id, LogLevel level, LogMessageFormat format,
                       bool reloadable)
      : ILogDestination(id, level, format, reloadable) {}

  void refresh(const LogRefreshParams& params) override;
  // Writes the text unchanged (no line end is added) when level passes.
  void writeLog(LogLevel level, const std::string& text) override;
};

}  // namespace brenlo::core::log
