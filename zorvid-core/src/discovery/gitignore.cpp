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

// Asks `rules`, rooted above the matcher's root, about the root-relative path `p` as the
// root's path `prefix` joined with it; with `check_parents`, also about each parent directory
// of `p` while it lies below the root. The root itself and the directories above it are never
// asked: a walk of the root reads what they hold whatever a rule says of them, so a rule such
// as "build/" excludes nothing from a root at ci/build.
RuleMatch ask_from_above(const Gitignore& rules, const std::string& prefix, std::string_view p,
                         bool is_dir, bool check_parents) {
  if (rules.empty() || p.empty()) return {};
  const std::string full = joined(prefix, std::string(p));
  // The length of the root's part of `full`: a parent no longer than it is the root or above.
  const std::size_t floor = prefix.size();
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
    const bool git_counts = no_require_git || (repo && strip_base(d, *repo).has_value());
    if (fs::path f = d / ".gitignore"; git_counts && is_regular(f)) {
      out.emplace_back(std::move(f), IgnoreKind::DotGitignore);
    }
  }
  return out;
}

std::optional<IgnoreMatcher> IgnoreMatcher::with_all_sources(
    Gitignore root_rules, bool defer_root, std::vector<NestedIgnore> nested,
    std::vector<AncestorIgnore> ancestors, std::optional<RepoExclude> exclude, Gitignore global,
    std::shared_ptr<CaseInsensitiveIgnore> layer) {
  std::erase_if(nested, [](const NestedIgnore& n) { return n.rules.empty(); });
  for (NestedIgnore& n : nested) n.prefix = trim_slashes(std::move(n.prefix));
  // Deepest directory first, so the innermost ignore file is asked before the outer ones.
  std::stable_sort(nested.begin(), nested.end(), [](const NestedIgnore& a, const NestedIgnore& b) {
    const auto da = std::count(a.prefix.begin(), a.prefix.end(), '/');
    const auto db = std::count(b.prefix.begin(), b.prefix.end(), '/');
    if (da != db) return da > db;
    if (a.prefix.size() != b.prefix.size()) return a.prefix.size() > b.prefix.size();
    return a.kind < b.kind;
  });
  std::erase_if(ancestors, [](const AncestorIgnore& a) { return a.rules.empty(); });
  if (exclude && exclude->rules.empty()) exclude.reset();
  if (root_rules.empty() && nested.empty() && ancestors.empty() && global.empty() && !layer &&
      !exclude) {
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
  m.defer_root_ = defer_root;
  return m;
}

IgnoreDecision IgnoreMatcher::standard_decision(std::string_view path, bool is_dir,
                                                bool check_parents) const {
  const std::string p = query_path(path);
  auto ask = [&](const Gitignore& rules, std::string_view q) {
    if (check_parents) return rules.matched_path_or_any_parents(q, is_dir);
    if (rules.empty()) return RuleMatch{};
    return rules.matched(q, is_dir);
  };
  auto decided = [](const RuleMatch& m) {
    return m.is_ignore() ? IgnoreDecision::Ignored : IgnoreDecision::Whitelisted;
  };
  for (const IgnoreKind kind : {IgnoreKind::DotIgnore, IgnoreKind::DotGitignore}) {
    for (const NestedIgnore& n : nested_) {
      if (n.kind != kind) continue;
      std::string_view q = p;
      if (!n.prefix.empty()) {
        if (p.size() <= n.prefix.size() || p[n.prefix.size()] != '/' ||
            p.compare(0, n.prefix.size(), n.prefix) != 0) {
          continue;
        }
        q.remove_prefix(n.prefix.size() + 1);
      }
      if (const RuleMatch m = ask(n.rules, q); !m.is_none()) return decided(m);
    }
    for (const AncestorIgnore& a : ancestors_) {
      if (a.kind != kind) continue;
      if (const RuleMatch m = ask_from_above(a.rules, a.prefix, p, is_dir, check_parents);
          !m.is_none()) {
        return decided(m);
      }
    }
  }
  if (!defer_root_) {
    if (const RuleMatch m = ask(root_rules_, path); !m.is_none()) return decided(m);
  }
  if (exclude_) {
    if (const RuleMatch m =
            ask_from_above(exclude_->rules, exclude_->prefix, p, is_dir, check_parents);
        !m.is_none()) {
      return decided(m);
    }
  }
  if (const RuleMatch m = ask(global_, path); !m.is_none()) return decided(m);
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

std::optional<IgnoreMatcher> matcher_from_ignore_paths_with_options_and_ignorecase(
    const fs::path& root_in, const std::vector<fs::path>& gitignore_files,
    const std::vector<fs::path>& dot_ignore_files, bool no_require_git,
    std::shared_ptr<CaseInsensitiveIgnore> layer) {
  const fs::path root = clean(root_in);
  const auto repo = git_repo_root(root);
  const bool git_rules = repo.has_value() || no_require_git;

  GitignoreBuilder root_builder(root);
  (void)add_p4ignore_rules(root_builder, root);

  std::vector<NestedIgnore> nested;
  auto add_nested = [&](const fs::path& file, IgnoreKind kind) {
    if (!is_regular(file)) return;
    fs::path dir = clean(file.parent_path());
    if (file.parent_path().empty()) dir = root;
    const auto rel = strip_base(dir, root);
    if (!rel) return;  // not under the root
    nested.push_back({trim_slashes(path_text(rel->native())), kind, rules_from(dir, file)});
  };
  if (git_rules) {
    for (const fs::path& f : gitignore_files) add_nested(f, IgnoreKind::DotGitignore);
  }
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

  Gitignore global =
      git_rules ? GitignoreBuilder::build_global(root) : GitignoreBuilder(root).build();
  return IgnoreMatcher::with_all_sources(root_builder.build(), true, std::move(nested),
                                         std::move(ancestors), std::move(exclude),
                                         std::move(global), std::move(layer));
}

}  // namespace zorvid_core
