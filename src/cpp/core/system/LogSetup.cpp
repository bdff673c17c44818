/*
 * Sets up logging for the process and answers questions about the current set-up. The initialize
 * functions each build an options object and pass it to one install routine, which stores it,
 * reads the configuration and registers a destination for the default logger and each named one.
 * The stored options let a later reinitialization read the configuration again, and let level and
 * type queries answer from it. Installation, reinitialization and those queries run under one
 * process-wide lock. Two helpers at the end turn levels into names and route messages by level.
 */
#include "core/system/LogSetup.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdio>
#include <exception>
#include <memory>

#include "core/SafeConvert.hpp"
#include "core/system/System.hpp"
#include "shared_core/BoostAlias.hpp"
#include "shared_core/FileLogDestination.hpp"
#include "shared_core/Logger.hpp"
#include "shared_core/StderrLogDestination.hpp"

namespace brenlo::core::system {

namespace {

// The process-wide state of the set-up. Made on the heap before main and never destroyed, so
// logging set up by a program keeps working while static objects are destroyed at exit.
struct LogSetupState {
  // Null until the first install; reinitLog then reports an error, and the queries fall back to
  // fixed defaults.
  brenlo_boost::shared_ptr<log::LogOptions> options;
  // Recursive, so a thread that already holds it can enter guarded again without deadlocking
  // itself.
  brenlo_boost::recursive_mutex mutex;
  // Written by install and passed on to every file destination created here; empty until then.
  std::string programId;
};

LogSetupState& state() {
  static LogSetupState* const instance = new LogSetupState();
  return *instance;
}

// The comma expression calls state() during static initialization and discards the reference,
// which forces the heap object to be built then instead of on first use.
[[maybe_unused]] const bool kStateBuilt = (state(), true);

// Runs `body` under the set-up lock; failures to take the lock and exceptions are logged at
// `location` and the caller goes on with its neutral answer.
template <typename Body>
void guarded(const ErrorLocation& location, const Body& body) {
  try {
    // Taken inside the try block so that a failure to lock is caught as well. Unwinding releases
    // it before a handler runs, so the handler logs without this hold on the lock.
    brenlo_boost::lock_guard<brenlo_boost::recursive_mutex> hold(state().mutex);
    body();
  } catch (const brenlo_boost::thread_resource_error&) {
    // This handler must stay ahead of the one for std::exception, which is a base of the caught
    // type and would otherwise take it.
    log::logError(Error("thread", 1, "Thread resource error", location), location);
  } catch (const std::exception& e) {
    log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), location);
  } catch (...) {
    log::logErrorMessage("Unknown exception", location);
  }
}

// The platform's hook for reloading the configuration while the program runs: none here.
void enableConfigReloadHook() {}

void printConfigurationNotice(const log::LogOptions& options, const std::string& logFile) {
  // The notice is meant for someone at a terminal; redirected standard error gets nothing.
  if (!stderrIsTerminal()) return;
  const std::string notice =
      "TTY detected. Printing informational message about logging configuration. "
      "Logging configuration loaded from '" +
      options.getLogConfFile().getAbsolutePath() + "'. Logging to '" + logFile + "'.\n";
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  std::fflush(stderr);
}

// Why a file destination in `directory` has no place, for the notice it writes when it falls back
// to standard error. The default log directory is the empty path only when the user data
// directory needed a home and none was found; any other empty directory came from the caller or
// the configuration, which the destination's own notice covers.
std::string noDirectoryCause(const FilePath& directory) {
  // A reason is given only when both the requested directory and the default one are empty. An
  // empty directory alongside a usable default yields no cause.
  if (!directory.isEmpty() || !log::LogOptions::defaultLogDirectory().isEmpty()) {
    return std::string();
  }
  return "no home directory was found";
}

