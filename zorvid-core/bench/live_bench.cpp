// The server's overlay work, measured on a generated tree of source-like files: reindexing one
// file while the overlay holds many others (replacing a file must cost its own size, not the
// overlay's), a selective query over a published index as the overlay grows (every overlay
// path hides a reader entry), and the merge and append that write a new generation.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/hybrid.h"
#include "index/merge.h"
#include "index/ondisk.h"
#include "index/query.h"
#include "testing/index_files.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvid_core;

constexpr std::size_t kTreeFiles = 20000;
constexpr std::size_t kFileBytes = 4096;

// The seed fixes the text completely, so the same size and seed can recreate a file's contents
// elsewhere in these benchmarks.
std::string generated_source(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {
      "int",   "return", "static", "const",    "struct",   "if",      "else",       "for",
      "while", "void",   "char",   "buffer",   "length",   "Error",   "value",      "index",
      "count", "Result", "size_t", "#include", "template", "nullptr", "std::vector"};
  std::mt19937 rng(seed);
  std::string out;
  // The last round can overshoot by up to 25 bytes (an 11-byte word, a 4-byte separator and an
  // 11-byte needle, starting one byte short), so 32 spare bytes avoid a reallocation.
  out.reserve(size + 32);
  while (out.size() < size) {
    out += kWords[rng() % std::size(kWords)];
    out += rng() % 4 == 0 ? ";\n  " : " ";
    if (rng() % 64 == 0) out += "needle_" + std::to_string(rng() % 1000) + " ";
  }
  // Cuts the overshoot, so each file has exactly the size asked for.
  out.resize(size);
  return out;
}

std::string path_of(std::size_t i) {
  // Files spread over 97 directories: 100 becomes "src/dir3/file100.cc". The full number in the
  // name keeps paths unique.
  return "src/dir" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".cc";
}

// A published index of `n` generated files, written once per process and directory.
const fs::path& tree_index(std::size_t n) {
  // References to std::map elements survive later insertions, so a caller can hold one result
  // while asking for another size.
  static std::map<std::size_t, fs::path> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  const fs::path dir = fs::temp_directory_path() / ("zorvid-live-bench-" + std::to_string(n));
  // The directory name is fixed per size, so output left by an earlier process is cleared before
  // writing.
  fs::remove_all(dir);
  fs::create_directories(dir);
  testing::Postings runs;
  std::vector<std::string> paths;
  TrigramMaskTable table;
  for (std::uint32_t id = 0; id < n; ++id) {
    trigram::extract_merged_masks(generated_source(kFileBytes, id), table);
    // Files are visited by ascending id, so each trigram's list is in id order without a sort. The
    // path is pushed in the same round, which keeps its position equal to the id.
    for (const TrigramMaskEntry e : table) runs[e.trigram].push_back({id, e.masks});
    paths.push_back(path_of(id));
  }
  (void)testing::write_index_files(dir, runs, paths);
  return made.emplace(n, dir).first->second;
}

void BM_ReindexOneFile(benchmark::State& state) {
  const auto others = static_cast<std::size_t>(state.range(0));
  LiveIndex live;
  for (std::size_t i = 0; i < others; ++i) {
    // The other files start at index 1, leaving path 0 for the file being measured.
    live.commit_upsert(path_of(i + 1), LiveIndex::compute_trigram_masks(
                                           generated_source(kFileBytes, static_cast<unsigned>(i))));
  }
  const std::string text = generated_source(kFileBytes, 424242);
  const TrigramMaskTable masks = LiveIndex::compute_trigram_masks(text);
  // This first commit makes each timed one a replacement and not an insertion. The masks are
  // computed once beforehand, so extraction is not timed.
  live.commit_upsert(path_of(0), masks);
  if (live.num_files() != others + 1) state.SkipWithError("overlay lost a file");
  for (auto _ : state) live.commit_upsert(path_of(0), masks);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReindexOneFile)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_HybridQuery(benchmark::State& state) {
  const auto overlay_files = static_cast<std::size_t>(state.range(0));
  auto hybrid = HybridIndex::open(tree_index(kTreeFiles), "/");
  if (!hybrid) {
    state.SkipWithError(hybrid.error().display().c_str());
    return;
  }
  // Every overlay file replaces a published one, so each hides a reader entry.
  for (std::size_t i = 0; i < overlay_files; ++i) {
    // The stride spreads the replaced files over the tree: 100 overlay files take every 200th
    // path, 10000 every second one.
    hybrid->overlay().commit_upsert(
        path_of(i * (kTreeFiles / std::max<std::size_t>(overlay_files, 1))),
        LiveIndex::compute_trigram_masks(generated_source(kFileBytes, static_cast<unsigned>(i))));
  }
  // The trailing space belongs to the literal: it keeps needle_420 to needle_429 from matching.
  const QueryPlan plan = build_literal_plan("needle_42 ", false);
  if (hybrid->execute_query_with_masks(plan).ids.empty()) state.SkipWithError("no candidates");
  for (auto _ : state) benchmark::DoNotOptimize(hybrid->execute_query_with_masks(plan));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HybridQuery)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_MergeWithDelta(benchmark::State& state) {
  auto base = IndexReader::open(tree_index(kTreeFiles));
  auto delta = IndexReader::open(tree_index(100));
  if (!base || !delta) {
    state.SkipWithError("cannot open the generated indexes");
    return;
  }
  // When filled, this holds the delta's own 100 paths, which the base also contains; argument 0
  // leaves it empty.
  PathSet removed;
  if (state.range(0) != 0) {
    for (std::size_t i = 0; i < 100; ++i) removed.insert(path_of(i));
  }
  // Iterations share one output directory, removed after the last.
  const fs::path out = fs::temp_directory_path() / "zorvid-live-bench-merge";
  for (auto _ : state) {
    auto merged = merge_index_with_delta("/", out, *base, *delta, removed, true);
    if (!merged) state.SkipWithError(merged.error().display().c_str());
  }
  // Throughput counts the base index alone, so the small delta does not enter the figure.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(base->index_bytes().size()));
  fs::remove_all(out);
}
BENCHMARK(BM_MergeWithDelta)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AppendOverlay(benchmark::State& state) {
  auto base = IndexReader::open(tree_index(kTreeFiles));
  if (!base) {
    state.SkipWithError(base.error().display().c_str());
    return;
  }
  LiveIndex live;
  for (std::size_t i = 0; i < 100; ++i) {
    // These paths lie outside the base's "src/" tree, but seeds 7777 to 7876 repeat the text of
    // base files with those ids, so the appended postings use trigrams the base already has.
    live.commit_upsert("new/" + std::to_string(i),
                       LiveIndex::compute_trigram_masks(
                           generated_source(kFileBytes, static_cast<unsigned>(i + 7777))));
  }
  // The snapshot is taken once before the loop, so just the append is timed.
  const OverlaySnapshot snapshot = live.snapshot_for_disk();
  const fs::path out = fs::temp_directory_path() / "zorvid-live-bench-append";
  for (auto _ : state) {
    auto appended =
        append_overlay_to_index("/", out, *base, snapshot.paths, snapshot.postings, true);
    if (!appended) state.SkipWithError(appended.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(base->index_bytes().size()));
  fs::remove_all(out);
}
BENCHMARK(BM_AppendOverlay)->Unit(benchmark::kMillisecond);

}  // namespace
