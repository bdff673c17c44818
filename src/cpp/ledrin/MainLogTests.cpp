// The built ledrin's log set-up: run with its own "logging.conf", BL_* variables and XDG
// directories inside a temporary tree, with standard error on a file or on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shared_core/test/FilePathTree.hpp"

// Starts the real program as a child process and judges it by its exit status, its standard error
// and the log files it leaves. The fixture collects variables to set and to remove; run() lays
// them over the inherited environment, forks, executes the binary and returns a LedrinRun.
// Variables and configuration therefore have to be in place before run(), and they stay for later
// runs of the same test. Most tests pass an unknown option, because it makes ledrin log one error
// and exit with 1. POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace {

struct LedrinRun {
  // Stays -1 when the file or terminal could not be opened or when a signal ended the child; 127
  // means that the binary could not be executed.
  int status = -1;
  std::string err;  // standard error, from the file or the terminal
};

// run() drops these from the inherited environment even when a test does not mention them, so the
// settings of whoever starts the tests cannot decide where the child logs.
constexpr const char* kLogVariables[] = {"BL_LOG_LEVEL", "BL_LOGGER_TYPE", "BL_LOG_MESSAGE_FORMAT",
                                         "BL_LOG_DIR", "BL_LOG_CONF_FILE"};

class LedrinLog : public brenlo::core::test::FilePathTree {
 protected:
  void SetUp() override {
    FilePathTree::SetUp();
    // Product variables name directories outright, so these need not exist and get no "Brenlo"
    // folder: the default log is expected in "data/log".
    m_variables["BRENLO_DATA_HOME"] = at("data");
    m_variables["BRENLO_CONFIG_HOME"] = at("user-config");
    m_variables["BRENLO_CONFIG_DIR"] = at("system-config");
  }

  void set(const std::string& name, const std::string& value) {
    // A name is kept in one of the two collections at most, so the last call of set() or unset()
    // decides.
    m_unset.erase(name);
    m_variables[name] = value;
  }
  void unset(const std::string& name) {
    m_variables.erase(name);
    m_unset.insert(name);
  }

  // Writes "logging.conf" and names it in BL_LOG_CONF_FILE.
  void conf(const std::string& text) {
    write("logging.conf", text);
    set("BL_LOG_CONF_FILE", at("logging.conf"));
  }

  // Runs ledrin with `arguments`; standard error goes to a pseudo-terminal when `terminal` is
  // set, else to a file. Standard output goes to /dev/null.
  LedrinRun run(const std::vector<std::string>& arguments, bool terminal) const {
    std::vector<std::string> environment;
    // The name ends at the first "=", as a value may hold more of them. Overridden names are left
    // out rather than added twice, since with two entries it would be up to the child which one it
    // reads.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      bool dropped = m_variables.count(name) > 0 || m_unset.count(name) > 0;
      for (const char* variable : kLogVariables) dropped = dropped || name == variable;
      if (!dropped) environment.push_back(text);
    }
    for (const auto& [name, value] : m_variables) environment.push_back(name + "=" + value);

