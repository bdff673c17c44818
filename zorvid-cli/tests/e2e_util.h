// e2e_util.h: helpers for end-to-end tests that run the built zorvid on temporary trees.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorvid_test {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string stdin_text;           // written to the child's standard input, then closed
  std::string stdout_path;          // when set, standard output goes to this file instead
  bool stdout_reader_gone = false;  // standard output is a pipe whose read end is closed
  std::vector<std::string> env;     // extra NAME=VALUE entries
  double timeout_seconds = 60;      // the child is killed after this long
};

// Runs the built zorvid with `args` in working directory `cwd`.
RunResult run_zorvid(const fs::path& cwd, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// Runs any program (argv[0] looked up in PATH) the same way.
RunResult run_program(const fs::path& cwd, const std::vector<std::string>& argv,
                      const RunOptions& options = {});

// A fresh directory per test, removed afterwards.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes `text` to root_/rel, creating parent directories.
  void write(const std::string& rel, std::string_view text);
  fs::path root_;
};

}  // namespace zorvid_test
