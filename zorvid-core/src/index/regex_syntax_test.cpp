/*
 * Holds the pattern parser and the pattern writer to RE2's own behaviour, so the engine, not a
 * second reading of the syntax, settles what is accepted and what matches. Hand-written tables pin
 * tree shapes, error texts and rebuilt patterns: shape() runs parse() and flattens the tree with
 * dump() for comparison as a string. The other comparisons ask the engine directly, through
 * engine_accepts() for acceptance and first_match() for the spans of a match and its groups.
 * Random tests draw from fixed seeds, so a failing pattern comes up again on the next run with the
 * same standard library. Nesting and byte-soup tests also put a time limit on the work.
 */
#include "index/regex_syntax.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "index/query.h"
#include "text/encoding.h"

namespace zorvid_core::regex_syntax {
namespace {

// A compact text form of a tree, so a table reads pattern -> shape.
std::string dump(const Syntax& s, NodeId id) {
  // Recurses once per tree level. That is fine for trees from parse(), whose depth is capped at
  // kNestLimit; a tree built another way would have no such bound.
  const Node& n = s.node(id);
  // Shared by the two kinds with a list of children: the head, then the children in order, as in
  // "cat(lit(ab), rep{1,-1}(lit(c)))".
  const auto join = [&](const char* head) {
    std::string out = head;
    out += '(';
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      if (i > 0) out += ", ";
      out += dump(s, n.children[i]);
    }
    return out + ")";
  };
  const auto rune = [](char32_t c) {
    std::string out;
    // Control characters would garble a failure message and surrogates have no valid UTF-8 form,
    // so both are shown in hex: a newline prints as \x{A}. Other characters, metacharacters
    // included, print as themselves.
    if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
      char buf[16];
      // The longest text made here is "\x{DFFF}", 8 characters and a terminator, so it fits in
      // buf.
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
      return std::string(buf);
    }
    append_utf8(out, c);
    return out;
  };
  switch (n.kind) {
    case NodeKind::Empty:
      return "empty";
    case NodeKind::Literal: {
      std::string out = "lit(";
      for (const char32_t c : n.literal) out += rune(c);
      return out + ")";
    }
    case NodeKind::Class: {
      const CharClass& cc = n.char_class;
      // The three wildcard kinds stand for a fixed set of their own, so they return before items,
      // negated and fold_case are looked at.
      if (cc.kind == ClassKind::AnyByte) return "anybyte";
      if (cc.kind == ClassKind::AnyChar) return "any";
      if (cc.kind == ClassKind::AnyCharNotNL) return "anynotnl";
      // The leading i is the only trace of fold_case in the output: (?i)a gives i[a], while [a]
      // gives [a]. Without it a lost flag would go unnoticed by the shape table.
      std::string out = cc.fold_case ? "i" : "";
      out += cc.negated ? "[^" : "[";
      for (const ClassItem& item : cc.items) {
        switch (item.kind) {
          case ClassItemKind::Range:
            out += rune(item.lo);
            // A range of one character prints as that character, so [a-a] and [a] have the same
            // shape.
            if (item.hi != item.lo) out += "-" + rune(item.hi);
            break;
          case ClassItemKind::Perl:
            // The name of \S is still "s"; the complement sits in negated and shows as an added !,
            // giving \!s.
            out += std::string(item.negated ? "\\!" : "\\") + item.name;
            break;
          case ClassItemKind::Posix:
            out += std::string(item.negated ? "[:^" : "[:") + item.name + ":]";
            break;
          case ClassItemKind::Unicode:
            out += std::string(item.negated ? "\\P{" : "\\p{") + item.name + "}";
            break;
        }
      }
      return out + "]";
    }
    case NodeKind::Assertion: {
      // Indexed by the enum's value, so the names must stay in the order in which AssertionKind
      // declares its members.
      constexpr const char* kNames[] = {"bol", "eol", "bot", "eot", "wb", "nwb"};
      return kNames[static_cast<int>(n.assertion)];
    }
    case NodeKind::Repetition:
      // An open upper bound prints as the stored -1: a+ is rep{1,-1}(lit(a)). A trailing ? before
      // the child marks a lazy repetition.
      return "rep{" + std::to_string(n.min) + "," + std::to_string(n.max) + "}" +
             (n.greedy ? "" : "?") + "(" + dump(s, n.children[0]) + ")";
    case NodeKind::Capture:
      return "cap" + std::to_string(n.capture_index) +
             (n.capture_name.empty() ? "" : "<" + n.capture_name + ">") + "(" +
             dump(s, n.children[0]) + ")";
    case NodeKind::Concat:
      return join("cat");
    case NodeKind::Alternation:
      return join("alt");
  }
  return "?";
}

// A refused pattern comes back as "error: ..." text, so a table row that expected a tree fails
// with the parser's message in the output, and the failed result is never dereferenced.
std::string shape(std::string_view pattern, const ParseOptions& options = {}) {
  auto syntax = parse(pattern, options);
  if (!syntax) return "error: " + syntax.error().display();
  return dump(*syntax, syntax->root());
}

// Carries over two of the three flags. multi_line is not passed on, so a caller comparing under it
// has to put it into the pattern text.
RE2::Options engine_options(const ParseOptions& options = {}) {
  RE2::Options o;
  // Many patterns here are meant to be refused; without this the engine would log a line for each.
  o.set_log_errors(false);
  // The two sides name this flag in opposite senses, hence the negation.
  o.set_case_sensitive(!options.case_insensitive);
  o.set_dot_nl(options.dot_nl);
  return o;
}

