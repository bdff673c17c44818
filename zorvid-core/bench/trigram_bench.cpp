// Throughput of mask extraction on real source text: the C and C++ headers under /usr/include,
// file by file as an index build sees them, with a generated source-like text as the fallback
// when the headers are absent. The node-based map row is the baseline the open-addressing table
// is measured against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/trigram.h"

namespace {

namespace fs = std::filesystem;
using zorvid_core::TrigramMasks;
using zorvid_core::TrigramMaskTable;

// The limit is checked after a file is added, so the corpus can pass 32 MiB by part of its last
// file.
constexpr std::size_t kCorpusLimit = 32U << 20;

// Text of exactly size bytes, the same for the same seed within one build. The loop overshoots by
// at most 16 bytes (an 11-byte word and a 6-byte ending added at size - 1), so the 32 spare bytes
// reserved mean that out never reallocates; the final resize cuts the excess.
std::string generated_source(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {
      "int",      "return",   "static",      "const",   "struct",   "if",       "else",
      "for",      "while",    "void",        "char",    "unsigned", "size_t",   "buffer",
      "length",   "Error",    "Result",      "value",   "index",    "#include", "namespace",
      "template", "typename", "std::vector", "nullptr", "count"};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> punct(0, 9);
  std::string out;
  out.reserve(size + 32);
  while (out.size() < size) {
    out += kWords[word(rng)];
    const int p = punct(rng);
    // Of ten draws, five give a space, two an opening parenthesis, and one each the other endings.
    // The underscore joins two words into a longer identifier, such as "buffer_count".
    out += p < 5 ? " " : p < 7 ? "(" : p < 8 ? ");\n  " : p < 9 ? "_" : " = 0;\n";
  }
  out.resize(size);
  return out;
}

// The headers as separate texts, in path order, up to kCorpusLimit bytes in all.
const std::vector<std::string>& corpus_files() {
  // Built on the first call and kept until exit, so the benchmarks share one copy and only the
  // first caller pays for the reading, before its timed loop.
  static const std::vector<std::string> files = [] {
    std::vector<fs::path> paths;
    std::error_code ec;
    // A missing directory sets ec and leaves paths empty, which leads to the fallback; a failed
    // step ends the scan with the paths found so far. An error from is_regular_file does not end
    // it, because increment resets ec before the condition is tested again.
    for (auto it = fs::recursive_directory_iterator("/usr/include", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto ext = it->path().extension();
      if (it->is_regular_file(ec) && (ext == ".h" || ext == ".hpp" || ext == ".c")) {
        paths.push_back(it->path());
      }
    }
    // Directory order is unspecified; sorting makes the cut at kCorpusLimit pick the same files on
    // each run over the same headers.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> texts;
    std::size_t total = 0;
    for (const fs::path& p : paths) {
      std::ifstream in(p, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file that cannot be opened reads as empty and is dropped here too.
      if (text.empty() || zorvid_core::trigram::is_binary(text)) continue;
      total += text.size();
      texts.push_back(std::move(text));
      if (total >= kCorpusLimit) break;
    }
    // 2,000 texts of 8,192 bytes give 16,384,000 bytes, about half the limit. This also keeps the
    // list from being empty, which the call to files.front() below relies on.
    if (texts.empty()) {
      for (unsigned i = 0; i < 2000; ++i) texts.push_back(generated_source(8192, i));
    }
    return texts;
  }();
  return files;
}

// Bytes covered by one iteration of the per-file benchmarks. They call it after the timed loop, so
// the summing is not measured.
std::size_t corpus_bytes() {
  std::size_t total = 0;
  for (const std::string& t : corpus_files()) total += t.size();
  return total;
}

// The files are joined without a separator, so a few trigrams span the end of one file and the
// start of the next.
const std::string& corpus_text() {
  static const std::string text = [] {
    std::string all;
    for (const std::string& t : corpus_files()) all += t;
    return all;
  }();
  return text;
}

void BM_ExtractMergedMasks_PerFileReusedTable(benchmark::State& state) {
  const auto& files = corpus_files();
  TrigramMaskTable table;
  // An untimed check: a first file under three bytes holds no trigram, so an empty table counts as
  // an error only for longer ones. After SkipWithError the timed loop runs no iterations.
  zorvid_core::trigram::extract_merged_masks(files.front(), table);
  if (files.front().size() >= 3 && table.empty()) state.SkipWithError("no trigrams extracted");
  for (auto _ : state) {
    for (const std::string& text : files) {
      zorvid_core::trigram::extract_merged_masks(text, table);
      benchmark::DoNotOptimize(table.size());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus_bytes()));
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_ExtractMergedMasks_PerFileReusedTable)->Unit(benchmark::kMillisecond);

// What an index build does per file: extract through a reused table, then keep the map as an
// exact-size list until the sorter takes it.
void BM_ExtractMergedMasks_PerFileReusedTableCopiedOut(benchmark::State& state) {
  const auto& files = corpus_files();
  TrigramMaskTable table;
  for (auto _ : state) {
    for (const std::string& text : files) {
      zorvid_core::trigram::extract_merged_masks(text, table);
      std::vector<zorvid_core::TrigramMaskEntry> list;
      list.reserve(table.size());
      table.append_to(list);
      benchmark::DoNotOptimize(list.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus_bytes()));
}
BENCHMARK(BM_ExtractMergedMasks_PerFileReusedTableCopiedOut)->Unit(benchmark::kMillisecond);

// Each call returns a table of its own, so making and destroying it is part of the time; the gap
// to the reused-table row shows that cost.
void BM_ExtractMergedMasks_PerFileFreshTable(benchmark::State& state) {
  const auto& files = corpus_files();
  for (auto _ : state) {
    for (const std::string& text : files) {
      benchmark::DoNotOptimize(zorvid_core::trigram::extract_merged_masks(text).size());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus_bytes()));
}
BENCHMARK(BM_ExtractMergedMasks_PerFileFreshTable)->Unit(benchmark::kMillisecond);

// The same rule over std::unordered_map, the obvious implementation.
void BM_ExtractMergedMasks_PerFileUnorderedMap(benchmark::State& state) {
  const auto& files = corpus_files();
  for (auto _ : state) {
    for (const std::string& text : files) {
      std::unordered_map<std::uint32_t, TrigramMasks, zorvid_core::TrigramHasher> map;
      // Adding 3 to m, rather than subtracting it from the unsigned size, keeps texts of under
      // three bytes from wrapping round; they simply give no window.
      for (std::size_t m = 0; m + 3 <= text.size(); ++m) {
        // The cast comes before any widening: where char is signed, a byte such as 0xC3 would
        // otherwise sign-extend and fill the upper bits of the key.
        auto b = [&](std::size_t i) {
          auto c = static_cast<std::uint8_t>(text[i]);
          return c;
        };
        // Folds ASCII letters only ('A', 65, becomes 'a', 97); bytes from 0x80 up pass unchanged.
        auto low = [](std::uint8_t c) {
          return static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        };
        // The first byte goes highest: "Int" gives 0x496E74 here and 0x696E74 as the folded key
        // below.
        const std::uint32_t t =
            (std::uint32_t{b(m)} << 16) | (std::uint32_t{b(m + 1)} << 8) | b(m + 2);
        const std::uint32_t tl =
            (std::uint32_t{low(b(m))} << 16) | (std::uint32_t{low(b(m + 1))} << 8) | low(b(m + 2));
        // Position modulo 8: a trigram at offset 10 sets bit 2, the value 4.
        const auto bit = static_cast<std::uint8_t>(1U << (m & 7));
        TrigramMasks& e = map[t];
        e.position_mask |= bit;
        // The last window has no following byte and sets only its position bit. When both keys are
        // equal, one entry takes both follow bits: "intX" records 'X' here and 'x' below.
        if (m + 3 < text.size()) e.follow_mask |= zorvid_core::follow_bit(b(m + 3));
        TrigramMasks& l = map[tl];
        l.position_mask |= bit;
        if (m + 3 < text.size()) l.follow_mask |= zorvid_core::follow_bit(low(b(m + 3)));
      }
      benchmark::DoNotOptimize(map.size());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus_bytes()));
}
BENCHMARK(BM_ExtractMergedMasks_PerFileUnorderedMap)->Unit(benchmark::kMillisecond);

// One text of the given size cut from the concatenated corpus: how the table copes as it grows.
void BM_ExtractMergedMasks_OneText(benchmark::State& state) {
  const std::string& all = corpus_text();
  // A corpus shorter than the argument is used whole, as the generated one is for 16 MiB; the byte
  // rate below therefore uses text.size().
  const std::string text =
      all.substr(0, std::min(all.size(), static_cast<std::size_t>(state.range(0))));
  TrigramMaskTable table;
  for (auto _ : state) {
    zorvid_core::trigram::extract_merged_masks(text, table);
    benchmark::DoNotOptimize(table.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["trigrams"] = static_cast<double>(table.size());
}
// With the library's default multiplier of 8 the sizes are 4 KiB, 32 KiB, 256 KiB, 2 MiB and 16
// MiB.
BENCHMARK(BM_ExtractMergedMasks_OneText)->Range(4 << 10, 16 << 20);

void BM_Extract_PerFile(benchmark::State& state) {
  const auto& files = corpus_files();
  for (auto _ : state) {
    for (const std::string& text : files) {
      benchmark::DoNotOptimize(zorvid_core::trigram::extract(text).size());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus_bytes()));
}
BENCHMARK(BM_Extract_PerFile)->Unit(benchmark::kMillisecond);

}  // namespace
