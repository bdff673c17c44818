/*
 * Resolves a program's logging settings from three layers: the constructor's defaults, the
 * configuration file and the environment variables. The constructor turns the defaults into words
 * and declares them as the profile's parameter defaults, and read() then lays the file over them.
 * The getters look at the variable first and otherwise ask the profile along a chain of sections
 * that runs from general to specific. The lowest level is the exception: it is computed once per
 * successful read and stored, so a variable changed later does not move it. The process-wide
 * switches at the end are separate state that no LogOptions method touches.
 */
#include "core/LogOptions.hpp"

#include <algorithm>
#include <atomic>
#include <boost/algorithm/string/case_conv.hpp>

#include "core/system/Xdg.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core::log {

namespace {

// The numbers rank the sections from general to specific. The same values must be used in
// declareLevels and in the chains, or a lookup would search the wrong kind of section.
constexpr unsigned int kAllProgramsLevel = 0;
constexpr unsigned int kProgramLevel = 1;
constexpr unsigned int kLoggerLevel = 2;

constexpr const char* kLogLevelVariable = "BL_LOG_LEVEL";
constexpr const char* kLoggerTypeVariable = "BL_LOGGER_TYPE";
constexpr const char* kMessageFormatVariable = "BL_LOG_MESSAGE_FORMAT";
constexpr const char* kLogDirVariable = "BL_LOG_DIR";
constexpr const char* kLogConfFileVariable = "BL_LOG_CONF_FILE";
constexpr const char* kLogConfFileName = "logging.conf";

bool g_traceDbEnabled = false;
bool g_logCodeLocations = false;
std::atomic<bool> g_traceProxyEnabled{false};

// Nothing is trimmed, so " debug" does not match "debug".
bool sameWord(const std::string& text, const char* word) {
  return brenlo_boost::algorithm::to_upper_copy(text) ==
         brenlo_boost::algorithm::to_upper_copy(std::string(word));
}

// The pointer form of get gives null for another kind of logger instead of throwing. The result
// points into `options` and must not outlive it.
const FileLogOptions* fileOptionsOf(const LoggerOptions& options) {
  return brenlo_boost::get<FileLogOptions>(&options);
}

// The directory of a file logger: "BL_LOG_DIR" when set, else the program's own directory when it
// forced one, else the configured "log-dir". A leading "~" of either text is the home, as in every
// path of the XDG directories (no home: the empty directory, which the destination reports); the
// program's own directory is taken as it is.
FilePath logDirectory(const std::string& configured, const FileLogOptions* forced) {
  const std::string variableDir = system::getenvPath(kLogDirVariable);
  if (!variableDir.empty()) return system::xdg::resolveHomeAlias(variableDir);
  // `forced` is null unless the program insists on its directory, so a merely suggested one does
  // not stop the configured text from being used.
  if (forced != nullptr) return forced->getDirectory();
  return system::xdg::resolveHomeAlias(configured);
}

}  // namespace

LogLevel logLevelFromWord(const std::string& word) {
  if (sameWord(word, "error")) return ERROR;
  if (sameWord(word, "warn")) return WARNING;
  if (sameWord(word, "info")) return INFO;
  if (sameWord(word, "debug")) return DEBUG;
  if (sameWord(word, "trace")) return TRACE;
  return WARNING;
}

std::string logLevelToWord(LogLevel level) {
  switch (level) {
    case ERROR:
      return "error";
    case INFO:
      return "info";
    case DEBUG:
      return "debug";
    case TRACE:
      return "trace";
    // Takes WARNING and OFF alike, so a level sent through its word and back turns OFF into
    // WARNING.
    default:
      return "warn";
  }
}

LoggerType loggerTypeFromWord(const std::string& word) {
  if (sameWord(word, "stderr")) return LoggerType::STDERR;
  if (sameWord(word, "file")) return LoggerType::FILE;
  return LoggerType::SYSLOG;
}

std::string loggerTypeToWord(LoggerType type) {
  switch (type) {
    case LoggerType::STDERR:
      return "stderr";
    case LoggerType::FILE:
      return "file";
    default:
      return "syslog";
  }
}

LogMessageFormat logMessageFormatFromWord(const std::string& word) {
  return sameWord(word, "json") ? LogMessageFormat::JSON : LogMessageFormat::PRETTY;
}

std::string logMessageFormatToWord(LogMessageFormat format) {
  return format == LogMessageFormat::JSON ? "json" : "pretty";
}

LogOptions::LogOptions(const std::string& programId)
    : LogOptions(programId, WARNING, LoggerType::SYSLOG, LogMessageFormat::PRETTY,
                 SyslogOptions()) {}

