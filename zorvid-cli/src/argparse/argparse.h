// argparse.h: a small table-driven command-line parser. A program describes its command as
// data (a tree of `Command`s holding `Arg`s) and gets back `Matches` with every value typed and
// checked, or a `ParseError` that already carries the text to print and the exit status.
// It knows nothing of any particular program. Supported: subcommands with an automatic `help`
// subcommand, options that are global to every subcommand, flags, single values, lists,
// counts, positionals, unsigned integers with ranges, enumerations, UTF-8-checked text, paths
// kept as raw bytes, override pairs, conflicts, refusal of repeated options, short clusters
// (`-uu`, `-j4`), `--name=value`, `--` and generated help texts.
// Parsing is a pure function of its inputs; values are immutable once built and may be read
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "text/encoding.h"

namespace zorvid::argparse {

enum class ArgKind {
  Flag,            // no value; true when given
  Value,           // one value; absent unless given or defaulted
  List,            // one value per occurrence, appended in order
  Count,           // no value; each occurrence adds one, stopping at 255
  Positional,      // the next free positional slot, one value
  PositionalList,  // all further positional values
};

enum class ValueType {
  Text,  // must be valid UTF-8
  Path,  // any operating-system string, kept byte for byte
  UInt,  // an unsigned decimal number of at most 64 bits, within [min, max]
};

struct PossibleValue {
  std::string_view name;
  std::string_view help;  // shown in the long help only; may be empty
};

// One argument of a command; tables build it with the factories and `with_*` modifiers.
// A table is constant data, built at compile time by the program: its texts and lists are
// views of string literals and static arrays, which outlive every parse. (A table built on
// each start touched some twenty fresh heap pages for a few hundred strings and vectors,
// and each first touch of a page is a fault of its own.)
struct Arg {
  std::string_view id;          // key in Matches
  std::string_view long_name;   // without the leading "--"; empty for positionals
  char short_name = '\0';       // '\0' when the option has no letter
  std::string_view value_name;  // placeholder in help and errors; empty: the id in upper case
  ArgKind kind = ArgKind::Flag;
  ValueType type = ValueType::Text;
  std::optional<std::string_view> default_value;   // applied after parsing when not given
  std::span<const PossibleValue> possible_values;  // non-empty: the value must be one of these
  std::uint64_t min = 0;                           // inclusive range of a UInt value
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  bool non_empty = false;  // refuse the empty value
  bool required = false;
  bool global = false;                          // also accepted after any subcommand name
  std::span<const std::string_view> overrides;  // ids whose earlier occurrence this one cancels
  std::span<const std::string_view> conflicts;  // ids that may not be given together with this
  std::string_view help;                        // one line
  std::string_view long_help;                   // shown by --help instead of `help` when set

  // Factories for table rows; the `with_*` modifiers below refine them.
  static constexpr Arg flag(std::string_view id, std::string_view long_name, char short_name,
                            std::string_view help) {
    Arg arg;
    arg.id = id;
    arg.long_name = long_name;
    arg.short_name = short_name;
    arg.kind = ArgKind::Flag;
    arg.help = help;
    return arg;
  }
  static constexpr Arg count(std::string_view id, std::string_view long_name, char short_name,
                             std::string_view help) {
    Arg arg = flag(id, long_name, short_name, help);
    arg.kind = ArgKind::Count;
    return arg;
  }
  static constexpr Arg value(std::string_view id, std::string_view long_name, char short_name,
                             std::string_view value_name, ValueType type, std::string_view help) {
    Arg arg = flag(id, long_name, short_name, help);
    arg.kind = ArgKind::Value;
    arg.value_name = value_name;
    arg.type = type;
    return arg;
  }
  static constexpr Arg list(std::string_view id, std::string_view long_name, char short_name,
                            std::string_view value_name, std::string_view help) {
    Arg arg = value(id, long_name, short_name, value_name, ValueType::Text, help);
    arg.kind = ArgKind::List;
    return arg;
  }
  static constexpr Arg positional(std::string_view id, std::string_view value_name, ValueType type,
                                  std::string_view help) {
    Arg arg;
    arg.id = id;
    arg.value_name = value_name;
    arg.kind = ArgKind::Positional;
    arg.type = type;
    arg.help = help;
    return arg;
  }
  static constexpr Arg positional_list(std::string_view id, std::string_view value_name,
                                       std::string_view help) {
    Arg arg = positional(id, value_name, ValueType::Text, help);
    arg.kind = ArgKind::PositionalList;
    return arg;
  }

  constexpr Arg with_default(std::string_view v) const {
    Arg arg = *this;
    arg.default_value = v;
    return arg;
  }
  constexpr Arg with_possible_values(std::span<const PossibleValue> v) const {
    Arg arg = *this;
    arg.possible_values = v;
    return arg;
  }
  constexpr Arg with_range(std::uint64_t lo, std::uint64_t hi) const {
    Arg arg = *this;
    arg.min = lo;
    arg.max = hi;
    return arg;
  }
  constexpr Arg with_overrides(std::span<const std::string_view> ids) const {
    Arg arg = *this;
    arg.overrides = ids;
    return arg;
  }
  constexpr Arg with_conflicts(std::span<const std::string_view> ids) const {
    Arg arg = *this;
    arg.conflicts = ids;
    return arg;
  }
  constexpr Arg with_long_help(std::string_view text) const {
    Arg arg = *this;
    arg.long_help = text;
    return arg;
  }
  constexpr Arg as_global() const {
    Arg arg = *this;
    arg.global = true;
    return arg;
  }
  constexpr Arg as_required() const {
    Arg arg = *this;
    arg.required = true;
    return arg;
  }
  constexpr Arg as_non_empty() const {
    Arg arg = *this;
    arg.non_empty = true;
    return arg;
  }
};

// A command of a table, constant data like its arguments.
struct Command {
  std::string_view name;
  std::string_view about;
  std::string_view version;  // non-empty: the command has -V/--version printing "name version"
  // A `help` subcommand is added when there are subcommands. (A pointer and a count: the
  // element type is still incomplete here.)
  const Command* subcommand_rows = nullptr;
  std::size_t subcommand_count = 0;
  std::span<const Arg> args;
  // Printed at the end of the help text, e.g. to point at options documented elsewhere.
  std::string_view after_help;

