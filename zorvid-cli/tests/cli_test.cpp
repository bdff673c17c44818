// End-to-end tests of the command line itself: parsing, informational options, the checks
// made before any command runs, and the exit statuses.
#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace zorvid_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Compared whole against stderr, so each space and newline here counts. Its first line also
// appears as a fragment in APatternFromEOrFIsEnoughForTheSearchMode, which checks that it is
// absent; if the wording changes here alone, that test goes on passing without proving anything.
constexpr const char* kShortUsage =
    "Usage: zorvid <pattern> [PATH ...]\n"
    "       zorvid index [path]\n"
    "       zorvid serve [path]\n"
    "       zorvid status [path]\n"
    "Search defaults to the current directory when no path is provided.\n"
    "Run `zorvid --help` for full usage.\n";

using CommandLine = TempTree;

// Help asked for by a flag, by the help subcommand, or after a subcommand ends with status 0 and
// leaves stderr empty. The cases compare only the start of stdout, so option lists further down
// can change without touching this table.
TEST_F(CommandLine, VersionAndHelpEndWithStatus0) {
  struct Case {
    std::vector<std::string> args;
    const char* out_starts_with;
  };
  const Case cases[] = {
      {{"--version"}, "zorvid 1.0.8\n"},
      {{"-V"}, "zorvid 1.0.8\n"},
      {{"-h"}, "Trigram-indexed regular-expression search for large code bases\n\nUsage: zorvid "},
      {{"--help"}, "Trigram-indexed regular-expression search"},
      {{"help"}, "Trigram-indexed regular-expression search"},
      {{"help", "index"},
       "Build or rebuild the trigram index\n\nUsage: zorvid index [OPTIONS] "
       "[PATH]\n"},
      {{"serve", "--help"}, "Start the persistent search server\n\nUsage: zorvid serve"},
      {{"-i", "search", "-h"}, "Search for a pattern\n\nUsage: zorvid search [OPTIONS] <PATTERN>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult run = run_zorvid(root_, c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, StartsWith(c.out_starts_with));
    EXPECT_EQ(run.err, "");
  }
  // The prefix match above would accept extra text after the version line; this run compares the
  // whole output.
  RunResult version = run_zorvid(root_, {"--version"});
  EXPECT_EQ(version.out, "zorvid 1.0.8\n");
}

// The spaces around the subcommand names matter: "  index " cannot be satisfied by "--index-path",
// which a bare "index" would match.
TEST_F(CommandLine, HelpListsEveryOptionAndSubcommand) {
  RunResult run = run_zorvid(root_, {"--help"});
  // A fatal check, because after a failed run the loop below would only add one failure for each
  // missing text.
  ASSERT_EQ(run.status, 0);
  for (const char* text :
       {"  index ", "  serve ", "  search ", "  status ", "  count-files ", "  help ", "[PATTERN]",
        "[PATH]...", "-i, --ignore-case", "-., --hidden", "-0, --null", "-j, --threads <NUM>",
        "-r, --replace <TEXT>", "--color <COLOR>", "[default: auto]", "-z, --search-zip",
        "--index-path <INDEX_PATH>"}) {
    EXPECT_THAT(run.out, HasSubstr(text));
  }
}

// The usage text goes to stderr and stdout stays empty, so a pipe reading the results never
// receives it as data.
TEST_F(CommandLine, NoArgumentsPrintsTheShortUsage) {
  RunResult run = run_zorvid(root_, {});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, kShortUsage);
  EXPECT_EQ(run.out, "");
}

TEST_F(CommandLine, OptionsWithoutAnyPatternPrintTheShortUsage) {
  RunResult run = run_zorvid(root_, {"-i", "--hidden"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, kShortUsage);
}

// Only the absence of the short usage is checked. The test writes no `patterns` file and ignores
// the exit status, so a run may still fail for a reason of its own.
TEST_F(CommandLine, APatternFromEOrFIsEnoughForTheSearchMode) {
  // The vector type is spelled out for each element because a range-for over a braced list can
  // deduce its type only when the elements share one.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-e", "foo"}, std::vector<std::string>{"-f", "patterns"},
        std::vector<std::string>{"--files"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult run = run_zorvid(root_, args);
    EXPECT_THAT(run.err, Not(HasSubstr("Usage: zorvid <pattern>")));
  }
}

// Repeats are counted per option, not per spelling or position: -i with --ignore-case, the cluster
// -ii, and one flag on either side of the subcommand are all duplicates. The message names the
// long form even when only -i was typed.
TEST_F(CommandLine, RepeatedFlagIsAUsageError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-i", "-i", "foo"},
        std::vector<std::string>{"-i", "search", "-i", "foo"},
        std::vector<std::string>{"search", "foo", "-i", "--ignore-case"},
        std::vector<std::string>{"-ii", "foo"},
        std::vector<std::string>{"-i", "status", "--ignore-case"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult run = run_zorvid(root_, args);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("the argument '--ignore-case' cannot be used multiple times"));
    EXPECT_EQ(run.out, "");
  }
}

