// gitignore.h: whether a path below a root is ignored, whitelisted or not mentioned by the
// ignore files that apply to it, and the repository lookups those files depend on.
//
// The walker builds an IgnoreMatcher at the end of a walk from the ignore files it met (to
// re-include whitelisted dot-named paths); the index server builds one from a metadata walk
// and asks is_ignored for the paths its watcher reports. Sources are asked in a fixed order:
// the ".ignore" files (nested ones innermost first, then those above the root), then the
// ".gitignore" files in the same order, the repositories' exclude files and the global
// gitignore; the first source with an opinion decides. The "p4ignore.ini" rules of the root
// and the case-insensitive layer come after that decision, in is_ignored.
//
// Git's rules go by repository, as the walker applies them: a path belongs to the nearest
// directory at or above it that holds a ".git" (git_index.h), and the ".gitignore" files and
// the exclude file of an enclosing repository stop where a nested one begins: they may still
// ignore the nested repository's directory, never what lies below it. The global gitignore
// applies inside every repository; outside any (a folder of clones), git's rules apply only
// with --no-require-git. ".ignore" files know no repositories.
//
// An IgnoreMatcher is immutable once built; any number of threads may query it. Only the
// case-insensitive layer it shares has internal state (its once-loaded tracked set).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/git_index.h"
#include "discovery/gitignore_rules.h"

namespace zorvid_core {

enum class IgnoreKind : std::uint8_t { DotIgnore = 0, DotGitignore = 1 };

// An ignore file at or below the root. `prefix` is its directory relative to the root ("/"
// separators, no leading or trailing "/", empty for the root itself).
struct NestedIgnore {
  std::string prefix;
  IgnoreKind kind = IgnoreKind::DotIgnore;
  Gitignore rules;  // rooted at the file's directory
};

// An ignore file in a directory above the root. `prefix` is the root's path relative to
// that directory.
struct AncestorIgnore {
  std::string prefix;
  IgnoreKind kind = IgnoreKind::DotIgnore;
  Gitignore rules;  // rooted at that directory
};

// The repository's "info/exclude": `prefix` is the root's path relative to the repository root.
struct RepoExclude {
  std::string prefix;
  Gitignore rules;  // rooted at the repository root
};

// The "info/exclude" of a repository inside the root: `prefix` is the repository's directory
// relative to the root.
struct InnerExclude {
  std::string prefix;
  Gitignore rules;  // rooted at the repository's directory
};

// The repositories strictly inside a root: the root-relative directories below it that hold a
// ".git" entry. Immutable; any number of threads may ask it.
class RepoBoundaries {
 public:
  RepoBoundaries() = default;
  // `dirs` are root-relative and "/"-separated; "/" is trimmed at both ends, the root itself
  // (an empty text) is dropped, and the rest sorted without duplicates.
  explicit RepoBoundaries(std::vector<std::string> dirs);

  bool empty() const { return dirs_.empty(); }
  const std::vector<std::string>& dirs() const { return dirs_; }
  // Whether the root-relative directory `dir` is one of them or lies below one.
  bool covers(std::string_view dir) const;
  // The lengths of the leading parts of the root-relative `path` that are repository
  // directories above it (its own text is not one of them), shortest first. Empty without
  // repositories, at no cost.
  std::vector<std::size_t> cuts_of(std::string_view path) const;

 private:
  std::vector<std::string> dirs_;
};

// Where git's rules reach below a matcher's root.
struct RepoLayout {
  RepoBoundaries inner;                // the repositories inside the root
  std::vector<InnerExclude> excludes;  // their exclude files
  // Whether git's rules apply outside the inner repositories: the root lies in a repository,
  // or --no-require-git. When false, only paths inside an inner repository have git rules.
  bool git_outside = true;
};

enum class IgnoreDecision : std::uint8_t { Whitelisted = 0, Ignored = 1, NoMatch = 2 };

// "whitelisted", "ignored" or "no match".
std::string to_string(IgnoreDecision d);

// The answer of the fingerprint queries: whether the matcher has a case-insensitive layer,
// and if so the layer's fingerprint (absent when the git index could not be read).
struct LayerFingerprint {
  bool has_layer = false;
  std::optional<TrackedMembershipFingerprint> fingerprint;
  friend bool operator==(const LayerFingerprint&, const LayerFingerprint&) = default;
};

class IgnoreMatcher {
 public:
  // Assembles a matcher. Nested entries without rules are dropped and the rest ordered
  // deepest first (more "/" in the prefix, then the longer prefix, then ".ignore" before
  // ".gitignore", otherwise keeping the given order); ancestors without rules are dropped, and
  // so are the repositories' exclude files, the rest ordered deepest first. `repos` tells where
  // git's rules stop; by default the whole root is one repository's. None when no source has a
  // rule and there is neither layer nor exclude file.
  static std::optional<IgnoreMatcher> with_all_sources(
      Gitignore root_rules, bool defer_root, std::vector<NestedIgnore> nested,
      std::vector<AncestorIgnore> ancestors, std::optional<RepoExclude> exclude, Gitignore global,
      std::shared_ptr<CaseInsensitiveIgnore> layer, RepoLayout repos = {});

