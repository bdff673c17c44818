#include "matching/pattern_translate.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "matching/unicode_classes.h"
#include "text/encoding.h"

namespace zorvid::matching {
namespace {

// The backtracking engine knows the properties that make up a Unicode word character, so its
// classes stay short and are tested by property lookup instead of a long range list.
constexpr std::string_view kBacktrackingWordItems =
    "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";

bool is_ascii_punct(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
         (u >= 0x7B && u <= 0x7E);
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The bytes the lead byte `c` announces (1 for stray bytes): what the rewrite copies as one
// character, well-formed or not.
std::size_t char_len(char c) {
  return zorvid_core::utf8_sequence_length(static_cast<unsigned char>(c));
}

struct ClassTexts {
  std::string word, not_word, digit, not_digit, space, not_space;
};

const ClassTexts& class_items() {
  static const ClassTexts texts = [] {
    ClassTexts t;
    t.word = word_table().class_items();
    t.not_word = word_table().complement().class_items();
    t.digit = digit_table().class_items();
    t.not_digit = digit_table().complement().class_items();
    t.space = space_table().class_items();
    t.not_space = space_table().complement().class_items();
    return t;
  }();
  return texts;
}

// The code point of the well-formed character of exactly `n` bytes at s[pos]; nullopt for
// anything else.
std::optional<char32_t> decode(std::string_view s, std::size_t pos, std::size_t n) {
  char32_t cp = 0;
  if (zorvid_core::decode_utf8_char(s, pos, &cp) != n) return std::nullopt;
  return cp;
}

// The value of a hexadecimal escape's argument ("41" or "{41}"); nullopt when it is not one.
std::optional<char32_t> hex_value(std::string_view argument) {
  if (argument.size() >= 2 && argument.front() == '{' && argument.back() == '}') {
    argument = argument.substr(1, argument.size() - 2);
  }
  if (argument.empty() || argument.size() > 8) return std::nullopt;
  char32_t value = 0;
  for (const char c : argument) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

std::string both_cases(char32_t c) {
  const char lower = static_cast<char>(c | 0x20);
  return std::string{'[', static_cast<char>(lower & ~0x20), lower, ']'};
}

// Appends the other case of the ASCII letters in [lo, hi] as class items.
void append_other_case(char32_t lo, char32_t hi, std::string& items) {
  auto range = [&items](char32_t a, char32_t b) {
    items += static_cast<char>(a);
    if (b != a) {
      items += '-';
      items += static_cast<char>(b);
    }
  };
  if (const char32_t a = std::max<char32_t>(lo, 'A'), b = std::min<char32_t>(hi, 'Z'); a <= b) {
    range(a + 0x20, b + 0x20);
  }
  if (const char32_t a = std::max<char32_t>(lo, 'a'), b = std::min<char32_t>(hi, 'z'); a <= b) {
    range(a - 0x20, b - 0x20);
  }
}

class Translator {
 public:
  Translator(std::string_view pattern, const TranslateOptions& options)
      : p_(pattern), opt_(options) {}

  Translation run() {
    out_.text.reserve(p_.size() + 16);
    scopes_.push_back({opt_.unicode_classes, opt_.ascii_case_only && opt_.case_insensitive});
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '\\') {
        escape_outside();
      } else if (c == '[') {
        bracket_class();
      } else if (c == '(') {
        group_open();
      } else if (c == ')') {
        if (scopes_.size() > 1) scopes_.pop_back();
        emit(c);
      } else if (c == '^' || c == '$') {
        assertion(std::string_view(&p_[i_], 1));
        ++i_;
      } else if (folding() && is_ascii_letter(static_cast<unsigned char>(c))) {
        out_.text += both_cases(static_cast<unsigned char>(c));
        ++i_;
      } else {
        emit(c);
      }
    }
    return std::move(out_);
  }

 private:
  void emit(char c) {
    out_.text += c;
    ++i_;
  }

  void copy(std::size_t n) {
    const std::size_t end = std::min(p_.size(), i_ + n);
    out_.text.append(p_.substr(i_, end - i_));
    i_ = end;
  }

  // Copies "{...}" when it follows (the argument of \p or \x), else one character.
  void copy_argument() {
    if (i_ >= p_.size()) return;
    if (p_[i_] == '{') {
      const std::size_t close = p_.find('}', i_);
      copy(close == std::string_view::npos ? p_.size() - i_ : close - i_ + 1);
    } else {
      copy(char_len(p_[i_]));
    }
  }

  // Copies the argument of \x: "{...}" or up to two hexadecimal digits.
  void copy_hex_argument() {
    if (i_ < p_.size() && p_[i_] == '{') {
      copy_argument();
      return;
    }
    for (int k = 0; k < 2 && i_ < p_.size() && std::isxdigit(static_cast<unsigned char>(p_[i_]));
         ++k) {
      copy(1);
    }
  }

  void assertion(std::string_view text) {
    out_.has_assertion = true;
    out_.text += opt_.drop_assertions ? std::string_view("(?:)") : text;
  }

  // Unicode mode where the scanner stands: the option, changed by (?u) and (?-u) flags.
  bool unicode() const { return scopes_.back().unicode; }
  // Whether this text folds ASCII case where the scanner stands.
  bool folding() const { return scopes_.back().fold; }
  bool backtracking() const { return opt_.dialect == Dialect::Backtracking; }

  std::string perl_class(char e, bool inside) {
    const ClassTexts& t = class_items();
    std::string items;
    bool negate = false;
    switch (e) {
      case 'w':
        items = backtracking() ? std::string(kBacktrackingWordItems) : t.word;
        break;
      case 'W':
        if (inside) {
          items = t.not_word;
        } else {
          items = backtracking() ? std::string(kBacktrackingWordItems) : t.word;
          negate = true;
        }
        break;
      case 'd':
        items = t.digit;
        break;
      case 'D':
        items = inside ? t.not_digit : t.digit;
        negate = !inside;
        break;
      case 's':
        items = t.space;
        break;
      default:  // 'S'
        items = inside ? t.not_space : t.space;
        negate = !inside;
        break;
    }
    if (inside) return items;
    return (negate ? "[^" : "[") + items + "]";
  }

  std::string word_boundary(bool negated) {
    const std::string w = "[" + std::string(kBacktrackingWordItems) + "]";
    if (negated) return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
    return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
  }

  void escape_outside() {
    if (i_ + 1 >= p_.size()) {
      copy(1);  // a trailing backslash: the engine reports it
      return;
    }
    const char e = p_[i_ + 1];
    switch (e) {
      case 'Q': {
        const std::size_t end = p_.find("\\E", i_ + 2);
        if (folding()) {
          quoted_folded(end);
          return;
        }
        copy(end == std::string_view::npos ? p_.size() - i_ : end + 2 - i_);
        return;
      }
      case 'x': {
        const std::size_t start = out_.text.size();
        copy(2);
        copy_hex_argument();
        const auto value = hex_value(std::string_view(out_.text).substr(start + 2));
        if (folding() && value && is_ascii_letter(*value)) {
          out_.text.resize(start);
          out_.text += both_cases(*value);
        }
        return;
      }
      case 'p':
      case 'P':
        copy(2);
        copy_argument();
        return;
      case 'c':
        copy(3);  // a control character: the letter names it
        return;
      case 'k':
      case 'g':
        copy(2);
        if (folding() && i_ < p_.size()) {
          // A reference by name or number: "\k<name>", "\g{name}", "\k'name'", "\g1".
          const char open = p_[i_];
          if (open == '<') copy_through('>');
          if (open == '{') copy_through('}');
          if (open == '\'') {
            copy(1);
            copy_through('\'');
          }
        }
        return;
      case 'w':
      case 'W':
      case 'd':
      case 'D':
      case 's':
      case 'S':
        if (unicode()) {
          out_.text += perl_class(e, false);
          i_ += 2;
        } else {
          copy(2);
        }
        return;
      case 'b':
      case 'B':
        if (unicode()) out_.has_word_boundary = true;
        if (!opt_.drop_assertions && backtracking() && unicode()) {
          out_.has_assertion = true;
          out_.text += word_boundary(e == 'B');
        } else {
          assertion(p_.substr(i_, 2));
        }
        i_ += 2;
        return;
      case 'A':
      case 'z':
      case 'Z':
      case 'G':
        assertion(p_.substr(i_, 2));
        i_ += 2;
        return;
      default:
        copy(1 + char_len(e));
        return;
    }
  }

  // The text of \Q...\E (`end` is where its \E starts, npos for none) with ASCII letters
  // spelt as both cases and the other characters escaped where they need it.
  void quoted_folded(std::size_t end) {
    const std::size_t stop = end == std::string_view::npos ? p_.size() : end;
    i_ += 2;
    while (i_ < stop) {
      const char c = p_[i_];
      if (is_ascii_letter(static_cast<unsigned char>(c))) {
        out_.text += both_cases(static_cast<unsigned char>(c));
        ++i_;
      } else if (is_ascii_punct(c)) {
        out_.text += '\\';
        emit(c);
      } else {
        copy(std::min(char_len(c), stop - i_));
      }
    }
    i_ = end == std::string_view::npos ? p_.size() : end + 2;
  }

  void bracket_class() {
    copy(1);
    if (i_ < p_.size() && p_[i_] == '^') copy(1);
    if (i_ < p_.size() && p_[i_] == ']') copy(1);
    std::string other_case;  // items the class gains when it folds ASCII case
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == ']') {
        out_.text += other_case;
        copy(1);
        return;
      }
      if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
        const std::size_t close = p_.find(":]", i_ + 2);
        if (close != std::string_view::npos) {
          const std::string_view name = p_.substr(i_, close + 2 - i_);
          if (folding() && (name == "[:upper:]" || name == "[:lower:]")) {
            other_case += "[:upper:][:lower:]";
          }
          copy(close + 2 - i_);
          continue;
        }
      }
      const std::optional<char32_t> lo = class_item();
      std::optional<char32_t> hi = lo;
      if (lo && i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        copy(1);
        hi = class_item();
      }
      if (folding() && lo && hi && *lo <= *hi) append_other_case(*lo, *hi, other_case);
    }
  }

  // Copies one item of a bracket class; the character it stands for when it is one.
  std::optional<char32_t> class_item() {
    const char c = p_[i_];
    if (c != '\\' || i_ + 1 >= p_.size()) {
      const std::size_t n = std::min(char_len(c), p_.size() - i_);
      const auto cp = decode(p_, i_, n);
      copy(n);
      return cp;
    }
    const char e = p_[i_ + 1];
    if (e == 'x') {
      const std::size_t start = out_.text.size();
      copy(2);
      copy_hex_argument();
      return hex_value(std::string_view(out_.text).substr(start + 2));
    }
    if (e == 'p' || e == 'P') {
      copy(2);
      copy_argument();
    } else if (unicode() &&
               (e == 'w' || e == 'W' || e == 'd' || e == 'D' || e == 's' || e == 'S')) {
      out_.text += perl_class(e, true);
      i_ += 2;
    } else {
      copy(1 + char_len(e));
      if (is_ascii_punct(e)) return static_cast<unsigned char>(e);
    }
    return std::nullopt;
  }

  void group_open() {
    if (flag_group()) return;
    scopes_.push_back(scopes_.back());
    // "(?<name>" is spelled "(?P<name>" for the linear-time engine; look-behind stays.
    if (p_.substr(i_, 3) == "(?<" && i_ + 3 < p_.size() && p_[i_ + 3] != '=' && p_[i_ + 3] != '!' &&
        !backtracking()) {
      out_.text += "(?P<";
      i_ += 3;
      if (folding()) copy_through('>');
      return;
    }
    if (folding() && p_.substr(i_, 2) == "(?") {
      group_prefix();
      return;
    }
    emit('(');
  }

  // Copies up to and including the next `close` (to the end when there is none).
  void copy_through(char close) {
    const std::size_t end = p_.find(close, i_);
    copy(end == std::string_view::npos ? p_.size() - i_ : end + 1 - i_);
  }

  // Copies the opening of a "(?" group unchanged, so that the letters of its flags, names and
  // references are not spelt as both cases.
  void group_prefix() {
    const std::size_t j = i_ + 2;
    const char c = j < p_.size() ? p_[j] : '\0';
    const char next = j + 1 < p_.size() ? p_[j + 1] : '\0';
    if (c == '<' && (next == '=' || next == '!')) {
      copy(4);  // look-behind
    } else if (c == '<' || (c == 'P' && next == '<')) {
      copy_through('>');  // named group
    } else if (c == '\'') {
      copy(3);
      copy_through('\'');
    } else if (std::string_view("#&R+0123456789").find(c) != std::string_view::npos ||
               (c == 'P' && (next == '=' || next == '>'))) {
      copy_through(')');  // comment, recursion or reference: a whole item
      scopes_.pop_back();
    } else {
      // Flags, then what ends them: ":" "=" "!" ">" "|" open a group, ")" ends one.
      std::size_t k = j;
      while (k < p_.size() && (std::isalpha(static_cast<unsigned char>(p_[k])) != 0 ||
                               p_[k] == '-' || p_[k] == '^')) {
        ++k;
      }
      const bool ends_here = k < p_.size() && p_[k] == ')';
      copy(k < p_.size() ? k + 1 - i_ : k - i_);
      if (ends_here) scopes_.pop_back();
    }
  }

  // "(?flags)" or "(?flags:": the Unicode flag u, which neither engine knows, becomes the scope
  // of the Unicode spelling of classes and is removed; the other flags pass through.
  bool flag_group() {
    if (p_.substr(i_, 2) != "(?") return false;
    std::size_t j = i_ + 2;
    while (j < p_.size() && std::string_view("imsuxRU-").find(p_[j]) != std::string_view::npos) {
      ++j;
    }
    if (j == i_ + 2 || j >= p_.size() || (p_[j] != ')' && p_[j] != ':')) return false;
    const std::string_view flags = p_.substr(i_ + 2, j - (i_ + 2));
    const bool folds_itself = opt_.ascii_case_only && flags.find('i') != std::string_view::npos;
    if (flags.find('u') == std::string_view::npos && !folds_itself) return false;
    bool negated = false;
    bool unicode = this->unicode();
    bool fold = folding();
    std::string on;
    std::string off;
    for (const char f : flags) {
      if (f == '-') {
        negated = true;
      } else if (f == 'u') {
        unicode = !negated && opt_.unicode_classes;
      } else if (f == 'i' && opt_.ascii_case_only) {
        fold = !negated;
      } else {
        (negated ? off : on) += f;
      }
    }
    std::string kept = on + (off.empty() ? "" : "-" + off);
    const bool scoped = p_[j] == ':';
    if (scoped) {
      scopes_.push_back({unicode, fold});
      out_.text += "(?" + (kept.empty() ? std::string(":") : kept + ":");
    } else {
      scopes_.back() = {unicode, fold};
      if (!kept.empty()) out_.text += "(?" + kept + ")";
    }
    i_ = j + 1;
    return true;
  }

  std::string_view p_;
  TranslateOptions opt_;
  Translation out_;
  std::size_t i_ = 0;
  struct Scope {
    bool unicode;  // classes spelt as Unicode
    bool fold;     // ASCII letters spelt as both cases
  };
  std::vector<Scope> scopes_;  // per open group
};

}  // namespace

Translation translate_pattern(std::string_view pattern, const TranslateOptions& options) {
  return Translator(pattern, options).run();
}

std::optional<std::vector<std::string>> literal_alternatives(std::string_view pattern) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '|') {
      if (current.empty()) return std::nullopt;
      out.push_back(std::move(current));
      current.clear();
    } else if (c == '\\') {
      if (i + 1 >= pattern.size() || !is_ascii_punct(pattern[i + 1])) return std::nullopt;
      current += pattern[++i];
    } else if (std::string_view(".+*?()[]{}^$").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      current += c;
    }
  }
  if (current.empty()) return std::nullopt;
  out.push_back(std::move(current));
  return out;
}

}  // namespace zorvid::matching
