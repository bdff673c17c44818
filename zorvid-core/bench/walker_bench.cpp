// walker_bench: walks a generated tree of about 50,000 files in 2,500 directories, with
// ".gitignore" files at several levels, at 1, 2, 4, 8 and 12 threads, in the count-files form
// (size limit, so one statx per file) and without a size limit (no per-file stat).
// items_per_second is files listed per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "discovery/walker.h"

namespace {

namespace fs = std::filesystem;

// The tree on disk lives as long as this object. The fixed seed gives the same layout each run,
// and the process id in the name keeps concurrent runs apart.
struct Tree {
  std::string root;
  std::size_t expected_files = 0;

  Tree() {
    root = (fs::temp_directory_path() / ("zorvid-walker-bench-" + std::to_string(::getpid())))
               .string();
    fs::remove_all(root);
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> files_per_dir(5, 35);
    std::uniform_int_distribution<int> ext(0, 9);
    static const char* kExt[] = {"rs", "c", "h", "txt", "md", "py", "png", "log", "js", "o"};
    fs::create_directories(root);
    std::ofstream(root + "/.gitignore") << "*.log\nbuild/\n";
    fs::create_directories(root + "/.git");
    for (int a = 0; a < 50; ++a) {
      for (int b = 0; b < 50; ++b) {
        // Every tenth directory (b = 9, 19, 29, 39, 49) goes under build/, as in /m3/build/d19,
        // where the root ignore pattern matches it.
        const std::string dir = root + "/m" + std::to_string(a) + (b % 10 == 9 ? "/build" : "") +
                                "/d" + std::to_string(b);
        fs::create_directories(dir);
        // No generated file is named keep.o, so the negated pattern adds matching work without
        // bringing a file back.
        if (b % 7 == 0) std::ofstream(dir + "/.gitignore") << "*.o\n!keep.o\n";
        const int n = files_per_dir(rng);
        for (int f = 0; f < n; ++f) {
          std::ofstream(dir + "/f" + std::to_string(f) + "." + kExt[ext(rng)]) << "x";
        }
      }
    }
    zorvid_core::WalkOptions o;
    o.threads = 1;
    // The reference is a walk, not the number of files written, because ignored files are left out
    // of it.
    expected_files = zorvid_core::walk_dir(root, o).files.size();
  }
  ~Tree() { fs::remove_all(root); }
};

// Built on first use, outside the timed loops, and removed at normal exit.
const Tree& tree() {
  static Tree t;
  return t;
}

void BM_WalkDir(benchmark::State& state, bool size_limit) {
  const Tree& t = tree();
  zorvid_core::WalkOptions o;
  o.threads = static_cast<std::size_t>(state.range(0));
  if (size_limit) o.max_filesize = 64 << 20;
  // Generated files hold one byte, so the 64 MiB limit drops none and both forms must match the
  // same count. This untimed walk also reads the tree once before timing starts.
  if (zorvid_core::walk_dir(t.root, o).files.size() != t.expected_files) {
    state.SkipWithError("parallel walk disagrees with the one-thread walk");
    return;
  }
  std::size_t files = 0;
  for (auto _ : state) {
    auto r = zorvid_core::walk_dir(t.root, o);
    files = r.files.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files));
}

void BM_WalkDirCountFiles(benchmark::State& state) { BM_WalkDir(state, true); }
void BM_WalkDirNoStat(benchmark::State& state) { BM_WalkDir(state, false); }

// Wall time is used because the main thread's CPU time would miss work done on other threads.
BENCHMARK(BM_WalkDirCountFiles)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(12)->UseRealTime();
BENCHMARK(BM_WalkDirNoStat)->Arg(1)->Arg(4)->Arg(12)->UseRealTime();

}  // namespace
