/*
 * Checks the parser, the help generator, the usage errors, the number reader and the UTF-8 helpers
 * against a toy command table whose rows live in static constant arrays. Most tests run a table of
 * cases: a line of arguments goes through parse_args into parse(), and the result is compared
 * either as Matches or as a ParseError with its kind, message and exit status. Help and version
 * requests arrive on the error side too, with status 0. The later tests call help_text,
 * usage_error, parse_u64 and lossy_utf8 directly, without parsing a line. No test changes shared
 * state, so they can run in any order.
 */
#include "argparse/argparse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvid::argparse {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A small program unrelated to zorvid, so the engine is tested on its own terms. Tables are
// constant data, as the program's are.
constexpr std::string_view kQuietConflicts[] = {"level", "mode"};
// Both help texts are empty, so the values appear by name alone. The long layout with described
// values has a table of its own in a later test.
constexpr PossibleValue kModes[] = {{"fast", ""}, {"slow", ""}};
// "quiet" conflicts with two options that both carry defaults. That lets the cases tell a value
// given on the line from one filled in: "run --quiet" must pass, while "run --quiet --level 2"
// must fail.
constexpr Arg kRunArgs[] = {
    Arg::positional("path", "PATH", ValueType::Path, "Where").with_default(".").as_non_empty(),
    Arg::value("level", "level", '\0', "N", ValueType::UInt, "How much")
        .with_range(1, 10)
        .with_default("5"),
    Arg::flag("quiet", "quiet", '\0', "Say nothing").with_conflicts(kQuietConflicts),
    Arg::value("mode", "mode", '\0', "MODE", ValueType::Text, "Which")
        .with_possible_values(kModes)
        .with_default("fast"),
};
// The toy's one required argument. It has no default, so a bare "need" has to end in
// MissingRequired.
constexpr Arg kNeedArgs[] = {
    Arg::positional("what", "WHAT", ValueType::Text, "What").as_required(),
};

// Fills name, about and args and leaves version, after_help and the subcommand rows empty. A
// command made here therefore has no -V until its caller sets a version.
constexpr Command command(std::string_view name, std::string_view about,
                          std::span<const Arg> args) {
  Command c;
  c.name = name;
  c.about = about;
  c.args = args;
  return c;
}

// with_subcommands keeps a pointer and a count, not a copy, so these rows need static storage.
// Their order is the order in which the help lists them. "need" has an empty description on
// purpose, to show how the help prints a name that has none.
constexpr Command kToySubcommands[] = {command("run", "Run something", kRunArgs),
                                       command("need", "", kNeedArgs)};

// Overrides name ids, not option names: "no_color" with an underscore, although the option is
// spelled --no-color. Each half of a pair names the other, because an override works in one
// direction, from the later occurrence to the earlier one. With one half missing, the pair would
// cancel in one order and not in the other.
constexpr std::string_view kNoColor[] = {"no_color"};
constexpr std::string_view kColor[] = {"color"};
constexpr std::string_view kNoLimit[] = {"no_limit"};
constexpr std::string_view kLimit[] = {"limit"};
// Every option here is global, so it may also stand after "run" or "need"; the two positionals are
// not. "limit" is Text rather than UInt so that "1M" is a valid value. The row order matters to
// the help test, which expects verbose, dot, jobs and no_limit in this sequence.
constexpr Arg kToyArgs[] = {
    Arg::positional("pattern", "PATTERN", ValueType::Text, "The pattern"),
    Arg::positional_list("paths", "PATH", "The paths"),
    Arg::flag("verbose", "verbose", 'v', "Talk").as_global(),
    Arg::flag("dot", "dot", '.', "Dot").as_global(),
    Arg::count("more", "more", 'u', "More").as_global(),
    Arg::value("jobs", "jobs", 'j', "NUM", ValueType::UInt, "Jobs").as_global(),
    Arg::list("expr", "expr", 'e', "EXPR", "Expressions").as_global(),
    Arg::value("name", "name", 'n', "NAME", ValueType::Text, "A name").as_global(),
    Arg::value("dir", "dir", '\0', "DIR", ValueType::Path, "A directory").as_global(),
    Arg::flag("color", "color", '\0', "Colour").with_overrides(kNoColor).as_global(),
    Arg::flag("no_color", "no-color", '\0', "No colour").with_overrides(kColor).as_global(),
    Arg::value("limit", "limit", '\0', "NUM", ValueType::Text, "Limit")
        .with_overrides(kNoLimit)
        .as_global(),
    Arg::flag("no_limit", "no-limit", '\0', "No limit").with_overrides(kLimit).as_global(),
};

