// Logger.hpp: the core library's one process-wide log, and the entry points every part of the
// library logs through.
//
// The Logger holds the destinations of records without a section (the default set) and one set
// per named section (a named logger of the configuration). A record goes to the set of its
// section when that section has an entry, else to the default set; it is formatted at most once
// per record form that a chosen destination wants and dropped at once when its level is above
// the highest level of any registered destination (isLogLevel tells that without the lock).
// Any thread may log at any time. Nothing here throws or returns an error: every failure inside
// is dropped, except that a lazy message producer's own exception reaches its caller.
// A record logged from inside a destination's own writeLog (on the same thread) goes to
// standard error instead of to the destinations, so a destination that logs its own trouble
// cannot re-enter itself.
//
// The Logger is created on first use and never destroyed, so logging works until the process
// ends. Registry changes take its lock exclusively; the DEBUG notices they write come after.
#pragma once

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>

#include "shared_core/BoostAlias.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/ILogDestination.hpp"
#include "shared_core/LogLevel.hpp"
#include "shared_core/LogProperties.hpp"

namespace brenlo::core::log {

using LogMessageProducer = brenlo_boost::function<std::string()>;

// Writes one record: the error's text when `error` is an error, else the message.
void writeLogMessage(LogLevel level, const std::string& message, const std::string& section,
                     const brenlo_boost::optional<LogMessageProperties>& properties,
                     const ErrorLocation& loggedFrom, const Error& error);

// The lazy form: calls the producer (outside the lock) only when the level is wanted. An
// exception of the producer (boost::bad_function_call for an empty one) reaches the caller.
void writeLogMessage(LogLevel level, const LogMessageProducer& producer, const std::string& section,
                     const ErrorLocation& loggedFrom, const Error& error);

// Registers a destination in the default set, or in the set of `section` (created when new).
// An id already registered there is not added again; a DEBUG notice says so.
void addLogDestination(const std::shared_ptr<ILogDestination>& destination);
void addLogDestination(const std::shared_ptr<ILogDestination>& destination,
                       const std::string& section);

// With an empty section: removes the id from the default set and from every section, dropping
// the sections left empty. With a section: removes it from that section only. An unknown id or
// section gives a DEBUG notice.
void removeLogDestination(const std::string& id, const std::string& section = std::string());

// Removes every destination marked reloadable, from the default set and every section. The
// sections stay, even empty: their records then reach nothing until a destination is added.
void removeReloadableLogDestinations();

// Calls refresh on every destination: the default set in id order, then each section.
void refreshAllLogDestinations(const LogRefreshParams& params = LogRefreshParams());

// The name every record carries; changing a set id to another writes a WARNING.
void setProgramId(const std::string& programId);
std::string getProgramId();

// The standard-error destinations of the default set (sections are not looked at): the level of
// the first in id order (OFF when there is none), whether there is one, and setting the level of
// all of them.
LogLevel getStderrLogLevel();
bool hasStderrLogDestination();
void setStderrLogLevel(LogLevel level);

// True when a record of this level could reach some destination. Reads without the lock.
bool isLogLevel(LogLevel level);

// Forwards a record line of the program `source` to every default destination, whatever its
// form (see rewritePassthroughLine); each destination applies its own level.
void writePassthroughLog(const std::string& source, const std::string& line);

// The text record of an ERROR whose message is the error's one-line text (no location).
std::string errorAsLogEntry(const Error& error);
std::ostream& writeError(const Error& error, std::ostream& stream);

// Entry points. The error group writes nothing for an error marked expected.
void logError(const Error& error);
void logError(const Error& error, const ErrorLocation& loggedFrom);
void logError(const Error& error, const std::string& section, const ErrorLocation& loggedFrom);
void logErrorAsWarning(const Error& error);
void logErrorAsInfo(const Error& error);
void logErrorAsDebug(const Error& error);
void logErrorAsTrace(const Error& error);

// The message group, one name per level, each in three forms: (message, section),
// (message, section, properties, loggedFrom) and (message, loggedFrom). An empty section goes to
// the default destinations.
#define BRENLO_LOG_MESSAGE_FORMS(name)                                               \
  void name(const std::string& message, const std::string& section = std::string()); \
  void name(const std::string& message, const std::string& section,                  \
            const brenlo_boost::optional<LogMessageProperties>& properties,          \
            const ErrorLocation& loggedFrom);                                        \
  void name(const std::string& message, const ErrorLocation& loggedFrom);
BRENLO_LOG_MESSAGE_FORMS(logErrorMessage)
BRENLO_LOG_MESSAGE_FORMS(logWarningMessage)
BRENLO_LOG_MESSAGE_FORMS(logInfoMessage)
BRENLO_LOG_MESSAGE_FORMS(logDebugMessage)
BRENLO_LOG_MESSAGE_FORMS(logTraceMessage)
#undef BRENLO_LOG_MESSAGE_FORMS

// The located form, answering true (for use inside conditions and assertions).
bool logDebugMessageAndReturnTrue(const std::string& message, const ErrorLocation& loggedFrom);
bool logTraceMessageAndReturnTrue(const std::string& message, const ErrorLocation& loggedFrom);

// Lazy DEBUG and TRACE messages: the producer (a LogMessageProducer or any callable answering a
// std::string) runs only when the level is wanted.
template <typename Producer,
          typename = std::enable_if_t<std::is_invocable_r_v<std::string, const Producer&>>>
void logDebugMessage(const Producer& producer, const std::string& section) {
  writeLogMessage(DEBUG, LogMessageProducer(producer), section, ErrorLocation(), Success());
}
template <typename Producer,
          typename = std::enable_if_t<std::is_invocable_r_v<std::string, const Producer&>>>
void logTraceMessage(const Producer& producer, const std::string& section) {
  writeLogMessage(TRACE, LogMessageProducer(producer), section, ErrorLocation(), Success());
}

}  // namespace brenlo::core::log
