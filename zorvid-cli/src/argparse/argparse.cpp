// The parser walks the arguments once, left to right, keeping a stack of command levels (the
// root, then each subcommand entered). An option is looked up in the innermost command first and
// then among the global options of its ancestors; a global option's value is stored in the
// matches of the command that declares it, so it reads the same wherever it was written.
// Checks that need the whole line (conflicts, required arguments) and defaults run at the end.
#include "argparse/argparse.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "text/encoding.h"

namespace zorvid::argparse {

namespace {

using zorvid_core::Expected;
using zorvid_core::unexpected;

// Ceiling for occurrence counts: the largest number the std::uint8_t returned by Matches::count
// can hold.
constexpr std::uint32_t kMaxCount = 255;
// Layout widths in bytes. The long layout indents by kHelpIndent and wraps at 100 - 10 = 90; the
// compact one ignores left parts wider than kMaxLeftColumn when it sizes its column.
constexpr std::size_t kHelpIndent = 10;
constexpr std::size_t kWrapWidth = 100;
constexpr std::size_t kMaxLeftColumn = 40;

bool is_positional(const Arg& arg) {
  return arg.kind == ArgKind::Positional || arg.kind == ArgKind::PositionalList;
}

// False for positionals: their word is the value itself, so no name comes before it and no
// argument after it is consumed.
bool takes_value(const Arg& arg) { return arg.kind == ArgKind::Value || arg.kind == ArgKind::List; }

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through unharmed
// and the locale plays no part.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Falls back to the upper-cased id: an argument with id "max_count" and no value name of its own
// shows as MAX_COUNT.
std::string value_name(const Arg& arg) {
  return arg.value_name.empty() ? upper(arg.id) : std::string(arg.value_name);
}

// How an argument is named in errors and help: "--ignore-case", "--max-count <MAX_COUNT>",
// "[PATH]...", "<PATTERN>".
std::string display_name(const Arg& arg) {
  if (is_positional(arg)) {
    std::string name = arg.required ? "<" + value_name(arg) + ">" : "[" + value_name(arg) + "]";
    if (arg.kind == ArgKind::PositionalList) name += "...";
    return name;
  }
  // The long name is preferred; the short one stands in only when there is no long name.
  std::string name =
      arg.long_name.empty() ? std::string("-") + arg.short_name : "--" + std::string(arg.long_name);
  if (takes_value(arg)) name += " <" + value_name(arg) + ">";
  return name;
}

// The length of the valid UTF-8 character at `i`; 0 when the bytes there are not one.
std::size_t utf8_length_at(std::string_view s, std::size_t i) {
  char32_t ignored = 0;
  return zorvid_core::decode_utf8_char(s, i, &ignored);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Keeps table order, which is the order in which words on the command line are assigned. The
// pointers refer into cmd.args, so the command table must outlive them and stay unchanged.
std::vector<const Arg*> positionals_of(const Command& cmd) {
  std::vector<const Arg*> out;
  for (const Arg& arg : cmd.args) {
    if (is_positional(arg)) out.push_back(&arg);
  }
  return out;
}

// Exact, case-sensitive match; abbreviations are not accepted. Returns null when nothing matches,
// which callers use to treat the word as something else.
const Command* find_subcommand(const Command& cmd, std::string_view name) {
  for (const Command& sub : cmd.subcommands()) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

std::string command_path_name(const std::vector<std::string>& names) { return join(names, " "); }

// Names the positionals one by one but folds options into "[OPTIONS]". The second line's seven
// spaces match the length of "Usage: ", which callers put in front, so both forms line up.
std::string usage_of(const Command& cmd, const std::vector<std::string>& names) {
  std::string line = command_path_name(names) + " [OPTIONS]";
  for (const Arg* arg : positionals_of(cmd)) line += " " + display_name(*arg);
  if (!cmd.subcommands().empty()) {
    line += "\n       " + command_path_name(names) + " <COMMAND>";
  }
  return line;
}

// Splits `text` into lines of at most `width` columns at spaces, keeping explicit newlines.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The comparison is <= so that empty text still yields one empty line, and text ending in a
  // newline yields a last empty one. append_section relies on this to print blank separator lines.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view para = text.substr(start, end - start);
    std::string line;
    std::size_t pos = 0;
    while (pos < para.size()) {
      std::size_t space = para.find(' ', pos);
      if (space == std::string_view::npos) space = para.size();
      std::string_view word = para.substr(pos, space - pos);
      // The 1 counts the joining space. A word is never cut: one longer than `width` fails this
      // test only while the line is empty, and so gets a line to itself. Lengths are bytes, not
      // displayed characters.
      if (!line.empty() && line.size() + 1 + word.size() > width) {
        lines.push_back(line);
        line.clear();
      }
      if (!line.empty()) line += ' ';
      line += word;
      pos = space + 1;
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// One row of a help section, prepared for both layouts; append_section picks which of the two
// texts it prints.
struct HelpEntry {
  std::string left;
  std::string help;                     // one-line form
  std::vector<std::string> long_lines;  // long form, before wrapping
};

std::string possible_values_list(const Arg& arg) {
  std::vector<std::string> names;
  for (const PossibleValue& v : arg.possible_values) names.emplace_back(v.name);
  return join(names, ", ");
}

// Builds the left part, the one-line help and the long paragraphs together, so the choice of
// layout can wait until the section is printed.
HelpEntry entry_for(const Arg& arg) {
  HelpEntry e;
  if (is_positional(arg)) {
    e.left = "  " + display_name(arg);
  } else {
    // Six spaces take the place of "  -x, ", so long names start in the same column whether or not
    // there is a short one.
    e.left = arg.short_name != '\0' ? std::string("  -") + arg.short_name + ", " : "      ";
    if (!arg.long_name.empty()) e.left += "--" + std::string(arg.long_name);
    if (takes_value(arg)) e.left += " <" + value_name(arg) + ">";
  }
  e.help = arg.help;
  if (arg.default_value) e.help += " [default: " + std::string(*arg.default_value) + "]";
  if (!arg.possible_values.empty())
    e.help += " [possible values: " + possible_values_list(arg) + "]";

  e.long_lines.emplace_back(arg.long_help.empty() ? arg.help : arg.long_help);
  // One value with its own help is enough to list them all as bullets; otherwise they fit in a
  // single bracketed line.
  bool value_help = std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                                [](const PossibleValue& v) { return !v.help.empty(); });
  if (value_help) {
    // An empty paragraph becomes a blank line, because wrap returns one empty line for it.
    e.long_lines.push_back("");
    e.long_lines.push_back("Possible values:");
    for (const PossibleValue& v : arg.possible_values) {
      std::string line = "- " + std::string(v.name);
      if (!v.help.empty()) line += ": " + std::string(v.help);
      e.long_lines.push_back(std::move(line));
    }
  } else if (!arg.possible_values.empty()) {
    e.long_lines.push_back("");
    e.long_lines.push_back("[possible values: " + possible_values_list(arg) + "]");
  }
  if (arg.default_value) {
    e.long_lines.push_back("");
    e.long_lines.push_back("[default: " + std::string(*arg.default_value) + "]");
  }
  return e;
}

// True when the long form would say more than the compact one: some argument has long help, or
// some possible value has help of its own.
bool needs_long_layout(const Command& cmd) {
  return std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) {
    return !a.long_help.empty() ||
           std::any_of(a.possible_values.begin(), a.possible_values.end(),
                       [](const PossibleValue& v) { return !v.help.empty(); });
  });
}

// Prints nothing, not even the title, for an empty section. The long layout puts the help below
// each left part; the compact one sets it in a column beside it.
void append_section(std::string& out, std::string_view title, const std::vector<HelpEntry>& entries,
                    bool long_layout) {
  if (entries.empty()) return;
  out += title;
  out += ":\n";
  if (long_layout) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += '\n';
      out += entries[i].left + '\n';
      for (const std::string& para : entries[i].long_lines) {
        for (const std::string& line : wrap(para, kWrapWidth - kHelpIndent)) {
          // Blank lines get no indent, which keeps trailing spaces out of the output.
          out += line.empty() ? std::string() : std::string(kHelpIndent, ' ') + line;
          out += '\n';
        }
      }
    }
    return;
  }
  // The column is as wide as the widest left part of at most kMaxLeftColumn bytes, so one very
  // long option does not push the help of the others to the right.
  std::size_t width = 0;
  for (const HelpEntry& e : entries) {
    if (e.left.size() <= kMaxLeftColumn) width = std::max(width, e.left.size());
  }
  for (const HelpEntry& e : entries) {
    out += e.left;
    if (e.help.empty()) {
      out += '\n';
      continue;
    }
    // Only parts over the limit get here, since the others were counted into `width`. Their help
    // starts on the next line, in the same column as the rest.
    if (e.left.size() > width) {
      out += '\n' + std::string(width + 2, ' ');
    } else {
      out += std::string(width + 2 - e.left.size(), ' ');
    }
    // `width` is at most 40, so at least 100 - 40 - 2 = 58 columns remain and the unsigned
    // subtraction cannot wrap around.
    const std::vector<std::string> lines = wrap(e.help, kWrapWidth - width - 2);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += std::string(width + 2, ' ');
      out += lines[i] + '\n';
    }
  }
}

