/*
 * Turns a parsed command line into one run of the program. dispatch picks a single arm from the
 * Cli: a subcommand wins over the file listing, and the listing wins over a search. Each arm
 * builds the arguments its command needs and calls into that command's module. Index and serve
 * must get past the walker refusal first, so neither starts work with options it would drop.
 * Errors travel back to the caller as AppResult, but three arms can also end the process
 * themselves: serve after a successful run, search on a nonzero status, and the listing after file
 * errors.
 */
#include "app/dispatch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <variant>

#include "app/search_targets.h"
#include "commands/index_cmd.h"
#include "commands/status.h"
#include "commands/walkcount.h"
#include "search/list_files.h"
#include "serve/server.h"
#include "sys/mem.h"
#include "sys/run_state.h"

namespace zorvid {

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

}  // namespace

bool ignore_bypass(const Cli& cli) { return cli.unrestricted >= 1 || cli.no_ignore; }

std::vector<std::string> refused_walker_options(const Cli& cli) {
  // The row order is the order of the names in the refusal message, whatever the order on the
  // command line. A walker option missing from this table is accepted without a word by index and
  // serve.
  const std::pair<bool, const char*> table[] = {
      {cli.follow, "--follow"},
      {cli.max_depth.has_value(), "--max-depth"},
      {cli.one_file_system, "--one-file-system"},
      {!cli.ignore_file.empty(), "--ignore-file"},
      {cli.ignore_file_case_insensitive, "--ignore-file-case-insensitive"},
      {cli.no_ignore_dot, "--no-ignore-dot"},
      {cli.no_ignore_exclude, "--no-ignore-exclude"},
      {cli.no_ignore_files, "--no-ignore-files"},
      {cli.no_ignore_global, "--no-ignore-global"},
      {cli.no_ignore_parent, "--no-ignore-parent"},
      {cli.no_ignore_vcs, "--no-ignore-vcs"},
  };
  std::vector<std::string> names;
  for (const auto& [present, name] : table) {
    if (present) names.emplace_back(name);
  }
  return names;
}

AppResult<void> refuse_walker_options(std::string_view subcommand, const Cli& cli) {
  const std::vector<std::string> names = refused_walker_options(cli);
  if (names.empty()) return {};
  std::string joined;
  for (const std::string& name : names) {
    // The separator goes before every name but the first, so two names give "--follow,
    // --max-depth" with no trailing comma.
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return unexpected(AppError("`" + std::string(subcommand) + "` does not support " + joined +
                             "; it would be ignored and the index would not match what you "
                             "asked for"));
}

std::uint64_t memory_cap_bytes(std::optional<std::uint64_t> max_memory_mb,
                               const std::function<std::uint64_t()>& default_cap) {
  // Only an absent value selects the default; an explicit 0 is kept and gives 0 bytes.
  if (!max_memory_mb) return default_cap();
  // Dividing the limit avoids the overflow that multiplying first would cause. The largest value
  // that passes is 2^44 - 1 = 17592186044415 megabytes; one more would be 2^64 bytes and wrap to
  // 0, so it saturates instead.
  if (*max_memory_mb > std::numeric_limits<std::uint64_t>::max() / kMiB) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return *max_memory_mb * kMiB;
}

ServeArgs build_serve_args(const Command::Serve& serve, const Cli& cli,
                           const ResolvedOptions& resolved, std::uint64_t max_memory_bytes,
                           unsigned processors) {
  ServeArgs args;
  args.max_filesize = resolved.max_filesize;
  args.watcher_queue_cap = serve.watcher_queue_cap;
  args.auto_save_mutations = serve.auto_save_mutations;
  // The option is unsigned while the chrono count is signed, so the value is clamped to the
  // largest count before the cast; otherwise a huge interval could turn negative.
  args.poll_interval =
      std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(
          serve.poll_interval, std::numeric_limits<std::chrono::seconds::rep>::max())));
  args.exclude = serve.exclude;
  args.watch_budget = serve.watch_budget;
  args.max_memory_bytes = max_memory_bytes;
  args.index_threads = mem::index_threads(processors, serve.max_cpu_percent);
  args.no_watch = serve.no_watch;
  args.watch_mode = serve.watch_mode;
  // Goes through ignore_bypass, as the index and count-files arms do, so -u and --no-ignore mean
  // the same to all three.
  args.no_ignore = ignore_bypass(cli);
  args.no_require_git = cli.no_require_git;
  return args;
}

std::vector<std::string> listing_targets(const Cli& cli) {
  std::vector<std::string> targets;
  if (cli.pattern) targets.push_back(*cli.pattern);
  targets.insert(targets.end(), cli.paths.begin(), cli.paths.end());
  return targets;
}

AppResult<void> dispatch(const Cli& cli, const ResolvedOptions& resolved) {
  if (cli.command) {
    // The arm is chosen at compile time for each alternative of the variant. The last branch takes
    // every type not named above it, so a new subcommand needs its own branch, or it must have
    // pattern and paths members and will run as a search.
    return std::visit(
        [&](const auto& command) -> AppResult<void> {
          using T = std::decay_t<decltype(command)>;
          if constexpr (std::is_same_v<T, Command::Index>) {
            // An AppResult is true on success, so `!refused` means that the options were in fact
            // refused, and the error goes back before anything is indexed.
            if (auto refused = refuse_walker_options("index", cli); !refused) return refused;
            return run_index_arm(command, cli, resolved);
          } else if constexpr (std::is_same_v<T, Command::Serve>) {
            if (auto refused = refuse_walker_options("serve", cli); !refused) return refused;
            return run_serve_arm(command, cli, resolved);
          } else if constexpr (std::is_same_v<T, Command::Status>) {
            return run_status_arm(command.path, cli.index_path);
          } else if constexpr (std::is_same_v<T, Command::CountFiles>) {
            return run_count_files_arm(command.path, cli.hidden, ignore_bypass(cli));
          } else {
            return run_search_arm(cli, command.pattern, command.paths, resolved);
          }
        },
        cli.command->value);
  }
  // Tested before the search, so --files never matches file contents; the options are built with
  // an empty pattern.
  if (cli.list_files) {
    // The listing never has a pattern: every positional argument is a target.
    return run_file_listing_arm(listing_targets(cli), cli.index_path,
                                cli.build_search_opts(std::string(), resolved));
  }
  return run_search_arm(cli, cli.pattern, cli.paths, resolved);
}