// Whether the engine refuses the pattern's syntax (a program too large is not a syntax error).
bool engine_accepts(const std::string& pattern) {
  // Compiles with default options, so the answer is comparable only with a parse() that was also
  // given default ParseOptions.
  RE2 re(pattern, engine_options());
  return re.ok() || re.error_code() == RE2::ErrorPatternTooLarge;
}

// Each row is checked twice: the tree must have the written shape, and the engine must accept the
// same pattern, so the table cannot drift into syntax the engine lacks.
TEST(RegexSyntax, TreeShapes) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* shape;
  };
  // Rows worth tracing: \0\08 ends its second octal escape before the 8, which is no octal digit,
  // and yields two NULs and a literal 8. \101 is octal for 65, the letter A. In (?i)a1é the digit
  // has no case variants, so it stays a literal between two folded classes.
  const Case cases[] = {
      {"empty pattern", "", "empty"},
      {"literal characters gather into one run", "abc", "lit(abc)"},
      {"an operator binds to the last character only", "abc+", "cat(lit(ab), rep{1,-1}(lit(c)))"},
      {"characters after an operator start a new run", "ab*cd",
       "cat(lit(a), rep{0,-1}(lit(b)), lit(cd))"},
      {"non-capturing group contents join the run", "a(?:bc)d", "lit(abcd)"},
      {"operator on a non-capturing group covers it all", "(?:ab)*", "rep{0,-1}(lit(ab))"},
      {"capture groups are numbered in order", "(a)(?P<x>b)", "cat(cap1(lit(a)), cap2<x>(lit(b)))"},
      {"alternation inside a concatenation", "foo(bar|qux)",
       "cat(lit(foo), cap1(alt(lit(bar), lit(qux))))"},
      {"empty branches", "a||", "alt(lit(a), empty, empty)"},
      {"lazy and counted", "a*?b{2,5}c{3,}?",
       "cat(rep{0,-1}?(lit(a)), rep{2,5}(lit(b)), rep{3,-1}?(lit(c)))"},
      {"(?U) swaps greediness", "(?U)a*b*?", "cat(rep{0,-1}?(lit(a)), rep{0,-1}(lit(b)))"},
      {"brace that is no count is a literal", "a{,5}x{01}", "lit(a{,5}x{01})"},
      {"count with leading zero is a literal", "x{00}", "lit(x{00})"},
      {"(?i) turns cased letters into classes", "(?i)a1é", "cat(i[a], lit(1), i[é])"},
      {"(?i) scope ends with its group", "(?:(?i)a)b", "cat(i[a], lit(b))"},
      {"(?i) carries across branches", "(?:a(?i)b|c)", "alt(cat(lit(a), i[b]), i[c])"},
      {"(?i: group", "(?i:k)s", "cat(i[k], lit(s))"},
      {"(?-i) inside (?i)", "(?i)a(?-i)b", "cat(i[a], lit(b))"},
      {"anchors follow (?m)", "^a$(?m)^b$", "cat(bot, lit(a), eot, bol, lit(b), eol)"},
      {"\\A \\z \\b \\B", "\\A\\b\\B\\z", "cat(bot, wb, nwb, eot)"},
      {"dot and (?s) dot", ".(?s:.)\\C", "cat(anynotnl, any, anybyte)"},
      {"perl classes", "\\d\\S\\w", "cat([\\d], [\\!s], [\\w])"},
      {"unicode classes", "\\pL\\p{Greek}\\P{^Lu}\\PN",
       "cat([\\p{L}], [\\p{Greek}], [\\p{Lu}], [\\P{N}])"},
      {"bracket class with everything", "[^a-c\\d[:alpha:][:^space:]\\p{Han}-]",
       "[^a-c\\d[:alpha:][:^space:]\\p{Han}-]"},
      {"] first in a class is literal", "[]a][^]b]", "cat([]a], [^]b])"},
      {"[ inside a class is literal", "[[a]", "[[a]"},
      {"[: without :] is literal text in a class", "[[:]", "[[:]"},
      {"escapes", "\\x41\\x{263A}\\101\\0\\08\\n\\.\\_", "lit(A☺A\\x{0}\\x{0}8\\x{A}._)"},
      {"quoted text", "\\Qa.b*\\Ec", "lit(a.b*c)"},
      {"operator after quoted text binds to its last character", "\\Qab\\E+",
       "cat(lit(a), rep{1,-1}(lit(b)))"},
      {"backslash inside quoted text", "\\Qa\\\\E", "lit(a\\)"},
      {"unterminated quote runs to the end", "\\Qa(", "lit(a()"},
      {"operator after a flag group binds to what came before", "a(?i)*", "rep{0,-1}(lit(a))"},
      {"operator on an assertion", "^*", "rep{0,-1}(bot)"},
      {"surrogate escape", "\\x{D800}", "lit(\\x{D800})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shape(c.pattern), c.shape) << c.pattern;
    EXPECT_TRUE(engine_accepts(c.pattern)) << c.pattern;
  }
}

