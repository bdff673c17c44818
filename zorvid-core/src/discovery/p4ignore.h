// p4ignore.h: the "p4ignore.ini" file of a walk's root (files of that name elsewhere play no
// part). Its lines are gitignore rules rooted at the root, with every backslash read as "/".
// The walkers' entry filter asks a P4IgnoreMatcher about every entry; IgnoreMatcher takes the
// same lines as its root rules through add_p4ignore_rules. A missing, unreadable or non-UTF-8
// file counts as absent, without a message. A P4IgnoreMatcher is immutable and may be shared
// between threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/gitignore_rules.h"

namespace zorvid_core {

// dir/"p4ignore.ini" and its rule lines (blank lines and "#" comments left out, "\r" before a
// line end removed, backslashes kept). None when the file is missing or not UTF-8 text.
std::optional<std::pair<std::filesystem::path, std::vector<std::string>>> p4ignore_lines(
    const std::filesystem::path& dir);

// Adds the rule lines of dir/"p4ignore.ini" to `builder`, backslashes turned into "/" and the
// file as their origin; lines the builder refuses are passed over. True when one was added.
bool add_p4ignore_rules(GitignoreBuilder& builder, const std::filesystem::path& dir);

class P4IgnoreMatcher {
 public:
  // `path` is relative to the root. A directory that holds a re-included path ("!build/keep/"
  // re-includes build/keep, so build is kept) is never ignored, so that walks descend into it.
  bool is_ignored(std::string_view path, bool is_dir) const;

  const Gitignore& rules() const { return rules_; }
  // The fixed leading directories of the "!" lines, in file order: "!/build/keep/" gives
  // "build/keep", "!docs/*.md" gives "docs", "!*.txt" gives nothing.
  const std::vector<std::string>& reincluded_prefixes() const { return reincluded_; }

 private:
  friend std::optional<P4IgnoreMatcher> build_p4ignore_matcher(const std::filesystem::path& root);
  Gitignore rules_;
  std::vector<std::string> reincluded_;
};

// The matcher of root/"p4ignore.ini"; none when the file is absent or holds no rule.
std::optional<P4IgnoreMatcher> build_p4ignore_matcher(const std::filesystem::path& root);

}  // namespace zorvid_core