// The cases with status, index and count-files show that a bad value stops the run before the
// command acts. Two cases fix the order: with both --engine and --sort wrong, only the engine is
// reported, and `index --follow --engine bogus` complains of the engine rather than of --follow.
TEST_F(CommandLine, OptionValuesAreCheckedInOrderBeforeAnyCommand) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // The messages quote the value as it was typed. With G as 2^30, 17179869184G is 2^34 * 2^30 =
  // 2^64, one more than an unsigned 64-bit number can hold, hence "too large" and not "invalid".
  const Case cases[] = {
      {{"status", "--engine", "PCRE2"}, "zorvid: unrecognized regex engine: PCRE2\n"},
      {{"--sort", "Path", "foo"}, "zorvid: unrecognized sort criteria: Path\n"},
      {{"status", "--sort", "bogus"}, "zorvid: unrecognized sort criteria: bogus\n"},
      {{"--max-filesize", "1.5M", "foo"}, "zorvid: invalid --max-filesize value: 1.5M\n"},
      {{"index", "--max-filesize", "17179869184G"},
       "zorvid: --max-filesize value is too large: 17179869184G\n"},
      {{"-E", "klingon", "foo"}, "zorvid: unsupported encoding: klingon\n"},
      {{"count-files", "--encoding", "klingon"}, "zorvid: unsupported encoding: klingon\n"},
      {{"--engine", "bogus", "--sort", "bogus", "foo"},
       "zorvid: unrecognized regex engine: bogus\n"},
      {{"--regex-size-limit", "10KB", "foo"}, "zorvid: invalid --regex-size-limit value: 10KB\n"},
      {{"--dfa-size-limit", "x", "foo"}, "zorvid: invalid --dfa-size-limit value: x\n"},
      {{"index", "--follow", "--engine", "bogus"}, "zorvid: unrecognized regex engine: bogus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult run = run_zorvid(root_, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

// The second command line also carries a bogus engine, a walker option that serve refuses, and
// --type-list, which by itself would print and end with status 0. The conflict must win over all
// three, in either order of the two options and with the `=` spelling.
TEST_F(CommandLine, WatchBudgetWithPollingIsRefusedBeforeEverythingElse) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"serve", "--watch-mode", "poll", "--watch-budget", "8192"},
        std::vector<std::string>{"serve", "--watch-budget", "5", "--watch-mode=poll", "--engine",
                                 "bogus", "--follow", "--type-list"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult run = run_zorvid(root_, args);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err,
                StartsWith("error: --watch-budget cannot be used with --watch-mode poll\n"));
    EXPECT_THAT(run.err, HasSubstr("Usage: zorvid serve [OPTIONS] [PATH]"));
    EXPECT_EQ(run.out, "");
  }
  // The budget's default does not count as given.
  RunResult poll = run_zorvid(root_, {"serve", "--watch-mode", "poll", "--engine", "bogus"});
  // Reaching the engine complaint proves that the conflict rule did not fire. The bogus engine
  // also keeps the server from starting, so the run ends by itself.
  EXPECT_EQ(poll.status, 2);
  EXPECT_EQ(poll.err, "zorvid: unrecognized regex engine: bogus\n");
}