// All three flags start on and the group turns them off, so the same ^$. reads as bol, eol, any
// outside it and as bot, eot, anynotnl inside.
TEST(RegexSyntax, OptionsSetTheStartingFlags) {
  ParseOptions options;
  options.case_insensitive = true;
  options.multi_line = true;
  options.dot_nl = true;
  EXPECT_EQ(shape("a1^$.(?-ims:b^$.)", options),
            "cat(i[a], lit(1), bol, eol, any, lit(b), bot, eot, anynotnl)");
}

// Compares the full message with its offset, so rewording an error in the parser means changing
// this table too. The engine is asked only whether it refuses the pattern, not for its wording.
TEST(RegexSyntax, ErrorsSayWhatAndWhere) {
  struct Case {
    const char* name;
    std::string pattern;
    const char* error;
  };
  // Offsets point at the construct at fault, not at where reading stopped: (a(b reports 2, its
  // inner parenthesis. In (a{2}){501} the counts multiply to 2 * 501 = 1002, above the limit of
  // 1000, and the offset 6 is where the outer count begins.
  const Case cases[] = {
      {"unclosed group", "a(", "missing ) to close the group at offset 1"},
      {"innermost unclosed group", "(a(b", "missing ) to close the group at offset 2"},
      {"unmatched )", "ab)", "unmatched ) at offset 2"},
      {"unclosed class", "x[ab", "missing ] to close the class at offset 1"},
      {"empty class", "[]", "missing ] to close the class at offset 0"},
      {"operator without argument", "*a", "missing argument to repetition operator * at offset 0"},
      {"operator after |", "a|+", "missing argument to repetition operator + at offset 2"},
      {"stacked operators", "a**", "repetition operator follows another: ** at offset 1"},
      {"possessive", "a++", "repetition operator follows another: ++ at offset 1"},
      {"double lazy", "a*??", "repetition operator follows another: *?? at offset 1"},
      {"stacked counts", "a{2}{3}", "repetition operator follows another: {2}{3} at offset 1"},
      {"count above 1000", "a{1001}", "invalid repetition count {1001} at offset 1"},
      {"reversed count", "a{3,2}", "invalid repetition count {3,2} at offset 1"},
      {"nested counts", "(a{2}){501}",
       "nested repetition counts multiply to more than 1000 at {501} at offset 6"},
      {"back-reference", "(a)\\1", "invalid escape sequence \\1 at offset 3"},
      {"unknown escape", "a\\q", "invalid escape sequence \\q at offset 1"},
      {"\\Z", "a\\Z", "invalid escape sequence \\Z at offset 1"},
      {"short hex", "\\x4", "invalid escape sequence \\x4 at offset 0"},
      {"hex above U+10FFFF", "\\x{110000}", "invalid escape sequence \\x{110000 at offset 0"},
      {"empty hex", "\\x{}", "invalid escape sequence \\x{} at offset 0"},
      {"trailing backslash", "ab\\", "trailing backslash at offset 2"},
      {"reversed range", "[z-a]", "invalid class range z-a at offset 1"},
      {"class in a range", "[a-\\d]", "invalid escape sequence \\d at offset 3"},
      {"unknown posix class", "[[:foo:]]", "unknown POSIX class [:foo:] at offset 1"},
      {"unknown unicode class", "\\p{greek}", "unknown Unicode class \\p{greek} at offset 0"},
      {"unclosed unicode class", "\\p{L", "missing } after \\p{L at offset 0"},
      {"bare \\p", "\\p", "missing Unicode class name after \\p at offset 0"},
      {"look-ahead", "a(?=b)", "invalid or unsupported group syntax (?= at offset 1"},
      {"look-behind", "(?<=a)b", "invalid or unsupported group syntax (?< at offset 0"},
      {"(?<name>", "(?<n>a)", "invalid or unsupported group syntax (?< at offset 0"},
      {"verbose flag", "(?x)a", "invalid or unsupported group syntax (?x at offset 0"},
      {"negation of nothing", "(?i-)a", "invalid or unsupported group syntax (?i-) at offset 0"},
      {"unfinished flags", "(?i", "invalid or unsupported group syntax (?i at offset 0"},
      {"(?P=name)", "(?P=n)", "invalid or unsupported group syntax (?P at offset 0"},
      {"bad capture name", "(?P<a b>x)", "invalid capture group name (?P<a b> at offset 0"},
      {"empty capture name", "(?P<>x)", "invalid capture group name (?P<> at offset 0"},
      {"unterminated capture name", "(?P<ab", "invalid capture group name (?P<ab at offset 0"},
      {"invalid UTF-8", "ab\xff", "invalid UTF-8 at offset 2"},
      {"overlong UTF-8", "\xc0\x80", "invalid UTF-8 at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto syntax = parse(c.pattern);
    // Has to be fatal, because the next check calls error(), which a successful parse does not
    // have.
    ASSERT_FALSE(syntax) << c.pattern;
    EXPECT_EQ(syntax.error().display(), c.error);
    EXPECT_FALSE(engine_accepts(c.pattern)) << "the engine accepts " << c.pattern;
  }
}

// Patterns at the edges of the syntax, each accepted or refused exactly as the engine does.
TEST(RegexSyntax, AgreesWithTheEngineOnEdgeCases) {
  // No outcome is written beside a pattern; the engine supplies it. Several entries sit on either
  // side of a bound: (?:a{10}){100} multiplies to 1000 and (?:a{10}){101} to 1010, while
  // \xf4\x8f\xbf\xbf encodes U+10FFFF, the last code point, and \xf4\x90\x80\x80 would be the one
  // after it. The final entry passes its length, since a plain C string would end at the embedded
  // NUL.
  const std::vector<std::string> patterns = {
      "(?)",
      "(?i)",
      "(?i)(?m)",
      "(?-i:a)",
      "(?i-s:a)",
      "(?i--s)",
      "(?imsU:x)",
      "(?-imsU)",
      "(?i)*",
      "a(?i)*",
      "a*(?i)*",
      "a{2}(?i){3}",
      "\\Q\\E*",
      "a\\Q\\E*",
      "\\E",
      "\\Q",
      "(?P<a>x)(?P<a>y)",
      "(?P<a1_>x)",
      "(?P<1>x)",
      "(?P<é>x)",
      "(?P<a·b>x)",
      "(?P<a-b>x)",
      "(?Px)",
      "(?P",
      "(?P>n)",
      "(?P<n>",
      "(?P<n>x",
      "(?#c)",
      "(?|a)",
      "(?>a)",
      "(?'n'a)",
      "\\8",
      "\\9",
      "\\_",
      "\\0",
      "\\00",
      "\\000",
      "\\0000",
      "\\18",
      "\\12",
      "\\400",
      "\\777",
      "\\e",
      "\\cA",
      "\\N{x}",
      "\\o{1}",
      "\\h",
      "\\R",
      "\\X",
      "\\K",
      "\\G",
      "\\g1",
      "\\k<a>",
      "\\é",
      "\\x{0041}",
      "\\x{00000000041}",
      "\\xZZ",
      "\\x",
      "\\x{41",
      "\\x{D800}",
      "\\x{10FFFF}",
      "\\pN",
      "\\pé",
      "\\p{}",
      "\\p{^}",
      "\\p{Any}",
      "\\p{^Any}",
      "\\PL",
      "\\p{L",
      "\\pLx",
      "\\p",
      "\\p{Cn}",
      "\\p{LC}",
      "\\p{Kawi}",
      "\\p{Latin}",
      "\\p{latin}",
      "[\\p]",
      "[\\pL]",
      "[\\P{^L}]",
      "[\\p{Greek}a]",
      "[\\p",
      "[\\p{",
      "[a-\\pL]",
      "[[:alpha:]",
      "[[:a]b:]]",
      "a[[:x",
      "[[:x:]",
      "[[:^alpha:]]",
      "[[:alpha:]-z]",
      "[a-[:alpha:]]",
      "[\\d-z]",
      "[z-a]",
      "[a-a]",
      "[a-]",
      "[-a]",
      "[--a]",
      "[a-b-c]",
      "[\\b]",
      "[\\Q]",
      "[\\z]",
      "[\\A]",
      "[\\C]",
      "[\\0]",
      "[\\08]",
      "[\\x{41}-\\x{5A}]",
      "[a-\\x{10FFFF}]",
      "[^]",
      "[^]]",
      "[]]",
      "[\\]]",
      "[",
      "]",
      "}",
      "{",
      "a{",
      "a{1",
      "a{1,",
      "a{1,2",
      "a{,2}",
      "x{2}{",
      "a{1000}",
      "a{1000,}",
      "a{0,1000}",
      "a{1001}",
      "a{99999999}",
      "a{100000000}",
      "a{1000000000}",
      "a{2,100000000000}",
      "(a{2}){500}",
      "(a{2}){501}",
      "((a{1000}){0}){2}",
      "((a{1000}){1}){2}",
      "(a{1000})*",
      "((a{1000})*){2}",
      "((a{1000}){0,1}){2}",
      "(?:a{10}){100}",
      "(?:a{10}){101}",
      "(a{2,}){501}",
      "(a{,2}){1000}",
      "(a{0}){1000}",
      "(?:a{0}|b{2}){600}",
      "x**",
      "x*?",
      "x*??",
      "x*+",
      "x?*",
      "x{2}*",
      "x*{2}",
      "x{2}?",
      "x{2}??",
      "(*)",
      "(?:*)",
      "a|*",
      "(?P<n>*)",
      "\\b*",
      "\\z*",
      "^*",
      "$+",
      ".*",
      "\\pL*",
      "[a]{2}{3}",
      "()",
      "(|)",
      "a||b",
      "|",
      "(?:)",
      "(?:)*",
      "()*",
      "(?i:)",
      "a(?:)b",
      "a)",
      ")",
      "((a)",
      "\\",
      "a\\",
      "\\\\",
      "\xed\xa0\x80",
      "\xf4\x8f\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xe0\x80\x80",
      "a\xc3",
      std::string("a\0b", 3),
  };
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    auto syntax = parse(pattern);
    // Compares only whether both sides accept. A pattern accepted with the wrong tree passes here;
    // the shape table and the rebuilding test look at meaning.
    EXPECT_EQ(syntax.has_value(), engine_accepts(pattern))
        << (syntax ? std::string("we accept") : "we refuse: " + syntax.error().display());
  }
}

