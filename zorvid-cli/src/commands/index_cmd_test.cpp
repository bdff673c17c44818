/*
 * Checks the index command at two levels. The pure helpers that size the arena and word the
 * summary are compared with exact values and strings, while run is driven end to end on a
 * temporary tree. Since run writes its messages straight to the process's standard error, those
 * tests capture that stream around the call and judge the text together with the returned result.
 * The failing cases also pin how far run got before it stopped.
 */
#include "commands/index_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "testing/temp_tree.h"

namespace zorvid::index {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(BufferBytesFromMb, DefaultLimitAndScale) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> mb;
    std::optional<std::uint64_t> bytes;
    // Null marks a case that must succeed; bytes is dereferenced only then, so a failing case may
    // leave it empty.
    const char* error;
  };
  // The largest value gives 17592186044415 × 1048576 = 2^64 − 1048576, which still fits. One more
  // MB would be exactly 2^64 and wrap to 0, hence the refusal.
  const Case cases[] = {
      {"default", std::nullopt, 67108864, nullptr},
      {"one", 1, 1048576, nullptr},
      {"largest", 17592186044415ULL, 18446744073708503040ULL, nullptr},
      {"one above the largest", 17592186044416ULL, std::nullopt,
       "--index-buffer 17592186044416 is too large for this platform (maximum 17592186044415 MB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = buffer_bytes_from_mb(c.mb);
    if (c.error == nullptr) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(SummaryLine, SecondsRoundToEvenWithOneDigit) {
  using zorvid_core::IndexStrategy;
  EXPECT_EQ(summary_line(0.04, IndexStrategy::External, std::string("1.0 MiB")),
            "Indexed in 0.0s using external strategy (peak memory 1.0 MiB)");
  EXPECT_EQ(summary_line(1.25, IndexStrategy::Memory, std::nullopt),
            "Indexed in 1.2s using memory strategy");
  EXPECT_EQ(summary_line(12.35, IndexStrategy::External, std::nullopt),
            "Indexed in 12.3s using external strategy");  // 12.35 is just below the tie
}

class IndexRun : public zorvid_testing::TempTree {
 protected:
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(IndexRun, TooLargeBufferFailsBeforeAnyOutput) {
  IndexArgs args;
  args.root = root_.string();
  args.index_buffer_mb = 17592186044416ULL;
  // The limit holds for the memory strategy too, because run converts the size before it looks at
  // the strategy or the root.
  args.strategy = zorvid_core::IndexStrategy::Memory;
  testing::internal::CaptureStderr();
  auto r = run(args);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(root_ / ".zorvid"));
}

TEST_F(IndexRun, ArenaLineOnlyForExplicitExternalBuffer) {
  write("a.txt", "hello world\n");
  struct Case {
    const char* name;
    std::optional<std::uint64_t> mb;
    zorvid_core::IndexStrategy strategy;
    bool arena_line;
  };
  const Case cases[] = {
      {"explicit external", 256, zorvid_core::IndexStrategy::External, true},
      {"default external", std::nullopt, zorvid_core::IndexStrategy::External, false},
      {"explicit memory", 100, zorvid_core::IndexStrategy::Memory, false},
  };
  // The cases share one root, so the second and third builds replace the index left by the one
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexArgs args;
    args.root = root_.string();
    args.index_buffer_mb = c.mb;
    args.strategy = c.strategy;
    testing::internal::CaptureStderr();
    auto r = run(args);
    // The capture ends before the assertion: a failed ASSERT returns from the test at once and
    // would leave standard error captured.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message();
    if (c.arena_line) {
      EXPECT_THAT(err, ::testing::StartsWith(
                           "Using external merge sort (arena 256 MB before spilling)\nWalking "));
    } else {
      EXPECT_THAT(err, ::testing::StartsWith("Walking "));
    }
    // The pattern must match the whole text, so the summary has to be the last line; a warning
    // printed after it would fail the case.
    EXPECT_THAT(err, MatchesRegex("(.|\n)*Indexed in [0-9]+\\.[0-9]s using (external|memory) "
                                  "strategy( \\(peak memory [^)]+\\))?\n"));
  }
}

TEST_F(IndexRun, FailedBuildPrintsNoSummary) {
  write("src/a.txt", "abc\n");
  write("not-a-dir", "");
  IndexArgs args;
  args.root = (root_ / "src").string();
  // A regular file beside the root, not above it, so the failure cannot be the refusal of an index
  // directory that contains the root, whose text also starts with "I/O error: ".
  args.index_path = (root_ / "not-a-dir").string();
  testing::internal::CaptureStderr();
  auto r = run(args);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("I/O error: "));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("Indexed in")));
}

// A misspelt root is named as it was given (a script that indexes several trees shows which),
// before anything is printed or created.
TEST_F(IndexRun, MissingRootIsNamedAsGiven) {
  IndexArgs args;
  args.root = (root_ / "projet").string();
  // With the default external strategy this size would print the arena line, so the empty output
  // below shows that the root is resolved first.
  args.index_buffer_mb = 256;
  testing::internal::CaptureStderr();
  auto r = run(args);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), args.root + ": No such file or directory (os error 2)");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(root_ / "projet"));
}

TEST_F(IndexRun, IndexDirectoryHoldingTheRootIsRefused) {
  write("src/a.txt", "abc\n");
  IndexArgs args;
  args.root = (root_ / "src").string();
  // The parent of the root. It passes run's own checks, and the refusal comes from the engine's
  // build, passed on with its text unchanged.
  args.index_path = root_.string();
  testing::internal::CaptureStderr();
  auto r = run(args);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: index directory must not contain the source root");
}

}  // namespace
}  // namespace zorvid::index
