// The shared option table and its parse. Boost.Program_options keeps the first value that reaches
// an option, so the source parsed first wins for an option given in both.
#include "core/ProgramOptions.hpp"

#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>

#include "core/system/System.hpp"
#include "shared_core/FilePath.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core::program_options {

namespace po = brenlo_boost::program_options;

namespace {

// Marks which source read() is working on, so that its catch block can end a parser message with
// the right place.
enum class Phase { None, CommandLine, ConfigFile };

// The parser writes the path through configFilePath during notify, not while parsing, so the
// string must outlive each notify on the map. The default value makes the path arrive even when
// the option is not given.
void addGeneralOptions(po::options_description& general, std::string* configFilePath,
                       const std::string& defaultConfigFile) {
  general.add_options()
    ("help", "print help message")
    ("test-config", "deprecated alias for --check-config")
    ("check-config",
     "validate the configuration file and report all unrecognized options in a single pass")
    ("setup-db",
     "create the product database, service user, and grants on a PostgreSQL server")
    ("setup-db-master-password-file", po::value<std::string>(),
     "path to a file whose first line is the --setup-db master database password")
    ("setup-db-show-password",
     "print the generated service-user password to stdout when running --setup-db")
    ("setup-db-print-only",
     "write --setup-db credentials to a standalone file instead of the product config file")
    ("setup-db-host", po::value<std::string>(),
     "PostgreSQL host for --setup-db (skips the interactive prompt when set)")
    ("setup-db-port", po::value<std::string>(),
     "PostgreSQL port for --setup-db (skips the interactive prompt when set)")
    ("setup-db-master-username", po::value<std::string>(),
     "PostgreSQL master username for --setup-db (skips the interactive prompt when set)")
    ("setup-db-database-name", po::value<std::string>(),
     "database name for --setup-db (skips the interactive prompt when set)")
    ("setup-db-database-user", po::value<std::string>(),
     "database user for --setup-db (skips the interactive prompt when set)")
    ("config-file",
     po::value<std::string>(configFilePath)->default_value(defaultConfigFile),
     "configuration file");
}

// The options that the argv scans (below) decide on by their whole names, before the parse.
bool isDecidedByArgvScan(const std::string& name) {
  // The dash at the end of the prefix keeps a program's own option such as "setup-dbx" out of the
  // group, which is why the bare "setup-db" needs its own comparison.
  return name == "check-config" || name == "test-config" || name == "setup-db" ||
         name.rfind("setup-db-", 0) == 0;
}

// The parser takes an unambiguous abbreviation for the option it starts. An abbreviation of an
// option that the argv scans decide on is refused instead: the scans compare whole arguments, so
// "--check" taken for "--check-config" would let the program go on without the check it asked
// for. Such a token is an unknown option; every other token is left to the parser, which refuses
// an ambiguous abbreviation itself.
po::command_line_parser::style_parser abbreviationRefusal(
    const po::options_description& combined) {
  // The lambda keeps a reference, so the table must live until the parser has run. An empty result
  // with the tokens untouched means "not mine" and hands the token to the parser's own styles.
  return [&combined](std::vector<std::string>& tokens) {
    std::vector<po::option> result;
    const std::string& token = tokens.front();
    // Positional words, single-dash options and the bare "--" terminator are never long-option
    // abbreviations.
    if (token.size() <= 2 || token.compare(0, 2, "--") != 0) return result;
    // For "--setup-db-h=db" the '=' is at 12, so 10 characters from position 2 give "setup-db-h".
    // Without an '=' the count is huge and substr stops at the end of the token.
    const std::string name = token.substr(2, token.find('=') - 2);
    const po::option_description* only = nullptr;
    int matches = 0;
    for (const auto& option : combined.options()) {
      const std::string& longName = option->long_name();
      // A full name is accepted even when longer names start with it, as "--setup-db" does for
      // "--setup-db-host". The test runs for each option, so the order of the table does not
      // matter.
      if (longName == name) return result;
      // An empty name, as in "--=x", would otherwise count as the start of every option.
      if (!name.empty() && longName.compare(0, name.size(), name) == 0) {
        only = option.get();
        ++matches;
      }
    }
    // The count is tested first because the pointer is null when nothing matched. "--check"
    // matches one option that the scans decide on and is refused; "--c" matches check-config and
    // config-file, and "--config" matches only config-file, so both go to the parser.
    if (matches != 1 || !isDecidedByArgvScan(only->long_name())) return result;
    // Keyed by the whole token, which no option name starts with: the parser finds no option for
    // it and refuses it as unknown, or marks it unregistered and lists it among those.
    po::option option(token, std::vector<std::string>());
    option.unregistered = true;
    // collect_unrecognized copies the original tokens, not the key, so without this the token
    // would be absent from the caller's list.
    option.original_tokens.push_back(token);
    result.push_back(option);
    // The parser sees from the shorter list that the token was handled; left in place, it would be
    // offered to the next style as well.
    tokens.erase(tokens.begin());
    return result;
  };
}

// Parses argv into the map and lets po::error pass to read(). The caller's list is replaced only
// after parse, store and notify have all succeeded, so a failure leaves it as it was.
void parseCommandLine(po::variables_map& vm, const OptionsDescription& description,
                      const po::options_description& combined, int argc,
                      const char* const argv[], std::vector<std::string>* unrecognized) {
  po::command_line_parser parser(argc, argv);
  parser.options(combined)
      .positional(description.positionalOptions)
      .extra_style_parser(abbreviationRefusal(combined));
  // A null list makes an unknown option an error; a list turns it into an entry there.
  if (unrecognized != nullptr) parser.allow_unregistered();
  po::parsed_options parsed = parser.run();
  po::store(parsed, vm);
  po::notify(vm);
  if (unrecognized != nullptr) {
    *unrecognized = po::collect_unrecognized(parsed.options, po::include_positional);
  }
}

// Each option of the group is required: it must be given or carry a default value, because store
// puts defaults into the map too. A new optional option therefore needs a default. The first one
// missing ends the check.
bool validateOptionsProvided(const po::variables_map& vm, const po::options_description& options,
                             const std::string& configFilePath) {
  for (const auto& option : options.options()) {
    const std::string& name = option->long_name();
    if (vm.count(name) == 0) {
      std::string message = "Required option " + name + " not specified";
      if (!configFilePath.empty()) message += " in config file " + configFilePath;
      reportError(message, ERROR_LOCATION, true);
      return false;
    }
  }
  return true;
}

// Reads the file a second time, only for names, because the parse in read() let unknown options
// through without reporting them. The verdict goes to standard output and the deprecation warning
// to standard error, so the two can be separated.
ProgramStatus checkConfig(const po::variables_map& vm, const std::string& configFilePath,
                          const OptionsDescription& description, bool continueAfterConfigCheck) {
  if (vm.count("test-config") != 0) {
    std::cerr << "Warning: --test-config is deprecated and will be removed in a future release; "
                 "use --check-config instead."
              << std::endl;
  }
  // The path is empty when there is no default file and none was named, or when "none" was given
  // in the usual order.
  if (configFilePath.empty()) {
    std::cout << "[FAIL] No configuration file found to validate; specify one with --config-file"
              << std::endl;
    return ProgramStatus::exitFailure();
  }
  Error error;
  const std::vector<std::string> names =
      unrecognizedConfigOptions(configFilePath, description, &error);
  if (error) {
    std::cout << "[FAIL] Config file " << configFilePath << ": " << error.getSummary()
              << std::endl;
    return ProgramStatus::exitFailure();
  }
  if (names.empty()) {
    std::cout << "[PASS] Config file " << configFilePath << ": no unrecognized options found"
              << std::endl;
    // With continueAfterConfigCheck this is {false, 0}, the same as run(); otherwise the program
    // stops with code 0.
    return {!continueAfterConfigCheck, 0};
  }
  std::cout << "[FAIL] Config file " << configFilePath << ": unrecognized option(s):\n";
  for (const std::string& name : names) std::cout << "  - " << name << "\n";
  std::cout.flush();
  return ProgramStatus::exitFailure();
}

}  // namespace

