// gitignore_bench: matching root-relative paths against a 200-rule ignore set, the walker's
// and the index server's per-entry question, and the whole decision of an IgnoreMatcher built
// from a tree's ignore files, the server's question for each path its watcher reports. Reports
// paths per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "discovery/gitignore.h"
#include "discovery/gitignore_rules.h"

namespace {

using zorvid_core::Gitignore;
using zorvid_core::GitignoreBuilder;

// Rules, paths and the on-disk tree draw from the same names, which is what makes some of the
// paths hit a rule.
const char* const kNames[] = {"src",  "lib",   "build", "target", "node_modules", "docs",
                              "test", "cache", "gen",   "vendor", "include",      "tools",
                              "core", "ui",    "api",   "util",   "internal",     "out"};
// The empty entry yields file names without an extension, and rules made of a bare number.
const char* const kExts[] = {".c",   ".h",  ".rs",  ".o",   ".log", ".py",  ".pyc",  ".js",
                             ".tmp", ".md", ".txt", ".swp", ".so",  ".cpp", ".json", ""};

// A realistic mix: extension and basename rules, anchored paths, directory-only rules,
// "**" forms, classes and negations; 200 rules in all.
Gitignore make_rules() {
  // The rules use seed 1 and the paths seed 2, so the two sequences are independent yet
  // repeatable.
  std::mt19937 rng(1);
  GitignoreBuilder b("/repo");
  const char* fixed[] = {"*.o",           "*.log",       "*.py[cod]",       "*~",
                         "node_modules/", "/target",     "build/",          "/docs/_build/",
                         "**/cache/",     "src/gen/*.c", "!src/gen/keep.c", "*.sw[op]",
                         ".DS_Store",     "/out/**",     "vendor/**/test/", "!important.log"};
  // The result is dropped here; a refused line shows up later, when BM_GitignoreMatched checks the
  // rule count.
  for (const char* line : fixed) (void)b.add_line("", line);
  // Taking the array by reference keeps its length, which std::size needs; passed by value it
  // would decay to a pointer.
  auto pick = [&](auto& arr) {
    return arr[std::uniform_int_distribution<std::size_t>(0, std::size(arr) - 1)(rng)];
  };
  // The 16 fixed rules leave 184 to generate. The six shapes take turns, and the index in each
  // keeps them distinct.
  for (int i = 0; i < 200 - static_cast<int>(std::size(fixed)); ++i) {
    std::string line;
    switch (i % 6) {
      case 0:
        // An extension such as ".rs" gives "*.rs6", while the empty one gives "*6", which matches
        // any name ending in 6.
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
        // For index 4 this is "file4[0-9].dat", a class that covers file40.dat to file49.dat.
        line = std::string("file") + std::to_string(i) + "[0-9].dat";
        break;
      default:
        // In gitignore rules the last matching line wins, so a negation placed here can undo an
        // earlier rule.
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
    // One to six directories precede the file name, so matching meets both shallow and deep paths.
    const int depth = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int d = 0; d < depth; ++d) p += std::string(pick(kNames)) + "/";
    // File numbers wrap after 1000, so names recur in different directories.
    p += "file" + std::to_string(i % 1000) + pick(kExts);
    paths.push_back(std::move(p));
  }
  return paths;
}

void BM_GitignoreMatched(benchmark::State& state) {
  const Gitignore rules = make_rules();
  const std::vector<std::string> paths = make_paths(1'000'000);
  // make_rules ignores the result of each add_line, so a refused rule would otherwise just make
  // the set smaller and the timing better.
  if (rules.num_rules() != 200) state.SkipWithError("expected 200 rules");
  std::size_t ignored = 0;
  for (const auto& p : paths) ignored += rules.matched(p, false).is_ignore();
  // If no path or each path were ignored, the loop would time one outcome alone and the figure
  // would mislead.
  if (ignored == 0 || ignored == paths.size()) state.SkipWithError("degenerate answer");
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& p : paths) n += rules.matched(p, false).is_ignore();
    // The count is consumed so that the compiler cannot drop the matching.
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
  // A rule like "build/" names a directory, so "build/file3.c" is ignored through its parent and
  // not by its own name; this variant pays for looking at the parents too.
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

namespace fs = std::filesystem;

// A tree of ignore files on disk, removed with the object: `repos` repositories (the root
// itself when 1, else that many clones in a folder that is no repository), each with a
// .gitignore in its root and in 40 of its directories, 5 rules apiece.
class IgnoreTree {
 public:
  explicit IgnoreTree(int repos) {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/zorvid-ignore-bench.XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (int r = 0; r < repos; ++r) {
      // With 1 the root is itself the repository; with 8 they are repo0 to repo7 below it.
      const fs::path repo = repos == 1 ? root_ : root_ / ("repo" + std::to_string(r));
      fs::create_directories(repo / ".git");
      repo_roots_.push_back(repo);
      write_rules(repo, 0);
      // Directory numbers are shifted by one because 0 belongs to the repository root. That makes
      // 41 ignore files and 205 rules per repository, 1640 rules for eight.
      for (std::size_t d = 0; d < kRuleDirs; ++d) write_rules(repo / rules_dir(d), d + 1);
    }
  }
  ~IgnoreTree() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error, which must not
    // leave a destructor.
    fs::remove_all(root_, ec);
  }
  // A copy would share the directory, and the first destructor to run would delete it under the
  // other object.
  IgnoreTree(const IgnoreTree&) = delete;
  IgnoreTree& operator=(const IgnoreTree&) = delete;

