// encoding_bench.cpp: throughput of the decoding every searched and indexed file goes
// through: UTF-8 validation (the common case), the lossy repair, and transcoding.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "text/encoding.h"

namespace zorvid_core {
namespace {

// Source-like text: ASCII lines with a non-ASCII character now and then (one in
// `non_ascii_every` characters), and one invalid byte every `invalid_every` bytes when set.
std::string make_text(std::size_t size, unsigned non_ascii_every, std::size_t invalid_every) {
  // The fixed seed makes the text depend on the three arguments alone.
  std::mt19937 rng(1);
  // The four characters take two, three, three and four bytes, so each multi-byte length of UTF-8
  // occurs.
  static constexpr const char* kWide[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xE6\x97\xA5",
                                          "\xF0\x9F\x98\x80"};
  std::string text;
  // Four spare bytes avoid a reallocation: the last round can start at size - 1, add a four-byte
  // character and then an invalid byte, ending at size + 4.
  text.reserve(size + 4);
  while (text.size() < size) {
    const unsigned r = rng() % 64;
    // Zero turns non-ASCII characters off, and testing it first also avoids a modulo by zero.
    if (non_ascii_every != 0 && rng() % non_ascii_every == 0) {
      text += kWide[r % 4];
    } else {
      text += r == 0 ? '\n' : static_cast<char>('a' + r % 26);
    }
    // 0xFF never occurs in valid UTF-8. The test looks at the length after the append, so a wide
    // character can step over a multiple: with 100, going from 99 to 101 bytes adds nothing.
    if (invalid_every != 0 && text.size() % invalid_every == 0) text += '\xFF';
  }
  return text;
}

void BM_ValidateUtf8Ascii(benchmark::State& state) {
  // Pure ASCII grows by one byte a round, so the text is exactly range(0) bytes long.
  const std::string text = make_text(static_cast<std::size_t>(state.range(0)), 0, 0);
  if (!is_valid_utf8(text)) state.SkipWithError("input is not valid");
  for (auto _ : state) benchmark::DoNotOptimize(validate_utf8(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// With the default multiplier of 8 the sizes are 4096, 32768, 262144, 2097152 and finally 4194304.
BENCHMARK(BM_ValidateUtf8Ascii)->Range(4 << 10, 4 << 20);

void BM_ValidateUtf8Mixed(benchmark::State& state) {
  // About one character in four is non-ASCII, so runs of plain ASCII stay short and the multi-byte
  // checks dominate.
  const std::string text = make_text(static_cast<std::size_t>(state.range(0)), 4, 0);
  if (!is_valid_utf8(text)) state.SkipWithError("input is not valid");
  for (auto _ : state) benchmark::DoNotOptimize(validate_utf8(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ValidateUtf8Mixed)->Arg(1 << 20);

void BM_DecodeForIndexValid(benchmark::State& state) {
  const std::string text = make_text(static_cast<std::size_t>(state.range(0)), 50, 0);
  // Valid input must come back as a view of the original; an owned result would mean the loop
  // times a copy.
  if (decode_for_index(text).is_owned()) state.SkipWithError("valid text was copied");
  for (auto _ : state) benchmark::DoNotOptimize(decode_for_index(text).view().size());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeForIndexValid)->Arg(1 << 20);

void BM_LossyUtf8WithFixups(benchmark::State& state) {
  const std::string text = make_text(1 << 20, 50, static_cast<std::size_t>(state.range(0)));
  // One untimed repair must yield both output and fixups, which proves that the input really holds
  // invalid bytes.
  LossyFixups check;
  if (lossy_utf8_into(text, &check).empty() || check.empty()) state.SkipWithError("no repair");
  for (auto _ : state) {
    // A new list in each iteration gives each repair the same empty start.
    LossyFixups fixups;
    benchmark::DoNotOptimize(lossy_utf8_into(text, &fixups));
  }
  // The real length is used here, since the argument is the spacing of bad bytes and not a size.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LossyUtf8WithFixups)->Arg(100)->Arg(10000);

void BM_Transcode(benchmark::State& state) {
  // Benchmark arguments are integers, so the encoding travels as its enum value and is cast back
  // here.
  const auto encoding = static_cast<Encoding>(state.range(0));
  // Random bytes exercise the decoders' slow paths, including errors.
  std::mt19937 rng(1);
  std::string bytes(1 << 20, '\0');
  // About a third of the bytes are 0x80 to 0xFF and the rest lowercase letters. The seed is fixed,
  // so the encodings are compared on the same bytes.
  for (char& c : bytes)
    c = static_cast<char>(rng() % 3 == 0 ? 0x80 + rng() % 128 : 'a' + rng() % 26);
  if (transcode_to_utf8(bytes, encoding).empty()) state.SkipWithError("no output");
  state.SetLabel(std::string(encoding_name(encoding)));
  for (auto _ : state) benchmark::DoNotOptimize(transcode_to_utf8(bytes, encoding));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Transcode)
    ->Arg(static_cast<int>(Encoding::Windows1252))
    ->Arg(static_cast<int>(Encoding::Utf16Le))
    ->Arg(static_cast<int>(Encoding::ShiftJis))
    ->Arg(static_cast<int>(Encoding::Gb18030))
    ->Arg(static_cast<int>(Encoding::Big5));

}  // namespace
}  // namespace zorvid_core
