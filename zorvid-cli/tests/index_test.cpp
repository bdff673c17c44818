// End-to-end tests of `zorvid index`: the built program on temporary trees.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "base/blake3.h"
#include "base/mapped_file.h"
#include "e2e_util.h"
#include "index/meta.h"
#include "index/path_index.h"
#include "testing/index_compare.h"

namespace zorvid_test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

class IndexE2e : public TempTree {
 protected:
  // A repository root with a gitignore, a text file, a binary by extension, an ignored log, a
  // dot file and a nested source file.
  void make_fixture() {
    fs::create_directories(root_ / "t/.git");
    write("t/.gitignore", "*.log\n");
    write("t/a.txt", "alpha text\n");
    write("t/b.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    write("t/c.log", "log line\n");
    write("t/.env", "SECRET=1\n");
    write("t/sub/d.rs", "fn main() {}\n");
  }
  // Enough distinct trigrams that a 1 MB arena (87381 records) spills several times.
  void make_large_tree() {
    std::mt19937 rng(5);
    for (int f = 0; f < 120; ++f) {
      std::string text;
      for (int k = 0; k < 1500; ++k) {
        text += static_cast<char>('!' + rng() % 90);
        if (k % 60 == 59) text += '\n';
      }
      write("big/f" + std::to_string(f) + ".txt", text);
    }
  }
};

TEST_F(IndexE2e, FixtureBuildsACompleteIndex) {
  make_fixture();
  RunResult run = run_zorvid(root_, {"index", "t"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const fs::path t = fs::canonical(root_ / "t");
  const auto lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 6u) << run.err;
  EXPECT_EQ(lines[0], "Walking " + t.string() + "...");
  EXPECT_EQ(lines[1], "Found 4 text files (1 binary skipped, 0 too large, 0 errors)");
  EXPECT_EQ(lines[2], "Extracting trigrams...");
  EXPECT_THAT(lines[3], MatchesRegex("Writing index \\([0-9]+ trigrams, 4 files, 0 spill "
                                     "segment\\(s\\)\\)\\.\\.\\."));
  EXPECT_EQ(lines[4], "Index built successfully at " + (t / ".zorvid").string());
  EXPECT_THAT(lines[5], MatchesRegex("Indexed in [0-9]+\\.[0-9]s using external strategy"
                                     "( \\(peak memory [^)]+\\))?"));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t / ".zorvid")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"build.lock", "files-extra.bin", "files.bin",
                                             "filestamps.json",
                                             "index.bin", "lookup.bin", "meta.json"}));

  const std::string files = read_all(t / ".zorvid/files.bin");
  EXPECT_EQ(files.substr(0, 16),
            std::string("\xFF\xFF\xFF\xFF\0\0\xFF\xFF\xFF\xFF\0\0\x03\0\0\0", 16));
  for (const char* indexed : {".gitignore", ".env", "a.txt", "sub/d.rs"}) {
    EXPECT_THAT(files, HasSubstr(indexed));
  }
  EXPECT_THAT(files, ::testing::Not(HasSubstr("c.log")));

  auto meta = zorvid_core::IndexMeta::load(t / ".zorvid");
  ASSERT_TRUE(meta) << meta.error().display();
  zorvid_core::Blake3Hasher hasher;
  hasher.update(std::string_view(files));
  ASSERT_TRUE(meta->file_table_id.has_value());
  EXPECT_EQ(*meta->file_table_id, hasher.finalize());
  EXPECT_TRUE(meta->complete);
  EXPECT_TRUE(meta->hidden_complete);

  EXPECT_THAT(read_all(t / ".zorvid/files-extra.bin"), StartsWith("ZRVDXP02"));
  auto extra = zorvid_core::read_filename_index(t / ".zorvid");
  ASSERT_TRUE(extra && extra->has_value());
  EXPECT_THAT((*extra)->extra_paths, ::testing::Contains("b.png"));
  EXPECT_EQ((*extra)->visibility->file_table_id, *meta->file_table_id);
}

