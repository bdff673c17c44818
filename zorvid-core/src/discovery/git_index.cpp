// git_index.cpp: git directory discovery, config booleans, the index reader and the layer.
//
// The index reader walks the entries with explicit bounds checks before every read; any
// shortfall makes the whole index unreadable (none), never a partial or out-of-bounds read.
// Version 4 entries store a path as "drop the last N bytes of the previous path, then append
// this suffix"; N uses git's variable-length encoding, where each continuation byte adds one
// before shifting so that every value has exactly one encoding.
#include "discovery/git_index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/mapped_file.h"
#include "text/encoding.h"

namespace zorvid_core {

namespace fs = std::filesystem;

namespace {

// The path without leading "./" and trailing separators.
fs::path without_dot_slash(const fs::path& p) {
  // "./src/" becomes "src", while a lone "/" is kept. The trailing separator has to go because
  // parent_path() of "a/b/" is "a/b", which would make an upward walk visit the same directory
  // twice.
  std::string s = p.string();
  while (s.size() >= 2 && s[0] == '.' && s[1] == '/') s.erase(0, 2);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// A file of the git directory read whole; false when it is missing, not a regular file (a
// FIFO planted there is not waited on) or unreadable.
bool read_text(const fs::path& file, std::string& out) {
  // Reads at most kMaxWholeFileSize bytes; on failure `out` keeps its old content.
  auto bytes = read_whole_file(file, kMaxWholeFileSize, FinalLink::Follow);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

// A fixed ASCII set that does not depend on the locale and, unlike std::isspace, is well defined
// for negative char values.
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's buffer, so that buffer must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only; bytes of multi-byte UTF-8 characters pass through unchanged.
constexpr char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as an int
// would reach the sign bit. Reading bytewise also removes any alignment requirement. The caller
// must have checked that four bytes are there.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

// Uses symlink_status, so a link counts by its own presence even if its target is gone, and the
// entry may be a directory or a file. A missing entry also sets the error code.
bool holds_git_entry(const fs::path& dir) {
  std::error_code ec;
  (void)fs::symlink_status(dir / kGitEntryName, ec);
  return !ec;
}

std::optional<fs::path> git_repo_root(const fs::path& path) {
  fs::path d = without_dot_slash(path);
  for (;;) {
    if (holds_git_entry(d)) return d;
    fs::path parent = d.parent_path();
    // An empty parent ends the walk for a relative path, and a parent equal to the path itself
    // ends it at "/".
    if (parent.empty() || parent == d) return std::nullopt;
    d = std::move(parent);
  }
}

bool in_git_repo(const fs::path& path) { return git_repo_root(path).has_value(); }

std::optional<fs::path> repo_exclude_path(const fs::path& root) {
  const auto repo = git_repo_root(root);
  if (!repo) return std::nullopt;
  return work_tree_exclude_path(*repo);
}

// Looks in the common git directory, so linked work trees share one exclude file. A missing or
// non-regular file gives none.
std::optional<fs::path> work_tree_exclude_path(const fs::path& work_tree) {
  const auto git = git_dir(work_tree);
  if (!git) return std::nullopt;
  fs::path candidate = common_git_dir(*git) / "info" / "exclude";
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

// Handles both forms of ".git": a directory is returned as it is, and a file is read for "gitdir:
// <path>". The path it names is not checked for existence; callers find out when they open
// something inside it.
std::optional<fs::path> git_dir(const fs::path& work_tree) {
  const fs::path p = work_tree / ".git";
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  if (fs::is_directory(st)) return p;
  std::string text;
  if (!read_text(p, text)) return std::nullopt;
  if (text.size() < 7 || text.compare(0, 7, "gitdir:") != 0) return std::nullopt;
  const std::string_view rest = trim(std::string_view(text).substr(7));
  if (rest.empty()) return std::nullopt;
  const fs::path target{std::string(rest)};
  if (target.is_absolute()) return target;
  // A relative target counts from the work tree holding the ".git" file, not from the process's
  // current directory.
  return work_tree / target;
}

// A linked work tree's git directory has a "commondir" file naming the shared one; without it the
// directory is its own common directory. A relative value counts from `git_dir`: "../.." in
// ".git/worktrees/x" leads back to ".git".
fs::path common_git_dir(const fs::path& git_dir) {
  std::string text;
  if (!read_text(git_dir / "commondir", text)) return git_dir;
  const std::string_view rest = trim(text);
  if (rest.empty()) return git_dir;
  const fs::path target{std::string(rest)};
  if (target.is_absolute()) return target;
  return git_dir / target;
}

// Scans every line and lets the last assignment win. None means that the key was not set, or that
// its last value is not a recognised boolean. Section and key compare without regard to ASCII
// case.
std::optional<bool> config_bool(std::string_view text, std::string_view section,
                                std::string_view key) {
  std::optional<bool> result;
  bool in_section = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Without a newline `nl` is npos, so substr takes the whole remaining text, and the next line
    // then empties `text` to end the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[' && line.size() > 1 && line.back() == ']') {
      const std::string_view header = trim(line.substr(1, line.size() - 2));
      // The whole header text is compared, so a header with a subsection, such as [core "x"], does
      // not open section "core".
      in_section = iequals(header, section);
      continue;
    }
    if (!in_section) continue;
    const std::size_t eq = line.find('=');
    if (!iequals(trim(line.substr(0, eq)), key)) continue;
    // A bare key with no "=" means true, whereas "key =" with nothing after it means false.
    if (eq == std::string_view::npos) {
      result = true;
      continue;
    }
    const std::string_view value = trim(line.substr(eq + 1));
    if (value.empty()) {
      result = false;
      continue;
    }
    if (iequals(value, "1") || iequals(value, "on") || iequals(value, "yes") ||
        iequals(value, "true")) {
      result = true;
    } else if (iequals(value, "0") || iequals(value, "no") || iequals(value, "off") ||
               iequals(value, "false")) {
      result = false;
    } else {
      // An unrecognised value also discards an earlier valid one: "true" followed by "maybe" ends
      // as none.
      result.reset();
    }
  }
  return result;
}

bool ignores_case(const fs::path& repo_root) {
  const auto git = git_dir(repo_root);
  if (!git) return false;
  std::string config;
  // The main config is read from the common directory, shared by all linked work trees.
  if (!read_text(common_git_dir(*git) / "config", config)) return false;
  std::optional<bool> value = config_bool(config, "core", "ignorecase");
  // An unset option compares unequal to true, so the per-work-tree file is consulted only when the
  // extension is switched on.
  if (config_bool(config, "extensions", "worktreeConfig") == true) {
    std::string worktree;
    // Read from the work tree's own git directory, not the common one. It overrides the shared
    // value only where it yields a boolean itself.
    if (read_text(*git / "config.worktree", worktree)) {
      if (auto v = config_bool(worktree, "core", "ignorecase")) value = v;
    }
  }
  return value.value_or(false);
}

// The key form shared by stored paths and lookups; both sides must pass through it or they will
// not meet. "\Src\Main.C/" becomes "src/main.c", and a path of slashes alone becomes empty.
// Doubled slashes inside the path are kept.
std::string normalise(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) out += c == '\\' ? '/' : lower(c);
  const std::size_t first = out.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('/');
  return out.substr(first, last - first + 1);
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    // The cast stops sign extension, which for bytes of 0x80 and above would flip the upper bits
    // of the hash. The multiplication wraps modulo 2^64 by design.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool TrackedFiles::contains(std::string_view path) const {
  return paths_.count(normalise(path)) != 0;
}

bool TrackedFiles::contains_any_under(std::string_view dir) const {
  const std::string d = normalise(dir);
  // The empty directory is the repository root, which holds every tracked path.
  if (d.empty()) return !paths_.empty();
  for (const std::string& p : paths_) {
    // The size test must come first, as it keeps p[d.size()] in range. For "src", "src/a.c"
    // counts, but "srcs/a.c" and a file named "src" do not.
    if (p.size() > d.size() && p[d.size()] == '/' && p.compare(0, d.size(), d) == 0) return true;
  }
  return false;
}

// Count, xor and wrapping sum do not depend on iteration order, so equal memberships give equal
// fingerprints. The sum tells apart sets whose hashes cancel out under xor. `selection` receives
// paths in normalised form.
TrackedMembershipFingerprint TrackedFiles::fingerprint_matching(
    const std::function<bool(std::string_view)>& selection) const {
  TrackedMembershipFingerprint f;
  for (const std::string& p : paths_) {
    if (!selection(p)) continue;
    const std::uint64_t h = fnv1a64(p);
    ++f.count;
    f.xor_hash ^= h;
    f.sum_hash += h;
  }
  return f;
}

TrackedMembershipFingerprint TrackedFiles::fingerprint() const {
  return fingerprint_matching([](std::string_view) { return true; });
}

std::optional<TrackedFiles> parse_git_index(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  const std::uint8_t* data = bytes.data();
  if (size < 12 || std::memcmp(data, "DIRC", 4) != 0) return std::nullopt;
  const std::uint32_t version = be32(data + 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = be32(data + 8);
  constexpr std::size_t kFixed = 62;  // times, device, inode, mode, ids, size, object id, flags
  constexpr std::size_t kFlagsAt = 60;
  TrackedFiles files;
  std::string previous;  // version 4: the path the next entry's prefix is taken from
  std::size_t off = 12;
  std::vector<std::string> paths;
  // The count comes from the file, so the reservation is also capped by what the bytes could hold.
  // An entry takes more than 63 bytes, so 642 bytes reserve at most 10 slots whatever the count
  // claims.
  paths.reserve(std::min<std::size_t>(count, (size - 12) / 63));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t start = off;
    // Padding may have carried the offset past the end of a truncated file.
    if (off > size || size - off < kFixed) return std::nullopt;
    const std::uint16_t flags = be16(data + off + kFlagsAt);
    off += kFixed;
    // This flag bit announces two more flag bytes before the path; it has that meaning from
    // version 3 on.
    if (version >= 3 && (flags & 0x4000) != 0) {
      if (size - off < 2) return std::nullopt;
      off += 2;
    }
    std::string path;
    if (version == 4) {
      if (off >= size) return std::nullopt;
      std::uint8_t c = data[off++];
      std::uint64_t drop = c & 0x7f;
      while ((c & 0x80) != 0) {
        // Example: the bytes 0x80 0x00 start with 0, add one, shift to 128 and add 0, giving 128.
        // One byte covers 0 to 127, so two-byte values begin exactly where those end.
        ++drop;
        if (drop == 0 || (drop >> 57) != 0) return std::nullopt;  // would overflow
        if (off >= size) return std::nullopt;
        c = data[off++];
        drop = (drop << 7) + (c & 0x7f);
      }
      // Keeps the subtraction below from wrapping. For the first entry the previous path is empty,
      // so only 0 is valid.
      if (drop > previous.size()) return std::nullopt;
      const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data + off, 0, size - off));
      if (nul == nullptr) return std::nullopt;
      const auto suffix_len = static_cast<std::size_t>(nul - (data + off));
      // With "src/a.c" before it, a drop of 3 and the suffix "b.h" give "src/b.h".
      path.assign(previous, 0, previous.size() - static_cast<std::size_t>(drop));
      path.append(reinterpret_cast<const char*>(data + off), suffix_len);
      off += suffix_len + 1;
      // Has to happen before the UTF-8 test below: a path that is skipped there is still the base
      // for the next entry.
      previous = path;
    } else {
      const std::size_t len = flags & 0x0fff;
      std::size_t end = 0;
      // The 12-bit length field is full, so the path has 4095 bytes or more and its end is found
      // by searching for the NUL.
      if (len == 0x0fff) {
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data + off, 0, size - off));
        if (nul == nullptr) return std::nullopt;
        end = static_cast<std::size_t>(nul - data);
      } else {
        // Needs len + 1 bytes, as the terminating NUL must be present too.
        if (size - off <= len || data[off + len] != 0) return std::nullopt;
        end = off + len;
      }
      // The padding always includes the NUL: 62 fixed bytes with a 7-byte path make 69 and round
      // to 72, while a 10-byte path makes exactly 72 and moves on to 80.
      path.assign(reinterpret_cast<const char*>(data + off), end - off);
      // Padding: the entry's length is the next multiple of 8 above its length to the path's end.
      off = start + ((end - start) / 8 + 1) * 8;
    }
    // A path that is not UTF-8 is left out without failing the rest of the index.
    if (is_valid_utf8(path)) paths.push_back(std::move(path));
  }
  for (std::string& p : paths) files.insert_normalised(normalise(p));
  return files;
}

