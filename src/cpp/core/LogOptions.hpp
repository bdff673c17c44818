// LogOptions.hpp: the logging configuration of one program.
//
// The program gives the defaults (level, logger type, record format and its logger's options);
// "logging.conf" overrides them for every program (section "*"), for this program (section "@" +
// program id) or for one named logger (any other section name); the variables "BL_LOG_LEVEL",
// "BL_LOGGER_TYPE", "BL_LOG_MESSAGE_FORMAT" and "BL_LOG_DIR" override both, for every logger
// alike. The options answer per logger and create no destination: the log set-up
// (system/LogSetup.hpp) does that.
//
// A LogOptions holds no lock; its owner serialises its use. The process-wide switches below may
// be read from any thread.
#pragma once

#include <boost/variant.hpp>
#include <string>
#include <vector>

#include "core/ConfigProfile.hpp"
#include "core/system/Environment.hpp"
#include "shared_core/BoostAlias.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/FileLogDestination.hpp"
#include "shared_core/FilePath.hpp"
#include "shared_core/LogLevel.hpp"

namespace brenlo::core::log {

// The kinds of logger; a value is also the index of its options in LoggerOptions.
enum class LoggerType : int { STDERR = 0, SYSLOG = 1, FILE = 2 };

struct StderrLogOptions {};
struct SyslogOptions {};
using LoggerOptions = brenlo_boost::variant<StderrLogOptions, SyslogOptions, FileLogOptions>;

// The configuration words, compared whole and without regard to case. Unknown words give
// WARNING, SYSLOG and PRETTY. OFF has no word of its own: it is written "warn".
LogLevel logLevelFromWord(const std::string& word);
std::string logLevelToWord(LogLevel level);
LoggerType loggerTypeFromWord(const std::string& word);
std::string loggerTypeToWord(LoggerType type);
LogMessageFormat logMessageFormatFromWord(const std::string& word);
std::string logMessageFormatToWord(LogMessageFormat format);

class LogOptions {
 public:
  // WARNING, syslog, text records.
  explicit LogOptions(const std::string& programId);
  LogOptions(const std::string& programId, LogLevel defaultLogLevel, LoggerType defaultLoggerType,
             LogMessageFormat defaultMessageFormat, const LoggerOptions& defaultLoggerOptions);
  virtual ~LogOptions() = default;

  // Reads the "logging.conf" of getLogConfFile(). No file: Success, nothing changes. A file that
  // does not parse: the profile's error (its description ends in " in file " + the path) and
  // the earlier configuration stays in force. Each successful read replaces the earlier one.
  Error read();

  // "BL_LOG_CONF_FILE" when it names an existing path, else "logging.conf" in the user
  // configuration directory when it exists, else the system configuration candidate (existing
  // or not).
  FilePath getLogConfFile() const;

  // The settings of a logger; the empty name is the program's default logger. Every call reads
  // the variables and the profile again.
  LogLevel logLevel(const std::string& loggerName = std::string()) const;
  LoggerType loggerType(const std::string& loggerName = std::string()) const;
  LogMessageFormat logMessageFormat(const std::string& loggerName = std::string()) const;
  // StderrLogOptions, SyslogOptions or, for a file logger, its FileLogOptions. "BL_LOG_DIR" wins
  // over every directory; a forced directory of the defaults wins over "log-dir". A leading "~" of
  // "BL_LOG_DIR" or "log-dir" ("~" or "~/...") is the user's home, as in the XDG directories; with
  // no home the directory is empty. "~user" and a "~" further in are taken as written.
  LoggerOptions loggerOptions(const std::string& loggerName = std::string()) const;

  // Program-wide switches ("*" and "@" + program id sections only).
  bool traceDbEnabled() const;
  bool traceProxyEnabled() const;
  bool logCodeLocations() const;

  // The named loggers (sections that are neither "*..." nor "@..."), in file order.
  std::vector<std::string> loggers() const;

  // The most verbose level any of the program's loggers uses, as of the last successful read;
  // the constructor's level before one.
  LogLevel lowestLogLevel() const;

  // The user data directory joined with "log", found once per process; the empty path when there
  // is no home to find it in.
  static FilePath defaultLogDirectory();

 private:
  ConfigProfile::LevelChain loggerChain(const std::string& loggerName) const;
  ConfigProfile::LevelChain programChain() const;
  // The variable's value when set and not empty, else the parameter along the chain.
  std::string wordOf(const char* variable, const std::string& param,
                     const ConfigProfile::LevelChain& chain) const;
  bool programSwitch(const std::string& param) const;
  void computeLowestLogLevel();

  std::string m_programId;
  std::string m_defaultLogLevel;
  std::string m_defaultLoggerType;
  std::string m_defaultMessageFormat;
  LoggerOptions m_defaultLoggerOptions;
  LogLevel m_lowestLogLevel;
  ConfigProfile m_profile;
};

// Process-wide switches copied from the options by the log set-up; all false at start.
void setTraceDbEnabled(bool enabled);
bool traceDbEnabled();
void setTraceProxyEnabled(bool enabled);
bool traceProxyEnabled();
void setLogCodeLocations(bool enabled);
bool logCodeLocations();

// Writes "BL_LOG_LEVEL" and "BL_LOG_MESSAGE_FORMAT" into a child's environment: the level and
// format of the default logger of `programId` as this process resolves them (a read error is
// logged and the defaults are used).
void setResolvedLogOptionsEnvVars(const std::string& programId, system::Options* environment);

// Copies this process's non-empty "BL_LOG_LEVEL", "BL_LOGGER_TYPE", "BL_LOG_MESSAGE_FORMAT",
// "BL_LOG_DIR" and "BL_LOG_CONF_FILE" into a child's environment.
void forwardLogOptionsEnvVars(system::Options* environment);

}  // namespace brenlo::core::log
