#include "search/search_local.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "discovery/walker.h"
#include "index/meta.h"
#include "index/path_index.h"
#include "index/query.h"
#include "index/reader.h"
#include "index/trusted_index.h"
#include "search/enclosing_index.h"
#include "search/ordered_search.h"
#include "search/scan.h"
#include "search/search_paths.h"
#include "searcher/converted_names.h"
#include "searcher/glob_filter.h"
#include "searcher/search_file.h"
#include "searcher/search_settings.h"
#include "sys/run_state.h"
#include "text/encoding.h"
#include "sys/elapsed.h"

namespace zorvid::search {

namespace {

using Clock = std::chrono::steady_clock;

// Candidates per searching thread: a thread costs its start and a wake-up of the scheduler
// (much more on a loaded machine), which a few dozen typical source files do not repay, so a
// short candidate list is searched on fewer threads than the processors, or on this one.
constexpr std::size_t kCandidatesPerThread = 64;
// Index entries per thread that reads candidate paths: below this, one thread reads them all.
constexpr std::size_t kIdsPerSlice = 4096;

// The warning of an index the search may not use; the search then scans.
std::string untrusted_warning(const zorvid_core::UntrustedIndex& untrusted,
                              std::string_view going_on) {
  const std::string instead = " - " + std::string(going_on) + " filesystem";
  using Reason = zorvid_core::UntrustedIndex::Reason;
  const std::string cause = untrusted.cause ? untrusted.cause->display() : std::string();
  switch (untrusted.reason) {
    case Reason::IndexLocked:
      return "warning: the index directory is locked by a build or publication in progress" +
             instead + "\n";
    case Reason::PublicationUnfinished:
      return "warning: an index publication is unfinished" + instead +
             "; rebuild with `zorvid index`\n";
    case Reason::PostingsChanged:
      return "warning: " + untrusted.changed + instead + "; rebuild with `zorvid index`\n";
    case Reason::MetaUnavailable:
      return "warning: index coverage metadata unavailable (" + cause + ")" + instead + "\n";
    case Reason::CoverageIncomplete:
      return "warning: index lacks complete hidden-file coverage" + instead +
             "; rebuild with `zorvid index` or upgrade with `zorvid serve`\n";
    case Reason::Unusable:
      return "warning: index unusable (" + cause + ")" + instead + "\n";
    case Reason::VisibilityUnavailable:
      if (untrusted.cause) {
        return "warning: atomic index visibility unavailable (" + cause + ")" + instead + "\n";
      }
      return "warning: atomic index visibility unavailable" + instead + "\n";
    case Reason::IdentityMismatch:
      return "warning: index visibility, coverage, and path table differ" + instead + "\n";
  }
  return {};
}

// The index of a search stays open until the process ends. The program exits soon after its
// searches, and the exit drops all its mappings together, where unmapping the index files one
// by one interrupts every other processor that ran the program, to drop stale address
// translations; on a virtual machine that costs more than the rest of a search whose plan has
// no candidate. An index is kept per search, so a process that searches many times holds as
// many readers open (none is ever written to).
const zorvid_core::TrustedIndex& keep_open_until_exit(zorvid_core::TrustedIndex&& index) {
  static std::mutex mutex;
  // Never freed: reachable until the exit.
  static auto* const kept = new std::vector<std::unique_ptr<zorvid_core::TrustedIndex>>();
  const std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(std::make_unique<zorvid_core::TrustedIndex>(std::move(index)));
  return *kept->back();
}

struct Candidate {
  std::uint32_t id = 0;
  bool shared = false;       // another candidate has the same path text
  std::string_view indexed;  // the path as the index holds it, relative to the root
  // Relative to the target: a view into the index's path table, or the display text of an
  // explicit file.
  std::string_view path;
  std::size_t hash = 0;  // of `indexed`
};

// The trigram plan of the search's patterns; match-all under --passthru, where every line is
// output and the index cannot narrow anything.
AppResult<zorvid_core::QueryPlan> build_query_plan(const PreparedSearch& search) {
  const SearchOptions& options = search.options();
  if (effective_passthru(options)) return zorvid_core::QueryPlan();
  // The matcher was built from these patterns, so the plan cannot see another content.
  return pattern_plan(*search.patterns(), options.fixed_strings, search.case_insensitive(),
                      *search.matcher());
}

// The ids of the files the plan leaves: every file when the plan cannot narrow the search or
// the options report files without matches. Fails with the reader's text on a damaged posting
// run.
zorvid_core::Expected<std::vector<std::uint32_t>, std::string> candidate_ids(
    const zorvid_core::QueryPlan& plan, const SearchOptions& options,
    const zorvid_core::IndexReader& index) {
  if (plan.is_match_all() || options.files_without_match || options.invert_match ||
      options.include_zero) {
    return index.all_file_ids();
  }
  // A posting run that is out of order or names a file the table does not have is damage:
  // the candidates would be wrong, so the scan answers.
  auto found = zorvid_core::execute_plan_on_index(plan, index);
  if (!found) return zorvid_core::unexpected(found.error().display());
  return std::move(*found);
}

// The candidates of `ids` that lie in the target's scope, are visible and within --max-depth,
// in the ids' order. Fails with the first damaged path in that order (a path the reader refuses
// or one that would lead outside the root).
zorvid_core::Expected<std::vector<Candidate>, std::string> read_candidates(
    const std::vector<std::uint32_t>& ids, const zorvid_core::IndexReader& index,
    const zorvid_core::FilenameVisibility& header, const IndexScope& scope,
    const fs::path& canonical_target, const SearchOptions& options) {
  const std::string_view scope_prefix =
      scope.kind == IndexScope::Kind::Dir ? std::string_view(scope.text) : std::string_view();
  // The display text of an explicit file, the same for every candidate of it.
  const std::optional<std::string> file_display =
      scope.kind == IndexScope::Kind::File
          ? std::optional<std::string>(explicit_file_display_path(canonical_target))
          : std::nullopt;
  // The candidates of ids[begin, end), written from candidates[begin] on: those of a query
  // the index cannot narrow are all its files, so slices of them are read on several threads.
  struct Slice {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t kept = 0;
    std::optional<std::string> damage;  // why a path was refused
  };
  std::vector<Candidate> candidates(ids.size());
  const auto read_slice = [&](Slice& slice) {
    std::size_t out = slice.begin;
    for (std::size_t k = slice.begin; k < slice.end; ++k) {
      const std::uint32_t id = ids[k];
      if (id >= index.num_files()) continue;
      // Only the candidates' paths are read; one that would lead outside the root is damage,
      // answered by the scan as when the reader refuses the index.
      auto checked = index.checked_path(id);
      if (!checked) {
        slice.damage = checked.error().display();
        return;
      }
      const std::string_view path = *checked;
      if (!header.paths.is_visible(path, scope_prefix, options.hidden)) continue;
      std::optional<std::string_view> relative = below_scope(scope, path);
      if (!relative) continue;
      if (file_display) relative = *file_display;
      if (options.max_depth && count_slashes(*relative) >= *options.max_depth) continue;
      candidates[out++] = {.id = id,
                           .indexed = path,
                           .path = *relative,
                           .hash = std::hash<std::string_view>{}(path)};
    }
    slice.kept = out - slice.begin;
  };
  const std::size_t slice_count = std::clamp<std::size_t>(
      ids.size() / kIdsPerSlice, 1, zorvid_core::walk_thread_count(options.threads));
  std::vector<Slice> slices(slice_count);
  for (std::size_t t = 0; t < slice_count; ++t) {
    slices[t].begin = ids.size() * t / slice_count;
    slices[t].end = ids.size() * (t + 1) / slice_count;
  }
  {
    std::vector<std::jthread> readers;
    readers.reserve(slice_count - 1);
    for (std::size_t t = 1; t < slice_count; ++t) {
      readers.emplace_back(read_slice, std::ref(slices[t]));
    }
    read_slice(slices[0]);
  }
  std::size_t listed = 0;
  for (const Slice& slice : slices) {
    // The first damage in the index's order is the one reported, however the work was cut.
    if (slice.damage) return zorvid_core::unexpected(*slice.damage);
    std::move(candidates.begin() + static_cast<std::ptrdiff_t>(slice.begin),
              candidates.begin() + static_cast<std::ptrdiff_t>(slice.begin + slice.kept),
              candidates.begin() + static_cast<std::ptrdiff_t>(listed));
    listed += slice.kept;
  }
  candidates.resize(listed);
  return candidates;
}

// Names converted alike (two names that are not UTF-8, "a\\b" beside "a/b") share one text:
// the first candidate of a text stands for all the files it converts from, marked `shared`.
// One pass over an open-addressing table of the texts seen finds them. The list is compacted
// in place: for a query the index cannot narrow it holds every file of the index.
void fold_shared_texts(std::vector<Candidate>& candidates) {
  const std::size_t slots = std::bit_ceil(candidates.size() * 2 + 1);
  std::vector<std::uint32_t> first(slots, 0);  // 1 + the text's place among those kept
  std::size_t kept = 0;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const std::string_view text = candidates[k].indexed;
    std::size_t slot = candidates[k].hash & (slots - 1);
    while (first[slot] != 0 && candidates[first[slot] - 1].indexed != text) {
      slot = (slot + 1) & (slots - 1);
    }
    if (first[slot] != 0) {
      candidates[first[slot] - 1].shared = true;
      continue;
    }
    first[slot] = static_cast<std::uint32_t>(kept + 1);
    candidates[kept++] = candidates[k];
  }
  candidates.resize(kept);
}

// The search of one candidate, for the ordered search's threads: the filters, then the file
// opened beneath the root, or the files its converted text stands for.
class CandidateSearch {
 public:
  CandidateSearch(const PreparedSearch& search, const std::vector<Candidate>& candidates,
                  const fs::path& canonical_target, const fs::path& root, const IndexScope& scope,
                  int root_fd, int target_fd, const output::OutputConfig& shown_as)
      : search_(search),
        options_(search.options()),
        candidates_(candidates),
        canonical_target_(canonical_target),
        root_(root),
        scope_(scope),
        explicit_file_(scope.kind == IndexScope::Kind::File),
        target_dir_(target_dir_of(canonical_target, scope)),
        root_fd_(root_fd),
        target_fd_(target_fd),
        glob_filter_(*search.globs()),
        type_filter_(*search.types()),
        unmatchable_(search.no_match_filter()),
        shown_as_(shown_as),
        // The limit above which a file is passed over (an explicit file only with the limit
        // given).
        size_limit_(explicit_file_ && !options_.max_filesize_explicit ? std::nullopt
                                                                      : options_.max_filesize) {}