// `names` is the full path typed to reach `cmd`, root first; it is used for the usage line only.
std::string render_help(const Command& cmd, const std::vector<std::string>& names, bool long_form) {
  // Asking for the long form is not enough: a command without longer texts keeps the compact
  // layout even for --help.
  const bool long_layout = long_form && needs_long_layout(cmd);
  std::string out;
  if (!cmd.about.empty()) {
    out += cmd.about;
    out += "\n\n";
  }
  out += "Usage: " + usage_of(cmd, names) + "\n\n";

  if (!cmd.subcommands().empty()) {
    std::vector<HelpEntry> commands;
    for (const Command& sub : cmd.subcommands()) {
      commands.push_back({"  " + std::string(sub.name), std::string(sub.about), {}});
    }
    // "help", --help and --version are handled by Parser::run rather than declared in the table,
    // so their rows are added by hand here and below.
    commands.push_back({"  help", "Print this message or the help of the given subcommand(s)", {}});
    append_section(out, "Commands", commands, false);
    out += '\n';
  }
  std::vector<HelpEntry> positionals;
  std::vector<HelpEntry> options;
  for (const Arg& arg : cmd.args)
    (is_positional(arg) ? positionals : options).push_back(entry_for(arg));
  options.push_back({"  -h, --help", "Print help", {"Print help"}});
  if (!cmd.version.empty())
    options.push_back({"  -V, --version", "Print version", {"Print version"}});
  if (!positionals.empty()) {
    append_section(out, "Arguments", positionals, long_layout);
    out += '\n';
  }
  append_section(out, "Options", options, long_layout);
  if (!cmd.after_help.empty()) {
    out += '\n';
    out += cmd.after_help;
    out += '\n';
  }
  return out;
}

}  // namespace

