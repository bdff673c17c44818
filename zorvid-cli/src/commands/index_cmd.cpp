#include "commands/index_cmd.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/messages.h"
#include "rpc/serve_info.h"
#include "search/enclosing_index.h"
#include "search/search_paths.h"
#include "sys/mem.h"

namespace zorvid::index {

namespace fs = std::filesystem;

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

// A directory as people know it: its canonical path where it has one (a relative --index-path
// resolved), else the path as given.
std::string shown(const fs::path& dir) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(dir, ec);
  return (ec ? dir : canonical).string();
}

// Whether `index_dir` is the canonical `root`'s own ".zorvid", by whatever path it is named.
bool is_own_index_dir(const fs::path& index_dir, const fs::path& root) {
  return shown(index_dir) == shown(zorvid_core::default_index_dir(root));
}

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

// The root the index in `index_dir` records, where that is another tree than the canonical
// `root`: not `root` itself by its recorded path or identity (search::place_in_index). An index
// written into its own root's ".zorvid" and found in `root`'s own came with a copied or moved
// tree and is `root`'s to replace, and one that records no root (a server's empty index) is
// nobody's.
std::optional<std::string> other_recorded_root(const zorvid_core::IndexMeta& meta,
                                               const fs::path& index_dir, const fs::path& root) {
  if (meta.root_path.empty()) return std::nullopt;
  const search::IndexPlace place = search::place_in_index(
      std::optional<search::RecordedRoot>(search::recorded_root(meta)), index_dir, root);
  if (place.kind == search::IndexPlace::Kind::Within && place.resolved &&
      place.resolved->root == root) {
    return std::nullopt;
  }
  if (place.kind == search::IndexPlace::Kind::Unsettled && place.candidate == root) {
    return std::nullopt;
  }
  if (is_own_index_dir(index_dir, root) &&
      (!meta.root_identity || meta.root_identity->index_in_root)) {
    return std::nullopt;
  }
  return meta.root_path;
}

// The path of the tree a server holding `index_dir` serves, for people: as its answer names
// it, else the recorded root when that is the served one, else "another tree".
std::string served_tree_name(serve::ServerPresence& presence, const serve::DirIdentity& served,
                             const std::optional<std::string>& recorded) {
  if (auto root = serve::ask_served_root(presence); root && !root->path.empty()) return root->path;
  if (recorded && serve::dir_identity(*recorded) == served) return *recorded;
  return "another tree";
}

// The refusal of a build of `root` into `index_dir`, which the server of `served` holds.
AppError held_by_another_tree(const fs::path& index_dir, const fs::path& root,
                              const std::string& served,
                              const std::optional<serve::ServerInfo>& record) {
  const std::string pid = record ? " (pid " + std::to_string(record->pid) + ")" : std::string();
  const std::string own = is_own_index_dir(index_dir, root)
                              ? "give it one of its own with --index-path DIR"
                              : "leave out --index-path (its own is `" +
                                    shown(zorvid_core::default_index_dir(root)) +
                                    "`) or give it another";
  const std::string tree = root.string();
  return AppError("the index directory `" + shown(index_dir) + "` is held by the server of `" +
                  served + "`" + pid + ", which would answer searches of `" + served +
                  "` from an index of `" + tree + "` built there. To rebuild the index of `" +
                  served + "`, run `zorvid index " + served + "`; to index `" + tree + "`, " + own +
                  ", or stop that server first");
}

// Looks at what `index_dir` holds before a build of the canonical `root` replaces it: a server
// that holds it for another tree refuses the build (its searches would answer with this tree's
// files), and an index of another tree there is the warning to print once the build is done.
// A server that does not say which tree it serves (an earlier release's) counts as serving the
// tree the index on disk records.
AppResult<std::optional<std::string>> check_trees(const fs::path& root, const fs::path& index_dir) {
  std::optional<std::string> recorded;
  if (auto meta = zorvid_core::IndexMeta::load(index_dir)) {
    recorded = other_recorded_root(*meta, index_dir, root);
  }
  using Kind = serve::ServerPresence::Kind;
  serve::ServerPresence presence = serve::find_server(index_dir);
  if (presence.kind == Kind::Unproven) presence = serve::identify_server(index_dir, presence);
  const bool held = presence.kind == Kind::Live || presence.kind == Kind::Starting ||
                    presence.kind == Kind::Unproven;
  if (held) {
    if (const std::optional<serve::DirIdentity> served = serve::served_root_identity(presence)) {
      if (serve::dir_identity(root) != *served) {
        return unexpected(held_by_another_tree(
            index_dir, root, served_tree_name(presence, *served, recorded), presence.record));
      }
    } else if (recorded) {
      return unexpected(held_by_another_tree(index_dir, root, *recorded, presence.record));
    }
  }
  if (!recorded) return std::optional<std::string>();
  return std::optional<std::string>(
      "warning: the index directory `" + shown(index_dir) + "` held the index of `" + *recorded +
      "`; it now holds the index of `" + root.string() + "`, and searches of `" + *recorded +
      "` through it scan until the index of `" + *recorded + "` is built again\n");
}

}  // namespace

AppResult<void> run(const IndexArgs& args) {
  // The engine's lines about publications (an interrupted one undone, backups kept) are this
  // command's own here, not the index server's.
  zorvid_core::set_plain_trace_lines();
  auto arena = buffer_bytes_from_mb(args.index_buffer_mb);
  if (!arena) return unexpected(arena.error());
  std::error_code ec;
  const fs::path root = fs::canonical(args.root, ec);
  // Named as given, as a search names a missing target: a script's misspelt path shows which.
  if (ec) return unexpected(AppError(args.root + ": " + zorvid_core::os_error_text(ec.value())));
  const fs::path index_dir =
      args.index_path ? fs::path(*args.index_path) : zorvid_core::default_index_dir(root);
  auto other_tree = check_trees(root, index_dir);
  if (!other_tree) return unexpected(other_tree.error());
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
  std::optional<fs::path> given_index_dir;
  if (args.index_path) given_index_dir = fs::path(*args.index_path);

  auto outcome = zorvid_core::build_index_with_options(args.root, given_index_dir, options);
  if (!outcome) {
    sampler.reset();
    return unexpected(AppError(outcome.error()));
  }
  remove_left_over_record(args);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  sampler.reset();
  const auto peak = mem::format_peak_memory();
  std::fprintf(stderr, "%s\n", summary_line(elapsed.count(), args.strategy, peak).c_str());
  if (*other_tree) std::fputs((*other_tree)->c_str(), stderr);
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
