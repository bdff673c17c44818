#include "search/list_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/mapped_file.h"
#include "index/path_index.h"
#include "index/trusted_index.h"
#include "output/output.h"
#include "search/scan.h"
#include "searcher/converted_names.h"
#include "searcher/search_file.h"
#include "search/search_local.h"
#include "search/search_paths.h"
#include "searcher/search_settings.h"
#include "rpc/serve_info.h"
#include "search/server_client.h"
#include "discovery/walker.h"
#include "sys/run_state.h"
#include "sys/elapsed.h"

namespace zorvid::search {

namespace {

using Clock = std::chrono::steady_clock;

// The scan's walk, except that every regular file within the size limit is listed: a listing
// shows binary files too.
zorvid_core::WalkOptions listing_walk_options(const SearchOptions& o, std::vector<std::string> skip,
                                              zorvid_core::OverrideSet overrides) {
  zorvid_core::WalkOptions w = walk_options(o, std::move(skip), std::move(overrides));
  w.include_binary = true;
  return w;
}

// The listing filter after the duplicate test: visibility, scope, depth, type and glob. The
// listing path when the path is kept: a view into `path`, or for a file scope the display
// text of the target, kept in `holder`.
std::optional<std::string_view> listing_view(std::string_view path, const fs::path& target,
                                             const IndexScope& scope,
                                             const zorvid_core::PathVisibility* visibility,
                                             const GlobFilter& glob_filter,
                                             const zorvid_core::TypeFilter& type_filter,
                                             const SearchOptions& options, std::string& holder) {
  if (visibility != nullptr) {
    const std::string_view prefix =
        scope.kind == IndexScope::Kind::Dir ? std::string_view(scope.text) : std::string_view();
    if (!visibility->is_visible(path, prefix, options.hidden)) return std::nullopt;
  }
  std::string_view relative;
  switch (scope.kind) {
    case IndexScope::Kind::Root:
      relative = path;
      break;
    case IndexScope::Kind::Dir:
      if (!path.starts_with(scope.text)) return std::nullopt;
      relative = path.substr(scope.text.size());
      break;
    case IndexScope::Kind::File: {
      std::optional<std::string> shown = scope_relativize(scope, path, target);
      if (!shown) return std::nullopt;
      holder = std::move(*shown);
      relative = holder;
      break;
    }
  }
  if (options.max_depth && count_slashes(relative) >= *options.max_depth) return std::nullopt;
  if (!passes_filters(relative, glob_filter, type_filter)) return std::nullopt;
  return relative;
}

std::optional<std::string> listing_path(std::string_view path, const fs::path& target,
                                        const IndexScope& scope,
                                        const zorvid_core::PathVisibility* visibility,
                                        const GlobFilter& glob_filter,
                                        const zorvid_core::TypeFilter& type_filter,
                                        const SearchOptions& options) {
  std::string holder;
  const std::optional<std::string_view> kept = listing_view(
      path, target, scope, visibility, glob_filter, type_filter, options, holder);
  if (!kept) return std::nullopt;
  return std::string(*kept);
}

// Finds repeated paths in a list of tens of thousands without a node per path: open
// addressing over positions in the list, in a table at least twice the list's length.
template <typename Paths>
class FirstOccurrence {
 public:
  explicit FirstOccurrence(const Paths& paths) : paths_(paths) {
    std::size_t size = 16;
    while (size < paths.size() * 2) size *= 2;
    slots_.assign(size, 0);
  }
  // True when no earlier position given here holds the same text as paths[i].
  bool first(std::size_t i) {
    const std::string_view path = paths_[i];
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = std::hash<std::string_view>()(path) & mask;; s = (s + 1) & mask) {
      if (slots_[s] == 0) {
        slots_[s] = static_cast<std::uint32_t>(i + 1);
        return true;
      }
      if (paths_[slots_[s] - 1] == path) return false;
    }
  }