TEST_F(IndexE2e, SmallArenaSpillsAndMatchesTheMemoryStrategy) {
  make_large_tree();
  RunResult spilled = run_zorvid(
      root_, {"index", "--index-buffer", "1", "--index-path", (root_ / "ext").string(), "big"});
  ASSERT_EQ(spilled.status, 0) << spilled.err;
  EXPECT_THAT(spilled.err,
              StartsWith("Using external merge sort (arena 1 MB before spilling)\nWalking "));
  EXPECT_THAT(spilled.err, MatchesRegex("(.|\n)*Merging [0-9]+ spill segment\\(s\\) into the "
                                        "index\\.\\.\\.\n(.|\n)*"));
  RunResult memory = run_zorvid(root_, {"index", "--index-strategy", "memory", "--index-path",
                                        (root_ / "mem").string(), "big"});
  ASSERT_EQ(memory.status, 0) << memory.err;
  EXPECT_THAT(memory.err, HasSubstr("using memory strategy"));
  for (const auto& e : fs::directory_iterator(root_ / "ext")) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith("spill-")));
  }
  EXPECT_GT(fs::file_size(root_ / "ext/index.bin"), 0u);
  const auto spilled_postings = zorvid_testing::postings_by_path(root_ / "ext");
  EXPECT_FALSE(spilled_postings.empty());
  EXPECT_TRUE(spilled_postings == zorvid_testing::postings_by_path(root_ / "mem"));
  // The parallel walk may order the files differently between the two runs; when it happened
  // not to, the files themselves are equal byte for byte.
  if (read_all(root_ / "ext/files.bin") == read_all(root_ / "mem/files.bin")) {
    EXPECT_EQ(read_all(root_ / "ext/index.bin"), read_all(root_ / "mem/index.bin"));
    EXPECT_EQ(read_all(root_ / "ext/lookup.bin"), read_all(root_ / "mem/lookup.bin"));
  }
}

