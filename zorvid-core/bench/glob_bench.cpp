// glob_bench: a file-type-sized GlobSet (literal names, "*.ext", classes, prefixes and
// suffixes) asked about file names, as the type filter does for every candidate file.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "discovery/glob.h"

namespace {

using zorvid_core::Glob;
using zorvid_core::GlobSet;

// The 40 patterns written out and 520 generated ones make 560. Of the generated ones just "*.x17"
// can match a name used below, so the rest measure the cost of globs that miss.
std::vector<std::string> type_globs() {
  std::vector<std::string> globs = {"*.[chH]",        "*.[chH].in",
                                    "*.cats",         "*.[ChH]",
                                    "*.cc",           "*.[ch]pp",
                                    "*.[ch]xx",       "*.hh",
                                    "*.inl",          "*.cmake",
                                    "CMakeLists.txt", "[Gg][Nn][Uu]makefile",
                                    "[Mm]akefile",    "Makefile.*",
                                    "*.mk",           "*.mak",
                                    "*.[0-9lnpx]",    "*.[0-9][cEFMmpSx]",
                                    "README*",        "*README",
                                    "*Dockerfile*",   "*.py",
                                    "*.pyi",          "*.markdown",
                                    "*.md",           "config.ru",
                                    "Gemfile",        ".irbrc",
                                    "Rakefile",       "*.gemspec",
                                    "*.rb",           ".bashrc",
                                    "*.bashrc",       "*.sh",
                                    "*.zsh",          "*.min.html",
                                    "*.min.css",      "*.min.js",
                                    "*.lock",         "package-lock.json"};
  // The remaining built-in types are mostly one or two extensions each.
  for (int i = 0; i < 520; ++i) globs.push_back("*.x" + std::to_string(i));
  return globs;
}

void BM_GlobSetFileNames(benchmark::State& state) {
  std::vector<Glob> compiled;
  // The compile result is dereferenced unchecked, so each pattern in type_globs has to be valid.
  for (const std::string& g : type_globs()) compiled.push_back(*Glob::compile(g));
  const GlobSet set(std::move(compiled));
  // Seven stems and twelve extensions give 84 different names. "Makefile" alone matches a class
  // pattern, "README.rs" a prefix and "lib.min.js" a suffix, while "main.rs" matches nothing.
  const char* const stems[] = {"main", "lib", "Makefile", "README", "index", "util", "test"};
  const char* const exts[] = {".c",   ".rs", ".py",     ".md", ".js",  ".x17",
                              ".txt", "",    ".min.js", ".1",  ".cpp", ".json"};
  std::mt19937 rng(3);
  std::vector<std::string> names;
  // A million draws from the 84 names arrive in random order, so a run is not a short repeating
  // pattern.
  for (int i = 0; i < 1'000'000; ++i) {
    names.push_back(std::string(stems[rng() % std::size(stems)]) + exts[rng() % std::size(exts)]);
  }
  std::size_t matched = 0;
  for (const auto& n : names) matched += set.is_match(n);
  // Hits and misses must both occur, or the loop would measure just one of the two paths.
  if (matched == 0 || matched == names.size()) state.SkipWithError("degenerate answer");
  for (auto _ : state) {
    std::size_t m = 0;
    for (const auto& n : names) m += set.is_match(n);
    // Using the sum keeps the is_match calls from being optimised away.
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
  // Reports the size of the set, which should read 560; a change to the pattern list shows up here
  // beside the timing.
  state.counters["globs"] = static_cast<double>(set.size());
}
BENCHMARK(BM_GlobSetFileNames)->Unit(benchmark::kMillisecond);

}  // namespace
