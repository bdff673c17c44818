// query.h: turns the patterns of one search into a QueryPlan over trigrams and evaluates a
// plan against posting lists to find the candidate files. The search client plans every
// indexed search and the index server every "search" request; both execute the plan over
// their own posting source. A plan never excludes a file that can match; it may let through
// files that do not (the matcher decides). Pure functions; a plan is a plain value.
//
// Case-insensitive plans fold ASCII letters as the index does (A-Z only). A character whose
// case variants lie beyond A-Z (non-ASCII letters with case, and k and s, which the engine
// also matches as U+212A and U+017F) is spelt every way a matching text can hold it, so its
// run asks for one of several byte sequences: the plan becomes an Or of conjunctions, at most
// 16 per conjunction; past that bound such characters end their run instead.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "index/ondisk.h"
#include "index/regex_syntax.h"

namespace zorvid_core {

class IndexReader;

// One term of a conjunction: the file must contain `trigram` and, when `next_byte` is set,
// have that byte's follow bit in the trigram's follow mask.
struct TrigramQuery {
  std::uint32_t trigram = 0;
  std::optional<std::uint8_t> next_byte;
  friend bool operator==(const TrigramQuery&, const TrigramQuery&) = default;
};

// What a file must contain to be worth matching. MatchAll stands only at the top of a plan
// and is never executed: callers that get it take all file ids themselves. The planner never
// makes an empty And or an empty Or.
struct QueryPlan {
  struct And {
    std::vector<TrigramQuery> terms;
    friend bool operator==(const And&, const And&) = default;
  };
  struct Or {
    std::vector<QueryPlan> children;
    friend bool operator==(const Or&, const Or&) = default;
  };
  struct MatchAll {
    friend bool operator==(const MatchAll&, const MatchAll&) = default;
  };

  std::variant<MatchAll, And, Or> node;

  QueryPlan() = default;
  QueryPlan(MatchAll m) : node(m) {}        // NOLINT(google-explicit-constructor)
  QueryPlan(And a) : node(std::move(a)) {}  // NOLINT(google-explicit-constructor)
  QueryPlan(Or o) : node(std::move(o)) {}   // NOLINT(google-explicit-constructor)

  bool is_match_all() const { return std::holds_alternative<MatchAll>(node); }
  const And* as_and() const { return std::get_if<And>(&node); }
  const Or* as_or() const { return std::get_if<Or>(&node); }

  // The --stats form: "AND(2 trigrams)", "OR(AND(1 trigrams), AND(1 trigrams))",
  // "MatchAll (full scan)".
  std::string to_string() const;

  friend bool operator==(const QueryPlan&, const QueryPlan&) = default;
};

// The plan of one pattern of the linear-time engine's syntax: parse, decompose_hir, simplify.
// Fails (InvalidInput) with "regex parse error: " and the parser's message.
Result<QueryPlan> build_query_plan(std::string_view pattern, bool case_insensitive);

// The plan of one node of a parsed pattern (not simplified).
QueryPlan decompose_hir(const regex_syntax::Syntax& syntax, regex_syntax::NodeId node,
                        bool case_insensitive);

// Sorts the terms of each conjunction by trigram and merges repeated trigrams (keeping a
// next byte only when all merged terms agree on it); an Or of one child becomes the child.
QueryPlan simplify(QueryPlan plan);

// The terms of one byte text: one per start offset, with the following byte as next_byte
// (none for the last). Texts shorter than 3 bytes give no terms.
std::vector<TrigramQuery> literals_to_query_plan(std::string_view text);

// The plan of a fixed string (not simplified): its terms, or MatchAll when it yields none.
QueryPlan build_literal_plan(std::string_view literal, bool case_insensitive);

// The plan of all patterns of a search, any of which may match. No patterns, or any pattern
// whose plan is MatchAll, gives MatchAll. Fails with the first parse error.
Result<QueryPlan> build_multi_pattern_plan(const std::vector<std::string>& patterns,
                                           bool fixed_strings, bool case_insensitive);

// Rewrites a backtracking-engine pattern into a pattern of the linear-time engine that
// matches wherever the original can (look-arounds dropped, atomic groups made plain).
// Absent when the pattern uses something the rewrite cannot express (back-references,
// possessive quantifiers, conditionals, comments, verbose mode).
std::optional<std::string> relax_for_indexing(std::string_view pattern);

// build_multi_pattern_plan for backtracking-engine patterns, each relaxed first. Anything it
// cannot plan gives MatchAll; it never fails.
QueryPlan build_relaxed_multi_pattern_plan(const std::vector<std::string>& patterns,
                                           bool case_insensitive);

// A posting source: the postings of one trigram, in any order, possibly with repeated file
// ids; an unknown trigram gives an empty list.
using PostingSource = std::function<std::vector<PostingEntry>(std::uint32_t trigram)>;

// The candidate file ids of `plan`, strictly ascending. MatchAll gives an empty list (callers
// take all files for it themselves).
std::vector<std::uint32_t> execute_plan_with_masks(const QueryPlan& plan,
                                                   const PostingSource& source);

// A posting list read where it lies: a run of index.bin, then a list in memory. Each part is
// strictly ascending and every id of `tail` is above every id of `run`.
struct PostingView {
  ondisk::PostingRun run;
  std::span<const PostingEntry> tail;

  std::size_t size() const { return run.count + tail.size(); }
  std::uint32_t file_id(std::size_t i) const {
    return i < run.count ? run.file_id(i) : tail[i - run.count].file_id;
  }
  std::uint8_t follow_mask(std::size_t i) const {
    return i < run.count ? run.follow_mask(i) : tail[i - run.count].masks.follow_mask;
  }
};

// The posting view of one trigram; an unknown trigram gives an empty view. The views must stay
// valid until the execution that asked for them returns.
using PostingViewSource = std::function<PostingView(std::uint32_t trigram)>;

// execute_plan_with_masks over ascending views: each conjunction seeds its candidates from its
// shortest list and gallops through the longer ones, so a selective query reads a few
// postings of each common trigram instead of decoding its whole list.
std::vector<std::uint32_t> execute_plan_on_views(const QueryPlan& plan,
                                                 const PostingViewSource& source);

// execute_plan_with_masks over the posting runs of an index, read in place (no copy of a
// run). Each trigram a conjunction names is looked up with the lookup entries it reads checked
// (IndexReader::find_run), and its run is checked (IndexReader::check_run) before the plan uses
// it, in the order of the plan: the first damage found is the error, so a damaged index never
// gives an answer.
Result<std::vector<std::uint32_t>> execute_plan_on_index(const QueryPlan& plan,
                                                         const IndexReader& index);

// Sorts postings by file id (stable) and keeps the first of each run of equal ids. A list
// that is already strictly ascending is left untouched after one linear check.
void sort_dedup_postings_by_file_id(std::vector<PostingEntry>& postings);

// Union of two strictly ascending lists, strictly ascending.
std::vector<std::uint32_t> union_sorted(std::span<const std::uint32_t> a,
                                        std::span<const std::uint32_t> b);

// Union of any number of strictly ascending lists. Folds from the left while the lists
// overlap, and switches to balanced pairwise merging once they turn out mostly disjoint.
std::vector<std::uint32_t> union_many_sorted(std::vector<std::vector<std::uint32_t>> lists);

}  // namespace zorvid_core