std::optional<TrackedFiles> load_tracked(const fs::path& repo_root) {
  const auto git = git_dir(repo_root);
  if (!git) return std::nullopt;
  std::string bytes;
  // The index belongs to the single work tree, so it is read from its own git directory and not
  // from the common one.
  if (!read_text(*git / "index", bytes)) return std::nullopt;
  return parse_git_index(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TrackedSnapshot TrackedSnapshot::load(const fs::path& repo_root) {
  TrackedSnapshot s;
  s.files = load_tracked(repo_root);
  if (s.files) s.fingerprint = s.files->fingerprint();
  return s;
}

std::shared_ptr<CaseInsensitiveIgnore> CaseInsensitiveIgnore::build(const fs::path& root,
                                                                    bool use_gitignore,
                                                                    bool use_exclude, bool parents,
                                                                    bool frozen) {
  // Each null return here means that the layer would have nothing to add: no rule source enabled,
  // no repository, or a repository that respects case.
  if (!use_gitignore && !use_exclude) return nullptr;
  const auto repo = git_repo_root(root);
  if (!repo) return nullptr;
  if (!ignores_case(*repo)) return nullptr;
  // The rules come from the repository's top directory; when parent rules are off, they apply only
  // if the search root is that directory.
  if (!parents && root.lexically_normal() != repo->lexically_normal()) return nullptr;
  GitignoreBuilder builder(*repo);
  builder.case_insensitive(true);
  std::error_code ec;
  if (use_gitignore && fs::is_regular_file(*repo / ".gitignore", ec)) {
    (void)builder.add(*repo / ".gitignore");
  }
  if (use_exclude) {
    if (auto exclude = repo_exclude_path(root)) (void)builder.add(*exclude);
  }
  Gitignore rules = builder.build();
  if (rules.empty()) return nullptr;
  auto layer = std::make_shared<CaseInsensitiveIgnore>();
  layer->rules_ = std::move(rules);
  layer->repo_root_ = *repo;
  if (auto below = strip_base(root, *repo)) layer->root_in_repo_ = path_text(below->native());
  // Loads the index now, so later changes to it cannot affect this layer; otherwise it is loaded
  // on first use.
  if (frozen) (void)layer->snapshot();
  return layer;
}

const TrackedSnapshot& CaseInsensitiveIgnore::snapshot() const {
  // Concurrent first callers wait for one load and then share the result. The snapshot is not
  // refreshed afterwards; current_fingerprint() is what notices a changed index.
  std::call_once(snapshot_once_, [this] { snapshot_ = TrackedSnapshot::load(repo_root_); });
  return snapshot_;
}

bool CaseInsensitiveIgnore::rule_ignores_below_root(std::string_view rel, bool is_dir) const {
  // The root and the directories above it: the root's text or a leading part of it.
  const auto at_or_above_root = [this](std::string_view dir) {
    return root_in_repo_.starts_with(dir) &&
           (root_in_repo_.size() == dir.size() || root_in_repo_[dir.size()] == '/');
  };
  // The search root was asked for explicitly, so no rule may ignore it or a directory above it.
  // With root "src", "src" is covered but "s" is not, since the next character is not "/".
  if (!root_in_repo_.empty() && at_or_above_root(rel)) return false;
  RuleMatch m = rules_.matched(rel, is_dir);
  // Climbs until some rule matches, so the nearest one decides, and a match that is not an ignore
  // ends the walk with false. With root "src", "src/gen/x.o" is tried, then "src/gen" as a
  // directory, and the walk stops at "src".
  while (m.is_none()) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) break;
    rel = rel.substr(0, slash);
    if (at_or_above_root(rel)) break;
    m = rules_.matched(rel, true);
  }
  return m.is_ignore();
}

