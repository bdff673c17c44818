// Atomic writes on real files: links, missing directories, stale temporary files, permissions,
// read-only and held targets, the in-place fall-back and file systems without the handle rename.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/AtomicWrite.hpp"
#include "core/FileSerializer.hpp"
#include "shared_core/test/FilePathTree.hpp"
#include "winapi/FileMoves.hpp"
#include "winapi/Files.hpp"

namespace brenlo::core {
namespace {

namespace fs = std::filesystem;
using string_utils::LineEndingCrLf;
using string_utils::LineEndingKeep;

// Saves text to real files below a directory of the fixture and checks what is left on disk:
// contents, mode, owner, links and stray temporary files. Failures are checked by error code and
// by the "path" and "temp-path" properties. Competition comes from outside the saving thread:
// forked children hold the target open or save without privileges, and threads read and write at
// once. A child reports through its exit status, since assertions made in it would not reach the
// parent's test result. Several steps need root, because they change owners or mount a file
// system.
class AtomicWrite : public test::FilePathTree {
 protected:
  // Names in the directory that begin with the temporary-file prefix.
  std::vector<std::string> tempFiles(const std::string& directory = std::string()) const {
    std::vector<std::string> names;
    // An empty directory name lists the root itself. A directory that does not exist makes the
    // iterator throw.
    for (const auto& entry : fs::directory_iterator(root_ / directory)) {
      const std::string name = entry.path().filename().string();
      // With position 0, rfind can match at the start of the name only. The prefix repeats
      // kTempFilePrefix and has to change with it; otherwise the checks for leftovers would find
      // nothing and still pass.
      if (name.rfind(".brenlo-tmp-", 0) == 0) names.push_back(name);
    }
    return names;
  }
  // Moves the access and modification times back from now. It has to follow the write of the file,
  // which would set a fresh time again. The ASSERT leaves just this helper when it fails, not the
  // calling test.
  void setAge(const std::string& relative, std::int64_t seconds) const {
    const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(seconds);
    struct utimbuf times {
      when, when
    };
    ASSERT_EQ(::utime(at(relative).c_str(), &times), 0);
  }
  // Compares large contents without printing them whole.
  void expectContents(const std::string& relative, const std::string& expected) const {
    const std::string actual = read(relative);
    EXPECT_TRUE(actual == expected) << relative << " holds " << actual.size() << " bytes (not "
                                    << expected.size() << "), beginning "
                                    << actual.substr(0, 40);
  }
  unsigned mode(const std::string& relative) const {
    struct stat st {};
    EXPECT_EQ(::stat(at(relative).c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777u;
  }
  // A chain link1 -> link2 -> ... -> linkN -> file, each link text relative.
  void makeChain(int links) const {
    write("file", "old");
    // Works from the far end: for 2 links it makes link2 -> file, then link1 -> link2. With 0
    // links just the file is written.
    for (int i = links; i >= 1; --i) {
      const std::string next = i == links ? "file" : "link" + std::to_string(i + 1);
      fs::create_symlink(next, root_ / ("link" + std::to_string(i)));
    }
  }
};

TEST_F(AtomicWrite, LinkChains) {
  struct Case {
    const char* name;
    int links;
    int code;  // 0: success
  };
  // Forty links are still followed, and one more is refused with 114, the same code that the link
  // cycle below gives.
  const Case cases[] = {
      {"no link", 0, 0},
      {"a link to a link to the file", 2, 0},
      {"forty links", 40, 0},
      {"forty-one links", 41, 114},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating a link throws when its name is taken, so every row starts from an empty directory.
    fs::remove_all(root_);
    fs::create_directories(root_);
    makeChain(c.links);
    const std::string path = at(c.links == 0 ? "file" : "link1");
    const Error error = writeStringToFileAtomic(FilePath(path), "new", LineEndingKeep);
    if (c.code != 0) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error.getCode(), c.code);
      // The error names the path the caller passed, not the link at which the search stopped.
      EXPECT_EQ(error.getProperty("path"), path);
      EXPECT_EQ(read("file"), "old");
      continue;
    }
    ASSERT_FALSE(error) << error;
    EXPECT_EQ(read("file"), "new");
    // A rename onto link1 instead of the file at the end of the chain would have turned the link
    // into a regular file.
    for (int i = 1; i <= c.links; ++i) {
      EXPECT_TRUE(fs::is_symlink(root_ / ("link" + std::to_string(i)))) << i;
    }
    EXPECT_TRUE(tempFiles().empty());
  }