// The version is set on the root and not on the subcommands, which is why "run -V" is expected to
// be an unknown argument. Returning by value is cheap and sound: the Command holds views and a
// pointer into the static arrays above.
Command toy() {
  Command root = command("tool", "A toy", kToyArgs).with_subcommands(kToySubcommands);
  root.version = "2.0";
  return root;
}

// The table is static because Matches keeps views of the table's ids and is used by the tests
// after this call has returned.
zorvid_core::Expected<Matches, ParseError> parse_args(const std::vector<std::string>& args) {
  static const Command kToy = toy();
  return parse(kToy, args);
}

// Falls back to an empty Matches when no subcommand was found, so a wrong parse shows up as failed
// expectations instead of a null dereference. Otherwise the reference points into `m` and is valid
// as long as `m` is.
const Matches& sub(const Matches& m) {
  static const Matches kEmpty;
  return m.subcommand_matches() ? *m.subcommand_matches() : kEmpty;
}

// Each case pairs a line that must parse with a check of the values it leaves. The checks return
// void, as the fatal ASSERT_ macros require of a function that uses them.
TEST(ArgParse, AcceptedLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const Matches&)> check;
  };
  const Case cases[] = {
      {"nothing given: flags false, counts 0, lists empty, values absent",
       {},
       [](const Matches& m) {
         // No root argument has a default, so value() gives an empty optional here, not an empty
         // string.
         EXPECT_FALSE(m.flag("verbose"));
         EXPECT_EQ(m.count("more"), 0);
         EXPECT_TRUE(m.values("expr").empty());
         EXPECT_FALSE(m.value("name"));
         EXPECT_FALSE(m.value("pattern"));
         EXPECT_EQ(m.subcommand_name(), nullptr);
       }},
      {"count adds per occurrence in every spelling",
       {"-uu", "-u", "--more"},
       [](const Matches& m) { EXPECT_EQ(m.count("more"), 4); }},
      {"short value attached, after '=', and as the next argument",
       {"-j4", "-e=x", "-e", "y"},
       [](const Matches& m) {
         // Comparing an optional with a plain number holds only when the optional has a value, so
         // an absent "jobs" fails here without a separate check.
         EXPECT_EQ(m.number("jobs"), 4u);
         // In "-e=x" the '=' separates and is not part of the value: the first element is "x", not
         // "=x".
         EXPECT_EQ(m.values("expr"), (std::vector<std::string>{"x", "y"}));
       }},
      {"a cluster ends at the first option that takes a value",
       {"-v.uj12"},
       [](const Matches& m) {
         // The cluster reads as v, then '.', then u, then j. Since j takes a value, the remaining
         // "12" is that value and not two more letters.
         EXPECT_TRUE(m.flag("verbose"));
         EXPECT_TRUE(m.flag("dot"));
         EXPECT_EQ(m.count("more"), 1);
         EXPECT_EQ(m.number("jobs"), 12u);
       }},
      {"--name=value keeps later '=' in the value",
       {"--name=a=b"},
       [](const Matches& m) { EXPECT_EQ(m.value("name"), "a=b"); }},
      {"a value may begin with '-'",
       {"-e", "-v", "--name", "--verbose"},
       [](const Matches& m) {
         // The option takes the next argument whole, even though "-v" is itself a known option.
         // That is why verbose must stay false below.
         EXPECT_EQ(m.values("expr"), std::vector<std::string>{"-v"});
         EXPECT_EQ(m.value("name"), "--verbose");
         EXPECT_FALSE(m.flag("verbose"));
       }},
      {"-- ends the options",
       {"--", "-v", "--more"},
       [](const Matches& m) {
         // Positionals fill in table order: the first goes to the single slot "pattern" and what
         // follows goes to the list "paths".
         EXPECT_EQ(m.value("pattern"), "-v");
         EXPECT_EQ(m.values("paths"), std::vector<std::string>{"--more"});
         EXPECT_FALSE(m.flag("verbose"));
       }},
      {"a lone '-' is a positional",
       {"-"},
       [](const Matches& m) { EXPECT_EQ(m.value("pattern"), "-"); }},
      {"a subcommand name after a positional is a positional",
       {"x", "run"},
       [](const Matches& m) {
         // "x" has already filled "pattern", so "run" is no longer looked up as a subcommand and
         // falls through to "paths".
         EXPECT_EQ(m.subcommand_name(), nullptr);
         EXPECT_EQ(m.values("paths"), std::vector<std::string>{"run"});
       }},
      {"a subcommand name after '--' is a positional",
       {"--", "run"},
       [](const Matches& m) {
         EXPECT_EQ(m.subcommand_name(), nullptr);
         EXPECT_EQ(m.value("pattern"), "run");
       }},
      {"global options after the subcommand land in the top-level values",
       {"-u", "run", "-u", "--verbose", "sub/dir"},
       [](const Matches& m) {
         // Fatal, because the next line dereferences the pointer. It leaves this check alone; the
         // loop goes on with the next case.
         ASSERT_NE(m.subcommand_name(), nullptr);
         EXPECT_EQ(*m.subcommand_name(), "run");
         // One -u stands before "run" and one after it. Both are counted in the parent's entry,
         // hence 2.
         EXPECT_EQ(m.count("more"), 2);
         EXPECT_TRUE(m.flag("verbose"));
         // The positional belongs to "run" itself and so is read from the subcommand's own values.
         EXPECT_EQ(sub(m).value("path"), "sub/dir");
       }},
      {"override pair: the later one wins",
       {"--color", "--no-color", "--color"},
       [](const Matches& m) {
         // The second --color is not a repetition: --no-color cancelled the first one, so one
         // occurrence remains.
         EXPECT_TRUE(m.flag("color"));
         EXPECT_FALSE(m.flag("no_color"));
       }},
      {"override pair with a value: the cancelled value is forgotten",
       {"--limit", "1M", "--no-limit"},
       [](const Matches& m) {
         // Cancelling must clear the value and the source together, leaving "limit" as if it had
         // not been given.
         EXPECT_FALSE(m.value("limit"));
         EXPECT_EQ(m.source("limit"), ValueSource::Absent);
         EXPECT_TRUE(m.flag("no_limit"));
       }},
      {"a value cancelled by its partner may be given again",
       {"--limit", "1M", "--no-limit", "--limit", "2M"},
       [](const Matches& m) {
         // Had the cancelled "1M" still counted as an occurrence, "2M" would end in MultipleUse.
         // The second --limit also cancels --no-limit in turn.
         EXPECT_EQ(m.value("limit"), "2M");
         EXPECT_FALSE(m.flag("no_limit"));
       }},
      {"defaults fill what was not given and say so",
       {"run"},
       [](const Matches& m) {
         // The default is the text "5" in the table, and number() must still return it as the
         // parsed 5.
         EXPECT_EQ(sub(m).number("level"), 5u);
         EXPECT_EQ(sub(m).source("level"), ValueSource::Default);
         EXPECT_EQ(sub(m).value("path"), ".");
         EXPECT_EQ(sub(m).source("path"), ValueSource::Default);
       }},
      {"a value equal to the default still counts as given",
       {"run", "--level", "5"},
       [](const Matches& m) {
         // The number is the same 5 as in the case above; the source alone tells the two apart.
         EXPECT_EQ(sub(m).number("level"), 5u);
         EXPECT_EQ(sub(m).source("level"), ValueSource::CommandLine);
       }},
      {"conflicts ignore defaults",
       {"run", "--quiet"},
       [](const Matches& m) { EXPECT_TRUE(sub(m).flag("quiet")); }},
      {"range ends are inclusive; a leading '+' is accepted",
       {"run", "--level", "+10"},
       [](const Matches& m) { EXPECT_EQ(sub(m).number("level"), 10u); }},
      {"paths keep bytes that are not UTF-8",
       {"--dir", "a\xff\xfe", "run", "b\x80"},
       [](const Matches& m) {
         // Neither 0xff nor 0x80 may stand alone in UTF-8. Both arguments are of type Path, so
         // their bytes must come back unchanged, in the root's values and in the subcommand's.
         EXPECT_EQ(m.value("dir"), "a\xff\xfe");
         EXPECT_EQ(sub(m).value("path"), "b\x80");
       }},
      {"the largest unsigned 64-bit number",
       {"-j", "18446744073709551615"},
       [](const Matches& m) { EXPECT_EQ(m.number("jobs"), 18446744073709551615u); }},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure in this turn of the loop, including those raised inside
    // the check function.
    SCOPED_TRACE(c.name);
    auto m = parse_args(c.args);
    // Stops the test before `*m` is read on a failed parse, and prints the parser's own error text
    // as the reason.
    ASSERT_TRUE(m) << m.error().render();
    c.check(*m);
  }
}

