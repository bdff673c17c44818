/*
 * Reads a directory's ignore file and answers whether a path is ignored. p4ignore_lines does the
 * reading and filtering and keeps backslashes, so its users convert each line with slashes()
 * before interpreting it. build_p4ignore_matcher derives two things from the lines, the compiled
 * rules and the prefixes of "!" lines, and is_ignored consults the prefixes first for directories.
 */
#include "discovery/p4ignore.h"

#include <algorithm>

#include "base/mapped_file.h"

namespace zorvid_core {

namespace fs = std::filesystem;

namespace {

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_utf8(std::string_view s) {
  const std::string t = path_text(s);  // changes exactly the invalid bytes and backslashes
  // Equal sizes also keep t[i] within bounds in the loop.
  if (t.size() != s.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (t[i] != s[i] && s[i] != '\\') return false;
  }
  return true;
}

std::string slashes(std::string_view line) {
  std::string out(line);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::optional<std::string> reincluded_prefix(std::string_view rule) {
  if (rule.empty() || rule[0] != '!') return std::nullopt;
  rule.remove_prefix(1);
  while (!rule.empty() && rule[0] == '/') rule.remove_prefix(1);
  rule = rule.substr(0, rule.find_first_of("*?["));
  while (!rule.empty() && rule.back() == '/') rule.remove_suffix(1);
  if (rule.empty()) return std::nullopt;
  return std::string(rule);
}

std::string without_dot_slash(const fs::path& p) {
  std::string s = p.string();
  while (s.size() >= 2 && s[0] == '.' && s[1] == '/') s.erase(0, 2);
  return s;
}

}  // namespace

std::optional<std::pair<fs::path, std::vector<std::string>>> p4ignore_lines(const fs::path& dir) {
  fs::path file = dir / "p4ignore.ini";
  auto bytes = read_whole_file(file, kMaxWholeFileSize, FinalLink::Follow);
  if (!bytes || !is_utf8(*bytes)) return std::nullopt;
  const std::string& text = *bytes;
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a newline, nl + 1 would wrap round to 0 and the last line would be read forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Leading blanks are skipped only to classify the line; the stored line keeps them.
    const auto first = std::find_if_not(line.begin(), line.end(), is_space);
    if (first == line.end() || *first == '#') continue;
    lines.emplace_back(line);
  }
  return std::make_pair(std::move(file), std::move(lines));
}

bool add_p4ignore_rules(GitignoreBuilder& builder, const fs::path& dir) {
  auto found = p4ignore_lines(dir);
  if (!found) return false;
  bool added = false;
  for (const std::string& line : found->second) {
    if (builder.add_line(found->first, slashes(line))) added = true;
  }
  return added;
}

std::optional<P4IgnoreMatcher> build_p4ignore_matcher(const fs::path& root) {
  auto found = p4ignore_lines(root);
  if (!found) return std::nullopt;
  GitignoreBuilder builder(without_dot_slash(root));
  if (!add_p4ignore_rules(builder, root)) return std::nullopt;
  P4IgnoreMatcher m;
  m.rules_ = builder.build();
  // Backslashes count as "/" here too, so "!build\keep\" protects build as "!build/keep/" does.
  for (const std::string& line : found->second) {
    if (auto prefix = reincluded_prefix(slashes(line))) m.reincluded_.push_back(std::move(*prefix));
  }
  if (m.rules_.empty()) return std::nullopt;
  return m;
}

bool P4IgnoreMatcher::is_ignored(std::string_view path, bool is_dir) const {
  if (is_dir) {
    std::string p = path_text(path);
    // Slashes at both ends go, so "/build/" (first 1, last 5) becomes "build" and compares with
    // the trimmed prefixes.
    const std::size_t first = p.find_first_not_of('/');
    p = first == std::string::npos ? std::string()
                                   : p.substr(first, p.find_last_not_of('/') - first + 1);
    for (const std::string& prefix : reincluded_) {
      // The "/" test keeps partial names out: for prefix "build/keep", "build" counts as a parent
      // since byte 5 is "/", but "bui" does not. The size test comes first so that the index is
      // valid.
      if (prefix == p || (prefix.size() > p.size() && prefix[p.size()] == '/' &&
                          prefix.compare(0, p.size(), p) == 0)) {
        return false;
      }
    }
  }
  return rules_.matched_path_or_any_parents(path, is_dir).is_ignore();
}

}  // namespace zorvid_core