TEST(RegexSyntax, UnicodeClassNamesMatchTheEngine) {
  // Every name we list is one the engine knows.
  for (const char* name :
       {"Any", "L", "Lu", "Greek", "Han", "Old_Italic", "SignWriting", "Nag_Mundari", "Zs"}) {
    EXPECT_TRUE(is_unicode_class_name(name)) << name;
  }
  // Look-alikes that the engine refuses.
  for (const char* name : {"greek", "Cn", "LC", "L&", "Zzzz", "Unknown", "Grek", "IsGreek", ""}) {
    EXPECT_FALSE(is_unicode_class_name(name)) << name;
    // The engine sees the name in its place in a pattern, as \p{greek}. The empty name becomes
    // \p{}, so a missing name is covered as well.
    RE2 re(std::string("\\p{") + name + "}", engine_options());
    EXPECT_FALSE(re.ok()) << name;
  }
}

// The engine's own fold table decides: a character has variants exactly when the cheapest
// and dearest strings that "(?i)c" can match differ.
TEST(RegexSyntax, CaseVariantsMatchTheEngine) {
  // Blocks of code points plus single ones from further up, among them pairs beyond U+FFFF, and
  // U+4E00, an ideograph with no case. The first block holds every character of one or two UTF-8
  // bytes.
  std::vector<char32_t> sample;
  for (char32_t c = 0; c < 0x800; ++c) sample.push_back(c);
  for (char32_t c = 0x1E00; c < 0x2200; ++c) sample.push_back(c);
  for (char32_t c = 0xA640; c < 0xA800; ++c) sample.push_back(c);
  for (char32_t c : {U'\uFB05', U'\uFB06', U'\uFF21', U'\uFF41', U'\U00010400', U'\U00010428',
                     U'\U0001E900', U'\U0001E922', U'\u4E00'})
    sample.push_back(c);
  for (const char32_t c : sample) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char pattern[32];
    // A hex escape makes any code point a literal, so characters such as ( or * need no quoting of
    // their own.
    std::snprintf(pattern, sizeof pattern, "(?i)\\x{%X}", static_cast<unsigned>(c));
    RE2 re(pattern, engine_options());
    std::string low;
    std::string high;
    // Gives the lowest and highest string a match can be, in byte order. For (?i)a these are "A"
    // and "a"; for (?i)1 both are "1". A character takes at most 4 bytes in UTF-8, so the length
    // of 10 cuts nothing short and equal bounds do mean a single match.
    ASSERT_TRUE(re.PossibleMatchRange(&low, &high, 10));
    EXPECT_EQ(has_case_variants(c), low != high) << pattern;
  }
  // The two ASCII letters with variants outside ASCII.
  RE2 folded_ascii("(?i)[a-z]", engine_options());
  EXPECT_TRUE(RE2::FullMatch("\u212A", folded_ascii));
  EXPECT_TRUE(RE2::FullMatch("\u017F", folded_ascii));
}

