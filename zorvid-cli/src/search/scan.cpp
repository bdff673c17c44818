#include "search/scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "searcher/glob_filter.h"
#include "base/mapped_file.h"
#include "search/ordered_search.h"
#include "sys/run_state.h"
#include "searcher/search_file.h"
#include "search/search_paths.h"
#include "searcher/prepared_search.h"
#include "discovery/walker.h"
#include "sys/elapsed.h"

namespace zorvid::search {

namespace {

using Clock = std::chrono::steady_clock;

std::string stats_line(double millis, const std::string& files, const output::RunCounters& c) {
  return "Brute-force search completed in " + output::format_millis(millis) + "ms (" + files +
         "): " + std::to_string(c.matches) + " matches (" + std::to_string(c.matched_lines) +
         " matched lines)";
}

AppResult<bool> search_named_file(const fs::path& target, const PreparedSearch& search,
                                  output::OutputWriter& writer, Clock::time_point start) {
  const SearchOptions& options = search.options();
  const std::string display = explicit_file_display_path(target);
  // The file's errors name it as its results do, as a walk's do.
  const auto in_file = [&](const AppError& error) {
    return AppError(output::shown_path(writer.config(), display) + ": " + error.message());
  };
  bool matched = false;
  if (passes_filters(display, *search.globs(), *search.types()) &&
      !exceeds_max_filesize(target, options, true)) {
    auto file =
        read_text_lossy(target, options.encoding, can_search_in_windows(search.match()));
    if (!file) return unexpected(in_file(file.error()));
    WriterOutput out(writer);
    auto searched = search_file(*file, search, display, out, /*explicit_file=*/true);
    if (!searched) {
      // Only an error of this file's search; a failed write is no fault of the file.
      if (searched.error().one_file()) return unexpected(in_file(searched.error()));
      return unexpected(std::move(searched).error());
    }
    matched = *searched;
  }
  if (options.stats) {
    auto printed =
        writer.write_stats_line(stats_line(millis_since(start), "1 file", writer.counters()));
    if (!printed) return unexpected(std::move(printed).error());
  }
  if (auto flushed = writer.flush(); !flushed) return unexpected(std::move(flushed).error());
  return matched;
}

}  // namespace

std::string walked_path_shown(const output::OutputConfig& shown_as, const std::string& root,
                              const std::string& walked) {
  if (const std::optional<std::string_view> rel = below_root(walked, root)) {
    return output::shown_path(shown_as, path_text(*rel));
  }
  if (walked != root) return path_text(walked);
  // The root itself: the target as the user gave it, without the "/" its results add.
  const output::PathDisplay& display = shown_as.path_display;
  if (display.kind == output::PathDisplay::Kind::AsIs) return ".";
  std::string target = display.text;
  if (target.size() > 1 && (target.back() == '/' || target.back() == '\\')) target.pop_back();
  return target;
}

void report_unreadable_entries(const std::vector<zorvid_core::UnreadableEntry>& failures,
                               const output::OutputConfig& shown_as, const std::string& root,
                               bool no_messages) {
  if (failures.empty()) return;
  note_file_error();
  if (no_messages) return;
  for (const zorvid_core::UnreadableEntry& failure : failures) {
    print_message(walked_path_shown(shown_as, root, failure.path) + ": " + failure.reason);
  }
}

AppResult<void> require_readable_root(const std::string& root,
                                      const output::OutputConfig& shown_as) {
  const zorvid_core::ScopedFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) return {};
  const int error = errno;
  return unexpected(
      AppError(walked_path_shown(shown_as, root, root) + ": " + zorvid_core::os_error_text(error)));
}

void report_link_loops(const std::vector<zorvid_core::LinkLoop>& loops,
                       const output::OutputConfig& shown_as, const std::string& root,
                       bool no_messages) {
  if (no_messages) return;
  for (const zorvid_core::LinkLoop& loop : loops) {
    print_message("File system loop found: " + walked_path_shown(shown_as, root, loop.link) +
                  " points to an ancestor " + walked_path_shown(shown_as, root, loop.ancestor));
  }
}

// The walk of a scan: the search's ignore, hidden, depth, link and size settings, `skip`
// excluded and `overrides` applied; binary files are listed only with --text or --binary.
zorvid_core::WalkOptions walk_options(const SearchOptions& o, std::vector<std::string> skip,
                                      zorvid_core::OverrideSet overrides) {
  zorvid_core::WalkOptions w;
  w.max_filesize = o.max_filesize;
  w.max_depth = o.max_depth;
  w.threads = o.threads;
  w.skip_paths = std::move(skip);
  w.extra_ignore_files = o.ignore_file;
  w.overrides = std::make_shared<const zorvid_core::OverrideSet>(std::move(overrides));
  w.hidden = o.hidden;
  w.no_ignore = o.no_ignore;
  w.follow = o.follow;
  w.one_file_system = o.one_file_system;
  w.ignore_file_case_insensitive = o.ignore_file_case_insensitive;
  w.no_ignore_dot = o.no_ignore_dot;
  w.no_ignore_exclude = o.no_ignore_exclude;
  w.no_ignore_global = o.no_ignore_global;
  w.no_ignore_parent = o.no_ignore_parent;
  w.no_ignore_vcs = o.no_ignore_vcs;
  w.no_require_git = o.no_require_git;
  w.include_binary = o.text || o.binary;
  w.collect_visibility = false;
  w.quiet = o.no_messages || o.no_ignore_messages;
  return w;
}

