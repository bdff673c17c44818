/*
 * Checks which source wins for each logging setting: program defaults, sections of the
 * configuration file or environment variables. Most tests follow one path: conf() writes the file,
 * env() sets or unsets variables, a LogOptions is built with chosen defaults, read() loads the
 * file and the getters are compared with a table. Order matters, because the file counts only from
 * the next read(), whereas variables take effect on the next getter call. The defaults are usually
 * picked to differ from the expected values, so that a setting that was not picked up shows. The
 * last tests cover failed reads, the search for the file and what a child process receives.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/LogOptions.hpp"
#include "core/system/Environment.hpp"
#include "core/system/SystemTestSupport.hpp"
#include "shared_core/test/GlobalLocale.hpp"

namespace brenlo::core::log {
namespace {

using Names = std::vector<std::string>;

// The helpers fix what most tests do not vary: a file logger with text records, and a program
// directory "program-logs" inside the test's tree.
class LogOptionsTest : public test::LogConfigTree {
 protected:
  static LogOptions fileOptions(const std::string& programId, LogLevel level,
                                const FileLogOptions& file) {
    return LogOptions(programId, level, LoggerType::FILE, LogMessageFormat::PRETTY, file);
  }
  FileLogOptions programFileOptions(bool forced) const {
    FileLogOptions file(FilePath(at("program-logs")));
    // The forced flag decides whether this directory beats "log-dir" or is only the fallback for
    // it.
    file.setForceLogDir(forced);
    return file;
  }
};

TEST(LogOptionWords, WordsCompareWholeWithoutCase) {
  struct LevelCase {
    const char* word;
    LogLevel level;
  };
  // Besides the five words in mixed case, the rows hold near misses: a leading space, a longer
  // word and an empty one. Each gives WARNING, which shows that neither trimming nor prefix
  // matching takes place.
  const LevelCase levels[] = {
      {"error", ERROR}, {"WARN", WARNING},    {"Info", INFO},      {"debug", DEBUG},
      {"TRACE", TRACE}, {"off", WARNING},     {"OFF", WARNING},    {" debug", WARNING},
      {"", WARNING},    {"warning", WARNING}, {"debugx", WARNING},
  };
  for (const LevelCase& c : levels) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(logLevelFromWord(c.word), c.level);
  }
  EXPECT_EQ(logLevelToWord(OFF), "warn") << "OFF has no word";
  EXPECT_EQ(logLevelToWord(TRACE), "trace");
  EXPECT_EQ(loggerTypeFromWord("FILE"), LoggerType::FILE);
  EXPECT_EQ(loggerTypeFromWord("Stderr"), LoggerType::STDERR);
  EXPECT_EQ(loggerTypeFromWord("console"), LoggerType::SYSLOG);
  EXPECT_EQ(logMessageFormatFromWord("JSON"), LogMessageFormat::JSON);
  EXPECT_EQ(logMessageFormatFromWord("xml"), LogMessageFormat::PRETTY);
}

TEST_F(LogOptionsTest, DefaultsWithoutFileOrVariables) {
  LogOptions options = fileOptions("prog", INFO, programFileOptions(false));
  // An Error is true when something failed, so ASSERT_FALSE means the read succeeded; here there
  // is no file at all.
  ASSERT_FALSE(options.read());
  EXPECT_EQ(options.logLevel(), INFO);
  EXPECT_EQ(options.loggerType(), LoggerType::FILE);
  EXPECT_EQ(options.logMessageFormat(), LogMessageFormat::PRETTY);
  EXPECT_TRUE(options.loggers().empty());
  EXPECT_EQ(options.lowestLogLevel(), INFO);
  // Kept in a named variable because get returns a pointer into it; taken from the temporary
  // result, the pointer would dangle.
  const LoggerOptions loggerOptions = options.loggerOptions();
  const auto* file = boost::get<FileLogOptions>(&loggerOptions);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->getDirectory().getAbsolutePath(), at("program-logs"));
  // The mode and the rotation count were not set by the test. They are the defaults of
  // FileLogOptions, carried through the profile and back.
  EXPECT_EQ(file->getFileMode(), "600");
  EXPECT_EQ(file->getMaxRotations(), 100);

  LogOptions off("prog", OFF, LoggerType::STDERR, LogMessageFormat::JSON, StderrLogOptions());
  EXPECT_EQ(off.logLevel(), WARNING) << "OFF cannot be configured";
  // No read has taken place, so this is still the constructor's level, not the WARNING that its
  // word turns into.
  EXPECT_EQ(off.lowestLogLevel(), OFF);
  EXPECT_EQ(off.logMessageFormat(), LogMessageFormat::JSON);
  // which() is the index in the variant and matches the LoggerType value: 0 for stderr, 1 for
  // syslog, 2 for file.
  EXPECT_EQ(off.loggerOptions().which(), 0);

  const LogOptions plain("prog");
  EXPECT_EQ(plain.logLevel(), WARNING);
  EXPECT_EQ(plain.loggerType(), LoggerType::SYSLOG);
  EXPECT_EQ(plain.loggerOptions().which(), 1);
}

TEST_F(LogOptionsTest, SectionLevels) {
  // Each section sets only some parameters, so the gaps show the inheritance. Logger A's level
  // goes from info over debug to error, while its type comes from "[@prog]". Logger B sets only
  // its type and keeps the program's debug.
  conf(
      "[*]\nlog-level=info\n"
      "[@prog]\nlog-level=debug\nlogger-type=stderr\n"
      "[@other]\nlog-level=trace\n"
      "[A]\nlog-level=error\nlog-message-format=json\n"
      "[B]\nlogger-type=FILE\n");
  LogOptions options("prog");
  ASSERT_FALSE(options.read());
  // Only A and B are listed: the "*" and "@" sections do not name loggers.
  EXPECT_EQ(options.loggers(), (Names{"A", "B"}));
  struct Case {
    const char* logger;
    LogLevel level;
    LoggerType type;
    LogMessageFormat format;
  };
  const Case cases[] = {
      {"", DEBUG, LoggerType::STDERR, LogMessageFormat::PRETTY},
      {"A", ERROR, LoggerType::STDERR, LogMessageFormat::JSON},
      {"B", DEBUG, LoggerType::FILE, LogMessageFormat::PRETTY},
      {"no-section", DEBUG, LoggerType::STDERR, LogMessageFormat::PRETTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logger);
    EXPECT_EQ(options.logLevel(c.logger), c.level);
    EXPECT_EQ(options.loggerType(c.logger), c.type);
    EXPECT_EQ(options.logMessageFormat(c.logger), c.format);
  }
  // The maximum over the program's DEBUG, A's ERROR and B's DEBUG.
  EXPECT_EQ(options.lowestLogLevel(), DEBUG) << "the other program's trace does not count";

  // An empty program id: the "@" section alone is the program's.
  conf("[@]\nlog-level=error\n[@prog]\nlog-level=trace\n");
  // The section name is "@" plus the id, so an empty id leads to "[@]" and must not pick up
  // "[@prog]".
  LogOptions anonymous("");
  ASSERT_FALSE(anonymous.read());
  EXPECT_EQ(anonymous.logLevel(), ERROR);
}

TEST_F(LogOptionsTest, LowestLevelCoversEveryLogger) {
  struct Case {
    const char* name;
    std::string text;
    const char* variable;
    LogLevel lowest;
  };
  // In the first row the search starts at the program's INFO and logger A raises it to TRACE. In
  // the last row the variable stops the search before A is looked at; otherwise the result would
  // be TRACE.
  const Case cases[] = {
      {"logger at trace below program info", "[@prog]\nlog-level=info\n[A]\nlog-level=trace\n",
       nullptr, TRACE},
      {"logger at trace below program debug", "[*]\nlog-level=debug\n[A]\nlog-level=trace\n",
       nullptr, TRACE},
      {"quieter logger does not lower it", "[*]\nlog-level=debug\n[A]\nlog-level=error\n", nullptr,
       DEBUG},
      {"off in a section is warn", "[*]\nlog-level=OFF\n", nullptr, WARNING},
      {"variable decides alone", "[A]\nlog-level=trace\n", "error", ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or removed for every row, so that one row's variable cannot leak into the next.
    env("BL_LOG_LEVEL", c.variable ? std::optional<std::string>(c.variable) : std::nullopt);
    conf(c.text);
    // The default is ERROR, so the rows that expect another level can only get it from the file.
    LogOptions options("prog", ERROR, LoggerType::STDERR, LogMessageFormat::PRETTY,
                       StderrLogOptions());
    ASSERT_FALSE(options.read());
    EXPECT_EQ(options.lowestLogLevel(), c.lowest);
  }
}

TEST_F(LogOptionsTest, VariablesOverrideEveryLogger) {
  conf(
      "[@prog]\nlog-level=error\nlogger-type=file\nlog-message-format=json\n"
      "[A]\nlog-level=info\nlogger-type=file\nlog-dir=" +
      at("a-logs") + "\n");
  LogOptions options = fileOptions("prog", INFO, programFileOptions(false));
  ASSERT_FALSE(options.read());

  // Set after read() on purpose: the getters look at the variables on each call, so no second read
  // is needed.
  env("BL_LOG_LEVEL", "DEBUG");
  env("BL_LOGGER_TYPE", "stderr");
  env("BL_LOG_MESSAGE_FORMAT", "pretty");
  for (const char* logger : {"", "A", "unnamed"}) {
    SCOPED_TRACE(logger);
    EXPECT_EQ(options.logLevel(logger), DEBUG);
    EXPECT_EQ(options.loggerType(logger), LoggerType::STDERR);
    // The options follow the overridden type, so the "log-dir" of logger A plays no part here.
    EXPECT_EQ(options.loggerOptions(logger).which(), 0);
    EXPECT_EQ(options.logMessageFormat(logger), LogMessageFormat::PRETTY);
  }
  env("BL_LOG_LEVEL", "loud");
  env("BL_LOGGER_TYPE", "printer");
  // The unknown word is not skipped in favour of the file, where A has info.
  EXPECT_EQ(options.logLevel("A"), WARNING) << "an unknown word is warn";
  EXPECT_EQ(options.loggerType("A"), LoggerType::SYSLOG);
  EXPECT_EQ(options.loggerOptions("A").which(), 1);

  // An empty variable counts as unset, which brings the file's settings back without a new read.
  env("BL_LOG_LEVEL", "");
  env("BL_LOGGER_TYPE", "");
  env("BL_LOG_MESSAGE_FORMAT", "");
  EXPECT_EQ(options.logLevel(""), ERROR) << "empty variables change nothing";
  EXPECT_EQ(options.logLevel("A"), INFO);
  // A has no format of its own; JSON comes from the program's section.
  EXPECT_EQ(options.logMessageFormat("A"), LogMessageFormat::JSON);

  // The type variable is empty again, so both loggers are file loggers, and the variable's
  // directory replaces A's own as well as the program's.
  env("BL_LOG_DIR", at("env-logs"));
  for (const char* logger : {"", "A"}) {
    SCOPED_TRACE(logger);
    const LoggerOptions loggerOptions = options.loggerOptions(logger);
    const auto* file = boost::get<FileLogOptions>(&loggerOptions);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getDirectory().getAbsolutePath(), at("env-logs"));
  }
}

TEST_F(LogOptionsTest, FileLoggerOptions) {
  // The settings are spread over all three kinds of section, so a file logger has to gather its
  // options from the whole chain. The "many" in "[A]" is not a number, which leaves the 7 from
  // "[@prog]".
  const std::string text =
      "[*]\nrotate=0\nmax-size-mb=0.5\nlog-file-mode=640\n"
      "[@prog]\nlog-dir=" +
      at("conf-logs") +
      "\nmax-rotations=7\ndelete-days=3\nrotate-days=2\nlog-file-include-pid=1\nwarn-syslog=0\n"
      "[A]\nlogger-type=file\nmax-rotations=many\nlog-dir=" +
      at("a-logs") + "\n";
  conf(text);
  struct Case {
    const char* name;
    bool forced;
    const char* logger;
    const char* variableDir;
    std::string directory;
    int maxRotations;
  };
  const Case cases[] = {
      {"profile directory", false, "", nullptr, at("conf-logs"), 7},
      {"logger's own directory; a bad number keeps the program's", false, "A", nullptr,
       at("a-logs"), 7},
      {"forced directory ignores the profile", true, "A", nullptr, at("program-logs"), 7},
      {"variable wins over a forced directory", true, "", "/var/tmp/env-logs", "/var/tmp/env-logs",
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env("BL_LOG_DIR", c.variableDir ? std::optional<std::string>(c.variableDir) : std::nullopt);
    // The file logger type comes from these defaults, as only logger A names a type in the file.
    LogOptions options = fileOptions("prog", INFO, programFileOptions(c.forced));
    ASSERT_FALSE(options.read());
    const LoggerOptions loggerOptions = options.loggerOptions(c.logger);
    const auto* file = boost::get<FileLogOptions>(&loggerOptions);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getDirectory().getAbsolutePath(), c.directory);
    // The flag reports what the program asked for, even in the row where the variable's directory
    // won.
    EXPECT_EQ(file->getForceLogDir(), c.forced);
    EXPECT_EQ(file->getMaxRotations(), c.maxRotations);
    EXPECT_FALSE(file->getDoRotation());
    // 0.5 is exact in binary, so comparing for equality is sound.
    EXPECT_EQ(file->getMaxSizeMb(), 0.5);
    EXPECT_EQ(file->getFileMode(), "640");
    EXPECT_EQ(file->getDeletionDays(), 3);
    EXPECT_EQ(file->getRotationDays(), 2);
    EXPECT_TRUE(file->getIncludePid());
    EXPECT_FALSE(file->getWarnSyslog());
  }
}

TEST_F(LogOptionsTest, FileLoggerNumbersReadUnderTheProgramsGlobalLocale) {
  // The numbers of logging.conf were read in the global locale: under a decimal comma
  // "max-size-mb=0.5" was refused (the default 2 MB held) and "1.000" read as 1000 rotations.
  conf("[*]\nmax-size-mb=0.5\nrotate-days=3\n[@prog]\nmax-rotations=1.000\n");
  for (const auto& [name, locale] : test::decimalCommaLocales()) {
    SCOPED_TRACE(name);
    // Installed before the options are built, so that declaring the defaults, reading the file and
    // converting the values all run under this locale. It is undone at the end of each round.
    const test::ScopedGlobalLocale global(locale);
    LogOptions options = fileOptions("prog", INFO, programFileOptions(false));
    ASSERT_FALSE(options.read());
    const LoggerOptions loggerOptions = options.loggerOptions("");
    const auto* file = boost::get<FileLogOptions>(&loggerOptions);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getMaxSizeMb(), 0.5);
    EXPECT_EQ(file->getRotationDays(), 3);
    EXPECT_EQ(file->getMaxRotations(), 100) << "not a number in the classic form: the default";
  }
}

TEST_F(LogOptionsTest, ALeadingTildeOfTheLogDirectoryIsTheHome) {
  // "log-dir=~/logs" or BL_LOG_DIR=~/logs once named a directory "~" in the current directory.
  std::filesystem::create_directories(at("home"));
  env("HOME", at("home"));  // the layer's home, which the known folders reset to
  struct Case {
    const char* name;
    std::string logDir;
    const char* variableDir;  // nullptr: unset
    bool forced;
    std::string directory;
  };
  // A tilde is replaced only when it stands alone or before a slash at the very start. The two
  // forced rows differ in the variable: when set it wins and is expanded, when unset the program's
  // directory stands and "~/logs" is ignored.
  const Case cases[] = {
      {"log-dir ~/logs", "~/logs", nullptr, false, at("home/logs")},
      {"log-dir ~", "~", nullptr, false, at("home")},
      {"BL_LOG_DIR ~/env-logs", "~/logs", "~/env-logs", false, at("home/env-logs")},
      {"BL_LOG_DIR ~/env-logs over a forced directory", "~/logs", "~/env-logs", true,
       at("home/env-logs")},
      {"a forced directory over log-dir ~/logs", "~/logs", nullptr, true, at("program-logs")},
      {"another user's ~other/logs is taken as written", "~other/logs", nullptr, false,
       "~other/logs"},
      {"a tilde further in stays", "logs/~", nullptr, false, "logs/~"},
      {"$HOME is not expanded", "$HOME/logs", nullptr, false, "$HOME/logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf("[*]\nlog-dir=" + c.logDir + "\n");
    env("BL_LOG_DIR", c.variableDir ? std::optional<std::string>(c.variableDir) : std::nullopt);
    LogOptions options = fileOptions("prog", INFO, programFileOptions(c.forced));
    ASSERT_FALSE(options.read());
    const LoggerOptions loggerOptions = options.loggerOptions();
    const auto* file = boost::get<FileLogOptions>(&loggerOptions);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getDirectory().getAbsolutePath(), c.directory);
  }
}

TEST_F(LogOptionsTest, ProgramSwitches) {
  // One switch is set in each kind of section; the switches are looked up along "[*]" and
  // "[@prog]" only, so the one in "[A]" has no effect.
  conf("[*]\ntrace-db-enabled=1\n[@prog]\nlog-code-locations=1\n[A]\ntrace-proxy-enabled=1\n");
  LogOptions options("prog");
  ASSERT_FALSE(options.read());
  EXPECT_TRUE(options.traceDbEnabled());
  EXPECT_TRUE(options.logCodeLocations());
  EXPECT_FALSE(options.traceProxyEnabled()) << "a logger section does not set a program switch";
  // Another program reading the same file gets the switch from "[*]" but not the one from
  // "[@prog]".
  LogOptions other("other");
  ASSERT_FALSE(other.read());
  EXPECT_TRUE(other.traceDbEnabled());
  EXPECT_FALSE(other.logCodeLocations());
}

TEST_F(LogOptionsTest, BrokenFileKeepsTheEarlierConfiguration) {
  conf("[@prog]\nlog-level=debug\n[A]\nlog-level=trace\n");
  LogOptions options("prog");
  ASSERT_FALSE(options.read());
  ASSERT_EQ(options.lowestLogLevel(), TRACE);

  // The valid log-level comes before the unknown parameter, so a parser that applied settings as
  // it went would leave ERROR behind. The checks below show that nothing of this file was taken
  // over.
  conf("[@prog]\nlog-level=error\n[B]\nfoo=1\n");
  const Error error = options.read();
  EXPECT_EQ(error.getCode(), 134);
  EXPECT_EQ(error.getProperty("description"),
            "Unknown param foo specified in file " + at("logging.conf"));
  EXPECT_EQ(options.logLevel(), DEBUG);
  EXPECT_EQ(options.loggers(), Names{"A"});
  // Still TRACE from logger A of the first file, because a failed read leaves the stored level
  // alone.
  EXPECT_EQ(options.lowestLogLevel(), TRACE);

  // Mended: the new file replaces the old one whole.
  conf("[@prog]\nlog-level=error\n");
  ASSERT_FALSE(options.read());
  EXPECT_EQ(options.logLevel(), ERROR);
  EXPECT_TRUE(options.loggers().empty());
  // Computed afresh rather than raised from the earlier TRACE: with logger A gone, only the
  // program's ERROR is left.
  EXPECT_EQ(options.lowestLogLevel(), ERROR);
}

TEST_F(LogOptionsTest, ConfigurationFileLookup) {
  // One object serves all the lookups, as the path is worked out anew on each call and not
  // remembered from the constructor.
  const LogOptions options("prog");
  // Nothing anywhere: the system candidate, which does not exist.
  EXPECT_EQ(options.getLogConfFile().getAbsolutePath(), at("system-config/logging.conf"));

  env("BL_LOG_CONF_FILE", at("missing.conf"));
  write("user-config/logging.conf", "[*]\nlog-level=info\n");
  EXPECT_EQ(options.getLogConfFile().getAbsolutePath(), at("user-config/logging.conf"))
      << "a named file that does not exist is passed over";

  // An empty file is enough, since the lookup asks only whether the path exists.
  write("named.conf", "");
  env("BL_LOG_CONF_FILE", at("named.conf"));
  EXPECT_EQ(options.getLogConfFile().getAbsolutePath(), at("named.conf"));

  // With the variable removed, the lookup moves on to the user file written above.
  env("BL_LOG_CONF_FILE", std::nullopt);
  LogOptions reader("prog");
  ASSERT_FALSE(reader.read());
  EXPECT_EQ(reader.logLevel(), INFO) << "the user configuration's file was read";
}

TEST_F(LogOptionsTest, ChildEnvironment) {
  system::Options environment;
  // With no file and no level or format variable, the child gets the built-in defaults spelled
  // out. The logger type is not among the variables written.
  setResolvedLogOptionsEnvVars("prog", &environment);
  EXPECT_EQ(environment,
            (system::Options{{"BL_LOG_LEVEL", "warn"}, {"BL_LOG_MESSAGE_FORMAT", "pretty"}}));

  conf("[@prog]\nlog-message-format=JSON\nlog-level=Debug\n");
  environment.clear();
  setResolvedLogOptionsEnvVars("prog", &environment);
  // The file's "Debug" and "JSON" come out as the lower-case configuration words.
  EXPECT_EQ(environment,
            (system::Options{{"BL_LOG_LEVEL", "debug"}, {"BL_LOG_MESSAGE_FORMAT", "json"}}));

  env("BL_LOG_LEVEL", "trace");
  // Empty, so it is left out of the forwarded set, just as the unset message format is.
  env("BL_LOGGER_TYPE", "");
  env("BL_LOG_DIR", "/logs");
  environment.clear();
  forwardLogOptionsEnvVars(&environment);
  // The configuration file variable was not set in this test's body but by the fixture, and it is
  // forwarded like the others.
  EXPECT_EQ(environment, (system::Options{{"BL_LOG_LEVEL", "trace"},
                                          {"BL_LOG_DIR", "/logs"},
                                          {"BL_LOG_CONF_FILE", at("logging.conf")}}));
}

}  // namespace
}  // namespace brenlo::core::log