// The orbit of every sample character is exactly what the engine's "(?i)c" matches among the
// sample: a character missing from an orbit would let an index plan miss matching files.
TEST(RegexSyntax, CaseVariantOrbitsMatchTheEngine) {
  std::vector<char32_t> sample;
  for (char32_t c = 0x20; c < 0x800; ++c) sample.push_back(c);
  for (char32_t c = 0x1C80; c < 0x2200; ++c) sample.push_back(c);
  for (char32_t c = 0x2C00; c < 0x2D30; ++c) sample.push_back(c);
  for (char32_t c = 0xA640; c < 0xA800; ++c) sample.push_back(c);
  for (char32_t c : {U'\uFB05', U'\uFB06', U'\uFF21', U'\uFF41', U'\U00010400', U'\U00010428',
                     U'\U0001E900', U'\U0001E922', U'\u4E00'})
    sample.push_back(c);
  // Every sample character on a line of its own: one scan of it per pattern finds them all.
  std::string text;
  for (const char32_t c : sample) {
    if (c == '\n') continue;
    // The newline after each character is what lets ^ and $ in the pattern below isolate it, so a
    // match is one whole line.
    append_utf8(text, c);
    text += '\n';
  }
  int orbits = 0;
  for (const char32_t c : sample) {
    if (c == '\n') continue;
    const std::vector<char32_t> orbit = case_variants(c);
    // The declared contract of case_variants(): ascending order, with the character itself
    // included.
    ASSERT_TRUE(std::is_sorted(orbit.begin(), orbit.end()));
    ASSERT_NE(std::find(orbit.begin(), orbit.end(), c), orbit.end());
    // The two functions must give one answer: has_case_variants() is true exactly when the orbit
    // has a second member.
    EXPECT_EQ(orbit.size() > 1, has_case_variants(c)) << static_cast<unsigned>(c);
    // Only characters with variants go on to the engine, as each one costs a compile and a full
    // scan of text.
    if (orbit.size() == 1) continue;
    ++orbits;
    char pattern[40];
    // The i flag brings in the case variants and m lets ^ and $ match at each line. The group
    // captures the character without its newline.
    std::snprintf(pattern, sizeof pattern, "(?im)^(\\x{%X})$", static_cast<unsigned>(c));
    RE2 re(pattern, engine_options());
    ASSERT_TRUE(re.ok()) << pattern;
    std::vector<char32_t> matched;
    // A view into text that FindAndConsume moves forward, so text must stay unchanged during the
    // scan. It is made afresh for each character, so every scan starts at the top.
    re2::StringPiece rest(text);
    re2::StringPiece found;
    // A match always consumes at least one byte, so the loop gets through text and ends.
    while (RE2::FindAndConsume(&rest, re, &found)) {
      char32_t m = 0;
      const std::string_view one(found.data(), found.size());
      // The decoder's byte count must equal the whole capture, which proves that one character was
      // matched and not several, or part of one.
      ASSERT_EQ(decode_utf8_char_allowing_surrogates(one, 0, &m), one.size());
      matched.push_back(m);
    }
    // First direction: whatever our orbit lists, the engine must match. Members outside the sample
    // are passed over, because they do not occur in text and could not have been found.
    for (const char32_t v : orbit) {
      if (v == '\n' || std::find(sample.begin(), sample.end(), v) == sample.end()) continue;
      EXPECT_NE(std::find(matched.begin(), matched.end(), v), matched.end())
          << pattern << " misses U+" << std::hex << static_cast<unsigned>(v);
    }
    // Second direction: whatever the engine matched must be in our orbit. For k the scan finds K,
    // k and U+212A, and all three have to be listed.
    for (const char32_t m : matched) {
      EXPECT_NE(std::find(orbit.begin(), orbit.end(), m), orbit.end())
          << pattern << " matches U+" << std::hex << static_cast<unsigned>(m)
          << ", which the orbit lacks";
    }
  }
  // Guards against an empty success: if case_variants() gave back only its argument, the engine
  // comparison above would never run.
  EXPECT_GT(orbits, 1000);
  // The orbits an index plan spells out beyond A-Z.
  EXPECT_EQ(case_variants(U'k'), (std::vector<char32_t>{U'K', U'k', U'\u212A'}));
  // Asking from the non-ASCII member gives the same full orbit as asking from s would, still in
  // ascending order.
  EXPECT_EQ(case_variants(U'\u017F'), (std::vector<char32_t>{U'S', U's', U'\u017F'}));
  EXPECT_EQ(case_variants(U'\u03C3'), (std::vector<char32_t>{U'\u03A3', U'\u03C2', U'\u03C3'}));
  // U+1FBE folds to U+03B9 though its decomposition (U+03B9 itself) does not change.
  EXPECT_EQ(case_variants(U'\u03B9'),
            (std::vector<char32_t>{U'\u0345', U'\u0399', U'\u03B9', U'\u1FBE'}));
  EXPECT_EQ(case_variants(U'1'), (std::vector<char32_t>{U'1'}));
}

