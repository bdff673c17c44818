/*
 * Describes the subcommands as constant tables for the argument parser and turns a parsed
 * subcommand into a typed Command. The two halves are tied together by the argument ids:
 * command_from_matches looks up the same strings the tables declare, so an id has to change in
 * both places. Defaults in the tables let the conversion treat some values as present, and ranges
 * let it narrow numbers with a plain cast. A value that is absent all the same becomes a
 * MissingRequired error instead of being dereferenced.
 */
#include "app/subcommands.h"

#include <limits>
#include <string_view>
#include <utility>

namespace zorvid {

namespace {

using argparse::Arg;
using argparse::ErrorKind;
using argparse::Matches;
using argparse::ParseError;
using argparse::ValueType;
using zorvid_core::unexpected;

// Upper bounds for options whose only limit is the type that stores them; the bound chosen in a
// table has to match the field in Command.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU8Max = std::numeric_limits<std::uint8_t>::max();

// The default "." is what allows command_from_matches to read "path" as a value that is present.
constexpr Arg root_path(std::string_view help) {
  return Arg::positional("path", "PATH", ValueType::Path, help).with_default(".").as_non_empty();
}

// Shared by index and serve, so both branches of command_from_matches read the list under the same
// id.
constexpr Arg exclude_option() {
  return Arg::list("exclude", "exclude", '\0', "EXCLUDE",
                   "Exclude directories from indexing (can be specified multiple times)");
}

// `id` is the key for looking the value up and `long_name` the option as typed: index_buffer_mb is
// read for --index-buffer.
constexpr Arg number_option(std::string_view id, std::string_view long_name,
                            std::string_view value_name, std::uint64_t min, std::uint64_t max,
                            std::string_view help) {
  return Arg::value(id, long_name, '\0', value_name, ValueType::UInt, help).with_range(min, max);
}

// The tables are constant data, like the search options (see cli_options.cpp): nothing of them
// is built at start-up.
constexpr argparse::PossibleValue kStrategies[] = {
    {"memory", "Accumulate all postings in memory and sort once"},
    {"external", "Bound peak memory with an external merge sort that spills to disk"}};

// --index-buffer has no default here, so leaving it out reaches Command::Index as nullopt and the
// choice of a size is left to the code that uses the record.
constexpr Arg kIndexArgs[] = {
    root_path("Root directory to index"),
    Arg::flag("force", "force", '\0', "Force a full rebuild"),
    exclude_option(),
    Arg::value("strategy", "index-strategy", '\0', "STRATEGY", ValueType::Text,
               "How postings are accumulated during the build")
        .with_default("external")
        .with_possible_values(kStrategies)
        .with_long_help(
            "How postings are accumulated during the build.\n\n`external` (default) bounds "
            "peak memory with an external merge sort, spilling sorted segments to disk when "
            "the arena fills. If the arena never fills it is identical to `memory`, so small "
            "repos are unaffected. `memory` holds every posting in RAM and sorts once; peak "
            "memory then grows with repo size, unbounded."),
    number_option(
        "index_buffer_mb", "index-buffer", "MB", 1, kU64Max,
        "Arena size in megabytes before `--index-strategy=external` spills to disk. Lower values "
        "reduce peak memory at the cost of more spill segments to merge. Ignored by "
        "`--index-strategy=memory`"),
};

// These are argument ids, not option spellings, and must match the entries of kServeArgs.
constexpr std::string_view kNoWatchConflicts[] = {"watch_mode", "poll_interval", "watch_budget"};
// command_from_matches compares only with "poll" and takes anything else as Auto, so a further
// mode needs its own case there as well as a row here.
constexpr argparse::PossibleValue kWatchModes[] = {{"auto", ""}, {"poll", ""}};

// Only the path, watch_mode, poll_interval and watch_budget have parser defaults and are read as
// required. The defaults named in the help of the other numbers are text only: when such an option
// is left out, its field stays nullopt.
constexpr Arg kServeArgs[] = {
    root_path("Root directory to serve"),
    Arg::flag("no_watch", "no-watch", '\0',
              "Disable all automatic refresh, including watching and polling")
        .with_conflicts(kNoWatchConflicts),
    Arg::value("watch_mode", "watch-mode", '\0', "MODE", ValueType::Text,
               "Use native notifications with automatic polling fallback, or polling only")
        .with_default("auto")
        .with_possible_values(kWatchModes),
    number_option("poll_interval", "poll-interval", "SECONDS", 1, 86400,
                  "Seconds to wait after a polling reconciliation completes (1-86400)")
        .with_default("120"),
    number_option("watch_budget", "watch-budget", "N", 1, kU32Max,
                  "Process-local native watch ceiling, not available shared OS capacity")
        .with_default("8192"),
    number_option(
        "max_memory_mb", "max-memory", "MB", 1, kU64Max,
        "Maximum memory budget in megabytes for the in-memory index built during the initial "
        "scan. When the indexer's working set exceeds this, it flushes to disk and continues, "
        "keeping peak memory bounded while still producing a complete index. Defaults to 50% of "
        "physical RAM (clamped between 512 MB and 16 GB)"),
    number_option(
        "max_cpu_percent", "max-cpu", "PERCENT", 0, kU8Max,
        "Maximum CPU budget for the initial index build, as a percentage of logical cores "
        "(1-100). The parallel file-reading/trigram-extraction work is confined to this fraction "
        "of cores so the host stays responsive. Defaults to 50%"),
    exclude_option(),
    number_option(
        "auto_save_mutations", "auto-save-mutations", "N", 1, kU32Max,
        "Number of accumulated index mutations that triggers a background save. Higher values "
        "reduce save frequency (and the pauses they cause during heavy churn) at the cost of more "
        "unsaved work if the process is killed. Defaults to 5000"),
    number_option(
        "watcher_queue_cap", "watcher-queue-cap", "N", 1, kU64Max,
        "Maximum number of filesystem events buffered between the OS watcher and the indexing "
        "worker. Raise it if bulk changes (branch switches, builds) log watcher queue overflows; "
        "each overflow costs a full stale check instead of incremental updates. Defaults to "
        "16384"),
};

// The one table without root_path: its ids are "pattern" and "paths", which is why the search
// branch below does not use the "path" lookup.
constexpr Arg kSearchArgs[] = {
    Arg::positional("pattern", "PATTERN", ValueType::Text, "The regex pattern to search for")
        .as_required(),
    Arg::positional_list("paths", "PATH", "Root directories or files to search"),
};

constexpr Arg kStatusArgs[] = {root_path("Root directory")};
constexpr Arg kCountFilesArgs[] = {root_path("Root directory to scan")};

// `args` is kept as a view, so the array passed in must outlive the command; the tables here are
// constants at namespace scope and do.
constexpr argparse::Command subcommand(std::string_view name, std::string_view about,
                                       std::span<const Arg> args) {
  argparse::Command c;
  c.name = name;
  c.about = about;
  c.args = args;
  c.after_help = "The options of the search mode (see 'zorvid --help') are also accepted here.";
  return c;
}

// In registration (and help) order.
constexpr argparse::Command kSubcommands[] = {
    subcommand("index", "Build or rebuild the trigram index", kIndexArgs),
    subcommand("serve", "Start the persistent search server", kServeArgs),
    subcommand("search", "Search for a pattern", kSearchArgs),
    subcommand("status", "Show index and server status", kStatusArgs),
    subcommand("count-files", "Count text files in a directory (fast walker, no indexing)",
               kCountFilesArgs),
};

// The message names the argument by its id, for example "watch_mode", not by the option as typed.
ParseError missing(const std::string& id) {
  return ParseError{ErrorKind::MissingRequired,
                    "the following required argument was not provided: " + id,
                    {},
                    {}};
}

// Reads a value the parser always supplies (a default or a required positional).
zorvid_core::Expected<std::string, ParseError> required_value(const Matches& m,
                                                              const std::string& id) {
  auto v = m.value(id);
  if (!v) return unexpected(missing(id));
  return *std::move(v);
}

// Returns the full 64-bit value; a caller with a narrower field does the cast and relies on the
// table's range.
zorvid_core::Expected<std::uint64_t, ParseError> required_number(const Matches& m,
                                                                 const std::string& id) {
  auto v = m.number(id);
  if (!v) return unexpected(missing(id));
  return *v;
}

}  // namespace

// The names follow the order of the alternatives in the variant: a Search has index 2 and gives
// "search". Reordering or adding an alternative means changing this list in step.
const char* Command::name() const {
  static constexpr const char* kNames[] = {"index", "serve", "search", "status", "count-files"};
  return kNames[value.index()];
}

std::span<const argparse::Command> subcommand_table() { return kSubcommands; }

zorvid_core::Expected<std::optional<Command>, ParseError> command_from_matches(const Matches& top) {
  const std::string* name = top.subcommand_name();
  // No subcommand is a success with an empty optional, so the caller can tell it from a failed
  // conversion.
  if (name == nullptr) return std::optional<Command>();
  const Matches* m = top.subcommand_matches();
  if (m == nullptr) {
    return unexpected(ParseError{
        ErrorKind::MissingRequired, "a subcommand is required but one was not provided", {}, {}});
  }
  // Looked up before the name is known. A failure is kept here and matters only in the branches
  // that test it; the search branch returns without looking at it.
  auto path = required_value(*m, "path");
  if (*name == "index") {
    auto strategy = required_value(*m, "strategy");
    // Both results are tested before either is dereferenced; when both are absent, the path is the
    // one reported.
    if (!path || !strategy) return unexpected(missing(!path ? "path" : "strategy"));
    // Only the text "memory" selects Memory; the table allows just one other value, "external".
    return std::optional<Command>(Command{
        Command::Index{.path = *path,
                       .force = m->flag("force"),
                       .exclude = m->values("exclude"),
                       .strategy = *strategy == "memory" ? zorvid_core::IndexStrategy::Memory
                                                         : zorvid_core::IndexStrategy::External,
                       .index_buffer_mb = m->number("index_buffer_mb")}});
  }
  if (*name == "serve") {
    auto watch_mode = required_value(*m, "watch_mode");
    auto poll_interval = required_number(*m, "poll_interval");
    auto watch_budget = required_number(*m, "watch_budget");
    // The tests run in this order and stop at the first absent value, so the dereferences that
    // build the record below are reached only when all four are present.
    if (!path) return unexpected(missing("path"));
    if (!watch_mode) return unexpected(missing("watch_mode"));
    if (!poll_interval) return unexpected(missing("poll_interval"));
    if (!watch_budget) return unexpected(missing("watch_budget"));
    Command::Serve serve{.path = *path,
                         .no_watch = m->flag("no_watch"),
                         .watch_mode = *watch_mode == "poll" ? WatchMode::Poll : WatchMode::Auto,
                         .poll_interval = *poll_interval,
                         // The table's range keeps these within their types.
                         .watch_budget = static_cast<std::uint32_t>(*watch_budget),
                         .max_memory_mb = m->number("max_memory_mb"),
                         .max_cpu_percent = std::nullopt,
                         .exclude = m->values("exclude"),
                         .auto_save_mutations = std::nullopt,
                         .watcher_queue_cap = m->number("watcher_queue_cap")};
    // Narrowed outside the initializer because the cast needs a value to work on. The table's
    // upper bound is the largest 8-bit number, so 50 stays 50 and nothing wraps; an absent option
    // leaves nullopt.
    if (auto cpu = m->number("max_cpu_percent")) {
      serve.max_cpu_percent = static_cast<std::uint8_t>(*cpu);
    }
    // The same pattern with the 32-bit bound of the table.
    if (auto saves = m->number("auto_save_mutations")) {
      serve.auto_save_mutations = static_cast<std::uint32_t>(*saves);
    }
    return std::optional<Command>(Command{std::move(serve)});
  }
  if (*name == "search") {
    auto pattern = required_value(*m, "pattern");
    if (!pattern) return unexpected(missing("pattern"));
    return std::optional<Command>(
        Command{Command::Search{.pattern = *pattern, .paths = m->values("paths")}});
  }
  // Shared by status and count-files. It has to stay below the search branch, whose table has no
  // "path" and which would otherwise fail here.
  if (!path) return unexpected(missing("path"));
  if (*name == "status") return std::optional<Command>(Command{Command::Status{*path}});
  if (*name == "count-files") return std::optional<Command>(Command{Command::CountFiles{*path}});
  // Reached by a name that has a path but no branch above, so a new row in kSubcommands also needs
  // a branch in this function.
  return unexpected(ParseError{
      ErrorKind::InvalidSubcommand, "the subcommand '" + *name + "' wasn't recognized", {}, {}});
}

}  // namespace zorvid