AppResult<bool> brute_force_search(const fs::path& target, const fs::path& index_dir,
                                   const PreparedSearch& search, output::OutputWriter& writer) {
  const auto start = Clock::now();
  if (auto ready = search.filters_and_matcher(); !ready) return unexpected(ready.error());
  const SearchOptions& options = search.options();

  std::error_code ec;
  if (!fs::is_directory(target, ec)) return search_named_file(target, search, writer, start);

  const std::string root = target.native();
  if (auto readable = require_readable_root(root, writer.config()); !readable) {
    return unexpected(std::move(readable).error());
  }
  auto skip = index_storage_exclusions(index_dir, target);
  if (!skip) return unexpected(std::move(skip).error());
  zorvid_core::WalkOptions walk =
      walk_options(options, std::move(*skip), search.globs()->walk_overrides());
  // The size limit needs every file's size. The walk would read it with one more call per
  // file; the search reads it anyway from the open file, so the limit is applied there,
  // unless --stats is to count the files of the walk, which leaves those above the limit out.
  std::optional<std::uint64_t> size_limit;
  if (!options.stats) std::swap(size_limit, walk.max_filesize);

  const zorvid_core::ScopedFd root_fd(
      ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH));
  const GlobFilter& glob_filter = *search.globs();
  const zorvid_core::TypeFilter& type_filter_ = *search.types();
  const matching::SearchMatcher* unmatchable = search.no_match_filter();
  // Set for this target before the search began; the jobs only read it.
  const output::OutputConfig& shown_as = writer.config();
  const PathJob job = [&](const std::string& path, FileOutput& out,
                          bool /*direct*/) -> AppResult<FileOutcome> {
    const std::optional<std::string_view> rel = below_root(path, root);
    const std::string display = path_text(rel ? *rel : std::string_view(path));
    if (!passes_filters(display, glob_filter, type_filter_)) return FileOutcome{};
    // From the root's descriptor the kernel resolves only the components below the root.
    auto opened = rel && root_fd.valid() ? open_for_search(root_fd.get(), rel->data())
                                         : open_for_search(path);
    if (!opened) {
      // A file removed since the walk listed it (a build cleaning up) is not in the tree.
      if (zorvid_core::entry_gone(opened.error().os_error())) return FileOutcome{};
      return FileOutcome{FileOutcome::Kind::Unreadable, false,
                         walked_path_shown(shown_as, root, path) + ": " +
                             opened.error().message()};
    }
    if (size_limit && opened->size_known && opened->size > *size_limit) return FileOutcome{};
    return search_opened_file(std::move(*opened), search, options.encoding, unmatchable, display,
                              walked_path_shown(shown_as, root, path), out, false);
  };

  OrderedSearchSettings settings;
  settings.threads = zorvid_core::walk_thread_count(options.threads);
  settings.quiet = options.quiet;
  settings.no_messages = options.no_messages;

  std::size_t file_count = 0;
  AppResult<OrderedSearchResult> searched = OrderedSearchResult{};
  std::uint64_t walk_errors = 0;
  if (options.sort || settings.threads <= 1) {
    // A sort needs the whole list; one thread walks, then searches.
    zorvid_core::WalkResult walked = zorvid_core::walk_dir(root, walk);
    std::vector<std::string>& files = walked.files;
    if (options.sort) sort_paths(*options.sort, files);
    // Directories the walk could not read are named before the results, in path order.
    report_unreadable_entries(walked.failures, shown_as, root, options.no_messages);
    report_link_loops(walked.loops, shown_as, root, options.no_messages);
    walk_errors = walked.errors;
    file_count = files.size();
    const FileJob indexed = [&](std::size_t i, FileOutput& out, bool direct) {
      return job(files[i], out, direct);
    };
    searched = search_in_order(files.size(), indexed, settings, writer);
  } else {
    // The walk's threads search the files they find, a batch at a time, and this thread
    // prints the batches in the order they were handed over: the order of a finished walk's
    // list, which gathers the same batches.
    SearchedBatches batches(job, settings.quiet, writer,
                            /*counts_read=*/options.stats || options.json);
    std::atomic<std::size_t> found{0};
    const bool count_all = options.stats;
    walk.file_sink = [&](std::vector<std::string>& batch) {
      found.fetch_add(batch.size(), std::memory_order_relaxed);
      // --stats counts every file of the walk, also after the search has ended.
      return batches.search(batch) || count_all;
    };
    zorvid_core::WalkResult walked;
    std::jthread walker([&] {
      walked = zorvid_core::walk_dir(root, walk);
      batches.close();
    });
    searched = replay_in_order(batches, settings, writer);
    walker.join();
    // Directories the walk could not read are named after the results, in path order.
    if (searched) {
      report_unreadable_entries(walked.failures, shown_as, root, options.no_messages);
      report_link_loops(walked.loops, shown_as, root, options.no_messages);
    }
    walk_errors = walked.errors;
    file_count = found.load();
  }
  if (!searched) return unexpected(std::move(searched).error());
  if (searched->unreadable || walk_errors > 0) note_file_error();

  if (options.stats) {
    auto printed = writer.write_stats_line(stats_line(
        millis_since(start), std::to_string(file_count) + " files", writer.counters()));
    if (!printed) return unexpected(std::move(printed).error());
  }
  if (auto flushed = writer.flush(); !flushed) return unexpected(std::move(flushed).error());
  return searched->matched;
}

}  // namespace zorvid::search