// Scans argv for the modes that change how the file is read, parses both sources into one map,
// then answers help, checks required options and last runs the configuration check. Exceptions
// from these steps are reported here and end in exitFailure().
ProgramStatus read(const OptionsDescription& description, int argc, const char* const argv[],
                   std::vector<std::string>* unrecognized, bool* help,
                   bool allowUnregisteredConfigOptions, bool configFileHasPrecedence,
                   bool continueAfterConfigCheck) {
  // Set before anything can fail, so the caller never sees an old value.
  if (help != nullptr) *help = false;
  std::string configFilePath;
  Phase phase = Phase::None;

  // This has to come from argv, as the answer is needed for reading the file, which may happen
  // before the command line is parsed.
  const bool configCheck = isConfigCheckRequested(argc, argv);
  // The check wants all unknown names, while a strict parse would stop at the first. A setup-db
  // run likewise must not be held up by unknown options in the file.
  if (configCheck || isSetupDbRequested(argc, argv)) allowUnregisteredConfigOptions = true;

  try {
    po::options_description general("general");
    addGeneralOptions(general, &configFilePath, description.defaultConfigFile);
    // Works on a copy, so the caller's description stays free of the general group. Config-file
    // options are not added: the command line and the help text know them only if the program
    // declares them in commandLine too.
    po::options_description combined(description.commandLine);
    combined.add(general);

    po::variables_map vm;
    if (!configFileHasPrecedence) {
      phase = Phase::CommandLine;
      parseCommandLine(vm, description, combined, argc, argv, unrecognized);
      // "none" is the way to run without a file when the description has a default one.
      if (configFilePath == "none") configFilePath.clear();
      phase = Phase::ConfigFile;
      // A copy: the notify of the parse writes --config-file back into configFilePath.
      const std::string path = configFilePath;
      if (!parseConfigFile(vm, path, description, allowUnregisteredConfigOptions)) {
        return ProgramStatus::exitFailure();
      }
      configFilePath = path;
    } else {
      // The command line has not been parsed yet, so the default is the only path known here.
      configFilePath = description.defaultConfigFile;
      phase = Phase::ConfigFile;
      const std::string path = configFilePath;
      if (!parseConfigFile(vm, path, description, allowUnregisteredConfigOptions)) {
        return ProgramStatus::exitFailure();
      }
      phase = Phase::CommandLine;
      parseCommandLine(vm, description, combined, argc, argv, unrecognized);
    }

    // Help is answered before the required options are checked, so "--help" works alone, but after
    // the file was read, so an unreadable file fails first.
    if (vm.count("help") != 0) {
      if (help != nullptr) *help = true;
      std::cout << combined;
      std::cout.flush();
      return ProgramStatus::exitSuccess();
    }

    if (!validateOptionsProvided(vm, description.commandLine, std::string())) {
      return ProgramStatus::exitFailure();
    }
    // Without a file its options are not required.
    if (!configFilePath.empty() &&
        !validateOptionsProvided(vm, description.configFile, configFilePath)) {
      return ProgramStatus::exitFailure();
    }

    if (!configCheck) return ProgramStatus::run();
    return checkConfig(vm, configFilePath, description, continueAfterConfigCheck);
  } catch (const po::error& e) {
    // po::error derives from std::exception, so its handler must stay ahead of the general one to
    // add the place.
    std::string message = e.what();
    if (phase == Phase::CommandLine) {
      // Some of the parser's messages say where themselves ("... on the command line").
      if (!brenlo_boost::algorithm::ends_with(message, "command line")) {
        // "unrecognised option '--bogus'" becomes "unrecognised option '--bogus' on command line".
        message += " on command line";
      }
    } else if (!configFilePath.empty()) {
      message += " in config file " + configFilePath;
    }
    reportError(message, ERROR_LOCATION, true);
  } catch (const std::exception& e) {
    log::logErrorMessage("Unexpected exception: " + std::string(e.what()), ERROR_LOCATION);
  } catch (...) {
    log::logErrorMessage("Unknown exception", ERROR_LOCATION);
  }
  return ProgramStatus::exitFailure();
}

