/*
 * Checks the command line stage by stage: the shape of the option table, the `Cli` record made
 * from parsed words, the resolution of text values, and the `SearchOptions` built at the end. Most
 * tests run a table of cases, each with a name for the failure trace, a word list and either a
 * check function or an expected error. The words go through `parse_cli`; the `resolve` and `build`
 * helpers carry the result on to the later stages. The terminal question is answered by a
 * callback, so no result depends on where the tests run.
 */
#include "app/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli_options.h"
#include "app/cli_test_util.h"

namespace zorvid {
namespace {

using argparse::ArgKind;
using argparse::ValueType;
using output::ColorChoice;
using output::HeadingChoice;
using search::EngineChoice;
using search::SearchOptions;
using search::SortKind;
using search::SortMode;

// Unwraps the resolution for tests that expect it to succeed. Tests of failing input call
// `resolve_options` themselves, since this helper reports any error as a test failure.
ResolvedOptions resolve(const Cli& cli) {
  auto r = cli.resolve_options();
  if (!r) {
    // ASSERT macros contain a bare `return;`, which does not compile in a function that returns a
    // value. ADD_FAILURE records the failure and carries on, so a default record is returned to
    // let the caller finish.
    ADD_FAILURE() << r.error().message();
    return ResolvedOptions{};
  }
  return *r;
}

// Runs all three stages: parse, resolve, build. The pattern is the fixed word "pat", which differs
// from the positionals in the cases, so a mix-up of the two shows. Without a second argument the
// output counts as a pipe.
SearchOptions build(const std::vector<std::string>& args, bool terminal = false) {
  const Cli cli = parse_cli(args);
  // Passing a callback selects the overload that does not look at descriptor 1; with the other
  // one, line numbers would depend on how the test was started.
  return cli.build_search_opts("pat", resolve(cli), [terminal] { return terminal; });
}

// The table's shape is what the help screen, the parser and Cli::from_matches all rely on: a
// lost row or a letter given twice would silently change the command line.
TEST(SearchOptionTable, ShapeOfTheTable) {
  const std::span<const argparse::Arg> table = search_option_table();
  // Fatal on purpose: the next lines index the table and call `back()`, which is undefined on an
  // empty span.
  ASSERT_EQ(table.size(), 105u);
  EXPECT_EQ(table[0].id, "pattern");
  EXPECT_EQ(table[1].id, "paths");
  EXPECT_EQ(table.back().id, "search_zip");
  // One counter for each kind of row, with single values split further by type. Together they show
  // which sort of row was added or lost, where the size alone only shows that something changed.
  int flags = 0, texts = 0, numbers = 0, paths = 0, lists = 0, counts = 0, positionals = 0;
  std::set<std::string_view> longs;
  std::set<char> shorts;
  for (const argparse::Arg& arg : table) {
    // Adds the row's id to every failure below; without it, a failing check in this loop would not
    // say which option is at fault.
    SCOPED_TRACE(arg.id);
    switch (arg.kind) {
      case ArgKind::Flag:
        ++flags;
        break;
      case ArgKind::Count:
        ++counts;
        break;
      case ArgKind::List:
        ++lists;
        break;
      case ArgKind::Positional:
      case ArgKind::PositionalList:
        ++positionals;
        break;
      // A value row of some other type would raise none of the three counters, so the expected
      // counts would no longer add up to the table size.
      case ArgKind::Value:
        if (arg.type == ValueType::Text) ++texts;
        if (arg.type == ValueType::UInt) ++numbers;
        if (arg.type == ValueType::Path) ++paths;
        break;
    }
    // Positionals have no names to compare and must not be global, so they leave the loop here,
    // before the checks that hold for named options.
    if (arg.kind == ArgKind::Positional || arg.kind == ArgKind::PositionalList) {
      EXPECT_FALSE(arg.global);
      continue;
    }
    EXPECT_TRUE(arg.global);
    // `insert` returns a pair whose `second` is false when the element was already there, so this
    // one call both records the name and detects a duplicate.
    EXPECT_TRUE(longs.insert(arg.long_name).second) << "long name used twice";
    // Rows without a letter all carry NUL; putting it in the set would report the second such row
    // as a duplicate.
    if (arg.short_name != '\0') {
      EXPECT_TRUE(shorts.insert(arg.short_name).second);
    }
    EXPECT_FALSE(arg.help.empty());
  }
  // The counts must add up to the table size: 71 + 14 + 7 + 1 + 9 + 1 + 2 = 105. When adding an
  // option, change the count of its kind and the size together.
  EXPECT_EQ(flags, 71);
  EXPECT_EQ(texts, 14);
  EXPECT_EQ(numbers, 7);
  EXPECT_EQ(paths, 1);
  EXPECT_EQ(lists, 9);
  EXPECT_EQ(counts, 1);
  EXPECT_EQ(positionals, 2);
  // Only 38 of the 103 named options have a letter. Upper and lower case count as different, as
  // with `-s` and `-S`.
  EXPECT_EQ(shorts.size(), 38u);
}

// Covers the values as the parser leaves them, before any resolution: words such as an engine name
// or a size are still plain text here.
TEST(CliRecord, ReadsTheParsedValues) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The check returns void, so ASSERT macros can be used inside it; they leave the lambda only,
    // and the loop goes on with the next case.
    std::function<void(const Cli&)> check;
  };
  const Case cases[] = {
      {"lists keep command-line order",
       {"-i", "foo", "-e", "bar", "-e", "baz"},
       [](const Cli& c) {
         EXPECT_TRUE(c.ignore_case);
         // Comparing an optional with a plain value is false when the optional is empty, so this
         // also proves that the pattern was given.
         EXPECT_EQ(c.pattern, "foo");
         EXPECT_EQ(c.regexp, (std::vector<std::string>{"bar", "baz"}));
       }},
      {"with -e the first positional still parses as the pattern",
       {"-e", "foo", "src"},
       [](const Cli& c) {
         EXPECT_EQ(c.regexp, std::vector<std::string>{"foo"});
         // The parser assigns positionals by position alone and does not look at `-e`. Here "src"
         // lands in `pattern` and `paths` stays empty, so `pattern` by itself does not tell
         // whether the word was meant as a search pattern.
         EXPECT_EQ(c.pattern, "src");
         EXPECT_TRUE(c.paths.empty());
       }},
      {"--no-max-filesize after --max-filesize wins",
       {"--max-filesize", "1M", "--no-max-filesize", "foo"},
       [](const Cli& c) {
         // The later option has emptied the earlier one, so "1M" is not merely outranked but gone
         // from the record.
         EXPECT_FALSE(c.max_filesize);
         EXPECT_TRUE(c.no_max_filesize);
       }},
      {"--max-filesize after --no-max-filesize wins",
       {"--no-max-filesize", "--max-filesize", "1M", "foo"},
       [](const Cli& c) {
         EXPECT_EQ(c.max_filesize, "1M");
         EXPECT_FALSE(c.no_max_filesize);
       }},
      {"--column --no-column --column",
       {"--column", "--no-column", "--column", "foo"},
       [](const Cli& c) {
         // Three words show that the override is applied each time an option appears: the last
         // `--column` clears the flag that had cleared the first.
         EXPECT_TRUE(c.column);
         EXPECT_FALSE(c.no_column);
       }},
      {"--no-encoding forgets an earlier --encoding",
       {"-E", "utf-16le", "--no-encoding", "foo"},
       [](const Cli& c) { EXPECT_FALSE(c.encoding); }},
      {"--block-buffered cancels --line-buffered",
       {"--line-buffered", "--block-buffered"},
       [](const Cli& c) {
         // This case has no pattern at all, which also shows that the parser accepts a command
         // line without positionals.
         EXPECT_FALSE(c.line_buffered);
         EXPECT_TRUE(c.block_buffered);
       }},
      {"count and the odd letters",
       {"-uuu", "-j4", "-0", "-.", "-M", "80", "foo"},
       [](const Cli& c) {
         // `-uuu` is one word holding the same letter three times, and each letter counts. The
         // other words cover a value joined to its letter (`-j4`), one in its own word (`-M 80`),
         // and a digit and a dot used as flag letters.
         EXPECT_EQ(c.unrestricted, 3);
         EXPECT_EQ(c.threads, 4u);
         EXPECT_TRUE(c.null);
         EXPECT_TRUE(c.hidden);
         EXPECT_EQ(c.max_columns, 80u);
       }},
      {"defaults: color and engine say auto, everything else is absent",
       {},
       [](const Cli& c) {
         // The two "auto" words come from `with_default` in the option table. They are the only
         // text options with a default, the rest being empty optionals.
         EXPECT_EQ(c.color, "auto");
         EXPECT_EQ(c.engine, "auto");
         EXPECT_EQ(c.unrestricted, 0);
         EXPECT_FALSE(c.pattern);
         EXPECT_FALSE(c.command);
       }},
      {"engine words are checked later, not by the parser",
       {"--engine", "bogus", "foo"},
       [](const Cli& c) { EXPECT_EQ(c.engine, "bogus"); }},
      {"global options after the subcommand name",
       {"status", "--index-path", "/tmp/ix", "-u", "there"},
       [](const Cli& c) {
         // Must come first and be fatal, because the next line dereferences the optional command.
         ASSERT_TRUE(c.command);
         // `std::get` throws when the variant holds another subcommand, so a wrong choice fails
         // the test as well. "there" becomes the path because `-u` takes no value.
         EXPECT_EQ(std::get<Command::Status>(c.command->value).path, "there");
         EXPECT_EQ(c.index_path, "/tmp/ix");
         EXPECT_EQ(c.unrestricted, 1);
       }},
      {"the index path keeps bytes that are not UTF-8",
       {"--index-path", "ix\xff"},
       [](const Cli& c) { EXPECT_EQ(c.index_path, "ix\xff"); }},
  };
  for (const Case& c : cases) {
    // Names the case in any failure reported from inside its lambda, whose line number alone does
    // not tell which words were parsed.
    SCOPED_TRACE(c.name);
    c.check(parse_cli(c.args));
  }
}