// ---- UTF-8 and numbers ----

std::string lossy_utf8(std::string_view bytes) {
  // Replaces undecodable bytes one at a time, so a single bad byte does not swallow the valid text
  // after it. Meant for messages; the stored values keep their raw bytes.
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_length_at(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Accepts one optional '+' and then decimal digits only. "+7" and "007" give 7; "", "+", "-1", "1
// " and numbers beyond 64 bits give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 so far, a 5 is accepted and gives the maximum, 18446744073709551615; a 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ---- Matches ----

const Matches::Entry* Matches::find(std::string_view id) const {
  // Binary search, which holds only because Parser::enter sorts the entries by id and nothing is
  // added afterwards.
  auto it =
      std::lower_bound(entries_.begin(), entries_.end(), id,
                       [](const auto& entry, std::string_view key) { return entry.first < key; });
  return it == entries_.end() || it->first != id ? nullptr : &it->second;
}

Matches::Entry* Matches::find(std::string_view id) {
  // Reuses the const search; the cast takes back only the const that as_const added, since this
  // overload is called on a non-const object.
  return const_cast<Entry*>(std::as_const(*this).find(id));
}

// Tells whether the id is declared, not whether it was given: Parser::enter makes an entry for all
// arguments of the command. Use source or flag to learn what the user wrote.
bool Matches::has(std::string_view id) const { return find(id) != nullptr; }

// An undeclared id reads as Absent, the same as a declared one that was not given and has no
// default.
ValueSource Matches::source(std::string_view id) const {
  const Entry* e = find(id);
  return e ? e->source : ValueSource::Absent;
}

// True only for something the user typed; a value filled in from a default does not count.
bool Matches::flag(std::string_view id) const {
  const Entry* e = find(id);
  return e != nullptr && e->source == ValueSource::CommandLine && e->occurrences > 0;
}

// The clamp keeps the narrowing cast from wrapping: 256 uses would otherwise read as 0.
std::uint8_t Matches::count(std::string_view id) const {
  const Entry* e = find(id);
  if (e == nullptr || e->source != ValueSource::CommandLine) return 0;
  return static_cast<std::uint8_t>(std::min(e->occurrences, kMaxCount));
}

// The first value, be it typed or the default. For a repeatable argument the later ones are
// reached through values.
std::optional<std::string> Matches::value(std::string_view id) const {
  const Entry* e = find(id);
  if (e == nullptr || e->source == ValueSource::Absent || e->values.empty()) return std::nullopt;
  return e->values.front();
}

// Filled only for arguments of type UInt; with other types it is nullopt even when the text looks
// like a number.
std::optional<std::uint64_t> Matches::number(std::string_view id) const {
  const Entry* e = find(id);
  if (e == nullptr || e->source == ValueSource::Absent || e->numbers.empty()) return std::nullopt;
  return e->numbers.front();
}

// In command-line order. An argument that was not given yields its default as the only element, or
// an empty vector if it has none.
std::vector<std::string> Matches::values(std::string_view id) const {
  const Entry* e = find(id);
  if (e == nullptr || e->source == ValueSource::Absent) return {};
  return e->values;
}

// ---- Errors ----

std::string ParseError::render() const {
  // Help and version output travel as errors too, since they end parsing; their message is already
  // the full text and gets no "error:" or usage around it.
  if (is_display()) return message;
  std::string out = "error: " + message + "\n\n";
  if (!usage.empty()) out += "Usage: " + usage + "\n\n";
  if (!help_command.empty()) out += "For more information, try '" + help_command + "'.\n";
  return out;
}

// ---- Parser ----

class Parser {
 public:
  explicit Parser(const Command& root) : root_(root) {}

  Expected<Matches, ParseError> run(std::span<const std::string> args);

 private:
  // State of one command on the path. `cmd` and `matches` are not owned: the first points into the
  // command table, the second at the caller's or the parent's Matches, and both must stay at their
  // address while parsing runs.
  struct Level {
    const Command* cmd;
    Matches* matches;
    std::vector<std::string> names;
    std::vector<const Arg*> positionals;
    // Index into `positionals` of the slot the next plain word fills.
    std::size_t next_positional = 0;
    // Set by the first plain word taken as a positional; from then on words at this level are no
    // longer tried as subcommand names.
    bool any_positional = false;
  };

  // Takes usage and help hint from the innermost level, so levels_ must not be empty. That is why
  // run pops a level only after finish has succeeded for it.
  ParseError error(ErrorKind kind, std::string message) const {
    const Level& level = levels_.back();
    return ParseError{kind, std::move(message), usage_of(*level.cmd, level.names),
                      command_path_name(level.names) + " --help"};
  }

  // Creates all entries up front, as never given. No entry is added later, so references into them
  // stay valid during parsing, and record can look up a declared argument without a null check.
  void enter(const Command& cmd, Matches& matches, std::vector<std::string> names) {
    auto& entries = matches.entries_;
    entries.reserve(cmd.args.size());
    for (const Arg& arg : cmd.args) entries.emplace_back(arg.id, Matches::Entry{});
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // A table that declares an id twice keeps its first row, as the map it replaces did.
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  entries.end());
    // May move the existing levels, so a Level reference or pointer obtained earlier must not be
    // used after this call.
    levels_.push_back(Level{&cmd, &matches, std::move(names), positionals_of(cmd)});
  }

  // Finds the option the innermost command accepts under this name, with the level that owns
  // its value: the command's own options first, then the global options of its ancestors.
  template <typename Pred>
  std::pair<const Arg*, Level*> lookup(Pred pred) {
    // Walks from the innermost level outwards, so a subcommand's own option hides an ancestor's
    // global option of the same name. The returned Level pointer is valid until the next enter.
    for (std::size_t i = levels_.size(); i-- > 0;) {
      const bool own = i + 1 == levels_.size();
      for (const Arg& arg : levels_[i].cmd->args) {
        if (is_positional(arg) || !(own || arg.global)) continue;
        if (pred(arg)) return {&arg, &levels_[i]};
      }
    }
    return {nullptr, nullptr};
  }

  Expected<void, ParseError> check_value(const Arg& arg, const std::string& raw,
                                         std::optional<std::uint64_t>& number) const;
  Expected<void, ParseError> record(const Arg& arg, Level& owner, std::optional<std::string> raw);
  Expected<void, ParseError> positional(const std::string& raw);
  ParseError help_subcommand(std::span<const std::string> names) const;
  Expected<void, ParseError> finish(Level& level);

  std::string version_text() const {
    std::string text(root_.name);
    text += ' ';
    text += root_.version;
    text += '\n';
    return text;
  }

  const Command& root_;
  std::vector<Level> levels_;
};

// Checks encoding, emptiness, allowed values and number range, in that order, and reports the
// first failure. `number` is set only for UInt arguments; the caller stores it beside the raw
// text.
Expected<void, ParseError> Parser::check_value(const Arg& arg, const std::string& raw,
                                               std::optional<std::uint64_t>& number) const {
  // The start of every refusal, built only for a refusal: most values pass.
  auto prefix = [&] {
    return "invalid value '" + lossy_utf8(raw) + "' for '" + display_name(arg) + "'";
  };
  if (arg.type == ValueType::Text && !is_valid_utf8(raw)) {
    return unexpected(error(ErrorKind::InvalidValue, prefix() + ": the value is not valid UTF-8"));
  }
  if (arg.non_empty && raw.empty()) {
    return unexpected(error(ErrorKind::InvalidValue, prefix() + ": a non-empty value is required"));
  }
  if (!arg.possible_values.empty()) {
    bool known = std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                             [&](const PossibleValue& v) { return v.name == raw; });
    if (!known) {
      return unexpected(error(ErrorKind::InvalidValue, prefix() + "\n  [possible values: " +
                                                           possible_values_list(arg) + "]"));
    }
  }
  if (arg.type == ValueType::UInt) {
    // parse_u64 does not say why it failed, so the digits are looked at again:
    // 99999999999999999999 is "number too large", while "12x" or an empty value is "expected an
    // unsigned integer".
    number = parse_u64(raw);
    if (!number) {
      std::string_view digits(raw);
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      const bool all_digits =
          !digits.empty() &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      return unexpected(
          error(ErrorKind::InvalidValue,
                prefix() + (all_digits ? ": number too large" : ": expected an unsigned integer")));
    }
    // Both bounds are inclusive, as the "..=" in the message shows.
    if (*number < arg.min || *number > arg.max) {
      return unexpected(error(ErrorKind::InvalidValue, prefix() + ": " + std::to_string(*number) +
                                                           " is not in " + std::to_string(arg.min) +
                                                           "..=" + std::to_string(arg.max)));
    }
  }
  return {};
}