 private:
  const Paths& paths_;
  std::vector<std::uint32_t> slots_;  // position + 1; 0 is empty
};

// The directories of an index's or a server's listing that this user cannot read, as a walk
// would meet them: the walk names such a directory and lists nothing below it, so the listing
// does the same. Each directory is opened once, from the target's own directory; one that is
// gone or is no directory now (a stale entry, a converted name) is no failure.
class ReadableDirectories {
 public:
  explicit ReadableDirectories(const fs::path& target)
      : target_(target.native()),
        target_fd_(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH)) {}

  // Whether every directory of `relative` (a listing path below the target) can be read.
  bool lists(std::string_view relative) {
    if (!target_fd_.valid()) return true;
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', slash + 1)) {
      if (!readable(relative.substr(0, slash))) return false;
    }
    return true;
  }

  // Names the directories that could not be read, in path order, as a walk names them, and
  // notes the failure.
  void report(const output::OutputConfig& shown_as, bool no_messages) {
    std::sort(failures_.begin(), failures_.end(),
              [](const zorvid_core::UnreadableEntry& a, const zorvid_core::UnreadableEntry& b) {
                return a.path < b.path;
              });
    report_unreadable_entries(failures_, shown_as, target_, no_messages);
  }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };

  bool readable(std::string_view dir) {
    const auto known = checked_.find(dir);
    if (known != checked_.end()) return known->second;
    std::string name(dir);
    const zorvid_core::ScopedFd fd(
        ::openat(target_fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    const int err = fd.valid() ? 0 : errno;
    const bool ok = err == 0 || err == ENOENT || err == ENOTDIR || err == ELOOP;
    if (!ok) {
      failures_.push_back(
          zorvid_core::UnreadableEntry{target_ + "/" + name, zorvid_core::os_error_text(err)});
    }
    checked_.emplace(std::move(name), ok);
    return ok;
  }

  const std::string target_;
  const zorvid_core::ScopedFd target_fd_;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> checked_;
  std::vector<zorvid_core::UnreadableEntry> failures_;
};

// The names that the index keeps under texts inside a directory target although their files lie
// elsewhere: the index holds every name converted (zorvid_core::path_text), so an entry on the way
// from the root down to the target whose converted name leads into the target ("a\b" beside the
// directory "a" is kept as "a/b"), or equals the target's own text (a name that is not UTF-8
// beside the target's), lends its files texts that lie in the target's scope. A listed path under
// such a text is kept only where a file below the target answers to it, under that text or under
// a name that converts to it, as the search opens its candidates. Where no such entry is on the
// way (nearly always) nothing is looked up per path.
class StrangeTexts {
 public:
  StrangeTexts(const fs::path& root, const fs::path& target, const IndexScope& scope)
      : target_fd_(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH)) {
    if (scope.kind != IndexScope::Kind::Dir) return;
    const std::optional<fs::path> below = zorvid_core::strip_base(target, root);
    if (!below) return;
    collect(root, *below, scope.text);
  }

  // Whether the listed path `indexed` (root-relative), `relative` below the target, names a file
  // below the target.
  bool below_target(std::string_view indexed, std::string_view relative) const {
    if (!strange(indexed)) return true;
    if (!target_fd_.valid()) return false;
    const std::string name(relative);
    struct stat st {};
    if (::fstatat(target_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    std::vector<std::string> found;
    find_converted_names(target_fd_.get(), relative, std::string(), found);
    return !found.empty();
  }

 private:
  // The texts of the entries of each directory from the root down to the target's parent that
  // lead into the scope `dir_text` without being the way to the target.
  void collect(const fs::path& root, const fs::path& below, const std::string& dir_text) {
    fs::path dir = root;
    std::string text;  // the converted way so far, ending in "/" past the root
    for (const fs::path& component : below) {
      const std::string& way = component.native();
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name == way) continue;
        std::string converted = text + zorvid_core::path_text(name) + "/";
        if (converted.starts_with(dir_text) || dir_text.starts_with(converted)) {
          strange_.push_back(std::move(converted));
        }
      }
      text += zorvid_core::path_text(way) + "/";
      dir /= component;
    }
  }

  // Whether the index may keep a file from outside the target under `indexed`.
  bool strange(std::string_view indexed) const {
    for (const std::string& text : strange_) {
      // `text` ends in "/": the entry's own text, or a path below it.
      if (indexed.starts_with(text) ||
          indexed == std::string_view(text).substr(0, text.size() - 1)) {
        return true;
      }
    }
    return false;
  }

  const zorvid_core::ScopedFd target_fd_;
  std::vector<std::string> strange_;  // converted texts, each followed by "/"
};

