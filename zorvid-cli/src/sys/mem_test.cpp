/*
 * Checks the pure rules with tables of literal inputs, and the parts that read the live process
 * against its own /proc figures. Each table row runs under a SCOPED_TRACE, so a failure tells
 * which row it came from. The process-wide peak is shared by the tests and never falls, so it is
 * checked by lower bounds only. Where the kernel gives no RssAnon, the tests that compare it are
 * skipped.
 */
#include "sys/mem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace zorvid::mem {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;

// The last row, 2^64 - 1, becomes 2^64 as a double and so 2^34 GiB. The rows one byte below a
// boundary show that the unit is chosen before rounding.
TEST(FormatBytes, UnitBoundariesAndRounding) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // 1.25 is an exact tie and goes to the even digit
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.00 GiB"},
      {5 * kGiB + kGiB / 8, "5.12 GiB"},  // 5.125 ties to even
      {18446744073709551615ULL, "17179869184.00 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_bytes(c.bytes), c.text);
  }
}

// The rows at 18446744073709551615 and one above pin the overflow check to the exact limit. In
// "VmHWM: kB" the unit is found but the number is empty; in "VmHWM: 12" the last two characters
// are digits, so the unit check refuses it.
TEST(StatusTextKb, FirstMatchingLineAndStrictNumbers) {
  struct Case {
    const char* name;
    const char* text;
    const char* key;
    std::optional<std::uint64_t> kb;
  };
  const Case cases[] = {
      {"plain", "Name:\tx\nRssAnon:\t  1234 kB\n", "RssAnon:", 1234},
      {"crlf lines", "RssAnon:\t7 kB\r\nVmHWM: 9 kB\r\n", "VmHWM:", 9},
      {"only the first line counts", "VmHWM: 5 kB\nVmHWM: 6 kB\n", "VmHWM:", 5},
      {"first line malformed, later one ignored", "VmHWM: x kB\nVmHWM: 6 kB\n",
       "VmHWM:", std::nullopt},
      {"plus sign", "VmHWM: +12 kB\n", "VmHWM:", 12},
      {"sign alone", "VmHWM: + kB\n", "VmHWM:", std::nullopt},
      {"no unit", "VmHWM: 12\n", "VmHWM:", std::nullopt},
      {"other unit", "VmHWM: 12 MB\n", "VmHWM:", std::nullopt},
      {"empty number", "VmHWM: kB\n", "VmHWM:", std::nullopt},
      {"overflow", "VmHWM: 18446744073709551616 kB\n", "VmHWM:", std::nullopt},
      {"largest", "VmHWM: 18446744073709551615 kB\n", "VmHWM:", 18446744073709551615ULL},
      {"missing key", "RssFile: 1 kB\n", "RssAnon:", std::nullopt},
      {"last line without newline", "A: 1 kB\nRssAnon: 3 kB", "RssAnon:", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_text_kb(c.text, c.key), c.kb);
  }
}

TEST(PeakMemoryText, WorkingSetShownOnlyWellAboveThePrivatePeak) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> peak;
    std::optional<std::uint64_t> working_set;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"100 MiB peak, 160 MiB working set: under the 164 MiB threshold", 100 * kMiB, 160 * kMiB,
       "100.0 MiB"},
      {"working set equal to the threshold", 100 * kMiB, 164 * kMiB, "100.0 MiB"},
      {"one KiB above the threshold", 100 * kMiB, 164 * kMiB + 1024,
       "100.0 MiB private, 164.0 MiB working set incl. memory-mapped files"},
      {"1 GiB peak, 1.3 GiB working set: a quarter is the larger margin", kGiB,
       kGiB + 3 * kGiB / 10, "1.00 GiB private, 1.30 GiB working set incl. memory-mapped files"},
      {"1 GiB peak, 1.2 GiB working set", kGiB, kGiB + kGiB / 5, "1.00 GiB"},
      {"no working set", 3 * kMiB, std::nullopt, "3.0 MiB"},
      {"no RssAnon: the working set alone", std::nullopt, 2 * kMiB, "2.0 MiB"},
      {"neither figure", std::nullopt, std::nullopt, std::nullopt},
      {"peak near the top saturates the threshold", 18446744073709551615ULL,
       18446744073709551615ULL, "17179869184.00 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peak_memory_text(c.peak, c.working_set), c.text);
  }
}