// Stores one use of `arg` in the matches of `owner`, the level that declares it. `raw` is empty
// for options that take no value. Nothing is changed until the repeat and value checks have
// passed.
Expected<void, ParseError> Parser::record(const Arg& arg, Level& owner,
                                          std::optional<std::string> raw) {
  Matches::Entry& entry = *owner.matches->find(arg.id);
  const bool single =
      arg.kind == ArgKind::Flag || arg.kind == ArgKind::Value || arg.kind == ArgKind::Positional;
  // Tests the current source, not the history. If two flags a and b override each other, "--a --b
  // --a" is accepted: --b resets a to never given, so the last --a is a first use again and wins.
  if (single && entry.source == ValueSource::CommandLine) {
    return unexpected(error(ErrorKind::MultipleUse, "the argument '" + display_name(arg) +
                                                        "' cannot be used multiple times"));
  }
  std::optional<std::uint64_t> number;
  if (raw) {
    auto checked = check_value(arg, *raw, number);
    if (!checked) return unexpected(std::move(checked).error());
  }
  // The partner of an override pair returns to "never given".
  for (std::string_view other : arg.overrides) {
    if (Matches::Entry* partner = owner.matches->find(other)) *partner = Matches::Entry{};
  }
  if (entry.source != ValueSource::CommandLine) entry = Matches::Entry{};
  entry.source = ValueSource::CommandLine;
  // Stops at the ceiling instead of overflowing. Values are still appended below, so a long list
  // loses none of them.
  if (entry.occurrences < kMaxCount) ++entry.occurrences;
  if (raw) entry.values.push_back(std::move(*raw));
  if (number) entry.numbers.push_back(*number);
  return {};
}