  fs::remove_all(root_);
  fs::create_directories(root_ / "a");
  // Inside directory a the text "b" means a/b again, so this link leads to itself and no file is
  // ever reached.
  fs::create_symlink("b", root_ / "a/b");
  fs::create_symlink("a", root_ / "a/a");
  fs::create_symlink("a", root_ / "a/c");
  const Error cycle = writeStringToFileAtomic(FilePath(at("a/b")), "x", LineEndingKeep);
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle.getCode(), 114);

  // A link text is taken relative to the link's own directory, not the current one.
  write("real/target", "old");
  fs::create_directories(root_ / "links");
  fs::create_symlink("../real/target", root_ / "links/to-target");
  ASSERT_FALSE(writeStringToFileAtomic(FilePath(at("links/to-target")), "new", LineEndingKeep));
  EXPECT_EQ(read("real/target"), "new");
  EXPECT_TRUE(fs::is_symlink(root_ / "links/to-target"));
  // The temporary file is made beside the resolved target, so this is the directory in which a
  // leftover would lie.
  EXPECT_TRUE(tempFiles("real").empty());
}

TEST_F(AtomicWrite, NewAndMissing) {
  ASSERT_FALSE(writeStringToFileAtomic(FilePath(at("new.txt")), "a\nb\n", LineEndingCrLf));
  EXPECT_EQ(read("new.txt"), "a\r\nb\r\n") << "line endings converted once";
  // There is no old file to take a mode from, so the mode given to the temporary file at its
  // creation survives the rename.
  EXPECT_EQ(mode("new.txt"), 0600u) << "a new file is its owner's only";

  const Error missing = writeStringToFileAtomic(FilePath(at("missing/f.txt")), "x", LineEndingKeep);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.getCode(), 3);
  EXPECT_EQ(missing.getProperty("path"), at("missing/f.txt"));
  // The temporary path is reported even though that file could not be created. It also shows that
  // the file would have gone into the target's own directory.
  EXPECT_EQ(missing.getProperty("temp-path").rfind(at("missing/.brenlo-tmp-"), 0), 0u)
      << missing.getProperty("temp-path");
  EXPECT_FALSE(fs::exists(root_ / "missing"));

