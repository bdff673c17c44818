// query.cpp: trigram plans from syntax trees, and their evaluation over posting lists.
//
// Planning walks the syntax tree bottom-up with an explicit stack. Literal characters of a
// concatenation are gathered into byte runs; every run of three or more bytes yields one term
// per trigram window. A run ends at anything that is not a literal character. Under case
// folding a character may have several spellings in the bytes the index holds (see
// spellings_of); the run then asks for any one of its spellings, and the conjunction becomes
// an Or of conjunctions, up to a bound on their number. Execution intersects the posting
// lists of a conjunction from the shortest up, galloping through the longer lists, and
// unions the results of alternatives.
#include "index/query.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "text/encoding.h"
#include "index/reader.h"

namespace zorvid_core {

namespace {

namespace rs = regex_syntax;

constexpr std::uint8_t follow_bit(std::uint8_t c) {
  return static_cast<std::uint8_t>(1u << (((static_cast<unsigned>(c) * 0x9Eu) & 0xFFu) >> 5));
}

// Whether a posting's follow mask admits the byte whose follow bit is `bit`. A writer leaves a
// mask at 0 only for a trigram seen solely at the very end of a file, a rare case; 0 is read
// as "unknown", so damage that zeroes a mask costs a candidate read, never a missed file.
constexpr bool follow_admits(std::uint8_t follow_mask, std::uint8_t bit) {
  return follow_mask == 0 || (follow_mask & bit) != 0;
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The byte spellings of `c` that a matching text can hold, as the index holds them (A-Z
// folded to a-z), in `out`. Case-insensitive matching admits every character of c's case
// folding orbit; beyond A-Z the index keeps the bytes as they are, so each non-ASCII variant
// is a spelling of its own: 's' is "s" or "\xC5\xBF" (U+017F LATIN SMALL LETTER LONG S), 'k'
// is "k" or "\xE2\x84\xAA" (U+212A KELVIN SIGN). A surrogate (\x{D800}) matches bytes that no
// decoded text holds: it has no spelling, and ends a run.
void spellings_of(char32_t c, bool case_insensitive, std::vector<std::string>& out) {
  out.clear();
  if (is_surrogate(c)) return;
  const auto spell = [&out](char32_t v) {
    if (v >= 'A' && v <= 'Z') v += 'a' - 'A';
    std::string bytes;
    append_utf8(bytes, v);
    if (std::find(out.begin(), out.end(), bytes) == out.end()) out.push_back(std::move(bytes));
  };
  if (!case_insensitive || !rs::has_case_variants(c)) {
    spell(c);
    return;
  }
  for (const char32_t v : rs::case_variants(c)) spell(v);
}

// The terms one file must satisfy, as a conjunction of plain terms and of factors, each
// factor an Or over alternative conjunctions. A plan has no And over an Or, so finish()
// multiplies the factors out into an Or of conjunctions; a factor that would take the count
// of those past kMaxBranches is left out, which only lets more files through.
class Conjunction {
 public:
  static constexpr std::size_t kMaxBranches = 16;

  std::size_t branches() const { return branches_; }

  void add_terms(std::span<const TrigramQuery> terms) {
    terms_.insert(terms_.end(), terms.begin(), terms.end());
  }

  // One of `alternatives` must hold. Terms that every alternative holds move to the plain
  // terms; once an alternative has nothing else left, the factor asks nothing more.
  void add_factor(std::vector<std::vector<TrigramQuery>> alternatives) {
    if (alternatives.empty()) return;
    if (alternatives.size() == 1) {
      add_terms(alternatives.front());
      return;
    }
    std::vector<TrigramQuery> shared;
    for (const TrigramQuery& term : alternatives.front()) {
      const bool everywhere = std::all_of(
          alternatives.begin() + 1, alternatives.end(), [&](const std::vector<TrigramQuery>& a) {
            return std::find(a.begin(), a.end(), term) != a.end();
          });
      if (everywhere && std::find(shared.begin(), shared.end(), term) == shared.end()) {
        shared.push_back(term);
      }
    }
    add_terms(shared);
    for (std::vector<TrigramQuery>& a : alternatives) {
      std::erase_if(a, [&](const TrigramQuery& t) {
        return std::find(shared.begin(), shared.end(), t) != shared.end();
      });
      if (a.empty()) return;
    }
    if (branches_ * alternatives.size() > kMaxBranches) return;
    branches_ *= alternatives.size();
    factors_.push_back(std::move(alternatives));
  }

  // The alternatives of a planned child, when it is an Or of conjunctions (nested Ors
  // flattened), for add_factor; empty when the child asks nothing.
  static std::vector<std::vector<TrigramQuery>> alternatives_of(const QueryPlan& plan) {
    std::vector<std::vector<TrigramQuery>> out;
    std::vector<const QueryPlan*> stack{&plan};
    while (!stack.empty()) {
      const QueryPlan* p = stack.back();
      stack.pop_back();
      if (const QueryPlan::And* a = p->as_and()) {
        out.push_back(a->terms);
      } else if (const QueryPlan::Or* o = p->as_or()) {
        for (auto it = o->children.rbegin(); it != o->children.rend(); ++it) stack.push_back(&*it);
      } else {
        return {};
      }
    }
    return out;
  }

  QueryPlan finish() && {
    if (factors_.empty()) {
      if (terms_.empty()) return QueryPlan::MatchAll{};
      return QueryPlan::And{std::move(terms_)};
    }
    std::vector<std::vector<TrigramQuery>> branches{terms_};
    for (const auto& factor : factors_) {
      std::vector<std::vector<TrigramQuery>> next;
      next.reserve(branches.size() * factor.size());
      for (const auto& branch : branches) {
        for (const auto& alternative : factor) {
          std::vector<TrigramQuery> terms = branch;
          terms.insert(terms.end(), alternative.begin(), alternative.end());
          next.push_back(std::move(terms));
        }
      }
      branches = std::move(next);
    }
    QueryPlan::Or any;
    any.children.reserve(branches.size());
    for (auto& terms : branches) any.children.emplace_back(QueryPlan::And{std::move(terms)});
    return any;
  }

 private:
  std::vector<TrigramQuery> terms_;
  std::vector<std::vector<std::vector<TrigramQuery>>> factors_;
  std::size_t branches_ = 1;
};

// Gathers literal characters into runs and adds the terms of each finished run to a
// conjunction. A character with several spellings makes the run a factor with one
// alternative per spelling of the whole run (the trigrams across it differ); a character
// that would take the conjunction past its branch bound ends the run instead, as do
// characters without a spelling.
class RunBuilder {
 public:
  RunBuilder(Conjunction& conjunction, bool case_insensitive)
      : conjunction_(conjunction), case_insensitive_(case_insensitive) {}

  void add(char32_t c) {
    spellings_of(c, case_insensitive_, scratch_);
    if (scratch_.empty() ||
        conjunction_.branches() * spellings_ * scratch_.size() > Conjunction::kMaxBranches) {
      flush();
      return;
    }
    spellings_ *= scratch_.size();
    run_.push_back(scratch_);
  }

  void flush() {
    std::size_t bytes = 0;
    for (const auto& position : run_) bytes += position.front().size();
    if (spellings_ == 1) {
      if (bytes >= 3) {
        std::string text;
        for (const auto& position : run_) text += position.front();
        conjunction_.add_terms(literals_to_query_plan(text));
      }
    } else {
      std::vector<std::vector<TrigramQuery>> alternatives;
      alternatives.reserve(spellings_);
      std::vector<std::size_t> pick(run_.size(), 0);
      for (std::size_t n = 0; n < spellings_; ++n) {
        std::string text;
        for (std::size_t i = 0; i < run_.size(); ++i) text += run_[i][pick[i]];
        alternatives.push_back(literals_to_query_plan(text));
        for (std::size_t i = run_.size(); i-- > 0;) {
          if (++pick[i] < run_[i].size()) break;
          pick[i] = 0;
        }
      }
      const bool asks_something = std::none_of(
          alternatives.begin(), alternatives.end(),
          [](const std::vector<TrigramQuery>& a) { return a.empty(); });
      if (asks_something) conjunction_.add_factor(std::move(alternatives));
    }
    run_.clear();
    spellings_ = 1;
  }

 private:
  Conjunction& conjunction_;
  bool case_insensitive_;
  std::vector<std::vector<std::string>> run_;  // the spellings of each character
  std::size_t spellings_ = 1;                  // the number of spellings of the whole run
  std::vector<std::string> scratch_;
};

}  // namespace

std::string QueryPlan::to_string() const {
  if (const And* a = as_and()) return "AND(" + std::to_string(a->terms.size()) + " trigrams)";
  if (const Or* o = as_or()) {
    std::string text = "OR(";
    for (std::size_t i = 0; i < o->children.size(); ++i) {
      if (i > 0) text += ", ";
      text += o->children[i].to_string();
    }
    return text + ")";
  }
  return "MatchAll (full scan)";
}

std::vector<TrigramQuery> literals_to_query_plan(std::string_view text) {
  std::vector<TrigramQuery> terms;
  if (text.size() < 3) return terms;
  terms.reserve(text.size() - 2);
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    TrigramQuery term;
    term.trigram = (std::uint32_t{byte(i)} << 16) | (std::uint32_t{byte(i + 1)} << 8) |
                   std::uint32_t{byte(i + 2)};
    if (i + 3 < text.size()) term.next_byte = byte(i + 3);
    terms.push_back(term);
  }
  return terms;
}

QueryPlan build_literal_plan(std::string_view literal, bool case_insensitive) {
  Conjunction conjunction;
  if (!case_insensitive) {
    conjunction.add_terms(literals_to_query_plan(literal));
    return std::move(conjunction).finish();
  }
  RunBuilder run(conjunction, true);
  for (std::size_t i = 0; i < literal.size();) {
    char32_t c = 0;
    const std::size_t len = decode_utf8_char_allowing_surrogates(literal, i, &c);
    if (len == 0) {
      // Not UTF-8: the engine refuses such a pattern, so what is planned does not matter;
      // ending the run keeps the plan sound either way.
      run.flush();
      ++i;
      continue;
    }
    run.add(c);
    i += len;
  }
  run.flush();
  return std::move(conjunction).finish();
}

QueryPlan decompose_hir(const rs::Syntax& syntax, rs::NodeId node, bool case_insensitive) {
  using rs::NodeKind;
  // Post-order walk: a node is expanded once (its children pushed above it), then planned
  // when it comes up again with all its children planned. Literal children of a
  // concatenation are read directly and get no plan of their own.
  std::vector<std::optional<QueryPlan>> plans(syntax.nodes().size());
  std::vector<std::pair<rs::NodeId, bool>> stack;
  stack.emplace_back(node, false);
  while (!stack.empty()) {
    auto [id, expanded] = stack.back();
    const rs::Node& n = syntax.node(id);
    if (!expanded) {
      stack.back().second = true;
      for (const rs::NodeId child : n.children) {
        if (n.kind == NodeKind::Concat && syntax.node(child).kind == NodeKind::Literal) continue;
        stack.emplace_back(child, false);
      }
      continue;
    }
    stack.pop_back();
    QueryPlan plan;
    switch (n.kind) {
      case NodeKind::Empty:
      case NodeKind::Class:
      case NodeKind::Assertion:
        break;
      case NodeKind::Literal: {
        Conjunction conjunction;
        RunBuilder run(conjunction, case_insensitive);
        for (const char32_t c : n.literal) run.add(c);
        run.flush();
        plan = std::move(conjunction).finish();
        break;
      }
      case NodeKind::Repetition:
        if (n.min > 0) plan = std::move(*plans[n.children[0]]);
        break;
      case NodeKind::Capture:
        plan = std::move(*plans[n.children[0]]);
        break;
      case NodeKind::Concat: {
        Conjunction conjunction;
        RunBuilder run(conjunction, case_insensitive);
        for (const rs::NodeId child : n.children) {
          const rs::Node& c = syntax.node(child);
          if (c.kind == NodeKind::Literal) {
            for (const char32_t ch : c.literal) run.add(ch);
            continue;
          }
          run.flush();
          conjunction.add_factor(Conjunction::alternatives_of(*plans[child]));
        }
        run.flush();
        plan = std::move(conjunction).finish();
        break;
      }
      case NodeKind::Alternation: {
        QueryPlan::Or alternatives;
        bool narrows = true;
        for (const rs::NodeId child : n.children) {
          if (plans[child]->is_match_all()) {
            narrows = false;
            break;
          }
          alternatives.children.push_back(std::move(*plans[child]));
        }
        if (narrows) plan = std::move(alternatives);
        break;
      }
    }
    for (const rs::NodeId child : n.children) plans[child].reset();
    plans[id] = std::move(plan);
  }
  return std::move(*plans[node]);
}

QueryPlan simplify(QueryPlan plan) {
  if (QueryPlan::And* a = std::get_if<QueryPlan::And>(&plan.node)) {
    if (a->terms.empty()) return QueryPlan::MatchAll{};
    if (a->terms.size() == 1) return plan;
    std::stable_sort(
        a->terms.begin(), a->terms.end(),
        [](const TrigramQuery& x, const TrigramQuery& y) { return x.trigram < y.trigram; });
    std::vector<TrigramQuery> merged;
    for (const TrigramQuery& term : a->terms) {
      if (!merged.empty() && merged.back().trigram == term.trigram) {
        if (merged.back().next_byte != term.next_byte) merged.back().next_byte.reset();
        continue;
      }
      merged.push_back(term);
    }
    a->terms = std::move(merged);
    return plan;
  }
  if (QueryPlan::Or* o = std::get_if<QueryPlan::Or>(&plan.node)) {
    for (QueryPlan& child : o->children) child = simplify(std::move(child));
    if (o->children.size() == 1) return std::move(o->children.front());
  }
  return plan;
}

Result<QueryPlan> build_query_plan(std::string_view pattern, bool case_insensitive) {
  auto syntax = rs::parse(pattern);
  if (!syntax) {
    return unexpected(Error::invalid_input("regex parse error: " + syntax.error().display()));
  }
  return simplify(decompose_hir(*syntax, syntax->root(), case_insensitive));
}

Result<QueryPlan> build_multi_pattern_plan(const std::vector<std::string>& patterns,
                                           bool fixed_strings, bool case_insensitive) {
  if (patterns.empty()) return QueryPlan{QueryPlan::MatchAll{}};
  QueryPlan::Or any;
  for (const std::string& pattern : patterns) {
    QueryPlan plan;
    if (fixed_strings) {
      plan = build_literal_plan(pattern, case_insensitive);
    } else {
      auto built = build_query_plan(pattern, case_insensitive);
      if (!built) return unexpected(std::move(built).error());
      plan = std::move(*built);
    }
    if (plan.is_match_all()) return QueryPlan{QueryPlan::MatchAll{}};
    any.children.push_back(std::move(plan));
  }
  if (any.children.size() == 1) return std::move(any.children.front());
  return QueryPlan{std::move(any)};
}

namespace {

// Length of the character at `pos`; a byte that does not start UTF-8 counts as one.
std::size_t char_len(std::string_view p, std::size_t pos) {
  char32_t c = 0;
  const std::size_t len = decode_utf8_char_allowing_surrogates(p, pos, &c);
  return len == 0 ? 1 : len;
}

// The end of the bracketed class that starts at `pos` ("["), or npos when it never ends.
std::size_t skip_class(std::string_view p, std::size_t pos) {
  std::size_t i = pos + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  int depth = 1;
  while (i < p.size()) {
    if (p[i] == '[') {
      ++depth;
    } else if (p[i] == '\\') {
      ++i;
      if (i >= p.size()) break;
      i += char_len(p, i);
      continue;
    } else if (p[i] == ']') {
      if (--depth == 0) return i + 1;
    }
    i += char_len(p, i);
  }
  return std::string_view::npos;
}

// The end of the group that starts at `pos` ("("), or npos when it never ends.
std::size_t skip_group(std::string_view p, std::size_t pos) {
  int depth = 0;
  std::size_t i = pos;
  while (i < p.size()) {
    switch (p[i]) {
      case '(':
        ++depth;
        ++i;
        break;
      case ')':
        ++i;
        if (--depth == 0) return i;
        break;
      case '[':
        i = skip_class(p, i);
        if (i == std::string_view::npos) return i;
        break;
      case '\\':
        ++i;
        if (i >= p.size()) return std::string_view::npos;
        i += char_len(p, i);
        break;
      default:
        i += char_len(p, i);
        break;
    }
  }
  return std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> relax_for_indexing(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  bool after_quantifier = false;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '(') {
      after_quantifier = false;
      if (i + 2 >= p.size() || p[i + 1] != '?') {
        out += '(';
        ++i;
        continue;
      }
      const char kind = p[i + 2];
      if (kind == '#' || kind == '(') return std::nullopt;
      const bool look_ahead = kind == '!' || kind == '=';
      const bool look_behind =
          kind == '<' && i + 3 < p.size() && (p[i + 3] == '!' || p[i + 3] == '=');
      if (look_ahead || look_behind) {
        const std::size_t end = skip_group(p, i);
        if (end == std::string_view::npos) return std::nullopt;
        i = end;
        continue;
      }
      if (kind == '>') {
        out += "(?:";
        i += 3;
        continue;
      }
      if (kind == 'P' && i + 3 < p.size() && p[i + 3] == '=') return std::nullopt;
      if (kind != '<' && kind != 'P') {
        // Flags: only verbose mode is out of reach of the linear-time syntax.
        bool negated = false;
        bool verbose = false;
        for (std::size_t j = i + 2; j < p.size(); ++j) {
          const char f = p[j];
          if (f == '-') {
            negated = true;
          } else if (f == 'x') {
            verbose = verbose || !negated;
          } else if (f == ')' || f == ':') {
            if (verbose) return std::nullopt;
            break;
          } else if (f != 'R' && f != 'U' && f != 'i' && f != 'm' && f != 's' && f != 'u') {
            break;
          }
        }
      }
      out += '(';
      ++i;
      continue;
    }
    if (c == '+') {
      if (after_quantifier) return std::nullopt;  // possessive
      out += '+';
      after_quantifier = true;
      ++i;
      continue;
    }
    if (c == '[') {
      const std::size_t end = skip_class(p, i);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(p.substr(i, end - i));
      after_quantifier = false;
      i = end;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      const char e = p[i + 1];
      if (is_digit(e) || e == 'G' || e == 'K' || e == 'g' || e == 'k') return std::nullopt;
      const std::size_t len = 1 + char_len(p, i + 1);
      out.append(p.substr(i, len));
      after_quantifier = false;
      i += len;
      continue;
    }
    if (c == '{') {
      std::size_t j = i + 1;
      while (j < p.size() && is_digit(p[j])) ++j;
      bool counted = j > i + 1;
      if (counted && j < p.size() && p[j] == ',') {
        ++j;
        while (j < p.size() && is_digit(p[j])) ++j;
      }
      counted = counted && j < p.size() && p[j] == '}';
      if (counted) {
        out.append(p.substr(i, j + 1 - i));
        after_quantifier = true;
        i = j + 1;
      } else {
        out += '{';
        after_quantifier = false;
        ++i;
      }
      continue;
    }
    const std::size_t len = char_len(p, i);
    out.append(p.substr(i, len));
    after_quantifier = c == '*' || c == '?';
    i += len;
  }
  return out;
}

QueryPlan build_relaxed_multi_pattern_plan(const std::vector<std::string>& patterns,
                                           bool case_insensitive) {
  if (patterns.empty()) return QueryPlan::MatchAll{};
  QueryPlan::Or any;
  for (const std::string& pattern : patterns) {
    const std::optional<std::string> relaxed = relax_for_indexing(pattern);
    if (!relaxed) return QueryPlan::MatchAll{};
    auto plan = build_query_plan(*relaxed, case_insensitive);
    if (!plan || plan->is_match_all()) return QueryPlan::MatchAll{};
    any.children.push_back(std::move(*plan));
  }
  if (any.children.size() == 1) return std::move(any.children.front());
  return any;
}

void sort_dedup_postings_by_file_id(std::vector<PostingEntry>& postings) {
  const auto by_id = [](const PostingEntry& a, const PostingEntry& b) {
    return a.file_id < b.file_id;
  };
  const auto not_ascending = [](const PostingEntry& a, const PostingEntry& b) {
    return a.file_id >= b.file_id;
  };
  if (std::adjacent_find(postings.begin(), postings.end(), not_ascending) == postings.end()) {
    return;
  }
  std::stable_sort(postings.begin(), postings.end(), by_id);
  const auto same_id = [](const PostingEntry& a, const PostingEntry& b) {
    return a.file_id == b.file_id;
  };
  postings.erase(std::unique(postings.begin(), postings.end(), same_id), postings.end());
}

std::vector<std::uint32_t> union_sorted(std::span<const std::uint32_t> a,
                                        std::span<const std::uint32_t> b) {
  // Branch-free merge: the two lists interleave unpredictably, so comparisons that steer
  // both cursors arithmetically beat a mispredicted branch per element.
  std::vector<std::uint32_t> out(a.size() + b.size());
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t k = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint32_t x = a[i];
    const std::uint32_t y = b[j];
    out[k++] = x < y ? x : y;
    i += x <= y ? 1 : 0;
    j += y <= x ? 1 : 0;
  }
  std::copy(a.begin() + static_cast<std::ptrdiff_t>(i), a.end(),
            out.begin() + static_cast<std::ptrdiff_t>(k));
  k += a.size() - i;
  std::copy(b.begin() + static_cast<std::ptrdiff_t>(j), b.end(),
            out.begin() + static_cast<std::ptrdiff_t>(k));
  k += b.size() - j;
  out.resize(k);
  return out;
}

std::vector<std::uint32_t> union_many_sorted(std::vector<std::vector<std::uint32_t>> lists) {
  std::erase_if(lists, [](const std::vector<std::uint32_t>& l) { return l.empty(); });
  if (lists.empty()) return {};
  if (lists.size() == 1) return std::move(lists.front());
  std::vector<std::uint32_t> acc = std::move(lists.front());
  std::size_t next = 1;
  bool disjoint = false;
  while (next < lists.size()) {
    const std::size_t before = acc.size();
    acc = union_sorted(acc, lists[next]);
    const std::size_t added = lists[next].size();
    ++next;
    if (acc.size() - before > added / 2) {
      disjoint = true;
      break;
    }
  }
  if (!disjoint || next == lists.size()) return acc;
  // Mostly disjoint lists: merge in balanced passes so no element is copied more than
  // log2(lists) times.
  std::vector<std::vector<std::uint32_t>> round;
  round.reserve(lists.size() - next + 1);
  round.push_back(std::move(acc));
  for (; next < lists.size(); ++next) round.push_back(std::move(lists[next]));
  while (round.size() > 1) {
    std::vector<std::vector<std::uint32_t>> merged;
    merged.reserve((round.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < round.size(); i += 2) {
      merged.push_back(union_sorted(round[i], round[i + 1]));
    }
    if (round.size() % 2 == 1) merged.push_back(std::move(round.back()));
    round = std::move(merged);
  }
  return std::move(round.front());
}

namespace {

// First index at or after `from` whose file id is not below `id`: doubling steps from
// `from`, then a binary search inside the last step. Costs O(log distance), so a short
// candidate list walks a long posting list without touching most of it.
std::size_t gallop(const std::vector<PostingEntry>& list, std::size_t from, std::uint32_t id) {
  if (from >= list.size() || list[from].file_id >= id) return from;
  std::size_t low = from;  // list[low] < id
  std::size_t step = 1;
  std::size_t high = from + 1;
  while (high < list.size() && list[high].file_id < id) {
    low = high;
    step *= 2;
    high = low + step;
  }
  high = std::min(high, list.size());
  const auto it =
      std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(low + 1),
                       list.begin() + static_cast<std::ptrdiff_t>(high), id,
                       [](const PostingEntry& e, std::uint32_t v) { return e.file_id < v; });
  return static_cast<std::size_t>(it - list.begin());
}

std::vector<std::uint32_t> execute_and(const QueryPlan::And& conjunction,
                                       const PostingSource& source) {
  if (conjunction.terms.empty()) return {};
  struct Fetched {
    const TrigramQuery* term;
    std::vector<PostingEntry> postings;
  };
  std::vector<Fetched> lists;
  lists.reserve(conjunction.terms.size());
  for (const TrigramQuery& term : conjunction.terms) lists.push_back({&term, source(term.trigram)});
  std::stable_sort(lists.begin(), lists.end(), [](const Fetched& a, const Fetched& b) {
    return a.postings.size() < b.postings.size();
  });

  std::vector<PostingEntry> candidates = std::move(lists.front().postings);
  sort_dedup_postings_by_file_id(candidates);
  if (const auto next = lists.front().term->next_byte) {
    const std::uint8_t bit = follow_bit(*next);
    std::erase_if(candidates, [bit](const PostingEntry& e) {
      return !follow_admits(e.masks.follow_mask, bit);
    });
  }
  for (std::size_t k = 1; k < lists.size() && !candidates.empty(); ++k) {
    std::vector<PostingEntry>& postings = lists[k].postings;
    sort_dedup_postings_by_file_id(postings);
    const std::optional<std::uint8_t> next = lists[k].term->next_byte;
    const std::uint8_t bit = next ? follow_bit(*next) : std::uint8_t{0};
    std::size_t kept = 0;
    std::size_t at = 0;
    for (std::size_t r = 0; r < candidates.size(); ++r) {
      const std::uint32_t id = candidates[r].file_id;
      at = gallop(postings, at, id);
      if (at == postings.size()) break;
      const PostingEntry& hit = postings[at];
      if (hit.file_id != id) continue;
      if (next && !follow_admits(hit.masks.follow_mask, bit)) continue;
      candidates[kept++] = hit;
    }
    candidates.resize(kept);
  }
  std::vector<std::uint32_t> ids;
  ids.reserve(candidates.size());
  for (const PostingEntry& e : candidates) ids.push_back(e.file_id);
  return ids;
}

// gallop over a view read in place.
std::size_t gallop_view(const PostingView& view, std::size_t from, std::uint32_t id) {
  const std::size_t count = view.size();
  if (from >= count || view.file_id(from) >= id) return from;
  std::size_t low = from;  // view.file_id(low) < id
  std::size_t step = 1;
  std::size_t high = from + 1;
  while (high < count && view.file_id(high) < id) {
    low = high;
    step *= 2;
    high = low + step;
  }
  high = std::min(high, count);
  // The first index in (low, high] whose id is not below `id`.
  std::size_t first = low + 1;
  std::size_t length = high - first;
  while (length > 0) {
    const std::size_t half = length / 2;
    if (view.file_id(first + half) < id) {
      first += half + 1;
      length -= half + 1;
    } else {
      length = half;
    }
  }
  return first;
}

struct ViewTerm {
  const TrigramQuery* term;
  PostingView view;
};

// The ids in every list of a conjunction (each list strictly ascending), with the follow
// byte of each term honoured. A candidate id is tried against the lists in turn, each
// galloping to it; the first list that lacks it names the next candidate (its next id) and
// moves to the front of the order, and the trial starts again. The lists start shortest
// first, and the ones that turn candidates away come to be asked first, so a query whose
// common trigrams meet in a few files skips most of every list, and a list that holds nearly
// every candidate is asked only about the ids all the others hold.
std::vector<std::uint32_t> intersect_views(std::vector<ViewTerm>& lists) {
  if (lists.empty()) return {};
  std::stable_sort(lists.begin(), lists.end(), [](const ViewTerm& a, const ViewTerm& b) {
    return a.view.size() < b.view.size();
  });
  const std::size_t m = lists.size();
  std::vector<std::uint8_t> bits(m, 0);
  for (std::size_t k = 0; k < m; ++k) {
    if (const auto next = lists[k].term->next_byte) bits[k] = follow_bit(*next);
  }
  constexpr std::uint32_t kLastId = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::size_t> order(m);
  for (std::size_t k = 0; k < m; ++k) order[k] = k;
  std::vector<std::size_t> at(m, 0);
  std::vector<std::uint32_t> found;
  std::uint32_t candidate = 0;
  std::size_t k = 0;  // the lists order[0 .. k) hold `candidate`
  for (;;) {
    const std::size_t list = order[k];
    const PostingView& view = lists[list].view;
    at[list] = gallop_view(view, at[list], candidate);
    if (at[list] == view.size()) break;
    const std::uint32_t id = view.file_id(at[list]);
    if (id != candidate) {
      candidate = id;
      if (k != 0) {
        // The list that turned the candidate away is asked first from now on.
        std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k),
                    order.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        k = 0;
      }
    }
    if (bits[list] != 0 && !follow_admits(view.follow_mask(at[list]), bits[list])) {
      // This list lacks `candidate` as the term needs it.
      if (candidate == kLastId) break;
      ++candidate;
      k = 0;
      continue;
    }
    if (++k < m) continue;
    found.push_back(candidate);
    if (candidate == kLastId) break;
    ++candidate;
    k = 0;
  }
  return found;
}

// The trigrams whose runs one execution has checked already: the conjunctions of an Or often
// share terms, and a run is checked in full once.
using CheckedRuns = std::vector<std::uint32_t>;

Result<std::vector<std::uint32_t>> execute_and_on_index(const QueryPlan::And& conjunction,
                                                        const IndexReader& index,
                                                        CheckedRuns& checked_runs) {
  if (conjunction.terms.empty()) return std::vector<std::uint32_t>();
  std::vector<ViewTerm> lists;
  lists.reserve(conjunction.terms.size());
  for (const TrigramQuery& term : conjunction.terms) {
    auto run = index.find_run(term.trigram);
    if (!run) return unexpected(run.error());
    const auto at = std::lower_bound(checked_runs.begin(), checked_runs.end(), term.trigram);
    if (at == checked_runs.end() || *at != term.trigram) {
      if (auto checked = index.check_run(term.trigram, *run); !checked) {
        return unexpected(checked.error());
      }
      checked_runs.insert(at, term.trigram);
    }
    lists.push_back({&term, PostingView{*run, {}}});
  }
  // Checked runs hold strictly ascending ids.
  return intersect_views(lists);
}

Result<std::vector<std::uint32_t>> execute_on_index(const QueryPlan& plan,
                                                    const IndexReader& index,
                                                    CheckedRuns& checked_runs) {
  if (const QueryPlan::And* a = plan.as_and()) {
    return execute_and_on_index(*a, index, checked_runs);
  }
  if (const QueryPlan::Or* o = plan.as_or()) {
    std::vector<std::vector<std::uint32_t>> results;
    results.reserve(o->children.size());
    for (const QueryPlan& child : o->children) {
      auto ids = execute_on_index(child, index, checked_runs);
      if (!ids) return ids;
      results.push_back(std::move(*ids));
    }
    return union_many_sorted(std::move(results));
  }
  return std::vector<std::uint32_t>();
}

}  // namespace

