// End-to-end tests of odd and hostile inputs: special files where regular ones are expected,
// damaged or planted index files, and files that changed after the index was built. Each
// outcome is a clear message, or the same result as the scan.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "index/dir_lock.h"
#include "index/meta.h"
#include "testing/proc_tasks.h"

namespace zorvid_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Robustness : public TempTree {};

using zorvid_testing::read_text;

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

// Whether a thread of process `pid` sleeps for a time (state S in clock_nanosleep), as
// /proc/<pid>/task/ shows it.
bool some_thread_sleeps(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(zorvid_testing::tasks_of(pid), ec)) {
    if (zorvid_testing::task_sleeps_in(task.path(), {SYS_clock_nanosleep, SYS_nanosleep})) {
      return true;
    }
  }
  return false;
}

// Waits until a child of this process that runs the program `name` has a thread asleep for a
// time; false when `timeout` passes first.
bool wait_until_a_child_sleeps(const std::string& name, std::chrono::seconds timeout) {
  const std::string parent = std::to_string(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string pid_text = entry.path().filename().string();
      if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
      // "pid (name) S ppid ...": the name may hold spaces and parentheses.
      const std::string stat = read_text(entry.path() / "stat");
      const std::size_t open = stat.find('(');
      const std::size_t close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      if (stat.compare(open + 1, close - open - 1, name) != 0) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      std::string ppid;
      rest >> state >> ppid;
      if (ppid == parent && some_thread_sleeps(std::stoi(pid_text))) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A search that starts while a publication has moved lookup.bin aside (under the index
// directory's lock) waits for the publication and searches the index: it never mistakes the
// moment for a missing index.
TEST_F(IndexedTree, SearchDuringAPublicationsMoveUsesTheIndex) {
  const fs::path lookup = index_dir() / "lookup.bin";
  const fs::path aside = index_dir() / "lookup.bin.moved";
  auto lock = std::make_unique<zorvid_core::IndexDirLock>(
      zorvid_core::IndexDirLock::exclusive(index_dir()));
  ASSERT_TRUE(lock->held());
  fs::rename(lookup, aside);
  std::atomic<bool> search_waited{false};
  std::thread publisher([&] {
    // The search was refused the lock and sleeps before its next try.
    search_waited = wait_until_a_child_sleeps("zorvid", std::chrono::seconds(15));
    fs::rename(aside, lookup);
    lock.reset();
  });
  const RunResult run = search();
  publisher.join();
  EXPECT_TRUE(search_waited) << "the search never waited for the lock";
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, scan_.out);
  EXPECT_THAT(run.err, Not(HasSubstr("no index")));
}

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
// and a damaged meta.json is named in the warning before the status reports no index.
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
  // The status has no index to report on; its warning names the damage.
  write("t/.zorvid/meta.json", "{not json");
  RunResult status = run_zorvid(root_, {"status", "t"});
  EXPECT_EQ(status.status, 0);
  EXPECT_THAT(status.err, HasSubstr("warning: index unusable (meta.json: JSON error"));
  EXPECT_THAT(status.out, StartsWith("No index found at "));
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

// Files replaced after the build: a directory by a link out of the tree, a file by a FIFO, a
// link to /dev/zero or a link to a file outside. The indexed search opens candidates as the
// walk does, so it neither follows the links nor blocks, and answers as the scan does.
TEST_F(IndexedTree, CandidatesReplacedAfterTheBuildAreOpenedAsTheWalkDoes) {
  write("outside/b.txt", "needle secret\n");
  write("outside/a.txt", "needle secret\n");
  fs::remove_all(root_ / "t" / "sub");
  fs::create_symlink(root_ / "outside", root_ / "t" / "sub");
  fs::remove(root_ / "t" / "a.txt");
  ASSERT_EQ(::mkfifo((root_ / "t" / "a.txt").c_str(), 0600), 0);
  fs::remove(root_ / "t" / "c.txt");
  fs::create_symlink("/dev/zero", root_ / "t" / "c.txt");
  RunResult scan = run_zorvid(root_, {"--no-index", "--sort", "path", "needle", "t"});
  RunResult run = search();
  EXPECT_EQ(run.status, scan.status);
  EXPECT_EQ(run.out, scan.out);
  EXPECT_THAT(run.out, Not(HasSubstr("secret")));
  RunResult all = search({"-v"});  // every indexed file is a candidate
  EXPECT_THAT(all.out, Not(HasSubstr("secret")));
  EXPECT_LT(all.status, 128);

  fs::remove(root_ / "t" / "a.txt");
  fs::create_symlink(root_ / "outside" / "a.txt", root_ / "t" / "a.txt");
  RunResult linked = search();
  EXPECT_THAT(linked.out, Not(HasSubstr("secret")));
}

// Damage that keeps every size: each is caught where the file is read (a lookup entry and a
// posting run when a query reads them; this table is small enough for one lookup to read it
// whole) and the search answers as the scan does.
TEST_F(IndexedTree, DamageThatKeepsTheSizesIsNeverAnAnswer) {
  const fs::path saved = root_ / "saved";
  fs::copy(index_dir(), saved, fs::copy_options::recursive);
  auto patch = [&](const char* file, const std::function<void(std::string&)>& change) {
    std::string bytes = read_text(index_dir() / file);
    change(bytes);
    std::ofstream(index_dir() / file, std::ios::binary | std::ios::trunc) << bytes;
  };
  auto set_u32 = [](std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  struct Case {
    const char* name;
    const char* file;
    std::function<void(std::string&)> change;
    const char* warning;  // the start of the warning
  };
  const Case cases[] = {
      {"index.bin zero-filled", "index.bin",
       [](std::string& b) { std::fill(b.begin(), b.end(), '\0'); },
       "warning: index unusable (corrupted index: posting run of trigram "},
      {"file ids beyond the table", "index.bin",
       [&](std::string& b) {
         for (std::size_t at = 0; at + 6 <= b.size(); at += 6) set_u32(b, at, 7);
       },
       "warning: index unusable (corrupted index: posting run of trigram "},
      {"two trigrams swapped", "lookup.bin",
       [](std::string& b) { std::swap_ranges(b.begin(), b.begin() + 4, b.begin() + 16); },
       "warning: index unusable (corrupted index: lookup.bin not sorted at entry 1"},
      {"a run moved", "lookup.bin", [&](std::string& b) { set_u32(b, 16 + 4, 0); },
       "warning: index unusable (corrupted index: lookup entry 1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(index_dir());
    fs::copy(saved, index_dir(), fs::copy_options::recursive);
    patch(c.file, c.change);
    // Damage on the disk changes no stamp, where the copy and the rewrite above did: the
    // record is stamped again, so that the damage itself is what the search meets.
    auto meta = zorvid_core::IndexMeta::load(index_dir());
    ASSERT_TRUE(meta.has_value());
    ASSERT_TRUE(meta->save(index_dir()).has_value());
    RunResult run = search();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, scan_.out);
    EXPECT_THAT(run.err, ::testing::StartsWith(c.warning));
  }
}

TEST_F(Robustness, IndexDirectoryThatIsALinkIsRefused) {
  write("t/a.txt", "needle\n");
  write("elsewhere/meta.json", "mine\n");
  fs::create_symlink(root_ / "elsewhere", root_ / "t" / ".zorvid");
  RunResult run = run_zorvid(root_, {"index", "t"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("is a symbolic link; refusing to write the index through it"));
  EXPECT_EQ(read_text(root_ / "elsewhere" / "meta.json"), "mine\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "elsewhere"), fs::directory_iterator()),
            1);
}

TEST_F(Robustness, IndexDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  write("t/a.txt", "needle\n");
  fs::create_directories(root_ / "t" / ".zorvid");
  ASSERT_EQ(::chown((root_ / "t" / ".zorvid").c_str(), 65534, 65534), 0);
  RunResult run = run_zorvid(root_, {"index", "t"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("belongs to another user"));
  EXPECT_TRUE(fs::is_empty(root_ / "t" / ".zorvid"));
}

TEST_F(Robustness, IndexPathWithTheUsersOwnFilesIsRefused) {
  write("t/a.txt", "needle\n");
  write("notes/meta.json", "my notes\n");
  write("notes/todo.txt", "buy milk\n");
  RunResult run = run_zorvid(root_, {"index", "--index-path", "notes", "t"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("holds \"meta.json\", which does not read as an index's "
                                 "meta.json (JSON error: "));
  EXPECT_THAT(run.err, HasSubstr("; \"todo.txt\", which is not part of an index"));
  EXPECT_EQ(read_text(root_ / "notes" / "meta.json"), "my notes\n");

  // An empty directory, and then the same directory with its index, are fine.
  fs::create_directories(root_ / "fresh");
  EXPECT_EQ(run_zorvid(root_, {"index", "--index-path", "fresh", "t"}).status, 0);
  RunResult again = run_zorvid(root_, {"index", "--index-path", "fresh", "t"});
  EXPECT_EQ(again.status, 0) << again.err;
}

// An index directory that holds only entries with the index's names is the index's where it
// shows that it held an index (here the build.lock an earlier build left): whatever those files
// hold (a copy cut short by a full disk, a damaged file), the build replaces them and its index
// answers. Where nothing shows an index, a file that does not read as the index file of its
// name is the user's: the build refuses the directory naming it. Beside a file of another
// name, the build refuses the directory, names every such file and leaves the directory
// exactly as it was, build.lock included.
TEST_F(Robustness, IndexPathHoldingOnlyIndexNamesIsRebuiltWhereAnIndexWas) {
  write("t/a.txt", "needle\n");
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"meta.json", R"({"important":"data"})"},
      {"files.bin", "my list of files\n"},
      {"index.bin", "my index of things\n"},
      {"filestamps.json", "[\"stamps\", \"collection\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "notes");
    write(std::string("notes/") + c.name, c.text);
    RunResult refused = run_zorvid(root_, {"index", "--index-path", "notes", "t"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err, HasSubstr(std::string("holds \"") + c.name +
                                       "\", which does not read as an index's " + c.name));
    EXPECT_EQ(read_text(root_ / "notes" / c.name), c.text);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "notes"), fs::directory_iterator()), 1);

    write("notes/build.lock", "");
    RunResult built = run_zorvid(root_, {"index", "--index-path", "notes", "t"});
    EXPECT_EQ(built.status, 0) << built.err;
    RunResult search = run_zorvid(root_, {"--index-path", "notes", "needle", "t"});
    EXPECT_EQ(search.out, "t/a.txt:needle\n");
    EXPECT_EQ(search.err, "");

    fs::remove_all(root_ / "notes");
    write(std::string("notes/") + c.name, c.text);
    write("notes/build.lock", "");
    write("notes/todo.txt", "buy milk\n");
    write("notes/plan.md", "plan\n");
    RunResult run = run_zorvid(root_, {"index", "--index-path", "notes", "t"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "zorvid: I/O error: index directory notes holds \"plan.md\", which is not part of an "
              "index; \"todo.txt\", which is not part of an index; refusing to replace files "
              "there (choose an empty or new directory)\n");
    EXPECT_EQ(read_text(root_ / "notes" / c.name), c.text);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "notes"), fs::directory_iterator()), 4);
  }

  // What the index server leaves when it starts without an index (empty data files beside an
  // incomplete meta.json) is an index's, and is replaced.
  fs::remove_all(root_ / "notes");
  for (const char* name : {"lookup.bin", "index.bin", "files.bin"}) {
    write(std::string("notes/") + name, "");
  }
  zorvid_core::IndexMeta empty = zorvid_core::IndexMeta::create("", 0, 0);
  empty.complete = false;
  ASSERT_TRUE(empty.save(root_ / "notes"));
  RunResult built = run_zorvid(root_, {"index", "--index-path", "notes", "t"});
  EXPECT_EQ(built.status, 0) << built.err;
  RunResult search = run_zorvid(root_, {"--index-path", "notes", "needle", "t"});
  EXPECT_EQ(search.out, "t/a.txt:needle\n");
  EXPECT_EQ(search.err, "");
}

// The index holds the names and trigrams of what it covers: it is no more readable than the
// least readable file or directory of the tree.
TEST_F(Robustness, IndexIsNoMoreReadableThanItsTree) {
  const mode_t old_umask = ::umask(022);
  struct Case {
    const char* name;
    const char* private_path;  // made unreadable to group and others, or nothing
    mode_t mode;
    mode_t want;  // the index directory's group and other bits
  };
  const Case cases[] = {
      {"readable tree", nullptr, 0, 0055},
      {"one private file", "t/sub/secret.txt", 0600, 0},
      {"one directory others cannot list", "t/sub", 0750, 0050},
      {"one file only the group may read", "t/a.txt", 0640, 0050},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "t");
    write("t/a.txt", "needle\n");
    write("t/sub/secret.txt", "password\n");
    fs::permissions(root_ / "t", fs::perms(0755));
    fs::permissions(root_ / "t/sub", fs::perms(0755));
    if (c.private_path != nullptr) {
      ASSERT_EQ(::chmod((root_ / c.private_path).c_str(), c.mode), 0);
    }
    RunResult run = run_zorvid(root_, {"index", "t"});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "t" / ".zorvid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700 | c.want);
  }
  ::umask(old_umask);
}