// Whether each path is greater, byte by byte, than the one before it: then none repeats.
bool ascending(const std::vector<std::string_view>& paths) {
  for (std::size_t i = 1; i < paths.size(); ++i) {
    if (!(paths[i - 1] < paths[i])) return false;
  }
  return true;
}
bool ascending(const ListedPaths& paths) { return paths.ascending(); }

// Filters, orders and prints a listing (write_indexed_file_paths). Without --sort the kept
// paths are printed as they are found, in the list's order; a list already in ascending order
// has no repeats to look for.
template <typename Paths>
AppResult<void> write_listing(const fs::path& root, const fs::path& target,
                              const IndexScope& scope, const Paths& paths,
                              const zorvid_core::PathVisibility* visibility,
                              const GlobFilter& glob_filter,
                              const zorvid_core::TypeFilter& type_filter,
                              const SearchOptions& options) {
  std::optional<FirstOccurrence<Paths>> seen;
  if (!ascending(paths)) seen.emplace(paths);
  output::OutputWriter writer(make_output_config(options));
  const bool sorting = options.sort.has_value();
  std::vector<std::string_view> kept;
  if (sorting) kept.reserve(paths.size());
  std::deque<std::string> shown;  // the display texts of a file scope
  std::string holder;
  ReadableDirectories directories(target);
  const StrangeTexts strange_texts(root, target, scope);
  const bool below_directory = scope.kind != IndexScope::Kind::File;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (seen && !seen->first(i)) continue;
    const std::string_view path = paths[i];
    auto listed = listing_view(path, target, scope, visibility, glob_filter, type_filter, options,
                               holder);
    if (!listed) continue;
    if (below_directory &&
        (!directories.lists(*listed) || !strange_texts.below_target(path, *listed))) {
      continue;
    }
    if (!sorting) {
      if (auto written = writer.write_file(*listed); !written) return written;
      continue;
    }
    if (listed->data() == holder.data()) {
      shown.push_back(std::move(holder));
      holder.clear();
      listed = shown.back();
    }
    kept.push_back(*listed);
  }
  if (sorting) {
    sort_indexed<std::string_view>(
        *options.sort, kept, [](const std::string_view& s) -> std::string_view { return s; },
        root, scope);
    for (const std::string_view path : kept) {
      if (auto written = writer.write_file(path); !written) return written;
    }
  }
  auto flushed = writer.flush();
  directories.report(writer.config(), options.no_messages);
  return flushed;
}

template <typename Path>
AppResult<void> print_listing(const std::vector<Path>& paths, const SearchOptions& options) {
  output::OutputWriter writer(make_output_config(options));
  for (const Path& path : paths) {
    if (auto written = writer.write_file(path); !written) return written;
  }
  return writer.flush();
}

AppResult<void> write_stats(const SearchOptions& options, Clock::time_point start,
                            std::string_view source) {
  if (options.stats) {
    write_stderr("Filename search completed in " + output::format_millis(millis_since(start)) +
                 "ms (via " + std::string(source) + ")\n");
  }
  return {};
}

