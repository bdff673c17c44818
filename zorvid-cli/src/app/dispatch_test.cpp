/*
 * Checks the decisions made ahead of each command: which options are refused, when ignore rules
 * are bypassed, and how the server's limits and the listing targets are derived. Most tests feed
 * argument lists through parse_cli, so they depend on the real option table as well as on the
 * functions in dispatch. No test here lets a command run; the one call to dispatch expects a
 * refusal.
 */
#include "app/dispatch.h"
#include "sys/mem.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/cli_test_util.h"

namespace zorvid {
namespace {

TEST(WalkerRefusal, NamesThePresentOptionsInFixedOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted
  };
  // The second case gives the options in nearly the reverse of the table order, and before the
  // subcommand instead of after it; the message must come out the same way round regardless. It
  // names all eleven options, so a new row in the table needs adding here too.
  const Case cases[] = {
      {"index with three, given out of order",
       {"index", "--ignore-file", "x", "--max-depth", "0", "--follow"},
       "`index` does not support --follow, --max-depth, --ignore-file; it would be ignored and "
       "the index would not match what you asked for"},
      {"serve with every one",
       {"--no-ignore-vcs", "--no-ignore-parent", "--no-ignore-global", "--no-ignore-files",
        "--no-ignore-exclude", "--no-ignore-dot", "--ignore-file-case-insensitive", "--ignore-file",
        "a", "--one-file-system", "--max-depth", "1", "-L", "serve"},
       "`serve` does not support --follow, --max-depth, --one-file-system, --ignore-file, "
       "--ignore-file-case-insensitive, --no-ignore-dot, --no-ignore-exclude, --no-ignore-files, "
       "--no-ignore-global, --no-ignore-parent, --no-ignore-vcs; it would be ignored and the "
       "index would not match what you asked for"},
      {"options the commands honour or ignore are not refused",
       {"serve", "--no-ignore-messages", "--no-ignore", "-uu", "--hidden", "--no-require-git"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cli cli = parse_cli(c.args);
    auto refused = refuse_walker_options(cli.command->name(), cli);
    if (c.error == nullptr) {
      EXPECT_TRUE(refused);
    } else {
      // Has to be an ASSERT, since error() is read on the next line and exists only after a
      // refusal.
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), c.error);
    }
  }
}

TEST(WalkerRefusal, RefusedBeforeTheCommandRuns) {
  const Cli cli = parse_cli({"index", "--follow"});
  // Default values are enough, because the refusal comes before the index arm reads them. Without
  // it, this test would start a real index run.
  ResolvedOptions resolved;
  auto done = dispatch(cli, resolved);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "`index` does not support --follow; it would be ignored and the index would not "
            "match what you asked for");
}

TEST(IgnoreBypass, UnrestrictedAtAnyCountOrNoIgnore) {
  EXPECT_FALSE(ignore_bypass(parse_cli({"count-files"})));
  EXPECT_TRUE(ignore_bypass(parse_cli({"count-files", "-u"})));
  EXPECT_TRUE(ignore_bypass(parse_cli({"-uuu", "count-files"})));
  EXPECT_TRUE(ignore_bypass(parse_cli({"count-files", "--no-ignore"})));
}

TEST(ServeResources, MemoryCap) {
  // Counts the calls to default_cap, to show that it is asked once, for the absent value, and not
  // for the four given ones.
  int default_asked = 0;
  const auto default_cap = [&default_asked] {
    ++default_asked;
    return std::uint64_t{777};
  };
  EXPECT_EQ(memory_cap_bytes(1, default_cap), 1048576u);
  // The last value that is still multiplied, 2^44 - 1; the next one up, 2^44, saturates.
  EXPECT_EQ(memory_cap_bytes(17592186044415ull, default_cap), 17592186044415ull << 20);
  EXPECT_EQ(memory_cap_bytes(17592186044416ull, default_cap),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(memory_cap_bytes(std::numeric_limits<std::uint64_t>::max(), default_cap),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(default_asked, 0);
  EXPECT_EQ(memory_cap_bytes(std::nullopt, default_cap), 777u);
  EXPECT_EQ(default_asked, 1);
}

TEST(ServeResources, IndexThreads) {
  struct Case {
    unsigned processors;
    std::optional<std::uint8_t> percent;
    unsigned threads;
  };
  // Shares round up: 3 processors at 50 percent is 1.5 and gives 2, and 7 at 1 percent gives 1.
  // The result is at least 1 even for 0 percent or 0 processors, and percentages above 100 count
  // as 100, so 8 at 250 gives 8. With no percentage, 8 processors give 4, as 50 percent does.
  const Case cases[] = {
      {8, 50, 4},  {3, 50, 2},  {1, 1, 1}, {16, 100, 16}, {8, std::nullopt, 4}, {8, 0, 1},
      {8, 250, 8}, {8, 101, 8}, {7, 1, 1}, {200, 1, 2},   {0, 50, 1},           {255, 255, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.processors) + " processors at " +
                 (c.percent ? std::to_string(*c.percent) : std::string("default")));
    EXPECT_EQ(mem::index_threads(c.processors, c.percent), c.threads);
  }
  // The real count depends on the machine, so only the lower bound can be tested.
  EXPECT_GE(available_processors(), 1u);
}

TEST(ServeResources, ArgumentsFromTheSubcommandAndGlobalOptions) {
  const Cli cli = parse_cli({"serve", "--poll-interval", "30", "--watch-budget", "5", "--exclude",
                             "a", "--exclude", "b", "-u", "--no-require-git", "--max-cpu", "25",
                             "--watcher-queue-cap", "9", "--max-filesize", "1K"});
  auto resolved = cli.resolve_options();
  ASSERT_TRUE(resolved);
  // The memory cap and the processor count are passed in, so the result does not vary by machine:
  // 25 percent of 8 processors is the 2 threads expected below.
  const ServeArgs args =
      build_serve_args(std::get<Command::Serve>(cli.command->value), cli, *resolved, 123, 8);
  EXPECT_EQ(args.poll_interval, std::chrono::seconds(30));
  EXPECT_EQ(args.watch_budget, 5u);
  EXPECT_EQ(args.exclude, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(args.no_ignore);
  EXPECT_TRUE(args.no_require_git);
  EXPECT_EQ(args.index_threads, 2u);
  EXPECT_EQ(args.watcher_queue_cap, 9u);
  // This flag, no_watch and watch_mode are not on the command line above, so these checks pin
  // their defaults.
  EXPECT_FALSE(args.auto_save_mutations);
  EXPECT_EQ(args.max_filesize, 1024u);
  EXPECT_EQ(args.max_memory_bytes, 123u);
  EXPECT_FALSE(args.no_watch);
  EXPECT_EQ(args.watch_mode, WatchMode::Auto);
}

TEST(FileListing, EveryPositionalIsATarget) {
  // The value of -e is not a positional argument, so x must not appear among the targets.
  EXPECT_EQ(listing_targets(parse_cli({"--files", "-e", "x", "a", "b"})),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(listing_targets(parse_cli({"--files"})).empty());
}

}  // namespace
}  // namespace zorvid
