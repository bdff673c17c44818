// regex_syntax.cpp: a shift-reduce reader of the linear-time engine's default syntax.
//
// The parser keeps one frame per open group on an explicit stack; a frame collects the items
// of the current concatenation and the finished branches of its alternation. A repetition
// operator replaces the last item of the current frame; ")" turns the top frame into one node
// and appends it to the frame below. Literal characters typed one after another are gathered
// into one Literal node as they arrive; a repetition splits off the last character, because
// an operator binds to one character only. Which patterns are accepted follows the engine
// rule for rule (stacked operators, counts, escapes, class syntax, group syntax), checked
// against the engine itself by the differential tests. Writing a tree back (to_pattern) walks
// it with an explicit stack of pending texts and nodes.
#include "index/regex_syntax.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include "text/encoding.h"

namespace zorvid_core::regex_syntax {

namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char32_t c) { return c >= '0' && c <= '7'; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Callers must test with is_hex_digit first. Another character would fall through to the last
// branch and yield a meaningless number instead of an error.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

// Every character that simple case folding maps to another, as (target, source) pairs in
// ascending order, so the characters folding to one target are one range. Only characters
// that change under some case mapping can change under simple folding, so the scan covers
// that small set instead of every code point. Changes_When_Casefolded is not that set: it
// judges a character by its decomposed form, and U+1FBE GREEK PROSGEGRAMMENI decomposes to
// U+03B9, which folding keeps, though the character itself folds to U+03B9.
// Changes_When_Casemapped holds it (U+03B9 changes under upper-casing).
const std::vector<std::pair<char32_t, char32_t>>& folds_by_target() {
  // Built on first use and kept for the life of the process; the language runs the initialiser of
  // a local static once, even when several threads arrive together. A pair such as (k, K) means
  // that K folds to k.
  static const std::vector<std::pair<char32_t, char32_t>> folds = [] {
    std::vector<std::pair<char32_t, char32_t>> f;
    UErrorCode status = U_ZERO_ERROR;
    const USet* changing = u_getBinaryPropertySet(UCHAR_CHANGES_WHEN_CASEMAPPED, &status);
    // On failure the list stays empty for good, because the static is not built again. A non-ASCII
    // character that is merely the target of a folding is then reported as having no variants. The
    // set itself belongs to ICU and must not be closed here.
    if (U_FAILURE(status)) return f;
    const std::int32_t items = uset_getItemCount(changing);
    for (std::int32_t i = 0; i < items; ++i) {
      UChar32 start = 0;
      UChar32 end = 0;
      status = U_ZERO_ERROR;
      // A non-zero result means that the item is a string rather than a code point range, or that
      // the call failed; neither gives single characters to fold.
      if (uset_getItem(changing, i, &start, &end, nullptr, 0, &status) != 0) continue;
      for (UChar32 c = start; c <= end; ++c) {
        const UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        if (folded != c) f.emplace_back(static_cast<char32_t>(folded), static_cast<char32_t>(c));
      }
    }
    // The order matters twice: case_variants finds a target by binary search, and fold_targets
    // drops duplicates by comparing neighbours.
    std::sort(f.begin(), f.end());
    return f;
  }();
  return folds;
}

// The fold targets of characters that fold to something else, ascending and each once: with
// them, a character has case variants exactly when it folds to another character or another
// folds to it.
const std::vector<char32_t>& fold_targets() {
  static const std::vector<char32_t> targets = [] {
    std::vector<char32_t> t;
    for (const auto& [target, source] : folds_by_target()) {
      if (t.empty() || t.back() != target) t.push_back(target);
    }
    return t;
  }();
  return targets;
}

// The engine's \p names: general categories, scripts, and "Any". Sorted for binary search.
constexpr std::array<std::string_view, 200> kUnicodeClassNames = {
    "Adlam",
    "Ahom",
    "Anatolian_Hieroglyphs",
    "Any",
    "Arabic",
    "Armenian",
    "Avestan",
    "Balinese",
    "Bamum",
    "Bassa_Vah",
    "Batak",
    "Bengali",
    "Bhaiksuki",
    "Bopomofo",
    "Brahmi",
    "Braille",
    "Buginese",
    "Buhid",
    "C",
    "Canadian_Aboriginal",
    "Carian",
    "Caucasian_Albanian",
    "Cc",
    "Cf",
    "Chakma",
    "Cham",
    "Cherokee",
    "Chorasmian",
    "Co",
    "Common",
    "Coptic",
    "Cs",
    "Cuneiform",
    "Cypriot",
    "Cypro_Minoan",
    "Cyrillic",
    "Deseret",
    "Devanagari",
    "Dives_Akuru",
    "Dogra",
    "Duployan",
    "Egyptian_Hieroglyphs",
    "Elbasan",
    "Elymaic",
    "Ethiopic",
    "Georgian",
    "Glagolitic",
    "Gothic",
    "Grantha",
    "Greek",
    "Gujarati",
    "Gunjala_Gondi",
    "Gurmukhi",
    "Han",
    "Hangul",
    "Hanifi_Rohingya",
    "Hanunoo",
    "Hatran",
    "Hebrew",
    "Hiragana",
    "Imperial_Aramaic",
    "Inherited",
    "Inscriptional_Pahlavi",
    "Inscriptional_Parthian",
    "Javanese",
    "Kaithi",
    "Kannada",
    "Katakana",
    "Kawi",
    "Kayah_Li",
    "Kharoshthi",
    "Khitan_Small_Script",
    "Khmer",
    "Khojki",
    "Khudawadi",
    "L",
    "Lao",
    "Latin",
    "Lepcha",
    "Limbu",
    "Linear_A",
    "Linear_B",
    "Lisu",
    "Ll",
    "Lm",
    "Lo",
    "Lt",
    "Lu",
    "Lycian",
    "Lydian",
    "M",
    "Mahajani",
    "Makasar",
    "Malayalam",
    "Mandaic",
    "Manichaean",
    "Marchen",
    "Masaram_Gondi",
    "Mc",
    "Me",
    "Medefaidrin",
    "Meetei_Mayek",
    "Mende_Kikakui",
    "Meroitic_Cursive",
    "Meroitic_Hieroglyphs",
    "Miao",
    "Mn",
    "Modi",
    "Mongolian",
    "Mro",
    "Multani",
    "Myanmar",
    "N",
    "Nabataean",
    "Nag_Mundari",
    "Nandinagari",
    "Nd",
    "New_Tai_Lue",
    "Newa",
    "Nko",
    "Nl",
    "No",
    "Nushu",
    "Nyiakeng_Puachue_Hmong",
    "Ogham",
    "Ol_Chiki",
    "Old_Hungarian",
    "Old_Italic",
    "Old_North_Arabian",
    "Old_Permic",
    "Old_Persian",
    "Old_Sogdian",
    "Old_South_Arabian",
    "Old_Turkic",
    "Old_Uyghur",
    "Oriya",
    "Osage",
    "Osmanya",
    "P",
    "Pahawh_Hmong",
    "Palmyrene",
    "Pau_Cin_Hau",
    "Pc",
    "Pd",
    "Pe",
    "Pf",
    "Phags_Pa",
    "Phoenician",
    "Pi",
    "Po",
    "Ps",
    "Psalter_Pahlavi",
    "Rejang",
    "Runic",
    "S",
    "Samaritan",
    "Saurashtra",
    "Sc",
    "Sharada",
    "Shavian",
    "Siddham",
    "SignWriting",
    "Sinhala",
    "Sk",
    "Sm",
    "So",
    "Sogdian",
    "Sora_Sompeng",
    "Soyombo",
    "Sundanese",
    "Syloti_Nagri",
    "Syriac",
    "Tagalog",
    "Tagbanwa",
    "Tai_Le",
    "Tai_Tham",
    "Tai_Viet",
    "Takri",
    "Tamil",
    "Tangsa",
    "Tangut",
    "Telugu",
    "Thaana",
    "Thai",
    "Tibetan",
    "Tifinagh",
    "Tirhuta",
    "Toto",
    "Ugaritic",
    "Vai",
    "Vithkuqi",
    "Wancho",
    "Warang_Citi",
    "Yezidi",
    "Yi",
    "Z",
    "Zanabazar_Square",
    "Zl",
    "Zp",
    "Zs",
};

// Looked up with a linear search, so the order is free. The names stand without the "[:" and ":]"
// and without the "^" of a negated class, which parse_class strips first.
constexpr std::array<std::string_view, 14> kPosixClassNames = {
    "alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
    "lower", "print", "punct", "space", "upper", "word",  "xdigit",
};

// Capture names are made of letters, marks, decimal digits, letter numbers and connector
// punctuation, as the engine allows them.
bool is_capture_name_char(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_LETTER_NUMBER:
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// The settings in force at the current position. Three of them start from ParseOptions; non_greedy
// has no option behind it and is turned on by "(?U)" alone.
struct Flags {
  bool fold_case = false;
  bool multi_line = false;
  bool dot_nl = false;
  bool non_greedy = false;
};

}  // namespace

bool has_case_variants(char32_t c) {
  // ASCII is answered without ICU: its letters have variants and its other characters do not. The
  // range check that follows keeps values above the last code point away from u_foldCase.
  if (c < 0x80) return is_ascii_alpha(c);
  if (c > kMaxRune) return false;
  const auto folded =
      static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
  if (folded != c) return true;
  const std::vector<char32_t>& targets = fold_targets();
  return std::binary_search(targets.begin(), targets.end(), c);
}

std::vector<char32_t> case_variants(char32_t c) {
  std::vector<char32_t> orbit{c};
  // A character without variants comes back alone, so the result holds at least c itself.
  if (c > kMaxRune || !has_case_variants(c)) return orbit;
  const auto target =
      static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
  orbit.push_back(target);
  const auto& folds = folds_by_target();
  // No source is below 0, so this pair sorts at or before the first entry for the target, and
  // lower_bound lands on that entry. For c = 'K' the target is 'k', the entries with that target
  // add 'K' and U+212A, and after sorting and removing repeats the result is U+004B, U+006B,
  // U+212A.
  const auto first = std::pair<char32_t, char32_t>(target, 0);
  for (auto it = std::lower_bound(folds.begin(), folds.end(), first);
       it != folds.end() && it->first == target; ++it) {
    orbit.push_back(it->second);
  }
  std::sort(orbit.begin(), orbit.end());
  orbit.erase(std::unique(orbit.begin(), orbit.end()), orbit.end());
  return orbit;
}

// The match is exact and case-sensitive: "Greek" is found, "greek" is not. Since string_view
// compares by bytes, a name added to the table must go in at its byte order, where '_' comes after
// the capitals and before the small letters.
bool is_unicode_class_name(std::string_view name) {
  return std::binary_search(kUnicodeClassNames.begin(), kUnicodeClassNames.end(), name);
}

std::string ParseError::display() const { return message + " at offset " + std::to_string(offset); }

// Declared a friend of Syntax; lives outside the unnamed namespace for that reason.
class Parser {
 public:
  // The parser keeps a view of the pattern, not a copy, so the text must outlive the parser.
  Parser(std::string_view pattern, const ParseOptions& options) : p_(pattern) {
    flags_.fold_case = options.case_insensitive;
    flags_.multi_line = options.multi_line;
    flags_.dot_nl = options.dot_nl;
  }

  // Can be called once per Parser, because success moves the finished tree out of syn_.
  Expected<Syntax, ParseError> run();

 private:
  // One open group, or the whole pattern for the bottom frame. It also remembers the flags to
  // restore at its ")" and the offset to report if that ")" is missing.
  struct Frame {
    std::size_t open_offset = 0;
    Flags saved;
    bool capture = false;
    int capture_index = 0;
    std::string name;
    std::vector<NodeId> branches;
    std::vector<NodeId> items;
    // items.back() is a Literal gathered from bare characters of this frame, so a following
    // character may join it and a following operator must split its last character off.
    bool open_literal = false;
  };

  // Records the error and returns false so that callers can write "return fail(...)". A parsing
  // step that gives up, whether by false, -1 or nullopt, must have come through here first,
  // because run() then reads error_ without checking it.
  bool fail(std::string message, std::size_t offset) {
    error_ = ParseError{std::move(message), offset};
    return false;
  }
  // Takes a half-open byte range, from `from` up to but not including `to`, for quoting the
  // pattern in messages.
  std::string fragment(std::size_t from, std::size_t to) const {
    return std::string(p_.substr(from, to - from));
  }
  // run() has already checked the whole pattern as UTF-8, so at a character boundary before the
  // end the length is at least 1 and loops that step by it make progress.
  char32_t rune_at(std::size_t pos, std::size_t* len) const {
    char32_t c = 0;
    *len = decode_utf8_char_allowing_surrogates(p_, pos, &c);
    return c;
  }

  // Appending may move the node vector, so a Node& obtained from at() must not be used after a
  // call to add(). A NodeId is an index and stays valid.
  NodeId add(Node node) {
    syn_.nodes_.push_back(std::move(node));
    return static_cast<NodeId>(syn_.nodes_.size() - 1);
  }
  Node& at(NodeId id) { return syn_.nodes_[id]; }

  // Called before the node is added, so a tree that is too high is refused before its new top is
  // stored.
  bool check_height(const Node& node, std::size_t offset) {
    if (node.height > kNestLimit) {
      return fail("nesting limit of " + std::to_string(kNestLimit) + " exceeded", offset);
    }
    return true;
  }

  // Clearing open_literal matters for groups. In "(?:ab)*" the group's content is the Literal
  // "ab"; with the flag still set, the star would split off "b" instead of repeating the whole
  // group.
  void push_item(NodeId id) {
    frames_.back().items.push_back(id);
    frames_.back().open_literal = false;
  }
  void push_literal(char32_t c);
  void push_class(CharClass cc) {
    Node node;
    node.kind = NodeKind::Class;
    node.char_class = std::move(cc);
    push_item(add(std::move(node)));
  }
  void push_assertion(AssertionKind kind) {
    Node node;
    node.kind = NodeKind::Assertion;
    node.assertion = kind;
    push_item(add(std::move(node)));
  }

  bool parse_group_open();
  bool parse_perl_group();
  bool open_frame(std::size_t offset, bool capture, std::string name, Flags saved);
  bool parse_group_close();
  bool parse_repeat(bool previous_was_repeat, std::size_t* repeat_start);
  bool apply_repeat(int min, int max, bool lazy, bool counted, std::size_t op_start,
                    std::size_t op_end);
  bool parse_backslash();
  bool parse_class();
  bool parse_escape(char32_t* out);
  // Returns 1 when a \p or \P class was read into `item`, 0 when there is none at pos_,
  // -1 on error.
  int parse_unicode_class(ClassItem* item);
  bool parse_class_char(char32_t* out, std::size_t class_start);
  bool finish_branch(std::size_t offset);
  std::optional<NodeId> finish_frame(Frame& frame, std::size_t offset);
  std::optional<NodeId> make_concat(std::vector<NodeId>& items, std::size_t offset);

  std::string_view p_;
  std::size_t pos_ = 0;
  Flags flags_;
  std::vector<Frame> frames_;
  Syntax syn_;
  std::optional<ParseError> error_;
};

void Parser::push_literal(char32_t c) {
  // Under case folding, a character with variants becomes a folding class of one range, since a
  // Literal node stands for exact characters. With "(?i)a1", 'a' turns into a class and '1' into a
  // Literal, because '1' has no variants.
  if (flags_.fold_case && has_case_variants(c)) {
    CharClass cc;
    cc.fold_case = true;
    cc.items.push_back(ClassItem{ClassItemKind::Range, c, c, false, {}});
    push_class(std::move(cc));
    return;
  }
  Frame& frame = frames_.back();
  // open_literal promises that the last item exists and is a Literal, so reading items.back() here
  // needs no test of its own.
  if (frame.open_literal) {
    at(frame.items.back()).literal.push_back(c);
    return;
  }
  Node node;
  node.kind = NodeKind::Literal;
  node.literal.push_back(c);
  const NodeId id = add(std::move(node));
  frame.items.push_back(id);
  frame.open_literal = true;
}

bool Parser::open_frame(std::size_t offset, bool capture, std::string name, Flags saved) {
  // The bottom frame counts too, so the size is one more than the number of open groups, and the
  // test allows up to kNestLimit groups open at once.
  if (frames_.size() > static_cast<std::size_t>(kNestLimit)) {
    return fail("nesting limit of " + std::to_string(kNestLimit) + " exceeded", offset);
  }
  Frame frame;
  frame.open_offset = offset;
  frame.saved = saved;
  frame.capture = capture;
  // Captures are numbered from 1 in the order of their opening parentheses. In "(a(b))" the outer
  // group gets 1 and the inner 2, although the inner one closes first.
  if (capture) frame.capture_index = ++syn_.capture_count_;
  frame.name = std::move(name);
  frames_.push_back(std::move(frame));
  return true;
}

bool Parser::parse_group_open() {
  const std::size_t start = pos_;
  // A "(" as the last byte takes the plain path and opens a capture, which run() later reports as
  // not closed.
  if (p_.size() - pos_ >= 2 && p_[pos_ + 1] == '?') return parse_perl_group();
  ++pos_;
  return open_frame(start, true, {}, flags_);
}

// "(?" groups: named captures "(?P<name>", flag settings "(?i)" and flag groups "(?i:".
bool Parser::parse_perl_group() {
  const std::size_t start = pos_;
  if (p_.size() - pos_ > 2 && p_[pos_ + 2] == 'P') {
    if (p_.size() - pos_ > 3 && p_[pos_ + 3] == '<') {
      // The name starts four bytes in, after "(?P<". For "(?P<year>" at offset 0 the ">" is at 8,
      // the name is the 4 bytes from offset 4, and parsing goes on at 9.
      const std::size_t close = p_.find('>', pos_ + 4);
      if (close == std::string_view::npos) {
        return fail("invalid capture group name " + fragment(start, p_.size()), start);
      }
      const std::string_view name = p_.substr(pos_ + 4, close - (pos_ + 4));
      // An empty name is refused outright. The loop stops at the first character that fails the
      // test, so a zero length from the decoder cannot keep it spinning.
      bool valid = !name.empty();
      for (std::size_t i = 0; valid && i < name.size();) {
        char32_t c = 0;
        const std::size_t len = decode_utf8_char_allowing_surrogates(name, i, &c);
        valid = len != 0 && is_capture_name_char(c);
        i += len;
      }
      if (!valid) return fail("invalid capture group name " + fragment(start, close + 1), start);
      pos_ = close + 1;
      return open_frame(start, true, std::string(name), flags_);
    }
    return fail("invalid or unsupported group syntax " + fragment(start, start + 3), start);
  }

  pos_ += 2;
  // Changes are gathered in a copy and take effect at ":" or ")". Until then flags_ still holds
  // the outer settings, which the new frame has to save.
  Flags flags = flags_;
  bool negated = false;
  bool saw_flag = false;
  for (;;) {
    if (pos_ >= p_.size()) {
      return fail("invalid or unsupported group syntax " + fragment(start, pos_), start);
    }
    std::size_t len = 0;
    const char32_t c = rune_at(pos_, &len);
    pos_ += len;
    switch (c) {
      case 'i':
        saw_flag = true;
        flags.fold_case = !negated;
        continue;
      case 'm':
        saw_flag = true;
        flags.multi_line = !negated;
        continue;
      case 's':
        saw_flag = true;
        flags.dot_nl = !negated;
        continue;
      case 'U':
        saw_flag = true;
        flags.non_greedy = !negated;
        continue;
      case '-':
        if (negated) {
          return fail("invalid or unsupported group syntax " + fragment(start, pos_), start);
        }
        // Flags after "-" are switched off. Resetting saw_flag demands at least one flag after the
        // sign, so "(?i-)" and "(?-:a)" are refused, while "(?i-s:a)" turns folding on and dot_nl
        // off for the group.
        negated = true;
        saw_flag = false;
        continue;
      case ':':
      case ')':
        if (negated && !saw_flag) {
          return fail("invalid or unsupported group syntax " + fragment(start, pos_), start);
        }
        // The frame must be opened before flags_ is replaced, because it stores the old flags for
        // its closing parenthesis. The ")" form opens no frame, so its flags stay in force until
        // the enclosing group ends, or to the end of the pattern at top level.
        if (c == ':' && !open_frame(start, false, {}, flags_)) return false;
        flags_ = flags;
        return true;
      default:
        return fail("invalid or unsupported group syntax " + fragment(start, pos_), start);
    }
  }
}

bool Parser::parse_group_close() {
  if (frames_.size() == 1) return fail("unmatched )", pos_);
  ++pos_;
  // The frame comes off the stack before its content is built, so that push_item below appends the
  // result to the enclosing frame.
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  const std::optional<NodeId> content = finish_frame(frame, pos_ - 1);
  if (!content) return false;
  NodeId id = *content;
  // A group that does not capture adds no node of its own; its content goes straight into the
  // enclosing frame, where make_concat may merge it with its neighbours.
  if (frame.capture) {
    Node node;
    node.kind = NodeKind::Capture;
    node.capture_index = frame.capture_index;
    node.capture_name = std::move(frame.name);
    node.children.push_back(*content);
    node.height = at(*content).height + 1;
    node.repeat_product = at(*content).repeat_product;
    if (!check_height(node, pos_ - 1)) return false;
    id = add(std::move(node));
  }
  // Undoes flag settings made inside the group: in "(a(?i)b)c" the 'b' folds and the 'c' does not.
  flags_ = frame.saved;
  push_item(id);
  return true;
}

// Builds the concatenation of `items`: the contents of non-capturing groups are spliced in,
// adjacent literals merged and bare empty items dropped, none of which changes the meaning.
std::optional<NodeId> Parser::make_concat(std::vector<NodeId>& items, std::size_t offset) {
  // Unpacking one level is enough, because a Concat is made here alone and its children were
  // already unpacked when it was built.
  std::vector<NodeId> flat;
  flat.reserve(items.size());
  for (const NodeId id : items) {
    if (at(id).kind == NodeKind::Concat) {
      flat.insert(flat.end(), at(id).children.begin(), at(id).children.end());
    } else {
      flat.push_back(id);
    }
  }
  std::vector<NodeId> kept;
  kept.reserve(flat.size());
  for (const NodeId id : flat) {
    const Node& node = at(id);
    if (node.kind == NodeKind::Empty) continue;
    // Two literals can meet here after a group is unpacked: "x(?:ab)y" arrives as "x", "ab", "y"
    // and leaves as the one Literal "xaby". The text is appended to the earlier node, and the
    // later node drops out of the tree while its slot in the node vector remains.
    if (node.kind == NodeKind::Literal && !kept.empty() &&
        at(kept.back()).kind == NodeKind::Literal) {
      Node& previous = at(kept.back());
      previous.literal += node.literal;
      previous.height = std::max(previous.height, node.height);
      continue;
    }
    kept.push_back(id);
  }
  // Leaves the frame's list empty, ready for the next branch of an alternation.
  items.clear();
  // An empty concatenation still needs a node, because a branch may be empty, as the second one in
  // "a|". A single item stands for itself, without a Concat around it.
  if (kept.empty()) return add(Node{});
  if (kept.size() == 1) return kept.front();
  Node node;
  node.kind = NodeKind::Concat;
  for (const NodeId id : kept) {
    // Height grows by one per level, but repeat_product is the maximum over the children: counts
    // multiply when they nest, not when they stand side by side.
    node.height = std::max(node.height, at(id).height + 1);
    node.repeat_product = std::max(node.repeat_product, at(id).repeat_product);
  }
  node.children = std::move(kept);
  if (!check_height(node, offset)) return std::nullopt;
  return add(std::move(node));
}

bool Parser::finish_branch(std::size_t offset) {
  // Called at "|". The flags are left alone, so in "(?i)a|b" the second branch folds as well.
  Frame& frame = frames_.back();
  const std::optional<NodeId> branch = make_concat(frame.items, offset);
  if (!branch) return false;
  frame.branches.push_back(*branch);
  // The item list is now empty, so a flag left set would make the next character look for a
  // literal that is not there.
  frame.open_literal = false;
  return true;
}

// Takes the frame by reference because the caller may already have removed it from the stack. The
// text after the last "|" has not been made into a branch yet, so that is done first.
std::optional<NodeId> Parser::finish_frame(Frame& frame, std::size_t offset) {
  const std::optional<NodeId> last = make_concat(frame.items, offset);
  if (!last) return std::nullopt;
  frame.branches.push_back(*last);
  // Without a "|" there is one branch, which is returned as it is, with no Alternation node.
  if (frame.branches.size() == 1) return frame.branches.front();
  Node node;
  node.kind = NodeKind::Alternation;
  for (const NodeId id : frame.branches) {
    node.height = std::max(node.height, at(id).height + 1);
    node.repeat_product = std::max(node.repeat_product, at(id).repeat_product);
  }
  node.children = std::move(frame.branches);
  if (!check_height(node, offset)) return std::nullopt;
  return add(std::move(node));
}

namespace {

// Reads a decimal count as the engine does: no leading zeros, and nine digits at most (a
// longer number makes the whole brace text a literal).
bool parse_count(std::string_view p, std::size_t* pos, int* out) {
  std::size_t i = *pos;
  if (i >= p.size() || !is_ascii_digit(p[i])) return false;
  if (p.size() - i >= 2 && p[i] == '0' && is_ascii_digit(p[i + 1])) return false;
  int n = 0;
  while (i < p.size() && is_ascii_digit(p[i])) {
    // Checked before another digit is taken: a value that already has nine digits refuses a tenth.
    // The largest result is 999999999, which fits in an int.
    if (n >= 100000000) return false;
    n = n * 10 + (p[i] - '0');
    ++i;
  }
  *pos = i;
  *out = n;
  return true;
}

// "{n}", "{n,}" or "{n,m}" at `pos`; anything else is not a repetition.
bool parse_counted(std::string_view p, std::size_t* pos, int* min, int* max) {
  // Work is done on a copy of the position, and *pos moves only once the closing brace is found.
  // After a failure the caller can therefore read the "{" as a plain character from where it
  // stood. "{2}" gives 2 and 2, "{2,5}" gives 2 and 5, and "{2,}" gives 2 and -1 for no upper
  // bound.
  std::size_t i = *pos;
  if (i >= p.size() || p[i] != '{') return false;
  ++i;
  if (!parse_count(p, &i, min)) return false;
  if (i >= p.size()) return false;
  if (p[i] == ',') {
    ++i;
    if (i >= p.size()) return false;
    if (p[i] == '}') {
      *max = -1;
    } else if (!parse_count(p, &i, max)) {
      return false;
    }
  } else {
    *max = *min;
  }
  if (i >= p.size() || p[i] != '}') return false;
  *pos = i + 1;
  return true;
}

}  // namespace

bool Parser::parse_repeat(bool previous_was_repeat, std::size_t* repeat_start) {
  const std::size_t start = pos_;
  // These starting values are those of "*"; the other operators change what differs.
  int min = 0;
  int max = -1;
  bool counted = false;
  switch (p_[pos_]) {
    case '*':
      ++pos_;
      break;
    case '+':
      min = 1;
      ++pos_;
      break;
    case '?':
      max = 1;
      ++pos_;
      break;
    default:  // '{'
      // Text such as "{,5}" or "{x}" is no count, so the brace alone becomes a literal and the
      // rest is read as ordinary characters. Whatever parse_counted left in min and max is not
      // used on this path.
      if (!parse_counted(p_, &pos_, &min, &max)) {
        push_literal('{');
        ++pos_;
        return true;
      }
      counted = true;
      break;
  }
  // A "?" right behind an operator belongs to it, so "a+?" is one lazy operator and not two in a
  // row.
  bool lazy = false;
  if (pos_ < p_.size() && p_[pos_] == '?') {
    lazy = true;
    ++pos_;
  }
  // Tested after the operator has been read in full, so the message can quote both. For "a**" the
  // earlier operator began at 1 and pos_ is 3, which gives "**" at offset 1.
  if (previous_was_repeat) {
    return fail("repetition operator follows another: " + fragment(*repeat_start, pos_),
                *repeat_start);
  }
  if (!apply_repeat(min, max, lazy, counted, start, pos_)) return false;
  *repeat_start = start;
  return true;
}

bool Parser::apply_repeat(int min, int max, bool lazy, bool counted, std::size_t op_start,
                          std::size_t op_end) {
  // Refuses reversed bounds such as "{5,2}" and counts above kMaxRepeat. A max of -1 means
  // unbounded and is exempt from the comparison with min.
  if (counted && ((max != -1 && max < min) || min > kMaxRepeat || max > kMaxRepeat)) {
    return fail("invalid repetition count " + fragment(op_start, op_end), op_start);
  }
  Frame& frame = frames_.back();
  // Happens at the start of the pattern, of a group or of a branch, as in "*a", "(*a)" and "a|*".
  if (frame.items.empty()) {
    return fail("missing argument to repetition operator " + fragment(op_start, op_end), op_start);
  }
  // For "abc*" the gathered Literal "abc" is cut to "ab", and a new Literal "c" becomes the last
  // item, which the operator then wraps. A literal of one character is wrapped whole. The
  // reference `run` may dangle once add() is called, so its text is changed before that.
  if (frame.open_literal && at(frame.items.back()).literal.size() > 1) {
    Node& run = at(frame.items.back());
    Node last;
    last.kind = NodeKind::Literal;
    last.literal.push_back(run.literal.back());
    run.literal.pop_back();
    frame.items.push_back(add(std::move(last)));
  }
  const NodeId child = frames_.back().items.back();
  Node node;
  node.kind = NodeKind::Repetition;
  node.min = min;
  node.max = max;
  // The "?" suffix reverses the default, and "(?U)" reverses the default itself. With the flag
  // off, "a*" is greedy and "a*?" is not; with it on, "a*" is lazy and "a*?" is greedy.
  node.greedy = lazy == flags_.non_greedy;
  node.children.push_back(child);
  node.height = at(child).height + 1;
  // The engine divides its budget by max (min when unbounded) of every counted repetition
  // on the way down and refuses a pattern whose budget reaches zero.
  int factor = counted ? (max >= 0 ? max : min) : 1;
  // A count of zero, as in "{0}" or "{0,}", must not wipe out the product of the counts below it,
  // so it counts as 1.
  if (factor <= 0) factor = 1;
  // A child product of 10 under "{20}" gives 200. The cap at kMaxRepeat + 1 still marks the value
  // as too large while keeping products further up from growing without bound.
  node.repeat_product = std::min(kMaxRepeat + 1, factor * at(child).repeat_product);
  if (counted && (min >= 2 || max >= 2) && node.repeat_product > kMaxRepeat) {
    return fail("nested repetition counts multiply to more than " + std::to_string(kMaxRepeat) +
                    " at " + fragment(op_start, op_end),
                op_start);
  }
  if (!check_height(node, op_start)) return false;
  const NodeId id = add(std::move(node));
  // The repetition takes its operand's place in the list. With open_literal cleared, the next
  // character starts a new Literal, so in "ab*c" the 'c' does not try to join the repetition.
  frames_.back().items.back() = id;
  frames_.back().open_literal = false;
  return true;
}

// An escape that stands for one character: \n, \x41, \x{263a}, \101, \., and so on.
bool Parser::parse_escape(char32_t* out) {
  const std::size_t start = pos_;
  if (p_.size() - pos_ < 2) return fail("trailing backslash", start);
  ++pos_;
  std::size_t len = 0;
  char32_t c = rune_at(pos_, &len);
  pos_ += len;
  // Quotes everything consumed up to the moment it is called, because pos_ is read through the
  // capture by reference.
  const auto bad = [&] { return fail("invalid escape sequence " + fragment(start, pos_), start); };
  switch (c) {
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      // A lone non-zero digit would be a back-reference, which the engine lacks.
      if (pos_ >= p_.size() || !is_octal_digit(static_cast<unsigned char>(p_[pos_]))) {
        return bad();
      }
      [[fallthrough]];
    // Up to two more octal digits are taken. For "\101" the code goes 1, then 1 * 8 + 0 = 8, then
    // 8 * 8 + 1 = 65, which is 'A'. In "\08" the 8 is not octal, so the escape ends at zero and
    // the 8 is read as the next character. The largest value is 511, from "\777".
    case '0': {
      char32_t code = c - '0';
      for (int i = 0;
           i < 2 && pos_ < p_.size() && is_octal_digit(static_cast<unsigned char>(p_[pos_])); ++i) {
        code = code * 8 + static_cast<char32_t>(p_[pos_] - '0');
        ++pos_;
      }
      *out = code;
      return true;
    }
    // Two forms: braces around one or more hex digits, or exactly two hex digits without braces.
    case 'x': {
      if (pos_ >= p_.size()) return bad();
      c = rune_at(pos_, &len);
      pos_ += len;
      if (c == '{') {
        if (pos_ >= p_.size()) return bad();
        c = rune_at(pos_, &len);
        pos_ += len;
        int digits = 0;
        char32_t code = 0;
        while (is_hex_digit(c)) {
          ++digits;
          code = code * 16 + static_cast<char32_t>(hex_value(c));
          // Checking after each digit keeps the next multiplication by 16 within 32 bits, however
          // long the digit string is. Leading zeros are therefore harmless.
          if (code > kMaxRune) return bad();
          if (pos_ >= p_.size()) return bad();
          c = rune_at(pos_, &len);
          pos_ += len;
        }
        // The loop ends at the first character that is not a hex digit, which must be the closing
        // brace; "\x{}" has no digits and is refused.
        if (c != '}' || digits == 0) return bad();
        *out = code;
        return true;
      }
      if (pos_ >= p_.size()) return bad();
      const char32_t c1 = rune_at(pos_, &len);
      pos_ += len;
      if (!is_hex_digit(c) || !is_hex_digit(c1)) return bad();
      *out = static_cast<char32_t>(hex_value(c) * 16 + hex_value(c1));
      return true;
    }
    case 'n':
      *out = '\n';
      return true;
    case 'r':
      *out = '\r';
      return true;
    case 't':
      *out = '\t';
      return true;
    case 'a':
      *out = '\a';
      return true;
    case 'f':
      *out = '\f';
      return true;
    case 'v':
      *out = '\v';
      return true;
    default:
      // Punctuation stands for itself; letters, digits and non-ASCII characters are reserved.
      if (c < 0x80 && !is_ascii_alpha(c) && !is_ascii_digit(static_cast<char>(c))) {
        *out = c;
        return true;
      }
      return bad();
  }
}

int Parser::parse_unicode_class(ClassItem* item) {
  if (p_.size() - pos_ < 2 || p_[pos_] != '\\' || (p_[pos_ + 1] != 'p' && p_[pos_ + 1] != 'P')) {
    return 0;
  }
  const std::size_t start = pos_;
  bool negated = p_[pos_ + 1] == 'P';
  pos_ += 2;
  if (pos_ >= p_.size()) {
    fail("missing Unicode class name after " + fragment(start, pos_), start);
    return -1;
  }
  std::string_view name;
  std::size_t len = 0;
  const char32_t c = rune_at(pos_, &len);
  // Without braces the name is the single character that follows, so "\pLu" is the class L
  // followed by a literal 'u'; "\p{Lu}" is needed for the longer name.
  if (c != '{') {
    name = p_.substr(pos_, len);
    pos_ += len;
  } else {
    const std::size_t close = p_.find('}', pos_ + 1);
    if (close == std::string_view::npos) {
      fail("missing } after " + fragment(start, p_.size()), start);
      return -1;
    }
    name = p_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
  }
  // A caret reverses the sign already given by the letter, so "\P{^Lu}" means the same as
  // "\p{Lu}".
  if (!name.empty() && name.front() == '^') {
    negated = !negated;
    name.remove_prefix(1);
  }
  if (!is_unicode_class_name(name)) {
    fail("unknown Unicode class " + fragment(start, pos_), start);
    return -1;
  }
  // The item is filled in after the checks have passed, so a return of 0 or -1 leaves it as the
  // caller gave it.
  item->kind = ClassItemKind::Unicode;
  item->negated = negated;
  item->name = std::string(name);
  return 1;
}

namespace {

// \d \D \s \S \w \W at `pos`.
bool perl_class_at(std::string_view p, std::size_t pos, ClassItem* item) {
  if (p.size() - pos < 2 || p[pos] != '\\') return false;
  const char c = p[pos + 1];
  // Setting bit 0x20 turns 'D' into 'd' and leaves 'd' alone, so one comparison covers both cases,
  // and a difference from the original letter means negation. The position is not moved; callers
  // skip the two bytes themselves.
  const char lower = static_cast<char>(c | 0x20);
  if (lower != 'd' && lower != 's' && lower != 'w') return false;
  item->kind = ClassItemKind::Perl;
  item->negated = c != lower;
  item->name = std::string(1, lower);
  return true;
}

}  // namespace

bool Parser::parse_backslash() {
  // Assertions, \C and \Q are dealt with here, outside brackets. parse_class does not come this
  // way, so "[\b]" reaches parse_escape and is refused there.
  if (p_.size() - pos_ >= 2) {
    switch (p_[pos_ + 1]) {
      case 'b':
      case 'B':
        push_assertion(p_[pos_ + 1] == 'b' ? AssertionKind::WordBoundary
                                           : AssertionKind::NotWordBoundary);
        pos_ += 2;
        return true;
      case 'A':
        push_assertion(AssertionKind::BeginText);
        pos_ += 2;
        return true;
      case 'z':
        push_assertion(AssertionKind::EndText);
        pos_ += 2;
        return true;
      case 'C': {
        CharClass cc;
        cc.kind = ClassKind::AnyByte;
        push_class(std::move(cc));
        pos_ += 2;
        return true;
      }
      case 'Q':
        // Everything up to \E (or the end) is literal text.
        pos_ += 2;
        // Quoted characters go through push_literal like bare ones. They still fold under "(?i)",
        // and an operator after the \E binds to the last of them: "\Qab\E*" repeats just the 'b'.
        // Reaching the end of the pattern without \E is accepted.
        while (pos_ < p_.size()) {
          if (p_.size() - pos_ >= 2 && p_[pos_] == '\\' && p_[pos_ + 1] == 'E') {
            pos_ += 2;
            break;
          }
          std::size_t len = 0;
          const char32_t c = rune_at(pos_, &len);
          pos_ += len;
          push_literal(c);
        }
        return true;
      default:
        break;
    }
  }
  CharClass cc;
  cc.fold_case = flags_.fold_case;
  ClassItem item;
  // Classes are tried before single characters, because parse_escape refuses the letters p, d, s
  // and w.
  const int unicode = parse_unicode_class(&item);
  if (unicode < 0) return false;
  if (unicode > 0 || perl_class_at(p_, pos_, &item)) {
    // parse_unicode_class has already moved past its text; perl_class_at has not.
    if (unicode == 0) pos_ += 2;
    cc.items.push_back(std::move(item));
    push_class(std::move(cc));
    return true;
  }
  char32_t c = 0;
  if (!parse_escape(&c)) return false;
  push_literal(c);
  return true;
}

// Reads one endpoint of a range. The start of the class is passed in so that an unfinished class
// is reported at its "[" and not at the end of the pattern. Sharing parse_escape lets "\]" and
// "\x{41}" work inside brackets.
bool Parser::parse_class_char(char32_t* out, std::size_t class_start) {
  if (pos_ >= p_.size()) return fail("missing ] to close the class", class_start);
  if (p_[pos_] == '\\') return parse_escape(out);
  std::size_t len = 0;
  *out = rune_at(pos_, &len);
  pos_ += len;
  return true;
}

bool Parser::parse_class() {
  const std::size_t start = pos_;
  ++pos_;
  CharClass cc;
  cc.fold_case = flags_.fold_case;
  if (pos_ < p_.size() && p_[pos_] == '^') {
    cc.negated = true;
    ++pos_;
  }
  bool first = true;  // a ] right after [ or [^ is a literal
  // The first pass cannot stop at "]", so a class that is read successfully has at least one item:
  // "[]a]" holds ']' and 'a'.
  while (pos_ < p_.size() && (p_[pos_] != ']' || first)) {
    first = false;
    if (p_.size() - pos_ > 2 && p_[pos_] == '[' && p_[pos_ + 1] == ':') {
      // The engine looks for the closing :] anywhere further on, not only in this class.
      const std::size_t close = p_.find(":]", pos_ + 2);
      // If no ":]" follows, the "[" is no POSIX class and is read below as an ordinary character.
      if (close != std::string_view::npos) {
        std::string_view name = p_.substr(pos_ + 2, close - pos_ - 2);
        // The caret is inside the colons, as in "[:^digit:]", and negates this item alone, while a
        // caret right after the opening bracket negates the whole class.
        const bool negated = !name.empty() && name.front() == '^';
        if (negated) name.remove_prefix(1);
        if (std::find(kPosixClassNames.begin(), kPosixClassNames.end(), name) ==
            kPosixClassNames.end()) {
          return fail("unknown POSIX class " + fragment(pos_, close + 2), pos_);
        }
        cc.items.push_back(ClassItem{ClassItemKind::Posix, 0, 0, negated, std::string(name)});
        pos_ = close + 2;
        continue;
      }
    }
    ClassItem item;
    // With just two bytes left, a "\p" has no name to read; it falls through to parse_escape and
    // is reported as an invalid escape.
    if (p_.size() - pos_ > 2) {
      const int unicode = parse_unicode_class(&item);
      if (unicode < 0) return false;
      if (unicode > 0) {
        cc.items.push_back(std::move(item));
        continue;
      }
    }
    if (perl_class_at(p_, pos_, &item)) {
      pos_ += 2;
      cc.items.push_back(std::move(item));
      continue;
    }
    const std::size_t range_start = pos_;
    char32_t lo = 0;
    if (!parse_class_char(&lo, start)) return false;
    char32_t hi = lo;
    // A "-" makes a range unless "]" comes next: "[a-c]" is one range, while "[a-]" holds 'a' and
    // '-'. The upper end is read as a single character, so "[a-\d]" fails in parse_escape.
    if (p_.size() - pos_ >= 2 && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
      ++pos_;
      if (!parse_class_char(&hi, start)) return false;
      if (hi < lo) return fail("invalid class range " + fragment(range_start, pos_), range_start);
    }
    cc.items.push_back(ClassItem{ClassItemKind::Range, lo, hi, false, {}});
  }
  // The loop also ends when the text runs out, which must be told apart from a closing bracket
  // before stepping over it.
  if (pos_ >= p_.size()) return fail("missing ] to close the class", start);
  ++pos_;
  push_class(std::move(cc));
  return true;
}

Expected<Syntax, ParseError> Parser::run() {
  // The whole pattern is checked first. After that, the rest of the parser can compare single
  // bytes with ASCII characters and step by decoded length without meeting broken sequences.
  for (std::size_t i = 0; i < p_.size();) {
    char32_t c = 0;
    const std::size_t len = decode_utf8_char_allowing_surrogates(p_, i, &c);
    if (len == 0) return unexpected(ParseError{"invalid UTF-8", i});
    i += len;
  }
  // The bottom frame stands for the pattern outside all groups. It must be there before any item
  // is pushed, and parse_group_close refuses to pop it.
  frames_.emplace_back();
  frames_.back().saved = flags_;
  bool last_was_repeat = false;
  std::size_t repeat_start = 0;
  while (pos_ < p_.size()) {
    // Cleared on each step, so operators count as stacked only when nothing stands between them:
    // "a**" is refused, while "(?:a*)*" is accepted.
    const bool previous_was_repeat = last_was_repeat;
    last_was_repeat = false;
    bool ok = true;
    switch (p_[pos_]) {
      case '(':
        ok = parse_group_open();
        break;
      case ')':
        ok = parse_group_close();
        break;
      case '|':
        // Passing pos_ before stepping over the bar makes a nesting error point at the "|" itself.
        ok = finish_branch(pos_);
        ++pos_;
        break;
      case '^':
        push_assertion(flags_.multi_line ? AssertionKind::BeginLine : AssertionKind::BeginText);
        ++pos_;
        break;
      case '$':
        push_assertion(flags_.multi_line ? AssertionKind::EndLine : AssertionKind::EndText);
        ++pos_;
        break;
      case '.': {
        CharClass cc;
        cc.kind = flags_.dot_nl ? ClassKind::AnyChar : ClassKind::AnyCharNotNL;
        push_class(std::move(cc));
        ++pos_;
        break;
      }
      case '[':
        ok = parse_class();
        break;
      case '*':
      case '+':
      case '?':
      case '{': {
        const std::size_t before = pos_;
        ok = parse_repeat(previous_was_repeat, &repeat_start);
        // A "{" that is not a counted repetition is a literal and ends a run of operators.
        last_was_repeat = ok && !(p_[before] == '{' && pos_ == before + 1);
        break;
      }
      case '\\':
        ok = parse_backslash();
        break;
      default: {
        std::size_t len = 0;
        const char32_t c = rune_at(pos_, &len);
        pos_ += len;
        push_literal(c);
        break;
      }
    }
    if (!ok) return unexpected(std::move(*error_));
  }
  // With several groups open, the innermost one is reported, as it is on top of the stack: "(a(b"
  // gives offset 2.
  if (frames_.size() > 1) {
    return unexpected(ParseError{"missing ) to close the group", frames_.back().open_offset});
  }
  // Closes the last branch of the top level. It can still fail, because the node joining the parts
  // may exceed the height limit.
  const std::optional<NodeId> root = finish_frame(frames_.back(), p_.size());
  if (!root) return unexpected(std::move(*error_));
  syn_.root_ = *root;
  return std::move(syn_);
}

Expected<Syntax, ParseError> parse(std::string_view pattern, const ParseOptions& options) {
  return Parser(pattern, options).run();
}

namespace {

// The longest text for a 32-bit value is 12 characters plus the terminator, so the buffer is large
// enough. A newline comes out as "\x{A}", which parse_escape reads back as 10.
void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
  out += buf;
}

// One character outside a class: metacharacters escaped, controls and surrogates in hex.
void append_rune(std::string& out, char32_t c) {
  if (c < 0x80) {
    constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
    if (kMeta.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
    return;
  }
  // The parser accepts surrogates, so a tree may contain them; the escape keeps them out of the
  // UTF-8 output.
  if (c >= 0xD800 && c <= 0xDFFF) {
    append_hex_escape(out, c);
    return;
  }
  append_utf8(out, c);
}

void append_class_rune(std::string& out, char32_t c) {
  if (c < 0x80) {
    // Brackets have their own special characters: '.' and '*' stand bare here, but '-' could form
    // a range, '^' could negate the class and '[' could begin "[:".
    constexpr std::string_view kMeta = "\\[]^-";
    if (kMeta.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
    return;
  }
  // From 0x80 up, the rules are the same inside and outside brackets.
  append_rune(out, c);
}

void append_item(std::string& out, const ClassItem& item) {
  switch (item.kind) {
    case ClassItemKind::Range:
      append_class_rune(out, item.lo);
      if (item.hi != item.lo) {
        out += '-';
        append_class_rune(out, item.hi);
      }
      return;
    case ClassItemKind::Perl:
      out += '\\';
      // Clearing bit 0x20 gives the capital letter, so a negated 'd' is written as "\D".
      out += item.negated ? static_cast<char>(item.name[0] & ~0x20) : item.name[0];
      return;
    case ClassItemKind::Posix:
      out += item.negated ? "[:^" : "[:";
      out += item.name;
      out += ":]";
      return;
    // Braces are written even for one-letter names, so "\pL" comes back as "\p{L}".
    case ClassItemKind::Unicode:
      out += item.negated ? "\\P{" : "\\p{";
      out += item.name;
      out += '}';
      return;
  }
}

std::string class_text(const CharClass& cc, const ParseOptions& target) {
  switch (cc.kind) {
    case ClassKind::AnyByte:
      return "\\C";
    case ClassKind::AnyChar:
      // A dot means different things under the target's options, so a flag group is added where
      // the target reads a bare dot the other way.
      return target.dot_nl ? "." : "(?s:.)";
    case ClassKind::AnyCharNotNL:
      return target.dot_nl ? "(?-s:.)" : ".";
    case ClassKind::Set:
      break;
  }
  std::string body;
  // The parser puts at least one item into a bracket class, so this serves trees made differently.
  // An empty set is written as the complement of the full range, which matches nothing, and its
  // negation as any character.
  if (cc.items.empty()) {
    body = cc.negated ? "(?s:.)" : "[^\\x{0}-\\x{10FFFF}]";
  } else if (!cc.negated && cc.items.size() == 1 && cc.items[0].kind != ClassItemKind::Posix &&
             (cc.items[0].kind != ClassItemKind::Range || cc.items[0].lo == cc.items[0].hi)) {
    // A lone character drops its brackets, so it needs the escaping used outside them: "[.]"
    // becomes "\.". A lone POSIX class does not get here, since "[:alpha:]" has that meaning only
    // inside a bracket class.
    if (cc.items[0].kind == ClassItemKind::Range) {
      append_rune(body, cc.items[0].lo);
      // Folding cannot change a character without case variants, and it reads back as a
      // plain literal: no flag group, so writing back stays stable.
      if (!has_case_variants(cc.items[0].lo)) return body;
    } else {
      append_item(body, cc.items[0]);
    }
  } else {
    body = cc.negated ? "[^" : "[";
    for (const ClassItem& item : cc.items) append_item(body, item);
    body += ']';
  }
  // The flag group appears only where the target's default differs from the class: a folding 'k'
  // is "k" for a case-insensitive target and "(?i:k)" otherwise.
  if (cc.fold_case == target.case_insensitive) return body;
  return (cc.fold_case ? "(?i:" : "(?-i:") + body + ")";
}

std::string literal_text(const Node& node, const ParseOptions& target) {
  std::string body;
  bool foldable = false;
  for (const char32_t c : node.literal) {
    append_rune(body, c);
    foldable = foldable || has_case_variants(c);
  }
  // A Literal means its exact characters, so folding must be switched off when the target has it
  // on and a character would be affected. "ab1" becomes "(?-i:ab1)", while "123" stays bare.
  if (target.case_insensitive && foldable) return "(?-i:" + body + ")";
  return body;
}

std::string assertion_text(AssertionKind kind, const ParseOptions& target) {
  switch (kind) {
    case AssertionKind::BeginLine:
      return target.multi_line ? "^" : "(?m:^)";
    case AssertionKind::EndLine:
      return target.multi_line ? "$" : "(?m:$)";
    // In a multi-line target "^" would read back as BeginLine, so the text anchors need "\A" and
    // "\z" there.
    case AssertionKind::BeginText:
      return target.multi_line ? "\\A" : "^";
    case AssertionKind::EndText:
      return target.multi_line ? "\\z" : "$";
    case AssertionKind::WordBoundary:
      return "\\b";
    case AssertionKind::NotWordBoundary:
      return "\\B";
  }
  return {};
}

std::string repeat_suffix(const Node& node) {
  std::string s;
  // The node keeps bounds and not the original spelling, so equal forms merge: "{0,}" comes back
  // as "*", "{1,}" as "+", "{0,1}" as "?" and "{3,3}" as "{3}".
  if (node.min == 0 && node.max == -1) {
    s = "*";
  } else if (node.min == 1 && node.max == -1) {
    s = "+";
  } else if (node.min == 0 && node.max == 1) {
    s = "?";
  } else {
    s = "{" + std::to_string(node.min);
    if (node.max == -1) {
      s += ",";
    } else if (node.max != node.min) {
      s += "," + std::to_string(node.max);
    }
    s += "}";
  }
  // Laziness is written out in full, because the output is read with "(?U)" off: "(?U)a*" comes
  // back as "a*?".
  if (!node.greedy) s += '?';
  return s;
}

}  // namespace

std::string to_pattern(const Syntax& syntax, const ParseOptions& target) {
  // One piece of pending output: finished text, or a node still to be written. An explicit stack
  // keeps the depth of the tree off the call stack.
  struct Task {
    bool is_text = false;
    NodeId id = 0;
    std::string text;
  };
  std::string out;
  std::vector<Task> stack;
  stack.push_back(Task{false, syntax.root(), {}});
  const auto push_text = [&](std::string text) { stack.push_back(Task{true, 0, std::move(text)}); };
  const auto push_node = [&](NodeId id) { stack.push_back(Task{false, id, {}}); };
  // Pushes a child that must read as one unit where it stands.
  const auto push_grouped = [&](NodeId id) {
    // The stack hands back the last piece first, so pieces are pushed in reverse of the order in
    // which they are to appear.
    push_text(")");
    push_node(id);
    push_text("(?:");
  };
  while (!stack.empty()) {
    Task task = std::move(stack.back());
    stack.pop_back();
    if (task.is_text) {
      out += task.text;
      continue;
    }
    const Node& node = syntax.node(task.id);
    switch (node.kind) {
      case NodeKind::Empty:
        break;
      case NodeKind::Literal:
        out += literal_text(node, target);
        break;
      case NodeKind::Class:
        out += class_text(node.char_class, target);
        break;
      case NodeKind::Assertion:
        out += assertion_text(node.assertion, target);
        break;
      case NodeKind::Repetition: {
        push_text(repeat_suffix(node));
        const Node& child = syntax.node(node.children[0]);
        // These forms already read as one operand. Longer literals need a group, or the operator
        // would bind to the last character; so does a nested repetition, because "a**" would be
        // refused where "(?:a*)*" is accepted.
        const bool atomic = child.kind == NodeKind::Class || child.kind == NodeKind::Assertion ||
                            child.kind == NodeKind::Capture ||
                            (child.kind == NodeKind::Literal && child.literal.size() == 1);
        if (atomic) {
          push_node(node.children[0]);
        } else {
          push_grouped(node.children[0]);
        }
        break;
      }
      case NodeKind::Capture:
        push_text(")");
        push_node(node.children[0]);
        push_text(node.capture_name.empty() ? "(" : "(?P<" + node.capture_name + ">");
        break;
      case NodeKind::Concat:
        for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
          const NodeKind kind = syntax.node(*it).kind;
          // "|" binds more loosely than concatenation: without the group, 'a' followed by the
          // choice of b or c would be written "ab|c", which means "ab" or "c".
          if (kind == NodeKind::Alternation || kind == NodeKind::Empty) {
            push_grouped(*it);
          } else {
            push_node(*it);
          }
        }
        break;
      case NodeKind::Alternation:
        // Walks backwards so that the branches pop in their original order. With three of them the
        // pieces come off as first, "|", second, "|", third. An Alternation that is itself a
        // branch needs no group, since "a|b|c" keeps the same choices in the same order.
        for (std::size_t i = node.children.size(); i-- > 0;) {
          push_node(node.children[i]);
          if (i > 0) push_text("|");
        }
        break;
    }
  }
  return out;
}

}  // namespace zorvid_core::regex_syntax