  // The decision of the ignore files for a root-relative path (backslashes, leading "./" and
  // "/" are normalised away). With `check_parents`, each source also answers for the
  // path's parent directories below the root when the path itself is not mentioned. The root
  // and the directories above it are never asked about, as a walk of the root never asks: a
  // rule of a file above the root that matches the root excludes nothing below it. A git
  // source of a repository that encloses the path's own is not asked about the path; with
  // `check_parents` it is asked about the nested repository's directory and its parents.
  IgnoreDecision standard_decision(std::string_view path, bool is_dir, bool check_parents) const;
  // The standard decision with parents; then the deferred root rules ("p4ignore.ini"); then
  // the case-insensitive layer. A whitelist decision does not stop the later tests.
  bool is_ignored(std::string_view path, bool is_dir) const;

  LayerFingerprint tracked_membership_fingerprint() const;
  LayerFingerprint current_tracked_membership_fingerprint() const;

  const std::vector<NestedIgnore>& nested() const { return nested_; }
  const std::vector<AncestorIgnore>& ancestors() const { return ancestors_; }
  const std::filesystem::path& root_path() const { return root_path_; }
  const RepoLayout& repos() const { return repos_; }

 private:
  IgnoreMatcher() = default;

  // The answers of the sources of one kind, each stopping at the first source with an opinion:
  // the nested files, then those above the root; `cuts` are the path's inner repositories.
  RuleMatch nested_match(IgnoreKind kind, std::string_view p, bool is_dir, bool check_parents,
                         const std::vector<std::size_t>& cuts) const;
  RuleMatch ancestor_match(IgnoreKind kind, std::string_view p, bool is_dir, bool check_parents,
                           const std::vector<std::size_t>& cuts) const;
  // The exclude files: the inner repositories' (innermost first), then the one of the
  // repository around the root.
  RuleMatch exclude_match(std::string_view p, bool is_dir, bool check_parents,
                          const std::vector<std::size_t>& cuts) const;
  RuleMatch global_match(std::string_view path, std::string_view p, bool is_dir, bool check_parents,
                         const std::vector<std::size_t>& cuts) const;

  Gitignore root_rules_;
  std::vector<NestedIgnore> nested_;
  std::vector<AncestorIgnore> ancestors_;
  Gitignore global_;
  std::filesystem::path root_path_;
  std::optional<RepoExclude> exclude_;
  std::shared_ptr<CaseInsensitiveIgnore> layer_;
  RepoLayout repos_;
  bool defer_root_ = true;
};

// Builds the matcher of a walk: the walk's ".gitignore" files (only inside a git repository
// unless `no_require_git`) and ".ignore" files, those of the root's ancestors, the exclude
// files of the root's repository and of the repositories the walk met below it (`repo_roots`:
// the directories that hold a ".git", as walked), the global gitignore and the root's
// "p4ignore.ini" rules. Unreadable files and bad lines are passed over silently. None when
// nothing applies.
std::optional<IgnoreMatcher> matcher_from_ignore_paths_with_options_and_ignorecase(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& gitignore_files,
    const std::vector<std::filesystem::path>& dot_ignore_files,
    const std::vector<std::filesystem::path>& repo_roots, bool no_require_git,
    std::shared_ptr<CaseInsensitiveIgnore> layer);

// dir/".gitignore" and dir/".ignore", each when it is a regular file.
std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>>
ignore_files_in(const std::filesystem::path& dir);

// The ignore files of the directories above `root`, nearest first, ".ignore" before
// ".gitignore" in each. ".gitignore" files count only inside the root's repository (up to its
// root, whatever `no_require_git` says); outside any repository, only with `no_require_git`.
std::vector<std::pair<std::filesystem::path, IgnoreKind>> ancestor_ignore_paths(
    const std::filesystem::path& root, bool no_require_git);

}  // namespace zorvid_core