TEST_F(Robustness, SecondBuildOfOneIndexIsRefusedWhileTheFirstRuns) {
  write("t/a.txt", "needle\n");
  ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
  // A running build holds the lock; this test holds it in its place.
  const int fd = ::open((root_ / "t" / ".zorvid" / "build.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  RunResult run = run_zorvid(root_, {"index", "t"});
  ::close(fd);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "zorvid: I/O error: another build of the index at " +
                         (fs::canonical(root_) / "t" / ".zorvid").string() + " is running\n");
  // The index the first build published still answers.
  RunResult search = run_zorvid(root_, {"needle", "t"});
  EXPECT_EQ(search.status, 0);
  EXPECT_EQ(search.out, "t/a.txt:needle\n");
  EXPECT_EQ(search.err, "");
}

TEST_F(Robustness, ConcurrentBuildsNeverCorruptTheIndex) {
  for (int i = 0; i < 40; ++i)
    write("t/f" + std::to_string(i) + ".txt", "needle " + std::to_string(i) + "\n");
  RunResult scan = run_zorvid(root_, {"--no-index", "--sort", "path", "needle", "t"});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunResult runs = run_program(
        root_, {"sh", "-c",
                "for i in 1 2 3 4; do (\"$0\" index t >/dev/null 2>err$i; echo $? >rc$i) & done; "
                "\"$0\" --sort path needle t >during 2>during.err; wait",
                ZORVID_BINARY});
    ASSERT_EQ(runs.status, 0) << runs.err;
    int succeeded = 0;
    for (int i = 1; i <= 4; ++i) {
      const std::string rc = read_text(root_ / ("rc" + std::to_string(i)));
      const std::string err = read_text(root_ / ("err" + std::to_string(i)));
      if (rc == "0\n") {
        ++succeeded;
      } else {
        EXPECT_EQ(rc, "2\n");
        EXPECT_THAT(err, HasSubstr("is running")) << err;
      }
    }
    EXPECT_GE(succeeded, 1);
    // A search during the builds answers as the scan does, with or without a warning.
    EXPECT_EQ(read_text(root_ / "during"), scan.out) << read_text(root_ / "during.err");
    RunResult after = run_zorvid(root_, {"--sort", "path", "needle", "t"});
    EXPECT_EQ(after.out, scan.out);
    EXPECT_EQ(after.err, "");
  }
}