// MemTotal counts KiB: 2097152 is 2 GiB, halved to 1 GiB. 524288 halves to 256 MiB and is lifted
// to the floor; 67108864 halves to 32 GiB and is cut to the ceiling.
TEST(MemoryCap, HalfOfMemTotalClamped) {
  struct Case {
    const char* name;
    std::optional<std::string_view> meminfo;
    std::uint64_t cap;
  };
  const Case cases[] = {
      {"2 GiB machine", "MemTotal:        2097152 kB\nMemFree: 1 kB\n", kGiB},
      {"1 GiB machine raised to 512 MiB", "MemTotal: 524288 kB\n", 512 * kMiB},
      {"64 GiB machine lowered to 16 GiB", "MemTotal: 67108864 kB\n", 16 * kGiB},
      {"no kB", "MemTotal: 2097152\n", 4 * kGiB},
      {"no MemTotal", "MemFree: 1 kB\n", 4 * kGiB},
      {"unreadable", std::nullopt, 4 * kGiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_cap_from_meminfo(c.meminfo), c.cap);
  }
}

// 3 processors at 50 percent make 1.5, rounded up to 2. Percentages 0 and 250 are taken as 1 and
// 100, and zero processors still get one thread.
TEST(IndexThreads, ShareOfProcessors) {
  struct Case {
    unsigned processors;
    std::optional<std::uint8_t> percent;
    unsigned threads;
  };
  const Case cases[] = {
      {8, std::nullopt, 4}, {3, 50, 2}, {1, 1, 1},  {16, 100, 16}, {8, 0, 1},
      {8, 250, 8},          {0, 50, 1}, {7, 30, 3},
  };
  for (const Case& c : cases) {
    // The int conversion makes the percentage print as a number; a std::uint8_t would go out as a
    // character.
    SCOPED_TRACE(testing::Message() << c.processors << " at " << int{c.percent.value_or(50)});
    EXPECT_EQ(index_threads(c.processors, c.percent), c.threads);
  }
}

TEST(PrivatePeakSampler, RecordsAnAllocationMadeWhileRunning) {
  if (!proc_status_kb("RssAnon:")) GTEST_SKIP() << "no RssAnon in /proc/self/status";
  const std::uint64_t before = private_hwm();
  {
    auto sampler = PrivatePeakSampler::start();
    ASSERT_TRUE(sampler) << sampler.error().message();
    // 256 MiB touched page by page is far above anything the test binary holds otherwise.
    std::vector<char> block(256 * kMiB);
    for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
    // Four sampling periods, to let a sample fall while the block is resident.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GE(private_hwm(), before);
  EXPECT_GE(private_hwm(), 256 * kMiB);
}

TEST(PrivatePeakSampler, StopsPromptly) {
  const auto start = std::chrono::steady_clock::now();
  {
    auto sampler = PrivatePeakSampler::start();
    ASSERT_TRUE(sampler) << sampler.error().message();
  }
  // Leaving the scope sets the flag and joins, which waits for about one 50 ms sleep at most; a
  // full second leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(FormatPeakMemory, NeverBelowCurrentPrivateMemory) {
  auto kb = proc_status_kb("RssAnon:");
  if (!kb) GTEST_SKIP() << "no RssAnon in /proc/self/status";
  auto text = format_peak_memory();
  ASSERT_TRUE(text.has_value());
  // format_peak_memory raises the mark with its own reading, so no sampler is needed here.
  EXPECT_GE(private_hwm(), *kb * 1024);
  auto budget = budgeted_memory_bytes();
  ASSERT_TRUE(budget.has_value());
  EXPECT_GT(*budget, 0u);
}

}  // namespace
}  // namespace zorvid::mem
