// dir_walk.h: the parallel directory walker underneath the walks of walker.h (and of anyone
// who needs every entry of a tree with the ignore rules applied). run_dir_walk's worker
// threads steal directories from each other, open each directory relative to its parent's
// descriptor, and apply excluded directory names, the hidden-file rule, the ignore files
// (".ignore", ".gitignore", the repository's exclude file, the global gitignore, ancestors of
// the root, extra files), an override set of globs, an entry filter, link following with loop
// detection, a depth limit and a file-system limit; a visitor per thread sees the entries that
// pass.
//
// A walk is self-contained: run_dir_walk starts its worker threads and joins them before it
// returns. Paths are bytes, as the file system gives them.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "discovery/gitignore_rules.h"

namespace zorvid_core {

// The --glob/--iglob globs as the walker takes them: gitignore-style globs rooted at the
// walk's root, where a plain glob selects paths and a glob with a leading "!" excludes them.
// Immutable once built; shared read-only by the walker threads.
class OverrideSet {
 public:
  struct OverrideGlob {
    std::string glob;
    bool case_insensitive = false;
  };

  // An empty set: matches nothing and selects everything.
  OverrideSet();
  ~OverrideSet();
  OverrideSet(const OverrideSet&);
  OverrideSet& operator=(const OverrideSet&);
  OverrideSet(OverrideSet&&) noexcept;
  OverrideSet& operator=(OverrideSet&&) noexcept;

  // Compiles `globs` in order; they are matched against paths relative to the walk's root.
  // The first glob that fails to compile is the error (InvalidInput), with the rule engine's
  // message.
  static Result<OverrideSet> build(const std::vector<OverrideGlob>& globs);

  // The last matching glob decides: Whitelist for a plain glob, Ignore for a "!" glob, None
  // when no glob matches. `path` is relative to the root (a path that merely begins with the
  // root's text is not stripped of it); "\" is not a separator here. Only the path itself
  // is tested, never its parents.
  RuleMatch matched(std::string_view path, bool is_dir) const;

  std::size_t size() const;
  std::size_t num_whitelists() const;
  bool empty() const { return size() == 0; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

enum class EntryKind : std::uint8_t { File, Dir, Symlink, Other };

// One entry handed to the entry filter and the visitor. Views are valid during the call only.
struct WalkEntry {
  std::string_view path;              // the root, then "/" and the path below it
  std::string_view rel;               // the path below the root; empty for the root itself
  std::string_view name;              // the last component (for the root: the root as given)
  std::size_t depth = 0;              // 0 for the root
  EntryKind kind = EntryKind::Other;  // the link's target when links are followed
  bool is_symlink = false;            // the entry itself is a symbolic link
  // Problems with this directory's ignore files; set on directory entries only.
  const std::vector<IgnoreError>* ignore_errors = nullptr;
  // A directory whose listing was read holds a ".git" entry (git_index.h's kGitEntryName): it
  // is the root of a repository, where the git rules of the directories above it stop.
  bool holds_git = false;
  // For a directory: its open descriptor, valid during the call.
  int own_fd = -1;
  // Where metadata() looks the entry up.
  int dir_fd = -1;
  const char* lookup_name = nullptr;
  bool follow = false;

  bool is_dir() const { return kind == EntryKind::Dir; }
  bool is_file() const { return kind == EntryKind::File; }
  // The entry's metadata (of the link's target when links are followed).
  Result<struct statx> metadata() const;
};

// An entry the walker could not handle: an unreadable directory, a link loop, a broken link
// that was to be followed, an entry whose type could not be read. An entry gone by the time the
// walk reaches it (removed since its directory was read, or a directory replaced by a file or a
// link meanwhile: entry_gone) is not in the tree: it is neither visited nor reported.
struct WalkFailure {
  std::string path;
  std::size_t depth = 0;
  int os_error = 0;     // 0 for a loop
  std::string message;  // "{path}: Permission denied (os error 13)", "File system loop ..."
  // For a loop: the directory on the link's path that it leads back to.
  std::string ancestor = {};
};

enum class WalkAction : std::uint8_t { Continue, Skip };

// One visitor per worker thread; it sees only the entries of its thread. Destroyed on its
// thread when the thread's work ends.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // Skip on a directory keeps it from being descended; it means nothing for other entries.
  virtual WalkAction visit(const WalkEntry& entry) = 0;
  virtual void failure(const WalkFailure& failure) = 0;
};

struct DirWalkConfig {
  bool hidden = false;      // walk dot-named entries
  bool dot_ignore = true;   // ".ignore" files
  bool git_ignore = true;   // ".gitignore" files
  bool git_exclude = true;  // the repository's info/exclude
  bool git_global = true;   // the user's global gitignore
  bool parents = true;      // ignore files in the root's ancestors
  bool require_git = true;  // git rules only inside a repository
  bool ignore_case_insensitive = false;
  bool follow_links = false;
  bool same_file_system = false;
  std::optional<std::size_t> max_depth;
  std::size_t threads = 1;
  std::shared_ptr<const OverrideSet> overrides;
  std::vector<std::string> extra_ignore_files;
  // Told about each extra ignore file that cannot be read or parsed; the walk goes on.
  std::function<void(const IgnoreError&)> on_extra_ignore_error;
  // Directories below the root (never the root itself) whose name is valid UTF-8 and equal to
  // one of these are left out as their parent is read: they are never opened, listed, visited
  // or reported, so one that cannot be read costs the walk nothing. A link to a directory that
  // is followed is judged by the link's own name.
  std::vector<std::string> exclude_dir_names;
  // Called for every entry below the root that the walker's own rules keep; false drops it
  // (a dropped directory is not descended). Called concurrently.
  std::function<bool(const WalkEntry&)> filter;
};

// Whether an error met looking up an entry the walk listed says that the entry is gone: its name
// no longer exists (ENOENT), or a directory on its way is no longer a directory (ENOTDIR).
inline bool entry_gone(int os_error) { return os_error == ENOENT || os_error == ENOTDIR; }

// Walks `root` with `config.threads` worker threads and returns when all have ended.
// `make_visitor` is called once on each worker thread. An exception on a worker (the visitor's,
// or an allocation failure) stops the walk and is rethrown here once every worker has ended.
void run_dir_walk(const std::string& root, const DirWalkConfig& config,
                  const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor);

// For tests only: the steps of a walk at which set_walk_hook_for_tests's hook runs.
enum class WalkStep : std::uint8_t {
  Opened,  // a directory is open and about to be read
  Read,    // a directory is read and its ignore files are about to be loaded
  Listed,  // an entry below the root, read from its directory, is about to be looked at
};

// For tests only: `hook` runs on the walking thread at each step of every walk, with the entry's
// path as walked, so that a test can change the tree at a known point of the walk; an empty
// function (the default) does nothing.
void set_walk_hook_for_tests(std::function<void(WalkStep, std::string_view path)> hook);

}  // namespace zorvid_core