// Searches while `zorvid index` rebuilds the index again and again (a refresh from a timer,
// say) each meet the previous index or the new one, whole: every answer is the scan's, and no
// search is killed by a signal (a map of a file cut short would raise SIGBUS). Between builds a
// directory of files without the needle comes and goes, so that consecutive generations number
// the files differently. The search loop is one process beside the builds; the whole run is
// bounded by the builds (fewer files in the sanitizer lanes, where the program is several times
// slower).
//
// A publication holds the directory's lock for a few renames and one sync of the directory,
// which a busy disk can stretch past a search's 2 s wait for it: such a search says that the
// index directory is locked, scans, and still answers as the scan does. That warning is the only
// one a search may print here.
TEST_F(Robustness, SearchesDuringRebuildsAnswerAsTheScan) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kFiles = 600;
#else
  constexpr int kFiles = 2000;
#endif
  constexpr int kBuilds = 40;
  for (int i = 0; i < kFiles; ++i) {
    write("t/d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt",
          "line " + std::to_string(i) + (i % 97 == 0 ? " needle\n" : " hay\n"));
  }
  ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
  const RunResult scan = run_zorvid(root_, {"--no-index", "--sort", "path", "needle", "t"});
  ASSERT_EQ(scan.status, 0);
  ASSERT_FALSE(scan.out.empty());
  const std::string script = R"(