  // Where the files of converted names are looked up: the target directory (the target's own
  // directory when it is a file), which the scan walks.
  static fs::path target_dir_of(const fs::path& canonical_target, const IndexScope& scope) {
    return scope.kind == IndexScope::Kind::File ? canonical_target.parent_path() : canonical_target;
  }

  AppResult<FileOutcome> operator()(std::size_t i, FileOutput& out) const {
    const Candidate& candidate = candidates_[i];
    if (!passes_filters(candidate.path, glob_filter_, type_filter_)) return FileOutcome{};
    // The candidate is opened as the walk reaches files: beneath the root, through no link
    // (a directory replaced by a link to /etc since the build must not be followed), never
    // blocking on a FIFO. One that vanished, became a link or is no longer a regular file is
    // passed over quietly, as the scan never lists it; any other failure is reported.
    if (!candidate.shared) {
      auto opened = open_beneath(root_fd_, candidate.indexed);
      if (!opened) {
        return FileOutcome{FileOutcome::Kind::Unreadable, false,
                           output::shown_path(shown_as_, candidate.path) + ": " +
                               opened.error().message()};
      }
      if (*opened) {
        // The size limit is read from the open file, which the open has just looked up.
        if (size_limit_ && (**opened).size > *size_limit_) return FileOutcome{};
        return search_opened(std::move(**opened), candidate.path,
                             output::shown_path(shown_as_, candidate.path), out);
      }
    }
    return search_converted_names(candidate, out);
  }

