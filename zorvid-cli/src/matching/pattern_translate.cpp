#include "matching/pattern_translate.h"

#include <algorithm>

#include "matching/unicode_classes.h"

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

// The length of the UTF-8 character that starts with byte `c` (1 for stray bytes).
std::size_t char_len(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0xF0 && u < 0xF8) return 4;
  if (u >= 0xE0) return u < 0xF0 ? 3 : 1;
  if (u >= 0xC0) return 2;
  return 1;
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

class Translator {
 public:
  Translator(std::string_view pattern, const TranslateOptions& options)
      : p_(pattern), opt_(options) {}

  Translation run() {
    out_.text.reserve(p_.size() + 16);
    scopes_.push_back(opt_.unicode_classes);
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

  void assertion(std::string_view text) {
    out_.has_assertion = true;
    out_.text += opt_.drop_assertions ? std::string_view("(?:)") : text;
  }

  // Unicode mode where the scanner stands: the option, changed by (?u) and (?-u) flags.
  bool unicode() const { return scopes_.back(); }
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
        copy(end == std::string_view::npos ? p_.size() - i_ : end + 2 - i_);
        return;
      }
      case 'p':
      case 'P':
      case 'x':
        copy(2);
        copy_argument();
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

  void bracket_class() {
    copy(1);
    if (i_ < p_.size() && p_[i_] == '^') copy(1);
    if (i_ < p_.size() && p_[i_] == ']') copy(1);
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == ']') {
        copy(1);
        return;
      }
      if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
        const std::size_t close = p_.find(":]", i_ + 2);
        if (close != std::string_view::npos) {
          copy(close + 2 - i_);
          continue;
        }
      }
      if (c != '\\' || i_ + 1 >= p_.size()) {
        copy(char_len(c));
        continue;
      }
      const char e = p_[i_ + 1];
      if (e == 'p' || e == 'P' || e == 'x') {
        copy(2);
        copy_argument();
      } else if (unicode() &&
                 (e == 'w' || e == 'W' || e == 'd' || e == 'D' || e == 's' || e == 'S')) {
        out_.text += perl_class(e, true);
        i_ += 2;
      } else {
        copy(1 + char_len(e));
      }
    }
  }

  void group_open() {
    if (flag_group()) return;
    scopes_.push_back(unicode());
    // "(?<name>" is spelled "(?P<name>" for the linear-time engine; look-behind stays.
    if (p_.substr(i_, 3) == "(?<" && i_ + 3 < p_.size() && p_[i_ + 3] != '=' && p_[i_ + 3] != '!' &&
        !backtracking()) {
      out_.text += "(?P<";
      i_ += 3;
      return;
    }
    emit('(');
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
    if (flags.find('u') == std::string_view::npos) return false;
    bool negated = false;
    bool unicode = this->unicode();
    std::string on;
    std::string off;
    for (const char f : flags) {
      if (f == '-') {
        negated = true;
      } else if (f == 'u') {
        unicode = !negated && opt_.unicode_classes;
      } else {
        (negated ? off : on) += f;
      }
    }
    std::string kept = on + (off.empty() ? "" : "-" + off);
    const bool scoped = p_[j] == ':';
    if (scoped) {
      scopes_.push_back(unicode);
      out_.text += "(?" + (kept.empty() ? std::string(":") : kept + ":");
    } else {
      scopes_.back() = unicode;
      if (!kept.empty()) out_.text += "(?" + kept + ")";
    }
    i_ = j + 1;
    return true;
  }

  std::string_view p_;
  TranslateOptions opt_;
  Translation out_;
  std::size_t i_ = 0;
  std::vector<bool> scopes_;  // Unicode mode per open group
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