  AtomicWriteOptions through;
  // With this option the temporary file is flushed before it is closed and renamed. The test can
  // see just the contents, not the flush.
  through.writeThrough = true;
  ASSERT_FALSE(
      writeStringToFileAtomic(FilePath(at("new.txt")), "flushed", LineEndingKeep, through));
  EXPECT_EQ(read("new.txt"), "flushed");
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(AtomicWrite, KeepsTheTargetsPermissionsAndOwner) {
  struct Case {
    const char* name;
    unsigned mode;
  };
  // A file created by the save starts as 0600, so the other three modes can pass only if the old
  // file's mode is carried over.
  const Case cases[] = {{"owner and group read", 0640},
                        {"world readable", 0644},
                        {"owner only", 0600},
                        {"group writable", 0664}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("f", "old");
    fs::permissions(root_ / "f", static_cast<fs::perms>(c.mode));
    ASSERT_FALSE(writeStringToFileAtomic(FilePath(at("f")), "new", LineEndingKeep));
    EXPECT_EQ(read("f"), "new");
    EXPECT_EQ(mode("f"), c.mode);
  }

  // A privileged writer gives the new file back to the old one's owner and group.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  // The save runs as root and creates a new file, so finding 65534 afterwards means that owner and
  // group were copied from the old file.
  ASSERT_EQ(::chown(at("f").c_str(), 65534, 65534), 0);
  ASSERT_FALSE(writeStringToFileAtomic(FilePath(at("f")), "newer", LineEndingKeep));
  struct stat st {};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(read("f"), "newer");
}

TEST_F(AtomicWrite, StaleTemporaryFilesAreRemovedOncePerDirectory) {
  // Four entries that differ in one condition each: an old temporary file, a recent one, a
  // directory with the prefix, and an old file with another name. Only the first may go, so the
  // age limit of the automatic scan lies between five minutes and two hours.
  write(".brenlo-tmp-0000-0000-0000-0001", "two hours old");
  setAge(".brenlo-tmp-0000-0000-0000-0001", 2 * 3600);
  write(".brenlo-tmp-0000-0000-0000-0002", "five minutes old");
  setAge(".brenlo-tmp-0000-0000-0000-0002", 5 * 60);
  fs::create_directories(root_ / ".brenlo-tmp-dir");
  setAge(".brenlo-tmp-dir", 2 * 3600);
  write("unrelated", "old");
  setAge("unrelated", 2 * 3600);

  ASSERT_FALSE(writeStringToFileAtomic(FilePath(at("target")), "x", LineEndingKeep));
  EXPECT_FALSE(fs::exists(root_ / ".brenlo-tmp-0000-0000-0000-0001"));
  EXPECT_TRUE(fs::exists(root_ / ".brenlo-tmp-0000-0000-0000-0002"));
  EXPECT_TRUE(fs::exists(root_ / ".brenlo-tmp-dir"));
  EXPECT_TRUE(fs::exists(root_ / "unrelated"));

  // The directory was scanned once in this process: a new stale file stays.
  write(".brenlo-tmp-0000-0000-0000-0003", "stale, but after the scan");
  setAge(".brenlo-tmp-0000-0000-0000-0003", 2 * 3600);
  ASSERT_FALSE(writeStringToFileAtomic(FilePath(at("target")), "y", LineEndingKeep));
  EXPECT_TRUE(fs::exists(root_ / ".brenlo-tmp-0000-0000-0000-0003"));

  // The explicit removal takes any age limit and scans every time.
  removeStaleAtomicWriteTempFiles(FilePath(root_.string()), 600);
  // Five minutes are 300 seconds, below the limit of 600, so this file stays. The other one is
  // 7200 seconds old and goes.
  EXPECT_TRUE(fs::exists(root_ / ".brenlo-tmp-0000-0000-0000-0002"));
  EXPECT_FALSE(fs::exists(root_ / ".brenlo-tmp-0000-0000-0000-0003"));
}

TEST_F(AtomicWrite, ReadOnlyTargetFailsAtOnce) {
  write("f", "old");
  fs::permissions(root_ / "f", fs::perms::owner_read | fs::perms::group_read);
  AtomicWriteOptions options;
  // The three seconds make a retry visible: a refusal in under one second shows that the loop did
  // not wait. It ends at once because mayBecomeReplaceable answers false for a read-only target.
  options.replaceRetryTimeout = 3;
  const auto start = std::chrono::steady_clock::now();
  const Error error = writeStringToFileAtomic(FilePath(at("f")), "new", LineEndingKeep, options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), 5);
  EXPECT_EQ(error.getProperty("path"), at("f"));
  EXPECT_EQ(error.getProperty("temp-path").rfind(at(".brenlo-tmp-"), 0), 0u);
  EXPECT_LT(elapsed, std::chrono::seconds(1)) << "no retries";
  EXPECT_EQ(read("f"), "old");
  // replaceFile leaves the temporary file in place when it fails, so removing it is up to its
  // caller.
  EXPECT_TRUE(tempFiles().empty());
}

