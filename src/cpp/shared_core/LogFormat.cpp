/*
 * Turns log data into record text and does no output itself. formatLogMessage picks the text or
 * the JSON form; in both, a set error takes the place of the message, and properties and location
 * are added when present. rewritePassthroughLine takes a line that is already formatted, marks it
 * with its source and recovers its level, trying JSON before the bracketed text form. The
 * functions share nothing but the constant level words.
 */
#include "shared_core/LogFormat.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <locale>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "shared_core/json/Json.hpp"

namespace brenlo::core::log {
namespace {

// Indexed by the numeric value of LogLevel, so the order must follow that enumeration from 0 to 5.
const char* const kLevelWords[] = {"OFF", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};

void trimTrailingWhiteSpace(std::string& text) {
  // Text made up of white space alone has no such position and is erased from 0, which leaves it
  // empty.
  const auto end = text.find_last_not_of(" \t\n\v\f\r");
  text.erase(end == std::string::npos ? 0 : end + 1);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::string::size_type pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again. The searched text must not be empty, as it would match at each
    // position.
    pos += to.size();
  }
}

// An error's text comes from outside (system messages, paths, parsed input): no line break of
// any kind may survive in a text record.
std::string cleanErrorText(const std::string& text) {
  std::string cleaned = text;
  // Trimming comes first, so a final line break disappears instead of turning into a trailing
  // "|||".
  trimTrailingWhiteSpace(cleaned);
  // The pair goes before its single characters: "a\r\nb" becomes "a|||b", where the other order
  // would give six bars.
  replaceAll(cleaned, "\r\n", "|||");
  replaceAll(cleaned, "\n", "|||");
  replaceAll(cleaned, "\r", "|||");
  return cleaned;
}

std::string currentLogTime() {
  return formatLogTime(brenlo_boost::posix_time::microsec_clock::universal_time());
}

std::string formatTextRecord(LogLevel level, const std::string& message,
                             const std::string& programId,
                             const brenlo_boost::optional<LogMessageProperties>& properties,
                             const ErrorLocation& loggedFrom, const Error& error) {
  std::string line = currentLogTime();
  line += " [";
  line += programId;
  line += "] ";
  line += logLevelToString(level);
  line += " ";
  line += error.isError() ? cleanErrorText(error.asString()) : cleanLogMessage(message);
  if (properties) {
    line += " ";
    line += logMessagePropertiesToString(*properties);
  }
  if (loggedFrom.getLine() > 0) {
    std::string location = loggedFrom.asString();
    for (char& c : location) {
      // Keeps the location free of semicolons, the character that introduces this last part of the
      // line.
      if (c == ';') c = ' ';
    }
    line += "; LOGGED FROM: ";
    line += location;
  }
  line += "\n";
  return line;
}

std::string formatJsonRecord(LogLevel level, const std::string& message,
                             const std::string& programId,
                             const brenlo_boost::optional<LogMessageProperties>& properties,
                             const ErrorLocation& loggedFrom, const Error& error) {
  json::Object record;
  record["time"] = currentLogTime();
  record["service"] = programId;
  record["level"] = logLevelToString(level);
  if (error.isError()) {
    record["error"] = logErrorToJson(error);
  } else {
    record["message"] = cleanLogMessage(message);
  }
  if (properties) record["properties"] = logMessagePropertiesToJson(*properties);
  if (loggedFrom.getLine() > 0) record["location"] = logLocationToJson(loggedFrom);
  return record.write() + "\n";
}

// A line that parses as a JSON object: answers the outer optional, whose inner one is empty
// when the line is to be dropped (no usable "level"). Any other line answers nothing.
std::optional<std::optional<std::pair<LogLevel, std::string>>> rewriteJsonPassthroughLine(
    const std::string& source, const std::string& line) {
  json::Object object;
  if (object.parse(line)) return std::nullopt;
  object["logSource"] = source;
  std::string forwarded = object.write() + "\n";
  std::string level;
  if (json::readObject(object, "level", level) || level.empty()) {
    // The outer optional is filled on purpose: an empty outer one would send this JSON line on to
    // the text rules.
    return std::optional<std::pair<LogLevel, std::string>>();
  }
  return std::make_optional(std::make_pair(logLevelFromString(level), std::move(forwarded)));
}

}  // namespace

std::string logLevelToString(LogLevel level) {
  const int value = static_cast<int>(level);
  if (value < 0 || value > 5) return kLevelWords[0];
  return kLevelWords[value];
}

LogLevel logLevelFromString(const std::string& text) {
  if (text == "ERROR") return ERROR;
  if (text == "WARNING") return WARNING;
  if (text == "INFO") return INFO;
  if (text == "OFF") return OFF;
  if (text == "TRACE") return TRACE;
  // Unknown words count as DEBUG, and the match is case-sensitive, so "error" does too.
  return DEBUG;
}

std::ostream& operator<<(std::ostream& stream, const LogLevel& level) {
  return stream << logLevelToString(level);
}

// The fraction is written when it is not zero: a whole second ends in "05Z", 250 microseconds more
// in "05.000250Z".
std::string formatLogTime(const brenlo_boost::posix_time::ptime& time) {
  std::ostringstream stream;
  // The stream's locale owns the facet.
  stream.imbue(std::locale(std::locale::classic(),
                           new brenlo_boost::posix_time::time_facet("%Y-%m-%dT%H:%M:%S%FZ")));
  stream << time;
  return stream.str();
}

std::string cleanLogMessage(const std::string& message) {
  std::string cleaned = message;
  trimTrailingWhiteSpace(cleaned);
  replaceAll(cleaned, "\n", "|||");
  return cleaned;
}

std::string formatLogMessage(LogLevel level, const std::string& message,
                             const std::string& programId, bool textForm,
                             const brenlo_boost::optional<LogMessageProperties>& properties,
                             const ErrorLocation& loggedFrom, const Error& error) {
  if (textForm) return formatTextRecord(level, message, programId, properties, loggedFrom, error);
  return formatJsonRecord(level, message, programId, properties, loggedFrom, error);
}

std::optional<std::pair<LogLevel, std::string>> rewritePassthroughLine(const std::string& source,
                                                                       const std::string& line) {
  if (auto json = rewriteJsonPassthroughLine(source, line)) return *json;
  const auto bracket = line.find(']');
  if (bracket == std::string::npos) return std::make_pair(DEBUG, line);
  std::string rewritten = line;
  // With the source "src", "[app] ERROR x" becomes "[app, log-source: src] ERROR x". The bracket
  // has moved, so it is searched for again, and the level word starts two characters after it.
  rewritten.insert(bracket, ", log-source: " + source);
  const auto newBracket = rewritten.find(']');
  const auto wordStart = newBracket + 2;
  // A line that ends at its bracket would start the word past the end, where substr throws; it is
  // dropped instead.
  if (wordStart > rewritten.size()) return std::nullopt;
  const auto wordEnd = rewritten.find_first_of(" \r\n", wordStart);
  const std::string word = rewritten.substr(
      wordStart, wordEnd == std::string::npos ? std::string::npos : wordEnd - wordStart);
  return std::make_pair(logLevelFromString(word), rewritten);
}

}  // namespace brenlo::core::log
