// The Logger's registry and dispatch. Every operation runs inside a catch-all: logging never
// throws. The lock is held shared across formatting and across every destination's write, so
// a registry change waits for the records in flight; the lock admits a thread's nested shared
// requests (formatting may itself log, e.g. an assertion about a property) at once.
#include "shared_core/Logger.hpp"

#include <atomic>
#include <iostream>
#include <map>
#include <ostream>

#include "shared_core/LogFormat.hpp"
#include "shared_core/RecursiveReadWriteLock.hpp"
#include "shared_core/StderrLogDestination.hpp"

namespace brenlo::core::log {
namespace {

using DestinationMap = std::map<std::string, std::shared_ptr<ILogDestination>>;

// Registry changes run under the exclusive hold and records under a shared one, so a record sees
// the program id, the sets and the maximum as one consistent state.
struct Logger {
  // Highest level of all registered destinations, and OFF while there is none. It is atomic
  // because isLogLevel reads it without the lock; the writers hold the lock exclusively, which is
  // why the separate load and store in raiseMaxLogLevel lose no update.
  std::atomic<int> maxLogLevel{OFF};
  std::string programId;
  DestinationMap defaultLogDestinations;
  // An entry redirects its section's records by merely existing, even when its set is empty, so
  // whether an emptied set is kept or erased decides where later records go.
  std::map<std::string, DestinationMap> sectionedLogDestinations;
  RecursiveReadWriteLock* lock = new RecursiveReadWriteLock();  // never destroyed

  // Enough when a destination is added, since an addition can't lower the maximum. Call it under
  // the exclusive hold.
  void raiseMaxLogLevel(LogLevel level) {
    if (static_cast<int>(level) > maxLogLevel.load()) maxLogLevel.store(static_cast<int>(level));
  }

