// query_bench.cpp: plan execution over posting lists shaped like a real index (one common
// trigram in 50,000 files, a rarer one in 500, a rare one in 5), the same execution with a
// linear merge in place of galloping as a baseline, the union of many alternatives, and the
// parse-and-plan time of typical patterns. With ZORVID_BENCH_INDEX naming an index directory
// (a build of the kernel tree, as bench/search_server.sh makes), also the lookups of selective
// queries as the index server runs them (HybridIndex, runs read in place), first and
// repeated, against the decoded lists the server used before.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/hybrid.h"
#include "index/query.h"
#include "index/regex_syntax.h"

namespace {

using zorvid_core::PostingEntry;
using zorvid_core::PostingSource;
using zorvid_core::QueryPlan;
using zorvid_core::TrigramQuery;

constexpr std::uint32_t kFiles = 200'000;

std::vector<PostingEntry> random_postings(std::size_t count, std::mt19937& rng) {
  std::set<std::uint32_t> ids;
  while (ids.size() < count) ids.insert(static_cast<std::uint32_t>(rng() % kFiles));
  std::vector<PostingEntry> list;
  list.reserve(count);
  for (const std::uint32_t id : ids) {
    list.push_back(PostingEntry{id, {0xFF, static_cast<std::uint8_t>(rng() | 0x40)}});
  }
  return list;
}

// Three ascending lists as index.bin delivers them; the 5 rare files are also in the other
// two lists, so every step of the intersection keeps them.
struct IndexShape {
  std::vector<PostingEntry> common;  // 50,000 files
  std::vector<PostingEntry> middle;  // 500 files
  std::vector<PostingEntry> rare;    // 5 files
  IndexShape() {
    std::mt19937 rng(1);
    common = random_postings(50'000, rng);
    middle = random_postings(500, rng);
    rare = random_postings(5, rng);
    const auto add = [](std::vector<PostingEntry>& list, const PostingEntry& e) {
      const auto at = std::lower_bound(
          list.begin(), list.end(), e,
          [](const PostingEntry& a, const PostingEntry& b) { return a.file_id < b.file_id; });
      if (at == list.end() || at->file_id != e.file_id) list.insert(at, e);
    };
    for (const PostingEntry& e : rare) {
      add(common, e);
      add(middle, e);
    }
  }
  PostingSource source() const {
    return [this](std::uint32_t trigram) {
      switch (trigram) {
        case 1:
          return common;
        case 2:
          return middle;
        case 3:
          return rare;
        default:
          return std::vector<PostingEntry>{};
      }
    };
  }
};

// 'a' has follow bit 0x40, which every generated posting carries.
const QueryPlan kThreeTerms =
    QueryPlan::And{{TrigramQuery{1, 'a'}, TrigramQuery{2, std::nullopt}, TrigramQuery{3, 'a'}}};

void BM_ExecuteAnd(benchmark::State& state) {
  const IndexShape shape;
  const PostingSource source = shape.source();
  if (zorvid_core::execute_plan_with_masks(kThreeTerms, source).size() != 5) {
    state.SkipWithError("expected the 5 rare files");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorvid_core::execute_plan_with_masks(kThreeTerms, source));
  }
}
BENCHMARK(BM_ExecuteAnd);

// The same conjunction with a linear merge for each step: the baseline that galloping beats.
std::vector<std::uint32_t> execute_linear(const QueryPlan::And& conjunction,
                                          const PostingSource& source) {
  std::vector<std::pair<const TrigramQuery*, std::vector<PostingEntry>>> lists;
  for (const TrigramQuery& term : conjunction.terms)
    lists.emplace_back(&term, source(term.trigram));
  std::stable_sort(lists.begin(), lists.end(),
                   [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  const auto bit = [](std::uint8_t c) {
    return static_cast<std::uint8_t>(1u << (((c * 0x9Eu) & 0xFFu) >> 5));
  };
  std::vector<PostingEntry> candidates = lists.front().second;
  zorvid_core::sort_dedup_postings_by_file_id(candidates);
  if (const auto next = lists.front().first->next_byte) {
    std::erase_if(candidates,
                  [&](const PostingEntry& e) { return (e.masks.follow_mask & bit(*next)) == 0; });
  }
  for (std::size_t k = 1; k < lists.size() && !candidates.empty(); ++k) {
    auto& list = lists[k].second;
    zorvid_core::sort_dedup_postings_by_file_id(list);
    std::vector<PostingEntry> kept;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < candidates.size() && j < list.size()) {
      if (candidates[i].file_id < list[j].file_id) {
        ++i;
      } else if (list[j].file_id < candidates[i].file_id) {
        ++j;
      } else {
        const auto next = lists[k].first->next_byte;
        if (!next || (list[j].masks.follow_mask & bit(*next)) != 0) kept.push_back(list[j]);
        ++i;
        ++j;
      }
    }
    candidates = std::move(kept);
  }
  std::vector<std::uint32_t> ids;
  for (const PostingEntry& e : candidates) ids.push_back(e.file_id);
  return ids;
}

void BM_ExecuteAndLinearBaseline(benchmark::State& state) {
  const IndexShape shape;
  const PostingSource source = shape.source();
  const auto& conjunction = *kThreeTerms.as_and();
  if (execute_linear(conjunction, source) !=
      zorvid_core::execute_plan_with_masks(kThreeTerms, source)) {
    state.SkipWithError("baseline disagrees");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(execute_linear(conjunction, source));
}
BENCHMARK(BM_ExecuteAndLinearBaseline);

// What the posting source itself costs per query (copying the three lists out): the floor
// under both executions above.
void BM_FetchOnly(benchmark::State& state) {
  const IndexShape shape;
  const PostingSource source = shape.source();
  for (auto _ : state) {
    for (std::uint32_t t = 1; t <= 3; ++t) benchmark::DoNotOptimize(source(t));
  }
}
BENCHMARK(BM_FetchOnly);

// An alternation of many branches over mostly disjoint files: the union switches to
// pairwise merging. Argument: number of branches.
void BM_UnionManyDisjoint(benchmark::State& state) {
  std::mt19937 rng(2);
  std::vector<std::vector<std::uint32_t>> lists(static_cast<std::size_t>(state.range(0)));
  std::size_t total = 0;
  for (auto& list : lists) {
    std::set<std::uint32_t> ids;
    while (ids.size() < 1000) ids.insert(static_cast<std::uint32_t>(rng() % (100 * kFiles)));
    list.assign(ids.begin(), ids.end());
    total += list.size();
  }
  if (zorvid_core::union_many_sorted(lists).size() > total) state.SkipWithError("bad union");
  for (auto _ : state) benchmark::DoNotOptimize(zorvid_core::union_many_sorted(lists));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total));
}
// The index of ZORVID_BENCH_INDEX, opened once; none without the variable.
const zorvid_core::HybridIndex* bench_index() {
  static const std::unique_ptr<zorvid_core::HybridIndex> index =
      []() -> std::unique_ptr<zorvid_core::HybridIndex> {
    const char* dir = std::getenv("ZORVID_BENCH_INDEX");
    if (dir == nullptr || *dir == '\0') return nullptr;
    auto opened = zorvid_core::HybridIndex::open(dir, dir);
    if (!opened) return nullptr;
    return std::make_unique<zorvid_core::HybridIndex>(std::move(*opened));
  }();
  return index.get();
}

// Rare literals of the kernel tree made of common trigrams.
const char* const kKernelLiterals[] = {"sysctl_sched_latency", "spin_lock_irqsave_nested_timeout",
                                       "PM_SUSPEND_PREPARE", "kvm_vcpu_halt"};

void BM_ServerQueryOnIndex(benchmark::State& state) {
  const zorvid_core::HybridIndex* index = bench_index();
  if (index == nullptr) {
    state.SkipWithError("ZORVID_BENCH_INDEX names no index");
    return;
  }
  const QueryPlan plan =
      zorvid_core::build_literal_plan(kKernelLiterals[state.range(0)], false);
  std::size_t candidates = 0;
  for (auto _ : state) {
    candidates = index->execute_query_with_masks(plan).ids.size();
    benchmark::DoNotOptimize(candidates);
  }
  state.SetLabel(std::string(kKernelLiterals[state.range(0)]) + ": " +
                 std::to_string(candidates) + " candidates");
}
BENCHMARK(BM_ServerQueryOnIndex)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The same plans over lists decoded whole, as the server ran them before.
void BM_ServerQueryDecodedLists(benchmark::State& state) {
  const zorvid_core::HybridIndex* index = bench_index();
  if (index == nullptr) {
    state.SkipWithError("ZORVID_BENCH_INDEX names no index");
    return;
  }
  const QueryPlan plan =
      zorvid_core::build_literal_plan(kKernelLiterals[state.range(0)], false);
  const auto reader = index->reader();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorvid_core::execute_plan_with_masks(
        plan, [&](std::uint32_t t) { return reader->lookup_trigram_with_masks(t); }));
  }
}
BENCHMARK(BM_ServerQueryDecodedLists)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_UnionManyDisjoint)->Arg(8)->Arg(64)->Arg(512);