// Answers "help a b" by walking down from the current command; with no names it shows the current
// command itself. All remaining arguments are read as names, so an option among them is reported
// as an unrecognized subcommand.
ParseError Parser::help_subcommand(std::span<const std::string> names) const {
  const Level& level = levels_.back();
  const Command* cmd = level.cmd;
  std::vector<std::string> path = level.names;
  for (const std::string& name : names) {
    const Command* sub = find_subcommand(*cmd, name);
    if (sub == nullptr) {
      return error(ErrorKind::InvalidSubcommand,
                   "unrecognized subcommand '" + lossy_utf8(name) + "'");
    }
    cmd = sub;
    path.push_back(name);
  }
  return ParseError{ErrorKind::DisplayHelp, render_help(*cmd, path, true), {}, {}};
}

Expected<void, ParseError> Parser::positional(const std::string& raw) {
  Level& level = levels_.back();
  if (level.next_positional >= level.positionals.size()) {
    return unexpected(
        error(ErrorKind::UnknownArgument, "unexpected argument '" + lossy_utf8(raw) + "' found"));
  }
  const Arg& arg = *level.positionals[level.next_positional];
  level.any_positional = true;
  // A PositionalList does not advance, so it takes all further words. With <PATTERN> and [PATH]...
  // declared, "foo a b" gives PATTERN foo and PATH a, b.
  if (arg.kind == ArgKind::Positional) ++level.next_positional;
  return record(arg, level, raw);
}