  // Needed after a removal, because the destination that went may have been the one that set the
  // maximum. With one at INFO and one at TRACE, removing the second brings the maximum from TRACE
  // back to INFO; with nothing left it ends at OFF.
  void recomputeMaxLogLevel() {
    int highest = OFF;
    for (const auto& entry : defaultLogDestinations) {
      highest = std::max(highest, static_cast<int>(entry.second->getLogLevel()));
    }
    for (const auto& section : sectionedLogDestinations) {
      for (const auto& entry : section.second) {
        highest = std::max(highest, static_cast<int>(entry.second->getLogLevel()));
      }
    }
    maxLogLevel.store(highest);
  }
};

// The function-local static makes the first call create the Logger exactly once, even when threads
// race for it or another static's initializer logs. As the object is not deleted, destructors of
// other statics can still log.
Logger& logger() {
  static Logger* const instance = new Logger();  // lives until the process ends
  return *instance;
}

// How many destination writes (or refreshes) the calling thread is inside of.
thread_local int t_destinationCalls = 0;

// Marks the calling thread as being inside a destination for the length of a block, also when the
// destination throws. A count rather than a flag keeps the outer call marked when an inner scope
// ends; copying is ruled out because a copy would decrement without having incremented.
struct DestinationCallScope {
  DestinationCallScope() { ++t_destinationCalls; }
  ~DestinationCallScope() { --t_destinationCalls; }
  DestinationCallScope(const DestinationCallScope&) = delete;
  DestinationCallScope& operator=(const DestinationCallScope&) = delete;
};

// Levels grow with detail, from OFF upwards. With only an ERROR and an INFO destination the
// maximum is INFO, so WARNING passes and DEBUG is dropped before any formatting.
bool passesMaxLevel(LogLevel level) {
  return static_cast<int>(level) <= logger().maxLogLevel.load();
}

// A record logged by a destination while it writes: to standard error, in the text form.
void writeNestedRecordToStderr(LogLevel level, const std::string& message,
                               const brenlo_boost::optional<LogMessageProperties>& properties,
                               const ErrorLocation& loggedFrom, const Error& error) {
  Logger& log = logger();
  // The calling thread normally holds this lock already, shared in writeLogMessage or exclusive in
  // refreshAllLogDestinations, so this is a nested request that the lock has to admit.
  ReadLock hold(*log.lock);
  // Only the overall maximum filters here: no destination is consulted, so neither its own level
  // nor its JSON form applies.
  if (!passesMaxLevel(level)) return;
  std::cerr << formatLogMessage(level, message, log.programId, true, properties, loggedFrom, error);
}

// Visits the default set in id order, whatever the type of each destination, until the predicate
// answers false; the type test is the predicate's business. The caller must hold the lock, since
// none is taken here.
template <typename Predicate>
void forEachDefaultOfType(Predicate predicate) {
  for (const auto& entry : logger().defaultLogDestinations) {
    if (!predicate(*entry.second)) return;
  }
}

// Goes by the object's type and not by its id, so a standard-error destination is recognised under
// any id, as is one of a derived class.
bool isStderrDestination(const ILogDestination& destination) {
  return dynamic_cast<const StderrLogDestination*>(&destination) != nullptr;
}

}  // namespace

void writeLogMessage(LogLevel level, const std::string& message, const std::string& section,
                     const brenlo_boost::optional<LogMessageProperties>& properties,
                     const ErrorLocation& loggedFrom, const Error& error) {
  try {
    // Comes before everything else: a destination is already on this thread's stack, and
    // dispatching again could call its writeLog without end. The count is per thread, so records
    // of other threads still reach the destinations meanwhile.
    if (t_destinationCalls > 0) {
      writeNestedRecordToStderr(level, message, properties, loggedFrom, error);
      return;
    }
    Logger& log = logger();
    // One hold covers the level check, the choice of the set, formatting and writing. Releasing it
    // earlier would let a registry change invalidate the `destinations` pointer, or a new program
    // id split the text and JSON forms of one record.
    ReadLock hold(*log.lock);
    if (!passesMaxLevel(level)) return;
    const DestinationMap* destinations = &log.defaultLogDestinations;
    if (!section.empty()) {
      auto found = log.sectionedLogDestinations.find(section);
      // A section found here replaces the default set and does not add to it. With only "audit"
      // registered, a record for "audit" skips the default destinations, while one for "nosuch"
      // goes to them.
      if (found != log.sectionedLogDestinations.end()) destinations = &found->second;
    }
    // Finds out which forms are wanted before building either. Three text destinations share one
    // formatted string, and an empty set causes no formatting at all.
    bool needText = false;
    bool needJson = false;
    for (const auto& entry : *destinations) {
      if (entry.second->getLogMessageFormat() == LogMessageFormat::JSON) {
        needJson = true;
      } else {
        needText = true;
      }
    }
    std::string text;
    std::string json;
    if (needText) {
      text = formatLogMessage(level, message, log.programId, true, properties, loggedFrom, error);
    }
    if (needJson) {
      json = formatLogMessage(level, message, log.programId, false, properties, loggedFrom, error);
    }
    for (const auto& entry : *destinations) {
      // Scoped to a single write, so the mark is gone before the next destination's turn and also
      // when this one throws.
      DestinationCallScope inDestination;
      // The level goes along because only the overall maximum has been checked: with destinations
      // at INFO and TRACE, a DEBUG record is handed to both and the INFO one must drop it itself.
      entry.second->writeLog(
          level, entry.second->getLogMessageFormat() == LogMessageFormat::JSON ? json : text);
    }
  } catch (...) {
    // Logging never throws; the record is dropped for the destinations it had not reached.
  }
}

void writeLogMessage(LogLevel level, const LogMessageProducer& producer, const std::string& section,
                     const ErrorLocation& loggedFrom, const Error& error) {
  bool wanted = false;
  try {
    // This hold ends with the try block, so the producer below runs without it and may itself log
    // or change the registry.
    ReadLock hold(*logger().lock);
    wanted = passesMaxLevel(level);
  } catch (...) {
    return;
  }
  // Kept outside the try block on purpose: the catch-all above covers only the check, and anything
  // the producer throws passes through.
  if (!wanted) return;
  const std::string message = producer();  // its exceptions are the caller's
  // The eager form checks the level again, so a record can still be dropped if the registry
  // changed while the producer ran.
  writeLogMessage(level, message, section, brenlo_boost::none, loggedFrom, error);
}

void addLogDestination(const std::shared_ptr<ILogDestination>& destination) {
  // Carries the id out of the locked block. A non-empty path to the notice exists only for a
  // duplicate: success and failure both return earlier.
  std::string duplicate;
  try {
    Logger& log = logger();
    WriteLock hold(*log.lock);
    const std::string& id = destination->getId();
    if (log.defaultLogDestinations.count(id) == 0) {
      log.defaultLogDestinations.emplace(id, destination);
      log.raiseMaxLogLevel(destination->getLogLevel());
      return;
    }
    duplicate = id;
  } catch (...) {
    return;
  }
  logDebugMessage(
      "Attempted to register a log destination that has already been registered with id " +
      duplicate);
}

void addLogDestination(const std::shared_ptr<ILogDestination>& destination,
                       const std::string& section) {
  std::string duplicate;
  try {
    Logger& log = logger();
    WriteLock hold(*log.lock);
    const std::string& id = destination->getId();
    // Creates the section when it is new. A new set holds no ids, so the destination is then
    // certain to be added and no empty entry stays behind as a duplicate's side effect.
    DestinationMap& destinations = log.sectionedLogDestinations[section];
    if (destinations.count(id) == 0) {
      destinations.emplace(id, destination);
      log.raiseMaxLogLevel(destination->getLogLevel());
      return;
    }
    duplicate = id;
  } catch (...) {
    return;
  }
  // The notice names the section in its text but is logged without one, so it goes to the default
  // destinations.
  logDebugMessage(
      "Attempted to register a log destination that has already been registered with id " +
      duplicate + " to section " + section);
}

void removeLogDestination(const std::string& id, const std::string& section) {
  try {
    Logger& log = logger();
    if (section.empty()) {
      // Set by a hit in the default set or in any section, so an id registered only under a
      // section is removed without a notice.
      bool found = false;
      {
        WriteLock hold(*log.lock);
        found = log.defaultLogDestinations.erase(id) > 0;
        for (auto it = log.sectionedLogDestinations.begin();
             it != log.sectionedLogDestinations.end();) {
          if (it->second.erase(id) > 0) found = true;
          // Applies to each empty set met on the way, including one that
          // removeReloadableLogDestinations had emptied earlier. Once the entry is gone, the
          // section's records go to the default set again.
          if (it->second.empty()) {
            it = log.sectionedLogDestinations.erase(it);
          } else {
            ++it;
          }
        }
        log.recomputeMaxLogLevel();
      }
      if (!found) {
        logDebugMessage(
            "Attempted to unregister a log destination that has not been registered with id " + id);
      }
      return;
    }
    bool found = false;
    {
      WriteLock hold(*log.lock);
      auto entry = log.sectionedLogDestinations.find(section);
      // An unknown section and an unknown id both leave `found` false and end in the same notice.
      if (entry != log.sectionedLogDestinations.end() && entry->second.erase(id) > 0) {
        found = true;
        if (entry->second.empty()) log.sectionedLogDestinations.erase(entry);
        log.recomputeMaxLogLevel();
      }
    }
    if (!found) {
      logDebugMessage(
          "Attempted to unregister a log destination that has not been registered to the "
          "specified section (" +
          section + ") with id " + id);
    }
  } catch (...) {
  }
}

void removeReloadableLogDestinations() {
  try {
    Logger& log = logger();
    {
      WriteLock hold(*log.lock);
      auto dropReloadable = [](DestinationMap& destinations) {
        for (auto it = destinations.begin(); it != destinations.end();) {
          if (it->second->isReloadable()) {
            it = destinations.erase(it);
          } else {
            ++it;
          }
        }
      };
      dropReloadable(log.defaultLogDestinations);
      for (auto& section : log.sectionedLogDestinations) dropReloadable(section.second);
      // Runs after both kinds of set have been cleared, or the maximum would still count
      // destinations that are gone.
      log.recomputeMaxLogLevel();
    }
    // Written after the hold has ended, so it reaches only the default destinations that survived
    // the clearing.
    logDebugMessage("Cleared all previously registered log destinations marked as reloadable");
  } catch (...) {
  }
}

void refreshAllLogDestinations(const LogRefreshParams& params) {
  try {
    Logger& log = logger();
    // Exclusive, so no record is being written on another thread while a destination refreshes.
    WriteLock hold(*log.lock);
    // Covers both loops: whatever a destination logs during its refresh goes to standard error
    // instead of into a destination that is half way through refreshing.
    DestinationCallScope inDestination;
    for (const auto& entry : log.defaultLogDestinations) entry.second->refresh(params);
    for (const auto& section : log.sectionedLogDestinations) {
      for (const auto& entry : section.second) entry.second->refresh(params);
    }
  } catch (...) {
  }
}

void setProgramId(const std::string& programId) {
  try {
    Logger& log = logger();
    WriteLock hold(*log.lock);
    // Silent for the first id and for an unchanged one. The warning takes the shared lock while
    // this thread holds it exclusively, which the lock has to admit. From "tool" to "other", the
    // record reads "[tool] WARNING Changing the program id from tool to other".
    if (!log.programId.empty() && log.programId != programId) {
      // Written under the exclusive hold, so the record still carries the old id.
      logWarningMessage("Changing the program id from " + log.programId + " to " + programId);
    }
    log.programId = programId;
  } catch (...) {
  }
}

std::string getProgramId() {
  try {
    Logger& log = logger();
    ReadLock hold(*log.lock);
    return log.programId;
  } catch (...) {
    return std::string();
  }
}

LogLevel getStderrLogLevel() {
  try {
    WriteLock hold(*logger().lock);
    LogLevel level = OFF;
    // Answering false ends the walk, so the first match in id order supplies the level; without a
    // match the initial OFF stands.
    forEachDefaultOfType([&level](const ILogDestination& destination) {
      if (!isStderrDestination(destination)) return true;
      level = destination.getLogLevel();
      return false;
    });
    return level;
  } catch (...) {
    return OFF;
  }
}

bool hasStderrLogDestination() {
  try {
    WriteLock hold(*logger().lock);
    bool found = false;
    forEachDefaultOfType([&found](const ILogDestination& destination) {
      found = isStderrDestination(destination);
      return !found;
    });
    return found;
  } catch (...) {
    return false;
  }
}

void setStderrLogLevel(LogLevel level) {
  try {
    Logger& log = logger();
    WriteLock hold(*log.lock);
    for (const auto& entry : log.defaultLogDestinations) {
      if (isStderrDestination(*entry.second)) {
        entry.second->setLogLevel(level);
        // Without this, a level more detailed than the current maximum would have no effect, as
        // writeLogMessage would drop such records before they got to the destination.
        log.raiseMaxLogLevel(level);
      }
    }
  } catch (...) {
  }
}

bool isLogLevel(LogLevel level) { return passesMaxLevel(level); }

void writePassthroughLog(const std::string& source, const std::string& line) {
  try {
    const auto rewritten = rewritePassthroughLine(source, line);
    // Some lines yield no record, for example "x]" without a line end; they are dropped here
    // before the lock is taken.
    if (!rewritten) return;
    Logger& log = logger();
    ReadLock hold(*log.lock);
    // The overall maximum is not consulted, and the rewritten line goes out as it is, even to a
    // JSON destination.
    for (const auto& entry : log.defaultLogDestinations) {
      DestinationCallScope inDestination;
      entry.second->writeLog(rewritten->first, rewritten->second);
    }
  } catch (...) {
  }
}

std::string errorAsLogEntry(const Error& error) {
  try {
    // An error goes in as the record's error, so its text is cleaned as every error text is.
    if (error.isError()) {
      return formatLogMessage(ERROR, std::string(), getProgramId(), true, brenlo_boost::none,
                              ErrorLocation(), error);
    }
    // A value that is no error would contribute no text as the record's error, so its text goes in
    // as the message, paired with Success.
    return formatLogMessage(ERROR, error.asString(), getProgramId(), true, brenlo_boost::none,
                            ErrorLocation(), Success());
  } catch (...) {
    return std::string();
  }
}

std::ostream& writeError(const Error& error, std::ostream& stream) {
  return stream << errorAsLogEntry(error);
}

namespace {

void logErrorAt(LogLevel level, const Error& error, const std::string& section,
                const ErrorLocation& loggedFrom) {
  // Only the expected mark suppresses the record. Success is not marked, so it still writes a
  // record, with an empty message.
  if (error.isExpected()) return;
  writeLogMessage(level, std::string(), section, brenlo_boost::none, loggedFrom, error);
}

}  // namespace

void logError(const Error& error) { logErrorAt(ERROR, error, std::string(), ErrorLocation()); }
void logError(const Error& error, const ErrorLocation& loggedFrom) {
  logErrorAt(ERROR, error, std::string(), loggedFrom);
}
void logError(const Error& error, const std::string& section, const ErrorLocation& loggedFrom) {
  logErrorAt(ERROR, error, section, loggedFrom);
}
void logErrorAsWarning(const Error& error) {
  logErrorAt(WARNING, error, std::string(), ErrorLocation());
}
void logErrorAsInfo(const Error& error) { logErrorAt(INFO, error, std::string(), ErrorLocation()); }
void logErrorAsDebug(const Error& error) {
  logErrorAt(DEBUG, error, std::string(), ErrorLocation());
}
void logErrorAsTrace(const Error& error) {
  logErrorAt(TRACE, error, std::string(), ErrorLocation());
}

// Each level gets three overloads that differ only in what they fill in: a missing location
// becomes an empty ErrorLocation, a missing section an empty string. The header declares the same
// set and holds the default for `section`, so a change to a signature must be made in both macros.
#define BRENLO_LOG_MESSAGE_FORMS(name, level)                                                  \
  void name(const std::string& message, const std::string& section) {                          \
    writeLogMessage(level, message, section, brenlo_boost::none, ErrorLocation(), Success());  \
  }                                                                                            \
  void name(const std::string& message, const std::string& section,                            \
            const brenlo_boost::optional<LogMessageProperties>& properties,                    \
            const ErrorLocation& loggedFrom) {                                                 \
    writeLogMessage(level, message, section, properties, loggedFrom, Success());               \
  }                                                                                            \
  void name(const std::string& message, const ErrorLocation& loggedFrom) {                     \
    writeLogMessage(level, message, std::string(), brenlo_boost::none, loggedFrom, Success()); \
  }
BRENLO_LOG_MESSAGE_FORMS(logErrorMessage, ERROR)
BRENLO_LOG_MESSAGE_FORMS(logWarningMessage, WARNING)
BRENLO_LOG_MESSAGE_FORMS(logInfoMessage, INFO)
BRENLO_LOG_MESSAGE_FORMS(logDebugMessage, DEBUG)
BRENLO_LOG_MESSAGE_FORMS(logTraceMessage, TRACE)
#undef BRENLO_LOG_MESSAGE_FORMS

bool logDebugMessageAndReturnTrue(const std::string& message, const ErrorLocation& loggedFrom) {
  logDebugMessage(message, loggedFrom);
  return true;
}

bool logTraceMessageAndReturnTrue(const std::string& message, const ErrorLocation& loggedFrom) {
  logTraceMessage(message, loggedFrom);
  return true;
}

}  // namespace brenlo::core::log
