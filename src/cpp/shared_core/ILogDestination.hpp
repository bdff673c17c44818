// ILogDestination.hpp: where the Logger delivers a formatted record.
// A destination has an id (unique within the Logger), the most detailed level it accepts, the
// record form it wants and a reloadable flag (reloading the logging configuration drops the
// destinations that have it). The Logger calls writeLog from any thread while it holds its
// lock shared, so an implementation serialises its own output; refresh is called while the
// Logger holds its lock exclusively. writeLog must never call the Logger's registry operations.
#pragma once

#include <string>

#include "shared_core/LogLevel.hpp"

namespace brenlo::core::log {

// What the Logger hands to every destination on refreshAllLogDestinations; the destinations
// of the core library do not read it.
struct LogRefreshParams {};

class ILogDestination {
 public:
  ILogDestination(const std::string& id, LogLevel level, LogMessageFormat format, bool reloadable)
      : m_id(id), m_level(level), m_format(format), m_reloadable(reloadable) {}
  ILogDestination(const ILogDestination&) = delete;
  ILogDestination& operator=(const ILogDestination&) = delete;
  virtual ~ILogDestination() = default;

  virtual void refresh(const LogRefreshParams& params) = 0;

  // Writes one record text (already ending in "\n") unless level is above this destination's.
  virtual void writeLog(LogLevel level, const std::string& text) = 0;

  const std::string& getId() const { return m_id; }
  LogLevel getLogLevel() const { return m_level; }
  void setLogLevel(LogLevel level) { m_level = level; }
  LogMessageFormat getLogMessageFormat() const { return m_format; }
  bool isReloadable() const { return m_reloadable; }

 protected:
  // True when a record of this level passes the destination.
  bool accepts(LogLevel level) const {
    return static_cast<int>(level) <= static_cast<int>(m_level);
  }

 private:
  std::string m_id;
  LogLevel m_level;
  LogMessageFormat m_format;
  bool m_reloadable;
};

}  // namespace brenlo::core::log
