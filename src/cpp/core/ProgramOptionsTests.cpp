/*
 * Checks the argv scanners on plain argument arrays, and read() and the config-file scan on small
 * files written for each test. Args turns a list of strings into argc and argv, and the fixture
 * creates the files and deletes them after the test. The read() tests fill an OptionsDescription,
 * call read(), then compare the status with captured output or with the variables bound to the
 * options. Expected messages are compared in full, so a change of wording in the parser library or
 * in the code under test shows up here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/ProgramOptions.hpp"
#include "shared_core/LogTestSupport.hpp"

namespace brenlo::core::program_options {
namespace {

namespace po = brenlo_boost::program_options;
using log::testing::StderrCapture;

// The process id keeps test processes that run side by side apart. Within one process a name gives
// the same path each time, so a test can also name a file it never creates.
std::string tempPath(const std::string& name) {
  const char* tmp = std::getenv("TEST_TMPDIR");
  // An empty variable counts as unset; back() on the next line needs a string that is not empty.
  std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp/";
  if (folder.back() != '/') folder += '/';
  return folder + "program-options-" + std::to_string(::getpid()) + "-" + name;
}

// Remembers each file made through file() and removes it in TearDown, which also runs after a
// failed expectation.
class ProgramOptionsTest : public log::testing::LoggerFixture {
 protected:
  void TearDown() override {
    for (const std::string& path : m_files) ::unlink(path.c_str());
    LoggerFixture::TearDown();
  }
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = tempPath(name);
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    m_files.push_back(path);
    return path;
  }

 private:
  std::vector<std::string> m_files;
};

// The pointers refer to the strings in texts, so texts must not change once the constructor has
// run.
struct Args {
  explicit Args(std::vector<std::string> arguments) : texts(std::move(arguments)) {
    // Fills slot 0, which the scanners skip. It comes before the pointers are taken because an
    // insertion moves the strings.
    texts.insert(texts.begin(), "program");
    for (const std::string& text : texts) pointers.push_back(text.c_str());
  }
  int argc() const { return static_cast<int>(pointers.size()); }
  const char* const* argv() const { return pointers.data(); }
  std::vector<std::string> texts;
  std::vector<const char*> pointers;
};

TEST(ArgvOptionValue, FindsSeparateAndJoinedValues) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  // In the fifth case "--setup-db-hostname" equals neither the flag nor the start
  // "--setup-db-host=", so the scan goes on to "db2". In the sixth the first occurrence wins. A
  // single dash is not an option for the scanner.
  const std::vector<Case> cases = {
      {{"--setup-db-host", "db1"}, "db1"},
      {{"--setup-db-host=db1"}, "db1"},
      {{"--setup-db-host"}, ""},
      {{"--setup-db-host="}, ""},
      {{"--setup-db-hostname", "x", "--setup-db-host=db2"}, "db2"},
      {{"--setup-db-host=a", "--setup-db-host", "b"}, "a"},
      {{"-setup-db-host", "db1"}, ""},
  };
  for (const Case& c : cases) {
    const Args args(c.arguments);
    EXPECT_EQ(setupDbHost(args.argc(), args.argv()), c.expected) << c.arguments.front();
  }
}

TEST(ArgvOptionValue, NeverLooksAtTheProgramName) {
  const char* const argv[] = {"--setup-db-host=db1", "--check-config"};
  // With argc 1 the loop from 1 has no turn, although both entries would match by their text. With
  // argc 2 the second entry is seen.
  EXPECT_EQ(argvOptionValue(1, argv, "setup-db-host"), "");
  EXPECT_FALSE(isConfigCheckRequested(1, argv));
  EXPECT_TRUE(isConfigCheckRequested(2, argv));
}

TEST(ArgvScanners, CompareWholeArguments) {
  // The extra "x" spoils the print-only flag, and "--setup-db-show-password" does not count as
  // "--setup-db" although it starts with it.
  const Args args({"--test-config", "--setup-db-print-onlyx", "--setup-db-show-password"});
  EXPECT_TRUE(isConfigCheckRequested(args.argc(), args.argv()));
  EXPECT_FALSE(isSetupDbRequested(args.argc(), args.argv()));
  EXPECT_FALSE(isSetupDbPrintOnly(args.argc(), args.argv()));
  EXPECT_TRUE(isSetupDbShowPassword(args.argc(), args.argv()));
}

TEST_F(ProgramOptionsTest, CommandLineWinsInTheUsualOrderAndTheFileWithPrecedence) {
  const std::string conf = file("order.conf", "port=1\n");
  // Both groups bind the same variable, so it shows which source won. Command line first: 2 is
  // stored and the file's 1 is ignored. File first: 1 is stored and the 2 is ignored.
  for (const bool fileFirst : {false, true}) {
    OptionsDescription description("tool", conf);
    int port = 0;
    description.commandLine.add_options()("port", po::value<int>(&port), "port");
    description.configFile.add_options()("port", po::value<int>(&port), "port");
    const Args args({"--port", "2"});
    const ProgramStatus status =
        read(description, args.argc(), args.argv(), nullptr, nullptr, false, fileFirst, false);
    EXPECT_FALSE(status.exit);
    EXPECT_EQ(port, fileFirst ? 1 : 2);
  }
}

TEST_F(ProgramOptionsTest, MissingRequiredOptionsAreNamed) {
  // An empty file parses without error, so the failure can only come from the check for required
  // options.
  const std::string conf = file("required.conf", "");
  OptionsDescription description("tool", conf);
  description.configFile.add_options()("port", po::value<int>(), "port");
  StderrCapture err;
  const Args args({});
  const ProgramStatus status =
      read(description, args.argc(), args.argv(), nullptr, nullptr, false, false, false);
  EXPECT_EQ(err.finish(), "Required option port not specified in config file " + conf + "\n");
  EXPECT_TRUE(status.exit);
  EXPECT_EQ(status.exitCode, 1);

  // With no config file the message ends after "not specified", and only the command-line group is
  // checked.
  OptionsDescription lineOnly("tool", "");
  lineOnly.commandLine.add_options()("mode", po::value<std::string>(), "mode");
  StderrCapture err2;
  const ProgramStatus status2 =
      read(lineOnly, args.argc(), args.argv(), nullptr, nullptr, false, false, false);
  EXPECT_EQ(err2.finish(), "Required option mode not specified\n");
  EXPECT_EQ(status2.exitCode, 1);
}

TEST_F(ProgramOptionsTest, CommandLineErrorsSayOnceWhereTheyAre) {
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const Case cases[] = {
      // The parser's own message already ends with the place.
      {{"a", "b"}, "too many positional options have been specified on the command line\n"},
      {{"--bogus"}, "unrecognised option '--bogus' on command line\n"},
      {{"--mode"}, "the required argument for option '--mode' is missing on command line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // "mode" has no default and would be reported as missing, but the parse fails before that
    // check, so one message is expected.
    OptionsDescription description("tool", "");
    description.commandLine.add_options()("mode", po::value<std::string>(), "mode");
    StderrCapture err;
    const Args args(c.arguments);
    const ProgramStatus status =
        read(description, args.argc(), args.argv(), nullptr, nullptr, false, false, false);
    EXPECT_EQ(err.finish(), c.err);
    EXPECT_EQ(status.exitCode, 1);
  }
}

TEST_F(ProgramOptionsTest, AbbreviationsOfOptionsTheArgvScansDecideAreRefused) {
  // "--check" once passed as "--check-config" while the check, decided by whole names, never ran.
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const Case cases[] = {
      {{"--check"}, "unrecognised option '--check' on command line\n"},
      {{"--check-conf"}, "unrecognised option '--check-conf' on command line\n"},
      {{"--test"}, "unrecognised option '--test' on command line\n"},
      {{"--setup-db-h", "db"}, "unrecognised option '--setup-db-h' on command line\n"},
      {{"--setup-db-h=db"}, "unrecognised option '--setup-db-h=db' on command line\n"},
      {{"--setup-db-print"}, "unrecognised option '--setup-db-print' on command line\n"},
      // An ambiguous abbreviation stays the parser's to refuse.
      {{"--c"},
       "option '--c' is ambiguous and matches '--check-config', and '--config-file' on command "
       "line\n"},
  };
  // The refused token is shown whole, value included, because the option is keyed by the full
  // token: "--setup-db-h=db", not "--setup-db-h".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    OptionsDescription description("tool", "");
    description.commandLine.add_options()("mode", po::value<std::string>(), "mode");
    StderrCapture err;
    const Args args(c.arguments);
    const ProgramStatus status =
        read(description, args.argc(), args.argv(), nullptr, nullptr, false, false, false);
    EXPECT_EQ(err.finish(), c.err);
    EXPECT_TRUE(status.exit);
    EXPECT_EQ(status.exitCode, 1);
  }
  // With a list for unknown options, such an abbreviation is one of them, never the option it
  // starts.
  OptionsDescription description("tool", "");
  // This description declares no required option, so once the tokens are collected read() can end
  // with run().
  std::vector<std::string> unrecognized;
  // Each token starts one option only: check-config, setup-db-host and setup-db-port. A shorter
  // "--setup-db-p" would also start setup-db-print-only and be ambiguous.
  const Args args({"--check", "--setup-db-ho=db", "--setup-db-po"});
  StderrCapture err;
  const ProgramStatus status =
      read(description, args.argc(), args.argv(), &unrecognized, nullptr, false, false, false);
  EXPECT_EQ(err.finish(), "");
  EXPECT_FALSE(status.exit);
  EXPECT_EQ(unrecognized,
            (std::vector<std::string>{"--check", "--setup-db-ho=db", "--setup-db-po"}));
}

TEST_F(ProgramOptionsTest, OtherAbbreviationsAreTakenForTheOptionsTheyStart) {
  const std::string conf = file("abbreviated.conf", "");
  OptionsDescription description("tool", "");
  std::string mode;
  description.commandLine.add_options()("mode", po::value<std::string>(&mode), "mode");
  description.configFile.add_options()("port", po::value<int>(), "port");
  StderrCapture err;
  // "config" starts config-file alone; check-config merely contains it. The argv scans do not
  // decide on config-file, so the parser may complete the name.
  const Args args({"--mo", "fast", "--config=" + conf});
  const ProgramStatus status =
      read(description, args.argc(), args.argv(), nullptr, nullptr, false, false, false);
  // The file was read under the abbreviated --config-file: its required "port" is missing.
  EXPECT_EQ(err.finish(), "Required option port not specified in config file " + conf + "\n");
  EXPECT_EQ(mode, "fast");
  EXPECT_EQ(status.exitCode, 1);
}

TEST_F(ProgramOptionsTest, UnrecognizedListCollectsUnknownTokensInOrder) {
  OptionsDescription description("tool", "");
  // The default keeps the option from being required. Its text is given as an empty string because
  // a vector has no stream output from which the library could make one.
  description.commandLine.add_options()(
      "input", po::value<std::vector<std::string>>()->default_value({}, ""), "inputs");
  // -1 lets the option take any number of positional words. "pos" is stored in it and still
  // appears in the list, in its place between the unknown options.
  description.positionalOptions.add("input", -1);
  // The old entry and the true below show that read() replaces the list and resets help.
  std::vector<std::string> unrecognized{"stale"};
  bool help = true;
  const Args args({"--alpha=1", "pos", "--beta"});
  const ProgramStatus status =
      read(description, args.argc(), args.argv(), &unrecognized, &help, false, false, false);
  EXPECT_FALSE(status.exit);
  EXPECT_FALSE(help);
  EXPECT_EQ(unrecognized, (std::vector<std::string>{"--alpha=1", "pos", "--beta"}));
}

TEST_F(ProgramOptionsTest, PassingCheckGoesOnWhenAsked) {
  // The file must set "port", since required options are checked before the configuration check
  // gives its verdict.
  const std::string conf = file("pass.conf", "port=5\n");
  OptionsDescription description("tool", conf);
  description.configFile.add_options()("port", po::value<int>(), "port");
  const Args args({"--check-config"});
  // The description serves both turns because read() builds a new map on each call. Only the exit
  // flag differs; the printed line and the code stay the same.
  for (const bool goOn : {false, true}) {
    testing::internal::CaptureStdout();
    const ProgramStatus status =
        read(description, args.argc(), args.argv(), nullptr, nullptr, false, false, goOn);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[PASS] Config file " + conf + ": no unrecognized options found\n");
    EXPECT_EQ(status.exit, !goOn);
    EXPECT_EQ(status.exitCode, 0);
  }
}

TEST_F(ProgramOptionsTest, HelpComesAfterAFailedFileRead) {
  // The path is never created, so opening the default file fails after "--help" was parsed but
  // before it is answered. That is why help stays false and the code is 1.
  OptionsDescription description("tool", tempPath("absent.conf"));
  bool help = false;
  StderrCapture err;
  const Args args({"--help"});
  const ProgramStatus status =
      read(description, args.argc(), args.argv(), nullptr, &help, false, false, false);
  EXPECT_EQ(err.finish(), "Unable to open config file: " + tempPath("absent.conf") + "\n");
  EXPECT_FALSE(help);
  EXPECT_EQ(status.exitCode, 1);
  EXPECT_TRUE(status.exit);
}

TEST_F(ProgramOptionsTest, UnrecognizedConfigOptionsStopsAtASyntaxError) {
  // The second line has no '=' and ends the parse. The unknown "a" before it is not listed either,
  // as the parser gives no partial result.
  const std::string conf = file("syntax.conf", "a=1\nnot a pair\nb=2\n");
  OptionsDescription description("tool", "");
  Error error;
  EXPECT_TRUE(unrecognizedConfigOptions(conf, description, &error).empty());
  // A syntax error leaves the error unset; only a file that cannot be opened sets it, as the next
  // call shows.
  EXPECT_FALSE(error);
  EXPECT_TRUE(unrecognizedConfigOptions(tempPath("absent.conf"), description, &error).empty());
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace brenlo::core::program_options