// Registers the destination of one logger (empty name: the default logger, in the default set).
void registerLogger(const log::LogOptions& options, const std::string& loggerName) {
  const log::LoggerType type = options.loggerType(loggerName);
  const LogMessageFormat format = options.logMessageFormat(loggerName);
  const log::LoggerOptions loggerOptions = options.loggerOptions(loggerName);
  const log::LogLevel level = options.logLevel(loggerName);

  std::shared_ptr<log::ILogDestination> destination;
  // Kept beside the base pointer because the notice below needs getLogFilePath from the concrete
  // type.
  std::shared_ptr<log::FileLogDestination> fileDestination;
  if (type == log::LoggerType::STDERR) {
    destination =
        std::make_shared<log::StderrLogDestination>(createShortUuid(), level, format, true);
  } else if (const auto* file = brenlo_boost::get<log::FileLogOptions>(&loggerOptions);
             type == log::LoggerType::FILE && file != nullptr) {
    fileDestination = std::make_shared<log::FileLogDestination>(
        createShortUuid(), level, format, state().programId, *file, true,
        noDirectoryCause(file->getDirectory()));
    destination = fileDestination;
  }
  // Reached for a type that is neither STDERR nor FILE, or for FILE when the options held are not
  // file options: boost's pointer form of get gives null on a mismatch rather than throwing. Such
  // a logger gets no destination here.
  if (!destination) return;
  if (loggerName.empty()) {
    log::addLogDestination(destination);
    // Only the default logger announces its file, so a configuration with many named loggers
    // prints one notice per pass.
    if (fileDestination) printConfigurationNotice(options, fileDestination->getLogFilePath());
  } else {
    log::addLogDestination(destination, loggerName);
  }
}

// Copies the switches and registers every logger's destination.
void applyOptions(const log::LogOptions& options) {
  // Callers hold the set-up lock and have already stored the program id, which is read from the
  // shared state both here and in registerLogger.
  log::setTraceDbEnabled(options.traceDbEnabled());
  log::setTraceProxyEnabled(options.traceProxyEnabled());
  log::setLogCodeLocations(options.logCodeLocations());
  log::setProgramId(state().programId);
  registerLogger(options, std::string());
  for (const std::string& logger : options.loggers()) registerLogger(options, logger);
}

// Common path of all the initialize functions. An Error tests true when it carries a failure, so
// destinations are registered only after a clean read.
Error install(const std::string& programId,
              const brenlo_boost::shared_ptr<log::LogOptions>& options, bool enableConfigReload,
              const ErrorLocation& location) {
  Error result = Success();
  guarded(location, [&] {
    // Stored before the read, so the options remain available to reinitLog even when this read
    // fails.
    state().options = options;
    state().programId = programId;
    // Destinations from an earlier set-up go before the new ones are added; otherwise a second
    // initialization would log each message through both.
    log::removeReloadableLogDestinations();
    result = options->read();
    if (!result) applyOptions(*options);
  });
  if (result) return result;
  // Runs after the lock is released, and only once the configuration has been read.
  if (enableConfigReload) enableConfigReloadHook();
  return Success();
}

}  // namespace

Error initializeLog(const std::string& programId, log::LogLevel logLevel, const FilePath& logDir,
                    bool forceLogDir, bool enableConfigReload) {
  log::FileLogOptions fileOptions(logDir);
  fileOptions.setForceLogDir(forceLogDir);
  return install(
      programId,
      brenlo_boost::shared_ptr<log::LogOptions>(new log::LogOptions(
          programId, logLevel, log::LoggerType::FILE, LogMessageFormat::PRETTY, fileOptions)),
      enableConfigReload, ERROR_LOCATION);
}

Error initializeDefaultLog(const std::string& programId, log::LogLevel logLevel,
                           bool enableConfigReload) {
  // The default directory is not forced. If it is empty, noDirectoryCause supplies the reason for
  // the file destination's notice.
  return initializeLog(programId, logLevel, log::LogOptions::defaultLogDirectory(), false,
                       enableConfigReload);
}

