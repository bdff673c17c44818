// Schema patterns on Boost.Regex. Boost's Perl syntax is close to ECMA 262's, and a pattern is
// rewritten before it is compiled only where the two read the same text otherwise:
// - "\uXXXX" (a pair of them for a surrogate pair) is a code point; Perl reads "\u" as a class of
//   upper-case letters, and "\l", "\L" and "\U" as classes too (and "\N{name}" in a class as a
//   named character), which are letters in ECMA 262. "\v" is U+000B alone, "\b" in a class is
//   U+0008, "\cX" a control character (a "\" before anything else is itself), "\0" and a
//   class's "\1" to "\7" octal escapes of at most three digits, "\xXX" exactly two hex digits,
//   and "\1"... outside a class and "\k<name>" a backreference, which matches the empty text
//   while its group has matched nothing (Perl's fails).
// - Any other escape of a character that is not a letter or a digit stands for that character;
//   Perl gives "\<", "\>", "\`" and "\'" meanings of their own, so these are written as code
//   points.
// - In a class, every character but an ASCII letter or digit is written as a code point: "[" is a
//   plain character (Perl opens "[:alpha:]" there), and "-" too where it joins no range. "[]"
//   matches nothing and "[^]" any character. A class with two or more negated class escapes
//   ("[\S\W]") has them written as ranges: Boost would take the characters outside all of them,
//   where a class is the union of its items. A "{", "}" or "]" that starts no repeat or class is a
//   plain character.
// - Repeat counts beyond 10^18 become 10^18: Perl would read such a "{" as a plain character.
// "^" and "$" mean the start and the end of the text (the compile option no_mod_m), as they do in
// ECMA 262 without the multiline flag; Perl's "$" would also match before a final newline. "."
// stops at the ECMA 262 line terminators only (no_mod_s, and is_separator below). What Perl has
// and ECMA 262 does not (lookbehind, "\A", "\z", "\h", "\Q...\E", "(?i)", ...) keeps Perl's
// meaning, but for two things that are refused: Unicode properties ("\p", "\P") and calls of groups
// ("(?R)", "(?1)", ...).
//
// The text is searched a code point at a time through a bidirectional iterator that decodes UTF-8
// where it stands. The traits class gives "\d", "\w", "\b" and "\s" their ECMA 262 meaning (ASCII
// digits, ASCII letters and digits and "_", the ECMA 262 white space and line terminators)
// whatever the locale. Boost.Regex keeps its saved states on the heap, in blocks of 4 KB, and its
// parser refuses groups nested more than 400 deep, so no pattern reaches far into the stack. Its
// own store of 1024 blocks (4 MB) held the saved states of a repeated group over some tens of
// kilobytes of text; a search in a validation may take as many blocks as the validation's memory
// bound has room for, and one outside any validation keeps Boost's store. It stops a search that
// visits more states than its limit; that limit is set below for each search (for an iterator that
// is not random-access it would be a fixed 10^8, and for a random-access one it grows with the
// square of the pattern).
#include "shared_core/json/JsonSchemaPattern.hpp"

#include <algorithm>
#include <array>
#include <boost/regex.hpp>
#include <cstdint>
#include <iterator>
#include <locale>
#include <string>
#include <unordered_map>
#include <utility>

#include "shared_core/json/JsonStateAllocator.hpp"
#include "shared_core/json/JsonValueIds.hpp"

// The line terminators of code points, where "." stops and "(?m)" lines end: ECMA 262's. Boost's
// own also counts FF and U+0085, and compares only the low 16 bits of a code point (so U+12028 was
// one). Only the schema patterns' expressions, of char32_t, use it.
template <>
inline bool boost::BOOST_REGEX_DETAIL_NS::is_separator<char32_t>(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
}

namespace brenlo::core::json::detail {

namespace {

// UTF-8

// A code point, or a byte that starts no well-formed sequence (kStrayByte + the byte), and the
// number of bytes it takes.
struct Decoded {
  char32_t codePoint;
  std::size_t length;
};

constexpr char32_t kStrayByte = 0x110000;

// Reads the code point at `at`, before `end`; the bounds of the second byte follow the Unicode
// table of well-formed sequences (no overlong forms, surrogates or code points past U+10FFFF).
Decoded decodeAt(const unsigned char* at, const unsigned char* end) {
  const unsigned char lead = *at;
  if (lead < 0x80) return {lead, 1};
  const Decoded stray{kStrayByte + lead, 1};
  std::size_t length = 0;
  char32_t codePoint = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0FU;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07U;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return stray;
  }
  if (static_cast<std::size_t>(end - at) < length) return stray;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char byte = at[i];
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return stray;
    codePoint = (codePoint << 6) | (byte & 0x3FU);
  }
  return {codePoint, length};
}

// The length of the character that ends at `at` (after `begin`). A well-formed sequence ends there
// only when its lead byte starts a character as the text is read forwards (a lead byte is never
// inside another sequence), so reading backwards finds the same characters.
std::size_t lengthBefore(const unsigned char* begin, const unsigned char* at,
                         const unsigned char* end) {
  for (std::size_t length = 2; length <= 4; ++length) {
    if (static_cast<std::size_t>(at - begin) < length) break;
    if (decodeAt(at - length, end).length == length) return length;
  }
  return 1;
}

// The code points of a pattern's source, or nothing when it is not UTF-8.
std::optional<std::u32string> decodeSource(std::string_view source) {
  const auto* at = reinterpret_cast<const unsigned char*>(source.data());
  const unsigned char* const end = at + source.size();
  std::u32string codePoints;
  codePoints.reserve(source.size());
  while (at != end) {
    const Decoded decoded = decodeAt(at, end);
    if (decoded.codePoint >= kStrayByte) return std::nullopt;
    codePoints += decoded.codePoint;
    at += decoded.length;
  }
  return codePoints;
}

