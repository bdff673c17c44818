// For each node of the tree we learn what every match of it looks like: the one text it
// matches exactly (when there is one), a text every match starts with, one every match ends
// with, and the best text every match contains. A concatenation joins the end of one child
// with the start of the next, so "[A-Z]+_[A-Z]+_TIMEOUT" yields "_TIMEOUT" although no single
// node holds it. A character is kept as its code point; a case-folded ASCII letter as its
// lower case with kFolded set. A character the literal search cannot judge exactly is
// treated like any other single unknown character.
#include "matching/required_literal.h"

#include <algorithm>

#include "text/encoding.h"

namespace zorvid::matching {
namespace {

namespace rs = zorvid_core::regex_syntax;

using Lit = std::u32string;
constexpr char32_t kFolded = 0x80000000U;
// A counted repetition of an exact text is spelt out only up to this many characters.
constexpr std::size_t kMaxExact = 256;

struct Info {
  bool is_exact = false;
  Lit exact;
  Lit prefix;
  Lit suffix;
  Lit inner;
};

Info exact_info(const Lit& s) { return {true, s, s, s, s}; }
Info unknown() { return {}; }

std::size_t byte_length(const Lit& s) {
  std::size_t n = 0;
  for (const char32_t a : s) {
    const char32_t c = a & ~kFolded;
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return n;
}

const Lit& better(const Lit& a, const Lit& b) { return byte_length(b) > byte_length(a) ? b : a; }

Info concat(const Info& a, const Info& b) {
  if (a.is_exact && b.is_exact) return exact_info(a.exact + b.exact);
  Info r;
  r.prefix = a.is_exact ? a.exact + b.prefix : a.prefix;
  r.suffix = b.is_exact ? a.suffix + b.exact : b.suffix;
  const Lit joined = a.suffix + b.prefix;
  r.inner = better(better(better(a.inner, b.inner), joined), better(r.prefix, r.suffix));
  return r;
}

class Analyzer {
 public:
  Analyzer(const rs::Syntax& syntax, bool no_unicode) : syntax_(syntax), no_unicode_(no_unicode) {}

  // Depth is bounded by the parser's nesting limit.
  Info visit(rs::NodeId id) const {
    const rs::Node& node = syntax_.node(id);
    switch (node.kind) {
      case rs::NodeKind::Empty:
      case rs::NodeKind::Assertion:
        return exact_info({});
      case rs::NodeKind::Literal: {
        Info acc = exact_info({});
        for (const char32_t c : node.literal) acc = concat(acc, char_info(c));
        return acc;
      }
      case rs::NodeKind::Class:
        return class_info(node.char_class);
      case rs::NodeKind::Capture:
        return node.children.empty() ? exact_info({}) : visit(node.children[0]);
      case rs::NodeKind::Repetition:
        return repetition(node);
      case rs::NodeKind::Concat: {
        Info acc = exact_info({});
        for (const rs::NodeId child : node.children) acc = concat(acc, visit(child));
        return acc;
      }
      case rs::NodeKind::Alternation:
        return alternation(node);
    }
    return unknown();
  }

 private:
  bool usable(char32_t c) const {
    if (c == '\n') return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (c >= 0x80 && no_unicode_) return false;
    return c <= 0x10FFFF;
  }

  Info char_info(char32_t c) const { return usable(c) ? exact_info(Lit(1, c)) : unknown(); }

  Info class_info(const rs::CharClass& cls) const {
    if (cls.kind != rs::ClassKind::Set || cls.negated || cls.items.size() != 1) return unknown();
    const rs::ClassItem& item = cls.items[0];
    if (item.kind != rs::ClassItemKind::Range || item.negated || item.lo != item.hi) {
      return unknown();
    }
    const char32_t c = item.lo;
    if (!cls.fold_case || !rs::has_case_variants(c)) return char_info(c);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) return unknown();
    const char32_t low = c | 0x20;
    // Under Unicode folding, k and s also match U+212A and U+017F, which hold neither.
    if (!no_unicode_ && (low == 'k' || low == 's')) return unknown();
    return exact_info(Lit(1, low | kFolded));
  }

  Info repetition(const rs::Node& node) const {
    if (node.min <= 0 || node.children.empty()) return unknown();
    const Info child = visit(node.children[0]);
    if (child.is_exact) {
      const auto count = static_cast<std::size_t>(node.min);
      if (node.max == node.min && child.exact.size() * count <= kMaxExact) {
        Lit s;
        for (std::size_t i = 0; i < count; ++i) s += child.exact;
        return exact_info(s);
      }
      Info r;
      r.prefix = r.suffix = r.inner = child.exact;
      return r;
    }
    Info r = child;
    r.is_exact = false;
    return r;
  }

  Info alternation(const rs::Node& node) const {
    if (node.children.empty()) return unknown();
    std::vector<Info> infos;
    infos.reserve(node.children.size());
    for (const rs::NodeId child : node.children) infos.push_back(visit(child));
    bool same = true;
    for (const Info& i : infos) same = same && i.is_exact && i.exact == infos[0].exact;
    if (same) return infos[0];
    Info r;
    r.prefix = infos[0].prefix;
    r.suffix = infos[0].suffix;
    for (const Info& i : infos) {
      std::size_t p = 0;
      while (p < r.prefix.size() && p < i.prefix.size() && r.prefix[p] == i.prefix[p]) ++p;
      r.prefix.resize(p);
      std::size_t s = 0;
      while (s < r.suffix.size() && s < i.suffix.size() &&
             r.suffix[r.suffix.size() - 1 - s] == i.suffix[i.suffix.size() - 1 - s]) {
        ++s;
      }
      r.suffix.erase(0, r.suffix.size() - s);
    }
    r.inner = better(r.prefix, r.suffix);
    return r;
  }

  const rs::Syntax& syntax_;
  bool no_unicode_;
};

}  // namespace

std::optional<RequiredLiteral> required_literal(std::string_view pattern,
                                                const rs::ParseOptions& options, bool no_unicode,
                                                std::size_t min_length) {
  const auto syntax = rs::parse(pattern, options);
  if (!syntax) return std::nullopt;
  const Info root = Analyzer(*syntax, no_unicode).visit(syntax->root());
  const Lit& whole = root.is_exact ? root.exact : root.inner;

  // An ASCII-case-insensitive search needs an ASCII needle: where folded letters share the
  // literal with non-ASCII characters, the longest run that is either all ASCII or free of
  // folded letters is searched.
  Lit chosen;
  Lit ascii_run;
  Lit exact_run;
  for (const char32_t a : whole) {
    if ((a & ~kFolded) < 0x80) {
      ascii_run += a;
    } else {
      chosen = better(chosen, ascii_run);
      ascii_run.clear();
    }
    if ((a & kFolded) == 0) {
      exact_run += a;
    } else {
      chosen = better(chosen, exact_run);
      exact_run.clear();
    }
  }
  chosen = better(better(chosen, ascii_run), exact_run);
  if (chosen.empty() || byte_length(chosen) < min_length) return std::nullopt;

  RequiredLiteral out;
  out.case_insensitive = std::any_of(chosen.begin(), chosen.end(),
                                     [](char32_t a) { return (a & kFolded) != 0; });
  for (const char32_t a : chosen) {
    char32_t c = a & ~kFolded;
    if (out.case_insensitive && c >= 'A' && c <= 'Z') c |= 0x20;
    zorvid_core::append_utf8(out.text, c);
  }
  return out;
}

}  // namespace zorvid::matching
