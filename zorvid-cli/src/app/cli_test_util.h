// cli_test_util.h: for the tests of app/: the command line parsed with the real option table.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli.h"

namespace zorvid {

// Parses `args` (without the program name) with the real table into a Cli; a refused command
// line fails the test and gives a default Cli.
inline Cli parse_cli(const std::vector<std::string>& args) {
  const argparse::Command& kTable = Cli::command_table();
  auto matches = argparse::parse(kTable, args);
  if (!matches) {
    ADD_FAILURE() << matches.error().render();
    return Cli{};
  }
  auto cli = Cli::from_matches(*matches);
  if (!cli) {
    ADD_FAILURE() << cli.error().message;
    return Cli{};
  }
  return *std::move(cli);
}

}  // namespace zorvid