// Character classes

bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool isAsciiLower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool isAsciiUpper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiLetter(char32_t c) { return isAsciiLower(c) || isAsciiUpper(c); }
bool isHexDigit(char32_t c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isLineTerminator(char32_t c) { return boost::BOOST_REGEX_DETAIL_NS::is_separator(c); }

// ECMA 262 white space: TAB, VT, FF, SP, NBSP, BOM and the space separators (Zs).
bool isEcmaWhiteSpace(char32_t c) {
  return c == '\t' || c == 0x0B || c == 0x0C || c == ' ' || c == 0xA0 || c == 0xFEFF ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The traits of Boost.Regex for code points (char32_t), with the classes of ECMA 262 and ASCII
// meanings for the POSIX names, independent of any locale. The names are those Boost.Regex calls.
// NOLINTBEGIN(readability-identifier-naming)
class EcmaTraits {
 public:
  using char_type = char32_t;
  using size_type = std::size_t;
  using string_type = std::u32string;
  using locale_type = std::locale;
  using char_class_type = std::uint32_t;
  // Boost.Regex asks the syntax of each character here, not of a locale.
  struct boost_extensions_tag {};

  static size_type length(const char_type* text) {
    return std::char_traits<char32_t>::length(text);
  }

  boost::regex_constants::syntax_type syntax_type(char_type c) const {
    return c < 0x80 ? boost::BOOST_REGEX_DETAIL_NS::get_default_syntax_type(static_cast<char>(c))
                    : boost::regex_constants::syntax_char;
  }
  boost::regex_constants::escape_syntax_type escape_syntax_type(char_type c) const {
    return c < 0x80
               ? boost::BOOST_REGEX_DETAIL_NS::get_default_escape_syntax_type(static_cast<char>(c))
               : boost::regex_constants::escape_type_identity;
  }

  char_type translate(char_type c) const { return c; }
  char_type translate_nocase(char_type c) const { return tolower(c); }
  char_type translate(char_type c, bool icase) const { return icase ? translate_nocase(c) : c; }
  char_type tolower(char_type c) const { return isAsciiUpper(c) ? c + ('a' - 'A') : c; }
  char_type toupper(char_type c) const { return isAsciiLower(c) ? c - ('a' - 'A') : c; }

  // Ranges compare code points.
  string_type transform(const char_type* begin, const char_type* end) const {
    return string_type(begin, end);
  }
  string_type transform_primary(const char_type* begin, const char_type* end) const {
    return string_type(begin, end);
  }
  string_type lookup_collatename(const char_type* begin, const char_type* end) const {
    return end - begin == 1 ? string_type(begin, end) : string_type();
  }

  // A class by its name in any case: for "\S", Boost.Regex asks for "S" and negates it.
  char_class_type lookup_classname(const char_type* begin, const char_type* end) const {
    string_type name(begin, end);
    for (char32_t& c : name) c = tolower(c);
    const int id =
        boost::BOOST_REGEX_DETAIL_NS::get_default_class_id(name.data(), name.data() + name.size());
    return id < 0 ? 0 : kClassesById[id];
  }

  bool isctype(char_type c, char_class_type classes) const { return (classesOf(c) & classes) != 0; }

  int value(char_type c, int radix) const {
    int digit = -1;
    if (isAsciiDigit(c)) digit = static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'z') digit = static_cast<int>(c - 'a') + 10;
    if (c >= 'A' && c <= 'Z') digit = static_cast<int>(c - 'A') + 10;
    return digit < radix ? digit : -1;
  }
  std::intmax_t toi(const char_type*& begin, const char_type* end, int radix) const {
    return boost::BOOST_REGEX_DETAIL_NS::global_toi(begin, end, radix, *this);
  }

  locale_type imbue(locale_type) { return std::locale::classic(); }
  locale_type getloc() const { return std::locale::classic(); }
  std::string error_string(boost::regex_constants::error_type code) const {
    return boost::BOOST_REGEX_DETAIL_NS::get_default_error_string(code);
  }

 private:
  static constexpr char_class_type kDigit = 1U << 0;
  static constexpr char_class_type kAlpha = 1U << 1;
  static constexpr char_class_type kLower = 1U << 2;
  static constexpr char_class_type kUpper = 1U << 3;
  static constexpr char_class_type kUnderscore = 1U << 4;
  static constexpr char_class_type kSpace = 1U << 5;
  static constexpr char_class_type kBlank = 1U << 6;
  static constexpr char_class_type kHorizontal = 1U << 7;
  static constexpr char_class_type kVertical = 1U << 8;
  static constexpr char_class_type kControl = 1U << 9;
  static constexpr char_class_type kGraph = 1U << 10;
  static constexpr char_class_type kPrint = 1U << 11;
  static constexpr char_class_type kPunct = 1U << 12;
  static constexpr char_class_type kHexDigit = 1U << 13;
  static constexpr char_class_type kWide = 1U << 14;

  // The classes `c` belongs to.
  static char_class_type classesOf(char32_t c) {
    char_class_type classes = 0;
    if (isAsciiDigit(c)) classes |= kDigit;
    if (isAsciiLower(c)) classes |= kLower | kAlpha;
    if (isAsciiUpper(c)) classes |= kUpper | kAlpha;
    if (c == '_') classes |= kUnderscore;
    if (isHexDigit(c)) classes |= kHexDigit;
    if (c == ' ' || c == '\t') classes |= kBlank;
    if (isEcmaWhiteSpace(c) || isLineTerminator(c)) classes |= kSpace;
    if (isEcmaWhiteSpace(c) && c != 0x0B && c != 0x0C) classes |= kHorizontal;
    if (isLineTerminator(c) || c == 0x0B || c == 0x0C || c == 0x85) classes |= kVertical;
    if (c < 0x20 || c == 0x7F) classes |= kControl;
    if (c >= 0x20 && c < 0x7F) classes |= kPrint;
    if (c > 0x20 && c < 0x7F)
      classes |= (classes & (kAlpha | kDigit)) != 0 ? kGraph : kGraph | kPunct;
    if (c > 0x7F) classes |= kWide;
    return classes;
  }

  // By Boost.Regex's class ids, in their order.
  static constexpr char_class_type kClassesById[] = {
      kAlpha | kDigit,                // alnum
      kAlpha,                         // alpha
      kBlank,                         // blank
      kControl,                       // cntrl
      kDigit,                         // d
      kDigit,                         // digit
      kGraph,                         // graph
      kHorizontal,                    // h
      kLower,                         // l
      kLower,                         // lower
      kPrint,                         // print
      kPunct,                         // punct
      kSpace,                         // s
      kSpace,                         // space
      kUpper,                         // u
      kWide,                          // unicode
      kUpper,                         // upper
      kVertical,                      // v
      kAlpha | kDigit | kUnderscore,  // w
      kAlpha | kDigit | kUnderscore,  // word
      kHexDigit,                      // xdigit
  };
};
// NOLINTEND(readability-identifier-naming)

// Translation from ECMA 262 to Boost's Perl syntax

// Counts past this are written as this: no string is that long.
constexpr std::size_t kMaxCountDigits = 18;

void appendCodePoint(std::u32string& out, char32_t c) {
  static const char kHex[] = "0123456789ABCDEF";
  std::u32string digits;
  do {
    digits.insert(digits.begin(), static_cast<char32_t>(kHex[c & 0xFU]));
    c >>= 4;
  } while (c != 0);
  out += U"\\x{";
  out += digits;
  out += U'}';
}

// The last code point the text's iterator gives: a stray byte 0xFF.
constexpr char32_t kLastCodePoint = kStrayByte + 0xFF;

// Every class a class escape names lies below this; past it, each complement goes on to the end.
constexpr char32_t kClassEscapesEnd = 0x10000;

// The code points outside the class that the negated escape `letter` ("D", "S", "W", "H" or "V")
// names, as the ranges of a Boost set, and their number.
struct Complement {
  std::u32string ranges;
  std::size_t count = 0;
};

Complement complementOf(char32_t letter) {
  const EcmaTraits traits;
  const char32_t name = traits.tolower(letter);
  const EcmaTraits::char_class_type mask = traits.lookup_classname(&name, &name + 1);
  Complement complement;
  const auto appendRange = [&complement](char32_t first, char32_t last) {
    appendCodePoint(complement.ranges, first);
    complement.ranges += U'-';
    appendCodePoint(complement.ranges, last);
    ++complement.count;
  };
  std::optional<char32_t> gapStart;
  for (char32_t c = 0; c < kClassEscapesEnd; ++c) {
    if (!traits.isctype(c, mask)) {
      if (!gapStart) gapStart = c;
    } else if (gapStart) {
      appendRange(*gapStart, c - 1);
      gapStart.reset();
    }
  }
  appendRange(gapStart.value_or(kClassEscapesEnd), kLastCodePoint);
  return complement;
}

// The letters of the escapes that stand for the complement of a class: "\D", "\S", "\W", and
// Perl's "\H" and "\V".
constexpr std::u32string_view kNegatedClassEscapes = U"DSWHV";

// complementOf each negated escape, made once.
const Complement& complementRanges(char32_t letter) {
  static const std::array<Complement, kNegatedClassEscapes.size()> kComplements = [] {
    std::array<Complement, kNegatedClassEscapes.size()> complements;
    for (std::size_t i = 0; i < complements.size(); ++i) {
      complements[i] = complementOf(kNegatedClassEscapes[i]);
    }
    return complements;
  }();
  return kComplements[kNegatedClassEscapes.find(letter)];
}

// A pattern in Boost's syntax, and the number of items of its largest class.
struct Translation {
  std::u32string text;
  std::size_t largestClass = 0;
};

class EcmaTranslation {
 public:
  explicit EcmaTranslation(const std::u32string& source) : m_in(source) {}

  // The translation, or nothing when the pattern calls a group or itself (recursion, which ECMA
  // 262 does not have: Boost.Regex copies its state at each call, work that no limit counts) or
  // tests a Unicode property ("\p{L}", "\pL": ECMA 262 gives them no meaning without the "u"
  // flag, and Boost's would be an ASCII class).
  std::optional<Translation> translate() {
    while (!atEnd()) {
      switch (m_in[m_at]) {
        case '\\':
          escape(false);
          break;
        case '[':
          characterClass();
          break;
        case '{':
          if (!repeatCount()) plain();
          break;
        case '}':
        case ']':
          plain();
          break;
        case '(':
          if (startsWith(U"(?#")) {
            copyThrough(U")");
          } else if (callsAGroup()) {
            return std::nullopt;
          } else {
            m_out += m_in[m_at++];
          }
          break;
        default:
          m_out += m_in[m_at++];
      }
    }
    if (m_refused) return std::nullopt;
    return Translation{std::move(m_out), m_largestClass};
  }

 private:
  bool atEnd() const { return m_at >= m_in.size(); }

  bool startsWith(std::u32string_view text) const {
    return std::u32string_view(m_in).substr(m_at, text.size()) == text;
  }

  // The next `count` characters, when all are hex digits, as a number.
  std::optional<char32_t> hexAt(std::size_t at, std::size_t count) const {
    if (at + count > m_in.size()) return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!isHexDigit(m_in[i])) return std::nullopt;
      value = value * 16 + static_cast<char32_t>(EcmaTraits().value(m_in[i], 16));
    }
    return value;
  }

  // Copies the source up to and including `end` (to the end of the source when it is missing).
  void copyThrough(std::u32string_view end) {
    const std::size_t found = m_in.find(end, m_at);
    const std::size_t stop = found == std::u32string::npos ? m_in.size() : found + end.size();
    m_out.append(m_in, m_at, stop - m_at);
    m_at = stop;
  }

  // "(?R)", "(?1)", "(?+1)", "(?-1)", "(?&name)" or "(?P>name)" at the current place.
  bool callsAGroup() const {
    if (!startsWith(U"(?")) return false;
    const char32_t next = m_at + 2 < m_in.size() ? m_in[m_at + 2] : 0;
    const char32_t after = m_at + 3 < m_in.size() ? m_in[m_at + 3] : 0;
    return next == 'R' || next == '&' || isAsciiDigit(next) ||
           ((next == '+' || next == '-') && isAsciiDigit(after)) || (next == 'P' && after == '>');
  }

  // The character at the current place, taken as itself.
  void plain() { appendCodePoint(m_out, m_in[m_at++]); }

  // "{n}", "{n,}" or "{n,m}" after an atom; false (nothing read) when the "{" starts none.
  bool repeatCount() {
    std::size_t at = m_at + 1;
    const auto digits = [this, &at]() {
      const std::size_t start = at;
      while (at < m_in.size() && isAsciiDigit(m_in[at])) ++at;
      return std::make_pair(start, at);
    };
    const auto low = digits();
    if (low.first == low.second) return false;
    std::optional<std::pair<std::size_t, std::size_t>> high;
    if (at < m_in.size() && m_in[at] == ',') {
      ++at;
      high = digits();
    }
    if (at >= m_in.size() || m_in[at] != '}') return false;
    m_out += U'{';
    appendCount(low);
    if (high) {
      m_out += U',';
      if (high->first != high->second) appendCount(*high);
    }
    m_out += U'}';
    m_at = at + 1;
    return true;
  }

  void appendCount(std::pair<std::size_t, std::size_t> digits) {
    std::size_t first = digits.first;
    while (first + 1 < digits.second && m_in[first] == '0') ++first;
    if (digits.second - first > kMaxCountDigits) {
      m_out += U"1";
      m_out.append(kMaxCountDigits, U'0');
    } else {
      m_out.append(m_in, first, digits.second - first);
    }
  }

  // A class, each of its items written so that Boost's set syntax reads it as ECMA 262 does:
  // characters other than ASCII letters and digits as code points, so that "[", "-" and "^" stand
  // for themselves where Perl would read "[:alpha:]", a range or a negation.
  //
  // A class is the union of its items. Boost keeps the negated class escapes of a set in one mask
  // and takes a character that is in none of their classes, which is the union only while there is
  // one: "[\S\W]" would be the characters neither white space nor word characters (ECMA 262: all
  // of them). A class with two or more negated escapes has each written out as the ranges of
  // its complement, which the set unites as it unites any ranges; such a class counts each range
  // as an item.
  void characterClass() {
    ++m_at;
    const bool negated = !atEnd() && m_in[m_at] == '^';
    if (negated) ++m_at;
    if (!atEnd() && m_in[m_at] == ']') {
      ++m_at;
      m_out += negated ? U"[\\s\\S]" : U"[^\\s\\S]";
      return;
    }
    const std::size_t start = m_at;
    const std::size_t written = m_out.size();
    std::size_t items = classItems(negated);
    if (m_negatedEscapes >= 2) {
      m_at = start;
      m_out.resize(written);
      m_spellOutNegatedEscapes = true;
      items = classItems(negated);
      m_spellOutNegatedEscapes = false;
    }
    m_largestClass = std::max(m_largestClass, items);
  }

  // The items of a class from the current place (after its "[" and "^"), through its "]"; the
  // number of items Boost's set holds for them.
  std::size_t classItems(bool negated) {
    m_out += negated ? U"[^" : U"[";
    m_negatedEscapes = 0;
    m_spelledOutRanges = 0;
    std::size_t items = 0;
    for (; !atEnd() && m_in[m_at] != ']'; ++items) classItem();
    if (!atEnd()) m_out += m_in[m_at++];  // an unclosed class stays unclosed: Boost refuses it
    return items + m_spelledOutRanges;
  }

  // One item of a class: an atom, or two atoms with a "-" between them. In ECMA 262 a "-" is a
  // range only between two atoms: first or last in the class, and right after a range, it stands
  // for itself ("[-a]", "[a-]", "[a-z-_]", "[a-b-c]"). After a class escape it stands for itself
  // too, and the atom after it is not the start of another range ("[\w-.]" is "\w", "-" and ".",
  // by the lenient grammar of Annex B). Before a class escape, Boost's reading is kept: "[a-\d]"
  // is the range from "a" to "d".
  void classItem() {
    const bool afterClassEscape = classEscapeAt(m_at);
    classAtom(false);
    if (!rangeDashAt(m_at)) return;
    ++m_at;
    if (afterClassEscape) {
      appendCodePoint(m_out, '-');
    } else {
      m_out += U'-';
    }
    classAtom(!afterClassEscape);
  }

  // One character of a class, or one escape; `rangeEnd` when it ends a range. A negated class
  // escape that ends no range is counted, and written out as its complement where the class has
  // more than one.
  void classAtom(bool rangeEnd) {
    const char32_t c = m_in[m_at];
    if (!rangeEnd && negatedClassEscapeAt(m_at)) {
      ++m_negatedEscapes;
      if (m_spellOutNegatedEscapes) {
        const Complement& complement = complementRanges(m_in[m_at + 1]);
        m_out += complement.ranges;
        m_spelledOutRanges += complement.count - 1;
        m_at += 2;
        return;
      }
    }
    if (c == '\\') {
      escape(true);
    } else if (isAsciiLetter(c) || isAsciiDigit(c)) {
      m_out += m_in[m_at++];
    } else {
      plain();
    }
  }

  // Whether the "-" at `at` joins the atoms on either side of it: there is one after it.
  bool rangeDashAt(std::size_t at) const {
    return at + 1 < m_in.size() && m_in[at] == '-' && m_in[at + 1] != ']';
  }

  // Whether an escape at `at` stands for a set of characters in a class: ECMA 262's "\d", "\s",
  // "\w" and their complements, and Perl's "\h", "\H" and "\V".
  bool classEscapeAt(std::size_t at) const {
    static constexpr std::u32string_view kClassEscapes = U"dDsSwWhHV";
    return at + 1 < m_in.size() && m_in[at] == '\\' &&
           kClassEscapes.find(m_in[at + 1]) != std::u32string_view::npos;
  }

  // Whether an escape at `at` stands for the complement of a class (kNegatedClassEscapes).
  bool negatedClassEscapeAt(std::size_t at) const {
    return at + 1 < m_in.size() && m_in[at] == '\\' &&
           kNegatedClassEscapes.find(m_in[at + 1]) != std::u32string_view::npos;
  }

  // "\uXXXX", with the low half of a surrogate pair when one follows the high half.
  void unicodeEscape(char32_t unit) {
    m_at += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF && startsWith(U"\\u")) {
      const std::optional<char32_t> low = hexAt(m_at + 2, 4);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (*low - 0xDC00);
        m_at += 6;
      }
    }
    appendCodePoint(m_out, unit);
  }

  void escape(bool inClass) {
    if (m_at + 1 >= m_in.size()) {  // a lone "\" at the end: Boost refuses it
      m_out += m_in[m_at++];
      return;
    }
    const char32_t c = m_in[m_at + 1];
    if (c == 'u' || c == 'x') {
      hexEscape(c == 'u' ? 4 : 2);
    } else if (c == 'c') {
      controlEscape(inClass);
    } else if (c == 'v' || (c == 'b' && inClass)) {
      appendCodePoint(m_out, c == 'v' ? 0x0B : 0x08);
      m_at += 2;
    } else if (c == '0' || (inClass && isAsciiDigit(c))) {
      octalEscape();
    } else if (isAsciiDigit(c)) {
      backreference();
    } else if (c == 'k' && !inClass && m_at + 2 < m_in.size() && m_in[m_at + 2] == '<') {
      namedBackreference();
    } else if (c == 'p' || c == 'P') {  // a Unicode property, which this syntax cannot test
      m_refused = true;
      m_at += 2;
    } else if (c == 'Q' && !inClass) {
      copyThrough(U"\\E");
    } else if (c == 'l' || c == 'L' || c == 'U' || (c == 'N' && inClass)) {
      m_at += 1;  // Boost's classes of letters by case, and its "\N{name}" in a set
      plain();
    } else if (isAsciiLetter(c)) {  // a class or Perl's meaning
      m_out.append(m_in, m_at, 2);
      m_at += 2;
    } else {
      m_at += 1;
      plain();
    }
  }

  // "\uXXXX" or "\xXX"; without its hex digits, the letter itself.
  void hexEscape(std::size_t digits) {
    const bool unicode = m_in[m_at + 1] == 'u';
    const std::optional<char32_t> value = hexAt(m_at + 2, digits);
    if (!value) {
      m_at += 1;
      plain();
    } else if (unicode) {
      unicodeEscape(*value);
    } else {
      m_at += 2 + digits;
      appendCodePoint(m_out, *value);
    }
  }

  // "\c" and an ASCII letter is a control character, and so in a class with a digit or "_" (Annex
  // B); before anything else the "\" stands for itself and the "c" is read next. Perl would take
  // any character after "\c".
  void controlEscape(bool inClass) {
    const char32_t next = m_at + 2 < m_in.size() ? m_in[m_at + 2] : 0;
    if (isAsciiLetter(next) || (inClass && (isAsciiDigit(next) || next == '_'))) {
      appendCodePoint(m_out, next % 32);
      m_at += 3;
      return;
    }
    plain();
  }

  // "\0", and in a class "\1" to "\9", as Annex B reads them: an octal escape of at most three
  // digits and a value of at most 0377 ("\0" alone is U+0000), and "\8" and "\9" the digits
  // themselves. Perl reads four digits after "\0" and refuses "\1" in a class.
  void octalEscape() {
    ++m_at;
    const char32_t first = m_in[m_at];
    if (first > '7') {
      plain();
      return;
    }
    const std::size_t end = std::min(m_in.size(), m_at + (first <= '3' ? 3 : 2));
    char32_t value = 0;
    for (; m_at < end && m_in[m_at] >= '0' && m_in[m_at] <= '7'; ++m_at) {
      value = value * 8 + (m_in[m_at] - '0');
    }
    appendCodePoint(m_out, value);
  }

  // "\1"... outside a class: a backreference by its whole number, which matches the empty text
  // while its group has matched nothing (Perl's fails).
  void backreference() {
    std::size_t end = m_at + 1;
    while (end < m_in.size() && isAsciiDigit(m_in[end])) ++end;
    const std::u32string group = m_in.substr(m_at + 1, end - m_at - 1);
    m_out += U"(?:(?(" + group + U")\\g{" + group + U"}))";
    m_at = end;
  }

  // "\k<name>": a backreference by the group's name, which matches the empty text while the group
  // has matched nothing, as a numbered one does. Without its ">" it is left to Boost, which refuses
  // it.
  void namedBackreference() {
    const std::size_t close = m_in.find(U'>', m_at + 3);
    if (close == std::u32string::npos) {
      m_out.append(m_in, m_at, 2);
      m_at += 2;
      return;
    }
    const std::u32string name = m_in.substr(m_at + 3, close - m_at - 3);
    m_out += U"(?:(?(<" + name + U">)\\k<" + name + U">))";
    m_at = close + 1;
  }

  const std::u32string& m_in;
  std::size_t m_at = 0;
  std::u32string m_out;
  std::size_t m_largestClass = 0;
  // In the class being written: its negated class escapes, whether they are written out, and the
  // ranges written for them beyond one an escape.
  std::size_t m_negatedEscapes = 0;
  bool m_spellOutNegatedEscapes = false;
  std::size_t m_spelledOutRanges = 0;
  bool m_refused = false;
};