TEST_F(IndexE2e, WalkerOptionsAreRefused) {
  make_fixture();
  RunResult run = run_zorvid(root_, {"index", "--follow", "t"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "zorvid: `index` does not support --follow; it would be ignored and the index would "
            "not match what you asked for\n");
  EXPECT_FALSE(fs::exists(root_ / "t/.zorvid"));
}

TEST_F(IndexE2e, IndexDirectoryAboveTheRootIsRefused) {
  write("X/src/a.txt", "abc\n");
  RunResult run = run_zorvid(root_, {"index", "--index-path", "X", "X/src"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "zorvid: I/O error: index directory must not contain the source root\n");
}

// A build into an index directory it cannot write (a read-only mount) says which directory and
// what it tried to do there, not the system's text alone.
TEST_F(IndexE2e, AnIndexDirectoryOnAReadOnlyMountIsNamedWithWhatFailed) {
  struct Row {
    const char* name;
    bool indexed;
    std::string action;
  };
  const std::vector<Row> rows = {
      {"no index directory yet", false, "create the index directory"},
      {"an index built before", true,
       "create or open the lock file build.lock in the index directory"},
  };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path mount_point = root_ / ("ro" + std::to_string(++run));
    TmpfsMount mount(mount_point);
    if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    const fs::path tree = mount_point / "t";
    fs::create_directories(tree);
    std::ofstream(tree / "a.txt") << "hello\n";
    if (row.indexed) {
      ASSERT_EQ(run_zorvid(mount_point, {"index", "t"}).status, 0);
      fs::remove(tree / ".zorvid/build.lock");
    }
    ASSERT_TRUE(mount.make_read_only());
    RunResult built = run_zorvid(mount_point, {"index", "t"});
    EXPECT_EQ(built.status, 2);
    EXPECT_EQ(built.err, "zorvid: I/O error: cannot " + row.action + " `" +
                             (tree / ".zorvid").string() +
                             "`: Read-only file system (os error 30)\n");
  }
}

TEST_F(IndexE2e, TooLargeIndexBuffer) {
  make_fixture();
  RunResult run = run_zorvid(root_, {"index", "--index-buffer", "17592186044416", "t"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "zorvid: --index-buffer 17592186044416 is too large for this platform (maximum "
            "17592186044415 MB)\n");
}

TEST_F(IndexE2e, SearchUsesTheBuiltIndex) {
  make_fixture();
  ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
  RunResult run = run_zorvid(root_, {"alpha", "t"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("a.txt"));
}

// The hooked program's `index t`, held once it has walked the tree and measured the files,
// before it reads one: `change` runs while it holds. Its output is in the result's `err`.
RunResult index_changed_before_reads(const fs::path& root, const std::function<void()>& change) {
  const fs::path hold = root / "hold";
  std::ofstream(hold).put('\n');
  const fs::path log = root / "build.log";
  const pid_t pid = spawn_hooked_program(root, {"index", "t"},
                                         {"ZORVID_TEST_HOLD_BEFORE_READS=" + hold.string()}, log);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (read_all(log).find("build held before its reads\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool held = read_all(log).find("build held before its reads\n") != std::string::npos;
  if (held) change();
  fs::remove(hold);
  RunResult run = reap_program(pid, 120);
  run.err = read_all(log);
  if (!held) ADD_FAILURE() << "the build never held before its reads: " << run.err;
  return run;
}

// Files removed between the walk and their read (scratch files, a directory of them, the files
// of a directory that became a file) are not in the tree: the build says how many it left out,
// warns of nothing, and the index keeps complete hidden-file coverage, so searches use it.
TEST_F(IndexE2e, FilesRemovedDuringTheBuildLeaveTheIndexComplete) {
  make_fixture();
  for (int i = 0; i < 20; ++i) write("t/tmp/scratch" + std::to_string(i) + ".o.txt", "scratch\n");
  write("t/gen/out.txt", "needle generated\n");
  write("t/src/kept.c", "needle kept\n");
  const RunResult run = index_changed_before_reads(root_, [&] {
    fs::remove_all(root_ / "t/tmp");
    fs::remove_all(root_ / "t/gen");
    write("t/gen", "a file now\n");
  });
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("\nSkipped 21 files that could not be read because they were "
                                 "removed during extraction\n"));
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("warning")));
  const RunResult status = run_zorvid(root_, {"status", "t"});
  EXPECT_THAT(status.out, HasSubstr("Hidden coverage: complete")) << status.out << status.err;
  const RunResult search = run_zorvid(root_, {"-l", "needle", "t"});
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out, "t/src/kept.c\n");
  EXPECT_EQ(search.err, "");
  auto extra = zorvid_core::read_filename_index(root_ / "t/.zorvid");
  ASSERT_TRUE(extra && extra->has_value());
  EXPECT_EQ((*extra)->extra_paths, std::vector<std::string>{"b.png"});
}

// Entries removed while the build walks the tree (a build's temporary directory and its files,
// cleaned up meanwhile) are not in the tree: the walk counts no error, the build warns of
// nothing, and the index keeps complete hidden-file coverage, so searches use it.
TEST_F(IndexE2e, EntriesRemovedDuringTheWalkLeaveTheIndexComplete) {
  write("t/src/kept.c", "needle kept\n");
  write("t/obj/a.txt", "needle scratch\n");
  write("t/obj/deep/b.txt", "needle scratch\n");
  write("t/scratch.txt", "needle scratch\n");
  const std::string tree = fs::canonical(root_ / "t").string();
  RunOptions removing;
  removing.env = {"ZORVID_TEST_REMOVE_WHEN_WALKED=" + tree + "/obj:" + tree + "/scratch.txt"};
  const RunResult run = run_program(root_, {ZORVID_HOOKED_BINARY, "index", "t"}, removing);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Found 1 text files (0 binary skipped, 0 too large, 0 errors)"));
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("warning")));
  ASSERT_FALSE(fs::exists(root_ / "t/obj")) << "the walk met the entries it was to remove";
  const RunResult status = run_zorvid(root_, {"status", "t"});
  EXPECT_THAT(status.out, HasSubstr("Hidden coverage: complete")) << status.out << status.err;
  const RunResult search = run_zorvid(root_, {"-l", "needle", "t"});
  EXPECT_EQ(search.out, "t/src/kept.c\n");
  EXPECT_EQ(search.err, "");
}

