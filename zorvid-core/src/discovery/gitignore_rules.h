// gitignore_rules.h: one compiled set of gitignore rules rooted at a directory, with git's
// semantics: blank lines and "#" comments are skipped, unescaped trailing blanks are cut, "!"
// negates, a trailing "/" limits a rule to directories, a rule without a "/" (other than a
// trailing one) matches the last component at any depth, any other rule is anchored at the
// root (a leading "/" only anchors), "**" spans directories, and the last matching rule decides.
//
// Used by the ignore-file layers (gitignore.h, p4ignore.h, the case-insensitive layer of
// git_index.h), by the walker for the ignore files it meets, and as the override set of the
// --glob filter (a rule's `negated` then means "excludes"). A built Gitignore is an immutable,
// cheaply copied handle that any number of threads may query at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/glob.h"

namespace zorvid_core {

// One compiled rule.
struct IgnoreRule {
  std::string original;         // the line as written, without its line ending
  std::filesystem::path from;   // the file it came from; empty when added without one
  std::size_t line_number = 0;  // 1-based line in `from`; 0 when not read from a file
  bool negated = false;         // "!pattern"
  bool dir_only = false;        // "pattern/"
  bool basename_only = false;   // no "/" in the pattern: matched against the last component
  Glob glob;
};

// The answer of a rule set about one path.
struct RuleMatch {
  enum class Kind { None, Ignore, Whitelist };
  Kind kind = Kind::None;
  const IgnoreRule* rule = nullptr;  // the deciding rule, owned by the queried set

  bool is_none() const { return kind == Kind::None; }
  bool is_ignore() const { return kind == Kind::Ignore; }
  bool is_whitelist() const { return kind == Kind::Whitelist; }
};

// A failure to read an ignore file or to compile one of its lines.
struct IgnoreError {
  std::filesystem::path path;   // the file concerned; empty when there is none
  std::size_t line_number = 0;  // 1-based line of `path`; 0 when not about one line
  std::string message;          // the cause: the OS error text or the glob error

  // The cause with its line: "line 3: invalid glob `[a`: unclosed character class".
  std::string inner_display() const;
  // "<path>: " before inner_display() when there is a path.
  std::string display() const;
  friend bool operator==(const IgnoreError&, const IgnoreError&) = default;
};

// "Invalid UTF-8 replaced by U+FFFD, every backslash turned into '/'": the text form of paths
// that ignore rules and tracked-file sets compare.
std::string path_text(std::string_view bytes);

// `path` with `base` taken from its front, whole component by whole component (empty
// components, such as the one a trailing "/" leaves, are skipped on both sides); nothing when
// `path` is neither `base` nor below it. Pure: the file system is not asked.
std::optional<std::filesystem::path> strip_base(const std::filesystem::path& path,
                                                const std::filesystem::path& base);

class Gitignore {
 public:
  // A set without rules, rooted at the empty path.
  Gitignore();

  const std::filesystem::path& root() const;
  std::size_t num_rules() const;
  bool empty() const { return num_rules() == 0; }
  const IgnoreRule& rule(std::size_t i) const;

  // Matches `path` (relative to root(), or beginning with it; leading "./" and trailing "/"
  // are dropped). The path alone is tested, not its parent directories.
  RuleMatch matched(std::string_view path, bool is_dir) const;
  // matched(path, is_dir), and while that answers None, each parent directory of the path
  // from the nearest upwards, as a directory. The first answer other than None wins.
  RuleMatch matched_path_or_any_parents(std::string_view path, bool is_dir) const;

 private:
  friend class GitignoreBuilder;
  struct Data;
  std::shared_ptr<const Data> data_;
};

// Collects rules, then builds a Gitignore. Not thread-safe; build() may be called repeatedly.
class GitignoreBuilder {
 public:
  // `root` is where anchored rules start; a leading "./" is removed.
  explicit GitignoreBuilder(std::filesystem::path root);

  // Applies to the lines added after the call.
  GitignoreBuilder& case_insensitive(bool yes);

  // Reads `file` and adds every valid line. Returns one error per refused line, or the read
  // failure; the valid lines stay added either way. A UTF-8 byte-order mark is skipped.
  std::vector<IgnoreError> add(const std::filesystem::path& file);
  // Adds one line, `from` being its file of origin (may be empty). A blank or comment line
  // adds nothing and succeeds; a glob that does not compile is the error.
  Expected<void, IgnoreError> add_line(const std::filesystem::path& from, std::string_view line);

  Gitignore build() const;

  // The user's global gitignore rooted at `root`: git's core.excludesFile from the user's
  // config (the file GIT_CONFIG_GLOBAL names when set, else $XDG_CONFIG_HOME/git/config or
  // ~/.config/git/config, then ~/.gitconfig; the last setting wins; a leading "~" is the home
  // directory), else $XDG_CONFIG_HOME/git/ignore,
  // else ~/.config/git/ignore. A missing file gives an empty set without error.
  static Gitignore build_global(const std::filesystem::path& root,
                                std::vector<IgnoreError>* errors = nullptr);
  // The file build_global reads, or none when no home directory is known.
  static std::optional<std::filesystem::path> global_excludes_path();

 private:
  Expected<void, IgnoreError> add_one(const std::filesystem::path& from, std::size_t line_number,
                                      std::string_view line);

  std::filesystem::path root_;
  std::vector<IgnoreRule> rules_;
  bool case_insensitive_ = false;
};

}  // namespace zorvid_core