// These refusals come from the parser and start with "error: ", while the later value checks start
// with "zorvid: ". The expected texts are fragments, so the usage lines around them may vary.
TEST_F(CommandLine, SubcommandValueRefusals) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // The numeric cases sit just outside their ranges: 0 below a minimum of 1, 86401 above 86400,
  // 256 above 255, and 4294967296 = 2^32 above 2^32 - 1. --index-strategy is refused here because
  // no index subcommand precedes it, and the byte 0xff can never occur in valid UTF-8.
  const Case cases[] = {
      {{"serve", "--poll-interval", "0"},
       "invalid value '0' for '--poll-interval <SECONDS>': 0 is not in 1..=86400"},
      {{"serve", "--poll-interval", "86401"}, "86401 is not in 1..=86400"},
      {{"serve", "--max-cpu", "256"}, "256 is not in 0..=255"},
      {{"serve", "--watch-budget", "4294967296"}, "4294967296 is not in 1..=4294967295"},
      {{"serve", "--auto-save-mutations", "0"}, "0 is not in 1..=4294967295"},
      {{"serve", "--watcher-queue-cap", "0"}, "0 is not in 1..=18446744073709551615"},
      {{"serve", "--max-memory", "lots"}, "invalid value 'lots' for '--max-memory <MB>'"},
      {{"index", "--index-buffer", "0"}, "invalid value '0' for '--index-buffer <MB>'"},
      {{"index", "--index-strategy", "External"},
       "invalid value 'External' for '--index-strategy <STRATEGY>'\n  [possible values: "
       "memory, external]"},
      {{"serve", "--watch-mode", "native"}, "[possible values: auto, poll]"},
      {{"status", "a", "b"}, "unexpected argument 'b' found"},
      {{"index", "a", "b"}, "unexpected argument 'b' found"},
      {{"count-files", ""}, "invalid value '' for '[PATH]': a non-empty value is required"},
      {{"search"}, "the following required arguments were not provided:\n  <PATTERN>"},
      {{"serve", "--no-watch", "--watch-mode", "auto"},
       "the argument '--no-watch' cannot be used with '--watch-mode <MODE>'"},
      {{"serve", "--poll-interval", "5", "--no-watch"},
       "the argument '--no-watch' cannot be used with '--poll-interval <SECONDS>'"},
      {{"index", "--exclude"},
       "a value is required for '--exclude <EXCLUDE>' but none was supplied"},
      {{"index", "--force", "--force"}, "the argument '--force' cannot be used multiple times"},
      {{"serve", "--watch-mode", "auto", "--watch-mode", "poll"},
       "the argument '--watch-mode <MODE>' cannot be used multiple times"},
      {{"--max-count", "abc", "foo"}, "invalid value 'abc' for '--max-count <MAX_COUNT>'"},
      {{"--max-filesize", "1M", "--max-filesize", "2M", "foo"},
       "the argument '--max-filesize <NUM>' cannot be used multiple times"},
      {{"--index-strategy", "memory", "foo"}, "unexpected argument '--index-strategy' found"},
      {{"--glob", "a\xff", "foo"}, "the value is not valid UTF-8"},
      {{"help", "nosuch"}, "unrecognized subcommand 'nosuch'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult run = run_zorvid(root_, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, StartsWith("error: "));
    EXPECT_THAT(run.err, HasSubstr(c.err));
    EXPECT_EQ(run.out, "");
  }
}