// Work

// Longer sources are refused: Boost.Regex takes some microseconds and a few hundred bytes for each
// state it compiles (every alternative keeps a map of the bytes that may start it), so a pattern of
// 1 MB took seconds and hundreds of MB to compile.
constexpr std::size_t kMaxPatternBytes = std::size_t{64} << 10;

// A search is charged ticks, and the budget a step for every kTicksPerStep of them: a step takes
// about as long as a state of Boost.Regex (times the pattern's weight), and as four characters
// stepped over, forwards or back (a backreference steps over its text at one state). Setting up a
// place for each group of the pattern costs a tick a group.
constexpr std::size_t kTicksPerStep = 4;
constexpr std::size_t kTicksPerState = 4;
// The states one search may visit, divided by the pattern's weight: about as much work as the
// least budget of a validation.
constexpr std::size_t kSearchStates = std::size_t{1} << 26;
// A state that tests a character against a class compares it with each of the class's items in
// turn: the pattern's weight is 1, and 1 more for every so many items of its largest class.
constexpr std::size_t kClassItemsPerWeight = 16;
// The weight of a state of the pattern `translation`.
std::size_t weightOf(const Translation& translation) {
  return 1 + translation.largestClass / kClassItemsPerWeight;
}

// Compiling a pattern takes time linear in its source, at most about as long as this many steps
// for each byte ("a|a|...", "a*a*...", 64 KiB of them in some 45 ms; the same of plain letters in
// 1 ms). It holds memory linear in its source too, up to some 260 bytes for each byte of those.
constexpr std::size_t kCompileStepsPerSourceByte = 32;

