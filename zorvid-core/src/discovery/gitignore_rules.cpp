// gitignore_rules.cpp: parsing ignore lines, the rule set's lookup and the global gitignore.
//
// A built set keeps its rules in four GlobSets: rules matched against the last component or
// against the whole root-relative path, each split into rules for any entry and rules for
// directories only. A query asks the sets that apply for their highest matching rule and
// takes the highest of those, which is the last matching rule of the file order.
#include "discovery/gitignore_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/mapped_file.h"
#include "text/encoding.h"

namespace zorvid_core {

namespace {

// git's rule: trailing spaces are cut unless a backslash escapes them.
void trim_trailing_spaces(std::string& s) {
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (cut == std::string::npos) cut = i;
    } else if (s[i] == '\\') {
      // A backslash with nothing after it leaves the string uncut, so the glob compiler still sees
      // the dangling escape and can refuse the line.
      if (++i == s.size()) return;
      cut = std::string::npos;
    } else {
      cut = std::string::npos;
    }
  }
  if (cut != std::string::npos) s.resize(cut);
}

std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, independent of the locale; bytes above 0x7F must be identical.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value of the last `section.key` assignment in git config text, following git's
// quoting: double quotes group, backslash escapes, "#" and ";" outside quotes start a comment.
std::optional<std::string> config_string(std::string_view text, std::string_view section,
                                         std::string_view key) {
  // Each later match overwrites this, which is how the last assignment wins within one text.
  std::optional<std::string> result;
  bool in_section = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = trim_ascii_space(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      // The whole bracket text is compared, so a header with a subsection such as `[core "x"]` is
      // not `core` and ends the section.
      in_section = iequals(trim_ascii_space(line.substr(1, close - 1)), section);
      // An assignment may follow the header on the same line, as in `[core] excludesfile = x`, so
      // the remainder goes through the same checks as a line of its own.
      line = trim_ascii_space(line.substr(close + 1));
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    }
    if (!in_section) continue;
    std::size_t name_end = 0;
    while (name_end < line.size() && line[name_end] != '=' && line[name_end] != ' ' &&
           line[name_end] != '\t') {
      ++name_end;
    }
    if (!iequals(line.substr(0, name_end), key)) continue;
    std::string_view rest = trim_ascii_space(line.substr(name_end));
    if (rest.empty() || rest[0] != '=') continue;  // a bare key is a boolean, not a path
    rest = trim_ascii_space(rest.substr(1));
    std::string value;
    // Blanks are appended at once but counted only when something solid follows. For `"~/my
    // ignores" ; comment` the closing quote sets keep to 12, the blank makes the value 13 long,
    // the semicolon stops the scan and the resize returns it to 12.
    std::size_t keep = 0;  // length without trailing unquoted blanks
    bool quoted = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == '"') {
        quoted = !quoted;
        keep = value.size();
      } else if (c == '\\' && i + 1 < rest.size()) {
        const char e = rest[++i];
        // An escaped quote, backslash or any other character stands for itself. A backslash that
        // ends the line does not reach this branch and is kept as an ordinary character.
        value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
        keep = value.size();
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else {
        value += c;
        if (quoted || (c != ' ' && c != '\t')) keep = value.size();
      }
    }
    value.resize(keep);
    result = std::move(value);
  }
  return result;
}

// A variable that is set but empty counts as unset here; callers that must tell the two apart have
// to use getenv themselves.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The directory of the user's git files under XDG: $XDG_CONFIG_HOME/git or ~/.config/git.
std::optional<std::filesystem::path> xdg_git_dir() {
  if (auto xdg = env("XDG_CONFIG_HOME")) return std::filesystem::path(*xdg) / "git";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".config" / "git";
  return std::nullopt;
}

// Repeats, so "././a" becomes "a", while a lone "." is left as it is.
std::string strip_dot_slash(std::string s) {
  while (s.size() >= 2 && s[0] == '.' && s[1] == '/') s.erase(0, 2);
  return s;
}

}  // namespace

