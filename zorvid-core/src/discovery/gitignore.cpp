#include "discovery/gitignore.h"

#include <algorithm>

#include "discovery/p4ignore.h"

namespace zorvid_core {

namespace fs = std::filesystem;

namespace {

// The path without leading "./" and trailing separators.
fs::path clean(const fs::path& p) {
  std::string s = p.string();
  while (s.size() >= 2 && s[0] == '.' && s[1] == '/') s.erase(0, 2);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

std::string trim_slashes(std::string s) {
  const std::size_t first = s.find_first_not_of('/');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of('/') - first + 1);
}

// The query form of a path: text with backslashes as "/", without leading "./" and "/".
std::string query_path(std::string_view path) {
  std::string p = path_text(path);
  std::size_t at = 0;
  while (p.size() - at >= 2 && p[at] == '.' && p[at + 1] == '/') at += 2;
  while (at < p.size() && p[at] == '/') ++at;
  return p.substr(at);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Gitignore rules_from(const fs::path& dir, const fs::path& file) {
  GitignoreBuilder builder(clean(dir));
  (void)builder.add(file);  // bad lines are dropped, the valid ones count
  return builder.build();
}

std::string joined(const std::string& prefix, const std::string& p) {
  return prefix.empty() ? p : prefix + "/" + p;
}

// Asks `rules` about `full` and, with `check_parents`, about each parent directory of it that
// is longer than `floor` bytes.
RuleMatch ask_down_to(const Gitignore& rules, std::string_view full, std::size_t floor, bool is_dir,
                      bool check_parents) {
  std::string_view q = full;
  RuleMatch m = rules.matched(q, is_dir);
  while (check_parents && m.is_none()) {
    const std::size_t slash = q.rfind('/');
    if (slash == std::string_view::npos || slash <= floor) break;
    q = q.substr(0, slash);
    m = rules.matched(q, true);
  }
  return m;
}

// Asks `rules`, rooted above the matcher's root, about the root-relative path `p` as the
// root's path `prefix` joined with it; with `check_parents`, also about each parent directory
// of `p` while it lies below the root. The root itself and the directories above it are never
// asked: a walk of the root reads what they hold whatever a rule says of them, so a rule such
// as "build/" excludes nothing from a root at ci/build.
RuleMatch ask_from_above(const Gitignore& rules, const std::string& prefix, std::string_view p,
                         bool is_dir, bool check_parents) {
  if (rules.empty() || p.empty()) return {};
  // The root's part of the path is `prefix`: a parent no longer than it is the root or above.
  return ask_down_to(rules, joined(prefix, std::string(p)), prefix.size(), is_dir, check_parents);
}

// Asks the rules of one file, rooted at a directory at or below the root, about `q`, the path
// relative to that directory.
RuleMatch ask_below(const Gitignore& rules, std::string_view q, bool is_dir, bool check_parents) {
  if (check_parents) return rules.matched_path_or_any_parents(q, is_dir);
  if (rules.empty()) return {};
  return rules.matched(q, is_dir);
}

// Where the git rules of a directory `level` bytes into the root-relative path stop on the way
// to the path: the first of its inner repositories (`cuts`) below that directory, if any.
std::optional<std::size_t> cut_below(const std::vector<std::size_t>& cuts, std::size_t level) {
  for (const std::size_t c : cuts) {
    if (c > level) return c;
  }
  return std::nullopt;
}

// The nested entry's part of the root-relative `p` (which its prefix leads): the rest after
// the prefix and its "/"; none when the entry does not apply to `p`.
std::optional<std::string_view> below_prefix(const std::string& prefix, std::string_view p) {
  if (prefix.empty()) return p;
  if (p.size() <= prefix.size() || p[prefix.size()] != '/' ||
      p.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return p.substr(prefix.size() + 1);
}

// Asks a git source rooted at the root-relative directory `prefix` (which leads `p`) about
// `p`. When an inner repository lies between them (`cuts`), the source is asked only with
// `check_parents`, and then about that repository's directory and its parents: its rules stop
// there, but may ignore the directory itself.
RuleMatch ask_git_source(const Gitignore& rules, const std::string& prefix, std::string_view p,
                         bool is_dir, bool check_parents, const std::vector<std::size_t>& cuts) {
  const std::size_t start = prefix.empty() ? 0 : prefix.size() + 1;
  const std::optional<std::size_t> cut = cut_below(cuts, prefix.size());
  if (!cut) return ask_below(rules, p.substr(start), is_dir, check_parents);
  if (!check_parents) return {};
  return rules.matched_path_or_any_parents(p.substr(start, *cut - start), true);
}

IgnoreDecision decided(const RuleMatch& m) {
  return m.is_ignore() ? IgnoreDecision::Ignored : IgnoreDecision::Whitelisted;
}

// The nested entries ordered deepest first: more "/" in the prefix, then the longer prefix.
template <typename Entry>
bool deeper_prefix(const Entry& a, const Entry& b) {
  const auto da = std::count(a.prefix.begin(), a.prefix.end(), '/');
  const auto db = std::count(b.prefix.begin(), b.prefix.end(), '/');
  if (da != db) return da > db;
  return a.prefix.size() > b.prefix.size();
}

}  // namespace

std::string to_string(IgnoreDecision d) {
  switch (d) {
    case IgnoreDecision::Whitelisted:
      return "whitelisted";
    case IgnoreDecision::Ignored:
      return "ignored";
    case IgnoreDecision::NoMatch:
      return "no match";
  }
  return "no match";
}

std::pair<std::optional<fs::path>, std::optional<fs::path>> ignore_files_in(const fs::path& dir) {
  std::pair<std::optional<fs::path>, std::optional<fs::path>> out;
  if (fs::path g = dir / ".gitignore"; is_regular(g)) out.first = std::move(g);
  if (fs::path i = dir / ".ignore"; is_regular(i)) out.second = std::move(i);
  return out;
}

RepoBoundaries::RepoBoundaries(std::vector<std::string> dirs) {
  for (std::string& d : dirs) d = trim_slashes(std::move(d));
  std::erase_if(dirs, [](const std::string& d) { return d.empty(); });
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  dirs_ = std::move(dirs);
}

bool RepoBoundaries::covers(std::string_view dir) const {
  if (dirs_.empty()) return false;
  if (std::binary_search(dirs_.begin(), dirs_.end(), dir, std::less<>())) return true;
  return !cuts_of(dir).empty();
}

std::vector<std::size_t> RepoBoundaries::cuts_of(std::string_view path) const {
  std::vector<std::size_t> cuts;
  if (dirs_.empty()) return cuts;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (std::binary_search(dirs_.begin(), dirs_.end(), path.substr(0, slash), std::less<>())) {
      cuts.push_back(slash);
    }
  }
  return cuts;
}

std::vector<std::pair<fs::path, IgnoreKind>> ancestor_ignore_paths(const fs::path& root,
                                                                   bool no_require_git) {
  std::vector<std::pair<fs::path, IgnoreKind>> out;
  const fs::path start = clean(root);
  const auto repo = git_repo_root(start);
  fs::path d = start;
  for (;;) {
    fs::path parent = d.parent_path();
    if (parent.empty() || parent == d) break;
    d = std::move(parent);
    if (fs::path f = d / ".ignore"; is_regular(f))
      out.emplace_back(std::move(f), IgnoreKind::DotIgnore);
    // A repository's ".gitignore" files stop at its root, as they stop at a nested one.
    const bool git_counts = repo ? strip_base(d, *repo).has_value() : no_require_git;
    if (fs::path f = d / ".gitignore"; git_counts && is_regular(f)) {
      out.emplace_back(std::move(f), IgnoreKind::DotGitignore);
    }
  }
  return out;
}

std::optional<IgnoreMatcher> IgnoreMatcher::with_all_sources(
    Gitignore root_rules, bool defer_root, std::vector<NestedIgnore> nested,
    std::vector<AncestorIgnore> ancestors, std::optional<RepoExclude> exclude, Gitignore global,
    std::shared_ptr<CaseInsensitiveIgnore> layer, RepoLayout repos) {
  std::erase_if(nested, [](const NestedIgnore& n) { return n.rules.empty(); });
  for (NestedIgnore& n : nested) n.prefix = trim_slashes(std::move(n.prefix));
  // Deepest directory first, so the innermost ignore file is asked before the outer ones.
  std::stable_sort(nested.begin(), nested.end(), [](const NestedIgnore& a, const NestedIgnore& b) {
    if (deeper_prefix(a, b)) return true;
    if (deeper_prefix(b, a)) return false;
    return a.kind < b.kind;
  });
  std::erase_if(ancestors, [](const AncestorIgnore& a) { return a.rules.empty(); });
  if (exclude && exclude->rules.empty()) exclude.reset();
  std::erase_if(repos.excludes, [](const InnerExclude& e) { return e.rules.empty(); });
  for (InnerExclude& e : repos.excludes) e.prefix = trim_slashes(std::move(e.prefix));
  std::stable_sort(repos.excludes.begin(), repos.excludes.end(), deeper_prefix<InnerExclude>);
  if (root_rules.empty() && nested.empty() && ancestors.empty() && global.empty() && !layer &&
      !exclude && repos.excludes.empty()) {
    return std::nullopt;
  }
  IgnoreMatcher m;
  m.root_path_ = root_rules.root();
  m.root_rules_ = std::move(root_rules);
  m.nested_ = std::move(nested);
  m.ancestors_ = std::move(ancestors);
  m.global_ = std::move(global);
  m.exclude_ = std::move(exclude);
  m.layer_ = std::move(layer);
  m.repos_ = std::move(repos);
  m.defer_root_ = defer_root;
  return m;
}

RuleMatch IgnoreMatcher::nested_match(IgnoreKind kind, std::string_view p, bool is_dir,
                                      bool check_parents,
                                      const std::vector<std::size_t>& cuts) const {
  for (const NestedIgnore& n : nested_) {
    if (n.kind != kind) continue;
    const std::optional<std::string_view> q = below_prefix(n.prefix, p);
    if (!q) continue;
    const RuleMatch m = kind == IgnoreKind::DotGitignore && !cuts.empty()
                            ? ask_git_source(n.rules, n.prefix, p, is_dir, check_parents, cuts)
                            : ask_below(n.rules, *q, is_dir, check_parents);
    if (!m.is_none()) return m;
  }
  return {};
}

RuleMatch IgnoreMatcher::ancestor_match(IgnoreKind kind, std::string_view p, bool is_dir,
                                        bool check_parents,
                                        const std::vector<std::size_t>& cuts) const {
  for (const AncestorIgnore& a : ancestors_) {
    if (a.kind != kind) continue;
    RuleMatch m;
    if (kind == IgnoreKind::DotIgnore || cuts.empty()) {
      m = ask_from_above(a.rules, a.prefix, p, is_dir, check_parents);
    } else if (check_parents) {
      // The rules of a repository around the root reach the outermost inner one's directory.
      m = ask_from_above(a.rules, a.prefix, p.substr(0, cuts.front()), true, true);
    }
    if (!m.is_none()) return m;
  }
  return {};
}

RuleMatch IgnoreMatcher::exclude_match(std::string_view p, bool is_dir, bool check_parents,
                                       const std::vector<std::size_t>& cuts) const {
  for (const InnerExclude& e : repos_.excludes) {
    if (!below_prefix(e.prefix, p)) continue;
    if (const RuleMatch m = ask_git_source(e.rules, e.prefix, p, is_dir, check_parents, cuts);
        !m.is_none()) {
      return m;
    }
  }
  if (!exclude_) return {};
  const RepoExclude& around = *exclude_;
  if (cuts.empty()) return ask_from_above(around.rules, around.prefix, p, is_dir, check_parents);
  if (!check_parents) return {};
  // Like the ".gitignore" files above the root, it reaches the outermost inner repository's
  // directory.
  return ask_from_above(around.rules, around.prefix, p.substr(0, cuts.front()), true, true);
}

RuleMatch IgnoreMatcher::global_match(std::string_view path, std::string_view p, bool is_dir,
                                      bool check_parents,
                                      const std::vector<std::size_t>& cuts) const {
  if (repos_.git_outside) return ask_below(global_, path, is_dir, check_parents);
  // Outside every repository there are no git rules: only paths below the outermost inner
  // repository's directory are asked.
  if (cuts.empty() || global_.empty()) return {};
  return ask_down_to(global_, p, cuts.front(), is_dir, check_parents);
}

IgnoreDecision IgnoreMatcher::standard_decision(std::string_view path, bool is_dir,
                                                bool check_parents) const {
  const std::string p = query_path(path);
  // The tests of empty lists spare a tree of one repository (the common case, and the
  // server's question for every change) the calls.
  std::vector<std::size_t> cuts;
  if (!repos_.inner.empty()) cuts = repos_.inner.cuts_of(p);
  for (const IgnoreKind kind : {IgnoreKind::DotIgnore, IgnoreKind::DotGitignore}) {
    if (const RuleMatch m = nested_match(kind, p, is_dir, check_parents, cuts); !m.is_none()) {
      return decided(m);
    }
    if (ancestors_.empty()) continue;
    if (const RuleMatch m = ancestor_match(kind, p, is_dir, check_parents, cuts); !m.is_none()) {
      return decided(m);
    }
  }
  if (!defer_root_) {
    if (const RuleMatch m = ask_below(root_rules_, path, is_dir, check_parents); !m.is_none()) {
      return decided(m);
    }
  }
  if (exclude_ || !repos_.excludes.empty()) {
    if (const RuleMatch m = exclude_match(p, is_dir, check_parents, cuts); !m.is_none()) {
      return decided(m);
    }
  }
  if (const RuleMatch m = global_match(path, p, is_dir, check_parents, cuts); !m.is_none()) {
    return decided(m);
  }
  return IgnoreDecision::NoMatch;
}

bool IgnoreMatcher::is_ignored(std::string_view path, bool is_dir) const {
  if (standard_decision(path, is_dir, true) == IgnoreDecision::Ignored) return true;
  if (defer_root_ && root_rules_.matched_path_or_any_parents(path, is_dir).is_ignore()) {
    return true;
  }
  if (layer_) return layer_->excludes(root_path_ / query_path(path), is_dir);
  return false;
}

LayerFingerprint IgnoreMatcher::tracked_membership_fingerprint() const {
  if (!layer_) return {};
  return {true, layer_->snapshot_fingerprint()};
}

LayerFingerprint IgnoreMatcher::current_tracked_membership_fingerprint() const {
  if (!layer_) return {};
  return {true, layer_->current_fingerprint()};
}

namespace {

// The text of `dir` relative to the root ("/"-separated, "/" trimmed), or none outside it.
std::optional<std::string> root_relative(const fs::path& dir, const fs::path& root) {
  const auto rel = strip_base(dir, root);
  if (!rel) return std::nullopt;
  return trim_slashes(path_text(rel->native()));
}

// The repositories a walk met strictly inside the root, with their exclude files.
RepoLayout inner_repos_of(const fs::path& root, const std::vector<fs::path>& repo_roots) {
  RepoLayout layout;
  std::vector<std::string> dirs;
  for (const fs::path& walked : repo_roots) {
    const fs::path dir = clean(walked);
    auto rel = root_relative(dir, root);
    if (!rel || rel->empty()) continue;
    if (const auto file = work_tree_exclude_path(dir)) {
      layout.excludes.push_back({*rel, rules_from(dir, *file)});
    }
    dirs.push_back(std::move(*rel));
  }
  layout.inner = RepoBoundaries(std::move(dirs));
  return layout;
}

}  // namespace

std::optional<IgnoreMatcher> matcher_from_ignore_paths_with_options_and_ignorecase(
    const fs::path& root_in, const std::vector<fs::path>& gitignore_files,
    const std::vector<fs::path>& dot_ignore_files, const std::vector<fs::path>& repo_roots,
    bool no_require_git, std::shared_ptr<CaseInsensitiveIgnore> layer) {
  const fs::path root = clean(root_in);
  const auto repo = git_repo_root(root);
  RepoLayout repos = inner_repos_of(root, repo_roots);
  repos.git_outside = repo.has_value() || no_require_git;

  GitignoreBuilder root_builder(root);
  (void)add_p4ignore_rules(root_builder, root);

  std::vector<NestedIgnore> nested;
  auto add_nested = [&](const fs::path& file, IgnoreKind kind) {
    if (!is_regular(file)) return;
    fs::path dir = clean(file.parent_path());
    if (file.parent_path().empty()) dir = root;
    auto prefix = root_relative(dir, root);
    if (!prefix) return;  // not under the root
    // Git's rules need a repository: outside every one, a ".gitignore" is no rule at all.
    if (kind == IgnoreKind::DotGitignore && !repos.git_outside && !repos.inner.covers(*prefix)) {
      return;
    }
    nested.push_back({std::move(*prefix), kind, rules_from(dir, file)});
  };
  for (const fs::path& f : gitignore_files) add_nested(f, IgnoreKind::DotGitignore);
  for (const fs::path& f : dot_ignore_files) add_nested(f, IgnoreKind::DotIgnore);

  std::vector<AncestorIgnore> ancestors;
  for (const auto& [file, kind] : ancestor_ignore_paths(root, no_require_git)) {
    const fs::path dir = file.parent_path();
    if (dir.empty()) continue;
    const auto rel = strip_base(root, dir);
    ancestors.push_back(
        {path_text(rel ? rel->native() : root.native()), kind, rules_from(dir, file)});
  }

  std::optional<RepoExclude> exclude;
  if (repo) {
    if (const auto file = repo_exclude_path(root)) {
      if (const auto rel = strip_base(root, *repo)) {
        exclude = RepoExclude{path_text(rel->native()), rules_from(*repo, *file)};
      }
    }
  }

  const bool any_git_rules = repos.git_outside || !repos.inner.empty();
  Gitignore global =
      any_git_rules ? GitignoreBuilder::build_global(root) : GitignoreBuilder(root).build();
  return IgnoreMatcher::with_all_sources(root_builder.build(), true, std::move(nested),
                                         std::move(ancestors), std::move(exclude),
                                         std::move(global), std::move(layer), std::move(repos));
}

}  // namespace zorvid_core