std::size_t compileStepsOf(std::string_view source) {
  return 1 + source.size() * kCompileStepsPerSourceByte;
}

thread_local StateAllocator* t_patternBudget = nullptr;

// The states the next search of this thread may visit, and those the last one visited.
thread_local std::ptrdiff_t t_stateLimit = 0;
thread_local std::ptrdiff_t t_statesVisited = 0;
// The blocks of saved states the next search of this thread may hold at once.
thread_local std::size_t t_storeBlocks = BOOST_REGEX_MAX_BLOCKS;
// The count of states of the search under way on this thread, while it runs.
thread_local std::ptrdiff_t* t_searchStates = nullptr;

// A repeat of a group keeps its count on the stack of saved states, and a repeat entered again
// after the repeats inside it looks for its count back through the counts they hold, which may be
// all the repetitions of the inner repeats: in "^(((a{0,1000}){0,1000}){0,1000})b$" a thousand
// and more for each state. The counts a search passes on the way are charged to it as states, so
// many of them as one (about as long as a state takes).
constexpr std::size_t kRepeatCountsPerState = 4;

void chargeRepeatCountsPassed(std::size_t passed) {
  if (t_searchStates != nullptr) {
    *t_searchStates += static_cast<std::ptrdiff_t>(passed / kRepeatCountsPerState);
  }
}