 private:
  AppResult<FileOutcome> search_opened(OpenedFile opened, std::string_view display,
                                       const std::string& shown, FileOutput& out) const {
    return search_opened_file(std::move(opened), search_, zorvid_core::EncodingMode::automatic(),
                              unmatchable_, display, shown, out, explicit_file_);
  }

  // Nothing under the indexed text: the name may be one the index keeps converted. The files
  // it stands for are searched under their own names, as the scan finds them.
  AppResult<FileOutcome> search_converted_names(const Candidate& candidate, FileOutput& out) const {
    if (target_fd_ < 0) return FileOutcome{};
    std::vector<std::string> actual;
    if (explicit_file_) {
      actual.push_back(canonical_target_.filename().native());
    } else {
      find_converted_names(target_fd_, candidate.path, std::string(), actual);
      std::sort(actual.begin(), actual.end(), [](const std::string& a, const std::string& b) {
        return compare_path_order(a, b) < 0;
      });
    }
    std::vector<std::pair<OpenedFile, std::string>> files;
    for (const std::string& path : actual) {
      const std::string shown = output::shown_path(shown_as_, path_text(path));
      if (exceeds_max_filesize(target_dir_ / fs::path(path), options_, explicit_file_)) continue;
      auto opened = open_beneath(target_fd_, path);
      if (!opened) {
        return FileOutcome{FileOutcome::Kind::Unreadable, false,
                           shown + ": " + opened.error().message()};
      }
      if (!*opened) continue;
      files.emplace_back(std::move(**opened), path);
    }
    FileOutcome outcome;
    for (auto& [opened, path] : files) {
      // Shown under the converted text, as the scan shows every name.
      auto searched = search_opened(std::move(opened), candidate.path,
                                    output::shown_path(shown_as_, path_text(path)), out);
      if (!searched || searched->kind != FileOutcome::Kind::Searched) return searched;
      outcome.kind = FileOutcome::Kind::Searched;
      outcome.matched = outcome.matched || searched->matched;
    }
    return outcome;
  }