// Random patterns from syntax-heavy pieces: what the engine accepts we accept, and back.
TEST(RegexSyntax, AgreesWithTheEngineOnRandomPatterns) {
  // Many pieces are unfinished on their own, such as "(?P<", "[" or "{0", so that joining them
  // makes both valid and broken constructs. Counts can combine too: "(", "a", "{3}", ")", "{500}"
  // multiplies to 1500 and must be refused by both sides. The three-byte piece is the Kelvin sign,
  // a case variant of k.
  const std::vector<std::string> pieces = {
      "a",           "b",      "é",     "K",          "(",    ")",   "(?:",
      "(?i)",        "(?i:",   "(?-i)", "(?P<n>",     "(?P<", "(?",  "[",
      "]",           "[^",     "-",     "^",          "$",    ".",   "*",
      "+",           "?",      "*?",    "{",          "}",    "{2}", "{2,}",
      "{1,3}",       "{1001}", "{0",    "{500}",      "{3}",  "|",   "\\",
      "\\d",         "\\W",    "\\pL",  "\\p{Greek}", "\\p{", "\\Q", "\\E",
      "\\x{41}",     "\\x4",   "\\0",   "\\1",        "\\b",  "\\z", "\\C",
      "[:alpha:]",   "[:",     ":]",    ",",          "0",    "1",   "9",
      "P",           "<",      ">",     "=",          "!",    "i",   "m",
      "s",           "U",      "x",     "_",          "\\_",  "\\8", "\\.",
      "\\[",         "\\]",    "\\-",   "\\^",        "#",    " ",   "\xe2\x84\xaa",
      "\\x{10FFFF}", "'"};
  // A constant seed keeps the sequence of patterns the same from run to run. Adding or reordering
  // pieces changes every pattern drawn.
  std::mt19937 rng(20240611);
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string pattern;
    const int n = std::uniform_int_distribution<int>(1, 10)(rng);
    for (int k = 0; k < n; ++k) {
      // Both ends of the distribution are inclusive, hence size() - 1.
      pattern += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    }
    auto syntax = parse(pattern);
    const bool engine = engine_accepts(pattern);
    // Fatal, so the first disagreement ends the test with its pattern, rather than being followed
    // by what may be thousands of others with the same cause.
    ASSERT_EQ(syntax.has_value(), engine)
        << "pattern: " << pattern << "\n"
        << (syntax ? std::string("we accept") : "we refuse: " + syntax.error().display());
    (engine ? accepted : refused)++;
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(accepted, 5000);
  EXPECT_GT(refused, 5000);
}

// Random texts of a few characters, including the case variants the engine folds to.
std::string random_text(std::mt19937& rng) {
  // Whole characters, so the texts are valid UTF-8 even when several bytes long. The newline makes
  // the multi-line and dot flags matter, and K, the Kelvin sign, the long s and É do the same for
  // case folding.
  static const std::vector<std::string> chars = {
      "a", "b", "A", "B", "k", "K", "\xe2\x84\xaa", "s", "\xc5\xbf", "\xc3\xa9", "\xc3\x89", "\n",
      " ", "_", "1", "x", "{", "."};
  std::string text;
  // The lower end is 0, so empty texts are tried too.
  const int n = std::uniform_int_distribution<int>(0, 8)(rng);
  for (int i = 0; i < n; ++i) {
    text += chars[std::uniform_int_distribution<std::size_t>(0, chars.size() - 1)(rng)];
  }
  return text;
}

