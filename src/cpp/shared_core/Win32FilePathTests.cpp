// Byte streams with the platform's share modes, the write probe, the append test and junctions.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <istream>
#include <ostream>
#include <sstream>

#include "shared_core/FilePath.hpp"
#include "shared_core/FilePathImpl.hpp"
#include "shared_core/test/FilePathTree.hpp"
#include "shared_core/test/GlobalLocale.hpp"
#include "shared_core/test/LogCapture.hpp"

namespace brenlo::core {
namespace {

namespace stdfs = std::filesystem;
using test::FilePathTree;
using test::LogCapture;
using Properties = std::vector<std::pair<std::string, std::string>>;

// Reads from the stream's current position to its end and leaves it there, so a second call on the
// same stream gives an empty string. The buffer iterators skip no white space, so the result is
// byte for byte.
std::string readAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(FilePathTree, OpenForReadReadsFromTheStart) {
  write("a.txt", "hello");
  std::shared_ptr<std::istream> in;
  ASSERT_FALSE(FilePath(at("a.txt")).openForRead(in));
  EXPECT_EQ(readAll(*in), "hello");
}

// Each case starts with a usable stream in both `in` and `out`, then makes one open fail. The
// failure must report the code and the path, and must leave the caller's pointers on the streams
// they already held.
TEST_F(FilePathTree, OpenFailuresCarryTheSystemCodeAndKeepTheStream) {
  write("held.txt", "x");
  stdfs::create_directories(at("dir"));
  struct Case {
    const char* name;
    std::string path;
    bool write;
    int code;
  };
  // The codes separate a missing last component (2) from a missing parent directory (3); a
  // directory opened as a file gives 5 both ways.
  const Case cases[] = {
      {"reading a missing file", at("missing.txt"), false, 2},
      {"reading a directory", at("dir"), false, 5},
      {"writing in a missing directory", at("no/such/f.txt"), true, 3},
      {"writing a directory", at("dir"), true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<std::istream> in;
    // Opened anew in each round, so the "x" checked below is still unread, whichever open then
    // fails.
    ASSERT_FALSE(FilePath(at("held.txt")).openForRead(in));
    std::shared_ptr<std::ostream> out = std::make_shared<std::ostringstream>();
    const std::ostream* before = out.get();
    // Only one of the two pointers is handed to the failing call, yet both are checked afterwards.
    const Error error =
        c.write ? FilePath(c.path).openForWrite(out, true) : FilePath(c.path).openForRead(in);
    EXPECT_EQ(error.getCode(), c.code);
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getProperties(), (Properties{{"path", c.path}}));
    EXPECT_EQ(out.get(), before);
    ASSERT_TRUE(in);
    EXPECT_EQ(readAll(*in), "x");
  }
  // The failed write to no/such/f.txt must not create the parent directories on its way.
  EXPECT_FALSE(stdfs::exists(at("no")));
}

TEST_F(FilePathTree, OpenForWriteTruncatesOrAppends) {
  write("t.txt", "old contents");
  std::shared_ptr<std::ostream> out;
  ASSERT_FALSE(FilePath(at("t.txt")).openForWrite(out, true));
  EXPECT_EQ(read("t.txt"), "") << "emptied at the open, before any write";
  *out << "new";
  out.reset();
  EXPECT_EQ(read("t.txt"), "new");

  // Appending: a missing file is created; bytes another writer added before the open stay first.
  ASSERT_FALSE(FilePath(at("log.txt")).openForWrite(out, false));
  EXPECT_TRUE(stdfs::exists(at("log.txt")));
  // Closes the first appender before the file is opened for writing again; while it lived, the
  // second open would be refused with 32.
  out.reset();
  write("log.txt", "first\n");
  ASSERT_FALSE(FilePath(at("log.txt")).openForWrite(out, false));
  // If the position counted, the 7 bytes of "second\n" would overwrite the 6 of "first\n" and the
  // file would hold "second\n" alone.
  out->seekp(0);  // append access ignores the position
  *out << "second\n";
  out.reset();
  EXPECT_EQ(read("log.txt"), "first\nsecond\n");
}

// The rule checked here: one writer excludes other writers and readers, while readers exclude only
// writers. Code 32, the Windows sharing violation, marks each refusal, and a lock lasts as long as
// the stream that took it.
TEST_F(FilePathTree, ShareModesInOneProcess) {
  write("f.txt", "x");
  const FilePath file(at("f.txt"));
  std::shared_ptr<std::ostream> writer;
  ASSERT_FALSE(file.openForWrite(writer, false));
  std::shared_ptr<std::istream> in;
  std::shared_ptr<std::ostream> out;
  EXPECT_EQ(file.openForWrite(out, false).getCode(), 32) << "second writer";
  EXPECT_EQ(file.openForWrite(out, true).getCode(), 32) << "second writer, truncating";
  EXPECT_EQ(file.openForRead(in).getCode(), 32) << "reader while a writer is open";
  // The permission test counts as an access for writing, so it meets the same refusal as a second
  // writer.
  EXPECT_EQ(file.testWritePermissions().getCode(), 32);
  *writer << "y";
  writer.reset();
  // Had the refused open emptied the file, only the appended "y" would be left.
  EXPECT_EQ(read("f.txt"), "xy") << "the refused truncating open emptied nothing";

  std::shared_ptr<std::istream> reader;
  ASSERT_FALSE(file.openForRead(reader));
  EXPECT_FALSE(file.openForRead(in)) << "readers share";
  EXPECT_EQ(file.openForWrite(out, false).getCode(), 32) << "writer while a reader is open";
  // Both readers have to go: `in` was opened by the sharing check above and would by itself still
  // block the writer.
  reader.reset();
  in.reset();
  EXPECT_FALSE(file.openForWrite(out, false)) << "the locks end with the streams";
}

// Two pipes keep the processes in step: the child reports on toParent once it has tried the open,
// then blocks on toChild until the parent has made its checks. The parent therefore tests only
// while the child holds the file.
TEST_F(FilePathTree, ShareModesAcrossProcesses) {
  write("f.txt", "x");
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  if (child == 0) {
    std::shared_ptr<std::ostream> out;
    // An Error converts to true on failure, so 'e' means the open was refused and 'o' that the
    // child now holds the file.
    const char status = FilePath(at("f.txt")).openForWrite(out, false) ? 'e' : 'o';
    (void)!::write(toParent[1], &status, 1);
    char done = 0;
    (void)!::read(toChild[0], &done, 1);
    // Leaves without returning into the test runner copied by the fork. No destructor runs, so
    // `out` is never closed by its own code and the lock ends through the end of the process.
    _exit(0);
  }
  char status = 0;
  ASSERT_EQ(::read(toParent[0], &status, 1), 1);
  ASSERT_EQ(status, 'o');
  std::shared_ptr<std::istream> in;
  EXPECT_EQ(FilePath(at("f.txt")).openForRead(in).getCode(), 32);
  EXPECT_EQ(FilePath(at("f.txt")).testWritePermissions().getCode(), 32);
  (void)!::write(toChild[1], "d", 1);
  int childStatus = 0;
  // The child must be gone before the next open, or that open could still meet its lock.
  waitpid(child, &childStatus, 0);
  EXPECT_FALSE(FilePath(at("f.txt")).openForRead(in)) << "the child's lock ended with it";
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

// All changes run against one open writer, so each refusal must leave the tree whole for the next
// case. The text written before and after the loop shows that the stream still leads to the file
// at that path.
TEST_F(FilePathTree, ChangesThatDeleteOrReplaceAFileOpenForWritingAreRefused) {
  write("d/held.txt", "");
  write("d/sub/other.txt", "other");
  write("spare.txt", "spare");
  const FilePath held(at("d/held.txt"));
  std::shared_ptr<std::ostream> writer;
  ASSERT_FALSE(held.openForWrite(writer, false));
  *writer << "before;";
  writer->flush();
  struct Case {
    const char* name;
    std::function<Error()> change;
    Properties properties;
  };
  // A refused tree change names the directory asked for first and then the file that blocked it.
  // Both entries use the key "path", and the comparison is sensitive to their order.
  const Properties ofTheTree{{"path", at("d")}, {"path", at("d/held.txt")}};
  const Case cases[] = {
      {"remove", [&] { return held.remove(); }, {{"path", at("d/held.txt")}}},
      {"removeIfExists", [&] { return held.removeIfExists(); }, {{"path", at("d/held.txt")}}},
      {"remove of its tree", [&] { return FilePath(at("d")).remove(); }, ofTheTree},
      {"resetDirectory of its tree", [&] { return FilePath(at("d")).resetDirectory(); }, ofTheTree},
      {"move of it",
       [&] { return held.move(FilePath(at("moved.txt"))); },
       {{"path", at("d/held.txt")}, {"target-path", at("moved.txt")}}},
      {"move onto it",
       [&] { return FilePath(at("spare.txt")).move(held, FilePath::MoveCrossDevice, true); },
       {{"path", at("spare.txt")}, {"target-path", at("d/held.txt")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error error = c.change();
    EXPECT_EQ(error.getCode(), 32);
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getProperties(), c.properties);
  }
  // The sibling file would be gone if the removal deleted entries as it went and met the held file
  // only later.
  EXPECT_EQ(read("d/sub/other.txt"), "other") << "a refused tree removal removed nothing";
  EXPECT_EQ(read("spare.txt"), "spare");
  EXPECT_FALSE(stdfs::exists(at("moved.txt")));
  *writer << "after";
  writer.reset();
  EXPECT_EQ(read("d/held.txt"), "before;after") << "nothing the writer wrote was lost";
  EXPECT_FALSE(FilePath(at("d")).remove()) << "the stream closed";
  EXPECT_FALSE(stdfs::exists(at("d")));
}

// The counterpart of the writer test: an open reader blocks neither a move nor a removal, directly
// or through the parent directory.
TEST_F(FilePathTree, AFileOpenForReadingCanBeMovedAndRemoved) {
  write("a.txt", "contents");
  write("d/b.txt", "b");
  std::shared_ptr<std::istream> reader;
  ASSERT_FALSE(FilePath(at("a.txt")).openForRead(reader));
  std::shared_ptr<std::istream> treeReader;
  ASSERT_FALSE(FilePath(at("d/b.txt")).openForRead(treeReader));
  EXPECT_FALSE(FilePath(at("a.txt")).move(FilePath(at("c.txt"))));
  EXPECT_FALSE(FilePath(at("c.txt")).remove());
  EXPECT_FALSE(FilePath(at("d")).remove());
  EXPECT_FALSE(stdfs::exists(at("c.txt")));
  EXPECT_FALSE(stdfs::exists(at("d")));
  // The file was renamed and then removed before this read. On Linux an open descriptor keeps the
  // contents reachable until it is closed.
  EXPECT_EQ(readAll(*reader), "contents") << "the reader reads on";
}

// A child process that holds a file open through openForWrite, appending "child" once it is
// released (or its parent is gone).
class ChildWriter {
 public:
  // Returns once the child has reported its open, so holding() is settled from then on. If a pipe
  // cannot be made, m_pid stays -1 and holding() is false, which callers must check.
  explicit ChildWriter(const std::string& path) {
    int toParent[2];
    if (::pipe(toParent) != 0 || ::pipe(m_toChild) != 0) return;
    m_pid = ::fork();
    // The child closes its copy of m_toChild[1] because its read below ends only when no process
    // has that write end open.
    if (m_pid == 0) {
      ::close(toParent[0]);
      ::close(m_toChild[1]);
      std::shared_ptr<std::ostream> out;
      const char status = FilePath(path).openForWrite(out, false) ? 'e' : 'o';
      (void)!::write(toParent[1], &status, 1);
      char release = 0;
      (void)!::read(m_toChild[0], &release, 1);  // the parent's end closed
      if (out) *out << "child";
      // _exit runs no destructors, so the stream is closed here to get the buffered "child" into
      // the file.
      out.reset();
      _exit(0);
    }
    ::close(toParent[1]);
    ::close(m_toChild[0]);
    char status = 0;
    // The parent has closed its own write end, so a child that dies early gives a read of 0 bytes,
    // not an endless wait. A failed fork is caught first by the test of m_pid.
    m_holding = m_pid > 0 && ::read(toParent[0], &status, 1) == 1 && status == 'o';
    ::close(toParent[0]);
  }
  // Lets the child end and be waited for even when a failed assertion leaves the test early.
  ~ChildWriter() { release(); }
  // A copy would close the same descriptor and wait for the same child a second time.
  ChildWriter(const ChildWriter&) = delete;
  ChildWriter& operator=(const ChildWriter&) = delete;

  bool holding() const { return m_holding; }
  // Lets the child write and end, and waits for it.
  void release() {
    // Makes release() harmless after a failed fork and on a repeated call, such as the
    // destructor's after an explicit one.
    if (m_pid <= 0) return;
    ::close(m_toChild[1]);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  // The child reads from [0]; the parent keeps [1] and never writes to it, since closing it is the
  // signal.
  int m_toChild[2] = {-1, -1};
  // Records the outcome of the open only; release() does not set it back.
  bool m_holding = false;
};

TEST_F(FilePathTree, AFileAnotherProcessWritesIsNotRemoved) {
  write("d/held.log", "parent;");
  ChildWriter child(at("d/held.log"));
  ASSERT_TRUE(child.holding());
  EXPECT_EQ(FilePath(at("d/held.log")).remove().getCode(), 32);
  EXPECT_EQ(FilePath(at("d")).remove().getCode(), 32);
  LogCapture log;
  // The location handed to the scope is the one the log record must name. The scope ends on the
  // next line, and its refused removal is logged because a destructor can return no error.
  const ErrorLocation created = ERROR_LOCATION;
  { RemoveOnExitScope scope(FilePath(at("d/held.log")), created); }
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_NE(log.records()[0].text.find(test::loggedFrom(created)), std::string::npos);
  child.release();
  EXPECT_EQ(read("d/held.log"), "parent;child") << "the child's stream was never cut off";
  EXPECT_FALSE(FilePath(at("d")).remove()) << "the child's lock ended with it";
  EXPECT_FALSE(stdfs::exists(at("d")));
}

// The flag decides whether missing parent directories are created: without it the call fails with
// 3, with it the whole path appears. A repeated call succeeds and leaves existing contents alone.
TEST_F(FilePathTree, EnsureFileCreatesAnEmptyFileOnce) {
  const FilePath file(at("new/dir/f.txt"));
  const Error missingParent = file.ensureFile(false);
  EXPECT_EQ(missingParent.getCode(), 3);
  EXPECT_EQ(missingParent.getProperty("path"), at("new/dir/f.txt"));
  ASSERT_FALSE(file.ensureFile(true));
  EXPECT_TRUE(stdfs::is_regular_file(at("new/dir/f.txt")));
  EXPECT_EQ(stdfs::file_size(at("new/dir/f.txt")), 0u);
  write("new/dir/f.txt", "keep");
  EXPECT_FALSE(file.ensureFile(true));
  EXPECT_EQ(read("new/dir/f.txt"), "keep");
}

// The name is "bl-" and the low 16 bits of counter plus process id, as four lower-case hex digits.
// So 1 + 0xFFFF = 0x10000 gives 0000, and 0x1000A + 0x10000 = 0x2000A gives 000a.
TEST(WriteProbe, NamesFromCounterAndProcessId) {
  struct Case {
    std::wstring directory;
    std::uint32_t counter;
    std::uint32_t processId;
    std::wstring name;
  };
  // Windows form: the probe joins the directory with "\" unless it ends in "\" or "/". On Linux
  // "\" is a name character, so only a trailing "/" is taken as the separator.
  const Case cases[] = {
      {L"/d", 0, 0x1234, L"/d/bl-1234.tmp"},        {L"/d", 1, 0x1234, L"/d/bl-1235.tmp"},
      {L"/d/", 2, 0x1234, L"/d/bl-1236.tmp"},       {L"/d", 1, 0xFFFF, L"/d/bl-0000.tmp"},
      {L"/d", 0x1000A, 0x10000, L"/d/bl-000a.tmp"}, {L"/d\\", 0, 0xBEEF, L"/d\\/bl-beef.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writeProbeName(c.directory, c.counter, c.processId), c.name);
  }
  // Exactly four digits, which the program's global locale once grouped ("bl-1.234.tmp").
  for (const auto& [name, locale] : test::decimalCommaLocales()) {
    SCOPED_TRACE(name);
    const test::ScopedGlobalLocale global(locale);
    EXPECT_EQ(writeProbeName(L"/d", 0, 0x1234), L"/d/bl-1234.tmp");
  }
}

TEST_F(FilePathTree, IsWriteable) {
  // Before each call the flag holds the opposite of the expected answer, so a call that forgets to
  // set it is noticed. The empty path is an answer of false, not an error.
  bool writeable = true;
  EXPECT_FALSE(FilePath().isWriteable(writeable));
  EXPECT_FALSE(writeable) << "the empty path";

  writeable = false;
  ASSERT_FALSE(FilePath(root_.string()).isWriteable(writeable));
  EXPECT_TRUE(writeable);
  EXPECT_TRUE(stdfs::is_empty(root_)) << "no probe file remains";

  writeable = true;
  const Error missing = FilePath(at("missing")).isWriteable(writeable);
  EXPECT_EQ(missing.getCode(), 3);
  EXPECT_EQ(missing.getProperties(), (Properties{{"path", at("missing")}}));
  EXPECT_TRUE(writeable) << "left as the caller set it";
}

TEST_F(FilePathTree, IsWriteableGivesUpAfterTenTakenNames) {
  // Reads the counter without advancing it, so the names made below are the ones the next probe
  // will try. This holds only while nothing else in the process probes in between.
  const std::uint32_t next = writeProbeCounter().load();
  const std::uint32_t processId = static_cast<std::uint32_t>(getpid());
  for (std::uint32_t i = 0; i < 10; ++i) {
    const std::wstring name = writeProbeName(root_.wstring(), next + i, processId);
    // The fixture's write takes a path relative to its root, so only the last component of the
    // full probe name is passed.
    write(stdfs::path(name).filename().string(), "");
  }
  bool writeable = false;
  const Error error = FilePath(root_.string()).isWriteable(writeable);
  EXPECT_EQ(error.getCode(), 80);
  EXPECT_EQ(error.getProperties(),
            (Properties{{"description", "Could not find an unused probe file name in this folder"},
                        {"path", root_.string()}}));
  EXPECT_FALSE(writeable);
}

TEST_F(FilePathTree, TestWritePermissions) {
  write("f.txt", "x");
  EXPECT_FALSE(FilePath(at("f.txt")).testWritePermissions());
  EXPECT_EQ(read("f.txt"), "x");
  const Error directory = FilePath(root_.string()).testWritePermissions();
  // A directory gives 21 here, unlike the 5 that openForWrite reports for one.
  EXPECT_EQ(directory.getCode(), 21);
  EXPECT_EQ(directory.getProperty("path"), root_.string());
  EXPECT_EQ(FilePath(at("missing.txt")).testWritePermissions().getCode(), 2);
  // The test of a missing file must not create it, just as the test of f.txt above must not change
  // its contents.
  EXPECT_FALSE(stdfs::exists(at("missing.txt")));
}

TEST_F(FilePathTree, IsJunction) {
  // Windows form: a directory junction. On Linux a symbolic link to a directory is the entry
  // whose attributes read "reparse point" and "directory".
  write("dir/f.txt", "x");
  stdfs::create_directory_symlink(at("dir"), at("dirlink"));
  stdfs::create_symlink(at("dir/f.txt"), at("filelink"));
  // Both attributes are needed: "dirlink" has them, "dir" is no link, "filelink" leads to no
  // directory, and a missing path answers false.
  EXPECT_TRUE(FilePath(at("dirlink")).isJunction());
  EXPECT_FALSE(FilePath(at("dir")).isJunction());
  EXPECT_FALSE(FilePath(at("filelink")).isJunction());
  EXPECT_FALSE(FilePath(at("missing")).isJunction());
}

}  // namespace
}  // namespace brenlo::core