// Runs once per level when all arguments have been read. Conflicts and required arguments are
// checked before defaults are filled in, so a default neither causes a conflict nor satisfies a
// requirement.
Expected<void, ParseError> Parser::finish(Level& level) {
  const Command& cmd = *level.cmd;
  Matches& m = *level.matches;
  for (const Arg& arg : cmd.args) {
    if (m.source(arg.id) != ValueSource::CommandLine) continue;
    // It is enough for one argument of a pair to name the other, because the outer loop visits all
    // arguments of the command.
    for (std::string_view other : arg.conflicts) {
      if (m.source(other) != ValueSource::CommandLine) continue;
      auto it = std::find_if(cmd.args.begin(), cmd.args.end(),
                             [&](const Arg& a) { return a.id == other; });
      const std::string other_name = it == cmd.args.end() ? std::string(other) : display_name(*it);
      return unexpected(error(
          ErrorKind::ArgumentConflict,
          "the argument '" + display_name(arg) + "' cannot be used with '" + other_name + "'"));
    }
  }
  for (const Arg& arg : cmd.args) {
    if (arg.required && m.source(arg.id) == ValueSource::Absent) {
      return unexpected(
          error(ErrorKind::MissingRequired,
                "the following required arguments were not provided:\n  " + display_name(arg)));
    }
  }
  for (const Arg& arg : cmd.args) {
    Matches::Entry& entry = *m.find(arg.id);
    if (entry.source != ValueSource::Absent || !arg.default_value) continue;
    entry.source = ValueSource::Default;
    entry.values.emplace_back(*arg.default_value);
    // Gives Matches::number a result for defaults as well. The default is not passed through
    // check_value, so the table itself must hold one that fits its limits.
    if (arg.type == ValueType::UInt) {
      if (auto n = parse_u64(*arg.default_value)) entry.numbers.push_back(*n);
    }
  }
  return {};
}