  constexpr std::span<const Command> subcommands() const {
    return {subcommand_rows, subcommand_count};
  }
  constexpr Command with_subcommands(std::span<const Command> rows) const {
    Command c = *this;
    c.subcommand_rows = rows.data();
    c.subcommand_count = rows.size();
    return c;
  }
};

// Where a value came from: nowhere, the table's default, or the command line.
enum class ValueSource { Absent, Default, CommandLine };

// The values of one parse. They keep views of the ids of the table they were parsed with.
class Matches {
 public:
  Matches() = default;
  Matches(Matches&&) = default;
  Matches& operator=(Matches&&) = default;

  // Whether the command declares `id` (every declared argument has an entry after parsing).
  bool has(std::string_view id) const;
  ValueSource source(std::string_view id) const;
  // True when the flag was given; false for unknown ids.
  bool flag(std::string_view id) const;
  std::uint8_t count(std::string_view id) const;
  // The single value (given or default), raw bytes for paths.
  std::optional<std::string> value(std::string_view id) const;
  // The single value of a UInt argument, parsed.
  std::optional<std::uint64_t> number(std::string_view id) const;
  // All values of a list or positional list, in command-line order.
  std::vector<std::string> values(std::string_view id) const;

  // The subcommand given on the command line, if any, and its own values. Global options given
  // after the subcommand name are stored in the parent's matches.
  const std::string* subcommand_name() const { return sub_ ? &sub_->name : nullptr; }
  const Matches* subcommand_matches() const { return sub_ ? sub_->matches.get() : nullptr; }

 private:
  friend class Parser;
  struct Entry {
    ValueSource source = ValueSource::Absent;
    std::vector<std::string> values;
    std::vector<std::uint64_t> numbers;
    std::uint32_t occurrences = 0;
  };
  struct Sub {
    std::string name;
    std::unique_ptr<Matches> matches;
  };
  const Entry* find(std::string_view id) const;
  Entry* find(std::string_view id);
  // One entry per declared argument, sorted by id: one allocation per command, where a map
  // allocated (and touched fresh memory for) a node per argument. The ids are views of the
  // table's own, which outlives the matches.
  std::vector<std::pair<std::string_view, Entry>> entries_;
  std::unique_ptr<Sub> sub_;
};

enum class ErrorKind {
  DisplayHelp,        // not a failure: the help text, for standard output
  DisplayVersion,     // not a failure: the version line, for standard output
  UnknownArgument,    // an option or positional nothing accepts
  InvalidValue,       // not a number, out of range, not a possible value, not UTF-8, empty
  MissingValue,       // an option at the end of the line without its value
  UnexpectedValue,    // `--flag=value`
  MultipleUse,        // a flag or single value given twice
  ArgumentConflict,   // two options that exclude each other
  MissingRequired,    // a required argument not given
  InvalidSubcommand,  // `help` naming an unknown subcommand
};

struct ParseError {
  ErrorKind kind = ErrorKind::UnknownArgument;
  // For DisplayHelp and DisplayVersion: the whole text. Otherwise the one-line message
  // (possibly followed by indented detail lines).
  std::string message;
  std::string usage;         // usage lines of the command concerned, without "Usage: "
  std::string help_command;  // e.g. "zorvid serve --help"

  bool is_display() const {
    return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion;
  }
  // 0 for help and version, 2 for every usage error.
  int exit_code() const { return is_display() ? 0 : 2; }
  // The complete text to print: the help or version text as is, or
  // "error: {message}\n\nUsage: {usage}\n\nFor more information, try '{help_command}'.\n".
  std::string render() const;
};

// Parses `args` (without the program name) against `root`. Never prints.
zorvid_core::Expected<Matches, ParseError> parse(const Command& root,
                                                 std::span<const std::string> args);

// A usage error of the subcommand reached by `path` (names below `root`, empty for the root),
// rendered with that command's usage, for checks a program makes after parsing.
ParseError usage_error(const Command& root, std::span<const std::string> path, ErrorKind kind,
                       std::string message);

// Reads an unsigned decimal number the way the standard integer parser does: an optional "+"
// and one or more digits, nothing else, at most 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The text with every byte that does not belong to a well-formed UTF-8 character replaced by
// U+FFFD (one per byte, as argument errors show them).
std::string lossy_utf8(std::string_view bytes);
using zorvid_core::is_valid_utf8;

// ---------------------------------------------------------------------------------------------
// For this module's tests only: conveniences over the functions above and inner steps the
// program does not call on its own.

// The help text of the command reached by `path`; `long_form` selects the --help layout.
std::string help_text(const Command& root, std::span<const std::string> path, bool long_form);

}  // namespace zorvid::argparse