// The defaults are kept as words because the profile stores and returns text for these parameters.
// Only m_lowestLogLevel keeps the level itself, so a default of OFF stays OFF there until a
// successful read, while logLevel() already answers WARNING.
LogOptions::LogOptions(const std::string& programId, LogLevel defaultLogLevel,
                       LoggerType defaultLoggerType, LogMessageFormat defaultMessageFormat,
                       const LoggerOptions& defaultLoggerOptions)
    : m_programId(programId),
      m_defaultLogLevel(logLevelToWord(defaultLogLevel)),
      m_defaultLoggerType(loggerTypeToWord(defaultLoggerType)),
      m_defaultMessageFormat(logMessageFormatToWord(defaultMessageFormat)),
      m_defaultLoggerOptions(defaultLoggerOptions),
      m_lowestLogLevel(defaultLogLevel) {
  const FileLogOptions* given = fileOptionsOf(m_defaultLoggerOptions);
  // File parameters are declared even when the default logger is not a file, because a section or
  // a variable can still switch a logger to "file", which then needs values to fall back on.
  const FileLogOptions fileOptions =
      given != nullptr ? *given : FileLogOptions(defaultLogDirectory());
  // The prefix decides the kind of section: "[*]" is for all programs, "[@prog]" for the program
  // "prog", and the empty prefix takes the remaining names, such as "[A]", as loggers.
  m_profile.declareLevels(
      {{kAllProgramsLevel, "*"}, {kProgramLevel, "@"}, {kLoggerLevel, std::string()}});
  // Names and defaults alternate. A parameter read later by getParam must be listed here under the
  // same spelling.
  m_profile.declareParams(
      "log-level", m_defaultLogLevel, "logger-type", m_defaultLoggerType, "log-message-format",
      m_defaultMessageFormat, "trace-db-enabled", false, "trace-proxy-enabled", false,
      "log-code-locations", false, "log-dir", fileOptions.getDirectory().getAbsolutePath(),
      "log-file-mode", fileOptions.getFileMode(), "rotate", fileOptions.getDoRotation(),
      "max-size-mb", fileOptions.getMaxSizeMb(), "log-file-include-pid",
      fileOptions.getIncludePid(), "rotate-days", fileOptions.getRotationDays(), "max-rotations",
      fileOptions.getMaxRotations(), "delete-days", fileOptions.getDeletionDays(), "warn-syslog",
      fileOptions.getWarnSyslog());
}

Error LogOptions::read() {
  const FilePath confFile = getLogConfFile();
  if (!confFile.exists()) return Success();
  Error error = m_profile.parseFromFile(confFile);
  // Returning before the level is recomputed keeps m_lowestLogLevel in step with the profile,
  // which still holds the earlier configuration.
  if (error) return error;
  // Must follow the parse, since it walks the logger sections just read.
  computeLowestLogLevel();
  return Success();
}

FilePath LogOptions::getLogConfFile() const {
  const FilePath named(system::getenvPath(kLogConfFileVariable));
  if (named.exists()) return named;
  const FilePath userDir = system::xdg::userConfigDir();  // empty without a home
  if (!userDir.isEmpty()) {
    const FilePath userFile = userDir.completeChildPath(kLogConfFileName);
    if (userFile.exists()) return userFile;
  }
  // Returned without a check for existence; read() makes that check.
  return system::xdg::systemConfigFile(kLogConfFileName);
}

// Later entries override earlier ones, so the program's section comes second. The first name is
// empty because the section is the bare "*".
ConfigProfile::LevelChain LogOptions::programChain() const {
  return {{kAllProgramsLevel, std::string()}, {kProgramLevel, m_programId}};
}

ConfigProfile::LevelChain LogOptions::loggerChain(const std::string& loggerName) const {
  ConfigProfile::LevelChain chain = programChain();
  // An empty name adds no entry, which makes the default logger's settings exactly the program's.
  if (!loggerName.empty()) chain.emplace_back(kLoggerLevel, loggerName);
  return chain;
}

std::string LogOptions::wordOf(const char* variable, const std::string& param,
                               const ConfigProfile::LevelChain& chain) const {
  const std::string value = system::getenv(variable);
  // Returned unchecked: an unknown word such as "loud" still hides the file's setting, and the
  // caller's conversion then turns it into WARNING.
  if (!value.empty()) return value;
  std::string word;
  // A value that does not convert leaves what the profile delivered before it.
  (void)m_profile.getParam(param, &word, chain);
  return word;
}

LogLevel LogOptions::logLevel(const std::string& loggerName) const {
  return logLevelFromWord(wordOf(kLogLevelVariable, "log-level", loggerChain(loggerName)));
}

LoggerType LogOptions::loggerType(const std::string& loggerName) const {
  return loggerTypeFromWord(wordOf(kLoggerTypeVariable, "logger-type", loggerChain(loggerName)));
}

LogMessageFormat LogOptions::logMessageFormat(const std::string& loggerName) const {
  return logMessageFormatFromWord(
      wordOf(kMessageFormatVariable, "log-message-format", loggerChain(loggerName)));
}

