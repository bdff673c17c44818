#include "search/search_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/mapped_file.h"
#include "index/meta.h"
#include "index/ondisk.h"
#include "rpc/server_lock.h"
#include "text/encoding.h"

namespace zorvid::search {

using zorvid_core::strip_base;

namespace {

// Splits a "/"-separated path into its components, dropping empty and "." ones; a leading "/"
// becomes the component "/".
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {
    if (!rest_.empty() && rest_.front() == '/') {
      root_ = true;
      rest_.remove_prefix(1);
    }
  }

  // The next component, or nothing at the end.
  std::optional<std::string_view> next() {
    if (root_) {
      root_ = false;
      return std::string_view("/");
    }
    while (!rest_.empty()) {
      const std::size_t slash = rest_.find('/');
      const std::string_view part = rest_.substr(0, slash);
      rest_ = slash == std::string_view::npos ? std::string_view() : rest_.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      return part;
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
  bool root_ = false;
};

int compare_bytes(std::string_view a, std::string_view b) {
  // Byte order: as unsigned bytes, which is what string_view::compare does for char.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct TimedKey {
  std::optional<SortTime> time;
  std::string_view path;
};

bool timed_less(const TimedKey& a, const TimedKey& b) {
  if (a.time != b.time) return a.time < b.time;  // an absent time sorts first
  return compare_path_order(a.path, b.path) < 0;
}

// How many of an index's paths are looked for below a target to tell whether it is the top of
// the tree the index was built for.
constexpr std::size_t kSettleSample = 16;

// Whether `index_dir` is the target's own ".zorvid": the index a search finds in its default
// place, which then describes the target itself.
bool is_own_index(const fs::path& index_dir, const fs::path& target) {
  const fs::path own = default_index_dir(target);
  std::error_code ec;
  const fs::path canonical = fs::canonical(index_dir, ec);
  return ec ? index_dir.lexically_normal() == own : canonical == own;
}

IndexPlace within_own_root(IndexPlace place, const fs::path& target) {
  place.kind = IndexPlace::Kind::Within;
  place.resolved = ResolvedScope{target, IndexScope::root()};
  return place;
}

// Where the canonical `target` lies below the canonical `root`; nothing when it is not below.
std::optional<ResolvedScope> scope_below(const fs::path& root, const fs::path& target) {
  const std::optional<fs::path> rest = strip_base(target, root);
  if (!rest) return std::nullopt;
  const std::string rel = path_text(rest->native());
  if (rel.empty()) return ResolvedScope{root, IndexScope::root()};
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) return ResolvedScope{root, IndexScope::file(rel)};
  return ResolvedScope{root, IndexScope::dir(rel + "/")};
}

// The place of `target` for an index that describes the tree at `tree` (canonical): Within at
// or below it, Outside elsewhere.
IndexPlace within_tree(IndexPlace place, const fs::path& tree, const fs::path& target) {
  place.resolved = scope_below(tree, target);
  place.kind = place.resolved ? IndexPlace::Kind::Within : IndexPlace::Kind::Outside;
  return place;
}

// A place left to the index's paths: `candidate` is the tree when they are found below it, and
// the place is `unproven` when they are not.
IndexPlace unsettled(IndexPlace place, fs::path candidate, IndexPlace::Kind unproven) {
  place.kind = IndexPlace::Kind::Unsettled;
  place.candidate = std::move(candidate);
  place.unproven = unproven;
  return place;
}

zorvid_core::DirectoryMatch match_at(const zorvid_core::RootIdentity& identity,
                                     const fs::path& dir) {
  const std::optional<zorvid_core::RootIdentity> found = zorvid_core::read_dir_identity(dir);
  return found ? zorvid_core::match_directory(identity, *found)
               : zorvid_core::DirectoryMatch::Different;
}

struct IdentifiedDirectory {
  fs::path dir;
  zorvid_core::DirectoryMatch match;
};

// The directory at or above `target` (canonical) that `identity` names, nearest first, with how
// far it matches.
std::optional<IdentifiedDirectory> directory_with_identity(
    const zorvid_core::RootIdentity& identity, const fs::path& target) {
  for (fs::path dir = target;; dir = dir.parent_path()) {
    const zorvid_core::DirectoryMatch match = match_at(identity, dir);
    if (match != zorvid_core::DirectoryMatch::Different) return IdentifiedDirectory{dir, match};
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

// The directory whose ".zorvid" holds an index written into its root's own ".zorvid": the
// parent of the index directory when that is named ".zorvid". Nothing for any other index.
std::optional<fs::path> own_index_holder(const zorvid_core::RootIdentity& identity,
                                         const fs::path& index_dir) {
  if (!identity.index_in_root) return std::nullopt;
  std::error_code ec;
  fs::path dir = fs::canonical(index_dir, ec);
  if (ec) dir = index_dir.lexically_normal();
  if (dir.filename() != ".zorvid") return std::nullopt;
  return dir.parent_path();
}

// The place for an index written into its root's own ".zorvid" and found in `holder`'s. The
// index describes `holder` when it has the root's identity (the tree, wherever it was moved
// to), or when the recorded root names it (the tree copied or restored in its place). Anywhere
// else the index is a copy whose files may not have come with it: passed over silently while
// its tree can still be found by its recorded name (`root`), with a warning once it cannot.
IndexPlace place_own_index(IndexPlace place, const zorvid_core::RootIdentity& identity,
                           const std::optional<fs::path>& root, const fs::path& holder,
                           const fs::path& target) {
  using zorvid_core::DirectoryMatch;
  const DirectoryMatch match = match_at(identity, holder);
  const bool proven = match == DirectoryMatch::Same;
  if (proven || root == holder) {
    place.copy = !proven;
    return within_tree(std::move(place), holder, target);
  }
  const IndexPlace::Kind copy = root ? IndexPlace::Kind::Outside : IndexPlace::Kind::Foreign;
  if (match == DirectoryMatch::InodeOnly) {
    place.copy = true;
    return unsettled(std::move(place), holder, copy);
  }
  place.kind = copy;
  return place;
}

// The place for an index kept elsewhere: the recorded root's text decides where it resolves
// (`root`); where it does not, the directory with the root's identity at or above the target
// is the tree (after a move, or seen through a bind mount), and with none the index is another
// tree's.
IndexPlace place_by_root_or_identity(IndexPlace place, const zorvid_core::RootIdentity& identity,
                                     const std::optional<fs::path>& root, const fs::path& target) {
  if (root) return within_tree(std::move(place), *root, target);
  std::optional<IdentifiedDirectory> found = directory_with_identity(identity, target);
  if (!found) {
    place.kind = IndexPlace::Kind::Foreign;
    return place;
  }
  if (found->match == zorvid_core::DirectoryMatch::InodeOnly) {
    return unsettled(std::move(place), std::move(found->dir), IndexPlace::Kind::Foreign);
  }
  return within_tree(std::move(place), found->dir, target);
}

// The place for a record without the root's identity (an earlier version's), by the recorded
// root's text and whether the index is the target's own.
IndexPlace place_by_text(IndexPlace place, const std::optional<fs::path>& root,
                         const fs::path& index_dir, const fs::path& target) {
  const bool targets_own_index = is_own_index(index_dir, target);
  if (root) {
    const std::optional<fs::path> rest = strip_base(target, *root);
    if (rest && (rest->empty() || !targets_own_index)) {
      return within_tree(std::move(place), *root, target);
    }
    // The index sits in the target's own directory below its old root: none of its paths lies
    // below the target there.
    if (targets_own_index && rest) place.kind = IndexPlace::Kind::Foreign;
    return place;
  }
  // A tree moved with its own index is the tree the index describes.
  if (targets_own_index) return within_own_root(std::move(place), target);
  return unsettled(std::move(place), target, IndexPlace::Kind::Foreign);
}

// Whether a server of this directory may hold the exclusive lock on index_dir/serve.lock, which
// it keeps for its life: one marked for it, or one whose mark does not name it (a server of an
// earlier release, or one whose mark was erased, whose own answer then tells which directory it
// serves). A hard-linked copy's lock may be held by the original's server, marked for that.
bool server_lock_held(const fs::path& index_dir) {
  return serve::may_be_held_for_this_directory(serve::probe_server_lock(index_dir));
}

// Whether `relative` names an entry below the directory `dir_fd` (links not followed).
bool exists_below(int dir_fd, std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  const std::string name(relative);
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// settle_index_place by the checked paths of an opened index.
IndexPlace settled_by_reader(IndexPlace place, const fs::path& target,
                             const zorvid_core::IndexReader& reader) {
  return settle_index_place(std::move(place), target, reader.num_files(),
                            [&](std::uint32_t id) -> std::optional<std::string_view> {
                              auto path = reader.checked_path(id);
                              if (!path) return std::nullopt;
                              return *path;
                            });
}

}  // namespace

std::optional<std::string_view> below_root(const std::string& walked, std::string_view root) {
  if (walked.size() <= root.size() || std::string_view(walked).substr(0, root.size()) != root ||
      (walked[root.size()] != '/' && (root.empty() || root.back() != '/'))) {
    return std::nullopt;
  }
  std::string_view rel = std::string_view(walked).substr(root.size());
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return std::nullopt;
  return rel;
}

std::size_t count_slashes(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string strip_verbatim_prefix(std::string_view text) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (text.substr(0, kUnc.size()) == kUnc) return "\\\\" + std::string(text.substr(kUnc.size()));
  if (text.substr(0, kVerbatim.size()) == kVerbatim) return std::string(text.substr(4));
  return std::string(text);
}

std::string explicit_file_display_path(const fs::path& path) {
  fs::path shown = path;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    const fs::path canonical_cwd = fs::canonical(cwd, ec);
    if (!ec) {
      if (auto below = strip_base(path, canonical_cwd); below && !below->empty()) shown = *below;
    }
  }
  std::string text = strip_verbatim_prefix(zorvid_core::lossy_utf8_into(shown.native(), nullptr));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

AppResult<std::vector<std::string>> index_storage_exclusions(const fs::path& index_dir,
                                                             const fs::path& target) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(index_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return std::vector<std::string>();
    }
    return unexpected(AppError(index_dir.native() + ": " + zorvid_core::os_error_text(ec.value())));
  }
  if (!target.empty() && strip_base(target, canonical)) return std::vector<std::string>();
  return std::vector<std::string>{canonical.native()};
}

std::optional<ResolvedScope> resolve_scope_with_root(const std::optional<std::string>& root_path,
                                                     const fs::path& target) {
  fs::path root = target;
  if (root_path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(*root_path), ec);
    if (!ec) root = std::move(canonical);
  }
  return scope_below(root, target);
}

IndexPlace place_in_index(const std::optional<RecordedRoot>& recorded, const fs::path& index_dir,
                          const fs::path& target) {
  IndexPlace place;
  if (!recorded || recorded->path.empty()) return within_own_root(std::move(place), target);
  place.recorded_root = recorded->path;
  // A recorded root that is gone, or whose name is not UTF-8 (recorded with U+FFFD, which never
  // resolves and may stand for other trees as well), says nothing by its text.
  std::error_code ec;
  std::optional<fs::path> root = fs::canonical(fs::path(recorded->path), ec);
  if (ec) root.reset();
  if (!recorded->identity) return place_by_text(std::move(place), root, index_dir, target);
  if (const std::optional<fs::path> holder = own_index_holder(*recorded->identity, index_dir)) {
    return place_own_index(std::move(place), *recorded->identity, root, *holder, target);
  }
  return place_by_root_or_identity(std::move(place), *recorded->identity, root, target);
}

IndexPlace place_in_index(const std::optional<std::string>& root_path, const fs::path& index_dir,
                          const fs::path& target) {
  if (!root_path) return place_in_index(std::optional<RecordedRoot>(), index_dir, target);
  return place_in_index(std::optional<RecordedRoot>(RecordedRoot{*root_path, std::nullopt}),
                        index_dir, target);
}

IndexPlace place_in_index(const fs::path& index_dir, const fs::path& target) {
  auto meta = zorvid_core::IndexMeta::load(index_dir);
  if (!meta) return place_in_index(std::optional<RecordedRoot>(), index_dir, target);
  IndexPlace place =
      place_in_index(std::optional<RecordedRoot>(recorded_root(*meta)), index_dir, target);
  if (place.kind != IndexPlace::Kind::Unsettled) return place;
  auto reader = zorvid_core::IndexReader::open(index_dir);
  if (!reader) return place;
  return settled_by_reader(std::move(place), target, *reader);
}

RecordedRoot recorded_root(const zorvid_core::IndexMeta& meta) {
  return RecordedRoot{meta.root_path, meta.root_identity};
}

IndexPlace place_for_server(IndexPlace disk, const fs::path& target,
                            const serve::ServerPresence& presence) {
  const std::optional<serve::DirIdentity> served = serve::served_root_identity(presence);
  if (!served) return disk;
  return place_for_served_root(std::move(disk), target, *served);
}

IndexPlace place_for_served_root(IndexPlace disk, const fs::path& target,
                                 const serve::DirIdentity& served) {
  if (disk.kind == IndexPlace::Kind::Within && disk.resolved &&
      serve::dir_identity(disk.resolved->root) == served) {
    return disk;
  }
  IndexPlace place;
  place.served = true;
  place.recorded_root = std::move(disk.recorded_root);
  // The server holds its root open for its life: no other directory gets its inode number
  // meanwhile, so device and inode alone name it.
  const zorvid_core::RootIdentity identity{served.device, served.inode, 0, false};
  const std::optional<IdentifiedDirectory> root = directory_with_identity(identity, target);
  if (!root) {
    place.kind = IndexPlace::Kind::Outside;
    return place;
  }
  return within_tree(std::move(place), root->dir, target);
}

bool server_may_answer(const IndexPlace& place, const fs::path& index_dir) {
  if (place.kind != IndexPlace::Kind::Within) return false;
  return !place.copy || server_lock_held(index_dir);
}

IndexPlace settle_index_place(
    IndexPlace place, const fs::path& target, std::size_t files,
    const std::function<std::optional<std::string_view>(std::uint32_t)>& path_of) {
  if (place.kind != IndexPlace::Kind::Unsettled) return place;
  const fs::path candidate = place.candidate;
  const std::size_t sampled = std::min(files, kSettleSample);
  std::size_t present = 0;
  const zorvid_core::ScopedFd dir(
      ::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH));
  for (std::size_t i = 0; dir.valid() && i < sampled; ++i) {
    // Spread over the table, which holds the files in walk order.
    const auto id = static_cast<std::uint32_t>(i * files / sampled);
    const std::optional<std::string_view> path = path_of(id);
    if (path && exists_below(dir.get(), *path)) ++present;
  }
  // With nothing to look for, the candidate cannot be told to be the tree.
  if (files > 0 && present * 2 > sampled) return within_tree(std::move(place), candidate, target);
  place.kind = place.unproven;
  return place;
}