// Files that grew after the build measured them are read as they are then, at the cost of their
// new size: a build over 300 grown files holds no more memory than the build of the still tree
// (each re-read no longer takes a buffer of the whole 64 MiB size limit), and indexes what they
// hold when read.
TEST_F(IndexE2e, FilesGrownDuringTheBuildCostTheirSize) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    write("t/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".c",
          std::string(2000, 'x') + "\n");
  }
  const RunResult still = run_program(root_, {ZORVID_HOOKED_BINARY, "index", "t"});
  ASSERT_EQ(still.status, 0) << still.err;
  fs::remove_all(root_ / "t/.zorvid");
  const RunResult run = index_changed_before_reads(root_, [&] {
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(root_ / ("t/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".c"),
                    std::ios::app)
          << "int grown_" << i << ";\n";
    }
  });
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("grew past")));
  EXPECT_LT(run.peak_rss_bytes, still.peak_rss_bytes + (std::uint64_t{32} << 20))
      << "still tree: " << still.peak_rss_bytes << " bytes";
  const RunResult search = run_zorvid(root_, {"-l", "grown_123;", "t"});
  EXPECT_EQ(search.out, "t/d3/f123.c\n") << search.err;
  EXPECT_EQ(search.err, "");
}

// An entry the build cannot read leaves the build standing but says why later searches scan.
TEST_F(IndexE2e, UnreadableFileEndsWithAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  if (run_program(root_, {"setpriv", "--version"}).status != 0) {
    GTEST_SKIP() << "setpriv is not available";
  }
  make_fixture();
  write("t/locked.txt", "secret\n");
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms(0644));
  }
  fs::permissions(root_, fs::perms::all);
  fs::permissions(root_ / "t/locked.txt", fs::perms::none);
  std::vector<std::string> argv = {
      "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZORVID_BINARY, "index", "t"};
  if (run_program(root_, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          ZORVID_BINARY, "--version"})
          .status != 0) {
    GTEST_SKIP() << "the built program cannot run as nobody";
  }
  RunResult run = run_program(root_, argv);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "warning: 1 entries could not be read; hidden-file coverage of the index is "
            "incomplete, so searches of this tree will scan it instead of using the index");
  auto extra = zorvid_core::read_filename_index(root_ / "t/.zorvid");
  ASSERT_TRUE(extra && extra->has_value());
  EXPECT_THAT((*extra)->extra_paths, ::testing::Contains("locked.txt"));
  EXPECT_FALSE((*extra)->visibility->hidden_complete);
}

