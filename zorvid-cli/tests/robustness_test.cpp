// End-to-end tests of odd and hostile inputs: special files where regular ones are expected,
// damaged or planted index files, and files that changed after the index was built. Each
// outcome is a clear message, or the same result as the scan.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_util.h"

namespace zorvid_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Robustness : public TempTree {};

// A small indexed tree: t/ with its index in t/.zorvid.
class IndexedTree : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    write("t/a.txt", "needle one\n");
    write("t/sub/b.txt", "needle two\nother\n");
    write("t/c.txt", "nothing\n");
    RunResult built = run_zorvid(root_, {"index", "t"});
    ASSERT_EQ(built.status, 0) << built.err;
    scan_ = run_zorvid(root_, {"--no-index", "--sort", "path", "needle", "t"});
    ASSERT_EQ(scan_.status, 0);
    ASSERT_EQ(scan_.out, "t/a.txt:needle one\nt/sub/b.txt:needle two\n");
  }
  fs::path index_dir() const { return root_ / "t" / ".zorvid"; }
  // The indexed search with a bound on its time: a blocked open fails the test, not the run.
  RunResult search(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--sort", "path"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("needle");
    args.push_back("t");
    RunOptions options;
    options.timeout_seconds = 20;
    return run_zorvid(root_, args, options);
  }
  RunResult scan_;
};

// What an index file can be replaced with by someone who can write the index directory.
enum class Planted { Fifo, LinkToDevZero, Directory, HugeSparse, LinkToFile };

void plant(const fs::path& file, Planted what) {
  fs::remove_all(file);
  switch (what) {
    case Planted::Fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      break;
    case Planted::LinkToDevZero:
      fs::create_symlink("/dev/zero", file);
      break;
    case Planted::Directory:
      fs::create_directory(file);
      break;
    case Planted::HugeSparse: {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);  // 3 GiB of holes
      ::close(fd);
      break;
    }
    case Planted::LinkToFile:
      fs::create_symlink("/etc/hostname", file);
      break;
  }
}

// Each index file replaced by each special file: the search neither blocks nor reads a device
// until memory runs out; it warns and answers as the scan does. status and --files end too.
TEST_F(IndexedTree, SpecialIndexFilesMakeTheIndexUnusableNotTheSearch) {
  const fs::path saved = root_ / "saved";
  fs::copy(index_dir(), saved, fs::copy_options::recursive);
  struct Kind {
    const char* name;
    Planted what;
  };
  const Kind kinds[] = {{"FIFO", Planted::Fifo},
                        {"link to /dev/zero", Planted::LinkToDevZero},
                        {"directory", Planted::Directory},
                        {"huge sparse file", Planted::HugeSparse},
                        {"link to a file", Planted::LinkToFile}};
  for (const char* file :
       {"lookup.bin", "index.bin", "files.bin", "files-extra.bin", "meta.json"}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(file) + " is a " + kind.name);
      fs::remove_all(index_dir());
      fs::copy(saved, index_dir(), fs::copy_options::recursive);
      plant(index_dir() / file, kind.what);
      RunResult run = search();
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, scan_.out);
      EXPECT_THAT(run.err, HasSubstr("warning: "));
      EXPECT_THAT(run.err, Not(HasSubstr("worker thread")));

      RunOptions options;
      options.timeout_seconds = 20;
      RunResult files = run_zorvid(root_, {"--files", "--sort", "path", "t"}, options);
      EXPECT_EQ(files.status, 0) << files.err;
      EXPECT_EQ(files.out, "t/a.txt\nt/c.txt\nt/sub/b.txt\n");

      RunResult status = run_zorvid(root_, {"status", "t"}, options);
      EXPECT_LT(status.status, 128) << "killed: " << status.err;
      if (std::string(file) != "meta.json" && kind.what != Planted::LinkToFile &&
          kind.what != Planted::HugeSparse) {
        EXPECT_THAT(status.err, HasSubstr(file)) << status.out;
      }
    }
  }
}

// Each fault of an index file is named with the file: never a bare size or allocation error,
// and a damaged meta.json is not reported as a missing index.
TEST_F(IndexedTree, DamagedIndexFilesAreNamed) {
  struct Case {
    const char* name;
    const char* file;
    Planted what;
    const char* search_warning;
  };
  const Case cases[] = {
      {"lookup.bin a directory", "lookup.bin", Planted::Directory,
       "warning: index unusable (I/O error: lookup.bin: Is a directory (os error 21)) - "
       "scanning filesystem\n"},
      {"index.bin a directory", "index.bin", Planted::Directory,
       "warning: index unusable (I/O error: index.bin: Is a directory (os error 21)) - "
       "scanning filesystem\n"},
      {"files.bin a FIFO", "files.bin", Planted::Fifo,
       "warning: index unusable (I/O error: files.bin: not a regular file) - scanning "
       "filesystem\n"},
      {"files-extra.bin a directory", "files-extra.bin", Planted::Directory,
       "warning: atomic index visibility unavailable (I/O error: files-extra.bin: Is a directory "
       "(os error 21)) - scanning filesystem\n"},
      {"files.bin a link", "files.bin", Planted::LinkToFile,
       "warning: index unusable (I/O error: files.bin: is a symbolic link) - scanning "
       "filesystem\n"},
  };
  const fs::path saved = root_ / "saved";
  fs::copy(index_dir(), saved, fs::copy_options::recursive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(index_dir());
    fs::copy(saved, index_dir(), fs::copy_options::recursive);
    plant(index_dir() / c.file, c.what);
    RunResult run = search();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, scan_.out);
    EXPECT_EQ(run.err, c.search_warning);
  }

  fs::remove_all(index_dir());
  fs::copy(saved, index_dir(), fs::copy_options::recursive);
  write("t/.zorvid/meta.json", "{not json");
  RunResult status = run_zorvid(root_, {"status", "t"});
  EXPECT_EQ(status.status, 2);
  EXPECT_THAT(status.err, HasSubstr("meta.json: JSON error"));
  EXPECT_THAT(status.out, Not(HasSubstr("No index found")));
}

TEST_F(Robustness, IgnoreFileThatIsADirectoryIsReportedAndTheSearchGoesOn) {
  write("t/a.txt", "needle\n");
  write("t/b.log", "needle\n");
  write("ign", "*.log\n");
  fs::create_directories(root_ / "dir");
  RunResult run = run_zorvid(
      root_, {"--no-index", "--ignore-file", "dir", "--ignore-file", "ign", "needle", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/a.txt:needle\n");
  EXPECT_THAT(run.err, HasSubstr("dir: Is a directory (os error 21)"));
  EXPECT_THAT(run.err, Not(HasSubstr("worker thread")));
}

TEST_F(Robustness, PatternFileThatIsADirectoryIsAnError) {
  write("t/a.txt", "needle\n");
  fs::create_directories(root_ / "dir");
  RunResult run = run_zorvid(root_, {"--no-index", "-f", "dir", "t"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zorvid: dir: Is a directory (os error 21)\n");
}

TEST_F(Robustness, PatternFileMayBeAPipe) {
  write("t/a.txt", "needle\nother\n");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  RunResult run = run_program(
      root_,
      {"sh", "-c", "printf 'needle\\n' > fifo & exec \"$0\" --no-index -f fifo t", ZORVID_BINARY});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "t/a.txt:needle\n");
}

}  // namespace
}  // namespace zorvid_test