IndexPlace place_in_opened_index(const RecordedRoot& recorded, const fs::path& index_dir,
                                 const fs::path& target, const zorvid_core::IndexReader& reader) {
  return settled_by_reader(place_in_index(std::optional<RecordedRoot>(recorded), index_dir, target),
                           target, reader);
}

bool index_holds_paths_below(const fs::path& index_dir, std::string_view dir) {
  auto fd = zorvid_core::ScopedFd::open_read(index_dir / "files.bin");
  if (!fd) return true;
  auto size = fd->size();
  if (!size) return true;
  auto map = zorvid_core::MappedFile::map(*fd, *size);
  if (!map) return true;
  auto body = zorvid_core::ondisk::file_table_body(map->bytes());
  if (!body) return true;
  // A stored path that is not UTF-8 is searched under its repaired text, which differs from the
  // stored bytes from its first bad sequence on: only a directory whose text holds U+FFFD can
  // be a leading part of the one and not of the other.
  const bool repaired_may_differ = dir.find("\xEF\xBF\xBD") != std::string_view::npos;
  bool found = false;
  const auto walked = zorvid_core::ondisk::for_each_file_entry(
      *body, [&](std::uint32_t, std::string_view raw) -> zorvid_core::Result<void> {
        found =
            raw.starts_with(dir) || (repaired_may_differ && !zorvid_core::is_valid_utf8(raw) &&
                                     zorvid_core::lossy_utf8_into(raw, nullptr).starts_with(dir));
        // Ends the walk at the first path found.
        if (found) return zorvid_core::unexpected(zorvid_core::Error::index_corrupted("found"));
        return {};
      });
  // A table cut short is one the reader turns down: what it holds is not known.
  return found || !walked;
}

