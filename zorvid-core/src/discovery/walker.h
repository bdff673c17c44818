// walker.h: turns one root directory into the lists of files the rest of the system works on.
//
// The walks run the parallel directory walker (dir_walk.h) and collect its entries: walk_dir
// (paths of text files, binary-extension and size counters, the record of dot-named entries),
// count_dir (the same counters without the lists) and walk_file_metadata (stamps and versions
// of text files for the index server).
//
// Every call is self-contained: it starts its worker threads, joins them and returns owned
// values; nothing outlives it. Paths are bytes, as the file system gives them; only
// root-relative texts (FileMeta, all_paths, visibility) are decoded as UTF-8 with U+FFFD.
// Result lists are unordered.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "discovery/dir_walk.h"
#include "discovery/file_stamp.h"
#include "discovery/git_index.h"
#include "discovery/gitignore.h"
#include "discovery/gitignore_rules.h"
#include "discovery/p4ignore.h"
#include "discovery/visibility.h"

namespace zorvid_core {

struct WalkOptions {
  std::optional<std::uint64_t> max_filesize;  // files above it are not listed
  std::optional<std::size_t> max_depth;       // deepest level below the root descended
  std::optional<std::size_t> threads;         // 0 counts as 1; absent: automatic
  // Directories below the root of these names (valid UTF-8, exact) are left out unopened: one
  // that cannot be read is no failure of the walk.
  std::vector<std::string> exclude_dir_names;
  std::vector<std::string> skip_paths;  // entries at or below these paths are dropped
  std::vector<std::string> extra_ignore_files;
  std::shared_ptr<const OverrideSet> overrides;
  bool hidden = false;
  bool no_ignore = false;
  bool include_binary = false;
  bool follow = false;
  bool collect_visibility = false;
  bool one_file_system = false;
  bool ignore_file_case_insensitive = false;
  bool no_ignore_dot = false;
  bool no_ignore_exclude = false;
  bool no_ignore_global = false;
  bool no_ignore_parent = false;
  bool no_ignore_vcs = false;
  bool no_require_git = false;
  bool quiet = false;
  // When set, walk_dir lists neither `files` nor `all_files`: each worker thread hands its text
  // files over in small batches as it finds them (the callee may take the strings; the batch
  // is cleared after the call). Returning false ends the walk early: directories not entered
  // yet are skipped. Called concurrently from the walk's threads.
  std::function<bool(std::vector<std::string>& batch)> file_sink;
};

// An entry a walk could not read: its path as walked (the root followed by the entry's path
// below it) and the operating system's error ("Permission denied (os error 13)").
struct UnreadableEntry {
  std::string path;
  std::string reason;
  friend bool operator==(const UnreadableEntry&, const UnreadableEntry&) = default;
};

// A followed link that leads back to a directory on its own path, which the walk did not
// enter again: the link's path and that directory's, both as walked.
struct LinkLoop {
  std::string link;
  std::string ancestor;
  friend bool operator==(const LinkLoop&, const LinkLoop&) = default;
};

struct WalkResult {
  std::vector<std::string> files;             // text files within the size limit
  std::vector<std::string> all_files;         // every regular file within the size limit
  std::vector<std::string> gitignore_files;   // only with collect_visibility
  std::vector<std::string> dot_ignore_files;  // only with collect_visibility
  // Only with collect_visibility: every visited directory that holds a ".git" (a repository's
  // root, the walk's root included), as walked.
  std::vector<std::string> repo_roots;
  PathVisibility visibility;
  std::uint64_t binary_skipped = 0;
  std::uint64_t errors = 0;
  std::uint64_t too_large = 0;
  // Each entry that could not be read (link loops are in `loops`), in path order.
  std::vector<UnreadableEntry> failures;
  // With `follow`: each link that leads back to a directory above it, in path order. Counted
  // in `errors` too.
  std::vector<LinkLoop> loops;
};

struct MetaWalkOptions {
  std::optional<std::uint64_t> max_filesize;
  std::vector<std::string> exclude_dir_names;  // as in WalkOptions
  std::vector<std::string> skip_paths;
  bool no_ignore = false;
  bool no_require_git = false;
  // Leave `visibility` as walked, without the ignore rules of the walk's ignore files applied,
  // for a caller that builds the matcher of those files anyway and applies it itself
  // (PathVisibility::apply_ignore_rules), instead of the walk building it once more.
  bool unfiltered_visibility = false;
};

struct FileMeta {
  std::string path;  // relative to the root, "/"-separated, UTF-8 with U+FFFD
  FileStamp stamp;
  FileVersion version;

  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

struct MetaWalkResult {
  std::vector<FileMeta> files;
  std::vector<std::string> all_paths;
  std::vector<std::string> gitignore_files;
  std::vector<std::string> dot_ignore_files;
  std::vector<std::string> repo_roots;  // as in WalkResult
  PathVisibility visibility;
  std::uint64_t errors = 0;
  // Each entry that could not be read, a file whose metadata could not be read included (link
  // loops are only counted), in path order.
  std::vector<UnreadableEntry> failures;
};

using IgnoreCaseLayer = std::shared_ptr<CaseInsensitiveIgnore>;

// The module's walks. They return no error: problems are counted in `errors`, and messages
// about unparseable ignore files are printed on standard error as "zorvid: {}" unless quiet.
// An entry gone by the time the walk reaches it (removed since its directory was read, as a
// build's temporary files are, or a directory replaced meanwhile) is not in the tree: it is
// left out without being counted or listed as a failure.
WalkResult walk_dir(const std::string& root, const WalkOptions& options);
WalkResult walk_dir_with_ignorecase(const std::string& root, const WalkOptions& options,
                                    const IgnoreCaseLayer& layer);
// The counters of walk_dir without its lists, in memory that does not grow with the tree:
// the same walk, filters and counts, for callers that need only how many (count-files).
// `text_files` is the length walk_dir's `files` would have; collect_visibility is ignored.
struct WalkCounts {
  std::uint64_t text_files = 0;
  std::uint64_t binary_skipped = 0;
  std::uint64_t too_large = 0;
  std::uint64_t errors = 0;
  friend bool operator==(const WalkCounts&, const WalkCounts&) = default;
};
WalkCounts count_dir(const std::string& root, const WalkOptions& options);

MetaWalkResult walk_file_metadata(const std::string& root, const MetaWalkOptions& options);
MetaWalkResult walk_file_metadata_with_ignorecase(const std::string& root,
                                                  const MetaWalkOptions& options,
                                                  const IgnoreCaseLayer& layer);

// The case-insensitive ignore layer of a root inside a repository with core.ignorecase; none
// when no_ignore or when the repository asks for none.
IgnoreCaseLayer git_ignorecase_filter(const std::string& root, bool no_ignore, bool no_ignore_vcs,
                                      bool no_ignore_exclude, bool no_ignore_parent);

// Whether the file name's extension (after its last "."; a leading "." alone is no extension)
// is one of the binary extensions, compared after ASCII lower-casing. Needs no file access.
bool is_binary_extension(std::string_view path);

// An ignore-file error for users: an error about a file below `root` shows the file relative
// to it ("sub/.gitignore: line 3: ..."); an error without a file shows its text alone.
std::string display_ignore_error(const IgnoreError& error, std::string_view root);

// The IgnoreMatcher of the ignore files and repositories a walk met (the index server keeps
// it): the three lists of a WalkResult or MetaWalkResult.
std::optional<IgnoreMatcher> build_gitignore_matcher_from_files_with_ignorecase(
    const std::string& root, const std::vector<std::string>& gitignore_files,
    const std::vector<std::string>& dot_ignore_files, const std::vector<std::string>& repo_roots,
    bool no_require_git, const IgnoreCaseLayer& layer);

// The last step of a walk: dot-named paths that a negated rule of the collected ignore files
// re-includes are taken out of the record. Returns the record unchanged with no_ignore or when
// it is empty.
PathVisibility finish_visibility(const std::string& root, bool no_ignore, bool no_require_git,
                                 const std::vector<std::string>& gitignore_files,
                                 const std::vector<std::string>& dot_ignore_files,
                                 const std::vector<std::string>& repo_roots,
                                 PathVisibility visibility, const IgnoreCaseLayer& layer);

// The worker-thread count of a walk: `threads` when given (0 counts as 1), else the number of
// processors available to the process (available_processors) capped at 12.
std::size_t walk_thread_count(std::optional<std::size_t> threads);

}  // namespace zorvid_core