  const PreparedSearch& search_;
  const SearchOptions& options_;
  const std::vector<Candidate>& candidates_;
  const fs::path& canonical_target_;
  const fs::path& root_;
  const IndexScope& scope_;
  const bool explicit_file_;
  const fs::path target_dir_;
  const int root_fd_;
  const int target_fd_;
  const GlobFilter& glob_filter_;
  const zorvid_core::TypeFilter& type_filter_;
  const matching::SearchMatcher* unmatchable_;
  // How the results name files; a file that cannot be read is named so too.
  const output::OutputConfig& shown_as_;
  const std::optional<std::uint64_t> size_limit_;
};

// The --stats lines of an index search, after the results.
AppResult<void> write_index_stats(const zorvid_core::QueryPlan& plan, std::size_t candidates,
                                  std::size_t indexed_files, Clock::time_point start,
                                  output::OutputWriter& writer) {
  const double elapsed = millis_since(start);
  if (auto flushed = writer.flush_before_stats(); !flushed) {
    return unexpected(std::move(flushed).error());
  }
  const output::RunCounters& counters = writer.counters();
  write_stderr("Query plan: " + plan_summary(plan) + " (candidates: " + std::to_string(candidates) +
               "/" + std::to_string(indexed_files) + ")\nSearch completed in " +
               output::format_millis(elapsed) + "ms: " + std::to_string(counters.matches) +
               " matches (" + std::to_string(counters.matched_lines) + " matched lines)\n");
  return {};
}

}  // namespace

void warn_of_nested_index(const fs::path& target, const fs::path& index_dir) {
  if (index_dir != default_index_dir(target)) return;
  if (auto warning = nested_index_warning(target, index_dir)) write_stderr(*warning);
}

std::string plan_summary(const zorvid_core::QueryPlan& plan) { return plan.to_string(); }

std::string untrusted_index_warning(const zorvid_core::UntrustedIndex& untrusted,
                                    std::string_view going_on) {
  return untrusted_warning(untrusted, going_on);
}

