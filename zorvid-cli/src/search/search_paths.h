// search_paths.h: the path operations the search driver, the index search, the scan, the
// --files listing and the server clients share: where a target lies within an index
// (IndexScope), the result order (SortMode) with its sort keys, the index directory of a root
// and its exclusion from walks, and how paths are shown. Everything here is a pure function of
// its arguments and the file system; safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/gitignore_rules.h"
#include "index/builder.h"
#include "index/meta.h"
#include "index/reader.h"
#include "rpc/serve_info.h"
#include "searcher/search_options.h"
#include "sys/app_error.h"

namespace zorvid::search {

namespace fs = std::filesystem;

// The index directory of a root: its child ".zorvid".
using zorvid_core::default_index_dir;

// Bytes of a path as text: invalid UTF-8 replaced by U+FFFD, every "\" turned into "/".
using zorvid_core::path_text;

// The part of a walked path below the walk's root (a suffix of it, so NUL-terminated like the
// path, without leading "/"), or nothing when the path is not strictly below the root.
std::optional<std::string_view> below_root(const std::string& walked, std::string_view root);

// How deep a root-relative "/"-separated path lies, as --max-depth compares it: its number of
// "/" (a name at the top lies at 0).
std::size_t count_slashes(std::string_view path);

// Whether `path` can be looked at (stat succeeds): it exists and every directory above it can
// be searched.
bool metadata_readable(const fs::path& path);

// "\\?\UNC\host\share" becomes "\\host\share"; "\\?\C:\src" becomes "C:\src"; any other text
// is returned unchanged.
std::string strip_verbatim_prefix(std::string_view text);

// How a file the user named is shown: the part below the canonical current directory when it
// lies there, else the path as given; as text (see path_text), without a verbatim prefix.
std::string explicit_file_display_path(const fs::path& path);

// The canonical index directory as a one-element list, or an empty list when it does not
// exist or when it is or contains the canonical `target` (an --index-path above the searched
// tree must not hide the tree itself). Fails with "{dir}: {os error}" when it exists but
// cannot be canonicalised.
AppResult<std::vector<std::string>> index_storage_exclusions(const fs::path& index_dir,
                                                             const fs::path& target = {});

struct ResolvedScope {
  fs::path root;
  IndexScope scope;
  friend bool operator==(const ResolvedScope&, const ResolvedScope&) = default;
};

// Where the canonical `target` lies within an index whose metadata records `root_path`
// (absent when the metadata cannot be loaded: the target is then its own root). A recorded
// root that cannot be canonicalised also makes the target its own root. Absent when the target
// is not below the root.
std::optional<ResolvedScope> resolve_scope_with_root(const std::optional<std::string>& root_path,
                                                     const fs::path& target);

// What an index's metadata records of the tree it was built for: root_path, and the root's
// identity where the writer recorded one.
struct RecordedRoot {
  std::string path;
  std::optional<zorvid_core::RootIdentity> identity;
};

// How a canonical target relates to the tree an index was built for. Indexed paths are joined
// only to the directory they were recorded under, so an index answers for a tree only where a
// recorded fact says it is that tree.
//
// An index written into its root's own ".zorvid" (its recorded identity says so) and found in a
// directory's ".zorvid" describes that directory only when the directory has the root's
// identity (the tree where it was built, or moved to), or is the directory the recorded root's
// text names (the tree restored in its place). Found in any other directory's ".zorvid" it is a
// copy, whatever the copy holds: Outside while the recorded root resolves, Foreign once it is
// gone. For any other index the recorded root's text decides first: a target at or below it is
// Within, one elsewhere is Outside; where the text cannot decide (the recorded root no longer
// resolves, or its name is not UTF-8) the directory with the root's identity at or above the
// target is the tree, and with none the index is Foreign. A device and inode recorded without a
// birth time prove nothing alone (a directory made anew may have the inode number back): the
// index's paths are looked for there too (Unsettled). Without a recorded identity the text
// rules alone hold.
struct IndexPlace {
  enum class Kind {
    // `resolved` says where the target lies: below the recorded root or the directory the
    // index was found to describe, or, when the index records no root, the target is its own
    // root.
    Within,
    // The index does not describe the target: the target lies outside the tree the index
    // describes (a copy beside the indexed tree), or the index is a copy found away from its
    // tree while the tree's recorded path still resolves. Passed over without a message.
    Outside,
    // The recorded root cannot be the searched tree: it is gone and neither the target nor a
    // directory above it is the tree, or the index is the target's own and the target lies
    // below the root the index records without its identity. Passed over with
    // foreign_index_text.
    Foreign,
    // Whether `candidate` is the tree the index describes is told by the index's paths
    // (settle_index_place): it has the root's device and inode where no birth time tells a
    // reused inode number apart, or, for an index that records no identity, its recorded root
    // no longer resolves and `candidate` is the target.
    Unsettled,
  };
  Kind kind = Kind::Outside;
  std::optional<ResolvedScope> resolved;  // for Within
  std::string recorded_root;              // meta.json's root_path, as recorded
  // For Unsettled: the directory that may be the tree, and the place when it is not.
  fs::path candidate;
  Kind unproven = Kind::Foreign;
  // Within without proof that the directory is the one the index was written in (a tree
  // restored in its place, or one known by its inode number alone): the serve.json that came
  // with the index may name another tree's server, unless a server of this tree has taken its
  // place.
  bool copy = false;
  // The place in the tree that the server holding the index directory says it serves, where
  // that is not the tree the index on disk records (another tree's build put into the directory
  // under the server): Within below the served root, or Outside. What the index on disk holds
  // says nothing then of what the server holds.
  bool served = false;
};

// The place of `target` for an index in `index_dir` whose metadata records `recorded` (absent
// when it cannot be loaded: the target is then its own root, as for an empty recorded root).
// The index is the target's own when `index_dir` is the target's ".zorvid".
IndexPlace place_in_index(const std::optional<RecordedRoot>& recorded, const fs::path& index_dir,
                          const fs::path& target);

// place_in_index for a record that holds only root_path.
IndexPlace place_in_index(const std::optional<std::string>& root_path, const fs::path& index_dir,
                          const fs::path& target);

// place_in_index with what IndexMeta::load(index_dir) records, an Unsettled place settled by
// the paths of the index in `index_dir` where it opens.
IndexPlace place_in_index(const fs::path& index_dir, const fs::path& target);

// What `meta` records of its root.
RecordedRoot recorded_root(const zorvid_core::IndexMeta& meta);

// The place of the canonical `target` for the server that `presence` found holding the index
// directory: `disk` (the place by the index on disk's record) where the server serves the root
// that place names, or does not say which root it serves (serve::served_root_identity);
// otherwise the place in the tree the server says it serves (marked `served`): Within below the
// nearest directory at or above the target with the served root's identity, Outside where none
// has it. Costs a stat per directory above the target, and only where the two differ.
IndexPlace place_for_server(IndexPlace disk, const fs::path& target,
                            const serve::ServerPresence& presence);

// place_for_server for a server that says it serves the root of identity `served`.
IndexPlace place_for_served_root(IndexPlace disk, const fs::path& target,
                                 const serve::DirIdentity& served);

// Whether a server recorded in `index_dir` may answer for the place: a Within place, and for one
// marked `copy` only while the directory's "serve.lock" is held marked for it or without a mark
// (a server that may have been started for this tree; its answer tells, serve::identify_server).
bool server_may_answer(const IndexPlace& place, const fs::path& index_dir);

// Settles an Unsettled place by the index's own paths: its candidate is the tree (Within, the
// target resolved below it) when most of a sample of the `files` paths that `path_of` gives
// (root-relative, absent for a path that cannot be joined) exist below it; otherwise the place
// is its `unproven` kind. Any other place is returned unchanged.
IndexPlace settle_index_place(
    IndexPlace place, const fs::path& target, std::size_t files,
    const std::function<std::optional<std::string_view>(std::uint32_t)>& path_of);

// place_in_index for an opened index, an Unsettled place settled by the reader's checked paths.
IndexPlace place_in_opened_index(const RecordedRoot& recorded, const fs::path& index_dir,
                                 const fs::path& target, const zorvid_core::IndexReader& reader);

// Whether the file table of the index in `index_dir` holds a path below the directory `dir`
// (root-relative text ending in "/", as a directory scope holds it). True when the table cannot
// be read: what it holds is then not known, and the index or its server answers as before.
bool index_holds_paths_below(const fs::path& index_dir, std::string_view dir);

// Whether the index in `index_dir` holds nothing of the target of a Within place: the target is
// a directory below the root and no indexed path lies below it. A build leaves a directory out
// for many reasons (ignore files, excluded names, the repository's case rules, the options it
// ran with); whatever the reason, a search of it scans and a listing walks it, as the scan road
// does.
bool target_left_out(const IndexPlace& place, const fs::path& index_dir);

// Why a Foreign index was passed over, naming the index, the root it records and the target:
// "the index at {dir} was built for {root}, not for {target}".
std::string foreign_index_text(const IndexPlace& place, const fs::path& index_dir,
                               const fs::path& target);

// The part of an indexed (root-relative) path below the scope, a view into `path`, or nothing
// when the path is outside it: all of it for the root, the rest after a directory's text, and
// the path itself when it is a File scope's one file.
std::optional<std::string_view> below_scope(const IndexScope& scope, std::string_view path);

// The candidate path of an indexed (root-relative) path within the scope, or nothing when the
// path is outside it. A File scope shows its one file as explicit_file_display_path(target).
std::optional<std::string> scope_relativize(const IndexScope& scope, std::string_view path,
                                            const fs::path& target);

// The file a candidate path of the scope names.
fs::path scope_full_path(const IndexScope& scope, const fs::path& root, std::string_view candidate);

// Path order: component by component ("/"-separated; empty and "." components ignored), each
// by its bytes; a leading "/" sorts before any other first component, and a path that is a
// prefix of another sorts first. Returns <0, 0 or >0.
int compare_path_order(std::string_view a, std::string_view b);

// A file time as sort key: seconds and nanoseconds since the epoch.
struct SortTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const SortTime&, const SortTime&) = default;
};

