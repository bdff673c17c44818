/*
 * Exercises the count-files command against real files in a temporary tree, and its summary text
 * against hand-built reports. The walk cases lay out files, call count_files through one helper
 * and compare the four counts, or the error, as a single string. The missing-root case also goes
 * through run, to show that the same error reaches the caller. Elapsed time differs between runs,
 * so only the summary cases check it, using fixed values.
 */
#include "commands/walkcount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_tree.h"

namespace zorvid::walkcount {
namespace {

namespace fs = std::filesystem;

class CountFiles : public zorvid_testing::TempTree {
 protected:
  // The tree of the command's documentation: a repository ignoring *.log.
  void make_repo_tree() {
    // An empty .git directory is enough for .gitignore to apply.
    fs::create_directories(root_ / ".git");
    write(".gitignore", "*.log\n");
    write("a.txt", "a\n");
    write("b.png", "png");
    write("c.log", "log\n");
    write(".env", "X=1\n");
    write("sub/d.rs", "fn main() {}\n");
  }
  // Flattens a result or its error into one string, so a mismatch shows all four counts together.
  std::string counts(const CountFilesArgs& args) {
    auto r = count_files(args);
    if (!r) return "error: " + r.error().message();
    return std::to_string(r->text_files) + " text, " + std::to_string(r->binary_skipped) +
           " binary, " + std::to_string(r->too_large) + " too large, " + std::to_string(r->errors) +
           " errors";
  }
};

TEST_F(CountFiles, IgnoreAndHiddenSwitches) {
  make_repo_tree();
  const std::string root = root_.string();
  struct Case {
    const char* name;
    CountFilesArgs args;
    const char* counts;
  };
  // By default a.txt and sub/d.rs make 2; hidden adds .gitignore and .env for 4, while no_ignore
  // adds c.log for 3. b.png holds plain letters yet counts as binary, since contents are not read.
  const Case cases[] = {
      {"defaults: *.log ignored, dot files hidden",
       {root, false, false},
       "2 text, 1 binary, 0 too large, 0 errors"},
      {"hidden adds .gitignore and .env",
       {root, true, false},
       "4 text, 1 binary, 0 too large, 0 errors"},
      {"no ignore brings c.log back, still no dot files",
       {root, false, true},
       "3 text, 1 binary, 0 too large, 0 errors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(counts(c.args), c.counts);
  }
}

TEST_F(CountFiles, GitignoreNeedsARepository) {
  make_repo_tree();
  // fs::remove deletes a directory only when it is empty, so .git must stay without entries. c.log
  // then joins a.txt and sub/d.rs.
  fs::remove(root_ / ".git");
  EXPECT_EQ(counts({root_.string(), false, false}), "3 text, 1 binary, 0 too large, 0 errors");
}

TEST_F(CountFiles, SizeLimitIs64MiB) {
  // The limit is inclusive: a file of exactly that size counts as text, one byte more is too
  // large.
  for (auto [name, size] :
       {std::pair{"exact.txt", kCountMaxFilesize}, std::pair{"over.txt", kCountMaxFilesize + 1}}) {
    int fd = ::open((root_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse
    ::close(fd);
  }
  EXPECT_EQ(counts({root_.string(), false, false}), "1 text, 0 binary, 1 too large, 0 errors");
}

TEST_F(CountFiles, RelativeRootIsCanonicalised) {
  write("x/a.txt", "a");
  const fs::path old = fs::current_path();
  fs::current_path(root_);
  const std::string got = counts({"x/../x", false, false});
  // The working directory belongs to the whole process, so it is restored before the expectation.
  fs::current_path(old);
  EXPECT_EQ(got, "1 text, 0 binary, 0 too large, 0 errors");
}

TEST_F(CountFiles, MissingRootIsNamedAsGivenWithTheSystemError) {
  const std::string missing = (root_ / "missing").string();
  EXPECT_EQ(counts({missing, false, false}),
            "error: " + missing + ": No such file or directory (os error 2)");
  auto r = run({missing, false, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), missing + ": No such file or directory (os error 2)");
}

TEST(CountFilesSummary, ElapsedIsShortestPlainDecimal) {
  struct Case {
    double ms;
    const char* text;
  };
  // Fixed notation keeps the very small and very large values free of exponents, and 12.0 loses
  // its fraction.
  const Case cases[] = {
      {12.0, "12"},
      {0.5, "0.5"},
      {1.25e-7, "0.000000125"},
      {1234.5678, "1234.5678"},
      {1e21, "1000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The four counts differ, so swapped fields would change the text.
    EXPECT_EQ(
        summary_line(CountReport{3, 1, 2, 4, c.ms}),
        std::string("3 text files (1 binary skipped, 2 too large, 4 errors) in ") + c.text + "ms");
  }
}

}  // namespace
}  // namespace zorvid::walkcount
