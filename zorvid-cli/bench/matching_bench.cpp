// matching_bench: throughput of the matcher and the file search on ~100 MB of real source
// text (files under /usr/include and /usr/share/doc, alternating in sorted order, repeated
// until the size is reached), next to the plain linear-time engine on the same text in the same
// run. Each pattern is timed three ways: SearchMatcher::find_spans over the whole buffer,
// FileMatches::find in line mode (what a search does per file), and the engine's own
// find-all loop. Counts are checked against each other once before timing.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "matching/file_matches.h"
#include "matching/matching.h"

namespace {

namespace fs = std::filesystem;
using zorvid::matching::FileMatches;
using zorvid::matching::MatcherOptions;
using zorvid::matching::MatchOptions;
using zorvid::matching::SearchMatcher;

constexpr std::size_t kCorpusSize = 100u << 20;

const std::string& corpus() {
  static const std::string text = [] {
    // Headers and documentation alternate, so both kinds of text are in the first 100 MB.
    std::vector<fs::path> lists[2];
    const char* roots[2] = {"/usr/include", "/usr/share/doc"};
    for (int r = 0; r < 2; ++r) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(roots[r], ec), end; !ec && it != end;
           it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().extension() != ".gz") {
          lists[r].push_back(it->path());
        }
      }
      std::sort(lists[r].begin(), lists[r].end());
    }
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < std::max(lists[0].size(), lists[1].size()); ++i) {
      for (const auto& list : lists) {
        if (i < list.size()) files.push_back(list[i]);
      }
    }
    std::string out;
    out.reserve(kCorpusSize + (1u << 20));
    while (out.size() < kCorpusSize && !files.empty()) {
      for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (body.find('\0') != std::string::npos) continue;  // binary
        out += body;
        if (out.size() >= kCorpusSize) break;
      }
    }
    return out;
  }();
  return text;
}

struct Pattern {
  const char* name;
  const char* pattern;
  bool case_insensitive;
};

const Pattern kPatterns[] = {
    {"rare_literal", "pthread_mutex_consistent", false},
    {"ci_literal", "exit_success", true},
    {"five_identifiers", "pthread_mutex_lock|memcpy|strtoul|malloc_usable_size|sigaction", false},
    {"class_heavy", "[A-Z][a-z]+[A-Z][a-z]+[0-9]", false},
    {"unicode_word", "\\w+_\\d+", false},
};

SearchMatcher matcher_for(const Pattern& p) {
  MatcherOptions o;
  o.case_insensitive = p.case_insensitive;
  auto m = zorvid::matching::build_search_matcher({p.pattern}, o);
  if (!m) std::abort();
  return std::move(*m);
}

std::unique_ptr<RE2> engine_for(const Pattern& p) {
  RE2::Options o;
  o.set_case_sensitive(!p.case_insensitive);
  o.set_max_mem(int64_t{1100} << 20);
  o.set_log_errors(false);
  return std::make_unique<RE2>(p.pattern, o);
}

std::size_t engine_count(const RE2& re, std::string_view text) {
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  std::size_t n = 0;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    ++n;
    const auto end = static_cast<std::size_t>(m.data() - text.data()) + m.size();
    pos = m.empty() ? end + 1 : end;
  }
  return n;
}

void BM_FindSpans(benchmark::State& state, const Pattern& p) {
  const std::string& text = corpus();
  const SearchMatcher m = matcher_for(p);
  const auto re = engine_for(p);
  const auto spans = m.find_spans(text);
  if (!spans) {
    state.SkipWithError("matcher failed");
    return;
  }
  // The ASCII engine's \w differs from the Unicode one; only exact patterns must agree.
  if (std::string_view(p.name) != "unicode_word" && spans->size() != engine_count(*re, text)) {
    state.SkipWithError("matcher and engine disagree");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(m.find_spans(text));
  state.counters["matches"] = static_cast<double>(spans->size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_FileMatches(benchmark::State& state, const Pattern& p) {
  const std::string& text = corpus();
  const SearchMatcher m = matcher_for(p);
  MatchOptions o;
  auto fm = FileMatches::find(text, m, o);
  if (!fm) {
    state.SkipWithError("search failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(FileMatches::find(text, m, o));
  state.counters["lines"] = static_cast<double>(fm->matched_lines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_Engine(benchmark::State& state, const Pattern& p) {
  const std::string& text = corpus();
  const auto re = engine_for(p);
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = engine_count(*re, text));
  state.counters["matches"] = static_cast<double>(n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

int register_all() {
  for (const Pattern& p : kPatterns) {
    benchmark::RegisterBenchmark((std::string("FindSpans/") + p.name).c_str(), BM_FindSpans, p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("FileMatches/") + p.name).c_str(), BM_FileMatches, p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("PlainEngine/") + p.name).c_str(), BM_Engine, p)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}

const int kRegistered = register_all();

}  // namespace
