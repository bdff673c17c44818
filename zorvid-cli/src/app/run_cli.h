// run_cli.h: the command line from the process arguments to the exit status: parse, the
// informational options (--type-list, --search-zip, --pcre2-version), the resolution of option
// values, and the dispatch to one command. Runs on the worker thread (worker.h).
#pragma once

#include <span>
#include <string>
#include <vector>

namespace zorvid {

// Runs the command line `args` (argument 0 included) and returns the process status: 0 for
// help, version and every command that completes, 2 for usage errors and failed commands.
// Writes the parser's help and version texts, the file-type list and the engine line to
// standard output and every diagnostic to standard error. Commands that end the process
// themselves (the search mode) do not return.
int run_command_line(std::span<const std::string> args);

// The worker's body: runs the command line and ends the process at once with its status when
// that is not 0, after flushing standard output and standard error; returns otherwise.
void run_cli(const std::vector<std::string>& args);

// The engine line of --pcre2-version, without its newline.
std::string pcre2_version_line();

}  // namespace zorvid