// The ticks of one search and their charge to the budget in use: charged every kTicksPerCharge
// ticks while the search steps through the text, and the rest once it ends. Once a charge has
// failed no other is made, so Boost.Regex can undo its saved states without a second exception.
class SearchMeter {
 public:
  explicit SearchMeter(StateAllocator* budget) : m_budget(budget) {}

  void count(std::size_t ticks) { m_ticks += ticks; }

  void step() {
    if (++m_ticks >= kTicksPerCharge) charge(m_ticks / kTicksPerStep);
  }

  void settle() { charge((m_ticks + kTicksPerStep - 1) / kTicksPerStep); }

 private:
  static constexpr std::size_t kTicksPerCharge = std::size_t{1} << 14;

  void charge(std::size_t steps) {
    m_ticks -= std::min(m_ticks, steps * kTicksPerStep);
    if (m_budget == nullptr || m_failed) return;
    m_failed = true;
    m_budget->charge(steps);
    m_failed = false;
  }

  StateAllocator* m_budget;
  std::size_t m_ticks = 0;
  bool m_failed = false;
};

// The text of one search and its meter.
struct Subject {
  const unsigned char* begin;
  const unsigned char* end;
  SearchMeter* meter;
};

// The code points of a Subject, read where the iterator stands. Bidirectional, not random-access:
// Boost.Regex then takes the limit of states from estimate_max_state_count(void*) below.
class CodePointIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = char32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const char32_t*;
  using reference = char32_t;

  CodePointIterator() = default;
  CodePointIterator(const unsigned char* at, const Subject* subject)
      : m_at(at), m_subject(subject) {}

  char32_t operator*() const { return decodeAt(m_at, m_subject->end).codePoint; }

  CodePointIterator& operator++() {
    m_subject->meter->step();
    m_at += decodeAt(m_at, m_subject->end).length;
    return *this;
  }
  CodePointIterator operator++(int) {
    CodePointIterator before = *this;
    ++*this;
    return before;
  }
  CodePointIterator& operator--() {
    m_subject->meter->step();
    m_at -= lengthBefore(m_subject->begin, m_at, m_subject->end);
    return *this;
  }
  CodePointIterator operator--(int) {
    CodePointIterator before = *this;
    --*this;
    return before;
  }

  friend bool operator==(const CodePointIterator& left, const CodePointIterator& right) {
    return left.m_at == right.m_at;
  }
  friend bool operator!=(const CodePointIterator& left, const CodePointIterator& right) {
    return left.m_at != right.m_at;
  }

 private:
  const unsigned char* m_at = nullptr;
  const Subject* m_subject = nullptr;
};