// The first match with all its groups, as offsets, or "none".
std::string first_match(const RE2& re, const std::string& text) {
  // One more than the pattern's own groups, as slot 0 receives the whole match.
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> spans(static_cast<std::size_t>(groups));
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, spans.data(), groups)) return "none";
  std::string out;
  for (const re2::StringPiece& s : spans) {
    // A null pointer marks a group that took no part, which differs from one that matched empty
    // text. (a)|b on "b" gives "[0,1][-]", while () on it gives "[0,0][0,0]".
    if (s.data() == nullptr) {
      out += "[-]";
    } else {
      // Byte offsets from the start of text, so the results of two expressions on the same text
      // compare as plain strings.
      out += "[" + std::to_string(s.data() - text.data()) + "," +
             std::to_string(s.data() - text.data() + static_cast<std::ptrdiff_t>(s.size())) + "]";
    }
  }
  return out;
}

// A pattern written back from its tree means the same as the original: same groups, same
// first match with the same group spans, under every combination of starting flags.
TEST(RegexSyntax, RebuiltPatternsMeanTheSame) {
  // Each kind of node the writer has to spell out can arise from these pieces, including cases
  // that need care in output: a lone surrogate, the DEL character, a literal brace and backslash,
  // and quoted metacharacters.
  const std::vector<std::string> pieces = {
      "a",   "b",    "k",    "s",     "é",          "A",       "(",           ")",
      "(?:", "(?i)", "(?i:", "(?-i:", "(?s)",       "(?m)",    "(?U)",        "(?P<n>",
      "[",   "]",    "[^",   "-",     "^",          "$",       ".",           "*",
      "+",   "?",    "*?",   "+?",    "{2}",        "{1,2}",   "{0,}",        "|",
      "\\d", "\\w",  "\\s",  "\\pL",  "\\p{Greek}", "\\P{Lu}", "\\Qa.\\E",    "\\x{41}",
      "\\0", "\\b",  "\\B",  "\\A",   "\\z",        "\\C",     "[[:upper:]]", "[^\\n]",
      "\\n", "\\{",  "{",    "\\\\",  "\\x{D800}",  "\x7f",    "[a-z]",       "[^k]"};
  std::mt19937 rng(7);
  int compared = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string pattern;
    const int n = std::uniform_int_distribution<int>(1, 8)(rng);
    for (int k = 0; k < n; ++k) {
      pattern += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    }
    ParseOptions options;
    // The low three bits of i pick the flags the pattern is read under and the next three those it
    // is written for, so 64 rounds cover every pairing. Round 10, which is 8 + 2, reads with
    // dot_nl and writes for a case-insensitive target.
    options.case_insensitive = (i & 1) != 0;
    options.dot_nl = (i & 2) != 0;
    options.multi_line = (i & 4) != 0;
    // The engine has no multi-line option outside POSIX syntax: (?m) in front stands in.
    const std::string original_text = (options.multi_line ? "(?m)" : "") + pattern;
    // The parser gets the pattern without the (?m) prefix, since options already tells it the
    // starting flags.
    auto syntax = parse(pattern, options);
    RE2 original(original_text, engine_options(options));
    // Unlike engine_accepts(), ok() is also false for a program that is too large. The counts in
    // the pieces stop at 2; adding large ones could make this line fail on patterns whose syntax
    // is fine.
    ASSERT_EQ(syntax.has_value(), original.ok()) << pattern;
    if (!syntax) continue;
    ParseOptions target;
    target.case_insensitive = (i & 8) != 0;
    target.dot_nl = (i & 16) != 0;
    target.multi_line = (i & 32) != 0;
    const std::string rebuilt_text = to_pattern(*syntax, target);
    // Compiled under the target flags, not the original ones: the writer has to spell out in the
    // text every flag where the two differ.
    RE2 rebuilt((target.multi_line ? "(?m)" : "") + rebuilt_text, engine_options(target));
    ASSERT_TRUE(rebuilt.ok()) << pattern << " -> " << rebuilt_text << ": " << rebuilt.error();
    // Checked before any matching, because first_match() prints one span per group and its strings
    // could not agree with a different number of them.
    ASSERT_EQ(rebuilt.NumberOfCapturingGroups(), original.NumberOfCapturingGroups())
        << pattern << " -> " << rebuilt_text;
    for (int t = 0; t < 8; ++t) {
      // Texts come from the same generator as the patterns, so changing how many are drawn also
      // changes all later patterns.
      const std::string text = random_text(rng);
      ASSERT_EQ(first_match(rebuilt, text), first_match(original, text))
          << pattern << " -> " << rebuilt_text << " on \"" << text << "\"";
      ++compared;
    }
    // Writing back is stable: the rebuilt pattern reads into a tree that writes the same.
    auto again = parse(rebuilt_text, target);
    ASSERT_TRUE(again) << rebuilt_text << ": " << again.error().display();
    // The text must reproduce itself once read and written under the same target flags, so
    // rebuilding a second time adds no further groups or escapes.
    EXPECT_EQ(to_pattern(*again, target), rebuilt_text) << pattern;
  }
  // Every accepted pattern contributes 8 texts, so passing takes more than 2500 accepted patterns
  // out of the 6000.
  EXPECT_GT(compared, 20000);
}