// Count is kept in 8 bits. With 300 occurrences a wrapping counter would show 300 - 256 = 44, so
// 255 proves that it stops at the top.
TEST(ArgParse, CountStopsAt255) {
  std::vector<std::string> args(300, "-u");
  auto m = parse_args(args);
  ASSERT_TRUE(m) << m.error().render();
  EXPECT_EQ(m->count("more"), 255);
}

// Compares whole messages, so any change of wording in the parser has to be made here as well.
TEST(ArgParse, UsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ErrorKind kind;
    const char* message;
  };
  // Options are named in messages by long name and placeholder, as in '--jobs <NUM>', even when
  // the line used the letter; positionals appear as in the usage line, '[PATH]' or '<WHAT>'. For
  // an unknown letter in a cluster the message names the letter, '-x', while the tip quotes the
  // whole argument, '-vx', since that is what would have to follow "--". Bytes that are not UTF-8
  // are shown as U+FFFD, so "a\xff" appears as 'a' and EF BF BD.
  const Case cases[] = {
      {"repeated flag",
       {"-v", "-v"},
       ErrorKind::MultipleUse,
       "the argument '--verbose' cannot be used multiple times"},
      {"repeated flag in one cluster",
       {"-vv"},
       ErrorKind::MultipleUse,
       "the argument '--verbose' cannot be used multiple times"},
      {"repeated global flag across the subcommand name",
       {"-v", "run", "--verbose"},
       ErrorKind::MultipleUse,
       "the argument '--verbose' cannot be used multiple times"},
      {"repeated single value",
       {"--name", "a", "--name=b"},
       ErrorKind::MultipleUse,
       "the argument '--name <NAME>' cannot be used multiple times"},
      {"an option does not override itself",
       {"--limit", "1", "--limit", "2"},
       ErrorKind::MultipleUse,
       "the argument '--limit <NUM>' cannot be used multiple times"},
      {"repeated subcommand option",
       {"run", "--level", "2", "--level", "3"},
       ErrorKind::MultipleUse,
       "the argument '--level <N>' cannot be used multiple times"},
      {"not a number",
       {"-j", "four"},
       ErrorKind::InvalidValue,
       "invalid value 'four' for '--jobs <NUM>': expected an unsigned integer"},
      {"negative number",
       {"--jobs=-1"},
       ErrorKind::InvalidValue,
       "invalid value '-1' for '--jobs <NUM>': expected an unsigned integer"},
      {"empty number",
       {"--jobs="},
       ErrorKind::InvalidValue,
       "invalid value '' for '--jobs <NUM>': expected an unsigned integer"},
      {"number past 64 bits",
       {"-j", "18446744073709551616"},
       ErrorKind::InvalidValue,
       "invalid value '18446744073709551616' for '--jobs <NUM>': number too large"},
      {"below the range",
       {"run", "--level", "0"},
       ErrorKind::InvalidValue,
       "invalid value '0' for '--level <N>': 0 is not in 1..=10"},
      {"above the range",
       {"run", "--level", "11"},
       ErrorKind::InvalidValue,
       "invalid value '11' for '--level <N>': 11 is not in 1..=10"},
      {"not a possible value (case matters)",
       {"run", "--mode", "Fast"},
       ErrorKind::InvalidValue,
       "invalid value 'Fast' for '--mode <MODE>'\n  [possible values: fast, slow]"},
      {"text that is not UTF-8",
       {"--name", "a\xff"},
       ErrorKind::InvalidValue,
       "invalid value 'a\xEF\xBF\xBD' for '--name <NAME>': the value is not valid UTF-8"},
      {"positional text that is not UTF-8",
       {"\xc3("},
       ErrorKind::InvalidValue,
       "invalid value '\xEF\xBF\xBD(' for '[PATTERN]': the value is not valid UTF-8"},
      {"empty path",
       {"run", ""},
       ErrorKind::InvalidValue,
       "invalid value '' for '[PATH]': a non-empty value is required"},
      {"conflicting options",
       {"run", "--quiet", "--level", "2"},
       ErrorKind::ArgumentConflict,
       "the argument '--quiet' cannot be used with '--level <N>'"},
      {"value missing at the end",
       {"--name"},
       ErrorKind::MissingValue,
       "a value is required for '--name <NAME>' but none was supplied"},
      {"short value missing at the end",
       {"-vj"},
       ErrorKind::MissingValue,
       "a value is required for '--jobs <NUM>' but none was supplied"},
      {"value given to a flag",
       {"--verbose=yes"},
       ErrorKind::UnexpectedValue,
       "unexpected value 'yes' for '--verbose' found; no more were expected"},
      {"unknown long option",
       {"--nope"},
       ErrorKind::UnknownArgument,
       "unexpected argument '--nope' found\n\n  tip: to pass '--nope' as a value, use '-- --nope'"},
      {"unknown short option in a cluster",
       {"-vx"},
       ErrorKind::UnknownArgument,
       "unexpected argument '-x' found\n\n  tip: to pass '-vx' as a value, use '-- -vx'"},
      {"a subcommand's option is not global",
       {"--level", "3"},
       ErrorKind::UnknownArgument,
       "unexpected argument '--level' found\n\n  tip: to pass '--level' as a value, use '-- "
       "--level'"},
      {"one positional too many",
       {"run", "a", "b"},
       ErrorKind::UnknownArgument,
       "unexpected argument 'b' found"},
      {"required positional missing",
       {"need"},
       ErrorKind::MissingRequired,
       "the following required arguments were not provided:\n  <WHAT>"},
      {"help names an unknown subcommand",
       {"help", "nope"},
       ErrorKind::InvalidSubcommand,
       "unrecognized subcommand 'nope'"},
      {"version belongs to the top level",
       {"run", "-V"},
       ErrorKind::UnknownArgument,
       "unexpected argument '-V' found\n\n  tip: to pass '-V' as a value, use '-- -V'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_args(c.args);
    // error() is read below, so a line that wrongly parses has to stop the test here.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, c.kind);
    EXPECT_EQ(m.error().message, c.message);
    EXPECT_EQ(m.error().exit_code(), 2);
  }
}

