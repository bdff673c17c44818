// Spill sort benchmarks: the build's path from trigram maps to index.bin and lookup.bin, with
// and without spills, and its pieces (the arena sort and the segment encoding). Inputs come
// from a fixed seed and mimic text: file ids ascending, trigrams skewed towards ASCII letters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include "index/external.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

// One item of a file's trigram map; a vector of these is handed to push_files as the map type.
struct Entry {
  std::uint32_t trigram;
  TrigramMasks masks;
};

// `files` maps of about `per_file` distinct trigrams each.
std::vector<std::vector<Entry>> make_files(std::size_t files, std::size_t per_file) {
  std::mt19937 rng(1);
  const std::string letters = "etaoinshrdlucmfwypvbgkqjxz_ETAOIN(){};=,.0123456789 \n";
  std::vector<std::vector<Entry>> out(files);
  for (auto& f : out) {
    std::map<std::uint32_t, TrigramMasks> m;
    // The loop counts distinct trigrams, and a repeated one just overwrites its masks. The 53
    // characters allow 148877 trigrams, so per_file must not exceed that or the loop never ends.
    while (m.size() < per_file) {
      std::uint32_t t = 0;
      for (int k = 0; k < 3; ++k) {
        // The first character lands in the highest byte: 'e', 't', 'a' give 0x657461.
        t = (t << 8) | static_cast<std::uint8_t>(letters[rng() % letters.size()]);
      }
      m[t] = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
    }
    for (const auto& [t, masks] : m) f.push_back({t, masks});
    // std::map iterates in trigram order, so without the shuffle the sorter would get each file
    // already sorted.
    std::shuffle(f.begin(), f.end(), rng);
  }
  return out;
}

fs::path bench_dir() {
  // The process id keeps two runs at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("external_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// The whole path: push every file, then write the index. range(0) is the arena budget in MiB.
void BM_PushAndWrite(benchmark::State& state) {
  const auto files = make_files(2000, 3000);
  std::vector<std::pair<std::uint32_t, const std::vector<Entry>*>> maps;
  std::size_t records = 0;
  for (std::uint32_t id = 0; id < files.size(); ++id) {
    // The pairs point into files, which must stay alive and unmoved until the last push; ids are
    // added in ascending order.
    maps.emplace_back(id, &files[id]);
    records += files[id].size();
  }
  const fs::path dir = bench_dir();
  // The shift turns MiB into bytes: 4 becomes 4194304.
  const std::uint64_t budget = static_cast<std::uint64_t>(state.range(0)) << 20;
  std::size_t segments = 0;
  for (auto _ : state) {
    // write_postings is called on an rvalue and uses the sorter up, so each iteration needs a new
    // one.
    ExternalSorter sorter(dir, budget);
    for (std::size_t i = 0; i < maps.size(); i += 1024) {
      // The 2000 files go in as batches of 1024 and 976.
      const std::size_t n = std::min<std::size_t>(1024, maps.size() - i);
      if (!sorter.push_files<std::vector<Entry>>(std::span(maps).subspan(i, n))) {
        state.SkipWithError("push failed");
        break;
      }
    }
    // Keep the "Merging" line out of the report.
    const int saved = ::dup(2);
    // Standard error was duplicated first, so the dup2 after the write can restore it; both extra
    // descriptors are then closed, or each iteration would leak two.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    auto written = std::move(sorter).write_postings(dir / "out");
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null_fd);
    // 2000 files of 3000 trigrams make 6000000 postings, and index.bin must hold exactly that many
    // records, whatever was spilled. The result is tested first, as a failed write may leave no
    // file to measure.
    if (!written || fs::file_size(dir / "out" / "index.bin") != records * kPostingSize) {
      state.SkipWithError("wrong index size");
      break;
    }
    // The count from the last iteration is reported, which shows how the budget changed the number
    // of segments.
    segments = written->segments;
  }
  fs::remove_all(dir);
  state.counters["segments"] = static_cast<double>(segments);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records));
}
BENCHMARK(BM_PushAndWrite)->Arg(4)->Arg(16)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_SortPostings(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<TrigramPosting> input(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < input.size(); ++i) {
    // File ids ascend in steps of 3000 postings: index 2999 is file 0 and index 3000 file 1.
    // Trigrams stay between 0x202020 and 0x7A7A79, within 24 bits.
    input[i] = {static_cast<std::uint32_t>(i / 3000),
                {1, 2},
                static_cast<std::uint32_t>(0x202020 + rng() % 0x5A5A5A)};
  }
  auto check = input;
  sort_postings(check);
  for (std::size_t i = 1; i < check.size(); ++i) {
    // Order is by trigram, then file id. Equal neighbours pass, because a random trigram can
    // repeat within one file.
    if (std::pair(check[i - 1].trigram, check[i - 1].file_id) >
        std::pair(check[i].trigram, check[i].file_id)) {
      state.SkipWithError("not sorted");
      return;
    }
  }
  std::vector<TrigramPosting> work;
  for (auto _ : state) {
    state.PauseTiming();
    // The unsorted input is restored with the clock stopped; otherwise later iterations would sort
    // sorted data.
    work = input;
    state.ResumeTiming();
    sort_postings(work);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortPostings)->Arg(1 << 16)->Arg(1 << 20)->Arg(5592405)->Unit(benchmark::kMillisecond);

void BM_EncodeSegment(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<TrigramPosting> records(1 << 20);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // About a million postings spread over almost 16.8 million trigrams, so most groups hold a
    // single posting.
    records[i] = {static_cast<std::uint32_t>(rng() % 100000),
                  {1, 2},
                  static_cast<std::uint32_t>(rng() % 0xFFFFFF)};
  }
  // The encoder gets its records sorted, and the sort stays outside the timing.
  sort_postings(records);
  std::vector<std::uint8_t> bytes;
  for (auto _ : state) {
    // Clearing keeps the capacity for the next round, and leaves just one encoding in bytes for
    // the bytes_per_posting figure below.
    bytes.clear();
    encode_segment_groups(records, 0, bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes_per_posting"] =
      static_cast<double>(bytes.size()) / static_cast<double>(records.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}
BENCHMARK(BM_EncodeSegment)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvid_core
