// LogLevel.hpp: the levels and record forms of the core library's log.
// Levels compare by their numbers: a record passes a destination when its level is not
// above the destination's. Plain values, safe to use from any thread.
#pragma once

#include <iosfwd>
#include <string>

namespace brenlo::core {

// The form of record a destination wants: a text line for people or a JSON object on one line.
enum class LogMessageFormat : int { PRETTY = 0, JSON = 1 };

namespace log {

enum LogLevel : int { OFF = 0, ERROR = 1, WARNING = 2, INFO = 3, DEBUG = 4, TRACE = 5 };

// The level word: "OFF", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"; "OFF" for any value
// outside 0-5.
std::string logLevelToString(LogLevel level);

// Exact, case-sensitive match of "ERROR", "WARNING", "INFO", "OFF" and "TRACE"; every other
// text ("DEBUG", "", "warn", "Info") gives DEBUG.
LogLevel logLevelFromString(const std::string& text);

// Writes the level word.
std::ostream& operator<<(std::ostream& stream, const LogLevel& level);

}  // namespace log
}  // namespace brenlo::core
