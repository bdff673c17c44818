// system/LogSetup.hpp: turns a program's logging configuration into live log destinations.
//
// A program calls initializeLog (a file logger as its default) or initializeStderrLog (standard
// error as its default) at start-up with its program id and level. The set-up installs a new
// log::LogOptions for it, reads "logging.conf" and the BL_* variables, copies the program-wide
// switches into the process-wide flags and registers one reloadable destination for the
// program's default logger and one for each logger named in the configuration (standard error
// for "stderr", a file "<program id>.log" for "file", none for "syslog"). reinitLog reads the
// configuration again and replaces those destinations; when the new configuration is broken the
// destinations in force stay.
//
// When the default logger writes to a file and standard error is a terminal, the set-up prints a
// notice naming the configuration file and the log file to standard error. A file logger without
// a directory (the default one lies below the home, and no home was found) writes its records to
// standard error, after a notice that names the file and says that no home directory was found.
//
// Thread-safe: the set-up operations serialise on one process-wide recursive lock; the process's
// options and program id live until the process ends.
#pragma once

#include <string>

#include "core/LogOptions.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/FilePath.hpp"
#include "shared_core/LogLevel.hpp"

namespace brenlo::core::system {

// The set-up with a file logger in `logDir` as the program's default (with `forceLogDir` the
// configuration's "log-dir" cannot move it; "BL_LOG_DIR" still can). A configuration that does
// not parse is returned, and the program is then left without its configured destinations.
Error initializeLog(const std::string& programId, log::LogLevel logLevel, const FilePath& logDir,
                    bool forceLogDir = false, bool enableConfigReload = false);
// initializeLog in log::LogOptions::defaultLogDirectory(), not forced.
Error initializeDefaultLog(const std::string& programId, log::LogLevel logLevel,
                           bool enableConfigReload = false);
// The set-up with standard error as the program's default logger.
Error initializeStderrLog(const std::string& programId, log::LogLevel logLevel,
                          bool enableConfigReload = false);
// Reads the configuration again into the installed options and registers the destinations
// anew. A configuration that does not parse is returned and every destination stays as it was.
// Fails (system error 1) when no set-up has run yet.
Error reinitLog();

// The type of a logger (empty name: the default logger) by the installed options; SYSLOG
// before any set-up.
log::LoggerType loggerType(const std::string& loggerName = std::string());
// The most verbose level in force; WARNING before any set-up.
log::LogLevel lowestLogLevel();

// Makes sure a file destination of at least `logLevel` exists: raises the level of the file
// destinations when there are any, else registers one writing "<program id>.log" in `logDir`
// that no later set-up removes.
void initFileLogDestination(log::LogLevel logLevel, const FilePath& logDir);

// "OFF", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"; any other value logs a WARNING and gives
// "ERROR".
const char* logLevelToStr(log::LogLevel level);

// Writes the message at a level chosen at run time: ERROR, WARNING, INFO and DEBUG; OFF and
// TRACE write nothing.
void logAtLevel(log::LogLevel level, const std::string& message,
                const std::string& logSection = std::string());
void logAtLevel(log::LogLevel level, const char* message,
                const std::string& logSection = std::string());

}  // namespace brenlo::core::system