zorvid=$0; builds=$1
i=0
while [ ! -e stop ]; do
  i=$((i + 1))
  "$zorvid" --sort path needle t >out.$i 2>err.$i
  echo $? >rc.$i
done &
searcher=$!
b=0
while [ $b -lt "$builds" ]; do
  b=$((b + 1))
  if [ $((b % 2)) -eq 1 ]; then
    mkdir -p t/pad
    p=0
    while [ $p -lt 50 ]; do p=$((p + 1)); echo "pad $p of build $b" >t/pad/p$p.txt; done
  else
    rm -rf t/pad
  fi
  "$zorvid" index t >/dev/null 2>build.err || { echo "build $b failed:"; cat build.err; }
done
touch stop
wait "$searcher"
)";
  RunOptions options;
  options.timeout_seconds = 500;
  const RunResult run =
      run_program(root_, {"sh", "-c", script, ZORVID_BINARY, std::to_string(kBuilds)}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "") << "a build failed";
  int searches = 0;
  while (fs::exists(root_ / ("out." + std::to_string(searches + 1)))) ++searches;
  EXPECT_GE(searches, 5) << "too few searches ran during the builds to tell";
  const std::string locked =
      "warning: the index directory is locked by a build or publication in progress - scanning "
      "filesystem\n";
  int answered = 0;
  int waited_out = 0;
  for (int i = 1; i <= searches; ++i) {
    SCOPED_TRACE("search " + std::to_string(i));
    const std::string suffix = "." + std::to_string(i);
    const std::string rc = read_text(root_ / ("rc" + suffix));
    if (rc.empty()) continue;  // stopped before it ended: only the last one can be
    ++answered;
    EXPECT_EQ(rc, "0\n");
    const std::string err = read_text(root_ / ("err" + suffix));
    if (err == locked) {
      ++waited_out;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(read_text(root_ / ("out" + suffix)), scan.out);
  }
  EXPECT_GE(answered, searches - 1);
  // Most searches open an index: a lock held throughout would leave them all scanning.
  EXPECT_LT(waited_out * 2, answered) << waited_out << " of " << answered << " waited out the lock";
}

