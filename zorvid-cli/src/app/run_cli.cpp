#include "app/run_cli.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "argparse/argparse.h"
#include "base/messages.h"
#include "app/cli.h"
#include "app/dispatch.h"
#include "discovery/filetypes.h"
#include "output/output.h"
#include "sys/run_state.h"

namespace zorvid {

namespace {

constexpr int kUsageStatus = 2;

void report(std::string_view message) { print_message(message); }

// The status of a run whose whole output is `text`: a failed write is reported and ends the
// run with status 2 as in the search, except a closed pipe, which ends it quietly.
int print_result(std::string_view text, int status) {
  output::FdSink out(1);
  const int err = out.write(text);
  if (err == 0 || err == EPIPE) return status;
  report(AppError::os(err).message());
  return kUsageStatus;
}

int finish_parse(const argparse::ParseError& error) {
  if (error.is_display()) return print_result(error.render(), error.exit_code());
  write_stderr(error.render());
  return error.exit_code();
}

// --type-list: every clear before every addition, whatever their order on the line.
int print_type_list(const Cli& cli) {
  zorvid_core::TypeDefs defs = zorvid_core::TypeDefs::builtin();
  for (const std::string& name : cli.type_clear) defs.clear(name);
  for (const std::string& definition : cli.type_add) {
    auto added = defs.add(definition);
    if (!added) {
      report(added.error().display());
      return kUsageStatus;
    }
  }
  return print_result(defs.list_text(), 0);
}

void print_short_usage() {
  write_stderr(
      "Usage: zorvid <pattern> [PATH ...]\n"
      "       zorvid index [path]\n"
      "       zorvid serve [path]\n"
      "       zorvid status [path]\n"
      "Search defaults to the current directory when no path is provided.\n"
      "Run `zorvid --help` for full usage.\n");
}

}  // namespace

std::string pcre2_version_line() {
  char version[64] = {};
  std::string line = "PCRE2 ";
  if (pcre2_config(PCRE2_CONFIG_VERSION, version) > 0) line += version;
  std::uint32_t jit = 0;
  const bool jit_available = pcre2_config(PCRE2_CONFIG_JIT, &jit) == 0 && jit == 1;
  line += jit_available ? " (backtracking engine; JIT available)"
                        : " (backtracking engine; JIT unavailable)";
  return line;
}

int run_command_line(std::span<const std::string> args) {
  const argparse::Command& table = Cli::command_table();
  auto matches = argparse::parse(table, args.empty() ? args : args.subspan(1));
  if (!matches) return finish_parse(matches.error());

  // Judged on the raw matches: only a budget written on the line counts, not its default.
  if (const std::string* sub = matches->subcommand_name(); sub != nullptr && *sub == "serve") {
    const argparse::Matches& serve = *matches->subcommand_matches();
    if (serve.value("watch_mode") == "poll" &&
        serve.source("watch_budget") == argparse::ValueSource::CommandLine) {
      const std::string path[] = {"serve"};
      return finish_parse(
          argparse::usage_error(table, path, argparse::ErrorKind::ArgumentConflict,
                                "--watch-budget cannot be used with --watch-mode poll"));
    }
  }

  auto cli = Cli::from_matches(*matches);
  if (!cli) {
    return finish_parse(
        argparse::usage_error(table, {}, cli.error().kind, std::move(cli).error().message));
  }

  if (cli->type_list) return print_type_list(*cli);
  if (cli->search_zip) {
    report("-z/--search-zip is not supported; decompress the files first");
    return kUsageStatus;
  }
  if (cli->pcre2_version) {
    return print_result(pcre2_version_line() + "\n", 0);
  }

  auto resolved = cli->resolve_options();
  if (!resolved) {
    report(resolved.error().message());
    return kUsageStatus;
  }

  if (!cli->command && !cli->list_files && !cli->pattern && cli->regexp.empty() &&
      !cli->pattern_file) {
    print_short_usage();
    return kUsageStatus;
  }
  auto done = dispatch(*cli, *resolved);
  if (!done && done.error().broken_pipe()) return 0;
  if (!done) {
    report(done.error().message());
    return kUsageStatus;
  }
  return 0;
}

void run_cli(const std::vector<std::string>& args) {
  // The engine's own messages (a walk's unreadable directories) go through the same printer.
  zorvid_core::set_message_sink(&print_message);
  const int status = run_command_line(args);
  if (status == 0) return;
  // The exit happens on the worker while the main thread still waits for it; flush first so
  // nothing written so far is lost, and skip static destructors other threads may still need.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace zorvid