using Regex = boost::basic_regex<char32_t, EcmaTraits>;
// What boost::regex_search(first, last, regex) runs.
using Matcher = boost::BOOST_REGEX_DETAIL_NS::perl_matcher<
    CodePointIterator, std::allocator<boost::sub_match<CodePointIterator>>, EcmaTraits>;

}  // namespace

}  // namespace brenlo::core::json::detail

// Three members of Boost.Regex's matcher, for the searches of schema patterns only: its limit of
// states, fixed for a bidirectional iterator, is the one the pattern's weight leaves it; the
// number of states it visited is kept for the charge; and its store of saved states grows to the
// blocks the search is given rather than Boost's fixed count.
// NOLINTBEGIN(readability-identifier-naming)
namespace boost::BOOST_REGEX_DETAIL_NS {

// Boost's own, but that the counts passed in the search for a repeat's count are charged to the
// search (chargeRepeatCountsPassed). Its matcher builds one in place among the saved states and
// drops it as Boost's, so it keeps Boost's members and their meaning.
template <>
class repeater_count<brenlo::core::json::detail::CodePointIterator> {
  using Iterator = brenlo::core::json::detail::CodePointIterator;

  repeater_count** stack;
  repeater_count* next;
  int state_id;
  std::size_t count;   // the number of iterations so far
  Iterator start_pos;  // where the last repeat started