// The sort time of a file (links followed): absent for the path kind, and when the metadata or
// that time cannot be read.
std::optional<SortTime> time_key(const fs::path& path, SortKind kind);

// Sorts walked paths in place: by path order, or by (time, path) with each key read once;
// ties keep their order, and a reverse sort then reverses the whole list.
void sort_paths(const SortMode& mode, std::vector<std::string>& paths);

// Sorts the candidates of an index search (or the texts of a listing) in place by (time,
// candidate text), the time read from scope_full_path(root, key(item)); then reversed when the
// mode says so.
template <typename Item>
void sort_indexed(const SortMode& mode, std::vector<Item>& items,
                  const std::function<std::string_view(const Item&)>& key, const fs::path& root,
                  const IndexScope& scope);

// The order behind sort_indexed: a stable permutation of `texts` (indices into it).
std::vector<std::size_t> indexed_sort_order(const SortMode& mode,
                                            const std::vector<std::string_view>& texts,
                                            const fs::path& root, const IndexScope& scope);

template <typename Item>
void sort_indexed(const SortMode& mode, std::vector<Item>& items,
                  const std::function<std::string_view(const Item&)>& key, const fs::path& root,
                  const IndexScope& scope) {
  if (items.size() < 2) return;
  std::vector<std::string_view> texts;
  texts.reserve(items.size());
  for (const Item& item : items) texts.push_back(key(item));
  const std::vector<std::size_t> order = indexed_sort_order(mode, texts, root, scope);
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace zorvid::search
