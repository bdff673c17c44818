// Runs the built ledrin program as a child process, with its standard output and standard error
// sent to files, on config files written to a temporary folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// POSIX leaves the declaration of this variable to the program. runLedrin walks it to hand the
// child the environment of the test process.
extern char** environ;

namespace {

// A status of -1 means that no exit status was obtained: the spawn failed, the wait failed or a
// signal ended the child. Exit statuses lie between 0 and 255, so -1 cannot be mistaken for one,
// and both texts are empty in that case.
struct ChildRun {
  int status = -1;
  std::string out;
  std::string err;
};

// An unset and an empty TEST_TMPDIR both fall back to "/tmp/", which also keeps back() from being
// called on an empty string. The result ends in a slash, so callers append a name directly:
// "/work" becomes "/work/".
std::string tempFolder() {
  const char* tmp = std::getenv("TEST_TMPDIR");
  std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp/";
  if (folder.back() != '/') folder += '/';
  return folder;
}

// A file that cannot be opened reads as an empty string, just like one the child left empty.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is closed on return, so the content is in the file before a child is started on it.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Blocks until the child has ended, then collects what it wrote. The capture files and the data
// folder are named after the id of the test process, so runs in one process share those names and
// must follow one another.
ChildRun runLedrin(const std::vector<std::string>& arguments) {
  const std::string base = tempFolder() + "ledrin-main-" + std::to_string(::getpid());
  const std::string outPath = base + ".out";
  const std::string errPath = base + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The files are opened in the child, in place of descriptors 1 and 2. O_TRUNC drops whatever an
  // earlier run under the same name left behind.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string program = LEDRIN_BINARY;
  // argv holds bare pointers into program and copies. Both must live until the spawn, and copies
  // must not grow or have its strings changed once the pointers are taken.
  std::vector<char*> argv{program.data()};
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The program logs into the user data directory: point that into the test folder, so a run
  // never writes into the real account's. Each test process gets its own: ctest runs these tests
  // side by side, and the log file is opened without sharing, so two runs logging at the same
  // moment into one file would send one of them to standard error.
  const std::string dataFolder = base + "-data";
  const std::string dataHome = "BRENLO_DATA_HOME=" + dataFolder;
  std::vector<char*> variables;
  // An inherited entry is left out because a second one with the same name would make it uncertain
  // which value the child sees. Searching backwards from position 0 can match at the start alone,
  // so this is a prefix test.
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::string_view(*entry).rfind("BRENLO_DATA_HOME=", 0) != 0) variables.push_back(*entry);
  variables.push_back(const_cast<char*>(dataHome.c_str()));
  variables.push_back(nullptr);
  ChildRun run;
  pid_t pid = 0;
  // posix_spawn returns the error number itself, with 0 for success. The child gets the given
  // variables in place of the inherited environment, not in addition to it.
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), variables.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  // WEXITSTATUS has a meaning only after a normal exit, so a child ended by a signal returns here
  // with status still -1.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return run;
  run.status = WEXITSTATUS(status);
  // Reading has to come after waitpid: before that the child might still be writing.
  run.out = readAll(outPath);
  run.err = readAll(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  // The overload taking an error code does not throw, so a folder that is absent or cannot be
  // removed does not fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(dataFolder, ignored);
  return run;
}

// Gives a test its own folder and remembers the files made through file(). TearDown unlinks those
// first, because rmdir removes only an empty folder. GoogleTest builds a new fixture object for
// each test, so the list starts empty.
class LedrinCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = tempFolder() + "ledrin-cli-" + std::to_string(::getpid()) + "/";
    ::mkdir(m_folder.c_str(), 0700);
  }
  void TearDown() override {
    for (const std::string& path : m_files) ::unlink(path.c_str());
    ::rmdir(m_folder.c_str());
  }
  // Returns the full path, which the tests pass to the program and also expect to find in its
  // messages.
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = m_folder + name;
    writeFile(path, content);
    m_files.push_back(path);
    return path;
  }

 private:
  std::string m_folder;
  std::vector<std::string> m_files;
};