    int master = -1;
    int errFd = -1;
    const std::string errPath = at("stderr.txt");
    if (terminal) {
      master = ::posix_openpt(O_RDWR | O_NOCTTY);
      // The terminal's other end can be opened only after these two calls. O_NOCTTY keeps it from
      // becoming the controlling terminal of the test process.
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return LedrinRun();
      errFd = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      termios settings{};
      ::tcgetattr(errFd, &settings);
      ::cfmakeraw(&settings);  // no "\n" to "\r\n" translation
      ::tcsetattr(errFd, TCSANOW, &settings);
    } else {
      // O_TRUNC empties the file, so a second run in the same test does not see the output of the
      // first.
      errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (errFd < 0) return LedrinRun();

    // execve() takes pointers to modifiable characters, hence the copies. The pointer arrays refer
    // to these strings, which must stay unchanged until the child has called it.
    std::string program = LEDRIN_BINARY;
    std::vector<std::string> argumentCopies = arguments;
    std::vector<char*> argv{program.data()};
    for (std::string& argument : argumentCopies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Both arrays are complete before the fork, so the child allocates nothing and makes only
    // system calls until the program replaces it.
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(errFd, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      // Reached only when execve() failed. _exit() skips the exit handlers and buffered output
      // that the child copied from the test process.
      _exit(127);
    }
    ::close(errFd);
    LedrinRun result;
    if (terminal) {
      // Read until the child's end closes the terminal (EIO), so nothing is left unread.
      char buffer[4096];
      // Can end by EIO only because the parent closed its own errFd above: while any descriptor of
      // that end is open, the terminal does not report that the child has gone.
      for (;;) {
        pollfd ready{master, POLLIN, 0};
        // Gives up after ten seconds without output or hang-up and keeps what has arrived. A
        // hang-up also wakes poll(), and the read() below then ends the loop.
        if (::poll(&ready, 1, 10000) <= 0) break;
        const ssize_t count = ::read(master, buffer, sizeof buffer);
        if (count <= 0) break;
        result.err.append(buffer, static_cast<std::size_t>(count));
      }
    }
    // Waiting has to come after the reading: a child that fills the terminal's buffer blocks until
    // it is read, and waiting first could then last for ever.
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (terminal) {
      ::close(master);
    } else {
      // The child has ended by now, so the file is complete.
      result.err = read("stderr.txt");
    }
    return result;
  }

 private:
  std::map<std::string, std::string> m_variables;
  std::set<std::string> m_unset;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The same text appears on standard error and in the log record, so tests look for it in either
// place.
constexpr const char* kUnknownOption = "unrecognised option '--bogus' on command line";

TEST_F(LedrinLog, FileLoggerOfTheConfigurationWritesLedrinLog) {
  conf("[@ledrin]\nlogger-type=file\nlog-dir=" + at("logs") + "\n");
  const LedrinRun result = run({"--bogus"}, false);
  EXPECT_EQ(result.status, 1);
  // Compares the whole output, so any additional line fails the test.
  EXPECT_EQ(result.err, std::string(kUnknownOption) + "\n") << "no notice without a terminal";
  const std::string log = read("logs/ledrin.log");
  EXPECT_TRUE(contains(log, "[ledrin] ERROR")) << log;
  EXPECT_TRUE(contains(log, kUnknownOption)) << log;
}

TEST_F(LedrinLog, WithoutConfigurationTheUserDataDirectoryHoldsTheLog) {
  const LedrinRun result = run({"--bogus"}, false);
  EXPECT_EQ(result.status, 1);
  // Without conf() no configuration file exists, and the log goes to BRENLO_DATA_HOME joined with
  // "log", which the run has to make itself.
  EXPECT_TRUE(contains(read("data/log/ledrin.log"), kUnknownOption));
}

TEST_F(LedrinLog, RotationOverSixtyThousandNumberedFilesShiftsThemAll) {
  // A chain this long once took one stack frame per file and ended the program with SIGSEGV.
  constexpr int kNumbered = 60000;
  // A limit of 0.001 MB is about a thousand bytes, so the 3000 bytes written below force a
  // rotation at the next start. The rotation limit lies far above 60000, so no file is dropped for
  // its number.
  conf("[@ledrin]\nmax-size-mb=0.001\nmax-rotations=1000000\ndelete-days=0\nlog-dir=" + at("logs") +
       "\n");
  write("logs/ledrin.log", std::string(3000, 'x'));
  for (int i = 1; i <= kNumbered; ++i) {
    const int fd = ::open(at("logs/ledrin." + std::to_string(i) + ".log").c_str(),
                          O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
  }
  const LedrinRun result = run({"--bogus"}, false);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(read("logs/ledrin.log"), kUnknownOption));
  EXPECT_EQ(read("logs/ledrin.1.log"), std::string(3000, 'x'));
  // File 60000 has become 60001 and no 60002 exists, so the chain moved by exactly one place.
  EXPECT_TRUE(std::filesystem::exists(at("logs/ledrin." + std::to_string(kNumbered + 1) + ".log")));
  EXPECT_FALSE(
      std::filesystem::exists(at("logs/ledrin." + std::to_string(kNumbered + 2) + ".log")));
}

TEST_F(LedrinLog, WithoutAHomeTheRecordsGoToStandardErrorAndTheNoticeSaysWhy) {
  // No home candidate is set but $HOME, which names no existing directory: the data directory,
  // and the default log directory below it, have no place. The notice once named an empty path
  // ("log file ;") and blamed permissions.
  for (const char* name : {"BRENLO_DATA_HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) unset(name);
  std::filesystem::create_directories(at("cwd"));
  // The child inherits this directory, so a path wrongly taken as relative would show up in "cwd",
  // which each pass expects to find empty.
  std::filesystem::current_path(at("cwd"));  // the program's current directory
  struct Case {
    const char* name;
    std::string home;
    const char* xdgDataHome;  // nullptr: unset
  };
  const Case cases[] = {
      {"missing home", at("no-such-home"), nullptr},
      {"missing home, XDG_DATA_HOME=~/xd", at("no-such-home"), "~/xd"},
      {"missing home, XDG_DATA_HOME=$HOME/xh", at("no-such-home"), "$HOME/xh"},
      {"relative home", "rel/home", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("HOME", c.home);
    if (c.xdgDataHome == nullptr) {
      // Leaving the name out of the set variables would not be enough: an inherited XDG_DATA_HOME
      // could then give the log a place.
      unset("XDG_DATA_HOME");
    } else {
      set("XDG_DATA_HOME", c.xdgDataHome);
    }
    const LedrinRun result = run({"--bogus"}, false);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err,
                         "\nUnable to write to log file ledrin.log (it has no directory: no home "
                         "directory was found); falling back to stderr. Check this location for "
                         "missing or misconfigured directory permissions.\n"))
        << result.err;
    EXPECT_TRUE(contains(result.err, "[ledrin] ERROR " + std::string(kUnknownOption)))
        << result.err;
    EXPECT_TRUE(std::filesystem::is_empty(at("cwd")));
    EXPECT_FALSE(std::filesystem::exists(at("no-such-home")));
  }
}

TEST_F(LedrinLog, ATildeInTheLogDirectoryIsTheHome) {
  // "log-dir=~/logs" and BL_LOG_DIR=~/envlogs once made a directory named "~" in the current
  // directory and logged there.
  std::filesystem::create_directories(at("home"));
  std::filesystem::create_directories(at("cwd"));
  std::filesystem::current_path(at("cwd"));  // the program's current directory
  set("HOME", at("home"));
  conf("[*]\nlogger-type=file\nlog-dir=~/logs\n");
  EXPECT_EQ(run({"--bogus"}, false).status, 1);
  EXPECT_TRUE(contains(read("home/logs/ledrin.log"), kUnknownOption));
  set("BL_LOG_DIR", "~/envlogs");
  // The configuration still says "~/logs"; the record is expected in "envlogs" because BL_LOG_DIR
  // outranks its log-dir.
  EXPECT_EQ(run({"--bogus"}, false).status, 1);
  EXPECT_TRUE(contains(read("home/envlogs/ledrin.log"), kUnknownOption));
  EXPECT_TRUE(std::filesystem::is_empty(at("cwd")));
}

TEST_F(LedrinLog, AHomeNamedInAnotherEncodingHoldsTheConfigurationAndTheLog) {
  // A home named in Latin-1 ("h\xE9") once counted as no home: ledrin read no configuration
  // from it and logged only to standard error.
  const std::string home = at("h\xE9");
  std::filesystem::create_directories(home);
  // With these gone, only $HOME can lead to the user's configuration and data. BRENLO_CONFIG_DIR
  // stays set, so the system configuration is still looked for inside the tree.
  for (const char* name : {"BRENLO_DATA_HOME", "BRENLO_CONFIG_HOME", "XDG_DATA_HOME",
                           "XDG_CONFIG_HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) {
    unset(name);
  }
  set("HOME", home);
  const LedrinRun plain = run({"--bogus"}, false);
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, std::string(kUnknownOption) + "\n");
  EXPECT_TRUE(contains(read("h\xE9/.local/share/Brenlo/log/ledrin.log"), kUnknownOption));

  // BL_LOG_CONF_FILE is not set here, so the file is found through the home alone, and the "~" in
  // it has to resolve to that same home.
  write("h\xE9/.config/Brenlo/logging.conf", "[@ledrin]\nlog-dir=~/conf-logs\n");
  EXPECT_EQ(run({"--bogus"}, false).status, 1);
  EXPECT_TRUE(contains(read("h\xE9/conf-logs/ledrin.log"), kUnknownOption));
}

TEST_F(LedrinLog, StderrLoggerTypeSendsRecordsToStandardError) {
  conf("[@ledrin]\nlogger-type=file\nlog-dir=" + at("logs") + "\n");
  set("BL_LOGGER_TYPE", "stderr");
  const LedrinRun result = run({"--bogus"}, false);
  EXPECT_EQ(result.status, 1);
  // The variable wins over logger-type=file. The "[ledrin] ERROR" prefix marks the log record, as
  // the program's own message carries none.
  EXPECT_TRUE(contains(result.err, "[ledrin] ERROR " + std::string(kUnknownOption))) << result.err;
  EXPECT_FALSE(contains(result.err, "TTY detected")) << result.err;
  EXPECT_FALSE(std::filesystem::exists(at("logs/ledrin.log")));
}

TEST_F(LedrinLog, TerminalNoticeNamesTheConfigurationAndTheLogFile) {
  conf("[*]\nlogger-type=file\nlog-dir=" + at("logs") + "\n");
  const LedrinRun result = run({}, true);
  EXPECT_EQ(result.status, 0);
  // A comparison of the whole text works because raw mode leaves "\n" as it is.
  EXPECT_EQ(result.err,
            "TTY detected. Printing informational message about logging configuration. "
            "Logging configuration loaded from '" +
                at("logging.conf") + "'. Logging to '" + at("logs") + "/ledrin.log'.\n");

  // Without any configuration file the notice names the system candidate.
  std::filesystem::remove(at("logging.conf"));
  // BL_LOG_CONF_FILE still names the removed file. It is passed over, and the notice gives the
  // system path although no file is there either; the log returns to the data directory.
  const LedrinRun defaults = run({}, true);
  EXPECT_EQ(defaults.err,
            "TTY detected. Printing informational message about logging configuration. "
            "Logging configuration loaded from '" +
                at("system-config") + "/logging.conf'. Logging to '" + at("data") +
                "/log/ledrin.log'.\n");
}

TEST_F(LedrinLog, NoNoticeOnATerminalForStandardErrorRecords) {
  conf("[*]\nlogger-type=file\nlog-dir=" + at("logs") + "\n");
  set("BL_LOGGER_TYPE", "stderr");
  const LedrinRun result = run({}, true);
  EXPECT_EQ(result.status, 0);
  // The set-up differs from the test above only in the logger type, so its empty output shows that
  // the notice belongs to file logging.
  EXPECT_EQ(result.err, "");
}

TEST_F(LedrinLog, BrokenConfigurationIsReported) {
  conf("[@ledrin]\nfoo=1\n");
  const LedrinRun result = run({}, false);
  // An unknown parameter is reported with its name and file but does not stop the program, which
  // still ends with 0.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "ledrin: the log is not set up: Unknown param foo specified in file " +
                            at("logging.conf") + "\n");
}

}  // namespace