AppResult<void> list_walked(const fs::path& target, const fs::path& index_dir,
                            const GlobFilter& glob_filter,
                            const zorvid_core::TypeFilter& type_filter,
                            const SearchOptions& options) {
  const std::string root = target.native();
  if (auto readable = require_readable_root(root, make_output_config(options)); !readable) {
    return readable;
  }
  auto skip = index_storage_exclusions(index_dir, target);
  if (!skip) return unexpected(std::move(skip).error());
  zorvid_core::WalkResult walked = zorvid_core::walk_dir(
      root, listing_walk_options(options, std::move(*skip), glob_filter.walk_overrides()));
  // Directories the walk could not read are named before the listing, as a search names them.
  report_unreadable_entries(walked.failures, make_output_config(options), root,
                            options.no_messages);
  report_link_loops(walked.loops, make_output_config(options), root, options.no_messages);

  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  kept.reserve(walked.files.size());
  for (const std::string& path : walked.files) {
    std::string text = path_text(below_root(path, root).value_or(path));
    if (!seen.insert(text).second) continue;
    auto listed =
        listing_path(text, target, IndexScope::root(), nullptr, glob_filter, type_filter, options);
    if (listed) kept.push_back(std::move(*listed));
  }
  if (options.sort) {
    sort_indexed<std::string>(
        *options.sort, kept, [](const std::string& s) -> std::string_view { return s; }, target,
        IndexScope::root());
  }
  return print_listing(kept, options);
}

}  // namespace

std::vector<std::string_view> IndexedFilePaths::all() const {
  std::vector<std::string_view> out;
  out.reserve(reader.paths().size() + extra_paths.size());
  out.insert(out.end(), reader.paths().begin(), reader.paths().end());
  for (const std::string& p : extra_paths) out.emplace_back(p);
  return out;
}

AppResult<ListingIndex> load_indexed_file_paths(const fs::path& index_dir) {
  if (!metadata_readable(index_dir / "lookup.bin")) return ListingIndex{};
  auto opened = zorvid_core::open_trusted_index(index_dir, zorvid_core::IndexUse::Listing);
  if (auto* untrusted = std::get_if<zorvid_core::UntrustedIndex>(&opened)) {
    using Reason = zorvid_core::UntrustedIndex::Reason;
    // An index that is there but cannot be read is worth a warning; one that lacks the data
    // a listing needs is walked past quietly.
    if (untrusted->cause &&
        (untrusted->reason == Reason::MetaUnavailable || untrusted->reason == Reason::Unusable)) {
      return unexpected(AppError(std::move(*untrusted->cause)));
    }
    // Postings other than the stamped ones mostly mean a copy that did not keep the files'
    // times, whose tree may be gone: a search of it warns, and so does the listing.
    if (untrusted->reason == Reason::PostingsChanged) {
      return ListingIndex{std::nullopt, untrusted_index_warning(*untrusted, "walking")};
    }
    return ListingIndex{};
  }
  zorvid_core::TrustedIndex& trusted = std::get<zorvid_core::TrustedIndex>(opened);
  return ListingIndex{
      IndexedFilePaths{std::move(trusted.reader), std::move(trusted.extra_paths),
                       std::move(trusted.visibility.paths), recorded_root(trusted.meta)},
      {}};
}

AppResult<void> write_indexed_file_paths(const fs::path& root, const fs::path& target,
                                         const IndexScope& scope,
                                         const std::vector<std::string_view>& paths,
                                         const zorvid_core::PathVisibility* visibility,
                                         const GlobFilter& glob_filter,
                                         const zorvid_core::TypeFilter& type_filter,
                                         const SearchOptions& options) {
  return write_listing(root, target, scope, paths, visibility, glob_filter, type_filter, options);
}

AppResult<void> write_indexed_file_paths(const fs::path& root, const fs::path& target,
                                         const IndexScope& scope, const ListedPaths& paths,
                                         const zorvid_core::PathVisibility* visibility,
                                         const GlobFilter& glob_filter,
                                         const zorvid_core::TypeFilter& type_filter,
                                         const SearchOptions& options) {
  return write_listing(root, target, scope, paths, visibility, glob_filter, type_filter, options);
}