// Values the parser accepts must get past it: the only complaint left is the command's own.
TEST_F(CommandLine, AcceptedLinesPassTheParser) {
  // Counterparts of the refusals above: the limits themselves (0 and 255, 86400, 4294967295) are
  // accepted, --exclude may be repeated, and a second --max-filesize passes when --no-max-filesize
  // stands between the two. An index path may hold the byte 0xff, unlike a glob. After `--`, -i is
  // a pattern and no longer an option.
  const std::vector<std::string> cases[] = {
      {"serve", "--max-cpu", "0"},
      {"serve", "--max-cpu", "255", "--no-watch"},
      {"serve", "--watch-mode", "poll"},
      {"serve", "--poll-interval=86400", "--watch-budget", "4294967295"},
      {"index", "--force", "--exclude", "a", "--exclude", "b", "--index-strategy=memory", "."},
      {"index", "--hidden", "--no-ignore-messages", "-uu", "--no-require-git"},
      {"--max-filesize", "1M", "--no-max-filesize", "--max-filesize", "2M", "foo"},
      {"--colors", "match:fg:red", "--mmap", "--no-mmap", "--crlf", "foo"},
      {"--engine", "bogus", "-P", "foo"},
      {"-uuu", "-j4", "-0", "-.", "-M80", "foo", "a", "b"},
      {"--index-path", "ix\xff", "status"},
      {"--", "-i"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    // A server that starts runs until it is stopped: serve lines run where the index directory
    // cannot be made (".zorvid" is a file), so the start ends with the command's own error.
    const fs::path cwd = args[0] == "serve" ? root_ / "blocked" : root_;
    // This must come before the run, because the child changes into `blocked` and exits with 126
    // when that directory does not exist.
    if (args[0] == "serve") write("blocked/.zorvid", "not a directory\n");
    RunResult run = run_zorvid(cwd, args);
    // The exit status is left open, since a command may still fail for its own reasons. What must
    // not appear is the parser's "error: " prefix or the refusal of walker options.
    EXPECT_THAT(run.err, Not(StartsWith("error: ")));
    EXPECT_THAT(run.err, Not(HasSubstr("does not support")));
  }
}

// The refusal names the offending options in a fixed order, not the typed one: --no-ignore-vcs is
// given first below, yet --one-file-system is listed first. Options placed before the subcommand
// count as well.
TEST_F(CommandLine, WalkerOptionsAreRefusedByIndexAndServe) {
  RunResult index =
      run_zorvid(root_, {"index", "--follow", "--max-depth", "2", "--ignore-file", "x"});
  EXPECT_EQ(index.status, 2);
  EXPECT_EQ(index.err,
            "zorvid: `index` does not support --follow, --max-depth, --ignore-file; it would be "
            "ignored and the index would not match what you asked for\n");
  RunResult serve = run_zorvid(root_, {"--no-ignore-vcs", "serve", "--one-file-system"});
  EXPECT_EQ(serve.status, 2);
  EXPECT_EQ(serve.err,
            "zorvid: `serve` does not support --one-file-system, --no-ignore-vcs; it would be "
            "ignored and the index would not match what you asked for\n");
  // status accepts the same option, so the refusal belongs to the two commands and not to the
  // parser.
  RunResult status = run_zorvid(root_, {"status", "--follow"});
  EXPECT_THAT(status.err, Not(HasSubstr("does not support")));
}

TEST_F(CommandLine, TypeList) {
  RunResult run = run_zorvid(root_, {"--type-list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, StartsWith("ada: *.adb, *.ads\n"));
  // The leading newline ties the match to the start of a line, so a longer type name that ends in
  // "c" cannot satisfy it.
  EXPECT_THAT(run.out, HasSubstr("\nc: *.[chH], *.[chH].in, *.cats\n"));
  EXPECT_THAT(run.out, HasSubstr("\npy: *.py, *.pyi\n"));
  // One line per type, so a type added or lost anywhere in the list changes this number, even one
  // that no check above names.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 224);
}

// If the options were applied as typed, the second command line would clear its own addition and
// leave py without *.foo. The expected text also shows that clearing py leaves python alone,
// although both start out with the same globs.
TEST_F(CommandLine, TypeListClearsBeforeAddingWhateverTheOrder) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--type-clear", "py", "--type-add", "py:*.foo", "--type-list"},
        std::vector<std::string>{"--type-add", "py:*.foo", "--type-list", "--type-clear", "py"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult run = run_zorvid(root_, args);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("\npy: *.foo\npython: *.py, *.pyi\n"));
  }
}

// The first value has no colon; the second is well formed but includes a type that does not exist.
// Stdout must stay empty, so no partial list comes before the error.
TEST_F(CommandLine, TypeListWithAnInvalidAddition) {
  struct Case {
    const char* add;
    const char* err;
  };
  const Case cases[] = {
      {"foo", "zorvid: invalid --type-add value `foo`: expected `name:glob`\n"},
      {"web:include:nosuch",
       "zorvid: invalid --type-add value `web:include:nosuch`: unrecognized file type `nosuch`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.add);
    RunResult run = run_zorvid(root_, {"--type-add", c.add, "--type-list"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

// Together the three runs fix one precedence, whatever the order on the command line: --type-list,
// then the refusal of -z, then --pcre2-version, then the check of option values and the command
// itself.
TEST_F(CommandLine, InformationalOptionsInTheirOrder) {
  RunResult list = run_zorvid(root_, {"-z", "--type-list", "--pcre2-version", "--engine", "x"});
  EXPECT_EQ(list.status, 0);
  EXPECT_THAT(list.out, StartsWith("ada: "));

  // Without --type-list, -z is refused even though --pcre2-version is typed before it.
  RunResult zip = run_zorvid(root_, {"--pcre2-version", "-z", "--engine", "x"});
  EXPECT_EQ(zip.status, 2);
  EXPECT_EQ(zip.err, "zorvid: -z/--search-zip is not supported; decompress the files first\n");
  EXPECT_EQ(zip.out, "");

  // Status 0 shows that neither the bogus engine nor the index command was reached.
  RunResult version = run_zorvid(root_, {"--pcre2-version", "--engine", "bogus", "index"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, StartsWith("PCRE2 10."));
  // MatchesRegex must match the whole output, so nothing may follow this line. Either JIT word is
  // accepted, because it depends on the PCRE2 library in use.
  EXPECT_THAT(version.out,
              testing::MatchesRegex("PCRE2 [0-9.]+ [0-9-]+ \\(backtracking engine; JIT "
                                    "(available|unavailable)\\)\n"));
  EXPECT_EQ(version.err, "");
}

}  // namespace
}  // namespace zorvid_test
