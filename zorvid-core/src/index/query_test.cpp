/*
 * Checks query planning and plan execution from both ends. Tables pin the exact plan that a
 * pattern, a fixed string, a pattern list or a relaxed backtracking pattern yields, with plans
 * written out by `render`. Execution tests run plans over in-memory posting lists, over encoded
 * views and over the files of a real index, and compare the ids with sets computed the slow way.
 * Soundness tests join the two: `PatternGen` makes a pattern and a likely text, RE2 or PCRE2
 * decides whether it matches, and `admits` must then let the text through. `follow_bit_of` and
 * `reference_masks` restate the index's masks here, so an error in the code under test is not
 * repeated in the expectation.
 */
#include "index/query.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

// Must stand before pcre2.h is included: the header reads it to bind generic names such as
// pcre2_compile to the 8-bit library, which fits patterns and texts held as bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "index/ondisk.h"
#include "index/reader.h"
#include "testing/index_files.h"
#include "testing/temp_tree.h"
#include "text/encoding.h"

namespace zorvid_core {
namespace {

// Bytes outside printable ASCII become four characters such as \xC3, with upper-case hex digits;
// expected plans in the tables must use the same form. Space (0x20) is printed as it is.
std::string byte_text(std::uint8_t b) {
  if (b >= 0x20 && b < 0x7F) return std::string(1, static_cast<char>(b));
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", b);
  return buf;
}

// Takes the first byte of the text from bits 16 to 23, the reverse of `tri`: 0x616263 gives "abc".
std::string trigram_text(std::uint32_t t) {
  return byte_text(static_cast<std::uint8_t>(t >> 16)) +
         byte_text(static_cast<std::uint8_t>(t >> 8)) + byte_text(static_cast<std::uint8_t>(t));
}

// The terms written out: "AND(abc>d bcd)" is abc with next byte d, then bcd.
std::string render(const QueryPlan& plan) {
  // Terms and children are printed in the order they are stored, so a comparison of rendered text
  // also pins the sorting done by simplify and the text order of plans that were not simplified.
  if (const QueryPlan::And* a = plan.as_and()) {
    std::string out = "AND(";
    for (std::size_t i = 0; i < a->terms.size(); ++i) {
      if (i > 0) out += ' ';
      out += trigram_text(a->terms[i].trigram);
      if (a->terms[i].next_byte) out += ">" + byte_text(*a->terms[i].next_byte);
    }
    return out + ")";
  }
  if (const QueryPlan::Or* o = plan.as_or()) {
    std::string out = "OR(";
    for (std::size_t i = 0; i < o->children.size(); ++i) {
      if (i > 0) out += ", ";
      out += render(o->children[i]);
    }
    return out + ")";
  }
  return "MatchAll";
}

// Packs the first three bytes of `s` with the first one highest, so "abc" is 0x616263; `s` must
// hold at least three. Without the casts to unsigned char, a byte from 0x80 up could be
// sign-extended where char is signed and would spill ones over the other two positions.
std::uint32_t tri(const char* s) {
  return (std::uint32_t{static_cast<unsigned char>(s[0])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[1])} << 8) |
         std::uint32_t{static_cast<unsigned char>(s[2])};
}

// A failure comes back as its message in the same string as a plan would, so one expected column
// in a table serves both outcomes.
std::string plan_of(const std::string& pattern, bool case_insensitive) {
  auto plan = build_query_plan(pattern, case_insensitive);
  if (!plan) return plan.error().display();
  return render(*plan);
}

// These plans have been through simplify, so terms stand in numeric order of their trigrams and
// not in the order of the text: foo.*bar lists bar first.
TEST(BuildQueryPlan, PlanningTable) {
  struct Case {
    const char* name;
    const char* pattern;
    bool case_insensitive;
    const char* plan;
  };
  // Two rows traced. "abcabcx" has the terms abc>a, bca>b, cab>c, abc>x and bcx; the two abc terms
  // disagree on the next byte, so the merged one carries none. In the branch-bound row, foo times
  // five alternatives makes 5 conjunctions; the second group would make 5 x 4 = 20, above 16, so
  // it is left out. That plan asks for less than the pattern does, which can admit extra files but
  // cannot lose a match.
  const Case cases[] = {
      {"two bytes cannot narrow", "ab", false, "MatchAll"},
      {"one trigram", "abc", false, "AND(abc)"},
      {"next byte inside the literal only", "abcd", false, "AND(abc>d bcd)"},
      {"a short alternative cannot narrow", "foo|ba", false, "MatchAll"},
      {"alternatives", "foo|bar", false, "OR(AND(foo), AND(bar))"},
      {"both sides of .*", "foo.*bar", false, "AND(bar foo)"},
      {"optional prefix", "x*foo", false, "AND(foo)"},
      {"optional group", "(foo)?bar", false, "AND(bar)"},
      {"group repeated at least once", "(foo)+", false, "AND(foo)"},
      {"alternation inside a concatenation multiplies out", "foo(bar|qux)", false,
       "OR(AND(bar foo), AND(foo qux))"},
      {"alternation past the branch bound is dropped",
       "foo(ab1|ab2|ab3|ab4|ab5)(cd1|cd2|cd3|cd4)", false,
       "OR(AND(ab1 foo), AND(ab2 foo), AND(ab3 foo), AND(ab4 foo), AND(ab5 foo))"},
      {"repeated trigram merged without next byte", "abcabcx", false, "AND(abc bca>b bcx cab>c)"},
      {"repeated trigram with equal next bytes", "abab", false, "AND(aba>b bab)"},
      {"trigrams never span a group", "ab(c)de", false, "MatchAll"},
      {"trigrams never span a class", "abc.def", false, "AND(abc def)"},
      {"operator binds to one character", "abc+", false, "MatchAll"},
      {"counted group", "(abc){2}", false, "AND(abc)"},
      {"non-capturing groups join the run", "a(?:bc)d", false, "AND(abc>d bcd)"},
      {"quoted metacharacters are literal", "\\Qa.b\\E", false, "AND(a.b)"},
      {"inline (?i) becomes classes", "(?i)abc", false, "MatchAll"},
      {"inline (?i:) group", "x(?i:abc)yz", false, "MatchAll"},
      {"case-insensitive lowercases ASCII", "ABC", true, "AND(abc)"},
      {"case-insensitive digits", "a1b2c3", true, "AND(1b2>c 2c3 a1b>2 b2c>3)"},
      {"case-sensitive UTF-8 bytes", "\xc3\xa9t\xc3\xa9", false,
       "AND(t\\xC3\\xA9 \\xA9t\\xC3>\\xA9 \\xC3\\xA9t>\\xC3)"},
      {"cased non-ASCII spelt in both cases",
       "\xc3\x89"
       "COLE",
       true,
       "OR(AND(col>e ole \\x89co>l \\xC3\\x89c>o), AND(col>e ole \\xA9co>l \\xC3\\xA9c>o))"},
      {"lowercase cased non-ASCII too",
       "\xc3\xa9"
       "cole",
       true,
       "OR(AND(col>e ole \\x89co>l \\xC3\\x89c>o), AND(col>e ole \\xA9co>l \\xC3\\xA9c>o))"},
      {"uncased non-ASCII stays", "x\xe6\x97\xa5", true, "AND(x\\xE6\\x97>\\xA5 \\xE6\\x97\\xA5)"},
      {"k spelt as k and as KELVIN SIGN, s as s and as LONG S", "Blocks", true,
       "OR(AND(blo>c cks loc>k ock>s), "
       "AND(blo>c ck\\xC5>\\xBF k\\xC5\\xBF loc>k ock>\\xC5), "
       "AND(blo>c c\\xE2\\x84>\\xAA loc>\\xE2 oc\\xE2>\\x84 \\x84\\xAAs \\xE2\\x84\\xAA>s), "
       "AND(blo>c c\\xE2\\x84>\\xAA loc>\\xE2 oc\\xE2>\\x84 \\x84\\xAA\\xC5>\\xBF "
       "\\xAA\\xC5\\xBF \\xE2\\x84\\xAA>\\xC5))"},
      {"a run one spelling of which is under three bytes asks nothing", "ks", true, "MatchAll"},
      {"k and s are plain when case matters", "keys", false, "AND(eys key>s)"},
      {"surrogate escape ends the run", "ab\\x{D800}cde", false, "AND(cde)"},
      {"parse error", "a(", false, "regex parse error: missing ) to close the group at offset 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_of(c.pattern, c.case_insensitive), c.plan) << c.pattern;
  }
}

// Spellings multiply: a conjunction keeps at most 16 of them, and a character that would
// take it past that ends its run, as every such character did before spellings were planned.
TEST(BuildQueryPlan, SpellingsStopAtTheBranchBound) {
  // `in_every_branch` lists trigrams that each conjunction must hold, which shows that text after
  // a character that ended its run is still planned.
  struct Case {
    const char* name;
    const char* pattern;
    std::size_t branches;  // 1: a plain conjunction
    std::vector<const char*> in_every_branch;
  };
  // In the last row the run ijs has two spellings and would raise 16 conjunctions to 32, so it is
  // dropped. The run lmn has a single spelling, multiplies by one, and therefore still joins all
  // 16.
  const Case cases[] = {
      // Sigma (3 spellings), omicron (2) and phi (2) make 12; iota (4) and alpha (2) would
      // pass 16, so they end runs and only "xyz" joins every branch.
      {"greek", "\u03A3\u039F\u03A6\u0399\u0391xyz", 12, {"xyz"}},
      // Four s are 16 spellings; the fifth ends the run.
      {"five s", "sasbscsdse", 16, {}},
      // Each run is a factor of its own: 2 x 2 x 2 x 2.
      {"runs multiply", "abs.*cds.*efs.*ghs", 16, {}},
      {"one more run is left out", "abs.*cds.*efs.*ghs.*ijs.*lmn", 16, {"lmn"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = build_query_plan(c.pattern, true);
    ASSERT_TRUE(plan);
    // The children are collected flat, and a child that is not a plain conjunction stops the test,
    // because a nested Or would make the count below meaningless. A MatchAll plan leaves the list
    // empty and fails that count with 0.
    std::vector<const QueryPlan::And*> branches;
    if (const QueryPlan::And* a = plan->as_and()) branches.push_back(a);
    if (const QueryPlan::Or* o = plan->as_or()) {
      for (const QueryPlan& child : o->children) {
        ASSERT_NE(child.as_and(), nullptr) << render(*plan);
        branches.push_back(child.as_and());
      }
    }
    EXPECT_EQ(branches.size(), c.branches) << render(*plan);
    for (const char* trigram : c.in_every_branch) {
      for (const QueryPlan::And* a : branches) {
        EXPECT_TRUE(std::any_of(a->terms.begin(), a->terms.end(),
                                [&](const TrigramQuery& t) { return t.trigram == tri(trigram); }))
            << trigram << " missing in " << render(*plan);
      }
    }
  }
}

// The counts are of terms after merging: "quux" gives quu and uux, hence 2. An alternation inside
// a group keeps its own nested OR in this form; it is not flattened into the outer one.
TEST(QueryPlanText, StatsForm) {
  struct Case {
    const char* pattern;
    const char* text;
  };
  const Case cases[] = {
      {"abc", "AND(1 trigrams)"},
      {"abcd", "AND(2 trigrams)"},
      {"foo|bar", "OR(AND(1 trigrams), AND(1 trigrams))"},
      {"foo|(bar|quux)", "OR(AND(1 trigrams), OR(AND(1 trigrams), AND(2 trigrams)))"},
      {"ab", "MatchAll (full scan)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto plan = build_query_plan(c.pattern, false);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->to_string(), c.text);
  }
}

// Merging may only weaken a conjunction. Dropping a next byte on which two terms disagree can add
// candidates, while keeping either byte would ask more than one of the terms did.
TEST(Simplify, MergesAndCollapses) {
  const TrigramQuery abc_d{tri("abc"), 'd'};
  const TrigramQuery abc_x{tri("abc"), 'x'};
  const TrigramQuery abc{tri("abc"), std::nullopt};
  const TrigramQuery bcd{tri("bcd"), std::nullopt};
  struct Case {
    const char* name;
    QueryPlan input;
    const char* output;
  };
  // The empty conjunction has to become MatchAll: it asks nothing of a file, yet executing it
  // yields no candidates at all, which would exclude every file. In the row with three terms, the
  // byte d is dropped when x disagrees, and the other d must not bring it back.
  const Case cases[] = {
      {"empty conjunction", QueryPlan::And{}, "MatchAll"},
      {"one term unchanged", QueryPlan::And{{abc_d}}, "AND(abc>d)"},
      {"sorted by trigram", QueryPlan::And{{bcd, abc_d}}, "AND(abc>d bcd)"},
      {"same next byte kept", QueryPlan::And{{abc_d, bcd, abc_d}}, "AND(abc>d bcd)"},
      {"different next bytes dropped", QueryPlan::And{{abc_d, abc_x}}, "AND(abc)"},
      {"next byte and none dropped", QueryPlan::And{{abc, abc_d}}, "AND(abc)"},
      {"three with one differing", QueryPlan::And{{abc_d, abc_x, abc_d}}, "AND(abc)"},
      {"single child replaces the Or", QueryPlan::Or{{QueryPlan::And{{bcd, abc}}}}, "AND(abc bcd)"},
      {"nested Or kept",
       QueryPlan::Or{{QueryPlan::And{{abc}},
                      QueryPlan::Or{{QueryPlan::And{{bcd}}, QueryPlan::And{{abc_d}}}}}},
       "OR(AND(abc), OR(AND(bcd), AND(abc>d)))"},
      {"MatchAll stays", QueryPlan::MatchAll{}, "MatchAll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(simplify(c.input)), c.output);
  }
}

TEST(LiteralPlans, TermsOfText) {
  // Two bytes hold no trigram, so the list is empty. build_literal_plan has to turn that into
  // MatchAll, as the "ab" row further down checks.
  EXPECT_TRUE(literals_to_query_plan("ab").empty());
  EXPECT_EQ(render(QueryPlan::And{literals_to_query_plan("abcd")}), "AND(abc>d bcd)");
  // Fixed strings are not simplified: a repeated trigram stays twice.
  EXPECT_EQ(render(build_literal_plan("abcabc", false)), "AND(abc>a bca>b cab>c abc)");
  EXPECT_EQ(render(build_literal_plan("a.C", true)), "AND(a.c)");
  EXPECT_EQ(render(build_literal_plan("ab", false)), "MatchAll");
  // S and K have two spellings each, which makes 2 x 2 = 4 conjunctions. U+017F takes two bytes
  // and U+212A three, so the last spelling is 2 + 3 + 2 = 7 bytes long and gives five terms, where
  // plain "skip" gives two. The terms stay in text order because nothing has sorted them.
  EXPECT_EQ(render(build_literal_plan("SKIP", true)),
            "OR(AND(ski>p kip), AND(s\\xE2\\x84>\\xAA \\xE2\\x84\\xAA>i \\x84\\xAAi>p \\xAAip), "
            "AND(\\xC5\\xBFk>i \\xBFki>p kip), "
            "AND(\\xC5\\xBF\\xE2>\\x84 \\xBF\\xE2\\x84>\\xAA \\xE2\\x84\\xAA>i \\x84\\xAAi>p "
            "\\xAAip))");
  // The parenthesis that is a parse error in a pattern is an ordinary byte in a fixed string.
  EXPECT_EQ(render(build_literal_plan("a(b", false)), "AND(a(b)");
}

// The outcome depends on the order of the patterns. With "ab" ahead of "a(" the list is already
// MatchAll when the bad pattern would be read; with "a(" ahead of "ab" the parse error is the
// result.
TEST(MultiPatternPlan, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    bool fixed_strings;
    bool case_insensitive;
    const char* plan;
  };
  const Case cases[] = {
      {"no patterns", {}, false, false, "MatchAll"},
      {"one pattern is its plan", {"abcd"}, false, false, "AND(abc>d bcd)"},
      {"several make an Or",
       {"foo", "bar|quux"},
       false,
       false,
       "OR(AND(foo), OR(AND(bar), AND(quu>x uux)))"},
      {"a MatchAll pattern ends it, later errors unseen",
       {"foo", "ab", "a("},
       false,
       false,
       "MatchAll"},
      {"the first parse error ends it",
       {"foo", "a(", "ab"},
       false,
       false,
       "regex parse error: missing ) to close the group at offset 1"},
      {"fixed strings are not parsed", {"a(b", "x.y"}, true, false, "OR(AND(a(b), AND(x.y))"},
      {"fixed strings fold like patterns", {"FOO"}, true, true, "AND(foo)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = build_multi_pattern_plan(c.patterns, c.fixed_strings, c.case_insensitive);
    EXPECT_EQ(plan ? render(*plan) : plan.error().display(), c.plan);
  }
}

// A rewrite may match more than the original but not less, and whatever it cannot express has to
// give no rewrite at all. An empty result is a rewrite too, which is why the empty pattern expects
// "" and not nullptr.
TEST(RelaxForIndexing, Table) {
  struct Case {
    const char* pattern;
    const char* relaxed;  // nullptr: no rewrite
  };
  // Several rows guard the scanning. To drop (?<=a(b|c)[)]) the scan has to count the nested group
  // and must not take the parenthesis inside the class as a closing one. In \++ the first plus is
  // escaped, so the second is a plain quantifier and not the possessive mark it is in a++. A ]
  // that comes first in a class, also after ^, is a member of the class and does not end it.
  const Case cases[] = {
      {"foo(?=bar)baz", "foobaz"},
      {"(?<!x)abc", "abc"},
      {"(?<=a(b|c)[)])d", "d"},
      {"(?>abc)d", "(?:abc)d"},
      {"(?<name>abc)", "(?<name>abc)"},
      {"(?P<name>abc)", "(?P<name>abc)"},
      {"(?i)abc", "(?i)abc"},
      {"(?x)a b", nullptr},
      {"(?i-x:a b)", "(?i-x:a b)"},
      {"(?-x)ab", "(?-x)ab"},
      {"(?#comment)a", nullptr},
      {"(?(1)a|b)", nullptr},
      {"(a)\\1", nullptr},
      {"(?P<n>a)(?P=n)", nullptr},
      {"a\\Kb", nullptr},
      {"\\g{1}", nullptr},
      {"a++", nullptr},
      {"a*+", nullptr},
      {"a?+", nullptr},
      {"a{2}+", nullptr},
      {"a+", "a+"},
      {"\\++", "\\++"},
      {"a+?", "a+?"},
      {"[a-z]]", "[a-z]]"},
      {"[]a]+", "[]a]+"},
      {"[^]a]", "[^]a]"},
      {"[a", nullptr},
      {"x{2,5}", "x{2,5}"},
      {"x{a}", "x{a}"},
      {"x{2}", "x{2}"},
      {"a\\", nullptr},
      {"(?=abc", nullptr},
      {"", ""},
      {"\xc3\xa9(?=\xc3\xa9)x", "\xc3\xa9x"},
      {"(?", "(?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::optional<std::string> relaxed = relax_for_indexing(c.pattern);
    if (c.relaxed == nullptr) {
      // The dereference is evaluated just when the expectation fails, and in that case a value is
      // present.
      EXPECT_FALSE(relaxed) << *relaxed;
    } else {
      ASSERT_TRUE(relaxed);
      EXPECT_EQ(*relaxed, c.relaxed);
    }
  }
}

// The same inputs that fail in build_multi_pattern_plan, such as "a(", must give MatchAll here: a
// search with the backtracking engine can then still try every file.
TEST(RelaxedMultiPatternPlan, NeverFails) {
  struct Case {
    std::vector<std::string> patterns;
    const char* plan;
  };
  // A look-ahead consumes no text, so what stands on either side of it is adjacent in a match.
  // Dropping it from foo(?=bar)baz therefore leaves "foobaz", and the trigrams oob and oba that
  // cross the gap may be asked for.
  const Case cases[] = {
      {{"a("}, "MatchAll"},
      {{"foo(?=bar)baz"}, "AND(baz foo>b oba>z oob>a)"},
      {{"(a)\\1abc"}, "MatchAll"},
      {{"abc", "(?x)a b"}, "MatchAll"},
      {{"abc", "(?<=x)def"}, "OR(AND(abc), AND(def))"},
      // The engine reads only (?P<name>; the unchanged (?<name> form cannot narrow.
      {{"(?<name>abc)"}, "MatchAll"},
      {{}, "MatchAll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns.empty() ? "" : c.patterns.front());
    EXPECT_EQ(render(build_relaxed_multi_pattern_plan(c.patterns, false)), c.plan);
  }
}

// A posting source over a fixed map, counting lookups.
struct FakeSource {
  // Lists are handed out just as a test stored them, unsorted or with repeated ids, so the code
  // under test has to order them itself.
  std::map<std::uint32_t, std::vector<PostingEntry>> lists;
  // A pointer, because std::function holds a copy of this source and its call operator is const:
  // each copy still counts into the one variable of the test. Null means the lookups are not
  // counted.
  int* lookups = nullptr;
  std::vector<PostingEntry> operator()(std::uint32_t trigram) const {
    if (lookups != nullptr) ++*lookups;
    const auto it = lists.find(trigram);
    return it == lists.end() ? std::vector<PostingEntry>{} : it->second;
  }
};

// The parameters put the follow mask first, since most tests set nothing else, while TrigramMasks
// takes the position mask first; the call swaps them.
PostingEntry post(std::uint32_t id, std::uint8_t follow = 0, std::uint8_t position = 0) {
  return PostingEntry{id, TrigramMasks{position, follow}};
}

// Hashes a byte to one of eight bits. For 'd' (0x64) the product with 0x9E is 0x3DB8; its low byte
// 0xB8 shifted right by 5 is 5, so the mask is 0x20. The 256 byte values share eight bits, so a
// clear bit in a non-zero mask rules a next byte out, while a set bit does not prove it.
std::uint8_t follow_bit_of(std::uint8_t c) {
  return static_cast<std::uint8_t>(1u << (((c * 0x9Eu) & 0xFFu) >> 5));
}

TEST(SortDedupPostings, KeepsTheFirstOfEachFile) {
  // File 5 occurs twice with follow masks 1 and 3. The entry that came first, with mask 1, has to
  // survive, which requires a stable sort before the repeated ids are removed.
  std::vector<PostingEntry> list = {post(5, 1), post(3, 2), post(5, 3)};
  sort_dedup_postings_by_file_id(list);
  EXPECT_EQ(list, (std::vector<PostingEntry>{post(3, 2), post(5, 1)}));
  std::vector<PostingEntry> ascending = {post(1, 7), post(2, 8), post(9, 9)};
  // An unchanged data pointer shows that an ascending list was not replaced by a newly allocated
  // one.
  const PostingEntry* data = ascending.data();
  sort_dedup_postings_by_file_id(ascending);
  EXPECT_EQ(ascending.data(), data);
  EXPECT_EQ(ascending, (std::vector<PostingEntry>{post(1, 7), post(2, 8), post(9, 9)}));
}

TEST(UnionSorted, Merges) {
  EXPECT_EQ(
      union_sorted(std::vector<std::uint32_t>{1, 3, 5}, std::vector<std::uint32_t>{2, 3, 6, 7}),
      (std::vector<std::uint32_t>{1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(union_sorted({}, std::vector<std::uint32_t>{4}), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(union_many_sorted({{1, 2, 3}, {2, 3}, {}}), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(union_many_sorted({{1}, {2}, {3}, {4}}), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(union_many_sorted({{}, {}}), std::vector<std::uint32_t>{});
  EXPECT_EQ(union_many_sorted({{}, {7, 9}}), (std::vector<std::uint32_t>{7, 9}));
}

// Overlapping lists stay in the left fold, disjoint ones switch to pairwise merging part
// way; both must give the plain set union.
TEST(UnionSorted, ManyListsGiveTheSetUnion) {
  // The seed fixes the numbers of the engine, so a failing round repeats on the next run. The
  // distributions drawn over it may still differ between standard libraries.
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    // The count may be 0, so a union of no lists is covered as well.
    std::vector<std::vector<std::uint32_t>> lists(
        std::uniform_int_distribution<std::size_t>(0, 12)(rng));
    std::set<std::uint32_t> expected;
    // Up to 40 draws from 50 ids make lists that overlap heavily; the same draws from 5000 ids
    // make lists that rarely share one.
    const std::uint32_t spread = round % 2 == 0 ? 50 : 5000;
    for (auto& list : lists) {
      // The set removes repeated draws and orders the rest, which gives the strictly ascending
      // input the union requires.
      std::set<std::uint32_t> ids;
      const int n = std::uniform_int_distribution<int>(0, 40)(rng);
      for (int i = 0; i < n; ++i) ids.insert(static_cast<std::uint32_t>(rng() % spread));
      list.assign(ids.begin(), ids.end());
      expected.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(union_many_sorted(lists),
              std::vector<std::uint32_t>(expected.begin(), expected.end()));
  }
}

TEST(ExecutePlan, FollowBitFilter) {
  const std::uint8_t d = follow_bit_of('d');
  FakeSource source;
  // File 2 has every follow bit except that of d, so it is the one the next byte rules out; file 3
  // has them all. The term without a next byte must ignore the masks and return all three files.
  source.lists[tri("abc")] = {post(1, d), post(2, static_cast<std::uint8_t>(~d)), post(3, 0xFF)};
  const QueryPlan with_next = QueryPlan::And{{TrigramQuery{tri("abc"), 'd'}}};
  const QueryPlan without_next = QueryPlan::And{{TrigramQuery{tri("abc"), std::nullopt}}};
  EXPECT_EQ(execute_plan_with_masks(with_next, source), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(execute_plan_with_masks(without_next, source), (std::vector<std::uint32_t>{1, 2, 3}));
}

// A follow mask of 0 (a trigram seen only at the end of its file, or a zeroed byte) says
// nothing about the next byte: the file stays a candidate, whichever list the term heads.
TEST(ExecutePlan, ZeroFollowMaskIsUnknown) {
  const std::uint8_t d = follow_bit_of('d');
  const std::uint8_t not_d = static_cast<std::uint8_t>(~d);
  FakeSource source;
  source.lists[tri("abc")] = {post(1, 0), post(2, not_d), post(3, d)};
  source.lists[tri("xyz")] = {post(1, 0xFF), post(2, 0xFF), post(3, 0xFF), post(4, 0xFF)};
  const QueryPlan alone = QueryPlan::And{{TrigramQuery{tri("abc"), 'd'}}};
  EXPECT_EQ(execute_plan_with_masks(alone, source), (std::vector<std::uint32_t>{1, 3}));
  // Here the term with the follow byte is intersected into the shorter list.
  const QueryPlan second =
      QueryPlan::And{{TrigramQuery{tri("xyz"), std::nullopt}, TrigramQuery{tri("abc"), 'd'}}};
  // Two postings against the three of abc make xyz the list that seeds the candidates. The source
  // is copied into a PostingSource at each call, so the list changed here is the one the next
  // execution sees.
  source.lists[tri("xyz")] = {post(1, 0xFF), post(3, 0xFF)};
  EXPECT_EQ(execute_plan_with_masks(second, source), (std::vector<std::uint32_t>{1, 3}));
}

// Every abc posting lacks the bit of d, while the bcd postings of files 2 and 4 have it. Testing a
// next byte against the masks of the wrong list therefore changes the answer of either plan below.
TEST(ExecutePlan, FollowBitOfTheIntersectedList) {
  const std::uint8_t d = follow_bit_of('d');
  FakeSource source;
  const auto not_d = static_cast<std::uint8_t>(~d);
  source.lists[tri("abc")] = {post(1, not_d), post(2, not_d), post(3, not_d),
                              post(4, not_d)};  // the longer list
  source.lists[tri("bcd")] = {post(4, d), post(2, d),
                              post(3, static_cast<std::uint8_t>(~d))};  // unsorted, shortest
  const QueryPlan plan =
      QueryPlan::And{{TrigramQuery{tri("abc"), std::nullopt}, TrigramQuery{tri("bcd"), 'd'}}};
  EXPECT_EQ(execute_plan_with_masks(plan, source), (std::vector<std::uint32_t>{2, 4}));
  // The next byte of the longer list's term is tested against that list's masks.
  const QueryPlan plan2 =
      QueryPlan::And{{TrigramQuery{tri("abc"), 'd'}, TrigramQuery{tri("bcd"), std::nullopt}}};
  // Files 2 and 4 are in both lists, and their bcd masks would pass. The result is empty because
  // the byte belongs to the abc term, whose masks do not hold it.
  EXPECT_EQ(execute_plan_with_masks(plan2, source), std::vector<std::uint32_t>{});
}

TEST(ExecutePlan, EmptyShortestListEndsEarlyAfterAllFetches) {
  int lookups = 0;
  FakeSource source;
  source.lookups = &lookups;
  source.lists[tri("abc")] = {post(1), post(2)};
  source.lists[tri("bcd")] = {post(1)};
  const QueryPlan plan = QueryPlan::And{{TrigramQuery{tri("abc"), std::nullopt},
                                         TrigramQuery{tri("xyz"), std::nullopt},
                                         TrigramQuery{tri("bcd"), std::nullopt}}};
  EXPECT_EQ(execute_plan_with_masks(plan, source), std::vector<std::uint32_t>{});
  // The unknown trigram xyz stands second, yet bcd after it is still looked up: the lists of all
  // terms are fetched before the shortest one is chosen.
  EXPECT_EQ(lookups, 3);
}

TEST(ExecutePlan, OrOfDisjointConjunctions) {
  FakeSource source;
  source.lists[tri("foo")] = {post(9), post(2)};
  source.lists[tri("bar")] = {post(5), post(1), post(7)};
  const QueryPlan plan = QueryPlan::Or{{QueryPlan::And{{TrigramQuery{tri("foo"), std::nullopt}}},
                                        QueryPlan::And{{TrigramQuery{tri("bar"), std::nullopt}}}}};
  // foo yields 2 and 9, bar yields 1, 5 and 7. The merged answer is ascending although neither
  // list arrived sorted.
  EXPECT_EQ(execute_plan_with_masks(plan, source), (std::vector<std::uint32_t>{1, 2, 5, 7, 9}));
  EXPECT_EQ(execute_plan_with_masks(QueryPlan::MatchAll{}, source), std::vector<std::uint32_t>{});
  EXPECT_EQ(execute_plan_with_masks(QueryPlan::And{}, source), std::vector<std::uint32_t>{});
}

// The galloping intersection against a plain set computation, over lists of very different
// lengths that arrive unsorted and with repeated ids.
TEST(ExecutePlan, IntersectionMatchesSetIntersection) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    FakeSource source;
    std::vector<TrigramQuery> terms;
    std::vector<std::map<std::uint32_t, std::uint8_t>> firsts;  // id -> follow of first entry
    const int term_count = std::uniform_int_distribution<int>(1, 4)(rng);
    const std::size_t sizes[] = {0, 3, 40, 500, 5000};
    for (int t = 0; t < term_count; ++t) {
      const std::uint32_t trigram = static_cast<std::uint32_t>(t + 1);
      std::vector<PostingEntry> list;
      const std::size_t n = sizes[std::uniform_int_distribution<std::size_t>(1, 4)(rng)];
      std::map<std::uint32_t, std::uint8_t> first;
      for (std::size_t i = 0; i < n; ++i) {
        const auto id = static_cast<std::uint32_t>(rng() % 6000);
        const auto follow = static_cast<std::uint8_t>(rng());
        list.push_back(post(id, follow));
        // emplace leaves an existing entry alone, so `first` keeps the follow mask of the first
        // posting with that id. The evaluation must use the same one when it removes repeated ids.
        first.emplace(id, follow);
      }
      // About half of the lists are made strictly ascending, so that both ordered and unordered
      // input is tried.
      if (rng() % 2 == 0) {
        std::sort(list.begin(), list.end(), [](const PostingEntry& a, const PostingEntry& b) {
          return a.file_id < b.file_id;
        });
        list.erase(std::unique(list.begin(), list.end(),
                               [](const PostingEntry& a, const PostingEntry& b) {
                                 return a.file_id == b.file_id;
                               }),
                   list.end());
        // std::sort may reorder postings with equal ids, so the one that std::unique kept need not
        // be the one drawn first. The reference is rebuilt from what is left in the list.
        first.clear();
        for (const PostingEntry& e : list) first.emplace(e.file_id, e.masks.follow_mask);
      }
      source.lists[trigram] = list;
      std::optional<std::uint8_t> next;
      if (rng() % 2 == 0) next = static_cast<std::uint8_t>(rng());
      terms.push_back(TrigramQuery{trigram, next});
      firsts.push_back(first);
    }
    std::vector<std::uint32_t> expected;
    // An id in the answer has to be in the list of every term, so walking the first term's ids
    // misses none. The map yields them in ascending order, as the result is expected.
    for (const auto& [id, follow] : firsts[0]) {
      bool all = true;
      for (std::size_t t = 0; t < terms.size() && all; ++t) {
        const auto it = firsts[t].find(id);
        // A mask of 0 passes any next byte, as it does in the evaluation; without that case the
        // reference would reject files that the plan must keep.
        all = it != firsts[t].end() && (!terms[t].next_byte || it->second == 0 ||
                                        (it->second & follow_bit_of(*terms[t].next_byte)) != 0);
      }
      if (all) expected.push_back(id);
    }
    EXPECT_EQ(execute_plan_with_masks(QueryPlan::And{terms}, source), expected);
  }
}

// Views read in place answer as the decoded lists do: ascending lists of very different
// lengths and densities (the leapfrog skips differ with each), follow bytes on some terms,
// each list split at a random point into a run of encoded postings and a tail in memory, and
// conjunctions under an Or.
TEST(ExecutePlan, ViewsAnswerAsDecodedLists) {
  std::mt19937 rng(23);
  for (int round = 0; round < 300; ++round) {
    FakeSource source;
    std::map<std::uint32_t, std::vector<std::uint8_t>> encoded;
    std::map<std::uint32_t, std::size_t> split;
    const std::size_t sizes[] = {0, 1, 3, 40, 500, 5000};
    const std::uint32_t spans[] = {8, 100, 7000, 1u << 30};
    for (std::uint32_t trigram = 1; trigram <= 5; ++trigram) {
      const std::size_t n = sizes[rng() % std::size(sizes)];
      const std::uint32_t span = spans[rng() % std::size(spans)];
      // Distinct ids are drawn until the list is full. The target is capped at the span, since
      // with a span of 8 and a size of 5000 there are just 8 ids to find and the loop would not
      // end.
      std::set<std::uint32_t> ids;
      while (ids.size() < std::min<std::size_t>(n, span)) ids.insert(static_cast<std::uint32_t>(rng() % span));
      std::vector<PostingEntry>& list = source.lists[trigram];
      for (const std::uint32_t id : ids) {
        list.push_back(post(id, static_cast<std::uint8_t>(rng())));
      }
      // The cut can fall on either end, so some lists lie wholly in the encoded run and others
      // wholly in the tail.
      const std::size_t cut = list.empty() ? 0 : rng() % (list.size() + 1);
      split[trigram] = cut;
      std::vector<std::uint8_t>& bytes = encoded[trigram];
      bytes.resize(cut * kPostingSize);
      for (std::size_t i = 0; i < cut; ++i) {
        ondisk::encode_posting(list[i], bytes.data() + i * kPostingSize);
      }
    }
    // The views point into `encoded` and `source.lists`. Neither is changed after this point in
    // the round, so the views stay valid for the whole execution, as PostingViewSource demands.
    const auto views = [&](std::uint32_t trigram) {
      const auto it = source.lists.find(trigram);
      if (it == source.lists.end()) return PostingView{};
      const std::size_t cut = split[trigram];
      return PostingView{ondisk::PostingRun{encoded[trigram].data(), cut},
                         std::span<const PostingEntry>(it->second).subspan(cut)};
    };
    const auto conjunction = [&] {
      std::vector<TrigramQuery> terms;
      const int count = std::uniform_int_distribution<int>(1, 5)(rng);
      // Up to five terms are drawn from six trigrams, so one conjunction may name a trigram twice
      // with different next bytes. The plan is not simplified first, and both terms have to hold.
      for (int t = 0; t < count; ++t) {
        std::optional<std::uint8_t> next;
        if (rng() % 2 == 0) next = static_cast<std::uint8_t>(rng());
        // Trigram 6 has no list at all.
        terms.push_back(TrigramQuery{static_cast<std::uint32_t>(rng() % 6 + 1), next});
      }
      return QueryPlan(QueryPlan::And{terms});
    };
    const QueryPlan plan = rng() % 3 == 0 ? QueryPlan(QueryPlan::Or{{conjunction(), conjunction()}})
                                          : conjunction();
    SCOPED_TRACE(plan.to_string());
    // The decoded evaluation serves as the reference here; its conjunctions are themselves checked
    // against plain sets in the test before this one.
    EXPECT_EQ(execute_plan_on_views(plan, views), execute_plan_with_masks(plan, source));
  }
}

// --- Soundness: a plan never excludes a file that the engine matches. ---

std::uint8_t ascii_lower(std::uint8_t b) {
  // Bytes from 0x80 up pass unchanged, so U+212A does not become k. This is why folded plans have
  // to spell such characters out.
  return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + 0x20) : b;
}

// What the index stores for one file, written from the rules of the index format: every
// raw and every ASCII-lowercased trigram with its position and follow masks.
std::map<std::uint32_t, TrigramMasks> reference_masks(std::string_view text) {
  std::map<std::uint32_t, TrigramMasks> masks;
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  // The form m + 3 <= size is needed because size() - 3 would wrap around for a text shorter than
  // three bytes. Such a text gives an empty map.
  for (std::size_t m = 0; m + 3 <= text.size(); ++m) {
    const std::uint32_t raw =
        (std::uint32_t{at(m)} << 16) | (std::uint32_t{at(m + 1)} << 8) | at(m + 2);
    const std::uint32_t lower = (std::uint32_t{ascii_lower(at(m))} << 16) |
                                (std::uint32_t{ascii_lower(at(m + 1))} << 8) |
                                ascii_lower(at(m + 2));
    const auto position = static_cast<std::uint8_t>(1u << (m % 8));
    TrigramMasks& r = masks[raw];
    r.position_mask |= position;
    // The last trigram of a text has no following byte and adds no follow bit, so a trigram seen
    // nowhere else keeps the mask 0, which means unknown.
    if (m + 3 < text.size()) r.follow_mask |= follow_bit_of(at(m + 3));
    // A trigram with no upper-case letter has the same key in both forms, and one entry collects
    // both follow bits. In "abcD" the entry of abc gets bit 7 for the raw D and bit 5 for the
    // lowered d, 0xA0 in all, so a folded plan asking for abc>d finds its bit.
    TrigramMasks& l = masks[lower];
    l.position_mask |= position;
    if (m + 3 < text.size()) l.follow_mask |= follow_bit_of(ascii_lower(at(m + 3)));
  }
  return masks;
}

bool admits(const QueryPlan& plan, std::string_view text) {
  // Has to come before the execution, which returns an empty list for MatchAll and would make it
  // look as if the text were excluded.
  if (plan.is_match_all()) return true;
  const std::map<std::uint32_t, TrigramMasks> index = reference_masks(text);
  const PostingSource source = [&](std::uint32_t trigram) {
    const auto it = index.find(trigram);
    if (it == index.end()) return std::vector<PostingEntry>{};
    return std::vector<PostingEntry>{PostingEntry{0, it->second}};
  };
  // The text is indexed as the single file 0, so being admitted means the answer is exactly that
  // id.
  return execute_plan_with_masks(plan, source) == std::vector<std::uint32_t>{0};
}

// Builds a random pattern together with a text it should match (the engine has the last
// word), drawing on the characters whose case variants the index cannot fold.
class PatternGen {
 public:
  // Keeps a reference, so the generator and the test draw from one random sequence; the engine
  // must outlive this object.
  explicit PatternGen(std::mt19937& rng) : rng_(rng) {}

  // `from` must not be empty, since size() - 1 would wrap. The result is a copy, so a list written
  // in the call itself may be passed.
  std::string pick(const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
  }
  int roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // A case variant of one literal character as the engine's folding may match it.
  std::string variant(const std::string& c, bool fold) {
    if (!fold) return c;
    // Characters without a row, such as digits, the space, U+65E5 and the metacharacters some
    // tests add, come back unchanged.
    static const std::vector<std::vector<std::string>> orbits = {
        {"k", "K", "\u212A"}, {"s", "S", "\u017F"}, {"\u00E9", "\u00C9"}, {"a", "A"},
        {"b", "B"},           {"c", "C"},           {"o", "O"},           {"x", "X"}};
    for (const auto& orbit : orbits) {
      if (std::find(orbit.begin(), orbit.end(), c) != orbit.end()) return pick(orbit);
    }
    return c;
  }

  // None of these is a metacharacter outside a class, so a caller can append one to a pattern
  // unescaped and it stands for itself.
  std::string literal_char() {
    static const std::vector<std::string> chars = {
        "a",      "b",      "c",      "o",      "x",      "k", "s", "K", "S", "A",
        "\u00E9", "\u00C9", "\u017F", "\u212A", "\u65E5", " ", "_", "1", "-"};
    return pick(chars);
  }

  // Appends one random construct to `pat` and a text meant to match it to `sample`. With no depth
  // left just the two leaf kinds, literal runs and classes, can be chosen; every nested call
  // passes a smaller depth, so the recursion ends.
  void node(int depth, bool fold, std::string& pat, std::string& sample) {
    const int kind = depth <= 0 ? roll(2) : roll(10);
    switch (kind) {
      case 0: {  // literal run
        const int n = 1 + roll(6);
        for (int i = 0; i < n; ++i) {
          const std::string c = literal_char();
          pat += c;
          sample += variant(c, fold);
        }
        return;
      }
      case 1: {  // class
        static const std::vector<std::pair<std::string, std::string>> classes = {
            {"[a-c]", "b"},     {"[^x]", "a"},        {"\\d", "7"}, {"\\w", "q"}, {".", "z"},
            {"\\pL", "\u00E9"}, {"[[:alpha:]]", "Q"}, {"\\s", " "}, {"[kK]", "k"}};
        const auto& c = classes[static_cast<std::size_t>(roll(static_cast<int>(classes.size())))];
        pat += c.first;
        sample += c.second;
        return;
      }
      case 2:
        pat += "(";
        node(depth - 1, fold, pat, sample);
        pat += ")";
        return;
      case 3:
        pat += "(?:";
        concat(depth - 1, fold, pat, sample);
        pat += ")";
        return;
      case 4:
        // Folding is on for this group alone: the nested call gets true, while what follows the
        // group goes on with the caller's `fold`.
        pat += "(?i:";
        concat(depth - 1, true, pat, sample);
        pat += ")";
        return;
      case 5: {  // alternation, the sample from one branch
        std::string a;
        std::string b;
        std::string sa;
        std::string sb;
        concat(depth - 1, fold, a, sa);
        concat(depth - 1, fold, b, sb);
        pat += "(?:" + a + "|" + b + ")";
        sample += roll(2) == 0 ? sa : sb;
        return;
      }
      case 6: {  // repetition
        // The operator {0} leaves `count` at 0: the pattern holds the node's text but a match need
        // not, so a plan that asked for its trigrams would lose files.
        static const std::vector<std::string> ops = {"*", "+", "?", "{2}", "{1,3}", "*?", "{0}"};
        const std::string op = pick(ops);
        int count = 0;
        if (op == "*" || op == "*?") count = roll(3);
        if (op == "+") count = 1 + roll(2);
        if (op == "?") count = roll(2);
        if (op == "{2}") count = 2;
        if (op == "{1,3}") count = 1 + roll(3);
        std::string inner;
        std::string inner_pat;
        std::string one;
        node(depth - 1, fold, inner_pat, one);
        // The group makes the operator apply to the whole node; without it, just the last
        // character of a literal run would be repeated.
        pat += "(?:" + inner_pat + ")" + op;
        for (int i = 0; i < count; ++i) sample += one;
        return;
      }
      case 7: {  // quoted
        pat += "\\Q";
        const int n = 1 + roll(4);
        for (int i = 0; i < n; ++i) {
          // Between \Q and \E the dot is a literal byte, so the sample receives a real dot.
          const std::string c = roll(4) == 0 ? "." : literal_char();
          pat += c;
          sample += variant(c, fold);
        }
        pat += "\\E";
        return;
      }
      case 8:
        // Assertions consume nothing and add nothing to the sample. They may make the sample fail
        // to match, which is one reason the engine is asked about every text.
        pat += pick({"\\b", "\\B", "^", "$", "(?m:^)"});
        return;
      default:
        concat(depth - 1, fold, pat, sample);
        return;
    }
  }

  void concat(int depth, bool fold, std::string& pat, std::string& sample) {
    const int n = 1 + roll(4);
    for (int i = 0; i < n; ++i) node(depth, fold, pat, sample);
  }

  // Up to five characters to surround or replace a sample. They include case variants, a newline
  // and the byte 0xFF, which is not valid UTF-8, so that plans meet texts beyond the intended one.
  std::string noise() {
    static const std::vector<std::string> chars = {"a", "B",      "k",      "K",      "\u212A", "s",
                                                   "S", "\u017F", "\u00E9", "\u00C9", "x",      "O",
                                                   " ", "\n",     "1",      "\u65E5", "\xff"};
    std::string out;
    const int n = roll(6);
    for (int i = 0; i < n; ++i) out += pick(chars);
    return out;
  }

 private:
  std::mt19937& rng_;
};

TEST(PlanSoundness, EngineMatchesAreNeverExcluded) {
  std::mt19937 rng(1234);
  PatternGen gen(rng);
  int matched = 0;
  int narrowed = 0;
  for (int i = 0; i < 6000; ++i) {
    const bool case_insensitive = (i % 2) == 1;
    std::string pattern = gen.roll(10) == 0 ? "(?i)" : "";
    std::string sample;
    // Samples use case variants when the option asks for folding and also when the pattern itself
    // starts with (?i).
    gen.concat(3, case_insensitive || !pattern.empty(), pattern, sample);
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!case_insensitive);
    RE2 re(pattern, options);
    // Random patterns that RE2 rejects are passed over. For those it accepts, planning must
    // succeed as well, which the assertion after the call checks.
    if (!re.ok()) continue;
    auto plan = build_query_plan(pattern, case_insensitive);
    ASSERT_TRUE(plan) << pattern << ": " << plan.error().display();
    if (!plan->is_match_all()) ++narrowed;
    // The sample within noise, the sample on both sides of noise, and two texts of noise alone,
    // which match by chance if at all.
    const std::string texts[] = {gen.noise() + sample + gen.noise(), sample + gen.noise() + sample,
                                 gen.noise() + gen.noise(), gen.noise()};
    for (const std::string& text : texts) {
      // A text that does not match says nothing: a plan is free to admit it or to exclude it.
      if (!RE2::PartialMatch(text, re)) continue;
      ++matched;
      ASSERT_TRUE(admits(*plan, text))
          << "pattern " << pattern << (case_insensitive ? " (-i)" : "") << " matches \"" << text
          << "\" but the plan " << render(*plan) << " excludes it";
    }
  }
  // The property must have been exercised on narrowing plans, not only on MatchAll.
  EXPECT_GT(matched, 6000);
  EXPECT_GT(narrowed, 1500);
}

TEST(PlanSoundness, FixedStringsAndPatternListsAreNeverExcluded) {
  std::mt19937 rng(77);
  PatternGen gen(rng);
  int matched = 0;
  for (int i = 0; i < 3000; ++i) {
    const bool case_insensitive = (i % 2) == 1;
    std::string literal;
    std::string sample;
    const int n = 1 + gen.roll(8);
    for (int k = 0; k < n; ++k) {
      const std::string c = gen.roll(5) == 0 ? gen.pick({".", "(", "*", "\\"}) : gen.literal_char();
      literal += c;
      sample += gen.variant(c, case_insensitive);
    }
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!case_insensitive);
    // The quoted literal lets RE2 decide what the fixed string matches, with the same case rule as
    // the plan under test.
    RE2 re(RE2::QuoteMeta(literal), options);
    ASSERT_TRUE(re.ok()) << literal;
    std::string other_pattern;
    std::string other_sample;
    gen.concat(2, case_insensitive, other_pattern, other_sample);
    RE2 other(other_pattern, options);
    if (!other.ok()) continue;
    auto fixed_plan = build_multi_pattern_plan({literal}, true, case_insensitive);
    // The second list reaches the literal by another way, as a quoted pattern next to an unrelated
    // one, so the parser's handling of escapes is covered together with the Or.
    auto list_plan =
        build_multi_pattern_plan({other_pattern, RE2::QuoteMeta(literal)}, false, case_insensitive);
    ASSERT_TRUE(fixed_plan && list_plan) << literal << " / " << other_pattern;
    for (const std::string& text :
         {gen.noise() + sample + gen.noise(), gen.noise() + other_sample + gen.noise()}) {
      const bool literal_matches = RE2::PartialMatch(text, re);
      if (literal_matches) {
        ++matched;
        ASSERT_TRUE(admits(*fixed_plan, text)) << literal << " in \"" << text << "\"";
      }
      // The list plan has to admit a text that either of its patterns matches, while the fixed
      // plan answers for the literal alone.
      if (literal_matches || RE2::PartialMatch(text, other)) {
        ASSERT_TRUE(admits(*list_plan, text))
            << other_pattern << " | " << literal << " in \"" << text << "\"";
      }
    }
  }
  EXPECT_GT(matched, 1500);
}

// Matches with the backtracking engine as the matcher uses it; nullopt when the pattern
// does not compile.
class Backtracking {
 public:
  Backtracking(const std::string& pattern, bool case_insensitive) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MATCH_INVALID_UTF is needed because noise can contain the byte 0xFF: with it, matching
    // works around invalid sequences, where plain UTF mode would return an error for the whole
    // text.
    code_ = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
        PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (case_insensitive ? PCRE2_CASELESS : 0u), &error,
        &offset, nullptr);
    if (code_ != nullptr) data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Backtracking() {
    // Both functions accept null, so an object whose pattern did not compile is destroyed in the
    // same way.
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  // The object owns the compiled code and the match data; a copy would free both a second time.
  Backtracking(const Backtracking&) = delete;
  Backtracking& operator=(const Backtracking&) = delete;
  bool ok() const { return code_ != nullptr; }
  bool matches(const std::string& text) const {
    // Any negative result counts as no match, errors such as an exceeded match limit included.
    // Zero is still a match: it means the output vector was too small for all groups.
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data_,
                       nullptr) >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

// Patterns with look-arounds, atomic groups, possessive operators and back-references: the
// relaxed plan admits every text the backtracking engine matches.
TEST(PlanSoundness, RelaxedPlansAdmitBacktrackingMatches) {
  std::mt19937 rng(4321);
  PatternGen gen(rng);
  int matched = 0;
  int narrowed = 0;
  for (int i = 0; i < 3000; ++i) {
    const bool case_insensitive = (i % 2) == 1;
    std::string pattern;
    std::string sample;
    const int parts = 1 + gen.roll(4);
    for (int k = 0; k < parts; ++k) {
      std::string p;
      std::string s;
      gen.concat(1, case_insensitive, p, s);
      switch (gen.roll(7)) {
        case 0:
          // The look-ahead repeats what follows it and consumes nothing, so the sample holds the
          // text once.
          pattern += "(?=" + p + ")" + p;
          sample += s;
          break;
        case 1:
          pattern += "(?!zzz)" + p;
          sample += s;
          break;
        case 2:
          pattern += p + "(?<=" + gen.pick({"a", "ab", "\\w"}) + ")";
          sample += s;
          break;
        case 3:
          pattern += "(?>" + p + ")";
          sample += s;
          break;
        case 4:
          // Zero repetitions satisfy this, so the sample gets nothing. A possessive quantifier has
          // no rewrite, and a pattern with this part is planned as MatchAll.
          pattern += "(?:" + p + ")*+";
          break;
        case 5:
          // \1 names the first group of the whole pattern, which can belong to an earlier part;
          // the doubled sample is then a guess that the engine may refuse. Back-references also
          // lead to MatchAll, so the narrowing plans counted below come from the other kinds.
          pattern += "(" + p + ")\\1";
          sample += s + s;
          break;
        default:
          pattern += p;
          sample += s;
          break;
      }
    }
    const Backtracking engine(pattern, case_insensitive);
    if (!engine.ok()) continue;
    const QueryPlan plan = build_relaxed_multi_pattern_plan({pattern}, case_insensitive);
    if (!plan.is_match_all()) ++narrowed;
    for (const std::string& text :
         {gen.noise() + sample + gen.noise(), gen.noise() + sample, gen.noise() + gen.noise()}) {
      if (!engine.matches(text)) continue;
      ++matched;
      ASSERT_TRUE(admits(plan, text))
          << "pattern " << pattern << (case_insensitive ? " (-i)" : "") << " matches \"" << text
          << "\" but the plan " << render(plan) << " excludes it";
    }
  }
  EXPECT_GT(matched, 2000);
  EXPECT_GT(narrowed, 500);
}

// --- Plans run over the runs of a real index, read in place. ---

// What a plan asks of one file, decided from the file's own trigrams: the brute-force answer
// the evaluation over posting runs must give.
bool plan_holds(const QueryPlan& plan, const std::map<std::uint32_t, TrigramMasks>& masks) {
  if (plan.is_match_all()) return true;
  if (const QueryPlan::And* a = plan.as_and()) {
    // An empty conjunction would hold for every file here but yields none when executed. The
    // comparison stays valid because the plans given to it have at least one term in each
    // conjunction.
    return std::all_of(a->terms.begin(), a->terms.end(), [&](const TrigramQuery& term) {
      const auto it = masks.find(term.trigram);
      return it != masks.end() && (!term.next_byte || it->second.follow_mask == 0 ||
                                   (it->second.follow_mask & follow_bit_of(*term.next_byte)) != 0);
    });
  }
  // Safe to dereference: the variant has three alternatives and the other two have returned.
  const QueryPlan::Or& o = *plan.as_or();
  return std::any_of(o.children.begin(), o.children.end(),
                     [&](const QueryPlan& child) { return plan_holds(child, masks); });
}

// One folder per test (the fixture's): ctest runs the tests of this suite side by side.
class IndexOfTexts : public zorvid_testing::TempTree {
 protected:
  // Writes lookup.bin, index.bin and files.bin of `texts` (file i holds texts[i], named "fi")
  // as the builder lays them out, from the reference masks of each text.
  void write_index(const std::vector<std::string>& texts) {
    masks_.clear();
    testing::Postings postings;
    std::vector<std::string> names;
    // Files are visited by ascending id and a file's map names each trigram once, so every posting
    // list comes out strictly ascending, as the index format needs it.
    for (std::size_t id = 0; id < texts.size(); ++id) {
      masks_.push_back(reference_masks(texts[id]));
      for (const auto& [trigram, m] : masks_.back()) {
        postings[trigram].push_back(PostingEntry{static_cast<std::uint32_t>(id), m});
      }
      names.push_back("f" + std::to_string(id));
    }
    // A fatal failure returns from this helper alone and the calling test goes on; it is marked as
    // failed all the same.
    ASSERT_TRUE(testing::write_index_files(root_, postings, names));
  }

  std::vector<std::uint32_t> brute_force(const QueryPlan& plan) const {
    std::vector<std::uint32_t> ids;
    for (std::size_t id = 0; id < masks_.size(); ++id) {
      if (plan_holds(plan, masks_[id])) ids.push_back(static_cast<std::uint32_t>(id));
    }
    return ids;
  }

  // Entry i holds the masks of file i from the last write_index, the same data the index files
  // were made from, so brute_force answers for exactly that index.
  std::vector<std::map<std::uint32_t, TrigramMasks>> masks_;
};

// Random plans with nested Or and And over trigrams that every file has, that some or one
// file has, and that none has, with and without follow bytes, against the brute-force set;
// then the plans of patterns, case-folded or not, over the same texts.
TEST_F(IndexOfTexts, PlansOverRunsGiveTheBruteForceSet) {
  std::mt19937 rng(40);
  // Every text starts with "int" (a run of all files); the rest is drawn from a small
  // alphabet so that trigrams recur with different follow bytes, with a rare word here and
  // there and upper case for the folded plans.
  const std::vector<std::string> words = {"ab", "ba", "abc", "Cab", "bca", " ", "\n",
                                          "ACB", "cc", "b"};
  std::vector<std::string> texts;
  for (int f = 0; f < 300; ++f) {
    std::string text = "int ";
    const int length = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int w = 0; w < length; ++w) text += words[rng() % words.size()];
    // Files 0, 37, 74 and so on up to 296 get the rare word, 9 of the 300, which gives runs that
    // are short next to the one of "int".
    if (f % 37 == 0) text += " zorvid_rare_word";
    texts.push_back(text);
  }
  write_index(texts);
  auto reader = IndexReader::open_checked(root_);
  ASSERT_TRUE(reader) << reader.error().display();

  std::vector<std::uint32_t> known;  // every trigram of the index, "int" among them
  {
    std::set<std::uint32_t> all;
    for (const auto& m : masks_) {
      for (const auto& entry : m) all.insert(entry.first);
    }
    known.assign(all.begin(), all.end());
  }
  auto term = [&] {
    TrigramQuery q;
    const auto kind = rng() % 10;
    q.trigram = kind == 0   ? tri("int")
                : kind == 1 ? tri("zzz")  // in no file: an empty run
                            : known[rng() % known.size()];
    // About one term in three gets a next byte. The text has seven characters, so the index cannot
    // reach its terminating null.
    if (rng() % 3 == 0) q.next_byte = static_cast<std::uint8_t>("abcC \nz"[rng() % 7]);
    return q;
  };
  // Held in a std::function so that the body can call itself by name. Depth 0 forces a
  // conjunction, which ends the recursion, and starting from 3 allows up to three nested Ors. No
  // And or Or is made empty, a rule the planner keeps too.
  std::function<QueryPlan(int)> plan_of_depth = [&](int depth) -> QueryPlan {
    if (depth == 0 || rng() % 2 == 0) {
      QueryPlan::And a;
      const int n = std::uniform_int_distribution<int>(1, 4)(rng);
      for (int i = 0; i < n; ++i) a.terms.push_back(term());
      return a;
    }
    QueryPlan::Or o;
    const int n = std::uniform_int_distribution<int>(2, 3)(rng);
    for (int i = 0; i < n; ++i) o.children.push_back(plan_of_depth(depth - 1));
    return o;
  };
  for (int round = 0; round < 400; ++round) {
    // The plan goes to the evaluation unsimplified, with repeated trigrams and unsorted terms left
    // in place.
    const QueryPlan plan = plan_of_depth(3);
    SCOPED_TRACE(render(plan));
    auto found = execute_plan_on_index(plan, *reader);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, brute_force(plan));
  }

  struct Case {
    std::vector<std::string> patterns;
    bool fixed;
    bool fold;
  };
  // The same word is tried with and without folding. The index files a trigram both raw and
  // lowered under one key space, so the folded plan for "cab" finds a text that spells it "Cab" by
  // looking up the lower-case trigram.
  const Case cases[] = {
      {{"int"}, true, false},
      {{"cab"}, true, false},
      {{"cab"}, true, true},
      {{"acb"}, true, true},
      {{"zorvid_rare_word"}, true, false},
      {{"ZORVID_RARE"}, true, true},
      {{"abcab|ACB.*cc"}, false, false},
      {{"(ab|ba)cab"}, false, true},
      {{"cab", "zorvid_rare"}, true, false},
      {{"nothing here"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns.front());
    auto plan = build_multi_pattern_plan(c.patterns, c.fixed, c.fold);
    ASSERT_TRUE(plan);
    // MatchAll is not meant to be executed, and brute_force would return every file for it, so the
    // comparison needs patterns that narrow.
    ASSERT_FALSE(plan->is_match_all());
    auto found = execute_plan_on_index(*plan, *reader);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, brute_force(*plan));
  }
}

// Case-insensitive plans over a generated tree whose words are spelt with the case variants
// the index cannot fold (U+017F for s, U+212A for k, both cases of non-ASCII letters, final
// sigma, the combining iota that folds to iota): every file the engine matches is a
// candidate, the answer is the brute-force one, and where the plan can spell every
// variant, files holding only the pieces between the variants are no candidates.
TEST_F(IndexOfTexts, CaseFoldedPlansSpellNonAsciiVariants) {
  // The case folding orbits the generated spellings draw on, written out by hand.
  const std::vector<std::vector<std::string>> orbits = {
      {"k", "K", "\u212A"},           {"s", "S", "\u017F"},
      {"\u00E9", "\u00C9"},           {"\u00DF", "\u1E9E"},
      {"\u03C3", "\u03C2", "\u03A3"}, {"\u03B9", "\u0399", "\u0345", "\u1FBE"},
      {"\u00B5", "\u03BC", "\u039C"}, {"\u00E5", "\u00C5", "\u212B"},
  };
  std::mt19937 rng(41);
  // A random spelling of `word` as case-insensitive matching admits it.
  const auto spell = [&](std::string_view word) {
    std::string out;
    for (std::size_t i = 0; i < word.size();) {
      char32_t c = 0;
      // Steps by whole characters, because an orbit lists complete UTF-8 sequences. The
      // replacement may differ in length: k is one byte and U+212A three, which changes each
      // trigram that touches it.
      const std::size_t len = decode_utf8_char_allowing_surrogates(word, i, &c);
      const std::string one(word.substr(i, len));
      i += len;
      const auto orbit = std::find_if(orbits.begin(), orbits.end(), [&](const auto& o) {
        return std::find(o.begin(), o.end(), one) != o.end();
      });
      if (orbit != orbits.end()) {
        out += (*orbit)[rng() % orbit->size()];
      } else if (c < 0x80 && std::isalpha(static_cast<int>(c)) != 0 && rng() % 2 == 0) {
        // Reached with `c` below 0x80, so the value lies in the range that isalpha and toupper
        // accept.
        out += static_cast<char>(std::toupper(static_cast<int>(c)));
      } else {
        out += one;
      }
    }
    return out;
  };
  struct Case {
    const char* pattern;
    bool fixed;
    // The word a matching file holds, and the pieces of it the old plan (runs ended at every
    // variant) asked for, which decoy files hold apart.
    const char* word;
    std::vector<const char*> pieces;
    // Whether the plan spells every variant, so that it admits the matching files alone.
    bool exact;
  };
  // "subsystem" has three letters s with two spellings each, so its plan needs 2 x 2 x 2 = 8
  // conjunctions, which is within the bound of 16 and lets it ask for every spelling in full.
  const std::vector<Case> cases = {
      {"subsystem", false, "subsystem", {"ub", "y", "tem"}, true},
      {"pm_suspend_prepare", false, "pm_suspend_prepare", {"pm_", "u", "pend_prepare"}, true},
      {"blocks", true, "blocks", {"bloc", "xx"}, true},
      {"\u00C9cole_mask", false, "\u00E9cole_mask", {"cole_ma", "ole_"}, true},
      {"stra\u00DFe", false, "stra\u00DFe", {"tra", "ra"}, true},
      {"\u00B5sec", true, "\u00B5sec", {"ec", "sec"}, true},
      {"(kelvin|ångström)_k", false, "kelvin_k", {"elvin_"}, true},
      // Five letters with 3, 2, 2, 4 and 2 spellings: past the branch bound, so some of them
      // end their runs as before.
      {"\u03A3\u039F\u03A6\u0399\u0391 sophia", false, "\u03C3\u03BF\u03C6\u03B9\u03B1 sophia",
       {"ophia", "\u03C3\u03BF"}, false},
  };
  // Each case adds 12 matching files and then 4 decoys, so case c has its matches at ids 16c to
  // 16c + 11. The eight cases fill ids 0 to 127, and the fillers follow.
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    for (int n = 0; n < 12; ++n) texts.push_back("x " + spell(c.word) + " y");
    for (int n = 0; n < 4; ++n) {
      // For "subsystem" a decoy reads like "z ub y tem ub", in random case: the pieces are present
      // but separated by spaces, so the word itself is not.
      std::string decoy = "z";
      for (const char* piece : c.pieces) decoy += std::string(" ") + spell(piece);
      texts.push_back(decoy + " " + c.pieces.front());
    }
  }
  for (int n = 0; n < 20; ++n) texts.push_back("filler \u212A \u017F " + std::to_string(n));
  write_index(texts);
  auto reader = IndexReader::open_checked(root_);
  ASSERT_TRUE(reader) << reader.error().display();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto plan = build_multi_pattern_plan({c.pattern}, c.fixed, true);
    ASSERT_TRUE(plan);
    ASSERT_FALSE(plan->is_match_all()) << render(*plan);
    auto found = execute_plan_on_index(*plan, *reader);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, brute_force(*plan)) << render(*plan);
    RE2::Options options;
    options.set_case_sensitive(false);
    // RE2 reads the pattern as plain text in the fixed cases, just as the planner does.
    options.set_literal(c.fixed);
    RE2 re(c.pattern, options);
    ASSERT_TRUE(re.ok());
    std::vector<std::uint32_t> matching;
    for (std::size_t id = 0; id < texts.size(); ++id) {
      if (RE2::PartialMatch(texts[id], re)) matching.push_back(static_cast<std::uint32_t>(id));
    }
    // Guards the check that follows: with no matching file, the inclusion would hold for any
    // answer.
    ASSERT_GE(matching.size(), 12U);
    // std::includes needs both ranges ascending. `matching` is filled by ascending id, and the
    // answer of an execution is ascending by contract.
    EXPECT_TRUE(std::includes(found->begin(), found->end(), matching.begin(), matching.end()))
        << render(*plan);
    if (c.exact) {
      EXPECT_EQ(*found, matching) << render(*plan);
    }
  }
}

// A damaged run is the answer's error wherever the plan names it, even when another run of
// the same conjunction is empty and no file could be a candidate.
TEST_F(IndexOfTexts, DamagedRunIsAnErrorWhereverThePlanNamesIt) {
  // "abc" is in files 0 and 1, "bcd" in files 0 and 2, and "bce" in file 1 alone, so one run can
  // be damaged while its neighbours stay intact.
  write_index({"abcd", "abce", "bcdx"});
  // Swap the two postings of "abc" (files 0 and 1): its run is out of order.
  std::string bytes;
  {
    std::ifstream in(root_ / "index.bin", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // This reader serves to locate the run; the damaged file is read by a second one opened later.
  auto reader = IndexReader::open_checked(root_);
  ASSERT_TRUE(reader);
  const ondisk::PostingRun run = reader->posting_run(tri("abc"));
  // The swap below exchanges two adjacent records and would reach into another run if this one
  // were shorter.
  ASSERT_EQ(run.count, 2U);
  // The run points into the reader's index bytes, so the difference is the run's offset in the
  // file. The swap changes neither sizes nor offsets, so lookup.bin still leads to the same place.
  const auto at = static_cast<std::size_t>(run.bytes - reader->index_bytes().data());
  std::swap_ranges(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + kPostingSize),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + kPostingSize));
  // `reader` still has the old file open. Removing it first makes the write create a new file
  // instead of truncating that one.
  std::filesystem::remove(root_ / "index.bin");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened again.
  std::ofstream(root_ / "index.bin", std::ios::binary) << bytes;
  auto damaged = IndexReader::open_checked(root_);
  // Opening succeeds on the damaged file; the order of postings comes to light when a plan names
  // the run.
  ASSERT_TRUE(damaged);
  // After the swap the run holds file ids 1 and 0, so the posting at index 1 with id 0 is the
  // first out of order. 0x616263 is "abc".
  const std::string error =
      "corrupted index: posting run of trigram 0x616263 holds file id 0 out of ascending order "
      "at posting 1";
  // The damage is placed after a run that is empty and, in the last plan, in the second
  // conjunction of an Or whose first one is intact. Neither may hide the error.
  const QueryPlan plans[] = {
      QueryPlan::And{{{tri("abc"), std::nullopt}}},
      QueryPlan::And{{{tri("zzz"), std::nullopt}, {tri("abc"), std::nullopt}}},
      QueryPlan::Or{{QueryPlan::And{{{tri("bcd"), std::nullopt}}},
                     QueryPlan::And{{{tri("bce"), std::nullopt}, {tri("abc"), 'd'}}}}},
  };
  for (const QueryPlan& plan : plans) {
    SCOPED_TRACE(render(plan));
    auto found = execute_plan_on_index(plan, *damaged);
    // A plan that succeeds gives an empty string here, which cannot equal the message, so a missed
    // error is reported as a mismatch.
    EXPECT_EQ(found ? "" : found.error().display(), error);
  }
  // The run of "bcd" is intact, so a plan that names nothing else gets its full answer from the
  // same damaged index.
  auto clean = execute_plan_on_index(QueryPlan::And{{{tri("bcd"), std::nullopt}}}, *damaged);
  ASSERT_TRUE(clean);
  EXPECT_EQ(*clean, (std::vector<std::uint32_t>{0, 2}));
}

}  // namespace
}  // namespace zorvid_core