// A large file rewritten in place while it is read (a log, a build output copied over) is
// indexed and searched as it was read or left for the next build; neither the build nor the
// search through the index nor the scan dies of it.
TEST_F(Robustness, FileRewrittenWhileReadKillsNoBuildAndNoSearch) {
  write("t/a.txt", "a needle in a small file\n");
  const std::string content = large_text(std::size_t{6} << 20);
  write("t/big.txt", content);
  {
    RewriteLoop loop(root_ / "t/big.txt", content);
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::vector<std::vector<std::string>> commands = {
          {"index", "t"}, {"-c", "needle", "t"}, {"--no-index", "-c", "needle", "t"}};
      for (const auto& args : commands) {
        RunResult run = run_zorvid(root_, args);
        EXPECT_LT(run.status, 128) << args[0] << " was killed by a signal\n" << run.err;
      }
    }
    EXPECT_GT(loop.rewrites(), 0U);
  }
  // Once the file holds still, a build takes it in whole.
  RunResult built = run_zorvid(root_, {"index", "t"});
  ASSERT_EQ(built.status, 0) << built.err;
  RunResult indexed = run_zorvid(root_, {"-c", "needle", "--sort", "path", "t"});
  RunResult scanned = run_zorvid(root_, {"--no-index", "-c", "needle", "--sort", "path", "t"});
  EXPECT_EQ(indexed.out, scanned.out);
  EXPECT_THAT(indexed.out, HasSubstr("t/big.txt:"));
}