  // The count of repeat `n` from `p` on, or null; `passed` counts the counts passed on the way.
  repeater_count* unwind_until(int n, repeater_count* p, int current_recursion_id,
                               std::size_t& passed) {
    while (p && (p->state_id != n)) {
      if (-2 - current_recursion_id == p->state_id) return 0;
      p = p->next;
      ++passed;
      if (p && (p->state_id < 0)) {
        p = unwind_until(p->state_id, p, current_recursion_id, passed);
        if (!p) return p;
        p = p->next;
      }
    }
    return p;
  }

 public:
  repeater_count(repeater_count** s) : stack(s), next(0), state_id(-1), count(0), start_pos() {}

  repeater_count(int i, repeater_count** s, Iterator start, int current_recursion_id)
      : start_pos(start) {
    state_id = i;
    stack = s;
    next = *stack;
    *stack = this;
    if ((state_id > next->state_id) && (next->state_id >= 0)) {
      count = 0;
    } else {
      std::size_t passed = 0;
      repeater_count* p = unwind_until(state_id, next, current_recursion_id, passed);
      brenlo::core::json::detail::chargeRepeatCountsPassed(passed);
      if (p) {
        count = p->count;
        start_pos = p->start_pos;
      } else {
        count = 0;
      }
    }
  }
  repeater_count(const repeater_count&) = delete;
  repeater_count& operator=(const repeater_count&) = delete;
  ~repeater_count() {
    if (next) *stack = next;
  }
  std::size_t get_count() { return count; }
  int get_id() { return state_id; }
  std::size_t operator++() { return ++count; }
  bool check_null_repeat(const Iterator& pos, std::size_t max) {
    // Called as a new repeat starts: after an empty one, the count goes to the most.
    bool result = (count == 0) ? false : (pos == start_pos);
    if (result) {
      count = max;
    } else {
      start_pos = pos;
    }
    return result;
  }
};

// Boost's own, but for the limit. used_block_count starts at BOOST_REGEX_MAX_BLOCKS for each
// search, goes down by one for each block taken and up for each one given back; past the default
// store it wraps below zero, and the difference still counts the blocks held.
template <>
void brenlo::core::json::detail::Matcher::extend_stack() {
  const unsigned held = BOOST_REGEX_MAX_BLOCKS - used_block_count;
  if (held >= brenlo::core::json::detail::t_storeBlocks) {
    throw brenlo::core::json::detail::StateBudgetExhausted{
        brenlo::core::json::detail::StateBudgetExhausted::Limit::bytes};
  }
  --used_block_count;
  auto* const stackBase = static_cast<saved_state*>(get_mem_block());
  auto* const backupState =
      reinterpret_cast<saved_state*>(reinterpret_cast<char*>(stackBase) + BOOST_REGEX_BLOCKSIZE);
  saved_extra_block* block = static_cast<saved_extra_block*>(backupState);
  --block;
  (void)new (block) saved_extra_block(m_stack_base, m_backup_state);
  m_stack_base = stackBase;
  m_backup_state = block;
}

template <>
void brenlo::core::json::detail::Matcher::estimate_max_state_count(void*) {
  max_state_count = brenlo::core::json::detail::t_stateLimit;
}

template <>
bool brenlo::core::json::detail::Matcher::find() {
  using brenlo::core::json::detail::t_searchStates;
  t_searchStates = &state_count;
  bool found = false;
  try {
    found = find_imp();
  } catch (...) {
    t_searchStates = nullptr;
    throw;
  }
  t_searchStates = nullptr;
  brenlo::core::json::detail::t_statesVisited = state_count;
  return found;
}

}  // namespace boost::BOOST_REGEX_DETAIL_NS
// NOLINTEND(readability-identifier-naming)