Error initializeStderrLog(const std::string& programId, log::LogLevel logLevel,
                          bool enableConfigReload) {
  return install(programId,
                 brenlo_boost::shared_ptr<log::LogOptions>(
                     new log::LogOptions(programId, logLevel, log::LoggerType::STDERR,
                                         LogMessageFormat::PRETTY, log::StderrLogOptions())),
                 enableConfigReload, ERROR_LOCATION);
}

// Reads the configuration again through the options stored by install, keeping the same program
// id. It fails if nothing has been installed.
Error reinitLog() {
  Error result = Success();
  guarded(ERROR_LOCATION, [&] {
    const brenlo_boost::shared_ptr<log::LogOptions> options = state().options;
    if (!options) {
      result = systemError(1, "The log has not been set up yet", ERROR_LOCATION);
      return;
    }
    // Reading comes before removal, so a failed read returns the error while the current
    // destinations stay in place. install works the other way round and removes first.
    result = options->read();
    if (result) return;
    log::removeReloadableLogDestinations();
    applyOptions(*options);
  });
  return result;
}

log::LoggerType loggerType(const std::string& loggerName) {
  // The answer before any set-up, and also when guarded swallows an exception.
  log::LoggerType type = log::LoggerType::SYSLOG;
  guarded(ERROR_LOCATION, [&] {
    if (state().options) type = state().options->loggerType(loggerName);
  });
  return type;
}

log::LogLevel lowestLogLevel() {
  // Likewise the fallback for a missing set-up or a caught exception.
  log::LogLevel level = log::WARNING;
  guarded(ERROR_LOCATION, [&] {
    if (state().options) level = state().options->lowestLogLevel();
  });
  return level;
}

// Makes sure a file destination exists with at least the requested level. If one is already there,
// logDir is ignored and the level is only ever raised: a current WARNING becomes DEBUG on request,
// but a current DEBUG is not cut back to WARNING.
void initFileLogDestination(log::LogLevel logLevel, const FilePath& logDir) {
  if (log::hasFileLogDestination()) {
    if (log::getFileLogLevel() < logLevel) log::setFileLogLevel(logLevel);
    return;
  }
  log::addLogDestination(std::make_shared<log::FileLogDestination>(
      createShortUuid(), logLevel, LogMessageFormat::PRETTY, state().programId,
      log::FileLogOptions(logDir), false, noDirectoryCause(logDir)));
}

// The results are string literals, so callers may keep the pointer and must not free it.
const char* logLevelToStr(log::LogLevel level) {
  switch (level) {
    case log::OFF:
      return "OFF";
    case log::ERROR:
      return "ERROR";
    case log::WARNING:
      return "WARNING";
    case log::INFO:
      return "INFO";
    case log::DEBUG:
      return "DEBUG";
    case log::TRACE:
      return "TRACE";
  }
  // Reached when the value matches no case, for instance an integer cast to the enum. The number
  // is logged and "ERROR" stands in, so the caller never receives null.
  log::logWarningMessage(
      "Unexpected log level: " + safe_convert::numberToString(static_cast<int>(level), true),
      ERROR_LOCATION);
  return "ERROR";
}

void logAtLevel(log::LogLevel level, const std::string& message, const std::string& logSection) {
  switch (level) {
    case log::ERROR:
      log::logErrorMessage(message, logSection);
      break;
    case log::WARNING:
      log::logWarningMessage(message, logSection);
      break;
    case log::INFO:
      log::logInfoMessage(message, logSection);
      break;
    case log::DEBUG:
      log::logDebugMessage(message, logSection);
      break;
    // Levels without a case above, OFF and TRACE among them, write nothing.
    default:
      break;
  }
}

void logAtLevel(log::LogLevel level, const char* message, const std::string& logSection) {
  // A null message is logged as empty text, since building a std::string from null is undefined.
  // The explicit std::string also selects the other overload, so this one does not call itself.
  logAtLevel(level, std::string(message == nullptr ? "" : message), logSection);
}

}  // namespace brenlo::core::system