AppResult<void> list_files(const fs::path& target, const std::optional<fs::path>& index_path,
                           const PreparedSearch& listing) {
  const SearchOptions& options = listing.options();
  const auto start = Clock::now();
  std::error_code ec;
  const fs::path canonical = fs::canonical(target, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return unexpected(AppError(target.native() + ": " + zorvid_core::os_error_text(ec.value())));
  }
  const AppResult<GlobFilter>& globs = listing.globs();
  if (!globs) return unexpected(globs.error());
  const AppResult<zorvid_core::TypeFilter>& types = listing.types();
  if (!types) return unexpected(types.error());

  if (!fs::is_directory(canonical, ec)) {
    const std::string display = explicit_file_display_path(target);
    if (!types->matches(display) || !globs->matches(display)) return {};
    return print_listing(std::vector<std::string>{display}, options);
  }

  const fs::path index_dir = index_path ? *index_path : default_index_dir(canonical);
  auto walk = [&]() -> AppResult<void> {
    if (auto listed = list_walked(canonical, index_dir, *globs, *types, options); !listed) {
      return listed;
    }
    return write_stats(options, start, "filesystem walk");
  };
  if (listing.index_bypass() != IndexBypass::None) return walk();

  serve::ServerPresence presence = serve::find_server(index_dir);
  if (presence.kind == serve::ServerPresence::Kind::Live ||
      presence.kind == serve::ServerPresence::Kind::Unproven) {
    // A server whose index describes another tree is passed over; the local index says why.
    // The tree is the one the server says it serves, where the index on disk records another.
    IndexPlace place = place_for_server(place_in_index(index_dir, canonical), canonical, presence);
    if (!place.served && target_left_out(place, index_dir)) return walk();
    bool may_answer = place.resolved && server_may_answer(place, index_dir);
    if (may_answer) presence = serve::identify_server(index_dir, std::move(presence));
    if (may_answer && presence.kind == serve::ServerPresence::Kind::Unproven) {
      // The holder may be a server ahead of the index on disk: a walk sees what it holds.
      write_stderr(unproven_server_text(presence, !options.no_messages));
      return walk();
    }
    // A server found by its answer said which root it serves there.
    if (may_answer && !place.served) {
      place = place_for_server(std::move(place), canonical, presence);
      may_answer = place.kind == IndexPlace::Kind::Within;
    }
    const std::optional<ResolvedScope>& resolved = place.resolved;
    if (may_answer && presence.kind == serve::ServerPresence::Kind::Live) {
      auto served = list_files_via_server(*presence.record, resolved->scope, options.hidden);
      if (served) {
        if (auto listed = write_indexed_file_paths(resolved->root, canonical, resolved->scope,
                                                   *served, nullptr, *globs, *types, options);
            !listed) {
          return listed;
        }
        return write_stats(options, start, "server");
      }
      if (served.error().refused) {
        // The index on disk lacks what the running server holds; a walk sees it.
        if (!options.no_messages) write_stderr(refused_connection_warning("walking"));
        return walk();
      }
    }
  }

  auto indexed = load_indexed_file_paths(index_dir);
  if (!indexed) {
    if (!options.no_messages) {
      write_stderr("warning: filename index unavailable (" + indexed.error().message() +
                   ") - walking filesystem\n");
    }
    return walk();
  }
  if (!indexed->paths) {
    if (!indexed->warning.empty() && !options.no_messages) write_stderr(indexed->warning);
    return walk();
  }
  const IndexedFilePaths& data = *indexed->paths;
  const IndexPlace place = place_in_opened_index(data.root, index_dir, canonical, data.reader);
  if (place.kind == IndexPlace::Kind::Foreign && !options.no_messages) {
    write_stderr("warning: " + foreign_index_text(place, index_dir, canonical) +
                 " - walking filesystem; rebuild with `zorvid index`\n");
  }
  const std::optional<ResolvedScope>& resolved = place.resolved;
  if (!resolved || target_left_out(place, index_dir)) return walk();
  if (!options.no_messages) warn_of_nested_index(canonical, index_dir);
  if (auto listed = write_indexed_file_paths(resolved->root, canonical, resolved->scope, data.all(),
                                             &data.visibility, *globs, *types, options);
      !listed) {
    return listed;
  }
  return write_stats(options, start, "local index");
}

}  // namespace zorvid::search