namespace brenlo::core::json::detail {

struct SchemaPattern::Compiled {
  Regex regex;
  std::size_t weight;
};

SchemaPattern::SchemaPattern(std::shared_ptr<const Compiled> compiled)
    : m_compiled(std::move(compiled)) {}

std::optional<SchemaPattern> SchemaPattern::compile(std::string_view source) {
  if (source.size() > kMaxPatternBytes) return std::nullopt;
  const std::optional<std::u32string> codePoints = decodeSource(source);
  if (!codePoints) return std::nullopt;
  const std::optional<Translation> translation = EcmaTranslation(*codePoints).translate();
  if (!translation) return std::nullopt;
  const std::u32string& text = translation->text;
  try {
    Regex regex(text.data(), text.data() + text.size(),
                boost::regex_constants::ECMAScript | boost::regex_constants::no_mod_m |
                    boost::regex_constants::no_mod_s);
    return SchemaPattern(
        std::make_shared<const Compiled>(Compiled{std::move(regex), weightOf(*translation)}));
  } catch (const boost::regex_error&) {
    return std::nullopt;
  }
}

bool SchemaPattern::search(std::string_view text) const {
  const Compiled& compiled = *m_compiled;
  StateAllocator* const budget = PatternBudget::current();
  SearchMeter meter(budget);
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const Subject subject{begin, begin + text.size(), &meter};
  meter.count(1 + compiled.regex.mark_count());
  const std::size_t stateLimit = kSearchStates / compiled.weight;
  t_stateLimit = static_cast<std::ptrdiff_t>(stateLimit);
  t_storeBlocks = budget == nullptr
                      ? BOOST_REGEX_MAX_BLOCKS
                      : (budget->maxHeldBytes() - budget->heldBytes()) / BOOST_REGEX_BLOCKSIZE;
  bool found = false;
  try {
    found = boost::regex_search(CodePointIterator(subject.begin, &subject),
                                CodePointIterator(subject.end, &subject), compiled.regex);
  } catch (const boost::regex_error&) {  // past the limit of states
    throw StateBudgetExhausted{StateBudgetExhausted::Limit::searchStates, stateLimit};
  }
  meter.count(static_cast<std::size_t>(t_statesVisited) * compiled.weight * kTicksPerState);
  meter.settle();
  return found;
}

std::size_t SchemaPattern::heldBytes() const {
  const Compiled& compiled = *m_compiled;
  // The store of Boost's states answers its capacity only when not const; asking changes nothing.
  auto& states =
      const_cast<boost::BOOST_REGEX_DETAIL_NS::raw_storage&>(compiled.regex.get_data().m_data);
  return sizeof(Compiled) + states.capacity() +
         compiled.regex.mark_count() * sizeof(std::pair<std::size_t, std::size_t>);
}

struct CompiledPatterns::Table {
  std::unordered_map<std::string, std::optional<SchemaPattern>, KeyedHash, std::equal_to<>>
      patterns;
};

CompiledPatterns::CompiledPatterns() : m_table(std::make_unique<Table>()) {}

CompiledPatterns::~CompiledPatterns() = default;

const SchemaPattern* CompiledPatterns::find(std::string_view source) {
  auto& patterns = m_table->patterns;
  if (const auto found = patterns.find(source); found != patterns.end()) {
    return found->second ? &*found->second : nullptr;
  }
  StateAllocator* const budget = PatternBudget::current();
  const std::size_t steps = compileStepsOf(source);
  if (budget != nullptr) budget->charge(steps);
  m_compileSteps += steps;
  std::optional<SchemaPattern> pattern = SchemaPattern::compile(source);
  const std::size_t bytes = source.size() + (pattern ? pattern->heldBytes() : 0);
  if (budget != nullptr) budget->holdOutside(bytes);
  m_heldBytes += bytes;
  const auto added = patterns.emplace(std::string(source), std::move(pattern)).first;
  return added->second ? &*added->second : nullptr;
}

namespace {

thread_local CompiledPatterns* t_compiledPatterns = nullptr;

}  // namespace

CompiledPatterns::Use::Use(CompiledPatterns& patterns) : m_previous(t_compiledPatterns) {
  t_compiledPatterns = &patterns;
}

CompiledPatterns::Use::~Use() { t_compiledPatterns = m_previous; }

CompiledPatterns* CompiledPatterns::current() { return t_compiledPatterns; }

bool isSchemaPattern(std::string_view source) {
  CompiledPatterns* const patterns = CompiledPatterns::current();
  if (patterns == nullptr) return SchemaPattern::compile(source).has_value();
  if (patterns->checkStop()) return true;
  try {
    return patterns->find(source) != nullptr;
  } catch (const StateBudgetExhausted& stop) {
    patterns->stopChecking(stop);
    return true;
  }
}

PatternBudget::Use::Use(StateAllocator& allocator) : m_previous(t_patternBudget) {
  t_patternBudget = &allocator;
}

PatternBudget::Use::~Use() { t_patternBudget = m_previous; }

StateAllocator* PatternBudget::current() { return t_patternBudget; }

}  // namespace brenlo::core::json::detail