// Holds `path` open without sharing deletion in a child process for `holdMs` milliseconds and
// answers the child's pid once the handle is open (-1 when that failed).
pid_t holdInChild(const std::string& path, int holdMs) {
  // The pipe orders the two processes: the parent blocks in read until the child has tried to open
  // the file, so a save that follows is sure to meet the open handle.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    const std::wstring wide(path.begin(), path.end());
    // Leaving out FILE_SHARE_DELETE is what makes the rename onto this file fail while the handle
    // is open.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const char ok = handle == INVALID_HANDLE_VALUE ? 'n' : 'y';
    static_cast<void>(::write(ready[1], &ok, 1));
    ::usleep(static_cast<useconds_t>(holdMs) * 1000);
    // _exit skips the exit handlers and stream buffers inherited from the parent, so buffered test
    // output is not written twice.
    _exit(handle == INVALID_HANDLE_VALUE ? 1 : 0);
  }
  ::close(ready[1]);
  char ok = 'n';
  // The parent has closed its own write end by now. Otherwise this read would wait forever if the
  // child died before sending its byte; as it is, read returns 0 and the hold counts as failed.
  const bool opened = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
  ::close(ready[0]);
  return opened ? child : -1;
}

// Blocks until the child ends. A child killed by a signal gives -1, which no exit status can
// equal.
int waitFor(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AtomicWrite, HeldTargetIsRetriedUntilTheTimeOut) {
  write("f", "old");
  // The hold of 2.5 seconds outlasts the time-out of 1 second, so every attempt meets the open
  // handle.
  const pid_t holder = holdInChild(at("f"), 2500);
  ASSERT_GT(holder, 0);
  AtomicWriteOptions options;
  options.replaceRetryTimeout = 1;
  const auto start = std::chrono::steady_clock::now();
  const Error error = writeStringToFileAtomic(FilePath(at("f")), "new", LineEndingKeep, options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), 32);
  EXPECT_EQ(error.getProperty("path"), at("f"));
  EXPECT_FALSE(error.getProperty("temp-path").empty());
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  // Staying below the 2.5 seconds of the hold shows that the save gave up at its own time-out and
  // did not wait for the holder to let go.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2400));
  EXPECT_EQ(read("f"), "old");
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_EQ(waitFor(holder), 0);
}

TEST_F(AtomicWrite, HeldTargetLetGoInTimeIsReplaced) {
  write("f", "old");
  const pid_t holder = holdInChild(at("f"), 300);
  ASSERT_GT(holder, 0);
  AtomicWriteOptions options;
  options.replaceRetryTimeout = 5;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(writeStringToFileAtomic(FilePath(at("f")), "new", LineEndingKeep, options));
  // The bound is a little under the hold of 300 milliseconds, because the child opens the file
  // before the clock is read here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(read("f"), "new");
  EXPECT_EQ(waitFor(holder), 0);
}

TEST_F(AtomicWrite, ReaderThatSharesDeletionKeepsTheOldContents) {
  write("f", "old");
  const std::wstring wide = fs::path(at("f")).wstring();
  HANDLE reader = CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  AtomicWriteOptions options;
  // With no time for retries, the first attempt has to succeed although the reader still has the
  // file open.
  options.replaceRetryTimeout = 0;
  EXPECT_FALSE(writeStringToFileAtomic(FilePath(at("f")), "new", LineEndingKeep, options));
  EXPECT_EQ(read("f"), "new");
  char buffer[8] = {};
  // The open handle still leads to the old file, while the name already leads to the new one. The
  // buffer is zeroed and longer than the three bytes read, so it ends in a null for the string
  // built from it.
  EXPECT_EQ(::pread(winapi::fileDescriptor(reader), buffer, sizeof buffer, 0), 3);
  EXPECT_EQ(std::string(buffer), "old");
  CloseHandle(reader);
}