  std::optional<zorvid_core::IgnoreMatcher> matcher() const {
    return zorvid_core::matcher_from_ignore_paths_with_options_and_ignorecase(
        root_, gitignores_, {}, repo_roots_, false, nullptr);
  }
  // Root-relative paths below the directories that hold ignore files and elsewhere.
  std::vector<std::string> paths(std::size_t n) const {
    std::vector<std::string> out;
    for (std::string& p : make_paths(n)) {
      const std::size_t i = out.size();
      std::string prefix;
      if (repo_roots_.size() > 1) prefix = "repo" + std::to_string(i % repo_roots_.size()) + "/";
      // Even positions go below a directory with its own ignore file, odd ones elsewhere. With
      // eight repositories, position 42 gets the prefix "repo2/build/api2/".
      if (i % 2 == 0) prefix += rules_dir(i % kRuleDirs) + "/";
      out.push_back(prefix + p);
    }
    return out;
  }

 private:
  static constexpr std::size_t kRuleDirs = 40;
  // The constructor and paths() both use this, so their directories agree. The number at the end
  // is required: 2 and 20 pick the same two names and differ only as build/api2 and build/api20.
  static std::string rules_dir(std::size_t d) {
    return std::string(kNames[d % std::size(kNames)]) + "/" + kNames[(d * 7) % std::size(kNames)] +
           std::to_string(d);
  }
  void write_rules(const fs::path& dir, std::size_t n) {
    fs::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the rules are on disk before
    // the path is recorded. For n = 3 they are "*.o", "*.tmp3", "gen3/", "/out3" and "!keep3.c".
    std::ofstream(dir / ".gitignore")
        << "*.o\n*.tmp" << n << "\ngen" << n << "/\n/out" << n << "\n!keep" << n << ".c\n";
    gitignores_.push_back(dir / ".gitignore");
  }

  fs::path root_;
  // Filled by the constructor and passed to the matcher together: the ignore files in the order
  // written, each repository's root file first.
  std::vector<fs::path> gitignores_, repo_roots_;
};

// IgnoreMatcher::is_ignored over the paths of one repository (range 1: the kernel's layout,
// many nested .gitignore files) and of a folder of 8 clones.
void BM_IgnoreMatcherIsIgnored(benchmark::State& state) {
  const IgnoreTree tree(static_cast<int>(state.range(0)));
  const auto matcher = tree.matcher();
  const std::vector<std::string> paths = tree.paths(200'000);
  // The matcher is optional and is dereferenced below, so an empty one must end the benchmark
  // here.
  if (!matcher) {
    state.SkipWithError("no matcher");
    return;
  }
  std::size_t ignored = 0;
  for (const auto& p : paths) ignored += matcher->is_ignored(p, false);
  if (ignored == 0 || ignored == paths.size()) state.SkipWithError("degenerate answer");
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& p : paths) n += matcher->is_ignored(p, false);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
  state.counters["ignored"] = static_cast<double>(ignored);
}
BENCHMARK(BM_IgnoreMatcherIsIgnored)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
