// BLAKE3 throughput: the one-shot hash over sizes from one block to many megabytes, the
// 64 KiB-piece feeding that the file-table identity uses, and the portable and AVX2 chunk
// paths side by side.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "base/blake3.h"
#include "base/blake3_internal.h"

namespace {

using zorvid_core::blake3_detail::ChainingValue;

// The same size and seed give the same bytes on each run, so timings of different runs are
// comparable.
std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void BM_Blake3OneShot(benchmark::State& state) {
  const auto input = random_bytes(static_cast<std::size_t>(state.range(0)), 1);
  // The empty input's published hash: the implementation is checked once before timing.
  if (zorvid_core::blake3(std::span<const std::uint8_t>())[0] != 0xAF) {
    // No return is needed here: after SkipWithError the timing loop below runs zero iterations.
    state.SkipWithError("wrong hash of empty input");
  }
  for (auto _ : state) benchmark::DoNotOptimize(zorvid_core::blake3(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(std::string(zorvid_core::blake3_implementation()));
}
// The sizes grow by eight: 64, 512, 4096, 32768, 262144, 2097152 and 16777216 bytes.
BENCHMARK(BM_Blake3OneShot)->RangeMultiplier(8)->Range(64, 16 << 20);

void BM_Blake3In64KiBPieces(benchmark::State& state) {
  const auto input = random_bytes(static_cast<std::size_t>(state.range(0)), 2);
  const auto expected = zorvid_core::blake3(input);
  constexpr std::size_t kPiece = 65536;
  // Each call builds its own hasher, so no state carries over between iterations and set-up is
  // part of the measured time.
  auto hash_in_pieces = [&] {
    zorvid_core::Blake3Hasher hasher;
    for (std::size_t pos = 0; pos < input.size(); pos += kPiece) {
      // The min keeps the last piece inside the input. 16 MiB splits into 256 full pieces, so it
      // only matters for a size that is not a multiple of 65536.
      hasher.update(std::span(input).subspan(pos, std::min(kPiece, input.size() - pos)));
    }
    return hasher.finalize();
  };
  // Feeding in pieces must give the one-shot hash before its speed is worth reporting.
  if (hash_in_pieces() != expected) state.SkipWithError("pieces differ from one-shot");
  for (auto _ : state) benchmark::DoNotOptimize(hash_in_pieces());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3In64KiBPieces)->Arg(16 << 20);

void BM_Blake3Chunks(benchmark::State& state) {
  // 64 chunks of 1024 bytes make a 65536-byte input, and out needs one chaining value per chunk.
  constexpr std::size_t kChunks = 64;
  const auto input = random_bytes(kChunks * 1024, 3);
  const ChainingValue key = {0x6A09E667U, 0xBB67AE85U, 0x3C6EF372U, 0xA54FF53AU,
                             0x510E527FU, 0x9B05688CU, 0x1F83D9ABU, 0x5BE0CD19U};
  std::vector<ChainingValue> out(kChunks);
  const bool vectorised = state.range(0) == 1;
  // The call doubles as a probe: a false result means the AVX2 path cannot run, so the benchmark
  // stops before the loop. For range 0 the short circuit skips the call.
  if (vectorised && !zorvid_core::blake3_detail::hash_chunks_avx2(input.data(), key, 0, 0, out)) {
    state.SkipWithError("no AVX2 on this CPU");
    return;
  }
  for (auto _ : state) {
    if (vectorised) {
      zorvid_core::blake3_detail::hash_chunks_avx2(input.data(), key, 0, 0, out);
    } else {
      zorvid_core::blake3_detail::hash_chunks_portable(input.data(), key, 0, 0, out);
    }
    // Passing the buffer's address out keeps the compiler from dropping the writes to out as
    // unused.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
  state.SetLabel(vectorised ? "avx2" : "portable");
}
// Argument 0 times the portable path, 1 the AVX2 path, over identical input.
BENCHMARK(BM_Blake3Chunks)->Arg(0)->Arg(1);

}  // namespace