std::string path_text(std::string_view bytes) {
  std::string text = lossy_utf8_into(bytes, nullptr);
  // Replacing byte by byte cannot damage a character, because in UTF-8 the backslash byte never
  // occurs inside a multi-byte sequence.
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::optional<std::filesystem::path> strip_base(const std::filesystem::path& path,
                                                const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;
    // Comparing components instead of characters keeps "/rx/a" from counting as below "/r": "rx"
    // and "r" differ as names.
    if (p == path.end() || *p != *b) return std::nullopt;
    ++p;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) {
    // Skipping the empty last component of "/r/a/" gives "a" instead of "a/".
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

std::string IgnoreError::inner_display() const {
  if (line_number == 0) return message;
  return "line " + std::to_string(line_number) + ": " + message;
}

std::string IgnoreError::display() const {
  if (path.empty()) return inner_display();
  return path.string() + ": " + inner_display();
}

// ---------------------------------------------------------------------------------------

struct Gitignore::Data {
  struct Part {
    GlobSet set;
    // A GlobSet answers with a position among its own globs, and this maps it back to file order.
    // Because it ascends, the highest match inside one set is also that set's highest rule.
    std::vector<std::uint32_t> rule_index;  // set index -> rule index, ascending
    // Both lists must grow together: the position of a glob in `pending` has to equal the position
    // of its rule here, or a match would name the wrong rule.
    void add(std::uint32_t rule, const Glob& g, std::vector<Glob>& pending) {
      rule_index.push_back(rule);
      pending.push_back(g);
    }
  };
  std::filesystem::path root;
  std::string root_text;  // the root without trailing "/"; empty for "" and "."
  // RuleMatch::rule points into this vector, so an answer is valid only while some Gitignore
  // handle still shares this Data.
  std::vector<IgnoreRule> rules;
  // A rule sits in exactly one of the four, so its index appears once.
  Part basename_any, basename_dir, path_any, path_dir;

  // The query path relative to the root: "./" and the root itself removed from the front,
  // trailing "/" from the back.
  std::string_view relative(std::string_view path) const {
    while (path.size() >= 2 && path[0] == '.' && path[1] == '/') path.remove_prefix(2);
    // A textual prefix is not enough, so the byte after it is checked. With root "/repo/sub",
    // "/repo/sub/x" becomes "x", but "/repo/subway/gen" has 'w' there and stays whole. The last
    // branch serves the root "/", whose own slash is already the separator: "/a" becomes "a".
    if (!root_text.empty() && path.size() >= root_text.size() &&
        path.substr(0, root_text.size()) == root_text) {
      if (path.size() == root_text.size()) {
        path = std::string_view();
      } else if (path[root_text.size()] == '/') {
        path.remove_prefix(root_text.size() + 1);
      } else if (root_text.back() == '/') {
        path.remove_prefix(root_text.size());
      }
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
  }

  // Returns the larger of `best` and this part's highest matching rule index. The signed 64-bit
  // type leaves room for -1, meaning no match yet, beside every 32-bit index.
  std::int64_t best_of(const Part& part, std::string_view text, std::int64_t best) const {
    if (part.set.empty()) return best;
    if (auto i = part.set.last_match(text)) {
      best = std::max<std::int64_t>(best, part.rule_index[*i]);
    }
    return best;
  }

  RuleMatch match_relative(std::string_view rel, bool is_dir) const {
    // An empty path is the root itself, which no rule of its own set can decide.
    if (rel.empty() || rules.empty()) return {};
    const std::size_t slash = rel.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    std::int64_t best = -1;
    best = best_of(basename_any, base, best);
    best = best_of(path_any, rel, best);
    // Directory-only rules are left out for files instead of being tested and rejected, so a
    // "build/" rule cannot hide an earlier rule that does match a file.
    if (is_dir) {
      best = best_of(basename_dir, base, best);
      best = best_of(path_dir, rel, best);
    }
    if (best < 0) return {};
    const IgnoreRule& r = rules[static_cast<std::size_t>(best)];
    return {r.negated ? RuleMatch::Kind::Whitelist : RuleMatch::Kind::Ignore, &r};
  }
};

// Starts with an empty Data instead of a null pointer, so the queries can use data_ without a
// check.
Gitignore::Gitignore() : data_(std::make_shared<const Data>()) {}

const std::filesystem::path& Gitignore::root() const { return data_->root; }
std::size_t Gitignore::num_rules() const { return data_->rules.size(); }
// The index is not checked; it must be below num_rules().
const IgnoreRule& Gitignore::rule(std::size_t i) const { return data_->rules[i]; }

RuleMatch Gitignore::matched(std::string_view path, bool is_dir) const {
  return data_->match_relative(data_->relative(path), is_dir);
}

// Drops the last component after each None. With the rules "/a" and "!/a/b", the path "a/b/c"
// matches nothing, then "a/b" is tested and the whitelist rule answers before "a" is reached. The
// loop ends because the text gets shorter each time.
RuleMatch Gitignore::matched_path_or_any_parents(std::string_view path, bool is_dir) const {
  if (data_->rules.empty()) return {};
  std::string_view rel = data_->relative(path);
  RuleMatch m = data_->match_relative(rel, is_dir);
  while (m.is_none()) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) break;
    rel = rel.substr(0, slash);
    // Whatever contains the path must be a directory, so directory-only rules apply here even when
    // the query was for a file.
    m = data_->match_relative(rel, true);
  }
  return m;
}

GitignoreBuilder::GitignoreBuilder(std::filesystem::path root)
    : root_(strip_dot_slash(std::move(root).string())) {}

GitignoreBuilder& GitignoreBuilder::case_insensitive(bool yes) {
  case_insensitive_ = yes;
  return *this;
}

std::vector<IgnoreError> GitignoreBuilder::add(const std::filesystem::path& file) {
  std::vector<IgnoreError> errors;
  // A directory, FIFO or device named as an ignore file is an error of that file; the other
  // files still count.
  auto text = read_whole_file(file, kMaxWholeFileSize, FinalLink::Follow);
  if (!text) {
    errors.push_back({file, 0, text.error().payload()});
    return errors;
  }
  std::string_view rest = *text;
  // Left in place, the three mark bytes would become part of the first pattern, and that rule
  // would no longer match.
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  std::size_t line_number = 0;
  while (!rest.empty()) {
    // Blank, comment and refused lines are counted too, so the number agrees with the line in the
    // file.
    ++line_number;
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto added = add_one(file, line_number, line); !added) {
      errors.push_back(std::move(added).error());
    }
  }
  return errors;
}