// Passes in an empty `Matches`, which a real parse does not produce, because the table supplies a
// value for each flag.
TEST(CliRecord, GuardsAgainstMatchesThatLackAValue) {
  auto cli = Cli::from_matches(argparse::Matches{});
  ASSERT_FALSE(cli);
  // The message names `ignore_case` because the two entries before it in the table, `pattern` and
  // `paths`, may rightly be absent; it is the first whose value must exist. Moving another flag
  // ahead of it would change this text.
  EXPECT_EQ(cli.error().message, "the following required argument was not provided: ignore_case");
  // The guard leaves through the same exit code, 2, as a usage error.
  EXPECT_EQ(cli.error().exit_code(), 2);
}

// Each block keeps its `Cli` in a named variable because the record is held by reference: it lives
// inside `c.command`, and a reference taken from a temporary would dangle on the next line.
TEST(Subcommands, RecordsWithDefaultsAndGivenValues) {
  {
    Cli c = parse_cli({"index"});
    const auto& index = std::get<Command::Index>(c.command->value);
    EXPECT_EQ(index.path, ".");
    EXPECT_EQ(index.strategy, zorvid_core::IndexStrategy::External);
    // Empty, not 0: the record passes on that no buffer size was asked for, and the default is
    // left to its reader.
    EXPECT_FALSE(index.index_buffer_mb);
    EXPECT_FALSE(index.force);
  }
  {
    Cli c = parse_cli({"index", "--exclude", "a", "--force", "--exclude", "b", "--index-strategy",
                       "memory", "--index-buffer", "8", "dir"});
    const auto& index = std::get<Command::Index>(c.command->value);
    EXPECT_EQ(index.path, "dir");
    // The two `--exclude` values stand on either side of `--force`, showing that a list gathers
    // its values across other options and keeps their order.
    EXPECT_EQ(index.exclude, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(index.strategy, zorvid_core::IndexStrategy::Memory);
    EXPECT_EQ(index.index_buffer_mb, 8u);
    EXPECT_TRUE(index.force);
  }
  {
    Cli c = parse_cli({"serve"});
    const auto& serve = std::get<Command::Serve>(c.command->value);
    EXPECT_EQ(serve.path, ".");
    EXPECT_EQ(serve.watch_mode, WatchMode::Auto);
    EXPECT_EQ(serve.poll_interval, 120u);
    EXPECT_EQ(serve.watch_budget, 8192u);
    // These four stay empty when not given, while the poll interval and watch budget above have
    // real defaults. That leaves a given 0 recognisable, as the `--max-cpu 0` block shows.
    EXPECT_FALSE(serve.max_memory_mb);
    EXPECT_FALSE(serve.max_cpu_percent);
    EXPECT_FALSE(serve.auto_save_mutations);
    EXPECT_FALSE(serve.watcher_queue_cap);
  }
  {
    Cli c = parse_cli({"serve", "--watch-mode", "poll", "--poll-interval", "86400", "--max-memory",
                       "17592186044416", "--max-cpu", "255", "--auto-save-mutations", "4294967295",
                       "--watcher-queue-cap", "1", "root"});
    const auto& serve = std::get<Command::Serve>(c.command->value);
    EXPECT_EQ(serve.path, "root");
    EXPECT_EQ(serve.watch_mode, WatchMode::Poll);
    EXPECT_EQ(serve.poll_interval, 86400u);
    // 17592186044416 is 2^44. The number is stored as typed, without scaling to bytes; multiplied
    // by 2^20 it would be 2^64, one more than 64 bits can hold.
    EXPECT_EQ(serve.max_memory_mb, 17592186044416u);
    EXPECT_EQ(serve.max_cpu_percent, 255);
    // 4294967295 is the largest 32-bit unsigned value and 255, above, the largest 8-bit one; both
    // must arrive without wrapping.
    EXPECT_EQ(serve.auto_save_mutations, 4294967295u);
    EXPECT_EQ(serve.watcher_queue_cap, 1u);
  }
  {
    Cli c = parse_cli({"serve", "--max-cpu", "0", "--no-watch"});
    const auto& serve = std::get<Command::Serve>(c.command->value);
    // Zero is accepted and present. Were it treated as "not given", the optional would be empty
    // and this comparison would fail.
    EXPECT_EQ(serve.max_cpu_percent, 0);
    EXPECT_TRUE(serve.no_watch);
  }
  {
    Cli c = parse_cli({"search", "foo"});
    const auto& search = std::get<Command::Search>(c.command->value);
    EXPECT_EQ(search.pattern, "foo");
    EXPECT_TRUE(search.paths.empty());
    // After `search`, the word "foo" belongs to the subcommand's own record, so the top-level
    // pattern stays empty. Code that needs the pattern has to look in the place that matches the
    // form used.
    EXPECT_FALSE(c.pattern);
  }
  // The temporary `Cli` lives until the end of the whole expression, so reading the path inside
  // one macro call is fine; storing a reference to it would not be.
  EXPECT_EQ(std::get<Command::CountFiles>(parse_cli({"count-files", "x"}).command->value).path,
            "x");
}

// Most cases give two bad values at once, so the message shows which was looked at first. Taken in
// sequence they pin down the order: engine, sort, file size, encoding, regex size, DFA size.
// Reordering the steps in `resolve_options` would change which error a user sees.
TEST(Resolution, InOrderFirstFailureWins) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {"engine word is case-sensitive", {"--engine", "PCRE2"}, "unrecognized regex engine: PCRE2"},
      {"engine before sort",
       {"--engine", "bogus", "--sort", "bogus"},
       "unrecognized regex engine: bogus"},
      {"sort before size",
       {"--sort", "Path", "--max-filesize", "x"},
       "unrecognized sort criteria: Path"},
      {"--sortr is read when --sort is absent",
       {"--sortr", "mtime"},
       "unrecognized sort criteria: mtime"},
      {"size before encoding",
       {"--max-filesize", "1.5M", "-E", "klingon"},
       "invalid --max-filesize value: 1.5M"},
      {"too large",
       {"--max-filesize", "17179869184G"},
       "--max-filesize value is too large: 17179869184G"},
      {"encoding before regex size",
       {"-E", "klingon", "--regex-size-limit", "x"},
       "unsupported encoding: klingon"},
      {"regex size before DFA size",
       {"--regex-size-limit", "1x", "--dfa-size-limit", "y"},
       "invalid --regex-size-limit value: 1x"},
      {"DFA size",
       {"--dfa-size-limit", "9999999999999G"},
       "--dfa-size-limit value is too large: 9999999999999G"},
      {"subcommands are checked too",
       {"status", "--sort", "bogus"},
       "unrecognized sort criteria: bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing itself must succeed here, since these options are plain text to the parser; the
    // failure has to come from the resolution.
    auto r = parse_cli(c.args).resolve_options();
    // Reading `error()` makes sense only on a failed result, so the check is fatal and ends the
    // whole test, not just this case.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Covers both the defaults and the choice between options that compete for one setting.
TEST(Resolution, Values) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const ResolvedOptions&)> check;
  };
  const Case cases[] = {
      {"defaults",
       {},
       [](const ResolvedOptions& r) {
         EXPECT_EQ(r.engine, EngineChoice::Auto);
         EXPECT_FALSE(r.sort);
         // The default limit is 64M: 64 * 1024 * 1024 = 67108864.
         EXPECT_EQ(r.max_filesize, 67108864u);
         // The limit is set although the user gave none. This flag is what tells the built-in 64M
         // apart from `--max-filesize 64M`, which yields the same number.
         EXPECT_FALSE(r.max_filesize_explicit);
         EXPECT_EQ(r.encoding, zorvid_core::EncodingMode::automatic());
         EXPECT_FALSE(r.regex_size_limit);
         EXPECT_FALSE(r.dfa_size_limit);
       }},
      {"-P wins and the engine word is not read",
       {"-P", "--engine", "bogus"},
       [](const ResolvedOptions& r) { EXPECT_EQ(r.engine, EngineChoice::Pcre2); }},
      {"--engine pcre2 equals -P",
       {"--engine", "pcre2"},
       [](const ResolvedOptions& r) { EXPECT_EQ(r.engine, EngineChoice::Pcre2); }},
      {"--engine default",
       {"--engine", "default"},
       [](const ResolvedOptions& r) { EXPECT_EQ(r.engine, EngineChoice::Default); }},
      {"--sort wins over --sortr, which is not examined",
       {"--sort", "path", "--sortr", "bogus"},
       [](const ResolvedOptions& r) {
         // The first member of `SortMode` is the descending flag, so this is ascending by path.
         // The bad `--sortr` word raises no error, because it is not read once `--sort` is
         // present.
         EXPECT_EQ(r.sort, (SortMode{false, SortKind::Path}));
       }},
      {"--sortr wins over --sort-files",
       {"--sort-files", "--sortr", "created"},
       [](const ResolvedOptions& r) {
         // `--sort-files` counts only when `--sortr` is absent, even though it comes first on this
         // command line.
         EXPECT_EQ(r.sort, (SortMode{true, SortKind::Created}));
       }},
      {"--sort-files alone",
       {"--sort-files"},
       [](const ResolvedOptions& r) {
         EXPECT_EQ(r.sort, (SortMode{false, SortKind::Path}));
       }},
      {"--sortr none does not sort",
       {"--sortr", "none"},
       [](const ResolvedOptions& r) { EXPECT_FALSE(r.sort); }},
      {"--no-max-filesize: no limit, explicit",
       {"--no-max-filesize"},
       [](const ResolvedOptions& r) {
         // No limit is an empty optional, with the explicit flag set. Testing only the optional
         // would not show that the user asked for this.
         EXPECT_FALSE(r.max_filesize);
         EXPECT_TRUE(r.max_filesize_explicit);
       }},
      {"--max-filesize 64M equals the default but is explicit",
       {"--max-filesize", "64M"},
       [](const ResolvedOptions& r) {
         EXPECT_EQ(r.max_filesize, 67108864u);
         EXPECT_TRUE(r.max_filesize_explicit);
       }},
      {"encoding label",
       {"-E", " UTF-16LE "},
       [](const ResolvedOptions& r) {
         // Encoding labels are trimmed and compared without regard to case, unlike engine and sort
         // words, where "PCRE2" and "Path" are refused.
         EXPECT_EQ(r.encoding, zorvid_core::EncodingMode::named(zorvid_core::Encoding::Utf16Le));
       }},
      {"encoding none",
       {"--encoding=none"},
       [](const ResolvedOptions& r) { EXPECT_EQ(r.encoding, zorvid_core::EncodingMode::none()); }},
      {"size limits",
       {"--regex-size-limit", "2M", "--dfa-size-limit", "0"},
       [](const ResolvedOptions& r) {
         EXPECT_EQ(r.regex_size_limit, 2u << 20);
         // A limit of 0 stays a limit of 0; it is not turned into "no limit", which would be an
         // empty optional.
         EXPECT_EQ(r.dfa_size_limit, 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(resolve(parse_cli(c.args)));
  }
}

// The limits sit around 2^64. 17179869183G is (2^34 - 1) * 2^30 and still fits, while 17179869184G
// is exactly 2^64 and is too large; 18014398509481984K reaches the same product as 2^54 * 2^10. A
// bare 18446744073709551616 is reported as invalid instead, because its digits already overflow
// before any suffix is applied.
TEST(ParseByteSize, SuffixesTrimmingAndLimits) {
  struct Case {
    // The case with Unicode spaces is split into two literals because a hex escape takes every hex
    // digit that follows: joined, `\xa0` and the `3` would be read as one escape.
    const char* text;
    std::optional<std::uint64_t> value;
    // Null means that the case must succeed and `value` is compared. Otherwise the message is
    // compared in full; it quotes the trimmed text, so " 1 0 " is reported as "1 0" and blanks
    // alone as nothing.
    const char* error;
  };
  const Case cases[] = {
      {"10K", 10240, nullptr},
      {"10k", 10240, nullptr},
      {" 10 k ", 10240, nullptr},
      {"\xc2\xa0"
       "3m\xe3\x80\x80",
       3u << 20, nullptr},  // no-break space, ideographic space
      {"1G", 1u << 30, nullptr},
      {"+5", 5, nullptr},
      {"0", 0, nullptr},
      {"0K", 0, nullptr},
      {"18446744073709551615", 18446744073709551615u, nullptr},
      {"17179869183G", 17179869183ull << 30, nullptr},
      {"1.5M", std::nullopt, "invalid --max-filesize value: 1.5M"},
      {"-5", std::nullopt, "invalid --max-filesize value: -5"},
      {"K", std::nullopt, "invalid --max-filesize value: K"},
      {"+", std::nullopt, "invalid --max-filesize value: +"},
      {"10KB", std::nullopt, "invalid --max-filesize value: 10KB"},
      {"10T", std::nullopt, "invalid --max-filesize value: 10T"},
      {"", std::nullopt, "invalid --max-filesize value: "},
      {"  ", std::nullopt, "invalid --max-filesize value: "},
      {" 1 0 ", std::nullopt, "invalid --max-filesize value: 1 0"},
      {"18446744073709551616", std::nullopt, "invalid --max-filesize value: 18446744073709551616"},
      {"17179869184G", std::nullopt, "--max-filesize value is too large: 17179869184G"},
      {"18014398509481984K", std::nullopt, "--max-filesize value is too large: 18014398509481984K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_byte_size("--max-filesize", c.text);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the assertion fails, so `error()` is not
      // called on a good result.
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

// Sort words are matched exactly, without trimming or case folding. For " path" the message
// therefore has two spaces, one from the message and one from the input.
TEST(ParseSort, WordsAndDirection) {
  struct Case {
    const char* text;
    bool descending;
    // An empty value is a success when `error` is null: "none" asks for no sorting, and the
    // direction then has no effect.
    std::optional<SortMode> sort;
    const char* error;
  };
  const Case cases[] = {
      {"none", true, std::nullopt, nullptr},
      {"path", false, SortMode{false, SortKind::Path}, nullptr},
      {"modified", true, SortMode{true, SortKind::Modified}, nullptr},
      {"accessed", false, SortMode{false, SortKind::Accessed}, nullptr},
      {"created", true, SortMode{true, SortKind::Created}, nullptr},
      {"Path", false, std::nullopt, "unrecognized sort criteria: Path"},
      {" path", false, std::nullopt, "unrecognized sort criteria:  path"},
      {"", false, std::nullopt, "unrecognized sort criteria: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_sort(c.text, c.descending);
    if (c.error == nullptr) {
      ASSERT_TRUE(v) << v.error().message();
      // `*v` unwraps only the outer result; what remains is itself an optional, so "none" compares
      // equal to an empty `sort`.
      EXPECT_EQ(*v, c.sort);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

// Covers the settings that follow from several options together. One group shows that `--json` is
// dropped as soon as an option asks for counts or file names instead of matches, namely `--count`,
// `--count-matches`, `-l`, `--files-without-match` or `--files`.
TEST(BuildSearchOpts, DerivedSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const SearchOptions&)> check;
    // Last member with a default, so that cases may leave it out; only the case that needs a
    // terminal sets it.
    bool terminal = false;
  };
  const Case cases[] = {
      {"-u: no-ignore only",
       {"-u"},
       [](const SearchOptions& o) {
         // The levels of `-u` build on each other: one sets `no_ignore`, two add `hidden`, three
         // add `binary`. Checking that the next level is still off catches a threshold that is one
         // too low.
         EXPECT_TRUE(o.no_ignore);
         EXPECT_FALSE(o.hidden);
         EXPECT_FALSE(o.binary);
       }},
      {"-uu: also hidden",
       {"-uu"},
       [](const SearchOptions& o) {
         EXPECT_TRUE(o.no_ignore);
         EXPECT_TRUE(o.hidden);
         EXPECT_FALSE(o.binary);
       }},
      {"-uuu: also binary",
       {"-uuu"},
       [](const SearchOptions& o) { EXPECT_TRUE(o.no_ignore && o.hidden && o.binary); }},
      {"--json alone", {"--json"}, [](const SearchOptions& o) { EXPECT_TRUE(o.json); }},
      {"--json --count",
       {"--json", "--count"},
       [](const SearchOptions& o) { EXPECT_FALSE(o.json); }},
      {"--json -l", {"--json", "-l"}, [](const SearchOptions& o) { EXPECT_FALSE(o.json); }},
      {"--json --files",
       {"--json", "--files"},
       [](const SearchOptions& o) { EXPECT_FALSE(o.json); }},
      {"--json --count-matches",
       {"--json", "--count-matches"},
       [](const SearchOptions& o) { EXPECT_FALSE(o.json); }},
      {"--json --files-without-match",
       {"--json", "--files-without-match"},
       [](const SearchOptions& o) { EXPECT_FALSE(o.json); }},
      {"--pretty --color never",
       {"--pretty", "--color", "never"},
       [](const SearchOptions& o) {
         // `--pretty` beats an explicit `--color never`, whatever their order, because the two are
         // not an override pair in the table.
         EXPECT_EQ(o.color, ColorChoice::Always);
         EXPECT_EQ(o.heading, HeadingChoice::Always);
         EXPECT_FALSE(o.no_line_number);
       }},
      {"--color Always means auto",
       {"--color", "Always"},
       [](const SearchOptions& o) { EXPECT_EQ(o.color, ColorChoice::Auto); }},
      {"--color never",
       {"--color=never"},
       [](const SearchOptions& o) { EXPECT_EQ(o.color, ColorChoice::Never); }},
      {"--vimgrep shows columns and line numbers",
       {"--vimgrep"},
       [](const SearchOptions& o) {
         EXPECT_TRUE(o.column);
         // A shown column brings line numbers with it, even into a pipe. `--no-line-number` is
         // stronger: it hides them with `--vimgrep`, and also when `--line-number` comes after it.
         EXPECT_FALSE(o.no_line_number);
       }},
      {"--vimgrep --no-line-number",
       {"--vimgrep", "--no-line-number"},
       [](const SearchOptions& o) { EXPECT_TRUE(o.no_line_number); }},
      {"--no-line-number --line-number hides them",
       {"--no-line-number", "--line-number"},
       [](const SearchOptions& o) { EXPECT_TRUE(o.no_line_number); }},
      {"--column shows line numbers",
       {"--column"},
       [](const SearchOptions& o) { EXPECT_FALSE(o.no_line_number); }},
      {"neither flag, a pipe: hidden",
       {},
       [](const SearchOptions& o) { EXPECT_TRUE(o.no_line_number); }},
      {"neither flag, a terminal: shown",
       {},
       [](const SearchOptions& o) { EXPECT_FALSE(o.no_line_number); },
       true},
      {"--heading --no-heading",
       {"--heading", "--no-heading"},
       [](const SearchOptions& o) { EXPECT_EQ(o.heading, HeadingChoice::Always); }},
      {"--no-heading",
       {"--no-heading"},
       [](const SearchOptions& o) { EXPECT_EQ(o.heading, HeadingChoice::Never); }},
      {"no heading option",
       {},
       [](const SearchOptions& o) { EXPECT_EQ(o.heading, HeadingChoice::Auto); }},
      {"separators default",
       {},
       [](const SearchOptions& o) {
         // The context separator is an optional with a default text. `--no-context-separator`
         // empties it, even when a separator is given as well, which differs from an empty string.
         EXPECT_EQ(o.context_separator, "--");
         EXPECT_EQ(o.field_match_separator, ":");
         EXPECT_EQ(o.field_context_separator, "-");
         // The path separator has no default text; empty means that none was requested.
         EXPECT_FALSE(o.path_separator);
       }},
      {"separators given",
       {"--context-separator", "~", "--field-match-separator", "=", "--field-context-separator",
        "+", "--path-separator", "\\"},
       [](const SearchOptions& o) {
         EXPECT_EQ(o.context_separator, "~");
         EXPECT_EQ(o.field_match_separator, "=");
         EXPECT_EQ(o.field_context_separator, "+");
         // The C++ literal is a single backslash.
         EXPECT_EQ(o.path_separator, "\\");
       }},
      {"--no-context-separator beats --context-separator",
       {"--no-context-separator", "--context-separator", "X"},
       [](const SearchOptions& o) { EXPECT_FALSE(o.context_separator); }},
      {"--no-ignore-files drops --ignore-file",
       {"--no-ignore-files", "--ignore-file", "a"},
       [](const SearchOptions& o) { EXPECT_TRUE(o.ignore_file.empty()); }},
      {"--ignore-file kept",
       {"--ignore-file", "a", "--ignore-file", "b"},
       [](const SearchOptions& o) {
         // The order has to survive, since later ignore files take precedence over earlier ones.
         EXPECT_EQ(o.ignore_file, (std::vector<std::string>{"a", "b"}));
       }},
      {"--multiline-dotall implies multiline",
       {"--multiline-dotall"},
       [](const SearchOptions& o) {
         // Derived here and not in the parser: `Cli` has a separate field for each option, and
         // only the built settings carry the implication.
         EXPECT_TRUE(o.multiline);
         EXPECT_TRUE(o.multiline_dotall);
       }},
      {"--trace implies stats", {"--trace"}, [](const SearchOptions& o) { EXPECT_TRUE(o.stats); }},
      {"--debug implies stats", {"--debug"}, [](const SearchOptions& o) { EXPECT_TRUE(o.stats); }},
      {"types and globs are copied in order",
       {"-t", "py", "-t", "rust", "-T", "md", "--type-add", "x:*.x", "--type-clear", "go", "-g",
        "*.c", "--iglob", "*.H"},
       [](const SearchOptions& o) {
         // The type lists change their names on the way, from `file_type` and `type_not` in `Cli`
         // to `types` and `types_not` here, which makes them easy to swap by mistake.
         EXPECT_EQ(o.types, (std::vector<std::string>{"py", "rust"}));
         EXPECT_EQ(o.types_not, std::vector<std::string>{"md"});
         EXPECT_EQ(o.type_add, std::vector<std::string>{"x:*.x"});
         EXPECT_EQ(o.type_clear, std::vector<std::string>{"go"});
         EXPECT_EQ(o.glob, std::vector<std::string>{"*.c"});
         EXPECT_EQ(o.iglob, std::vector<std::string>{"*.H"});
       }},
      {"counts and resolved values",
       {"-m", "3", "-A", "1", "-B", "2", "-C", "4", "--max-depth", "5", "-j", "6", "--sort",
        "modified", "--max-filesize", "1K", "-P"},
       [](const SearchOptions& o) {
         EXPECT_EQ(o.max_count, 3u);
         // The three context values pass through side by side; `-C 4` neither replaces nor fills
         // the other two at this stage.
         EXPECT_EQ(o.after_context, 1u);
         EXPECT_EQ(o.before_context, 2u);
         EXPECT_EQ(o.context, 4u);
         EXPECT_EQ(o.max_depth, 5u);
         EXPECT_EQ(o.threads, 6u);
         EXPECT_EQ(o.sort, (SortMode{false, SortKind::Modified}));
         // The size comes from the resolved options, 1K being 1024, and not from the text in
         // `Cli`; sort and engine take the same route.
         EXPECT_EQ(o.max_filesize, 1024u);
         EXPECT_TRUE(o.max_filesize_explicit);
         EXPECT_EQ(o.engine, EngineChoice::Pcre2);
       }},
      {"the pattern argument, not the positional, becomes the pattern",
       {"-e", "x", "positional"},
       [](const SearchOptions& o) {
         // "pat" is the argument passed by `build`, while "positional" stays behind in
         // `Cli::pattern`. The caller decides what the pattern is.
         EXPECT_EQ(o.pattern, "pat");
         EXPECT_EQ(o.regexp, std::vector<std::string>{"x"});
         EXPECT_EQ(o.path_display, output::PathDisplay::as_is());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(build(c.args, c.terminal));
  }
}

// Checks the effect of the global mark: `-w` before the subcommand name and after it must lead to
// equal settings, compared as a whole.
TEST(BuildSearchOpts, SubcommandPositionDoesNotMatter) {
  const Cli before = parse_cli({"-w", "search", "foo", "src"});
  const Cli after = parse_cli({"search", "-w", "foo", "src"});
  // Both builds get the same answer about the terminal, so the line number setting cannot make
  // them differ.
  const auto never = [] { return false; };
  EXPECT_EQ(before.build_search_opts("foo", resolve(before), never),
            after.build_search_opts("foo", resolve(after), never));
  // Without this check the comparison would also pass if `-w` were lost in both forms.
  EXPECT_TRUE(after.word_regexp);
}

// Compares complete settings, so an option that starts to have an effect fails here, whichever
// field it changes. The value after `--colors` must be consumed by that option, leaving "foo" as
// the positional in both lines.
TEST(BuildSearchOpts, CompatibilityOptionsChangeNothing) {
  EXPECT_EQ(build({"--colors", "match:fg:red", "--mmap", "--crlf", "--no-config", "foo"}),
            build({"foo"}));
}

// Counts the calls instead of looking at the result, because an unneeded question would not show
// in the settings. Only the empty command line has to ask, and exactly once; each of the other
// options settles the matter alone.
TEST(BuildSearchOpts, AsksAboutTheTerminalOnlyWhenNoOptionDecides) {
  struct Case {
    std::vector<std::string> args;
    int expected_calls;
  };
  const Case cases[] = {
      {{}, 1},
      {{"--no-line-number"}, 0},
      {{"--pretty"}, 0},
      {{"--vimgrep"}, 0},
      {{"--line-number"}, 0},
      {{"--column"}, 0},
  };
  for (const Case& c : cases) {
    // These cases have no name, so the word list itself is printed to identify a failure.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Cli cli = parse_cli(c.args);
    // Declared inside the loop so that each case starts from zero; the lambda captures it by
    // reference, as a copy would leave this counter unchanged.
    int calls = 0;
    (void)cli.build_search_opts("", resolve(cli), [&calls] {
      ++calls;
      return true;
    });
    EXPECT_EQ(calls, c.expected_calls);
  }
}

}  // namespace
}  // namespace zorvid