TEST_F(AtomicWrite, FileSystemWithoutTheHandleRename) {
  // These are the two codes on which replaceFile stops renaming through a handle and goes on to
  // MoveFileExW in the same pass.
  for (const DWORD refusal : {ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED}) {
    SCOPED_TRACE(refusal);
    write("f", "old");
    winapi::setRenameByHandleRefusal(refusal);
    const Error error = writeStringToFileAtomic(FilePath(at("f")), "new", LineEndingKeep);
    // Reset before the assertion: a failing ASSERT leaves the test at once, and the refusal would
    // then stay set for the tests after it.
    winapi::setRenameByHandleRefusal(0);
    ASSERT_FALSE(error) << error;
    EXPECT_EQ(read("f"), "new");
    EXPECT_TRUE(tempFiles().empty());
  }
}

TEST_F(AtomicWrite, ReadersSeeOnlyWholeContentsWhileWritersRace) {
  // Each text is long enough to take several writes of the layer, and tells its writer apart.
  std::vector<std::string> texts;
  for (char c : std::string("abcd")) texts.emplace_back(std::size_t{256} * 1024, c);
  // The file must exist before the reader starts, since a failed open yields empty text and would
  // count as a partial read.
  write("f", texts[0]);
  std::atomic<bool> done{false};
  std::atomic<int> partialReads{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::ifstream in(at("f"), std::ios::binary);
      // The extra parentheses keep this from being parsed as a function declaration.
      const std::string seen((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      // A read counts as whole only if it equals one of the four texts, so a mixed, shortened or
      // empty one is caught.
      if (std::find(texts.begin(), texts.end(), seen) == texts.end()) ++partialReads;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const std::string& text : texts) {
    writers.emplace_back([&, text] {
      for (int i = 0; i < 15; ++i) {
        if (writeStringToFileAtomic(FilePath(at("f")), text, LineEndingKeep)) ++failures;
      }
    });
  }
  // The order matters: the reader keeps going until the last of the 60 saves is over, then the
  // flag lets its loop end, and after its join the counters are final.
  for (std::thread& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(partialReads.load(), 0) << "of " << reads.load() << " reads";
  // Without a single read, the zero partial reads would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(tempFiles().empty());
}

// Runs `checks` in a child process as "nobody" (when the tests run as root) and answers its exit
// status; `checks` answers 0 when everything held.
int runUnprivileged(const std::function<int()>& checks) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because a process that has given up root may no longer change it. The
    // 90 stands apart from the numbers the checks return.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(90);
    _exit(checks());
  }
  return waitFor(child);
}

TEST_F(AtomicWrite, DirectoryWithoutNewFilesFallsBackToAnInPlaceWrite) {
  // The directory refuses new files to its users; the existing target is theirs to write.
  fs::create_directories(root_ / "closed");
  write("closed/f", "old");
  // The child, running as 65534, may then write this file but cannot add files to the directory,
  // which belongs to root with mode 0755. The root directory gets 0755 too, so that the child can
  // pass through it.
  ASSERT_EQ(::chown(at("closed/f").c_str(), 65534, 65534), 0);
  fs::permissions(root_ / "closed", static_cast<fs::perms>(0755));
  fs::permissions(root_, static_cast<fs::perms>(0755));
  const int status = runUnprivileged([this] {
    AtomicWriteOptions noFallback;
    noFallback.fallbackToDirectWrite = false;
    const Error refused =
        writeStringToFileAtomic(FilePath(at("closed/f")), "x", LineEndingKeep, noFallback);
    // Each return value tells which step failed. The refusal with the fall-back turned off comes
    // first, to prove that the directory really rejects the temporary file.
    if (!refused || refused.getCode() != 5) return 1;
    if (refused.getProperty("temp-path").empty()) return 2;
    // The fall-back does not help here: there is no existing file to write in place, so the first
    // refusal stands.
    const Error missing = writeStringToFileAtomic(FilePath(at("closed/new")), "x", LineEndingKeep);
    if (!missing || missing.getCode() != 5) return 3;
    if (writeStringToFileAtomic(FilePath(at("closed/f")), "a\nb", LineEndingCrLf)) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read("closed/f"), "a\r\nb") << "rewritten in place, line endings converted once";
  EXPECT_FALSE(fs::exists(root_ / "closed/new"));
  EXPECT_TRUE(tempFiles("closed").empty());
}

// Settings-like text of `size` bytes whose every line is told apart from the others, so a file
// cut short or mixed from two versions never equals it.
std::string settingsText(const std::string& version, std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "key" + std::to_string(line) + "=\"" + version + " value " + std::to_string(line) +
            "\"\n";
  }
  // The last line usually overshoots. Cutting it makes the size exact, which the page counts of
  // the full-disk test depend on.
  text.resize(size);
  return text;
}

TEST_F(AtomicWrite, FullDiskInADirectoryWithoutNewFilesKeepsTheOldContents) {
  // A 64 KiB file system whose directory refuses new files to its users: the save falls back to
  // writing the target in place, which must not give up the old contents for new ones that do
  // not fit.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path disk = root_ / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here: " << std::strerror(errno);
  }
  // The destructor unmounts on every way out of the test, a failed ASSERT included, and before the
  // fixture is torn down. MNT_DETACH lets this work even while something is still open there.
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  fs::permissions(root_, static_cast<fs::perms>(0755));
  // Pages of 4 KiB: the old contents take 10 and another file 4, which leaves 2.
  const std::string old = settingsText("old", 40 * 1024);
  write("disk/other", std::string(16 * 1024, 'o'));
  struct Case {
    const char* name;
    std::size_t size;
    int code;  // 0: written
  };
  // In pages of 4 KiB the disk has 16. The new texts take 25, 14, 11 and 2 pages, against the 10
  // that the old file already has. 14 needs four more where two are free and fails; 11 needs one
  // more and fits.
  const Case cases[] = {
      {"more than the whole disk", 100 * 1024, 112},
      {"more than the space left", 56 * 1024, 112},
      {"grows within the space left", 44 * 1024, 0},
      {"shrinks", 8 * 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row opens the directory, puts the old contents back and closes it again, so no row
    // depends on what the one before it left.
    fs::permissions(disk, static_cast<fs::perms>(0755));
    write("disk/settings", old);
    ASSERT_EQ(::chown(at("disk/settings").c_str(), 65534, 65534), 0);
    fs::permissions(disk, static_cast<fs::perms>(0555));
    const std::string text = settingsText("new", c.size);
    const int status = runUnprivileged([this, &text] {
      const Error error =
          writeStringToFileAtomic(FilePath(at("disk/settings")), text, LineEndingKeep);
      if (!error) return 0;
      if (error.getName() != "system" || error.getProperty("path") != at("disk/settings")) {
        return 1;
      }
      // An exit status carries just 8 bits, so the error code is passed through only when it is
      // from 1 to 249, as 112 is. The values 1 and 2 mark a wrong error or a code outside that
      // range.
      return error.getCode() > 0 && error.getCode() < 250 ? error.getCode() : 2;
    });
    EXPECT_EQ(status, c.code);
    expectContents("disk/settings", c.code == 0 ? text : old);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(disk)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, hence the sort. Comparing the whole list catches a leftover
    // under any name, not just one with the temporary prefix.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other", "settings"}));
  }

  // The plain replacing write reserves the space the same way.
  fs::permissions(disk, static_cast<fs::perms>(0755));
  write("disk/settings", old);
  const Error error =
      writeStringToFile(FilePath(at("disk/settings")), settingsText("new", 100 * 1024));
  EXPECT_EQ(error.getCode(), 112) << error;
  // Truncating the file before the space was known to suffice would have lost these contents.
  expectContents("disk/settings", old);
}

}  // namespace
}  // namespace brenlo::core