// Expects the arguments without the program name: the first element is already parsed as an
// argument. Returns at the first mistake, and also at a request for help or version.
Expected<Matches, ParseError> Parser::run(std::span<const std::string> args) {
  Matches root_matches;
  enter(root_, root_matches, {std::string(root_.name)});
  bool only_positionals = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    Level& current = levels_.back();

    // Plain words: anything after "--", a lone "-", an empty argument, and whatever does not start
    // with '-'.
    if (only_positionals || a == "-" || a.empty() || a[0] != '-') {
      // A subcommand is recognized only before the level's first positional and before "--", so
      // "-- name" passes a word that would otherwise select a subcommand.
      if (!only_positionals && !current.any_positional && !current.cmd->subcommands().empty()) {
        if (const Command* sub = find_subcommand(*current.cmd, a)) {
          auto& slot = current.matches->sub_;
          slot = std::make_unique<Matches::Sub>();
          slot->name = std::string(sub->name);
          // Allocated on the heap so that its address is fixed; the new level keeps a raw pointer
          // to it while the parent's matches own it.
          slot->matches = std::make_unique<Matches>();
          std::vector<std::string> names = current.names;
          names.emplace_back(sub->name);
          enter(*sub, *slot->matches, std::move(names));
          continue;
        }
        // Tried after the table, so a declared subcommand called "help" takes precedence.
        if (a == "help") return unexpected(help_subcommand(args.subspan(i + 1)));
      }
      auto done = positional(a);
      if (!done) return unexpected(std::move(done).error());
      continue;
    }
    // Only the first "--" is a separator; a later one is caught by the branch above and becomes a
    // positional.
    if (a == "--") {
      only_positionals = true;
      continue;
    }

    if (a.size() > 2 && a[1] == '-') {
      const std::size_t eq = a.find('=');
      // Splits at the first '='. For "--max=3", eq is 5 and the name is the 5 - 2 = 3 characters
      // "max"; "--a=b=c" gives a the value "b=c". "--max=" attaches an empty value, which differs
      // from attaching none.
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      std::optional<std::string> attached;
      if (eq != std::string::npos) attached = a.substr(eq + 1);
      auto [arg, owner] =
          lookup([&](const Arg& x) { return !x.long_name.empty() && x.long_name == name; });
      // The built-in --help and --version apply only when no declared option has that name, so a
      // command can define its own.
      if (arg == nullptr) {
        if (name == "help") {
          return unexpected(ParseError{
              ErrorKind::DisplayHelp, render_help(*current.cmd, current.names, true), {}, {}});
        }
        // Accepted only before any subcommand has been entered, and only if the root has a
        // version.
        if (name == "version" && levels_.size() == 1 && !root_.version.empty()) {
          return unexpected(ParseError{ErrorKind::DisplayVersion, version_text(), {}, {}});
        }
        const std::string shown = lossy_utf8(eq == std::string::npos ? a : a.substr(0, eq));
        return unexpected(error(ErrorKind::UnknownArgument,
                                "unexpected argument '" + shown + "' found\n\n  tip: to pass '" +
                                    shown + "' as a value, use '-- " + shown + "'"));
      }
      std::optional<std::string> value;
      if (takes_value(*arg)) {
        if (attached) {
          value = std::move(attached);
        } else if (i + 1 < args.size()) {
          // Takes the next argument whatever it looks like, even "--" or one starting with '-',
          // and moves `i` past it so that it is not parsed again.
          value = args[++i];
        } else {
          return unexpected(
              error(ErrorKind::MissingValue,
                    "a value is required for '" + display_name(*arg) + "' but none was supplied"));
        }
      } else if (attached) {
        return unexpected(error(ErrorKind::UnexpectedValue,
                                "unexpected value '" + lossy_utf8(*attached) + "' for '" +
                                    display_name(*arg) + "' found; no more were expected"));
      }
      auto done = record(*arg, *owner, std::move(value));
      if (!done) return unexpected(std::move(done).error());
      continue;
    }

    // A cluster of short options: "-uu", "-j4", "-j=4", "-iw".
    for (std::size_t j = 1; j < a.size(); ++j) {
      const char c = a[j];
      auto [arg, owner] =
          lookup([&](const Arg& x) { return x.short_name != '\0' && x.short_name == c; });
      if (arg == nullptr) {
        // -h asks for the compact help, while --help asks for the long form.
        if (c == 'h') {
          return unexpected(ParseError{
              ErrorKind::DisplayHelp, render_help(*current.cmd, current.names, false), {}, {}});
        }
        if (c == 'V' && levels_.size() == 1 && !root_.version.empty()) {
          return unexpected(ParseError{ErrorKind::DisplayVersion, version_text(), {}, {}});
        }
        // Shows a multi-byte character whole instead of its first byte. Undecodable input has
        // length 0, so at least one byte is taken and lossy_utf8 makes it printable.
        const std::size_t len = std::max<std::size_t>(1, utf8_length_at(a, j));
        const std::string shown = "-" + lossy_utf8(std::string_view(a).substr(j, len));
        return unexpected(
            error(ErrorKind::UnknownArgument, "unexpected argument '" + shown +
                                                  "' found\n\n  tip: to pass '" + lossy_utf8(a) +
                                                  "' as a value, use '-- " + lossy_utf8(a) + "'"));
      }
      // An option without a value leaves the rest of the cluster to the next round: "-iw" records
      // i and then w.
      if (!takes_value(*arg)) {
        auto done = record(*arg, *owner, std::nullopt);
        if (!done) return unexpected(std::move(done).error());
        continue;
      }
      std::string rest = a.substr(j + 1);
      // Drops one '=' only: "-j=4" and "-j4" both give "4", and "-j==4" gives "=4".
      if (!rest.empty() && rest.front() == '=') rest.erase(0, 1);
      std::optional<std::string> value;
      // Tests the argument's length, not whether `rest` is empty, so "-j=" supplies an empty value
      // instead of consuming the next argument.
      if (j + 1 < a.size()) {
        value = std::move(rest);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return unexpected(
            error(ErrorKind::MissingValue,
                  "a value is required for '" + display_name(*arg) + "' but none was supplied"));
      }
      auto done = record(*arg, *owner, std::move(value));
      if (!done) return unexpected(std::move(done).error());
      // The value used up the rest of the argument, so the cluster ends here.
      break;
    }
  }

  // Innermost first, so a subcommand's own mistakes are reported with its usage.
  while (!levels_.empty()) {
    auto done = finish(levels_.back());
    if (!done) return unexpected(std::move(done).error());
    levels_.pop_back();
  }
  return root_matches;
}