const std::vector<std::string> kPatterns = {
    "needle_0042",
    "fn_[a-z]+_[0-9]+",
    "error|warning|fatal",
    "(?i)hello world",
    "\\bstd::vector<.*>",
    "[A-Z][a-z]+Exception",
    "(foo|bar)baz(qux)?\\d{2,4}",
    "the quick brown fox jumps over the lazy dog and keeps running far away",
};

// Argument: index into kPatterns. Parsing and planning together, as a search does once.
void BM_BuildQueryPlan(benchmark::State& state) {
  const std::string& pattern = kPatterns[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(pattern);
  if (!zorvid_core::build_query_plan(pattern, false)) {
    state.SkipWithError("pattern does not parse");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(zorvid_core::build_query_plan(pattern, false));
}
BENCHMARK(BM_BuildQueryPlan)->DenseRange(0, 7);

void BM_BuildQueryPlanCaseInsensitive(benchmark::State& state) {
  const std::string& pattern = kPatterns[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(pattern);
  for (auto _ : state) benchmark::DoNotOptimize(zorvid_core::build_query_plan(pattern, true));
}
BENCHMARK(BM_BuildQueryPlanCaseInsensitive)->Arg(0)->Arg(7);

// Parser throughput on a long pattern: 1,000 alternatives of words with classes.
void BM_ParseLongAlternation(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) pattern += '|';
    pattern += "word" + std::to_string(i) + "_[a-z]+\\d?";
  }
  if (!zorvid_core::regex_syntax::parse(pattern)) {
    state.SkipWithError("pattern does not parse");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(zorvid_core::regex_syntax::parse(pattern));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pattern.size()));
}
BENCHMARK(BM_ParseLongAlternation);

}  // namespace