// Catches its own parse errors, so the message carries the path and read() only sees false. An
// empty path leaves the map untouched.
bool parseConfigFile(po::variables_map& vm, const std::string& configFilePath,
                     const OptionsDescription& description, bool allowUnregisteredConfigOptions) {
  if (configFilePath.empty()) return true;
  std::shared_ptr<std::istream> stream;
  Error error = FilePath(configFilePath).openForRead(stream);
  if (error) {
    // reportError prints nothing of an Error but this property; the rest goes to the log.
    error.addProperty("description", "Unable to open config file: " + configFilePath);
    reportError(error, ERROR_LOCATION, true);
    return false;
  }
  try {
    // A value stored earlier from the command line stays, but a mere default gives way to the
    // file's value. With unregistered options allowed, store skips them.
    po::store(po::parse_config_file<char>(*stream, description.configFile,
                                          allowUnregisteredConfigOptions),
              vm);
    po::notify(vm);
    return true;
  } catch (const std::exception& e) {
    reportError("Error reading " + configFilePath + ": " + e.what(), ERROR_LOCATION, true);
    return false;
  }
}

// Parses without storing, so values are not converted and a wrong type is no obstacle. Names carry
// their section, as in "db.port" for port under [db], and a name that occurs twice is listed
// twice. An empty list without an error can also mean a syntax error.
std::vector<std::string> unrecognizedConfigOptions(const std::string& configFilePath,
                                                   const OptionsDescription& description,
                                                   Error* error) {
  std::vector<std::string> names;
  if (configFilePath.empty()) return names;
  std::shared_ptr<std::istream> stream;
  Error openError = FilePath(configFilePath).openForRead(stream);
  if (openError) {
    if (error != nullptr) *error = openError;
    return names;
  }
  try {
    const po::parsed_options parsed =
        po::parse_config_file<char>(*stream, description.configFile, true);
    for (const po::option& option : parsed.options) {
      if (option.unregistered && !option.string_key.empty()) names.push_back(option.string_key);
    }
  } catch (const std::exception&) {
    // A syntax error ends the scan; the parser gives no partial result.
  }
  return names;
}