// The bad value belongs to "run", so usage and help hint must name "tool run" and not "tool". The
// -v before it is a root option and must not show up in either.
TEST(ArgParse, ErrorRenderingNamesTheCommandConcerned) {
  auto m = parse_args({"-v", "run", "--level", "0"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().render(),
            "error: invalid value '0' for '--level <N>': 0 is not in 1..=10\n\n"
            "Usage: tool run [OPTIONS] [PATH]\n\n"
            "For more information, try 'tool run --help'.\n");
}

// A help or version request stops parsing and comes back as a ParseError, so callers have one path
// for everything that ends in printed text.
TEST(ArgParse, HelpAndVersion) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ErrorKind kind;
    const char* starts_with;
  };
  // The root accepts positionals as well as subcommands, so its usage takes two lines, the second
  // aligned under the first. The three ways to ask for help of "run" or the root must lead to the
  // same opening text.
  const Case cases[] = {
      {"-h",
       {"-h"},
       ErrorKind::DisplayHelp,
       "A toy\n\nUsage: tool [OPTIONS] [PATTERN] [PATH]...\n"
       "       tool <COMMAND>\n"},
      {"--help after other options", {"-v", "--help"}, ErrorKind::DisplayHelp, "A toy\n"},
      {"help subcommand", {"help"}, ErrorKind::DisplayHelp, "A toy\n"},
      {"help of a subcommand",
       {"help", "run"},
       ErrorKind::DisplayHelp,
       "Run something\n\nUsage: tool run [OPTIONS] [PATH]\n"},
      {"--help after a subcommand",
       {"run", "--help"},
       ErrorKind::DisplayHelp,
       "Run something\n\nUsage: tool run [OPTIONS] [PATH]\n"},
      {"-V", {"-V"}, ErrorKind::DisplayVersion, "tool 2.0\n"},
      {"--version", {"--version"}, ErrorKind::DisplayVersion, "tool 2.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_args(c.args);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, c.kind);
    EXPECT_EQ(m.error().exit_code(), 0);
    // A prefix is enough here, as the listings have tests of their own. It also shows that display
    // texts are rendered without the "error: " lead.
    EXPECT_THAT(m.error().render(), StartsWith(c.starts_with));
  }
}