// The empty standard error also covers the log: main writes a line there when the log cannot be
// set up.
TEST(LedrinMain, RunsAndExitsWithStatusZero) {
  const ChildRun run = runLedrin({});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST_F(LedrinCommandLine, HelpListsTheGeneralOptionsAndExitsZero) {
  const ChildRun run = runLedrin({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("general:"), std::string::npos) << run.out;
  for (const char* text :
       {"--help", "print help message", "--test-config", "deprecated alias for --check-config",
        "--check-config", "--setup-db-master-password-file", "--setup-db-database-user",
        "--config-file", "configuration file"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text << " missing from\n" << run.out;
  }
  // Options are listed in table order.
  EXPECT_LT(run.out.find("--help"), run.out.find("--test-config"));
  // find gives npos, the largest value, for a missing name, which would satisfy this comparison if
  // the second name were absent. The loop above reports that case.
  EXPECT_LT(run.out.find("--setup-db-database-user"), run.out.find("--config-file"));
}

TEST_F(LedrinCommandLine, CheckConfigPassesAFileWithoutKeys) {
  const std::string good = file("good.conf", "# nothing but a comment\n\n");
  const ChildRun run = runLedrin({"--check-config", "--config-file", good});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "[PASS] Config file " + good + ": no unrecognized options found\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(LedrinCommandLine, CheckConfigListsUnknownKeysInFileOrderAndFails) {
  // Keys ahead of a section header are reported bare, while "name" under "[section]" is reported
  // as "section.name".
  const std::string bad = file("bad.conf", "key=1\nother=2\n[section]\nname=3\n");
  const ChildRun run = runLedrin({"--check-config", "--config-file", bad});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "[FAIL] Config file " + bad +
                         ": unrecognized option(s):\n  - key\n  - other\n  - section.name\n");
}

TEST_F(LedrinCommandLine, TestConfigWarnsAndBehavesAsCheckConfig) {
  const std::string bad = file("bad.conf", "key=1\n");
  const ChildRun run = runLedrin({"--test-config", "--config-file", bad});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "[FAIL] Config file " + bad + ": unrecognized option(s):\n  - key\n");
  EXPECT_EQ(run.err,
            "Warning: --test-config is deprecated and will be removed in a future release; use "
            "--check-config instead.\n");
}

TEST_F(LedrinCommandLine, CheckConfigWithoutAFileFails) {
  // The word "none" as the file name must give the same result as leaving the option out.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--check-config"},
        std::vector<std::string>{"--check-config", "--config-file", "none"}}) {
    const ChildRun run = runLedrin(arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "[FAIL] No configuration file found to validate; specify one with --config-file\n");
  }
}

TEST_F(LedrinCommandLine, UnknownKeyWithoutCheckFailsTheFileRead) {
  const std::string bad = file("bad.conf", "key=1\n");
  const ChildRun run = runLedrin({"--config-file", bad});
  EXPECT_EQ(run.status, 1);
  // The start of the message and the key name are fixed here; the wording between them is left
  // open.
  EXPECT_EQ(run.err.rfind("Error reading " + bad + ": ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("key"), std::string::npos) << run.err;
}

TEST_F(LedrinCommandLine, MissingConfigFileIsReported) {
  const std::string missing = tempFolder() + "ledrin-no-such-file.conf";
  // Although --help is given as well, the file that cannot be opened decides the outcome and no
  // help is printed.
  const ChildRun run = runLedrin({"--config-file", missing, "--help"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Unable to open config file: " + missing + "\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(LedrinCommandLine, UnknownCommandLineOptionFails) {
  const ChildRun run = runLedrin({"--bogus"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "unrecognised option '--bogus' on command line\n");
}

TEST_F(LedrinCommandLine, AbbreviatedCheckOrSetupIsRefusedNeverASilentSuccess) {
  // "--check" was taken for "--check-config" by the parser while the check itself looked for the
  // whole name: no check ran and the status was 0. The setup-db options are decided the same way.
  const std::string bad = file("bad.conf", "key=1\n");
  // The file holds an unknown key, so getting further would give an "Error reading" message
  // instead. The expected text quotes the argument as typed, with its value: '--setup-db-ho=db'.
  for (const std::string abbreviation :
       {"--check", "--check-c", "--test", "--test-conf", "--setup-db-pr", "--setup-db-ho=db"}) {
    SCOPED_TRACE(abbreviation);
    const ChildRun run = runLedrin({abbreviation, "--config-file", bad});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "unrecognised option '" + abbreviation + "' on command line\n");
    EXPECT_EQ(run.out, "");
  }
  // An abbreviation that could start several options is refused by the parser itself.
  const ChildRun ambiguous = runLedrin({"--setup", "--config-file", bad});
  EXPECT_EQ(ambiguous.status, 1);
  // Matching at position 0 fixes the first candidate and leaves the rest of the list open.
  EXPECT_EQ(ambiguous.err.rfind("option '--setup' is ambiguous and matches '--setup-db', ", 0), 0u)
      << ambiguous.err;
  EXPECT_EQ(ambiguous.out, "");
}

TEST_F(LedrinCommandLine, OtherOptionsMayBeAbbreviated) {
  const std::string good = file("good.conf", "");
  const std::string bad = file("bad.conf", "key=1\n");
  const ChildRun check = runLedrin({"--check-config", "--config", good});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "[PASS] Config file " + good + ": no unrecognized options found\n");
  EXPECT_EQ(check.err, "");
  // The failure on this file's unknown key proves that the shortened option delivered its value,
  // here in the form with "=".
  const ChildRun read = runLedrin({"--conf=" + bad});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.err.rfind("Error reading " + bad + ": ", 0), 0u) << read.err;
  const ChildRun help = runLedrin({"--he"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("general:"), std::string::npos) << help.out;
}

TEST_F(LedrinCommandLine, PositionalArgumentsAreRefusedSayingWhereOnce) {
  const ChildRun run = runLedrin({"a", "b"});
  EXPECT_EQ(run.status, 1);
  // Comparing the whole text shows that two surplus arguments give one message, not two.
  EXPECT_EQ(run.err, "too many positional options have been specified on the command line\n");
}

TEST_F(LedrinCommandLine, OptionWithoutItsValueFails) {
  const ChildRun run = runLedrin({"--config-file"});
  EXPECT_EQ(run.status, 1);
  const std::string suffix = " on command line\n";
  // This must stop the test on failure. The suffix has 17 characters; with an error text of 5, the
  // unsigned 5 - 17 below would wrap to a huge position and substr would throw.
  ASSERT_GE(run.err.size(), suffix.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - suffix.size()), suffix) << run.err;
}

}  // namespace