// The index command fills its IndexArgs from `index`, ignore_bypass(cli), cli.no_require_git,
// cli.index_path and resolved.max_filesize.
AppResult<void> run_index_arm(const Command::Index& index, const Cli& cli,
                              const ResolvedOptions& resolved) {
  index::IndexArgs args;
  args.index_buffer_mb = index.index_buffer_mb;
  args.max_filesize = resolved.max_filesize;
  args.root = index.path;
  args.exclude = index.exclude;
  args.index_path = cli.index_path;
  // Hidden files are requested whether or not --hidden was given; the flag is not read in this
  // arm.
  args.hidden = true;
  args.no_ignore = ignore_bypass(cli);
  args.no_require_git = cli.no_require_git;
  args.strategy = index.strategy;
  return index::run(args);
}

// The server's memory cap and thread count are computed here; serve::run applies its own
// defaults to the rest.
AppResult<void> run_serve_arm(const Command::Serve& serve, const Cli& cli,
                              const ResolvedOptions& resolved) {
  const ServeArgs args =
      build_serve_args(serve, cli, resolved,
                       memory_cap_bytes(serve.max_memory_mb, mem::default_memory_cap_bytes),
                       available_processors());
  std::optional<std::filesystem::path> index_dir;
  if (cli.index_path) index_dir = std::filesystem::path(*cli.index_path);
  // An empty path stands for the current directory. index_dir stays empty without --index-path,
  // which leaves the location to serve::run.
  auto served = serve::run(serve.path.empty() ? std::string(".") : serve.path, index_dir, args);
  // Only a failure returns to the caller; after a successful run this function does not return.
  if (!served) return served;
  // A stopped server leaves detached threads (connections, builds) that use its state, so the
  // process ends here, without the static destructors those threads could still reach.
  std::fflush(nullptr);
  // _Exit does not flush stdio buffers, which is why the flush has to come first.
  std::_Exit(0);
}

// The status command honours --index-path.
AppResult<void> run_status_arm(const std::string& root,
                               const std::optional<std::string>& index_path) {
  std::optional<std::filesystem::path> index_dir;
  if (index_path) index_dir = std::filesystem::path(*index_path);
  return status::run(root, index_dir);
}

AppResult<void> run_count_files_arm(const std::string& path, bool hidden, bool no_ignore) {
  // The fields are filled by position, and the two bools would swap without a compile error, so
  // keep this order in step with the struct.
  return walkcount::run({path, hidden, no_ignore});
}

// The search mode ends the process itself with its status: 1 (nothing matched) is no error
// that run_cli could return.
AppResult<void> run_search_arm(const Cli& cli, const std::optional<std::string>& pattern,
                               const std::vector<std::string>& paths,
                               const ResolvedOptions& resolved) {
  auto [pattern_text, targets] =
      split_pattern_and_paths(cli.regexp.size(), cli.pattern_file, pattern, paths);
  // Done before run_search so that the thresholds are in place when the search starts to allocate.
  mem::fix_allocator_thresholds();
  // pattern_text is moved from here and must not be read afterwards.
  auto status = run_search(cli, std::move(pattern_text), targets, resolved);
  // A search that could not run is an error for the caller to report, unlike a nonzero status,
  // which is a finished run's result and becomes the exit code below.
  if (!status) return unexpected(std::move(status).error());
  if (*status != 0) {
    std::fflush(nullptr);
    std::_Exit(*status);
  }
  return {};
}

// A missing target is reported and the others are still listed; it leaves the status at 0,
// since nothing that exists went unlisted. A directory a walk could not read does not: the
// listing of an existing target is then incomplete and the run ends with status 2.
AppResult<void> run_file_listing_arm(const std::vector<std::string>& raw_targets,
                                     const std::optional<std::string>& index_path,
                                     const search::SearchOptions& options) {
  std::optional<std::filesystem::path> index_dir;
  if (index_path) index_dir = std::filesystem::path(*index_path);
  // A copy, because options is const and path_display changes with each target.
  search::SearchOptions listing = options;
  const search::PreparedSearch prepared = search::PreparedSearch::for_listing(listing);
  for (const SearchTarget& target : normalize_search_paths(raw_targets)) {
    struct stat st {};
    // stat follows symbolic links, so a link whose target is gone is also reported as missing.
    if (::stat(target.path.c_str(), &st) != 0) {
      report_missing_path(target.path, options.no_messages);
      continue;
    }
    listing.path_display = target.path_display();
    // Unlike a missing path, a failed listing stops the loop, and the targets after it are not
    // listed.
    if (auto listed = search::list_files(target.path, index_dir, prepared); !listed) {
      return listed;
    }
  }
  // Checked after the loop, so an unreadable directory in one target does not keep the later ones
  // from being listed.
  if (file_error_seen()) {
    std::fflush(nullptr);
    std::_Exit(2);
  }
  return {};
}

}  // namespace zorvid