TEST(ArgParse, HelpListsEverythingInTableOrder) {
  // The empty path selects the root, and `false` selects the one-line layout of -h.
  const std::string help = help_text(toy(), {}, false);
  // Names are padded to the longest, four characters, plus two spaces. "need" has no description
  // and must end right after its name, without trailing spaces. The "help" row is not in the
  // table; the parser adds it last.
  EXPECT_THAT(help, HasSubstr("Commands:\n  run   Run something\n  need\n  help  Print this "
                              "message or the help of the given subcommand(s)\n"));
  EXPECT_THAT(help, HasSubstr("Arguments:\n  [PATTERN]  The pattern\n  [PATH]...  The paths\n"));
  // find() gives npos, the largest size_t, for a missing text. A missing dot, jobs, no_limit or
  // own_help therefore fails the comparison in which it stands on the left.
  const auto verbose = help.find("  -v, --verbose");
  const auto dot = help.find("  -., --dot");
  const auto jobs = help.find("  -j, --jobs <NUM>");
  // An option without a letter is indented by six spaces, the width of "  -v, ", so that the long
  // names line up.
  const auto no_limit = help.find("      --no-limit");
  const auto own_help = help.find("  -h, --help");
  const auto version = help.find("  -V, --version");
  ASSERT_NE(verbose, std::string::npos);
  EXPECT_LT(verbose, dot);
  EXPECT_LT(dot, jobs);
  EXPECT_LT(jobs, no_limit);
  EXPECT_LT(no_limit, own_help);
  EXPECT_LT(own_help, version);

  // The vector is a temporary that lives until the end of this statement, which is long enough
  // because help_text returns a string of its own.
  const std::string run_help = help_text(toy(), std::vector<std::string>{"run"}, false);
  EXPECT_THAT(run_help, HasSubstr("How much [default: 5]"));
  // With both present, the default comes before the possible values.
  EXPECT_THAT(run_help, HasSubstr("Which [default: fast] [possible values: fast, slow]"));
  // "run" has no version text, so no version option may be offered.
  EXPECT_THAT(run_help, Not(HasSubstr("--version")));
}

