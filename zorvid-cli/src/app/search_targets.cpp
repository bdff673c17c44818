/*
 * Turns the path arguments of a search into targets and searches them in order with one option
 * set, one prepared search and one writer. run_search decides whether file names are shown, checks
 * that each target exists, tells the shared writer how to show its paths and then runs the search.
 * Missing targets and unreadable files leave run-wide notes that are read back after the loop, so
 * the final status depends on state kept outside these functions.
 */
#include "app/search_targets.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "search/search.h"
#include "searcher/search_settings.h"
#include "sys/run_state.h"
#include "text/encoding.h"

namespace zorvid {

namespace {

// stat follows symbolic links, so a link to a regular file counts as one; a path that cannot be
// examined does not.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string clean_path(std::string_view text) {
  text = zorvid_core::trim_unicode_space(text);
  // Each pass removes one matching outer pair and trims again, so nested quotes come off from the
  // outside in. A lone quote stops the loop: its size() - 2 would wrap and the quote would be cut
  // to an empty text.
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) {
    if (text.size() == 1 || text.back() != text.front()) break;
    text = zorvid_core::trim_unicode_space(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

}  // namespace

output::PathDisplay SearchTarget::path_display() const {
  if (display.empty()) return output::PathDisplay::as_is();
  if (is_regular_file(path)) return output::PathDisplay::fixed(display);
  if (display.back() == '/' || display.back() == '\\') return output::PathDisplay::prefix(display);
  return output::PathDisplay::prefix(display + "/");
}

std::pair<std::string, std::vector<std::string>> split_pattern_and_paths(
    std::size_t regexp_count, const std::optional<std::string>& pattern_file,
    const std::optional<std::string>& pattern, const std::vector<std::string>& paths) {
  if (regexp_count == 0 && !pattern_file) return {pattern.value_or(std::string()), paths};
  std::vector<std::string> all;
  all.reserve(paths.size() + 1);
  if (pattern) all.push_back(*pattern);
  all.insert(all.end(), paths.begin(), paths.end());
  return {std::string(), std::move(all)};
}

std::vector<SearchTarget> normalize_search_paths(const std::vector<std::string>& paths) {
  if (paths.empty()) return {SearchTarget{".", ""}};
  std::vector<SearchTarget> targets;
  targets.reserve(paths.size());
  for (const std::string& raw : paths) {
    std::string cleaned = clean_path(raw);
    targets.push_back(SearchTarget{cleaned, cleaned});
  }
  return targets;
}

void report_missing_path(std::string_view path, bool no_messages) {
  // Noted before the early return: --no-messages silences the text, not the failure status.
  note_missing_target();
  if (no_messages) return;
  const std::string p(path);
  struct stat st {};
  // The path is examined a second time here; if it exists by now, errno holds no reason and the
  // fixed text is used.
  const std::string error =
      ::stat(p.c_str(), &st) == 0 ? "entity not found" : zorvid_core::os_error_text(errno);
  print_message(p + ": IO error for operation on " + p + ": " + error);
}

AppResult<int> run_search(const Cli& cli, std::string pattern,
                          const std::vector<std::string>& paths, const ResolvedOptions& resolved) {
  search::SearchOptions options = cli.build_search_opts(std::move(pattern), resolved);
  const std::vector<SearchTarget> targets = normalize_search_paths(paths);
  // --no-filename wins over --with-filename and --vimgrep. With none of them, names are left out
  // only for a single regular file, so one directory or two files show them.
  if (cli.no_filename) {
    options.no_filename = true;
  } else if (cli.with_filename || cli.vimgrep) {
    options.no_filename = false;
  } else {
    options.no_filename = targets.size() == 1 && is_regular_file(targets.front().path);
  }

  output::OutputWriter writer(search::make_output_config(options));
  // Patterns, filters and matcher once for every target; their errors surface where a target
  // needs them.
  const search::PreparedSearch prepared =
      search::PreparedSearch::for_search(options, writer.color_on());
  std::optional<std::filesystem::path> index_path;
  if (cli.index_path) index_path = std::filesystem::path(*cli.index_path);

  bool matched = false;
  for (const SearchTarget& target : targets) {
    struct stat st {};
    if (::stat(target.path.c_str(), &st) != 0) {
      report_missing_path(target.path, options.no_messages);
      continue;
    }
    writer.set_path_display(target.path_display());
    auto result = search::run(target.path, index_path, prepared, writer);
    // A failed search ends the run and skips the remaining targets, unlike a missing one. The
    // closed pipe is tested first because it means status 0.
    if (!result) {
      if (writer.broken_pipe()) return 0;
      if (!options.no_messages) print_message(result.error().message());
      static_cast<void>(writer.finish());
      return 2;
    }
    if (*result) {
      matched = true;
      if (options.quiet) {
        static_cast<void>(writer.finish());
        return 0;
      }
    }
  }
  if (auto finished = writer.finish(); !finished && !writer.broken_pipe()) {
    return unexpected(std::move(finished).error());
  }
  // An error reported on the way (a missing target, a file that could not be read or searched)
  // ends the run with status 2 even when other files matched; only --quiet's match, which
  // returned above, wins over it.
  if (missing_target_seen() || file_error_seen()) return 2;
  return matched ? 0 : 1;
}

}  // namespace zorvid
