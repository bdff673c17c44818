// ProgramOptions.hpp: the one way programs built on the core library read their options. A program
// fills an OptionsDescription with its own command-line and config-file options and calls read(),
// which adds the shared "general" group (help, configuration checks, the config-file path and the
// setup-db options), parses the command line and the config file, answers --help and
// --check-config itself and tells the program whether to go on. Beside it sit argv scanners for use
// before the full parse. Nothing here acts on the setup-db options; programs read them.
// read() is meant for a program's start-up: it writes to standard output and standard error and
// holds no lock; the argv scanners are pure and safe from any thread.
#pragma once

#include <boost/program_options.hpp>

#include <string>
#include <vector>

#include "shared_core/BoostAlias.hpp"
#include "shared_core/Error.hpp"

namespace brenlo::core {

// Whether a program goes on after reading its options, and with which code it stops otherwise.
struct ProgramStatus {
  bool exit = false;
  int exitCode = 0;

  static ProgramStatus run() { return {false, 0}; }
  static ProgramStatus exitSuccess() { return {true, 0}; }
  static ProgramStatus exitFailure() { return {true, 1}; }
};

namespace program_options {

// A program's own options. The program adds to commandLine, positionalOptions and configFile.
struct OptionsDescription {
  OptionsDescription(const std::string& name, const std::string& defaultConfig)
      : programName(name),
        defaultConfigFile(defaultConfig),
        commandLine("command-line options"),
        configFile("config-file options") {}

  std::string programName;
  // The config file read when --config-file is not given; may be empty (no file).
  std::string defaultConfigFile;
  brenlo_boost::program_options::options_description commandLine;
  brenlo_boost::program_options::positional_options_description positionalOptions;
  brenlo_boost::program_options::options_description configFile;
};

// Parses the command line and the config file. `unrecognized` (may be null) receives the tokens of
// unregistered command-line options and positional arguments, which are then allowed; `help` (may
// be null) tells whether --help was given. With configFileHasPrecedence the default config file is
// read first, so its values win over the command line's. A passing --check-config stops the
// program with 0 unless continueAfterConfigCheck. A long option may be abbreviated where the
// abbreviation starts that option alone ("--config" for "--config-file"), except the options the
// argv scanners below decide on (--check-config, --test-config, --setup-db and --setup-db-*):
// their abbreviations are unknown options, so the scans and the parse always agree.
ProgramStatus read(const OptionsDescription& description, int argc, const char* const argv[],
                   std::vector<std::string>* unrecognized, bool* help,
                   bool allowUnregisteredConfigOptions, bool configFileHasPrecedence,
                   bool continueAfterConfigCheck);

// Reads `configFilePath` into `vm` against description.configFile. True when parsed or when the
// path is empty; a failure is reported on standard error and in the log.
bool parseConfigFile(brenlo_boost::program_options::variables_map& vm,
                     const std::string& configFilePath, const OptionsDescription& description,
                     bool allowUnregisteredConfigOptions);

// The names of the file's options that description.configFile does not declare, in file order.
// An unreadable file stores its error in `error` (may be null) and gives an empty list.
std::vector<std::string> unrecognizedConfigOptions(const std::string& configFilePath,
                                                   const OptionsDescription& description,
                                                   Error* error);

// Argv scanners: they look at argv[1] to argv[argc-1] only and compare whole arguments.
bool argvHasOption(int argc, const char* const argv[], const std::string& name);
bool isConfigCheckRequested(int argc, const char* const argv[]);
bool isSetupDbRequested(int argc, const char* const argv[]);
bool isSetupDbPrintOnly(int argc, const char* const argv[]);
bool isSetupDbShowPassword(int argc, const char* const argv[]);
// The value of the first "--name value" or "--name=value"; empty when there is none.
std::string argvOptionValue(int argc, const char* const argv[], const std::string& name);
std::string setupDbHost(int argc, const char* const argv[]);
std::string setupDbPort(int argc, const char* const argv[]);
std::string setupDbMasterUsername(int argc, const char* const argv[]);
std::string setupDbMasterPasswordFile(int argc, const char* const argv[]);
std::string setupDbDatabaseName(int argc, const char* const argv[]);
std::string setupDbDatabaseUser(int argc, const char* const argv[]);

// On a terminal the message goes to standard error only; otherwise it is logged as an ERROR
// record, and also written to standard error with forcePrint.
void reportError(const std::string& message, const ErrorLocation& location, bool forcePrint);
// The error's "description" property goes to standard error (on a terminal, or with forcePrint);
// the error is always logged.
void reportError(const Error& error, const ErrorLocation& location, bool forcePrint);
// "WARNINGS: " + text on a terminal's standard error, otherwise a WARNING record.
void reportWarnings(const std::string& text, const ErrorLocation& location);

}  // namespace program_options
}  // namespace brenlo::core