// --help switches to the long layout when an argument has a long help or described values:
// each entry on lines of its own, indented and wrapped, then the values and the default; -h
// keeps the one-line layout with the values and the default appended.
TEST(ArgParse, LongHelpLayoutOfDescribedValues) {
  // These are static because a constexpr Arg may hold pointers only to objects with static
  // storage. One value is described and the other is not, which covers both ways of printing a
  // value.
  static constexpr PossibleValue kSpeeds[] = {{"fast", "Quick and rough"}, {"slow", ""}};
  static constexpr Arg kArgs[] = {
      Arg::positional("what", "WHAT", ValueType::Text, "The target").with_default("all"),
      Arg::value("speed", "speed", 's', "SPEED", ValueType::Text, "How fast")
          .with_possible_values(kSpeeds)
          .with_default("fast")
          .with_long_help("How fast to go.\n\nA long explanation that runs past the wrap column "
                          "of the help text, so that it continues on a second line."),
  };
  // No version and no subcommands are set, so the expected texts contain neither -V nor a
  // "Commands:" section.
  Command cmd;
  cmd.name = "go";
  cmd.about = "Goes";
  cmd.args = kArgs;
  cmd.after_help = "See also: stop.";
  // The blank line inside the long help must survive as a paragraph break. The first wrapped line
  // is 98 columns wide, 10 of indent and 88 of text; adding " on" would make it 101, so the word
  // moves down. A value without a description is printed without a colon. The built-in help option
  // follows the table's options.
  EXPECT_EQ(help_text(cmd, {}, true),
            "Goes\n\nUsage: go [OPTIONS] [WHAT]\n\n"
            "Arguments:\n"
            "  [WHAT]\n          The target\n\n          [default: all]\n\n"
            "Options:\n"
            "  -s, --speed <SPEED>\n"
            "          How fast to go.\n\n"
            "          A long explanation that runs past the wrap column of the help text, so "
            "that it continues\n"
            "          on a second line.\n\n"
            "          Possible values:\n"
            "          - fast: Quick and rough\n"
            "          - slow\n\n"
            "          [default: fast]\n\n"
            "  -h, --help\n          Print help\n"
            "\nSee also: stop.\n");
  // The short form uses `help` instead of `long_help` and drops the descriptions of the values.
  // Descriptions start two spaces after the widest entry: "-s, --speed <SPEED>" has 19 characters,
  // so "-h, --help" with its 10 is followed by 11 spaces.
  EXPECT_EQ(help_text(cmd, {}, false),
            "Goes\n\nUsage: go [OPTIONS] [WHAT]\n\n"
            "Arguments:\n"
            "  [WHAT]  The target [default: all]\n\n"
            "Options:\n"
            "  -s, --speed <SPEED>  How fast [default: fast] [possible values: fast, slow]\n"
            "  -h, --help           Print help\n"
            "\nSee also: stop.\n");
}