// A directory left out by --exclude is never opened: one the user cannot read (root's, mode
// 700) costs the build nothing, so the index is complete and searches use it. Without
// --exclude the same build cannot read it and its searches scan.
TEST_F(IndexE2e, ExcludedUnreadableDirectoryLeavesTheIndexComplete) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  if (run_program(root_, {"setpriv", "--version"}).status != 0) {
    GTEST_SKIP() << "setpriv is not available";
  }
  fs::permissions(root_, fs::perms::all);
  const auto nobody_runs = [&](std::vector<std::string> args) {
    args.insert(args.begin(),
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZORVID_BINARY});
    return run_program(root_, args);
  };
  if (nobody_runs({"--version"}).status != 0) GTEST_SKIP() << "the program cannot run as nobody";
  struct Row {
    const char* name;
    std::vector<std::string> options;
    std::string found;  // the build's count line
    bool complete;
  };
  const Row rows[] = {
      {"--exclude db",
       {"--exclude", "db"},
       "Found 1 text files (0 binary skipped, 0 too large, 0 errors)",
       true},
      {"nothing leaves it out",
       {},
       "Found 1 text files (0 binary skipped, 0 too large, 1 errors)",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_ / "t");
    write("t/src/a.txt", "needle\n");
    write("t/db/data.txt", "needle secret\n");
    for (const char* path : {"t", "t/src", "t/src/a.txt"}) {
      ASSERT_EQ(::chown((root_ / path).c_str(), 65534, 65534), 0);
    }
    fs::permissions(root_ / "t/db", fs::perms::owner_all);
    std::vector<std::string> index = {"index"};
    index.insert(index.end(), row.options.begin(), row.options.end());
    index.push_back("t");
    const RunResult built = nobody_runs(index);
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_THAT(lines_of(built.err), ::testing::Contains(row.found)) << built.err;
    EXPECT_EQ(built.err.find("warning:") == std::string::npos, row.complete) << built.err;
    auto extra = zorvid_core::read_filename_index(root_ / "t/.zorvid");
    ASSERT_TRUE(extra && extra->has_value());
    EXPECT_EQ((*extra)->visibility->hidden_complete, row.complete);
    const RunResult searched = nobody_runs({"-l", "needle", "t"});
    EXPECT_EQ(searched.out, "t/src/a.txt\n");
    if (row.complete) {
      EXPECT_EQ(searched.err, "") << "the index answers, without a scan";
    } else {
      EXPECT_THAT(searched.err, HasSubstr("index lacks complete hidden-file coverage"));
    }
  }
}

// A damaged index in the default index directory (a copy cut short by a full disk, a damaged
// file) is rebuilt, whatever the damage: the directory is the index's own, and only the index's
// files in it are replaced. Its index then answers as the scan does, without a warning.
TEST_F(IndexE2e, DamagedDefaultIndexIsRebuilt) {
  struct Case {
    const char* name;
    const char* file;
    std::size_t size;  // the file is cut to this size
  };
  const Case cases[] = {
      {"index.bin cut short", "index.bin", 100},
      {"lookup.bin cut in an entry", "lookup.bin", 17},
      {"files.bin cut short", "files.bin", 10},
      {"meta.json cut short", "meta.json", 5},
      {"files-extra.bin cut short", "files-extra.bin", 3},
      {"filestamps.json cut short", "filestamps.json", 1},
  };
  for (int i = 0; i < 30; ++i) {
    write("t/f" + std::to_string(i) + ".txt", "needle " + std::to_string(i) + "\n");
  }
  write("t/.zorvid/notes.txt", "the user's own notes\n");
  const RunResult scan = run_zorvid(root_ / "t", {"--no-index", "-l", "needle"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
    fs::resize_file(root_ / "t/.zorvid" / c.file, c.size);
    const RunResult rebuilt = run_zorvid(root_, {"index", "t"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    const RunResult search = run_zorvid(root_ / "t", {"-l", "needle"});
    EXPECT_EQ(search.err, "");
    EXPECT_EQ(search.out, scan.out);
  }
  EXPECT_EQ(read_all(root_ / "t/.zorvid/notes.txt"), "the user's own notes\n");
}

// An index directory that cannot be created says "create", with what is in the way.
TEST_F(IndexE2e, IndexDirectoryBelowAFileCannotBeCreated) {
  write("t/a.txt", "needle\n");
  write("file", "x\n");
  for (const char* index_path : {"file/idx", "file/a/idx"}) {
    SCOPED_TRACE(index_path);
    const RunResult run = run_zorvid(root_, {"index", "--index-path", index_path, "t"});
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, StartsWith(std::string("zorvid: I/O error: cannot create the index "
                                                "directory `") +
                                    index_path + "`: "));
  }
}

// An index directory, or its .retired, that its owner may not read is said to be so, with the
// path: nothing there is an interrupted publication. Run as "nobody", since root reads every
// directory.
TEST_F(IndexE2e, UnreadableIndexDirectoryIsNamedWithThePermissionError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  if (run_program(root_, {"setpriv", "--version"}).status != 0) {
    GTEST_SKIP() << "setpriv is not available";
  }
  fs::permissions(root_, fs::perms::all);
  write("t/a.txt", "needle\n");
  fs::create_directories(root_ / "idx");
  for (const char* path : {"t", "t/a.txt", "idx"}) {
    ASSERT_EQ(::chown((root_ / path).c_str(), 65534, 65534), 0);
  }
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", ZORVID_BINARY};
  const auto nobody_runs = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = as_nobody;
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(root_, argv);
  };
  if (nobody_runs({"--version"}).status != 0) GTEST_SKIP() << "the program cannot run as nobody";
  const std::string denied = "Permission denied (os error 13)";
  const std::vector<std::string> index = {"index", "--index-path", (root_ / "idx").string(), "t"};

  fs::permissions(root_ / "idx", fs::perms::none);
  RunResult run = nobody_runs(index);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "zorvid: I/O error: cannot read the index directory `" +
                         (root_ / "idx").string() + "`: " + denied + "\n");

  fs::permissions(root_ / "idx", fs::perms::owner_all);
  ASSERT_EQ(nobody_runs(index).status, 0);
  fs::create_directories(root_ / "idx/.retired");
  ASSERT_EQ(::chown((root_ / "idx/.retired").c_str(), 65534, 65534), 0);
  fs::permissions(root_ / "idx/.retired", fs::perms::none);
  run = nobody_runs(index);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "zorvid: I/O error: cannot read `" + (root_ / "idx/.retired").string() +
                         "`: " + denied + "\n");
}