TEST_F(Robustness, BuildRemovesSpillDirectoriesOfKilledBuilds) {
  write("t/a.txt", "needle\n");
  write("t/.zorvid/spill-2147483646-0.tmp/seg-00000.bin", "left by a killed build");
  const std::string live = "spill-" + std::to_string(::getpid()) + "-0.tmp";
  write("t/.zorvid/" + live + "/seg-00000.bin", "a running build's");
  RunResult run = run_zorvid(root_, {"index", "t"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(root_ / "t/.zorvid/spill-2147483646-0.tmp"));
  EXPECT_TRUE(fs::exists(root_ / "t/.zorvid" / live));
}

// A pattern file holds one pattern per line that is not blank. A file of zero bytes, or of
// blank lines only, supplies no pattern, and no pattern matches nothing ("zorvid -l -f list |
// xargs rm" on an empty list must not select every file); a blank line among patterns adds
// none, so it does not select every line either. The scan and the indexed search agree.
TEST_F(Robustness, PatternFileBlankLinesHoldNoPattern) {
  write("t/a.txt", "one\ntwo\n");
  write("t/b.txt", "three\n");
  const std::string all = "t/a.txt:one\nt/a.txt:two\nt/b.txt:three\n";
  struct Case {
    const char* name;
    const char* bytes;
    std::string out;       // the lines selected
    std::string inverted;  // the lines -v selects
    std::string listed;    // the files -l lists
  };
  const Case cases[] = {
      {"zero bytes", "", "", all, ""},
      {"one empty line", "\n", "", all, ""},
      {"a line of spaces", "  \r\n", "", all, ""},
      {"empty line among others", "nomatch\n\nnone\n", "", all, ""},
      {"blank line between two patterns", "one\n \nthree\n", "t/a.txt:one\nt/b.txt:three\n",
       "t/a.txt:two\n", "t/a.txt\nt/b.txt\n"},
  };
  const std::vector<std::vector<std::string>> roads = {{"--no-index"}, {}};
  ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
  for (const Case& c : cases) {
    write("list", c.bytes);
    for (const std::vector<std::string>& road : roads) {
      SCOPED_TRACE(std::string(c.name) + (road.empty() ? ", indexed" : ", scan"));
      auto args = [&](std::vector<std::string> mode) {
        std::vector<std::string> out = road;
        out.insert(out.end(), mode.begin(), mode.end());
        out.insert(out.end(), {"--sort", "path", "-f", "list", "t"});
        return out;
      };
      RunResult run = run_zorvid(root_, args({}));
      EXPECT_EQ(run.status, c.out.empty() ? 1 : 0);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, "");
      RunResult inverted = run_zorvid(root_, args({"-v"}));
      EXPECT_EQ(inverted.status, c.inverted.empty() ? 1 : 0);
      EXPECT_EQ(inverted.out, c.inverted);
      RunResult listed = run_zorvid(root_, args({"-l"}));
      EXPECT_EQ(listed.out, c.listed);
    }
  }
}

TEST_F(Robustness, NoUnicodeFoldsOnlyAscii) {
  write("t/k.txt", "k\xE2\x84\xAA\n");  // k and KELVIN SIGN
  write("t/a.txt", "kK\n");
  RunResult run = run_zorvid(root_, {"--no-index", "--no-unicode", "-i", "kk", "t"});
  EXPECT_EQ(run.out, "t/a.txt:kK\n");
  // Regular expressions fold the same way in every engine, and in an indexed search.
  ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--no-index", "--no-unicode", "-i", "k{2}", "t"},
        std::vector<std::string>{"--no-index", "--no-unicode", "-i", "-P", "k{2}", "t"},
        std::vector<std::string>{"--no-unicode", "-i", "[k]+k", "t"},
        std::vector<std::string>{"--no-unicode", "(?i)kk", "t"}}) {
    SCOPED_TRACE(args[args.size() - 2]);
    RunResult regex = run_zorvid(root_, args);
    EXPECT_EQ(regex.out, "t/a.txt:kK\n");
  }
  // With Unicode, KELVIN SIGN folds to k.
  RunResult unicode = run_zorvid(root_, {"--no-index", "--sort", "path", "-i", "kk", "t"});
  EXPECT_EQ(unicode.out, "t/a.txt:kK\nt/k.txt:k\xE2\x84\xAA\n");
}