Result<std::vector<std::uint32_t>> execute_plan_on_index(const QueryPlan& plan,
                                                         const IndexReader& index) {
  CheckedRuns checked_runs;
  return execute_on_index(plan, index, checked_runs);
}

std::vector<std::uint32_t> execute_plan_on_views(const QueryPlan& plan,
                                                 const PostingViewSource& source) {
  if (const QueryPlan::And* a = plan.as_and()) {
    std::vector<ViewTerm> lists;
    lists.reserve(a->terms.size());
    for (const TrigramQuery& term : a->terms) lists.push_back({&term, source(term.trigram)});
    return intersect_views(lists);
  }
  if (const QueryPlan::Or* o = plan.as_or()) {
    std::vector<std::vector<std::uint32_t>> results;
    results.reserve(o->children.size());
    for (const QueryPlan& child : o->children) {
      results.push_back(execute_plan_on_views(child, source));
    }
    return union_many_sorted(std::move(results));
  }
  return {};
}

std::vector<std::uint32_t> execute_plan_with_masks(const QueryPlan& plan,
                                                   const PostingSource& source) {
  if (const QueryPlan::And* a = plan.as_and()) return execute_and(*a, source);
  if (const QueryPlan::Or* o = plan.as_or()) {
    std::vector<std::vector<std::uint32_t>> results;
    results.reserve(o->children.size());
    for (const QueryPlan& child : o->children) {
      results.push_back(execute_plan_with_masks(child, source));
    }
    return union_many_sorted(std::move(results));
  }
  return {};
}

}  // namespace zorvid_core