// A search stopped while it opens the index holds the directory's lock shared (here the test
// holds it): the build waits its patience of 30 s for it once, then goes on without it, rather
// than waiting again at every step that takes the lock.
TEST_F(IndexE2e, StoppedReaderHoldsTheBuildUpOnlyOnce) {
  for (int i = 0; i < 40; ++i) {
    write("t/f" + std::to_string(i) + ".txt", "needle " + std::to_string(i) + "\n");
  }
  ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
  write("t/new.txt", "needle new\n");
  {
    const zorvid_core::ScopedFd reader(
        ::open((root_ / "t/.zorvid").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    ASSERT_EQ(::flock(reader.get(), LOCK_SH), 0);
    RunOptions patient;
    patient.timeout_seconds = 300;
    const auto start = std::chrono::steady_clock::now();
    const RunResult built = run_zorvid(root_, {"index", "t"}, patient);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_GE(took, std::chrono::seconds(25));
    EXPECT_LT(took, std::chrono::seconds(45));
  }
  const RunResult search = run_zorvid(root_ / "t", {"-l", "needle"});
  EXPECT_EQ(search.err, "");
  EXPECT_THAT(search.out, HasSubstr("new.txt\n"));
  EXPECT_EQ(search.out, run_zorvid(root_ / "t", {"--no-index", "-l", "needle"}).out);
}

// An --index-path directory that shows no sign of having held an index (no lock, no .retired,
// no file that reads as the index's) holds a user's files, even under an index file's name:
// the build refuses it, naming the file, and changes nothing there.
TEST_F(IndexE2e, UsersFileWithAnIndexNameIsKeptWhereNoIndexWas) {
  struct Case {
    const char* name;
    std::string entry;  // the directory's one entry
    std::string file;   // the user's file: the entry, or a file inside it
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {
      {"settings as meta.json", "meta.json", "meta.json",
       "{\"theme\": \"dark\", \"my\": \"settings\"}\n",
       "which does not read as an index's meta.json (JSON error: "},
      {"data as index.bin", "index.bin", "index.bin", std::string(4096, '\x5a'),
       "which does not read as an index's index.bin (there is no lookup.bin beside it)"},
      {"notes in .index-build", ".index-build", ".index-build/notes.txt", "my notes\n",
       "which does not read as an index's .index-build (it holds \"notes.txt\")"},
      {"a file in a spill directory's name", "spill-9-9.tmp", "spill-9-9.tmp/keep.txt", "mine\n",
       "which does not read as an index's spill-9-9.tmp (it holds \"keep.txt\")"},
  };
  write("t/a.txt", "needle\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / ("idx-" + c.entry);
    write(dir.filename().string() + "/" + c.file, c.bytes);
    const RunResult run = run_zorvid(root_, {"index", "--index-path", dir.string(), "t"});
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("zorvid: I/O error: index directory " + dir.string() +
                                   " holds \"" + c.entry + "\", " + c.why));
    EXPECT_EQ(read_all(dir / c.file), c.bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

// A damaged index in an --index-path directory is rebuilt where the directory shows it held
// one: its build lock, or, with the lock gone, an index file that still reads as the index's.
TEST_F(IndexE2e, DamagedIndexInANamedDirectoryIsRebuilt) {
  for (int i = 0; i < 10; ++i) {
    write("t/f" + std::to_string(i) + ".txt", "needle " + std::to_string(i) + "\n");
  }
  const std::string idx = (root_ / "idx").string();
  const RunResult scan = run_zorvid(root_ / "t", {"--no-index", "-l", "needle"});
  for (const bool lock_kept : {true, false}) {
    SCOPED_TRACE(lock_kept ? "build.lock kept" : "build.lock removed");
    ASSERT_EQ(run_zorvid(root_, {"index", "--index-path", idx, "t"}).status, 0);
    fs::resize_file(root_ / "idx/meta.json", 5);
    if (!lock_kept) fs::remove(root_ / "idx/build.lock");
    const RunResult rebuilt = run_zorvid(root_, {"index", "--index-path", idx, "t"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    const RunResult search = run_zorvid(root_ / "t", {"--index-path", idx, "-l", "needle"});
    EXPECT_EQ(search.err, "");
    EXPECT_EQ(search.out, scan.out);
  }
}

// What a failed save can leave in an index directory that shows no other sign of its index
// (no lock, nothing that reads as an index file): the default directory is the program's own,
// and the build replaces it there and answers; in a directory named with --index-path it may
// be the user's, and the build refuses it by name and leaves it as it was.
TEST_F(IndexE2e, WhatAFailedSaveLeavesIsRebuiltInTheDefaultDirectoryOnly) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> left;  // file name -> contents
  };
  const Case cases[] = {
      {"an empty meta.json", {{"meta.json", ""}}},
      {"meta.json cut short beside an empty lookup.bin",
       {{"meta.json", "{\"vers"}, {"lookup.bin", ""}}},
  };
  write("t/a.txt", "needle\n");
  write("t/b.txt", "haystack needle\n");
  const RunResult scan = run_zorvid(root_ / "t", {"--no-index", "-l", "needle"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(root_ / "t/.zorvid", ignored);
    fs::remove_all(root_ / "idx", ignored);
    for (const auto& [file, text] : c.left) {
      write("t/.zorvid/" + file, text);
      write("idx/" + file, text);
    }

    const RunResult built = run_zorvid(root_, {"index", "t"});
    EXPECT_EQ(built.status, 0) << built.err;
    const RunResult search = run_zorvid(root_ / "t", {"-l", "needle"});
    EXPECT_EQ(search.err, "");
    EXPECT_EQ(search.out, scan.out);

    const RunResult refused =
        run_zorvid(root_, {"index", "--index-path", (root_ / "idx").string(), "t"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err,
                HasSubstr(" holds \"meta.json\", which does not read as an index's meta.json ("));
    EXPECT_THAT(refused.err, HasSubstr("; refusing to replace files there (choose an empty or new "
                                       "directory)\n"));
    for (const auto& [file, text] : c.left) EXPECT_EQ(read_all(root_ / "idx" / file), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "idx"), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(c.left.size()));
  }
}

// A .retired that is a link to a directory of the user's is refused before anything is settled
// or removed, by the build and by the server's start: nothing there that looks like a journal,
// a backup or a marker is touched, and the index stays as it was.
TEST_F(IndexE2e, RetiredThatIsALinkIsRefusedBeforeAnythingIsTouched) {
  write("t/a.txt", "hello needle\n");
  ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
  const std::map<std::string, std::string> user_files = {
      {"publishing-notes.tmp", "keep 1\n"},          {"publishing-2024", "my text\n"},
      {"generation-2024/important.txt", "keep 3\n"}, {"committed-1-2", ""},
      {"generation-1-2/index.bin", "keep 5\n"},
  };
  for (const auto& [name, text] : user_files) write("userdir/" + name, text);
  fs::remove_all(root_ / "t/.zorvid/.retired");
  fs::create_directory_symlink(root_ / "userdir", root_ / "t/.zorvid/.retired");
  const std::string meta = read_all(root_ / "t/.zorvid/meta.json");
  const std::string refusal =
      "holds \".retired\", which does not read as an index's .retired (not a directory)";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"index", "t"},
        std::vector<std::string>{"serve", "--no-watch", "t"}}) {
    SCOPED_TRACE(args.front());
    const RunResult run = run_zorvid(root_, args);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr(refusal));
    for (const auto& [name, text] : user_files) {
      EXPECT_EQ(read_all(root_ / "userdir" / name), text) << name;
      EXPECT_TRUE(fs::exists(root_ / "userdir" / name)) << name;
    }
    EXPECT_EQ(read_all(root_ / "t/.zorvid/meta.json"), meta);
  }
}

// An index directory that holds another tree's index, with no server holding it, is built into
// all the same, with a warning that names both trees: the tree whose index is replaced, whose
// searches through the directory scan from now on, and the tree it now holds. Building the same
// tree again, or a copy of a tree into the index directory that came with it, says nothing.
TEST_F(IndexE2e, BuildOverAnotherTreesIndexSaysWhoseItWas) {
  write("t/src/a.c", "needle src\n");
  write("t/docs/b.c", "needle docs\n");
  ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
  const fs::path t = fs::canonical(root_ / "t");
  const fs::path src = t / "src";
  const auto warning = [&](const fs::path& was, const fs::path& now) {
    return "warning: the index directory `" + (t / ".zorvid").string() + "` held the index of `" +
           was.string() + "`; it now holds the index of `" + now.string() + "`";
  };
  struct Step {
    const char* name;
    fs::path cwd;
    std::vector<std::string> args;
    std::string warning;  // empty: none
  };
  const Step steps[] = {
      {"the subdirectory into the tree's",
       src,
       {"index", "--index-path", "../.zorvid"},
       warning(t, src)},
      {"the subdirectory again", src, {"index", "--index-path", "../.zorvid"}, ""},
      {"the tree back into its own", root_, {"index", "t"}, warning(src, t)},
      {"the tree again", root_, {"index", "t"}, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const RunResult run = run_zorvid(step.cwd, step.args);
    EXPECT_EQ(run.status, 0) << run.err;
    if (step.warning.empty()) {
      EXPECT_THAT(run.err, Not(HasSubstr("warning:")));
    } else {
      EXPECT_THAT(run.err, HasSubstr(step.warning));
    }
  }
  EXPECT_EQ(run_zorvid(root_, {"-l", "needle", "--sort", "path", "t"}).out,
            "t/docs/b.c\nt/src/a.c\n");
  ASSERT_EQ(run_program(root_, {"cp", "-a", "t", "copy"}).status, 0);
  const RunResult copy = run_zorvid(root_, {"index", "copy"});
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_THAT(copy.err, Not(HasSubstr("warning:")));
}

// A misspelt path is named as it was given, as a search names a missing target; nothing is
// created for it.
TEST_F(IndexE2e, MissingPathIsNamedAsGiven) {
  for (const char* command : {"index", "status"}) {
    SCOPED_TRACE(command);
    const RunResult run = run_zorvid(root_, {command, "projet-typo"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zorvid: projet-typo: No such file or directory (os error 2)\n");
    EXPECT_FALSE(fs::exists(root_ / "projet-typo"));
  }
}

}  // namespace
}  // namespace zorvid_test