// Uses a new Parser for each call, because the stack of levels is state of a single run and is
// left filled when a run fails.
Expected<Matches, ParseError> parse(const Command& root, std::span<const std::string> args) {
  return Parser(root).run(args);
}

// Gives a mistake found outside the parser the same usage and help hint as the parser's own
// errors. Names in `path` that match no subcommand are skipped, and the next one is looked up in
// the same command.
ParseError usage_error(const Command& root, std::span<const std::string> path, ErrorKind kind,
                       std::string message) {
  const Command* cmd = &root;
  std::vector<std::string> names = {std::string(root.name)};
  for (const std::string& name : path) {
    if (const Command* sub = find_subcommand(*cmd, name)) {
      cmd = sub;
      names.push_back(name);
    }
  }
  return ParseError{kind, std::move(message), usage_of(*cmd, names),
                    command_path_name(names) + " --help"};
}

// Resolves `path` as usage_error does: an empty path gives the root's help, and an unknown name is
// ignored rather than reported.
std::string help_text(const Command& root, std::span<const std::string> path, bool long_form) {
  const Command* cmd = &root;
  std::vector<std::string> names = {std::string(root.name)};
  for (const std::string& name : path) {
    if (const Command* sub = find_subcommand(*cmd, name)) {
      cmd = sub;
      names.push_back(name);
    }
  }
  return render_help(*cmd, names, long_form);
}

}  // namespace zorvid::argparse