// No line is parsed here. The path holds names below the root, so "run" alone must produce "tool
// run" in both the usage and the hint.
TEST(ArgParse, UsageErrorOfASubcommandAfterParsing) {
  const std::string path[] = {"run"};
  ParseError e = usage_error(toy(), path, ErrorKind::ArgumentConflict, "no such combination");
  EXPECT_EQ(e.exit_code(), 2);
  EXPECT_EQ(e.render(),
            "error: no such combination\n\nUsage: tool run [OPTIONS] [PATH]\n\n"
            "For more information, try 'tool run --help'.\n");
}

TEST(ParseU64, ReadsLikeTheStandardIntegerParser) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // Leading zeros do not mean octal, so "007" is 7. 18446744073709551616 is 2^64, one past the
  // largest value, and must be refused rather than wrap to 0. A sign without digits, a second sign
  // and surrounding spaces are refused as well.
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-0", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so a refused text (nullopt) is kept apart from a parsed 0.
    EXPECT_EQ(parse_u64(c.text), c.value);
  }
}

TEST(Utf8, ValidationAndLossyDisplay) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // U+FFFD is the three bytes EF BF BD, and each bad byte gets one of its own. C0 AF would decode
  // to '/' in a form longer than needed, ED A0 80 to the surrogate U+D800 and F4 90 80 80 to
  // U+110000; all their bytes are replaced, giving two, three and four marks. The cut-off E2 82 at
  // the end gives two, not one for the whole sequence.
  const Case cases[] = {
      {"ascii", "abc", true, "abc"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xa5", true,
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xa5"},
      {"stray continuation byte", "a\x80z", false, "a\xEF\xBF\xBDz"},
      {"overlong slash", "\xc0\xaf", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xed\xa0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated sequence at the end", "ab\xe2\x82", false, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions see the same bytes, so they must agree: valid text comes back unchanged and
    // invalid text does not.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
  }
}

}  // namespace
}  // namespace zorvid::argparse