AppResult<bool> local_index_search(const fs::path& canonical_target, const fs::path& index_dir,
                                   const PreparedSearch& search, output::OutputWriter& writer,
                                   Clock::time_point start) {
  const SearchOptions& options = search.options();
  auto scan = [&] { return brute_force_search(canonical_target, index_dir, search, writer); };
  if (search.index_bypass() != IndexBypass::None) return scan();
  const bool warn = !options.quiet && !options.no_messages;
  auto scan_after = [&](const std::string& warning) {
    if (warn) write_stderr(warning);
    return scan();
  };
  auto scan_after_damage = [&](const std::string& damage) {
    return scan_after("warning: index unusable (" + damage + ") - scanning filesystem\n");
  };

  auto trust = zorvid_core::open_trusted_index(index_dir, zorvid_core::IndexUse::Search);
  if (const auto* untrusted = std::get_if<zorvid_core::UntrustedIndex>(&trust)) {
    return scan_after(untrusted_warning(*untrusted, "scanning"));
  }
  const zorvid_core::TrustedIndex& trusted =
      keep_open_until_exit(std::move(std::get<zorvid_core::TrustedIndex>(trust)));

  const IndexPlace place = place_in_opened_index(recorded_root(trusted.meta), index_dir,
                                                 canonical_target, trusted.reader);
  if (place.kind == IndexPlace::Kind::Foreign) {
    return scan_after("warning: " + foreign_index_text(place, index_dir, canonical_target) +
                      " - scanning filesystem; rebuild with `zorvid index`\n");
  }
  if (place.kind != IndexPlace::Kind::Within) return scan();
  if (target_left_out(place, index_dir)) return scan();
  if (warn) warn_of_nested_index(canonical_target, index_dir);
  const std::optional<ResolvedScope>& resolved = place.resolved;
  const fs::path& root = resolved->root;
  const IndexScope& scope = resolved->scope;

  if (auto ready = search.filters_and_matcher(); !ready) return unexpected(ready.error());
  auto plan = build_query_plan(search);
  if (!plan) return unexpected(std::move(plan).error());

  const zorvid_core::IndexReader& index = trusted.reader;
  auto ids = candidate_ids(*plan, options, index);
  if (!ids) return scan_after_damage(ids.error());
  auto candidates =
      read_candidates(*ids, index, trusted.visibility, scope, canonical_target, options);
  if (!candidates) return scan_after_damage(candidates.error());
  fold_shared_texts(*candidates);
  if (options.sort) {
    sort_indexed<Candidate>(
        *options.sort, *candidates, [](const Candidate& c) -> std::string_view { return c.path; },
        root, scope);
  }

  const zorvid_core::ScopedFd root_fd(
      ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH));
  if (!root_fd.valid())
    return unexpected(AppError(root.string() + ": " + zorvid_core::os_error_text(errno)));
  const fs::path target_dir = CandidateSearch::target_dir_of(canonical_target, scope);
  const zorvid_core::ScopedFd target_fd(
      ::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH));
  const CandidateSearch search_candidate(search, *candidates, canonical_target, root, scope,
                                         root_fd.get(), target_fd.valid() ? target_fd.get() : -1,
                                         writer.config());
  const FileJob job = [&](std::size_t i, FileOutput& out, bool) -> AppResult<FileOutcome> {
    return search_candidate(i, out);
  };

  OrderedSearchSettings settings;
  settings.threads = std::clamp<std::size_t>(candidates->size() / kCandidatesPerThread, 1,
                                             zorvid_core::walk_thread_count(options.threads));
  settings.quiet = options.quiet;
  settings.no_messages = options.no_messages;
  auto searched = search_in_order(candidates->size(), job, settings, writer);
  if (!searched) return unexpected(std::move(searched).error());
  if (searched->unreadable) note_file_error();

  if (options.stats) {
    auto written = write_index_stats(*plan, candidates->size(), index.num_files(), start, writer);
    if (!written) return unexpected(std::move(written).error());
  }
  if (auto flushed = writer.flush(); !flushed) return unexpected(std::move(flushed).error());
  return searched->matched;
}

}  // namespace zorvid::search