// An --index-path that contains the searched tree and holds no index hides nothing.
TEST_F(Robustness, IndexPathAboveTheTargetIsNotLeftOut) {
  write("p/t/a.txt", "needle\n");
  RunResult run = run_zorvid(root_, {"--index-path", "p", "needle", "p/t"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "p/t/a.txt:needle\n");
  RunResult files = run_zorvid(root_, {"--index-path", "p", "--files", "p/t"});
  EXPECT_EQ(files.out, "p/t/a.txt\n");
}

// One file on which the backtracking engine gives up is reported; the others are searched.
// A file larger than the address space the process may have (here a sparse 2 GiB file under
// a 1 GiB limit) fails alone: it is reported and the other files are still searched.
TEST_F(Robustness, FileBeyondTheAddressSpaceLimitFailsAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  if (run_program(root_, {"prlimit", "--version"}).status != 0) {
    GTEST_SKIP() << "prlimit is not available";
  }
  write("t/big.txt", "needle\n");
  fs::resize_file(root_ / "t/big.txt", std::uintmax_t{2} << 30);
  write("t/small.txt", "needle\n");
  const std::vector<std::string> limit = {"prlimit", "--as=" + std::to_string(1u << 30),
                                          ZORVID_BINARY, "--no-index"};
  std::vector<std::string> walk = limit;
  // -a: the sparse file's zeros would otherwise make the walk pass it over as binary.
  walk.insert(walk.end(), {"--no-max-filesize", "-a", "--sort", "path", "needle", "t"});
  RunResult walked = run_program(root_, walk);
  EXPECT_EQ(walked.out, "t/small.txt:needle\n");
  EXPECT_THAT(walked.err, HasSubstr("t/big.txt: Cannot allocate memory (os error 12)"));
  std::vector<std::string> named = limit;
  named.insert(named.end(), {"needle", "t/big.txt"});
  RunResult alone = run_program(root_, named);
  EXPECT_EQ(alone.status, 2);
  EXPECT_THAT(alone.err, HasSubstr("t/big.txt: Cannot allocate memory (os error 12)"));
}

TEST_F(Robustness, MatchLimitOfOneFileEndsOnlyThatFile) {
  write("t/bad.txt", std::string(30, 'x') + "-y\n");
  write("t/good.txt", "ok line\n");
  const std::string pattern = "(x+x+)+(?=y)\\1y|ok";
  RunResult run = run_zorvid(root_, {"--no-index", "-P", "--sort", "path", pattern, "t"});
  EXPECT_EQ(run.out, "t/good.txt:ok line\n");
  EXPECT_THAT(run.err, HasSubstr("t/bad.txt: regex match error: match limit exceeded"));
  RunResult alone = run_zorvid(root_, {"--no-index", "-P", "(x+x+)+(?=y)\\1y", "t"});
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.out, "");
  EXPECT_THAT(alone.err, HasSubstr("t/bad.txt: regex match error: match limit exceeded"));
}

// A file named on the command line is named in its search's error as its results name it (as
// the user wrote it, with --path-separator applied), with or without an index beside it; the
// run ends there with status 2.
TEST_F(Robustness, MatchLimitOfANamedFileNamesIt) {
  write("t/bad.txt", std::string(30, 'x') + "-y\n");
  const std::string pattern = "(x+x+)+(?=y)\\1y";
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"t/bad.txt"}, "zorvid: t/bad.txt: regex match error: match limit exceeded\n"},
      {{"./t/bad.txt"}, "zorvid: ./t/bad.txt: regex match error: match limit exceeded\n"},
      {{"--path-separator", "\\", "t/bad.txt"},
       "zorvid: t\\bad.txt: regex match error: match limit exceeded\n"},
      {{"t/bad.txt", "t"}, "zorvid: t/bad.txt: regex match error: match limit exceeded\n"},
  };
  for (const bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args) + (indexed ? ", indexed" : ""));
      std::vector<std::string> args = {"-P", pattern};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const RunResult run = run_zorvid(root_, args);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.err);
    }
  }
}

// A run that reported an error for one file ends with status 2, whatever else matched, on the
// scan and on the indexed search alike; only --quiet's match wins over it, and --no-messages
// silences the report but not the status.
TEST_F(Robustness, FileErrorEndsTheRunWithStatusTwo) {
  write("t/bad.txt", std::string(30, 'x') + "-y\n");
  write("t/good.txt", "ok line\n");
  ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
  const std::string both = "(x+x+)+(?=y)\\1y|ok";
  const std::string failing = "(x+x+)+(?=y)\\1y";
  const std::string report = "t/bad.txt: regex match error: match limit exceeded\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;
    bool reported;
  };
  const Case cases[] = {
      {"lines", {both}, 2, "t/good.txt:ok line\n", true},
      {"counts", {"-c", both}, 2, "t/good.txt:1\n", true},
      {"no match", {failing}, 2, "", true},
      {"no messages", {"--no-messages", both}, 2, "t/good.txt:ok line\n", false},
      {"quiet with a match", {"-q", both}, 0, "", true},
      {"quiet without a match", {"-q", failing}, 2, "", true},
  };
  for (const bool indexed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (indexed ? ", indexed" : ", scan"));
      std::vector<std::string> args = {"-P", "--sort", "path"};
      if (!indexed) args.push_back("--no-index");
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back("t");
      RunResult run = run_zorvid(root_, args);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.out, c.out);
      if (c.reported) {
        EXPECT_THAT(run.err, HasSubstr(report));
      } else {
        EXPECT_EQ(run.err, "");
      }
    }
  }
}

}  // namespace
}  // namespace zorvid_test