Expected<void, IgnoreError> GitignoreBuilder::add_line(const std::filesystem::path& from,
                                                       std::string_view line) {
  return add_one(from, 0, line);
}

// The steps depend on their order. "!/out/ " first loses its blank, then "!" sets negated, then
// the final "/" sets dir_only, and the remaining "/out" is anchored and stored as "out". Looking
// for the final "/" before trimming would miss it.
Expected<void, IgnoreError> GitignoreBuilder::add_one(const std::filesystem::path& from,
                                                      std::size_t line_number,
                                                      std::string_view line) {
  // Tested on the raw line: `\#notes` begins with a backslash and so remains a rule.
  if (line.empty() || line[0] == '#') return {};
  std::string pattern(line);
  trim_trailing_spaces(pattern);
  if (pattern.empty()) return {};
  IgnoreRule rule;
  rule.original = std::string(line);
  rule.from = from;
  rule.line_number = line_number;
  if (pattern[0] == '!') {
    rule.negated = true;
    pattern.erase(0, 1);
  }
  if (!pattern.empty() && pattern.back() == '/') {
    rule.dir_only = true;
    pattern.pop_back();
  }
  // Must come after the trailing "/" is removed and before the leading one is. Otherwise "build/"
  // would become anchored, or "/build" would turn into a basename rule and match "x/build".
  rule.basename_only = pattern.find('/') == std::string::npos;
  if (!rule.basename_only && pattern[0] == '/') pattern.erase(0, 1);
  // "/" or "!" alone leave nothing that could match a path.
  if (pattern.empty()) return {};
  // The case setting is fixed into the glob here, so changing it later leaves earlier rules
  // untouched.
  auto glob = Glob::compile(pattern, GlobOptions{case_insensitive_});
  if (!glob) return unexpected(IgnoreError{from, line_number, glob.error().display()});
  rule.glob = std::move(*glob);
  // The position in this vector is the rule's rank; a higher one overrides a lower one.
  rules_.push_back(std::move(rule));
  return {};
}

