// FilePath operations on real trees: queries, listings and walks, sizes and times, creation,
// copies, moves, removal, the current directory, links, home aliases and fresh names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "shared_core/FilePath.hpp"
#include "shared_core/test/FilePathTree.hpp"
#include "shared_core/test/LogCapture.hpp"

namespace brenlo::core {
namespace {

namespace stdfs = std::filesystem;
using test::FilePathTree;
using test::LogCapture;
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
  stdfs::create_symlink(at("nowhere"), at("src/sub/dangling"));  // an item that cannot be copied
  LogCapture log;
  EXPECT_FALSE(FilePath(at("src")).copyDirectoryRecursive(FilePath(at("dst")), false));
  EXPECT_EQ(read("dst/a.txt"), "a");
  EXPECT_EQ(read("dst/sub/b.txt"), "b");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_THAT(log.records()[0].text, HasSubstr("[path: " + at("src/sub/dangling")));

  const Error missing = FilePath(at("missing")).copyDirectoryRecursive(FilePath(at("t2")), false);
  EXPECT_EQ(missing.getCode(), 3);
  EXPECT_TRUE(stdfs::is_directory(at("t2"))) << "the target is created first";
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

// A directory on another device than the test tree, or "" when there is none.
std::string otherDevice(const stdfs::path& root) {
  struct stat here {};
  struct stat there {};
  if (::stat(root.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0) return std::string();
  if (here.st_dev == there.st_dev) return std::string();
  const std::string dir = "/dev/shm/ledrin-move-" + std::to_string(::getpid());
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  return dir;
}

TEST_F(FilePathTree, MoveAcrossDevices) {
  const std::string other = otherDevice(root_);
  if (other.empty()) {
    // In CI (CI=true) the lane must not pass by testing less than it claims.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") {
      GTEST_FAIL() << "no second file system (/dev/shm) beside the test tree";
    }
    GTEST_SKIP() << "no second file system (/dev/shm) beside the test tree";
  }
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

  // A tree with an item that cannot be copied stays where it is.
  write("kept/a.txt", "a");
  stdfs::create_symlink(at("nowhere"), at("kept/dangling"));
  LogCapture log;
  const Error failed =
      FilePath(at("kept")).move(FilePath(other + "/kept"), FilePath::MoveCrossDevice);
  EXPECT_TRUE(failed);
  EXPECT_EQ(failed.getProperty("path"), at("kept/dangling"));
  EXPECT_TRUE(stdfs::exists(at("kept/a.txt")));
  EXPECT_TRUE(stdfs::is_symlink(at("kept/dangling")));
  stdfs::remove_all(other);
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

}  // namespace
}  // namespace brenlo::core
