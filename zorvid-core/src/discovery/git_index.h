// git_index.h: what the system reads of a git repository besides its ignore files: the git
// directory of a work tree (plain, linked work tree, shared common directory), boolean
// settings of git's config files, the tracked paths of git's index file ("DIRC" versions 2
// to 4), and the case-insensitive ignore layer built from them.
//
// CaseInsensitiveIgnore applies to repositories whose config sets core.ignorecase: the root
// ".gitignore" and "info/exclude" are matched without regard to case, and a matched path is
// excluded only when git does not track it (a directory: when no tracked file lies below it).
// The walker's entry filter, the full build and IgnoreMatcher::is_ignored consult it; one
// layer is shared read-only between threads. Nothing here writes any git file, and no file
// content can make these readers fail other than by contributing nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "discovery/gitignore_rules.h"

namespace zorvid_core {

// The git directory of `work_tree`: work_tree/".git" when it is a directory, else the target
// of a ".git" file reading "gitdir: <path>" (relative paths are joined to the work tree).
std::optional<std::filesystem::path> git_dir(const std::filesystem::path& work_tree);

// A directory is the root of a repository's work tree when it holds an entry of this name: a
// git directory, or a file naming one (a submodule, a linked work tree), or even a link; the
// walker, which sees it in the directory's listing, and the look-ups below count the same
// entries. A path belongs to the nearest such directory at or above it, and the ".gitignore"
// files and exclude file of an enclosing repository stop where a nested one begins.
inline constexpr std::string_view kGitEntryName = ".git";

// Whether `dir` holds a ".git" entry of any kind.
bool holds_git_entry(const std::filesystem::path& dir);

// The nearest directory at or above `path` that holds a ".git" entry.
std::optional<std::filesystem::path> git_repo_root(const std::filesystem::path& path);
bool in_git_repo(const std::filesystem::path& path);
// The repository's "info/exclude" (in the common git directory) when it is a regular file.
std::optional<std::filesystem::path> repo_exclude_path(const std::filesystem::path& root);
// The same for the repository whose work tree root is `work_tree` (a directory holding a
// ".git" entry).
std::optional<std::filesystem::path> work_tree_exclude_path(const std::filesystem::path& work_tree);

// The directory that holds a linked work tree's shared files: the "commondir" file's target
// (relative to `git_dir`), else `git_dir` itself.
std::filesystem::path common_git_dir(const std::filesystem::path& git_dir);

// The last assignment of section.key in git config text as a boolean, or none when it is
// absent or its last value is not a boolean word. Section and key compare without regard to
// ASCII case; a header with a subsection ([core "x"]) never matches.
std::optional<bool> config_bool(std::string_view text, std::string_view section,
                                std::string_view key);

// Whether core.ignorecase is true for the repository at `repo_root`, honouring
// "config.worktree" when extensions.worktreeConfig is set. Any failure counts as false.
bool ignores_case(const std::filesystem::path& repo_root);

// The form in which tracked paths are stored and compared: backslashes turned into "/", "/"
// trimmed at both ends, ASCII letters lower-cased.
std::string normalise(std::string_view path);

struct TrackedMembershipFingerprint {
  std::uint64_t count = 0;     // number of tracked paths
  std::uint64_t xor_hash = 0;  // exclusive or of the FNV-1a 64 hashes of the paths
  std::uint64_t sum_hash = 0;  // wrapping sum of the same hashes
  friend bool operator==(const TrackedMembershipFingerprint&,
                         const TrackedMembershipFingerprint&) = default;
};

// FNV-1a 64 over the bytes (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a64(std::string_view bytes);

// The set of tracked paths of one git index, each stored normalised.
class TrackedFiles {
 public:
  void insert_normalised(std::string path) { paths_.insert(std::move(path)); }
  std::size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }

  bool contains(std::string_view path) const;
  // Whether a stored path lies below `dir` (any path at all when dir is empty). Scans every
  // stored path: meant for the few directories a rule matched.
  bool contains_any_under(std::string_view dir) const;
  // The fingerprint of the stored paths that `selection` admits; independent of set order.
  TrackedMembershipFingerprint fingerprint_matching(
      const std::function<bool(std::string_view)>& selection) const;
  TrackedMembershipFingerprint fingerprint() const;

 private:
  std::unordered_set<std::string> paths_;
};

// Decodes a whole git index file. None for a short file, another signature, a version other
// than 2, 3 or 4, or an entry that runs past the end or is malformed; the checksum and the
// extensions are not read. Paths that are not valid UTF-8 are left out.
std::optional<TrackedFiles> parse_git_index(std::span<const std::uint8_t> bytes);

// The tracked paths of the repository at `repo_root` (its git directory's "index").
std::optional<TrackedFiles> load_tracked(const std::filesystem::path& repo_root);

// A git index read once: both members absent when it could not be read.
struct TrackedSnapshot {
  std::optional<TrackedMembershipFingerprint> fingerprint;
  std::optional<TrackedFiles> files;
  static TrackedSnapshot load(const std::filesystem::path& repo_root);
};

class CaseInsensitiveIgnore {
 public:
  // The layer for the repository around `root`, or null when it does not apply: neither
  // source asked for, no repository, core.ignorecase not true, `parents` false and `root`
  // not the repository root, or no rule in the root ".gitignore" and the exclude file.
  // `frozen` reads the git index now; otherwise it is read at the first use. `root` is the
  // directory walked: a rule that matches it or a directory above it excludes nothing.
  static std::shared_ptr<CaseInsensitiveIgnore> build(const std::filesystem::path& root,
                                                      bool use_gitignore, bool use_exclude,
                                                      bool parents, bool frozen);
  static std::shared_ptr<CaseInsensitiveIgnore> frozen_snapshot(const std::filesystem::path& root,
                                                                bool use_gitignore,
                                                                bool use_exclude, bool parents) {
    return build(root, use_gitignore, use_exclude, parents, true);
  }

  // Whether the layer excludes `path` (a full path: the repository root joined with a
  // relative path): a rule matches it or a parent directory below the layer's root, and git
  // does not track it. The root itself and the directories above it are never excluded: a
  // directory the user names is walked whatever a rule says of it.
  bool excludes(const std::filesystem::path& path, bool is_dir) const;
  // The fingerprint of the tracked set the layer works with (loading it on first use).
  std::optional<TrackedMembershipFingerprint> snapshot_fingerprint() const;
  // The fingerprint of the git index as it is on disk now; recomputed only when the index
  // file's identity (size, device, inode, modification and birth times) has changed.
  std::optional<TrackedMembershipFingerprint> current_fingerprint() const;

  const std::filesystem::path& repo_root() const { return repo_root_; }
  const Gitignore& rules() const { return rules_; }

 private:
  struct FileIdentity {
    std::uint64_t size = 0, device = 0, inode = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> birth;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };
  static std::optional<FileIdentity> index_identity(const std::filesystem::path& repo_root);
  const TrackedSnapshot& snapshot() const;

  // The tracked membership: frozen layers fill it at build, lazy ones on first use.
  mutable std::once_flag snapshot_once_;
  mutable TrackedSnapshot snapshot_;
  // Whether a rule ignores the repository-relative `rel` or a parent directory of it below
  // the layer's root.
  bool rule_ignores_below_root(std::string_view rel, bool is_dir) const;

  Gitignore rules_;
  std::filesystem::path repo_root_;
  // The layer's root relative to the repository root ("/"-separated; empty for the
  // repository root itself).
  std::string root_in_repo_;
  struct CacheEntry {
    std::optional<FileIdentity> identity;
    std::optional<TrackedMembershipFingerprint> fingerprint;
  };
  mutable std::shared_mutex cache_mutex_;
  mutable std::optional<CacheEntry> cache_;
};

}  // namespace zorvid_core