bool target_left_out(const IndexPlace& place, const fs::path& index_dir) {
  if (place.kind != IndexPlace::Kind::Within || !place.resolved ||
      place.resolved->scope.kind != IndexScope::Kind::Dir) {
    return false;
  }
  return !index_holds_paths_below(index_dir, place.resolved->scope.text);
}

std::string foreign_index_text(const IndexPlace& place, const fs::path& index_dir,
                               const fs::path& target) {
  const auto shown = [](const std::string& bytes) {
    return strip_verbatim_prefix(zorvid_core::lossy_utf8_into(bytes, nullptr));
  };
  return "the index at " + shown(index_dir.native()) + " was built for " + place.recorded_root +
         ", not for " + shown(target.native());
}

std::optional<std::string_view> below_scope(const IndexScope& scope, std::string_view path) {
  switch (scope.kind) {
    case IndexScope::Kind::Root:
      return path;
    case IndexScope::Kind::Dir:
      if (path.starts_with(scope.text)) return path.substr(scope.text.size());
      return std::nullopt;
    case IndexScope::Kind::File:
      if (path == scope.text) return path;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> scope_relativize(const IndexScope& scope, std::string_view path,
                                            const fs::path& target) {
  const std::optional<std::string_view> below = below_scope(scope, path);
  if (!below) return std::nullopt;
  if (scope.kind == IndexScope::Kind::File) return explicit_file_display_path(target);
  return std::string(*below);
}

fs::path scope_full_path(const IndexScope& scope, const fs::path& root,
                         std::string_view candidate) {
  switch (scope.kind) {
    case IndexScope::Kind::Root:
      return root / fs::path(std::string(candidate));
    case IndexScope::Kind::Dir:
      return root / fs::path(scope.text + std::string(candidate));
    case IndexScope::Kind::File:
      return root / fs::path(scope.text);
  }
  return root;
}

int compare_path_order(std::string_view a, std::string_view b) {
  Components ca(a);
  Components cb(b);
  while (true) {
    const std::optional<std::string_view> x = ca.next();
    const std::optional<std::string_view> y = cb.next();
    if (!x || !y) return x ? 1 : (y ? -1 : 0);
    const bool x_root = *x == "/";
    const bool y_root = *y == "/";
    if (x_root != y_root) return x_root ? -1 : 1;
    if (const int c = compare_bytes(*x, *y); c != 0) return c;
  }
}

std::optional<SortTime> time_key(const fs::path& path, SortKind kind) {
  if (kind == SortKind::Path) return std::nullopt;
  struct statx m {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_ATIME | STATX_BTIME, &m) != 0) {
    return std::nullopt;
  }
  const struct statx_timestamp* t = nullptr;
  unsigned bit = 0;
  switch (kind) {
    case SortKind::Modified:
      t = &m.stx_mtime;
      bit = STATX_MTIME;
      break;
    case SortKind::Accessed:
      t = &m.stx_atime;
      bit = STATX_ATIME;
      break;
    case SortKind::Created:
      t = &m.stx_btime;
      bit = STATX_BTIME;
      break;
    case SortKind::Path:
      return std::nullopt;
  }
  if ((m.stx_mask & bit) == 0) return std::nullopt;
  return SortTime{t->tv_sec, t->tv_nsec};
}

void sort_paths(const SortMode& mode, std::vector<std::string>& paths) {
  if (paths.size() < 2) return;
  if (mode.kind == SortKind::Path) {
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      return compare_path_order(a, b) < 0;
    });
  } else {
    std::vector<std::pair<TimedKey, std::size_t>> keyed;
    keyed.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      keyed.push_back({TimedKey{time_key(paths[i], mode.kind), paths[i]}, i});
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return timed_less(a.first, b.first); });
    std::vector<std::string> sorted;
    sorted.reserve(paths.size());
    for (const auto& entry : keyed) sorted.push_back(std::move(paths[entry.second]));
    paths = std::move(sorted);
  }
  if (mode.reverse) std::reverse(paths.begin(), paths.end());
}

std::vector<std::size_t> indexed_sort_order(const SortMode& mode,
                                            const std::vector<std::string_view>& texts,
                                            const fs::path& root, const IndexScope& scope) {
  std::vector<std::pair<TimedKey, std::size_t>> keyed;
  keyed.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::optional<SortTime> time;
    if (mode.kind != SortKind::Path)
      time = time_key(scope_full_path(scope, root, texts[i]), mode.kind);
    keyed.push_back({TimedKey{time, texts[i]}, i});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return timed_less(a.first, b.first); });
  std::vector<std::size_t> order;
  order.reserve(keyed.size());
  for (const auto& entry : keyed) order.push_back(entry.second);
  if (mode.reverse) std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace zorvid::search
