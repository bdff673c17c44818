#include "searcher/glob_filter.h"

#include <algorithm>

namespace zorvid::search {

AppResult<GlobFilter> GlobFilter::create(const std::vector<std::string>& globs,
                                         const std::vector<std::string>& iglobs,
                                         bool glob_case_insensitive) {
  GlobFilter filter;
  // Most searches give no glob: the empty set is what compiling none would give, without
  // running (and paging in) the rule compiler on every start.
  if (globs.empty() && iglobs.empty()) return filter;
  for (const auto& g : globs) filter.globs_.emplace_back(g, glob_case_insensitive);
  for (const auto& g : iglobs) filter.globs_.emplace_back(g, true);
  filter.including_ = static_cast<std::size_t>(
      std::count_if(filter.globs_.begin(), filter.globs_.end(),
                    [](const auto& g) { return g.first.empty() || g.first.front() != '!'; }));
  std::vector<zorvid_core::OverrideSet::OverrideGlob> entries;
  entries.reserve(filter.globs_.size());
  for (const auto& [glob, ci] : filter.globs_) entries.push_back({glob, ci});
  auto overrides = zorvid_core::OverrideSet::build(entries);
  if (!overrides) return unexpected(AppError(overrides.error()));
  filter.overrides_ = std::move(*overrides);
  return filter;
}

bool GlobFilter::matches(std::string_view path) const {
  if (globs_.empty()) return true;
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // An excluded directory excludes everything below it, though a glob such as "!target/"
  // names a directory and the path itself is a file.
  for (std::size_t slash = p.find('/'); slash != std::string::npos;
       slash = p.find('/', slash + 1)) {
    if (overrides_.matched(std::string_view(p).substr(0, slash), true).is_ignore()) return false;
  }
  const zorvid_core::RuleMatch m = overrides_.matched(p, false);
  if (m.is_whitelist()) return true;
  if (m.is_ignore()) return false;
  return including_ == 0;
}

}  // namespace zorvid::search
