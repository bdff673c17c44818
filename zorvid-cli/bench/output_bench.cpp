// output_bench: prints a million match rows to /dev/null through the output writer, in plain
// lines (without and with colour) and as JSON lines; bytes_per_second is the output rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "output/output.h"

namespace {

using zorvid::output::ColorChoice;
using zorvid::output::FdSink;
using zorvid::output::OutputConfig;
using zorvid::output::OutputMode;
using zorvid::output::OutputWriter;
using zorvid::output::Sink;
using zorvid::output::Span;
using zorvid::output::StringSink;
using zorvid::output::WriterIo;

// At 40 rows a file this makes 25,000 file paths for one iteration.
constexpr std::size_t kRows = 1'000'000;

// One prepared match row. columns and spans run in parallel: entry k of both describes match k,
// the column counted from 1 and the span as 0-based byte offsets with an exclusive end.
struct Row {
  std::string path;
  std::string text;
  std::vector<std::uint64_t> columns;
  std::vector<Span> spans;
  std::uint64_t line_number;
  std::uint64_t offset;
};

// Source-like lines of 40 to 120 bytes with one or two matches of "needle", 40 rows a file.
std::vector<Row> make_rows(std::size_t count, std::uint32_t seed) {
  // The fixed seed gives the same text, and so the same amount of output, to the benchmarks that
  // share these rows.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> length(40, 120);
  std::uniform_int_distribution<int> letter(0, 25);
  std::vector<Row> rows;
  rows.reserve(count);
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Row row;
    // The file number is i / 40 and the directory is that number modulo 97, so row 4000 lies in
    // src/module_3/file_100.rs.
    row.path =
        "src/module_" + std::to_string(i / 40 % 97) + "/file_" + std::to_string(i / 40) + ".rs";
    const int n = length(rng);
    for (int k = 0; k < n; ++k) {
      row.text += k % 7 == 6 ? ' ' : static_cast<char>('a' + letter(rng));
    }
    // The shortest line has 40 bytes, so replacing bytes 8 to 13 here and 30 to 35 below stays
    // inside the text and keeps its length. Lowering the minimum below 36 would break the second
    // replacement.
    row.text.replace(8, 6, "needle");
    row.columns.push_back(9);
    row.spans.push_back({8, 14});
    if (i % 3 == 0) {
      row.text.replace(30, 6, "needle");
      row.columns.push_back(31);
      row.spans.push_back({30, 36});
    }
    // Line numbers run 1, 4, 7 up to 118 and start again with the next file, so neighbouring rows
    // are not adjacent lines.
    row.line_number = 1 + i % 40 * 3;
    row.offset = offset;
    // The extra byte stands for the newline. The offset keeps growing across files instead of
    // restarting.
    offset += row.text.size() + 1;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Built on the first call. run reaches it through first_row before its timed loop, so generating
// the rows is not measured.
const std::vector<Row>& rows() {
  static const std::vector<Row> kRowsOnce = make_rows(kRows, /*seed=*/1);
  return kRowsOnce;
}

// Counts what passes to the descriptor.
class CountingSink final : public Sink {
 public:
  explicit CountingSink(int fd, std::uint64_t* bytes) : fd_(fd), bytes_(bytes) {}
  // Counts before writing, so bytes of a failed write are included too.
  int write(std::string_view data) override {
    *bytes_ += data.size();
    return fd_.write(data);
  }

 private:
  FdSink fd_;
  // Not owned. The writer owns the sink, so the total is kept with the caller, where it outlives
  // the writer and adds up over iterations.
  std::uint64_t* bytes_;
};

// Offers a separator before each row, the first included, and leaves it to the writer whether one
// is due. Stops at the first failure; otherwise the result of finish decides.
bool write_all(OutputWriter& writer) {
  for (const Row& row : rows()) {
    if (!writer.write_context_separator(row.path, row.line_number)) return false;
    if (!writer.write_match(
            {row.path, row.text, row.columns, row.spans, row.line_number, row.offset, 1})) {
      return false;
    }
  }
  return static_cast<bool>(writer.finish());
}

// Colour and heading are set explicitly rather than left to automatic choice; without headings the
// path stays on the row, where the expected prefixes look for it.
OutputConfig config_for(OutputMode mode, bool color) {
  OutputConfig config;
  config.mode = mode;
  config.color = color ? ColorChoice::Always : ColorChoice::Never;
  config.heading = zorvid::output::HeadingChoice::Never;
  return config;
}

// The first row's bytes, to check the output once before timing.
std::string first_row(OutputMode mode, bool color) {
  std::string out;
  WriterIo io;
  io.out = std::make_unique<StringSink>(&out);
  OutputWriter writer(config_for(mode, color), std::move(io));
  const Row& row = rows().front();
  static_cast<void>(writer.write_match(
      {row.path, row.text, row.columns, row.spans, row.line_number, row.offset, 1}));
  // The text must reach out before it is returned. Errors are dropped here because an empty or
  // cut-off row fails the prefix test in run.
  static_cast<void>(writer.flush());
  return out;
}

void run(benchmark::State& state, OutputMode mode, bool color, std::string_view expected_start) {
  const std::string first = first_row(mode, color);
  // rfind with position 0 tests only the start of the string, so the random letters later in the
  // row do not matter.
  if (first.rfind(expected_start, 0) != 0) {
    state.SkipWithError(("unexpected first row: " + first).c_str());
    return;
  }
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // A new writer per iteration, since write_all finishes the one it gets. The descriptor is
    // shared by the iterations and closed once after the loop.
    WriterIo io;
    io.out = std::make_unique<CountingSink>(fd, &bytes);
    OutputWriter writer(config_for(mode, color), std::move(io));
    if (!write_all(writer)) {
      state.SkipWithError("write failed");
      // SkipWithError does not leave the loop by itself.
      break;
    }
  }
  ::close(fd);
  // bytes already sums over the iterations, while the item count below has to be multiplied by
  // them.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}

void BM_PlainLines(benchmark::State& state) {
  run(state, OutputMode::Lines, false, "src/module_0/file_0.rs:1:");
}
void BM_ColourLines(benchmark::State& state) {
  // Only the line number is wrapped in the green and reset sequences; path and colons are plain.
  run(state, OutputMode::Lines, true, "src/module_0/file_0.rs:\x1b[32m1\x1b[0m:");
}
void BM_Vimgrep(benchmark::State& state) {
  // Row 0 has matches at columns 9 and 31; the prefix checks the first.
  run(state, OutputMode::Vimgrep, false, "src/module_0/file_0.rs:1:9:");
}
void BM_JsonLines(benchmark::State& state) {
  run(state, OutputMode::Json, false, R"({"data":{"path":{"text":"src/module_0/file_0.rs"}})");
}

BENCHMARK(BM_PlainLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vimgrep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLines)->Unit(benchmark::kMillisecond);

}  // namespace