// Only the exact text counts: "--check-config=1" is no match for "check-config". A null entry is
// passed over.
bool argvHasOption(int argc, const char* const argv[], const std::string& name) {
  const std::string wanted = "--" + name;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && wanted == argv[i]) return true;
  }
  return false;
}

bool isConfigCheckRequested(int argc, const char* const argv[]) {
  return argvHasOption(argc, argv, "check-config") || argvHasOption(argc, argv, "test-config");
}

// "--setup-db-host" alone does not ask for the setup, since whole arguments are compared.
bool isSetupDbRequested(int argc, const char* const argv[]) {
  return argvHasOption(argc, argv, "setup-db");
}

bool isSetupDbPrintOnly(int argc, const char* const argv[]) {
  return argvHasOption(argc, argv, "setup-db-print-only");
}

bool isSetupDbShowPassword(int argc, const char* const argv[]) {
  return argvHasOption(argc, argv, "setup-db-show-password");
}

// The first usable occurrence wins, and "--name=" counts as one with an empty value. A separate
// value is taken as it is, even when it starts with dashes.
std::string argvOptionValue(int argc, const char* const argv[], const std::string& name) {
  const std::string flag = "--" + name;
  const std::string prefix = flag + "=";
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string argument = argv[i];
    // A flag at the very end has no value; it fails this test and the next, and the scan runs out
    // with an empty result.
    if (argument == flag && i + 1 < argc && argv[i + 1] != nullptr) return argv[i + 1];
    // The '=' in the prefix keeps "--setup-db-hostname=x" from matching. For "--setup-db-host=db1"
    // the prefix is 16 characters long and "db1" is left.
    if (argument.compare(0, prefix.size(), prefix) == 0) return argument.substr(prefix.size());
  }
  return std::string();
}

// This and the five functions below fix the option names, which must stay equal to those in
// addGeneralOptions. An empty result covers both an absent option and an empty value.
std::string setupDbHost(int argc, const char* const argv[]) {
  return argvOptionValue(argc, argv, "setup-db-host");
}
// Returned as text; whether it is a number is not checked here.
std::string setupDbPort(int argc, const char* const argv[]) {
  return argvOptionValue(argc, argv, "setup-db-port");
}
std::string setupDbMasterUsername(int argc, const char* const argv[]) {
  return argvOptionValue(argc, argv, "setup-db-master-username");
}
// Gives the path only; the file is not opened.
std::string setupDbMasterPasswordFile(int argc, const char* const argv[]) {
  return argvOptionValue(argc, argv, "setup-db-master-password-file");
}
std::string setupDbDatabaseName(int argc, const char* const argv[]) {
  return argvOptionValue(argc, argv, "setup-db-database-name");
}
std::string setupDbDatabaseUser(int argc, const char* const argv[]) {
  return argvOptionValue(argc, argv, "setup-db-database-user");
}

// The terminal case returns before the log call, so forcePrint matters only when standard error is
// redirected.
void reportError(const std::string& message, const ErrorLocation& location, bool forcePrint) {
  if (system::stderrIsTerminal()) {
    std::cerr << message << std::endl;
    return;
  }
  if (forcePrint) std::cerr << message << std::endl;
  log::logErrorMessage(message, location);
}

// Unlike the overload for strings, this one logs on a terminal too. An error without a description
// prints nothing.
void reportError(const Error& error, const ErrorLocation& location, bool forcePrint) {
  if (system::stderrIsTerminal() || forcePrint) {
    const std::string description = error.getProperty("description");
    if (!description.empty()) std::cerr << description << std::endl;
  }
  log::logError(error, location);
}

// There is no forcePrint here: with standard error redirected the text reaches the log only,
// without the prefix.
void reportWarnings(const std::string& text, const ErrorLocation& location) {
  if (system::stderrIsTerminal()) {
    std::cerr << "WARNINGS: " << text << std::endl;
    return;
  }
  log::logWarningMessage(text, location);
}

}  // namespace brenlo::core::program_options
