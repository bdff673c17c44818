// gitignore.h: whether a path below a root is ignored, whitelisted or not mentioned by the
// ignore files that apply to it, and the repository lookups those files depend on.
//
// The walker builds an IgnoreMatcher at the end of a walk from the ignore files it met (to
// re-include whitelisted dot-named paths); the index server builds one from a metadata walk
// and asks is_ignored for the paths its watcher reports. Sources are asked in a fixed order:
// the ".ignore" files (nested ones innermost first, then those above the root), then the
// ".gitignore" files in the same order, the repository's exclude file and the global
// gitignore; the first source with an opinion decides. The "p4ignore.ini" rules of the root
// and the case-insensitive layer come after that decision, in is_ignored.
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
  // ".gitignore", otherwise keeping the given order); ancestors without rules are dropped.
  // None when no source has a rule and there is neither layer nor exclude file.
  static std::optional<IgnoreMatcher> with_all_sources(
      Gitignore root_rules, bool defer_root, std::vector<NestedIgnore> nested,
      std::vector<AncestorIgnore> ancestors, std::optional<RepoExclude> exclude, Gitignore global,
      std::shared_ptr<CaseInsensitiveIgnore> layer);

  // The decision of the ignore files for a root-relative path (backslashes, leading "./" and
  // "/" are normalised away). With `check_parents`, each source also answers for the
  // path's parent directories below the root when the path itself is not mentioned. The root
  // and the directories above it are never asked about, as a walk of the root never asks: a
  // rule of a file above the root that matches the root excludes nothing below it.
  IgnoreDecision standard_decision(std::string_view path, bool is_dir, bool check_parents) const;
  // The standard decision with parents; then the deferred root rules ("p4ignore.ini"); then
  // the case-insensitive layer. A whitelist decision does not stop the later tests.
  bool is_ignored(std::string_view path, bool is_dir) const;

  LayerFingerprint tracked_membership_fingerprint() const;
  LayerFingerprint current_tracked_membership_fingerprint() const;

  const std::vector<NestedIgnore>& nested() const { return nested_; }
  const std::vector<AncestorIgnore>& ancestors() const { return ancestors_; }
  const std::filesystem::path& root_path() const { return root_path_; }

 private:
  IgnoreMatcher() = default;

  Gitignore root_rules_;
  std::vector<NestedIgnore> nested_;
  std::vector<AncestorIgnore> ancestors_;
  Gitignore global_;
  std::filesystem::path root_path_;
  std::optional<RepoExclude> exclude_;
  std::shared_ptr<CaseInsensitiveIgnore> layer_;
  bool defer_root_ = true;
};

// Builds the matcher of a walk: the walk's ".gitignore" files (only inside a git repository
// unless `no_require_git`) and ".ignore" files, those of the root's ancestors, the exclude
// file, the global gitignore and the root's "p4ignore.ini" rules. Unreadable files and bad
// lines are passed over silently. None when nothing applies.
std::optional<IgnoreMatcher> matcher_from_ignore_paths_with_options_and_ignorecase(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& gitignore_files,
    const std::vector<std::filesystem::path>& dot_ignore_files, bool no_require_git,
    std::shared_ptr<CaseInsensitiveIgnore> layer);

// dir/".gitignore" and dir/".ignore", each when it is a regular file.
std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>>
ignore_files_in(const std::filesystem::path& dir);

// The ignore files of the directories above `root`, nearest first, ".ignore" before
// ".gitignore" in each. ".gitignore" files count only inside the root's repository unless
// `no_require_git`.
std::vector<std::pair<std::filesystem::path, IgnoreKind>> ancestor_ignore_paths(
    const std::filesystem::path& root, bool no_require_git);


}  // namespace zorvid_core
