#include "commands/index_cmd.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/messages.h"
#include "rpc/serve_info.h"
#include "search/enclosing_index.h"
#include "sys/mem.h"

namespace zorvid::index {

AppResult<std::uint64_t> buffer_bytes_from_mb(std::optional<std::uint64_t> mb) {
  if (!mb) return std::uint64_t{64} << 20;
  if (*mb > kMaxIndexBufferMb) {
    return unexpected(AppError("--index-buffer " + std::to_string(*mb) +
                               " is too large for this platform (maximum " +
                               std::to_string(kMaxIndexBufferMb) + " MB)"));
  }
  return *mb * 1048576;
}

std::string summary_line(double seconds, zorvid_core::IndexStrategy strategy,
                         const std::optional<std::string>& peak) {
  char buf[64];
  // printf rounds the double's exact value, an exact tie to even: 1.25 s reads 1.2.
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  std::string line = "Indexed in " + std::string(buf) + "s using " +
                     (strategy == zorvid_core::IndexStrategy::External ? "external" : "memory") +
                     " strategy";
  if (peak) line += " (peak memory " + *peak + ")";
  return line;
}

namespace {

// A server record in the directory just built that no server holds is this program's own stale
// file (a server killed, or the record copied with the tree from a served one): left there, it
// would name another tree's server, or a port some other program may take.
void remove_left_over_record(const IndexArgs& args) {
  std::error_code ec;
  std::filesystem::path index_dir;
  if (args.index_path) {
    index_dir = *args.index_path;
  } else {
    const std::filesystem::path root = std::filesystem::canonical(args.root, ec);
    if (ec) return;
    index_dir = zorvid_core::default_index_dir(root);
  }
  serve::remove_left_over_record(index_dir);
}

// An index built in a directory's own ".zorvid" inside a tree with an index of its own answers
// that directory's searches from now on, and neither that tree's builds nor its server keep it:
// the note says so, and how to search with the tree's index.
void note_enclosing_index(const IndexArgs& args) {
  if (args.index_path) return;
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(args.root, ec);
  if (ec) return;
  if (auto note = search::nested_build_note(root)) std::fputs(note->c_str(), stderr);
}

}  // namespace

AppResult<void> run(const IndexArgs& args) {
  // The engine's lines about publications (an interrupted one undone, backups kept) are this
  // command's own here, not the index server's.
  zorvid_core::set_plain_trace_lines();
  auto arena = buffer_bytes_from_mb(args.index_buffer_mb);
  if (!arena) return unexpected(arena.error());
  if (args.index_buffer_mb && args.strategy == zorvid_core::IndexStrategy::External) {
    std::fprintf(stderr, "Using external merge sort (arena %llu MB before spilling)\n",
                 static_cast<unsigned long long>(*args.index_buffer_mb));
  }
  const auto start = std::chrono::steady_clock::now();
  auto started = mem::PrivatePeakSampler::start();
  if (!started) return unexpected(std::move(started).error());
  std::optional<mem::PrivatePeakSampler> sampler(std::move(*started));

  zorvid_core::BuildOptions options;
  options.max_filesize = args.max_filesize;
  options.exclude_dir_names = args.exclude;
  options.buffer_bytes = *arena;
  options.hidden = true;
  options.no_ignore = args.no_ignore;
  options.no_require_git = args.no_require_git;
  options.collect_ignore_files = false;
  options.strategy = args.strategy;
  // Searches run while the index is rebuilt (from a timer, say): each must meet the old index
  // or the new one, whole.
  options.staged = true;
  std::optional<std::filesystem::path> index_dir;
  if (args.index_path) index_dir = std::filesystem::path(*args.index_path);

  auto outcome = zorvid_core::build_index_with_options(args.root, index_dir, options);
  if (!outcome) {
    sampler.reset();
    return unexpected(AppError(outcome.error()));
  }
  remove_left_over_record(args);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  sampler.reset();
  const auto peak = mem::format_peak_memory();
  std::fprintf(stderr, "%s\n", summary_line(elapsed.count(), args.strategy, peak).c_str());
  note_enclosing_index(args);
  if (outcome->unreadable != 0) {
    // The build still stands, but searches will not trust its hidden-file coverage.
    std::fprintf(stderr,
                 "warning: %llu entries could not be read; hidden-file coverage of the index is "
                 "incomplete, so searches of this tree will scan it instead of using the index\n",
                 static_cast<unsigned long long>(outcome->unreadable));
  }
  return {};
}

}  // namespace zorvid::index