TEST(RegexSyntax, RebuiltTextExamples) {
  struct Case {
    const char* name;
    const char* pattern;
    bool target_case_insensitive;
    const char* rebuilt;
  };
  // Pins the exact spelling, which the random test leaves open. In (?i)ab1 the letters are two
  // separate folded classes, so each gets its own (?i:...), while 1 has no variants and stays
  // bare. Under a folding target it is reversed: the case-sensitive run ab needs (?-i:...) and c
  // needs nothing.
  const Case cases[] = {
      {"plain text stays plain", "foo.*bar", false, "foo.*bar"},
      {"metacharacters are escaped", "\\Q(a+b)\\E", false, "\\(a\\+b\\)"},
      {"folded letters keep their flag", "(?i)ab1", false, "(?i:a)(?i:b)1"},
      {"case-sensitive text under a folding target", "ab(?i)c", true, "(?-i:ab)c"},
      {"named group and lazy count", "(?P<year>\\d{4}?)", false, "(?P<year>\\d{4}?)"},
      {"operator on a group of text", "(?:ab)+|c", false, "(?:ab)+|c"},
      {"alternation inside a concatenation", "a(?:b|c)d", false, "a(?:b|c)d"},
      {"control characters in hex", "\\x01\\t", false, "\\x{1}\\x{9}"},
      {"negated class", "[^a-c\\]]", false, "[^a-c\\]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto syntax = parse(c.pattern);
    ASSERT_TRUE(syntax);
    ParseOptions target;
    target.case_insensitive = c.target_case_insensitive;
    EXPECT_EQ(to_pattern(*syntax, target), c.rebuilt);
  }
}

// Puts one "a" inside depth copies of the pair: nested(3, "x(", ")") is x(x(x(a))).
std::string nested(int depth, const char* open, const char* close) {
  std::string p;
  for (int i = 0; i < depth; ++i) p += open;
  p += "a";
  for (int i = 0; i < depth; ++i) p += close;
  return p;
}

TEST(RegexSyntax, NestingLimit) {
  EXPECT_TRUE(parse(nested(kNestLimit, "(", ")")));
  EXPECT_TRUE(parse(nested(kNestLimit, "(?:", ")")));
  auto deep = parse(nested(kNestLimit + 1, "(", ")"));
  ASSERT_FALSE(deep);
  // Offsets count from 0, so 250 is the 251st parenthesis, the first one over the limit.
  EXPECT_EQ(deep.error().display(), "nesting limit of 250 exceeded at offset 250");
  // Each level here is a group holding a concatenation: half as many groups fit.
  EXPECT_TRUE(parse(nested(kNestLimit / 2, "x(", ")")));
  // Half the limit is 125 groups of two levels each, exactly 250; one more makes 252.
  EXPECT_FALSE(parse(nested(kNestLimit / 2 + 1, "x(", ")")));
  // Refused cleanly and quickly, not by exhausting the stack or memory.
  const auto start = std::chrono::steady_clock::now();
  // None of these parentheses is ever closed, yet the answer has to come without a stack frame per
  // level.
  EXPECT_FALSE(parse(std::string(1'000'000, '(')));
  EXPECT_FALSE(parse(nested(200'000, "(?:", ")*")));
  // One budget for both refusals together, measured on a monotonic clock so that a change of
  // system time cannot disturb it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Long flat patterns are not deep.
  std::string flat;
  // Joined end to end, the copies form a single alternation of 100,001 branches, mostly b*(a):
  // very wide, but only a few levels deep.
  for (int i = 0; i < 100'000; ++i) flat += "(a)|b*";
  auto wide = parse(flat);
  ASSERT_TRUE(wide) << wide.error().display();
  EXPECT_EQ(wide->capture_count(), 100'000);
  EXPECT_FALSE(to_pattern(*wide).empty());
}

// Arbitrary bytes never crash or hang the parser, and whatever it accepts can be written
// back, read again and planned.
TEST(RegexSyntax, RandomBytesAreHandledCleanly) {
  // Drawn byte by byte, so the two bytes of é are picked separately and give broken UTF-8 as often
  // as \xff and \x80 do. The letters are those that can follow a backslash or (?, which gets more
  // inputs past the first few characters.
  constexpr std::string_view kAlphabet = "()[]{}|*+?.^$\\-:Ppdx0123456789,<>=!imsUQEaéK\xff\x80";
  std::mt19937 rng(99);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int k = 0; k < n; ++k) {
      // About one byte in eight is arbitrary, NUL included; the rest come from the alphabet, as
      // wholly random bytes would seldom form any syntax.
      if (rng() % 8 == 0) {
        input += static_cast<char>(rng() & 0xFF);
      } else {
        input += kAlphabet[rng() % kAlphabet.size()];
      }
    }
    auto syntax = parse(input);
    if (!syntax) {
      // An offset equal to the size is allowed, for a problem found at the very end of the input.
      EXPECT_LE(syntax.error().offset, input.size());
      continue;
    }
    const std::string rebuilt = to_pattern(*syntax);
    // Asks only that the rebuilt text is readable; whether it means the same is left to the
    // rebuilding test.
    EXPECT_TRUE(parse(rebuilt)) << input << " -> " << rebuilt;
    (void)build_query_plan(input, (i & 1) != 0);
  }
  // Covers all 20000 rounds, planning included, so it catches one input that hangs or runs very
  // long rather than small slowdowns.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace zorvid_core::regex_syntax