Gitignore GitignoreBuilder::build() const {
  auto data = std::make_shared<Gitignore::Data>();
  data->root = root_;
  data->root_text = root_.string();
  while (data->root_text.size() > 1 && data->root_text.back() == '/') data->root_text.pop_back();
  if (data->root_text == ".") data->root_text.clear();
  // A copy, so the builder can take more lines and build again without changing sets already
  // handed out.
  data->rules = rules_;
  std::vector<Glob> basename_any, basename_dir, path_any, path_dir;
  for (std::size_t i = 0; i < data->rules.size(); ++i) {
    const IgnoreRule& r = data->rules[i];
    const auto idx = static_cast<std::uint32_t>(i);
    if (r.basename_only) {
      (r.dir_only ? data->basename_dir : data->basename_any)
          .add(idx, r.glob, r.dir_only ? basename_dir : basename_any);
    } else {
      (r.dir_only ? data->path_dir : data->path_any)
          .add(idx, r.glob, r.dir_only ? path_dir : path_any);
    }
  }
  // The globs are passed in the order they were added, which rule_index relies on.
  data->basename_any.set = GlobSet(std::move(basename_any));
  data->basename_dir.set = GlobSet(std::move(basename_dir));
  data->path_any.set = GlobSet(std::move(path_any));
  data->path_dir.set = GlobSet(std::move(path_dir));
  Gitignore g;
  g.data_ = std::move(data);
  return g;
}

std::optional<std::filesystem::path> GitignoreBuilder::global_excludes_path() {
  std::optional<std::string> configured;
  // git's global configuration: the file GIT_CONFIG_GLOBAL names when it is set (when set but
  // empty, none), else $XDG_CONFIG_HOME/git/config (or ~/.config/git/config) and then
  // ~/.gitconfig, whose setting wins.
  std::vector<std::filesystem::path> configs;
  const std::optional<std::string> home = env("HOME");
  // Uses getenv directly because env() would report an empty value as unset, and here empty means
  // no configuration file at all.
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL"); global != nullptr) {
    if (*global != '\0') configs.emplace_back(global);
  } else {
    if (auto dir = xdg_git_dir()) configs.push_back(*dir / "config");
    if (home) configs.push_back(std::filesystem::path(*home) / ".gitconfig");
  }
  for (const auto& file : configs) {
    auto text = read_whole_file(file, kMaxWholeFileSize, FinalLink::Follow);
    // A file that is missing or cannot be read is passed over like one without the setting.
    if (!text) continue;
    // Assigns only when the setting is found, so a ~/.gitconfig without it keeps the value from
    // the XDG file.
    if (auto v = config_string(*text, "core", "excludesfile")) configured = std::move(v);
  }
  if (configured && !configured->empty()) {
    if ((*configured)[0] == '~' && (configured->size() == 1 || (*configured)[1] == '/')) {
      if (!home) return std::nullopt;
      // Dropping just the "~" keeps the slash: with HOME "/h", "~/x" gives "/h/x".
      return std::filesystem::path(*home + configured->substr(1));
    }
    return std::filesystem::path(*configured);
  }
  if (auto dir = xdg_git_dir()) return *dir / "ignore";
  return std::nullopt;
}

Gitignore GitignoreBuilder::build_global(const std::filesystem::path& root,
                                         std::vector<IgnoreError>* errors) {
  GitignoreBuilder builder(root);
  if (auto file = global_excludes_path()) {
    std::error_code ec;
    // Checked first because add() reports a missing file as an error, while having no global file
    // is normal.
    if (std::filesystem::exists(*file, ec)) {
      auto errs = builder.add(*file);
      // Replaces the caller's list, and only when a file was read; otherwise the list is left as
      // it was.
      if (errors != nullptr) *errors = std::move(errs);
    }
  }
  return builder.build();
}

}  // namespace zorvid_core
