// glob_filter.h: the path filter of --glob and --iglob. The globs have gitignore syntax: a glob
// selects paths, a glob with a leading "!" excludes them, and among the globs that match a
// path the one given last decides. With any selecting glob a path that matches none is
// rejected; with no globs every path passes.
//
// The local index search, the scan and the --files listing test candidate paths with
// matches(); the scan and the listing hand walk_overrides() to the directory walker; the
// server builds the same filter from a search request. Immutable once built; safe to share
// between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/app_error.h"
#include "discovery/walker.h"

namespace zorvid::search {

class GlobFilter {
 public:
  // A filter without globs: every path passes.
  GlobFilter() = default;

  // Every --glob value (case-insensitive when `glob_case_insensitive`), then every --iglob
  // value (always case-insensitive), in the order given. A glob that does not compile is the
  // error, with the rule engine's message (e.g. "invalid glob `[a`: unclosed character
  // class").
  static AppResult<GlobFilter> create(const std::vector<std::string>& globs,
                                      const std::vector<std::string>& iglobs,
                                      bool glob_case_insensitive);

  // Whether `path` (relative to the searched target; "\" counts as "/") passes: no ancestor
  // directory of it is excluded, and the last glob that matches the path itself selects it
  // (or no glob matches and there is no selecting glob).
  bool matches(std::string_view path) const;

  // The globs compiled for the directory walker, which asks about paths relative to the walk's
  // root.
  const zorvid_core::OverrideSet& walk_overrides() const { return overrides_; }

  // The globs and their case-insensitive flags, in order.
  const std::vector<std::pair<std::string, bool>>& globs() const { return globs_; }
  bool empty() const { return globs_.empty(); }
  // Globs without the leading "!": any of them sends a search to the scan.
  std::size_t num_including() const { return including_; }

 private:
  zorvid_core::OverrideSet overrides_;
  std::vector<std::pair<std::string, bool>> globs_;
  std::size_t including_ = 0;
};

}  // namespace zorvid::search