bool CaseInsensitiveIgnore::excludes(const fs::path& path, bool is_dir) const {
  const auto rel = strip_base(path, repo_root_);
  if (!rel) return false;
  const std::string text = path_text(rel->native());
  // The rules are tested first, so the index is not loaded until a path actually matches one.
  if (!rule_ignores_below_root(text, is_dir)) return false;
  const TrackedSnapshot& s = snapshot();
  // Without a readable index tracked files cannot be told from untracked ones, so nothing is
  // excluded.
  if (!s.files) return false;
  // Tracked content overrides the rule: a file is kept if it is tracked, and a directory if
  // anything below it is.
  return is_dir ? !s.files->contains_any_under(text) : !s.files->contains(text);
}

std::optional<TrackedMembershipFingerprint> CaseInsensitiveIgnore::snapshot_fingerprint() const {
  return snapshot().fingerprint;
}

std::optional<CaseInsensitiveIgnore::FileIdentity> CaseInsensitiveIgnore::index_identity(
    const fs::path& repo_root) {
  const auto git = git_dir(repo_root);
  if (!git) return std::nullopt;
  const fs::path index = *git / "index";
  struct statx stx {};
  if (::statx(AT_FDCWD, index.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &stx) != 0) {
    return std::nullopt;
  }
  // Without a modification time a rewritten index could pass for the old one, so no identity is
  // given.
  if ((stx.stx_mask & STATX_MTIME) == 0) return std::nullopt;
  FileIdentity id;
  id.size = stx.stx_size;
  id.device = (std::uint64_t{stx.stx_dev_major} << 32) | stx.stx_dev_minor;
  id.inode = stx.stx_ino;
  id.mtime_sec = stx.stx_mtime.tv_sec;
  id.mtime_nsec = stx.stx_mtime.tv_nsec;
  // Not every file system reports a birth time; `birth` then stays unset.
  if ((stx.stx_mask & STATX_BTIME) != 0) {
    id.birth =
        std::make_pair(std::int64_t{stx.stx_btime.tv_sec}, std::int64_t{stx.stx_btime.tv_nsec});
  }
  return id;
}

std::optional<TrackedMembershipFingerprint> CaseInsensitiveIgnore::current_fingerprint() const {
  // Taken before the index is loaded. If the file changes in between, the cache holds the older
  // identity, so the next call sees a mismatch and loads again.
  const std::optional<FileIdentity> id = index_identity(repo_root_);
  {
    // Cache hits share the lock. The block releases it before the exclusive lock below is taken,
    // because a shared_mutex cannot be upgraded and would deadlock.
    std::shared_lock lock(cache_mutex_);
    if (cache_ && cache_->identity == id) return cache_->fingerprint;
  }
  std::unique_lock lock(cache_mutex_);
  // Checked again, as another thread may have filled the cache between the two locks.
  if (cache_ && cache_->identity == id) return cache_->fingerprint;
  CacheEntry entry;
  entry.identity = id;
  // A failed load is cached as well, with no fingerprint, and is not retried until the identity
  // changes.
  if (auto files = load_tracked(repo_root_)) entry.fingerprint = files->fingerprint();
  cache_ = entry;
  return entry.fingerprint;
}

}  // namespace zorvid_core