LoggerOptions LogOptions::loggerOptions(const std::string& loggerName) const {
  // Settled first and through the variable too, so with BL_LOGGER_TYPE=stderr a logger's file
  // settings are never looked at.
  const LoggerType type = loggerType(loggerName);
  if (type == LoggerType::STDERR) return StderrLogOptions();
  if (type != LoggerType::FILE) return SyslogOptions();

  const ConfigProfile::LevelChain chain = loggerChain(loggerName);
  // Placeholders for the out-parameters. The declared defaults replace them, and a value that does
  // not convert leaves the more general one: with 7 in "[@prog]" and "many" in "[A]", logger A
  // gets 7.
  bool rotate = true;
  double maxSizeMb = 0;
  bool includePid = false;
  std::string fileMode;
  int rotateDays = 0;
  int maxRotations = 0;
  int deleteDays = 0;
  bool warnSyslog = true;
  std::string logDir;
  // Errors of values that do not convert are passed over: the value read before them stands.
  (void)m_profile.getParam("rotate", &rotate, chain);
  (void)m_profile.getParam("max-size-mb", &maxSizeMb, chain);
  (void)m_profile.getParam("log-file-include-pid", &includePid, chain);
  (void)m_profile.getParam("log-file-mode", &fileMode, chain);
  (void)m_profile.getParam("rotate-days", &rotateDays, chain);
  (void)m_profile.getParam("max-rotations", &maxRotations, chain);
  (void)m_profile.getParam("delete-days", &deleteDays, chain);
  (void)m_profile.getParam("warn-syslog", &warnSyslog, chain);
  (void)m_profile.getParam("log-dir", &logDir, chain);

  const FileLogOptions* given = fileOptionsOf(m_defaultLoggerOptions);
  const bool forced = given != nullptr && given->getForceLogDir();
  // The flag travels on unchanged, even when BL_LOG_DIR has replaced the forced directory.
  return FileLogOptions(logDirectory(logDir, forced ? given : nullptr), fileMode, maxSizeMb,
                        rotateDays, maxRotations, deleteDays, rotate, includePid, warnSyslog,
                        forced);
}

bool LogOptions::programSwitch(const std::string& param) const {
  bool enabled = false;
  (void)m_profile.getParam(param, &enabled, programChain());
  return enabled;
}

bool LogOptions::traceDbEnabled() const { return programSwitch("trace-db-enabled"); }
bool LogOptions::traceProxyEnabled() const { return programSwitch("trace-proxy-enabled"); }
bool LogOptions::logCodeLocations() const { return programSwitch("log-code-locations"); }

std::vector<std::string> LogOptions::loggers() const {
  return m_profile.sectionNamesAtLevel(kLoggerLevel);
}

LogLevel LogOptions::lowestLogLevel() const { return m_lowestLogLevel; }

// Starts from the program's own level and raises it to that of the most verbose named logger.
// Levels grow with verbosity, so the maximum is wanted: program INFO with one logger at TRACE
// gives TRACE.
void LogOptions::computeLowestLogLevel() {
  const std::string variable = system::getenv(kLogLevelVariable);
  m_lowestLogLevel = logLevelFromWord(wordOf(kLogLevelVariable, "log-level", programChain()));
  // A set variable gives every logger the same level, so the sections cannot change the result.
  if (!variable.empty()) return;
  for (const std::string& logger : loggers()) {
    // No level is more verbose than TRACE, so the remaining loggers need no lookup.
    if (m_lowestLogLevel == TRACE) break;
    m_lowestLogLevel = std::max(m_lowestLogLevel, logLevel(logger));
  }
}

FilePath LogOptions::defaultLogDirectory() {
  // A local static is initialised once, even with several threads calling; a later change of the
  // home is not noticed.
  static const FilePath directory = system::xdg::userDataLogDir();  // empty without a home
  return directory;
}

void setTraceDbEnabled(bool enabled) { g_traceDbEnabled = enabled; }
bool traceDbEnabled() { return g_traceDbEnabled; }
void setTraceProxyEnabled(bool enabled) { g_traceProxyEnabled.store(enabled); }
bool traceProxyEnabled() { return g_traceProxyEnabled.load(); }
void setLogCodeLocations(bool enabled) { g_logCodeLocations = enabled; }
bool logCodeLocations() { return g_logCodeLocations; }

void setResolvedLogOptionsEnvVars(const std::string& programId, system::Options* environment) {
  // Uses the one-argument constructor, so where neither file nor variable speaks, the child gets
  // "warn" and "pretty", whatever defaults this process gave its own options.
  LogOptions options(programId);
  const Error error = options.read();
  if (error) logError(error, ERROR_LOCATION);
  // Going through the level and back normalises the text: "Debug" becomes "debug" and an unknown
  // word becomes "warn".
  system::setEnvVar(environment, kLogLevelVariable, logLevelToWord(options.logLevel()));
  system::setEnvVar(environment, kMessageFormatVariable,
                    logMessageFormatToWord(options.logMessageFormat()));
}

// Passes the raw texts on without resolving them, so the child does its own lookup and an unknown
// word reaches it unchanged.
void forwardLogOptionsEnvVars(system::Options* environment) {
  system::forwardEnvVars({kLogLevelVariable, kLoggerTypeVariable, kMessageFormatVariable,
                          kLogDirVariable, kLogConfFileVariable},
                         environment);
}

}  // namespace brenlo::core::log
