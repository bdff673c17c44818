// FilePath operations on real trees: queries, listings and walks, sizes and times, creation,
// copies, moves, removal, the current directory, links, home aliases and fresh names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>

#include "shared_core/FileAppend.hpp"
#include "shared_core/FilePath.hpp"
#include "shared_core/test/FilePathTree.hpp"
#include "shared_core/test/LogCapture.hpp"
#include "shared_core/test/OtherFileSystem.hpp"
#include "shared_core/test/TreeDescription.hpp"

namespace brenlo::core {
namespace {

namespace stdfs = std::filesystem;
using test::describeTree;
using test::FilePathTree;
using test::LogCapture;
using test::makeTreeOfDirectoryModes;
using test::modeOf;
using test::openDirectoriesAgain;
using ::testing::HasSubstr;
using Properties = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> texts(const std::vector<FilePath>& paths) {
  std::vector<std::string> result;
  for (const FilePath& path : paths) result.push_back(path.getAbsolutePath());
  std::sort(result.begin(), result.end());
  return result;
}

// ---------------------------------------------------------------------------------------------
// Queries

TEST(FilePathQueries, TextTests) {
  EXPECT_FALSE(FilePath("a.txt").hasExtensionLowerCase(".TXT"));
  EXPECT_TRUE(FilePath("A.TXT").hasExtensionLowerCase(".txt"));
  EXPECT_FALSE(FilePath("a.txt").hasExtension(".TXT"));
  EXPECT_TRUE(FilePath("a.txt").hasExtension(".txt"));
  EXPECT_TRUE(FilePath("a.txt").hasTextMimeType());
  EXPECT_TRUE(FilePath("a.svg").hasTextMimeType());
  EXPECT_TRUE(FilePath("feed.atom").hasTextMimeType());
  EXPECT_FALSE(FilePath("a.png").hasTextMimeType());
  EXPECT_FALSE(FilePath("a.unknownext").hasTextMimeType());
  EXPECT_TRUE(FilePath("/d/.hidden").isHidden());
  EXPECT_FALSE(FilePath("/d.x/visible").isHidden());
  EXPECT_FALSE(FilePath().isHidden());

  struct Case {
    const char* path;
    bool absolute;
    bool root;
  };
  // Windows form: C:/x and //server/share/x absolute, "/x" and C:x not; C:, C:/x, "/x" and
  // \\server\share have a root. On Linux a root directory alone makes a path absolute, and drive
  // letters and "\" are name characters.
  const Case cases[] = {
      {"/x", true, true},     {"//server/share/x", true, true},
      {"x", false, false},    {"C:x", false, false},
      {"C:/x", false, false}, {"C:\\x", false, false},
      {"x/y", false, false},  {"\\\\server\\share", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FilePath(c.path).isAbsolutePath(), c.absolute);
    EXPECT_EQ(FilePath(c.path).isRelativePath(), !c.absolute);
    EXPECT_EQ(FilePath::isRootPath(c.path), c.root);
  }
  EXPECT_FALSE(FilePath::isRootPath(""));

  EXPECT_FALSE(FilePath("C:/B").isLessThanCaseInsensitive(FilePath("c:/a")));
  EXPECT_TRUE(FilePath("C:/a").isLessThanCaseInsensitive(FilePath("c:/AB")));
}

TEST_F(FilePathTree, KindsOfEntries) {
  write("dir/f.txt", "x");
  stdfs::create_symlink(at("dir/f.txt"), at("link"));
  stdfs::create_hard_link(at("dir/f.txt"), at("hard"));
  write("other.txt", "y");
  LogCapture log;
  EXPECT_TRUE(FilePath(at("dir")).isDirectory());
  EXPECT_FALSE(FilePath(at("dir/f.txt")).isDirectory());
  EXPECT_FALSE(FilePath(at("missing")).isDirectory());
  EXPECT_TRUE(FilePath(at("dir/f.txt")).isRegularFile());
  EXPECT_TRUE(FilePath(at("link")).isRegularFile()) << "links are followed";
  EXPECT_FALSE(FilePath(at("missing")).isRegularFile());
  EXPECT_TRUE(FilePath(at("link")).isSymlink());
  EXPECT_FALSE(FilePath(at("dir/f.txt")).isSymlink());
  EXPECT_FALSE(FilePath().isSymlink());
  EXPECT_FALSE(FilePath().exists());
  EXPECT_FALSE(FilePath(at("missing")).exists());
  EXPECT_TRUE(FilePath::exists(at("dir")));
  EXPECT_FALSE(FilePath::exists(""));
  // Windows form: one file in two letter cases on a case-insensitive volume. Here: a hard link
  // and a symbolic link reach the same file.
  EXPECT_TRUE(FilePath(at("dir/f.txt")).isEquivalentTo(FilePath(at("hard"))));
  EXPECT_TRUE(FilePath(at("link")).isEquivalentTo(FilePath(at("dir/./f.txt"))));
  EXPECT_FALSE(FilePath(at("dir/f.txt")).isEquivalentTo(FilePath(at("other.txt"))));
  EXPECT_FALSE(FilePath(at("dir/f.txt")).isEquivalentTo(FilePath(at("missing"))));
  EXPECT_TRUE(log.records().empty());
}

// Runs `checks` in a child process without root's rights (as "nobody" when the tests run as root)
// and answers its exit status; `checks` answers 0 when everything held.
int runUnprivileged(const std::function<int()>& checks) {
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    _exit(checks());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FilePathTree, PermissionDeniedQueries) {
  write("locked/f.txt", "x");
  stdfs::create_directories(at("readonly"));
  stdfs::permissions(at("locked"), stdfs::perms::none);
  stdfs::permissions(at("readonly"), stdfs::perms::owner_read | stdfs::perms::owner_exec |
                                         stdfs::perms::others_read | stdfs::perms::others_exec);
  const int status = runUnprivileged([this] {
    LogCapture log;
    // exists() stays silent on permission denied; the text form logs it.
    if (FilePath(at("locked/f.txt")).exists()) return 1;
    if (!log.records().empty()) return 2;
    if (FilePath::exists(at("locked/f.txt"))) return 3;
    if (log.records().size() != 1 || log.records()[0].level != log::ERROR) return 4;
    // A directory that refuses new files answers false without an error.
    bool writeable = true;
    if (FilePath(at("readonly")).isWriteable(writeable) || writeable) return 5;
    return 0;
  });
  stdfs::permissions(at("locked"), stdfs::perms::owner_all);
  stdfs::permissions(at("readonly"), stdfs::perms::owner_all);
  EXPECT_EQ(status, 0);
}

TEST(FilePathQueries, NotFoundPredicates) {
  const Error errors[] = {fileNotFoundError(std::string("x"), ERROR_LOCATION),
                          pathNotFoundError(FilePath("x"), ERROR_LOCATION)};
  for (const Error& error : errors) {
    EXPECT_TRUE(isFileNotFoundError(error));
    EXPECT_TRUE(isNotFoundError(error));
    EXPECT_TRUE(isPathNotFoundError(error));
  }
  EXPECT_FALSE(isFileNotFoundError(fileExistsError(FilePath("x"), ERROR_LOCATION)));
  EXPECT_FALSE(isFileNotFoundError(Error("generic", 2, "m", ERROR_LOCATION)));
  EXPECT_FALSE(isFileNotFoundError(Success()));
}

// ---------------------------------------------------------------------------------------------
// Listings, walks, sizes and times

TEST_F(FilePathTree, GetChildrenAppends) {
  write("d/a.txt", "1");
  write("d/b.txt", "2");
  std::vector<FilePath> children;
  ASSERT_FALSE(FilePath(at("d")).getChildren(children));
  ASSERT_FALSE(FilePath(at("d")).getChildren(children));
  EXPECT_EQ(texts(children),
            (std::vector<std::string>{at("d/a.txt"), at("d/a.txt"), at("d/b.txt"), at("d/b.txt")}));

  const Error file = FilePath(at("d/a.txt")).getChildren(children);
  EXPECT_TRUE(file);
  EXPECT_EQ(file.getProperties(), (Properties{{"path", at("d/a.txt")}}));
  const Error missing = FilePath(at("missing")).getChildren(children);
  EXPECT_EQ(missing.getCode(), 3);
  EXPECT_EQ(missing.getProperties(), (Properties{{"path", at("missing")}}));
}

TEST_F(FilePathTree, ADirectoryThatIsAFileIsNotAMissingPath) {
  // Listing a regular file, or making it current, fails with "The directory name is invalid.";
  // only a path that does not exist, or runs through a file, is "not found".
  write("f.txt", "x");
  const auto list = [](const std::string& path) {
    std::vector<FilePath> children;
    return FilePath(path).getChildren(children);
  };
  const auto walk = [](const std::string& path) {
    return FilePath(path).getChildrenRecursive([](int, const FilePath&) { return true; });
  };
  const auto enter = [](const std::string& path) { return FilePath(path).makeCurrentPath(); };
  struct Case {
    const char* name;
    std::function<Error(const std::string&)> call;
    std::string path;
    int code;
  };
  const Case cases[] = {
      {"list a file", list, at("f.txt"), 267},
      {"walk a file", walk, at("f.txt"), 267},
      {"enter a file", enter, at("f.txt"), 267},
      {"enter below a file", enter, at("f.txt/x"), 3},
      {"list a missing path", list, at("missing"), 3},
      {"enter a missing path", enter, at("missing/x"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error error = c.call(c.path);
    EXPECT_EQ(error.getCode(), c.code);
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getProperty("path"), c.path);
    if (c.code == 267) {
      EXPECT_EQ(error.getMessage(), "The directory name is invalid.");
    }
  }
}

// The names directly in `dir` as the file system has them (bytes), sorted.
std::vector<std::string> namesOnDisk(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().native());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FilePathTree, NamesThatAreNotUtf8AreKeptByteExact) {
  // Bytes that are no UTF-8: a lone 0xFF, and Latin-1 text.
  const std::string odd = "caf\xFF.txt";
  const std::string latin = "\xE9t\xE9";
  write("src/" + odd, "12345");
  write("src/" + latin + "/inner.txt", "abc");
  write("src/plain.txt", "p");
  LogCapture log;

  std::vector<FilePath> children;
  ASSERT_FALSE(FilePath(at("src")).getChildren(children));
  EXPECT_EQ(texts(children),
            (std::vector<std::string>{at("src/" + odd), at("src/plain.txt"), at("src/" + latin)}));
  const FilePath file(at("src/" + odd));
  EXPECT_TRUE(file.exists());
  EXPECT_EQ(file.getSize(), 5u);
  EXPECT_EQ(file.getFilename(), odd);
  EXPECT_EQ(FilePath(file.getAbsolutePathW()), file) << "the wide form names the same file";
  std::shared_ptr<std::istream> stream;
  ASSERT_FALSE(file.openForRead(stream)) << "the layer opens it by its wide path";
  std::string content;
  std::getline(*stream, content);
  EXPECT_EQ(content, "12345");
  stream.reset();
  EXPECT_EQ(FilePath(at("src")).getSizeRecursive(), 9u);

  ASSERT_FALSE(FilePath(at("src")).copyDirectoryRecursive(FilePath(at("copy")), false));
  EXPECT_EQ(namesOnDisk(at("copy")), namesOnDisk(at("src")));
  EXPECT_EQ(read("copy/" + odd), "12345");
  EXPECT_EQ(read("copy/" + latin + "/inner.txt"), "abc");

  ASSERT_FALSE(file.move(FilePath(at("src/" + latin + "/" + odd))));
  EXPECT_EQ(read("src/" + latin + "/" + odd), "12345");
  ASSERT_FALSE(FilePath(at("src/" + latin + "/" + odd)).remove());
  ASSERT_FALSE(FilePath(at("copy/" + latin)).remove());
  EXPECT_EQ(namesOnDisk(at("copy")), (std::vector<std::string>{odd, "plain.txt"}));
  EXPECT_EQ(namesOnDisk(at("src/" + latin)), (std::vector<std::string>{"inner.txt"}));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(FilePathTree, WalkReportsDepthsAndStops) {
  // Windows form: a walk of C:/t.
  write("t/a/b.txt", "x");
  std::vector<std::pair<int, std::string>> seen;
  ASSERT_FALSE(FilePath(at("t")).getChildrenRecursive([&](int depth, const FilePath& entry) {
    seen.emplace_back(depth, entry.getAbsolutePath());
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{0, at("t/a")}, {1, at("t/a/b.txt")}}));

  int calls = 0;
  EXPECT_FALSE(FilePath(at("t")).getChildrenRecursive([&](int, const FilePath&) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(FilePath(at("missing"))
                .getChildrenRecursive([](int, const FilePath&) { return true; })
                .getCode(),
            3);
}

TEST_F(FilePathTree, SizesAndTimes) {
  write("d/x/three.txt", "abc");
  write("d/y/z/five.txt", "abcde");
  LogCapture log;
  EXPECT_EQ(FilePath(at("d")).getSize(), 0u);
  EXPECT_EQ(FilePath(at("d/x/three.txt")).getSize(), 3u);
  EXPECT_EQ(FilePath(at("d")).getSizeRecursive(), 8u);
  EXPECT_EQ(FilePath(at("d/y/z/five.txt")).getSizeRecursive(), 5u);
  EXPECT_EQ(FilePath(at("missing")).getLastWriteTime(), 0);
  std::int64_t time = 42;
  const Error missing = FilePath(at("missing")).getLastWriteTime(time);
  EXPECT_EQ(missing.getCode(), 3);
  EXPECT_EQ(time, 42);
  EXPECT_TRUE(log.records().empty());

  FilePath(at("d/x/three.txt")).setLastWriteTime(1000000000);
  EXPECT_FALSE(FilePath(at("d/x/three.txt")).getLastWriteTime(time));
  EXPECT_EQ(time, 1000000000);
  EXPECT_EQ(FilePath(at("d/x/three.txt")).getLastWriteTime(), 1000000000);
  FilePath(at("missing")).setLastWriteTime(5);
  EXPECT_FALSE(stdfs::exists(at("missing")));
  EXPECT_TRUE(log.records().empty());
}

// ---------------------------------------------------------------------------------------------
// Creation and copies

TEST_F(FilePathTree, CreateDirectory) {
  // Windows form: base C:/base.
  const FilePath base(root_.string());
  ASSERT_FALSE(base.createDirectory("a/b"));
  EXPECT_TRUE(stdfs::is_directory(at("a/b")));
  EXPECT_FALSE(base.createDirectory("a/b")) << "a second call changes nothing";
  EXPECT_FALSE(FilePath(at("c")).createDirectory());
  EXPECT_TRUE(stdfs::is_directory(at("c")));

  write("x", "file");
  const Error error = base.createDirectory("x");
  EXPECT_TRUE(error);
  EXPECT_EQ(error.getProperties(), (Properties{{"path", root_.string()}, {"target-dir", "x"}}));
  EXPECT_FALSE(FilePath(at("x")).ensureDirectory()) << "an existing file passes";
  EXPECT_TRUE(stdfs::is_regular_file(at("x")));
}

TEST_F(FilePathTree, CopyOntoAnExistingFile) {
  write("a.txt", "new");
  write("b.txt", "old");
  const Error error = FilePath(at("a.txt")).copy(FilePath(at("b.txt")), false);
  EXPECT_TRUE(error);
  EXPECT_EQ(error.getProperties(),
            (Properties{{"path", at("a.txt")}, {"target-path", at("b.txt")}}));
  EXPECT_EQ(read("b.txt"), "old");
  EXPECT_FALSE(FilePath(at("a.txt")).copy(FilePath(at("b.txt")), true));
  EXPECT_EQ(read("b.txt"), "new");
}

TEST_F(FilePathTree, CopyDirectoryRecursiveGoesOnPastAFailedItem) {
  write("src/a.txt", "a");
  write("src/sub/b.txt", "b");
  write("src/sub/c.txt", "c");
  write("dst/sub/b.txt", "old");  // an item that cannot be copied without overwriting
  LogCapture log;
  EXPECT_FALSE(FilePath(at("src")).copyDirectoryRecursive(FilePath(at("dst")), false));
  EXPECT_EQ(read("dst/a.txt"), "a");
  EXPECT_EQ(read("dst/sub/b.txt"), "old");
  EXPECT_EQ(read("dst/sub/c.txt"), "c");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_THAT(log.records()[0].text, HasSubstr("[path: " + at("src/sub/b.txt")));

  const Error missing = FilePath(at("missing")).copyDirectoryRecursive(FilePath(at("t2")), false);
  EXPECT_EQ(missing.getCode(), 3);
  EXPECT_TRUE(stdfs::is_directory(at("t2"))) << "the target is created first";
}

// Runs `body` in a child process and answers its exit status; -2 when it did not end within
// `seconds` (it is killed then), -1 when it did not exit normally. A copy that blocks on a FIFO
// fails the test instead of hanging the suite.
int runWithTimeout(const std::function<int()>& body, int seconds) {
  const pid_t child = fork();
  if (child == 0) {
    const int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  for (int waited = 0; waited < seconds * 20; ++waited) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(50 * 1000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -2;
}

TEST_F(FilePathTree, CopyOntoItselfKeepsTheFile) {
  // The copy emptied the file before it found out that the target was the file itself, then
  // answered "The file exists."; a tree copied onto itself emptied every file and answered
  // Success. `cp` refuses both ("are the same file") and keeps the bytes.
  write("d/f", "important data");
  stdfs::create_hard_link(at("d/f"), at("d/hard"));
  stdfs::create_symlink("f", at("d/link"));
  stdfs::create_directory_symlink("d", at("d-link"));
  const char* const targets[] = {"d/f", "d/./f", "d/../d/f", "d/hard", "d/link", "d-link/f"};
  for (const char* target : targets) {
    for (const bool overwrite : {true, false}) {
      SCOPED_TRACE(std::string(target) + (overwrite ? " overwrite" : ""));
      const Error error = FilePath(at("d/f")).copy(FilePath(at(target)), overwrite);
      EXPECT_EQ(error.getCode(), 32);
      EXPECT_EQ(error.getProperties(),
                (Properties{{"description", "The source and the target are the same file"},
                            {"path", at("d/f")},
                            {"target-path", at(target)}}));
      EXPECT_EQ(read("d/f"), "important data");
    }
  }

  write("tree/a.txt", "a");
  write("tree/sub/b.txt", "b");
  stdfs::create_directory_symlink("tree", at("tree-link"));
  for (const char* target : {"tree", "tree-link", "tree/.", "tree/sub/.."}) {
    SCOPED_TRACE(target);
    const Error error = FilePath(at("tree")).copyDirectoryRecursive(FilePath(at(target)), true);
    EXPECT_EQ(error.getCode(), 87);
    EXPECT_EQ(error.getProperty("target-path"), FilePath(at(target)).getAbsolutePath());
    EXPECT_EQ(read("tree/a.txt"), "a");
    EXPECT_EQ(read("tree/sub/b.txt"), "b");
  }
}

TEST_F(FilePathTree, CopyOfATreeIntoItselfIsRefused) {
  // The walk met the directories the copy had just made and copied its own copy again, level
  // after level, until the path grew too long; `cp -a` refuses ("into itself"). The copy runs in
  // a child so that a copy that nests again fails the test instead of filling the disk.
  write("src/docs/a.txt", "notes");
  write("src/b.txt", "x");
  stdfs::create_directory_symlink("src", at("src-link"));
  stdfs::create_directory_symlink("src/docs", at("docs-link"));
  const std::vector<std::string> before = describeTree(root_ / "src");
  struct Case {
    const char* target;
    bool refused;
  };
  const Case cases[] = {
      {"src/backup", true},        {"src/docs/new/deeper", true}, {"src-link/backup", true},
      {"docs-link/backup", true},  {"src/../src/backup", true},   {"src-backup", false},
      {"src-link/../copy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const int status = runWithTimeout(
        [&] {
          const Error error =
              FilePath(at("src")).copyDirectoryRecursive(FilePath(at(c.target)), false);
          if (!c.refused) return error ? 1 : 0;
          const bool named = error.getProperty("path") == at("src") &&
                             error.getProperty("target-path") == at(c.target);
          return error.getCode() == 87 && named ? 0 : 2;
        },
        20);
    ASSERT_EQ(status, 0) << "-2: the copy nested into itself; 1: a copy beside it failed; 2: not "
                            "the refusal";
    EXPECT_EQ(describeTree(root_ / "src"), before) << "nothing is made inside the source";
  }
  EXPECT_EQ(read("src-backup/docs/a.txt"), "notes");
}

// Makes a Unix socket file at `path` (it stays after the socket is closed).
bool makeSocketFile(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return bound;
}

// A tree with every kind of entry a copy meets, below `dir`, and data outside it that links reach:
// links inside the tree, to a file and a directory outside it (`outside`), a dangling link, a
// FIFO, a socket and (where the process may make one) a device node.
void makeTreeOfEveryKind(const stdfs::path& dir, const stdfs::path& outside) {
  stdfs::create_directories(outside / "dir");
  std::ofstream(outside / "secret.txt") << "outside data";
  std::ofstream(outside / "dir" / "deep.txt") << "outside too";
  stdfs::create_directories(dir / "sub");
  std::ofstream(dir / "file.txt") << "inside";
  std::ofstream(dir / "sub" / "inner.txt") << "inner";
  stdfs::permissions(dir / "sub" / "inner.txt", stdfs::perms::owner_read);
  stdfs::create_symlink("file.txt", dir / "link-in");
  stdfs::create_symlink("../file.txt", dir / "sub" / "link-up");
  stdfs::create_symlink(outside / "secret.txt", dir / "link-out");
  stdfs::create_symlink(outside / "dir", dir / "link-dir");
  stdfs::create_symlink("nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "sub" / "pipe").c_str(), 0640), 0);
  ASSERT_TRUE(makeSocketFile((dir / "sock").string()));
  if (::mknod((dir / "null").c_str(), S_IFCHR | 0620, makedev(1, 3)) != 0) {
    std::cout << "no device node in the tree: " << std::strerror(errno) << "\n";
  }
}

TEST_F(FilePathTree, CopyDirectoryRecursiveCopiesEntriesAsCpADoes) {
  // Links stay links with their target text; nothing outside the tree is read; a FIFO, socket
  // or device node is made anew, never opened. `cp -a` of the same tree is the oracle.
  makeTreeOfEveryKind(root_ / "src", root_ / "outside");
  ASSERT_EQ(std::system(("cp -a '" + at("src") + "' '" + at("oracle") + "'").c_str()), 0);
  const int status = runWithTimeout(
      [this] {
        LogCapture log;
        const Error error = FilePath(at("src")).copyDirectoryRecursive(FilePath(at("copy")), false);
        return error ? 1 : static_cast<int>(log.records().size()) + 10;
      },
      20);
  ASSERT_EQ(status, 10) << "-2: the copy hung; 1: it failed; above 10: items failed";
  EXPECT_EQ(describeTree(root_ / "copy"), describeTree(root_ / "oracle"));
  EXPECT_TRUE(stdfs::is_symlink(at("copy/link-dir")));
  EXPECT_EQ(stdfs::read_symlink(at("copy/link-out")), root_ / "outside" / "secret.txt");
}

TEST_F(FilePathTree, CopyDirectoryRecursiveKeepsDirectoryModesAsCpADoes) {
  // Every directory once came out with the default mode: a private directory was open to all.
  makeTreeOfDirectoryModes(root_ / "src");
  ASSERT_EQ(std::system(("cp -a '" + at("src") + "' '" + at("oracle") + "'").c_str()), 0);
  ASSERT_FALSE(FilePath(at("src")).copyDirectoryRecursive(FilePath(at("copy")), false));
  EXPECT_EQ(describeTree(root_ / "copy"), describeTree(root_ / "oracle"));
  EXPECT_EQ(modeOf(root_ / "copy"), modeOf(root_ / "oracle"));
  EXPECT_EQ(modeOf(root_ / "copy" / "private"), std::to_string(0700));
  EXPECT_EQ(read("copy/read-only/kept.txt"), "kept") << "filled before it was closed";
  openDirectoriesAgain(root_);
}

TEST_F(FilePathTree, MoveAcrossDevicesKeepsDirectoryModesAsMvDoes) {
  test::OtherFileSystem otherFileSystem(root_);
  OTHER_FILE_SYSTEM_OR_SKIP(otherFileSystem);
  const stdfs::path other = otherFileSystem.path();
  makeTreeOfDirectoryModes(root_ / "tree");
  makeTreeOfDirectoryModes(root_ / "twin");
  ASSERT_EQ(std::system(("mv '" + at("twin") + "' '" + (other / "oracle").string() + "'").c_str()),
            0);
  ASSERT_FALSE(
      FilePath(at("tree")).move(FilePath((other / "moved").string()), FilePath::MoveCrossDevice));
  EXPECT_FALSE(stdfs::exists(at("tree")));
  EXPECT_EQ(describeTree(other / "moved"), describeTree(other / "oracle"));
  EXPECT_EQ(modeOf(other / "moved"), modeOf(other / "oracle"));
  EXPECT_EQ(modeOf(other / "moved" / "private" / "inner"), std::to_string(0700));
  openDirectoriesAgain(other);
}

// ---------------------------------------------------------------------------------------------
// Moves, removal, the current directory and links

TEST_F(FilePathTree, MoveReplacesAnExistingFile) {
  for (const bool overwrite : {false, true}) {
    write("a.txt", overwrite ? "second" : "first");
    write("b.txt", "old");
    EXPECT_FALSE(
        FilePath(at("a.txt")).move(FilePath(at("b.txt")), FilePath::MoveDirect, overwrite));
    EXPECT_EQ(read("b.txt"), overwrite ? "second" : "first");
    EXPECT_FALSE(stdfs::exists(at("a.txt")));
  }
  const Error error = FilePath(at("missing")).move(FilePath(at("b.txt")));
  EXPECT_EQ(error.getProperties(),
            (Properties{{"path", at("missing")}, {"target-path", at("b.txt")}}));
}

TEST_F(FilePathTree, MoveAcrossDevices) {
  test::OtherFileSystem otherFileSystem(root_);
  OTHER_FILE_SYSTEM_OR_SKIP(otherFileSystem);
  const std::string other = otherFileSystem.path().string();
  write("tree/a.txt", "a");
  write("tree/sub/b.txt", "b");
  const Error direct = FilePath(at("tree")).move(FilePath(other + "/tree"), FilePath::MoveDirect);
  EXPECT_TRUE(direct);
  EXPECT_EQ(direct.getProperties(),
            (Properties{{"path", at("tree")}, {"target-path", other + "/tree"}}));
  EXPECT_TRUE(stdfs::exists(at("tree/sub/b.txt")));

  // The target is an existing directory: the tree lands inside it under its own name.
  stdfs::create_directories(other + "/into");
  EXPECT_FALSE(FilePath(at("tree")).move(FilePath(other + "/into"), FilePath::MoveCrossDevice));
  EXPECT_FALSE(stdfs::exists(at("tree")));
  EXPECT_TRUE(stdfs::exists(other + "/into/tree/sub/b.txt"));
}

TEST_F(FilePathTree, MoveAcrossDevicesKeepsEntriesAsMvDoes) {
  test::OtherFileSystem otherFileSystem(root_);
  OTHER_FILE_SYSTEM_OR_SKIP(otherFileSystem);
  const stdfs::path other = otherFileSystem.path();
  makeTreeOfEveryKind(root_ / "tree", root_ / "outside");
  ASSERT_EQ(std::system(("cp -a '" + at("tree") + "' '" + at("twin") + "'").c_str()), 0);
  ASSERT_EQ(std::system(("mv '" + at("twin") + "' '" + (other / "oracle").string() + "'").c_str()),
            0);
  const int status = runWithTimeout(
      [&] {
        LogCapture log;
        const Error error =
            FilePath(at("tree"))
                .move(FilePath((other / "moved").string()), FilePath::MoveCrossDevice);
        return error ? 1 : static_cast<int>(log.records().size()) + 10;
      },
      20);
  ASSERT_EQ(status, 10) << "-2: the move hung; 1: it failed; above 10: it logged failures";
  EXPECT_EQ(describeTree(other / "moved"), describeTree(other / "oracle"));
  EXPECT_FALSE(stdfs::exists(at("tree")));
  EXPECT_EQ(read("outside/secret.txt"), "outside data") << "a link's target is left alone";
}

// Every entry below `dir` and `dir` itself (".", links not followed) with its access and
// modification times to the nanosecond and, for a file with more names than one, the first of its
// names below `dir`: what `mv` keeps of a tree it moves to another file system. Each directory is
// looked at before it is listed, which may set its access time.
std::vector<std::string> describeTimesAndNames(const stdfs::path& dir) {
  std::vector<std::pair<std::string, struct stat>> found;
  std::function<void(const stdfs::path&)> visit = [&](const stdfs::path& relative) {
    struct stat st {};
    if (::lstat((dir / relative).c_str(), &st) != 0) return;
    found.emplace_back(relative.native(), st);
    if (!S_ISDIR(st.st_mode)) return;
    for (const auto& entry : stdfs::directory_iterator(dir / relative)) {
      visit(relative == "." ? entry.path().filename() : relative / entry.path().filename());
    }
  };
  visit(".");
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto timeText = [](const struct timespec& time) {
    return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
  };
  std::map<std::pair<dev_t, ino_t>, std::string> firstNames;
  std::vector<std::string> entries;
  for (const auto& [path, st] : found) {
    std::string text = path + " " + timeText(st.st_atim) + " " + timeText(st.st_mtim);
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      text += " same file as " +
              firstNames.emplace(std::pair(st.st_dev, st.st_ino), path).first->second;
    }
    entries.push_back(text);
  }
  return entries;
}

// Sets the modification (and access) time of the entry itself.
void setTime(const stdfs::path& path, std::int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Bytes allocated on the disk for the file.
std::int64_t allocatedBytes(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : -1;
}

// Below `dir`: dated files and directories, one file under two names, one whose second name lies
// outside the tree (`outside`), a link, and a sparse file of 16 MiB with three small pieces of
// data, which fills no more than a few blocks.
void makeTreeToMove(const stdfs::path& dir, const stdfs::path& outside) {
  stdfs::create_directories(dir / "album" / "2010");
  stdfs::create_directories(outside);
  std::ofstream(dir / "album" / "2010" / "img.jpg") << "photo";
  std::ofstream(dir / "a.txt") << "one file";
  stdfs::create_hard_link(dir / "a.txt", dir / "album" / "a-again.txt");
  std::ofstream(dir / "c.txt") << "named outside too";
  stdfs::create_hard_link(dir / "c.txt", outside / "c-outside.txt");
  stdfs::create_symlink("a.txt", dir / "link");
  {
    std::ofstream sparse(dir / "sparse.bin", std::ios::binary);
    sparse << "head";
    sparse.seekp(5 << 20);
    sparse << "middle";
    sparse.seekp((16 << 20) - 4);
    sparse << "tail";
  }
  setTime(dir / "album" / "2010" / "img.jpg", 1275393600, 123456789);
  setTime(dir / "a.txt", 1293937445, 5);
  setTime(dir / "c.txt", 1328241906, 999999999);
  setTime(dir / "sparse.bin", 1000000000, 0);
  setTime(dir / "link", 1100000000, 42);
  setTime(dir / "album" / "2010", 1275393600, 1);
  setTime(dir / "album", 1275393600, 2);
  setTime(dir, 1275393600, 3);
}

TEST_F(FilePathTree, MoveAcrossDevicesKeepsTimesNamesAndHolesAsMvDoes) {
  // The fall-back's copy dated every file and directory "now", made two files of one with two
  // names, and wrote the holes of a sparse file out as zeros; `mv` keeps all of them.
  test::OtherFileSystem otherFileSystem(root_);
  OTHER_FILE_SYSTEM_OR_SKIP(otherFileSystem);
  const stdfs::path other = otherFileSystem.path();
  makeTreeToMove(root_ / "tree", root_ / "outside");
  makeTreeToMove(root_ / "twin", root_ / "outside-twin");
  const bool sparseSource = allocatedBytes(root_ / "tree" / "sparse.bin") < (1 << 20);
  ASSERT_EQ(std::system(("mv '" + at("twin") + "' '" + (other / "oracle").string() + "'").c_str()),
            0);

  LogCapture log;
  ASSERT_FALSE(
      FilePath(at("tree")).move(FilePath((other / "moved").string()), FilePath::MoveCrossDevice));
  EXPECT_TRUE(log.records().empty());
  EXPECT_FALSE(stdfs::exists(at("tree")));
  // The times first: reading the trees may set access times.
  const std::vector<std::string> times = describeTimesAndNames(other / "moved");
  EXPECT_EQ(times, describeTimesAndNames(other / "oracle"));
  EXPECT_EQ(times.at(0), ". 1275393600.3 1275393600.3");
  EXPECT_EQ(times.at(1), "a.txt 1293937445.5 1293937445.5 same file as a.txt");
  EXPECT_EQ(describeTree(other / "moved"), describeTree(other / "oracle"));
  if (sparseSource) {
    EXPECT_LT(allocatedBytes(other / "moved" / "sparse.bin"), 1 << 20) << "the holes are kept";
  } else {
    std::cout << "the test tree's file system keeps no holes; the holes went unchecked\n";
  }

  // A file moved into a directory on the other device keeps its time too.
  write("single.txt", "doc");
  setTime(root_ / "single.txt", 1328241906, 7);
  stdfs::create_directories(other / "into");
  ASSERT_FALSE(FilePath(at("single.txt"))
                   .move(FilePath((other / "into").string()), FilePath::MoveCrossDevice));
  EXPECT_EQ(describeTimesAndNames(other / "into").at(1), "single.txt 1328241906.7 1328241906.7");
}

TEST_F(FilePathTree, MoveOfAFileAcrossDevicesCopiesAndRemoves) {
  // As the rename with copying allowed on Windows: a file, or a link as a link, moves with
  // MoveDirect too, and replaces an existing target whatever `overwrite` says.
  test::OtherFileSystem otherFileSystem(root_);
  OTHER_FILE_SYSTEM_OR_SKIP(otherFileSystem);
  const std::string other = otherFileSystem.path().string();
  for (const auto type : {FilePath::MoveDirect, FilePath::MoveCrossDevice}) {
    SCOPED_TRACE(type);
    write("f.txt", "file");
    EXPECT_FALSE(FilePath(at("f.txt")).move(FilePath(other + "/f.txt"), type));
    EXPECT_FALSE(stdfs::exists(at("f.txt")));
    std::ofstream(other + "/taken.txt") << "old";
    write("g.txt", "new");
    EXPECT_FALSE(FilePath(at("g.txt")).move(FilePath(other + "/taken.txt"), type, false));
    EXPECT_FALSE(stdfs::exists(at("g.txt")));
    stdfs::create_symlink("f.txt", at("link"));
    EXPECT_FALSE(FilePath(at("link")).move(FilePath(other + "/link"), type));
    EXPECT_FALSE(stdfs::is_symlink(at("link")));
    EXPECT_EQ(describeTree(other),
              (std::vector<std::string>{"f.txt file 420 file", "link link -> f.txt",
                                        "taken.txt file 420 new"}));
    stdfs::remove_all(other + "/f.txt");
    stdfs::remove_all(other + "/link");
    stdfs::remove_all(other + "/taken.txt");
  }
  // The layer refuses what it refuses on the same device too: a directory at the target.
  write("h.txt", "h");
  stdfs::create_directories(other + "/dir");
  const Error error = FilePath(at("h.txt")).move(FilePath(other + "/dir"));
  EXPECT_EQ(error.getCode(), 5);
  EXPECT_EQ(error.getProperties(),
            (Properties{{"path", at("h.txt")}, {"target-path", other + "/dir"}}));
  EXPECT_EQ(read("h.txt"), "h");
}

TEST_F(FilePathTree, MoveAcrossDevicesThatGivesUpRemovesWhatItMade) {
  test::OtherFileSystem otherFileSystem(root_);
  OTHER_FILE_SYSTEM_OR_SKIP(otherFileSystem);
  const std::string other = otherFileSystem.path().string();
  write("tree/a.txt", "a");
  write("tree/sub/b.txt", "b");
  write("tree/z.txt", "z");
  stdfs::create_symlink("a.txt", at("tree/link"));

  // An item the moving user cannot read: nothing of the tree is left at the new destination.
  stdfs::permissions(at("tree/sub/b.txt"), stdfs::perms::owner_read);
  const std::vector<std::string> before = describeTree(root_ / "tree");
  const int status = runUnprivileged([&] {
    const Error error =
        FilePath(at("tree")).move(FilePath(other + "/moved"), FilePath::MoveCrossDevice);
    if (error.getCode() != 5 || error.getProperty("path") != at("tree/sub/b.txt")) return 1;
    return stdfs::exists(other + "/moved") ? 2 : 0;
  });
  EXPECT_EQ(status, 0) << "1: not the read failure; 2: the partial copy stayed";
  EXPECT_EQ(describeTree(root_ / "tree"), before);

  // Into a destination that was there before: what the move made goes, what was there stays.
  stdfs::permissions(at("tree/sub/b.txt"), stdfs::perms::owner_read | stdfs::perms::owner_write);
  stdfs::create_directories(other + "/into/tree");
  std::ofstream(other + "/into/tree/z.txt") << "was here";  // cannot be copied without overwrite
  std::ofstream(other + "/into/tree/mine.txt") << "mine";
  LogCapture log;
  const Error failed =
      FilePath(at("tree")).move(FilePath(other + "/into"), FilePath::MoveCrossDevice);
  EXPECT_EQ(failed.getCode(), 80);
  EXPECT_EQ(failed.getProperty("path"), at("tree/z.txt"));
  EXPECT_EQ(describeTree(other + "/into"),
            (std::vector<std::string>{"tree directory 493", "tree/mine.txt file 420 mine",
                                      "tree/z.txt file 420 was here"}));
  EXPECT_EQ(describeTree(root_ / "tree").size(), before.size());
}

TEST_F(FilePathTree, RemoveAndReset) {
  write("d/sub/f.txt", "x");
  EXPECT_FALSE(FilePath(at("d")).remove());
  EXPECT_FALSE(stdfs::exists(at("d")));
  EXPECT_FALSE(FilePath(at("d")).remove()) << "a missing path is no failure";
  EXPECT_FALSE(FilePath(at("d")).removeIfExists());
  write("r/f.txt", "x");
  EXPECT_FALSE(FilePath(at("r")).resetDirectory());
  EXPECT_TRUE(stdfs::is_directory(at("r")));
  EXPECT_TRUE(stdfs::is_empty(at("r")));
  EXPECT_FALSE(FilePath(at("new")).resetDirectory());
  EXPECT_TRUE(stdfs::is_directory(at("new")));
}

TEST_F(FilePathTree, CurrentDirectory) {
  EXPECT_FALSE(FilePath(at("made")).makeCurrentPath(true));
  EXPECT_EQ(stdfs::current_path(), at("made"));
  const Error missing = FilePath(at("missing")).makeCurrentPath(false);
  EXPECT_TRUE(missing);
  EXPECT_EQ(missing.getProperties(), (Properties{{"path", at("missing")}}));
  EXPECT_EQ(stdfs::current_path(), at("made"));
  EXPECT_FALSE(FilePath::setCurrentPath(root_.string()));
  EXPECT_EQ(FilePath::safeCurrentPath(FilePath(at("made"))).getAbsolutePath(), root_.string());

  // The current directory was removed: the fall-back is made current, with no record.
  stdfs::create_directories(at("gone"));
  stdfs::current_path(at("gone"));
  stdfs::remove(at("gone"));
  LogCapture log;
  EXPECT_EQ(FilePath::safeCurrentPath(FilePath(at("made"))).getAbsolutePath(), at("made"));
  EXPECT_EQ(stdfs::current_path(), at("made"));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(FilePathTree, Links) {
  write("f.txt", "x");
  stdfs::create_symlink("f.txt", at("rel"));
  std::string target = "unchanged";
  EXPECT_FALSE(FilePath(at("rel")).readSymlink(target));
  EXPECT_EQ(target, "f.txt");
  EXPECT_EQ(FilePath(at("rel")).resolveSymlink().getAbsolutePath(), "f.txt") << "as stored";
  target = "unchanged";
  const Error error = FilePath(at("f.txt")).readSymlink(target);
  EXPECT_EQ(error.getProperties(), (Properties{{"path", at("f.txt")}}));
  EXPECT_EQ(target, "unchanged");
  LogCapture log;
  EXPECT_EQ(FilePath(at("f.txt")).resolveSymlink(), FilePath(at("f.txt")));
  EXPECT_TRUE(log.records().empty());
}

// ---------------------------------------------------------------------------------------------
// Home aliases and fresh names

TEST(FilePathAliases, IsAliasedPath) {
  for (const char* text : {"~", "~/x", "~\\x"}) EXPECT_TRUE(FilePath::isAliasedPath(text)) << text;
  for (const char* text : {"", "~x", "x/~"}) EXPECT_FALSE(FilePath::isAliasedPath(text)) << text;
}

TEST_F(FilePathTree, ResolveAliasedPath) {
  // Windows form: homes C:/Users/me and C:/Users/ann, the absolute text C:/data.
  const FilePath home("/home/ann");
  stdfs::current_path(root_);
  struct Case {
    const char* text;
    std::string resolved;
  };
  const Case cases[] = {
      {"", "/home/ann"},    {"~", "/home/ann"},
      {"~/", "/home/ann/"}, {"~/docs/x", "/home/ann/docs/x"},
      {"/data", "/data"},   {"data", at("data")},
      {"~x", at("~x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FilePath::resolveAliasedPath(c.text, home).getAbsolutePath(), c.resolved);
  }
  const Case variables[] = {
      {"${HOME}/$USER.txt", "/home/ann/ann.txt"},
      {"~/$USER", "/home/ann/ann"},
      {"$USERNAME", at("annNAME")},
      {"plain", at("plain")},
  };
  for (const Case& c : variables) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FilePath::resolveAliasedPath(c.text, home, "ann").getAbsolutePath(), c.resolved);
  }
  // A home at the root, or written with a trailing "/", joins its rest as a path: the home "/"
  // once gave "//docs", which names the network root "docs".
  struct HomeCase {
    const char* home;
    const char* text;
    const char* resolved;
  };
  const HomeCase homes[] = {
      {"/", "~/docs/x", "/docs/x"},
      {"/", "~/", "/"},
      {"/", "~", "/"},
      {"/", "$HOME/x", "/x"},
      {"/", "${HOME}/x", "/x"},
      {"/home/ann/", "~/docs", "/home/ann/docs"},
      {"//", "~/x", "/x"},
      {"/home/ann/", "$HOME/x", "/home/ann/x"},
  };
  for (const HomeCase& c : homes) {
    SCOPED_TRACE(std::string(c.home) + " " + c.text);
    EXPECT_EQ(FilePath::resolveAliasedPath(c.text, FilePath(c.home), "ann").getAbsolutePath(),
              c.resolved);
  }
}

TEST_F(FilePathTree, UniqueAndTemporaryNames) {
  // Windows form: the base C:/tmp.
  const std::regex name("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}");
  FilePath first;
  FilePath second;
  ASSERT_FALSE(FilePath::uniqueFilePath(root_.string(), ".txt", first));
  ASSERT_FALSE(FilePath::uniqueFilePath(root_.string(), ".txt", second));
  EXPECT_NE(first, second);
  EXPECT_EQ(first.getParent().getAbsolutePath(), root_.string());
  EXPECT_TRUE(std::regex_match(first.getStem(), name)) << first;
  EXPECT_EQ(first.getExtension(), ".txt");

  FilePath noDot;
  ASSERT_FALSE(FilePath::uniqueFilePath(root_.string(), "txt", noDot));
  const std::string filename = noDot.getFilename();
  EXPECT_TRUE(std::regex_match(filename.substr(0, 19), name));
  EXPECT_EQ(filename.substr(19), "txt");

  stdfs::current_path(root_);
  FilePath relative;
  ASSERT_FALSE(FilePath::uniqueFilePath("sub", relative));
  EXPECT_EQ(relative.getParent().getAbsolutePath(), at("sub"));
  EXPECT_FALSE(stdfs::exists(at("sub"))) << "nothing is created";

  FilePath temp;
  ASSERT_FALSE(FilePath::tempFilePath(temp));
  EXPECT_EQ(temp.getParent(), FilePath(stdfs::temp_directory_path().string()));
  EXPECT_TRUE(std::regex_match(temp.getFilename(), name));
}

// ---------------------------------------------------------------------------------------------
// Names holding a NUL

// Every system call reads a name up to its first NUL: remove() of "d/tree\0.tmp" once removed the
// whole tree d/tree and answered Success, exists() answered for d/keep and ensureFile(true)
// created d/other. Such a path names no file: every operation that would hand it to the system
// refuses it with ERROR_INVALID_NAME (123) and touches nothing, and the queries answer as for a
// missing path without a record.
TEST_F(FilePathTree, PathHoldingANulNamesNoFile) {
  write("d/keep", "precious");
  write("d/tree/sub/file", "precious");
  const std::string nul(1, '\0');
  const std::string keep = at("d/keep") + nul + ".tmp";
  const std::string tree = at("d/tree") + nul + ".tmp";
  const std::string other = at("d/other") + nul + ".tmp";
  const std::string inDirectory = at("d/tree") + nul + "x/new";
  stdfs::current_path(root_);
  const std::vector<std::string> before = describeTree(root_);
  LogCapture log;

  struct Case {
    const char* name;
    std::function<Error()> operation;
    Properties properties;
  };
  std::shared_ptr<std::istream> in;
  std::shared_ptr<std::ostream> out;
  std::vector<FilePath> children;
  std::int64_t time = 7;
  std::string link = "unchanged";
  bool writeable = false;
  const auto onePath = [](const std::string& path) { return Properties{{"path", path}}; };
  const auto twoPaths = [](const std::string& path, const std::string& target) {
    return Properties{{"path", path}, {"target-path", target}};
  };
  const Case cases[] = {
      {"remove of a file", [&] { return FilePath(keep).remove(); }, onePath(keep)},
      {"remove of a tree", [&] { return FilePath(tree).remove(); }, onePath(tree)},
      {"removeIfExists", [&] { return FilePath(tree).removeIfExists(); }, onePath(tree)},
      {"resetDirectory", [&] { return FilePath(tree).resetDirectory(); }, onePath(tree)},
      {"ensureFile", [&] { return FilePath(other).ensureFile(true); }, onePath(other)},
      {"ensureFile in a directory holding a NUL",
       [&] { return FilePath(inDirectory).ensureFile(true); },
       (Properties{{"path", at("d/tree") + nul + "x"}, {"target-dir", ""}})},
      {"ensureDirectory", [&] { return FilePath(other).ensureDirectory(); },
       (Properties{{"path", other}, {"target-dir", ""}})},
      {"createDirectory of a text holding a NUL",
       [&] { return FilePath(at("d")).createDirectory("other" + nul + "x"); },
       (Properties{{"path", at("d")}, {"target-dir", "other" + nul + "x"}})},
      {"copy from", [&] { return FilePath(keep).copy(FilePath(at("d/copy")), true); },
       twoPaths(keep, at("d/copy"))},
      {"copy onto", [&] { return FilePath(at("d/keep")).copy(FilePath(keep), true); },
       twoPaths(at("d/keep"), keep)},
      {"copyDirectoryRecursive from",
       [&] { return FilePath(tree).copyDirectoryRecursive(FilePath(at("d/copy")), true); },
       twoPaths(tree, at("d/copy"))},
      {"copyDirectoryRecursive onto",
       [&] { return FilePath(at("d/tree")).copyDirectoryRecursive(FilePath(other), true); },
       twoPaths(at("d/tree"), other)},
      {"move from", [&] { return FilePath(tree).move(FilePath(at("d/moved"))); },
       twoPaths(tree, at("d/moved"))},
      {"move onto",
       [&] { return FilePath(at("d/keep")).move(FilePath(keep), FilePath::MoveCrossDevice, true); },
       twoPaths(at("d/keep"), keep)},
      {"getChildren", [&] { return FilePath(tree).getChildren(children); }, onePath(tree)},
      {"getChildrenRecursive",
       [&] {
         return FilePath(tree).getChildrenRecursive([](int, const FilePath&) { return true; });
       },
       onePath(tree)},
      {"getLastWriteTime", [&] { return FilePath(keep).getLastWriteTime(time); }, onePath(keep)},
      {"makeCurrentPath", [&] { return FilePath(tree).makeCurrentPath(true); }, onePath(tree)},
      {"setCurrentPath", [&] { return FilePath::setCurrentPath(tree); }, onePath(tree)},
      {"readSymlink", [&] { return FilePath(keep).readSymlink(link); }, onePath(keep)},
      {"openForRead", [&] { return FilePath(keep).openForRead(in); }, onePath(keep)},
      {"openForWrite truncating", [&] { return FilePath(keep).openForWrite(out, true); },
       onePath(keep)},
      {"openForWrite appending", [&] { return FilePath(other).openForWrite(out, false); },
       onePath(other)},
      {"openForAppend", [&] { return openForAppend(FilePath(keep), 16, out); }, onePath(keep)},
      {"isWriteable", [&] { return FilePath(tree).isWriteable(writeable); }, onePath(tree)},
      {"testWritePermissions", [&] { return FilePath(keep).testWritePermissions(); },
       onePath(keep)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error error = c.operation();
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getCode(), 123);
    EXPECT_EQ(error.getProperties(), c.properties);
  }
  EXPECT_TRUE(children.empty());
  EXPECT_EQ(time, 7);
  EXPECT_EQ(link, "unchanged");
  EXPECT_FALSE(in);
  EXPECT_FALSE(out);

  for (const std::string& path : {keep, tree, other}) {
    SCOPED_TRACE(path.size());
    const FilePath filePath(path);
    EXPECT_EQ(filePath.getAbsolutePath(), path) << "the text is kept whole";
    EXPECT_FALSE(filePath.exists());
    EXPECT_FALSE(FilePath::exists(path));
    EXPECT_FALSE(filePath.isDirectory());
    EXPECT_FALSE(filePath.isRegularFile());
    EXPECT_FALSE(filePath.isSymlink());
    EXPECT_FALSE(filePath.isJunction());
    EXPECT_FALSE(filePath.isEquivalentTo(FilePath(at("d/keep"))));
    EXPECT_EQ(filePath.getSize(), 0u);
    EXPECT_EQ(filePath.getSizeRecursive(), 0u);
    EXPECT_EQ(filePath.getLastWriteTime(), 0);
    filePath.setLastWriteTime(1);
    EXPECT_EQ(filePath.resolveSymlink(), filePath);
  }
  EXPECT_TRUE(log.records().empty()) << log.records().front().text;

  // The canonical forms cannot ask the system either: the failure is logged and the lexically
  // normal text answered.
  EXPECT_EQ(FilePath(keep).getWeaklyCanonicalPath(), keep);
  EXPECT_EQ(log.records().size(), 1u);

  EXPECT_EQ(describeTree(root_), before);
  EXPECT_EQ(stdfs::current_path(), root_);
}

}  // namespace
}  // namespace brenlo::core
