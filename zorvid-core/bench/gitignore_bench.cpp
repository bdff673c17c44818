// gitignore_bench: matching root-relative paths against a 200-rule ignore set, the walker's
// and the index server's per-entry question. Reports paths per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "discovery/gitignore_rules.h"

namespace {

using zorvid_core::Gitignore;
using zorvid_core::GitignoreBuilder;

const char* const kNames[] = {"src",  "lib",   "build", "target", "node_modules", "docs",
                              "test", "cache", "gen",   "vendor", "include",      "tools",
                              "core", "ui",    "api",   "util",   "internal",     "out"};
const char* const kExts[] = {".c",   ".h",  ".rs",  ".o",   ".log", ".py",  ".pyc",  ".js",
                             ".tmp", ".md", ".txt", ".swp", ".so",  ".cpp", ".json", ""};

// A realistic mix: extension and basename rules, anchored paths, directory-only rules,
// "**" forms, classes and negations; 200 rules in all.
Gitignore make_rules() {
  std::mt19937 rng(1);
  GitignoreBuilder b("/repo");
  const char* fixed[] = {"*.o",           "*.log",       "*.py[cod]",       "*~",
                         "node_modules/", "/target",     "build/",          "/docs/_build/",
                         "**/cache/",     "src/gen/*.c", "!src/gen/keep.c", "*.sw[op]",
                         ".DS_Store",     "/out/**",     "vendor/**/test/", "!important.log"};
  for (const char* line : fixed) (void)b.add_line("", line);
  auto pick = [&](auto& arr) {
    return arr[std::uniform_int_distribution<std::size_t>(0, std::size(arr) - 1)(rng)];
  };
  for (int i = 0; i < 200 - static_cast<int>(std::size(fixed)); ++i) {
    std::string line;
    switch (i % 6) {
      case 0:
        line = std::string("*") + pick(kExts) + std::to_string(i);
        break;
      case 1:
        line = std::string(pick(kNames)) + std::to_string(i) + "/";
        break;
      case 2:
        line = std::string("/") + pick(kNames) + "/" + pick(kNames) + std::to_string(i);
        break;
      case 3:
        line = std::string("**/") + pick(kNames) + std::to_string(i) + "/*.tmp";
        break;
      case 4:
        line = std::string("file") + std::to_string(i) + "[0-9].dat";
        break;
      default:
        line = std::string("!") + pick(kNames) + std::to_string(i) + pick(kExts);
        break;
    }
    (void)b.add_line("", line);
  }
  return b.build();
}

std::vector<std::string> make_paths(std::size_t n) {
  std::mt19937 rng(2);
  auto pick = [&](auto& arr) {
    return arr[std::uniform_int_distribution<std::size_t>(0, std::size(arr) - 1)(rng)];
  };
  std::vector<std::string> paths;
  paths.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string p;
    const int depth = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int d = 0; d < depth; ++d) p += std::string(pick(kNames)) + "/";
    p += "file" + std::to_string(i % 1000) + pick(kExts);
    paths.push_back(std::move(p));
  }
  return paths;
}

void BM_GitignoreMatched(benchmark::State& state) {
  const Gitignore rules = make_rules();
  const std::vector<std::string> paths = make_paths(1'000'000);
  if (rules.num_rules() != 200) state.SkipWithError("expected 200 rules");
  std::size_t ignored = 0;
  for (const auto& p : paths) ignored += rules.matched(p, false).is_ignore();
  if (ignored == 0 || ignored == paths.size()) state.SkipWithError("degenerate answer");
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& p : paths) n += rules.matched(p, false).is_ignore();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
  state.counters["ignored"] = static_cast<double>(ignored);
}
BENCHMARK(BM_GitignoreMatched)->Unit(benchmark::kMillisecond);

void BM_GitignoreMatchedOrParents(benchmark::State& state) {
  const Gitignore rules = make_rules();
  const std::vector<std::string> paths = make_paths(1'000'000);
  std::size_t ignored = 0;
  for (const auto& p : paths) ignored += rules.matched_path_or_any_parents(p, false).is_ignore();
  if (ignored == 0 || ignored == paths.size()) state.SkipWithError("degenerate answer");
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& p : paths) n += rules.matched_path_or_any_parents(p, false).is_ignore();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
  state.counters["ignored"] = static_cast<double>(ignored);
}
BENCHMARK(BM_GitignoreMatchedOrParents)->Unit(benchmark::kMillisecond);

}  // namespace
