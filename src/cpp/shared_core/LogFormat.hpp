// LogFormat.hpp: the two forms of a log record line, and the rewriting of record lines that
// arrive from another program (passthrough).
//
// Text form:  TIME [PROGRAM] LEVEL MESSAGE [PROPERTIES]; LOGGED FROM: FUNCTION FILE:LINE
//   e.g. 2024-05-06T07:08:09.012345Z [tool] WARNING disk almost full [free: 12]; LOGGED FROM: void
//   run() src/a.cpp:42 The message loses its trailing white space and every line feed inside
//   becomes "|||". An error record shows the error's one-line text instead of the message, cleaned
//   the same way and with carriage returns written as "|||" too, so outside text cannot forge a
//   line. The properties appear when given (an empty list as "[]"), the location when its line is
//   above 0 (every ";" in it written as a blank).
// JSON form: one compact object: "time", "service", "level", "error" or "message",
//   "properties", "location".
// Times are UTC with microseconds, "%Y-%m-%dT%H:%M:%S%FZ" (no fraction on a whole second).
// These functions are pure apart from reading the clock; safe from any thread.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>
#include <optional>
#include <string>
#include <utility>

#include "shared_core/BoostAlias.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/LogLevel.hpp"
#include "shared_core/LogProperties.hpp"

namespace brenlo::core::log {

// The whole record line including its final "\n"; textForm false builds the JSON form.
// May throw (clock, allocation, JSON writer); the Logger drops the record then.
std::string formatLogMessage(LogLevel level, const std::string& message,
                             const std::string& programId, bool textForm,
                             const brenlo_boost::optional<LogMessageProperties>& properties,
                             const ErrorLocation& loggedFrom, const Error& error);

// The time stamp of a record for the given UTC time, e.g. 2024-05-06T07:08:09.012345Z.
std::string formatLogTime(const brenlo_boost::posix_time::ptime& time);

// A message as records show it: trailing white space removed, each line feed as "|||".
std::string cleanLogMessage(const std::string& message);

// Rewrites a record line of the program `source` for forwarding: a JSON object gets the member
// "logSource" and its level from its "level" member; a text line gets ", log-source: SOURCE"
// before its first "]" and its level from the word after that. Answers nothing when the line
// is to be dropped (a JSON object without a level; a text line whose level word would start
// past its end).
std::optional<std::pair<LogLevel, std::string>> rewritePassthroughLine(const std::string& source,
                                                                       const std::string& line);

}  // namespace brenlo::core::log
