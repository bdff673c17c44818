// enclosing_index.h: the index of a tree that holds a directory with no say of its own. A
// search, `status` and `zorvid index` of a directory use the index in the directory's own
// ".zorvid" only; the index of a tree above it answers for it only through --index-path, and
// builds and servers of that tree leave an index inside it alone. These helpers find the
// nearest such index above a directory so that the messages of a scan, of a search answered by
// a nested index and of a new nested index can name it and the option that uses it.
//
// Looking upward costs a few stats per directory up to "/": it opens no file for reading,
// follows no link, triggers no automount, and takes an entry that cannot be looked at, that is
// not what its name stands for (a link, a file), or that belongs to neither the user nor the
// owner of the directory that holds it (one planted in /tmp) for no index at all.
// Pure functions of the file system; safe from any thread.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvid::search {

namespace fs = std::filesystem;

struct EnclosingIndex {
  fs::path root;       // the directory above, whose ".zorvid" holds an index
  fs::path index_dir;  // root / ".zorvid"
  timespec built{};    // when its lookup.bin was last written (a build or a publication)
};

// The nearest directory strictly above the canonical directory `dir` whose ".zorvid" is a
// directory (not a link) of the user or of that directory's owner and holds a regular
// lookup.bin. Nothing when there is none up to "/".
std::optional<EnclosingIndex> find_enclosing_index(const fs::path& dir);

// What an enclosing index holds of `dir`.
enum class EnclosingCoverage {
  Covers,     // it describes the tree that holds `dir` and has files below it
  LeavesOut,  // it describes that tree but holds nothing below `dir` (excluded, ignored)
  OtherTree,  // it describes another tree (a copy), or has no readable metadata: not named
};
EnclosingCoverage enclosing_coverage(const EnclosingIndex& found, const fs::path& dir);

// The note of a search that scans `dir` for want of an index of its own, when a tree above it
// has an index that covers it or leaves it out: that index and the `--index-path` that uses it,
// in place of the advice to build another index inside the tree. Nothing otherwise.
std::optional<std::string> enclosing_index_note(const fs::path& dir);

// The status line of a directory `dir` without an index of its own inside an indexed tree: its
// queries scan, and what the tree's index holds of it. Nothing otherwise.
std::optional<std::string> enclosing_index_status(const fs::path& dir);

// The warning of a search (or `status`) of `dir` answered by its own index `own_index_dir`
// while it lies inside a tree whose index covers it and that index is kept current by a
// running server, or was built after the nested one: the nested index answers as of its build,
// which neither that server nor builds of the tree refresh. Nothing otherwise. Costs a few
// stats unless there is such a tree.
std::optional<std::string> nested_index_warning(const fs::path& dir, const fs::path& own_index_dir);

// The note of `zorvid index` of the canonical `root` into its own ".zorvid" when `root` lies
// inside a tree with an index of its own: builds of that tree and its server leave the new
// index alone, and searches of `root` answer from it as of this build. Nothing otherwise.
std::optional<std::string> nested_build_note(const fs::path& root);

}  // namespace zorvid::search
