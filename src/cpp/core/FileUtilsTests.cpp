// File utilities on real temporary trees: directory copies, write probes, free names, reserved
// device names, long path names and whole-file reads and writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "core/AtomicWrite.hpp"
#include "core/FileCollections.hpp"
#include "core/FileSerializer.hpp"
#include "core/FileUtils.hpp"
#include "core/system/Crypto.hpp"
#include "core/system/System.hpp"
#include "shared_core/FileLock.hpp"
#include "shared_core/test/FilePathTree.hpp"
#include "shared_core/test/LogCapture.hpp"
#include "shared_core/test/TreeDescription.hpp"

namespace brenlo::core::file_utils {
namespace {

namespace stdfs = std::filesystem;
using test::LogCapture;

int errorCount(const LogCapture& log) {
  int count = 0;
  for (const auto& record : log.records()) count += record.level == log::ERROR ? 1 : 0;
  return count;
}

class FileUtils : public test::FilePathTree {};

TEST_F(FileUtils, CopyDirectoryReproducesTheTreeAndLeavesExistingFilesAlone) {
  write("src/a.txt", "a");
  write("src/sub/b.txt", "b");
  write("src/sub/deeper/c.bin", std::string("c\0c", 3));
  stdfs::create_directories(at("src/empty"));
  stdfs::create_directories(at("src/sub/empty-too"));

  ASSERT_FALSE(copyDirectory(FilePath(at("src")), FilePath(at("dst"))));
  for (const char* dir : {"dst/empty", "dst/sub/empty-too", "dst/sub/deeper"}) {
    EXPECT_TRUE(stdfs::is_directory(at(dir))) << dir;
  }
  EXPECT_EQ(read("dst/a.txt"), "a");
  EXPECT_EQ(read("dst/sub/b.txt"), "b");
  EXPECT_EQ(read("dst/sub/deeper/c.bin"), std::string("c\0c", 3));

  write("dst/a.txt", "changed");
  LogCapture log;
  ASSERT_FALSE(copyDirectory(FilePath(at("src")), FilePath(at("dst"))));
  EXPECT_EQ(read("dst/a.txt"), "changed");
  EXPECT_EQ(errorCount(log), 3);  // one per file that already exists
}

TEST_F(FileUtils, CopyDirectoryKeepsDirectoryModesAndLinksAsCpADoes) {
  // Every directory of the copy once came out with the default mode (a private directory, and
  // the files it kept private, open to every user), a link to a file became a copy of the file,
  // a link to a directory an empty directory, and a dangling link was dropped.
  test::makeTreeOfDirectoryModes(root_ / "src");
  write("outside.txt", "outside data");
  stdfs::create_symlink("read-only/kept.txt", root_ / "src" / "link-to-file");
  stdfs::create_symlink("private", root_ / "src" / "link-to-dir");
  stdfs::create_symlink("missing-target", root_ / "src" / "dangling");
  stdfs::create_symlink(root_ / "outside.txt", root_ / "src" / "link-out");
  ASSERT_EQ(std::system(("cp -a '" + at("src") + "' '" + at("oracle") + "'").c_str()), 0);

  LogCapture log;
  ASSERT_FALSE(copyDirectory(FilePath(at("src")), FilePath(at("copy"))));
  EXPECT_EQ(errorCount(log), 0);
  EXPECT_EQ(test::describeTree(root_ / "copy"), test::describeTree(root_ / "oracle"));
  EXPECT_EQ(test::modeOf(root_ / "copy"), test::modeOf(root_ / "oracle"));
  EXPECT_EQ(test::modeOf(root_ / "copy" / "private"), std::to_string(0700));
  EXPECT_EQ(stdfs::read_symlink(at("copy/dangling")), "missing-target");
  EXPECT_EQ(read("copy/read-only/kept.txt"), "kept") << "filled before it was closed";

  // A second copy onto the first one leaves every entry as it is and logs each that exists.
  ASSERT_FALSE(copyDirectory(FilePath(at("src")), FilePath(at("copy"))));
  EXPECT_EQ(test::describeTree(root_ / "copy"), test::describeTree(root_ / "oracle"));
  EXPECT_EQ(errorCount(log), 6) << "two files and four links";
  test::openDirectoriesAgain(root_);
}

TEST_F(FileUtils, CopyDirectoryFailsOnlyForTheWalkOrTheTarget) {
  EXPECT_TRUE(copyDirectory(FilePath(at("missing")), FilePath(at("dst"))));
  write("file", "x");
  EXPECT_TRUE(copyDirectory(FilePath(at("missing")), FilePath(at("file/dst"))));
}

TEST_F(FileUtils, CopyDirectoryIntoItselfIsRefused) {
  // It copied its own copy into itself again and again (src/backup/backup/...) until the path
  // grew too long, and answered Success.
  write("src/docs/a.txt", "notes");
  const Error error = copyDirectory(FilePath(at("src")), FilePath(at("src/backup")));
  EXPECT_EQ(error.getCode(), 87);
  EXPECT_EQ(error.getProperty("target-path"), at("src/backup"));
  EXPECT_FALSE(stdfs::exists(at("src/backup")));
}

TEST_F(FileUtils, DirectoryWriteProbe) {
  stdfs::create_directories(at("open"));
  EXPECT_TRUE(isDirectoryWriteable(FilePath(at("open"))));
  EXPECT_TRUE(stdfs::is_empty(at("open")));  // no probe left behind

  LogCapture log;
  EXPECT_FALSE(isDirectoryWriteable(FilePath(at("missing"))));
  EXPECT_EQ(errorCount(log), 1);
}

TEST_F(FileUtils, ReadOnlyDirectoryIsNotWriteable) {
  stdfs::create_directories(at("locked"));
  ::chmod(at("locked").c_str(), 0555);
  // Root writes anywhere: the probe runs as an ordinary user in a child.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(9);
        const bool writeable = isDirectoryWriteable(FilePath(at("locked")));
        std::_Exit(!writeable && stdfs::is_empty(at("locked")) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FileUtils, FreeNumberedPath) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"missing", {}, "a.log", "a.log"},
      {"taken once", {"a.log"}, "a.log", "a.log-2"},
      {"taken twice", {"a.log", "a.log-2"}, "a.log", "a.log-3"},
      {"a gap is used", {"a.log", "a.log-3"}, "a.log", "a.log-2"},
      {"after the extension", {"report.txt"}, "report.txt", "report.txt-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(at("d"));
    stdfs::create_directories(at("d"));
    for (const std::string& name : c.existing) write("d/" + name, "");
    EXPECT_EQ(findFreeNumberedPath(FilePath(at("d/" + c.path))).getAbsolutePath(),
              at("d/" + c.expected));
  }
}

TEST_F(FileUtils, RandomFilePathIsAFreeChild) {
  const FilePath path = makeRandomFilePath(FilePath(root_.string()), "pre-", ".tmp");
  EXPECT_EQ(path.getParent().getAbsolutePath(), root_.string());
  EXPECT_TRUE(std::regex_match(path.getFilename(), std::regex("pre-[0-9A-F]{8}\\.tmp")))
      << path.getFilename();
  EXPECT_FALSE(path.exists());
}

TEST(ReservedDeviceNames, WholeNameOnly) {
  struct Case {
    const char* name;
    bool reserved;
  };
  const Case cases[] = {
      {"CON", true},      {"Lpt9", true},  {"nul", true},   {"aux", true},    {"PRN", true},
      {"com1", true},     {"COM9", true},  {"com0", false}, {"com10", false}, {"lpt", false},
      {"con.txt", false}, {" con", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isReservedDeviceName(c.name), c.reserved) << c.name;
}

// POSIX has no 8.3 short names: an existing path is its own long and short form.
TEST_F(FileUtils, LongAndShortPathNames) {
  write("Long Name Folder/file.txt", "x");
  const std::string existing = at("Long Name Folder/file.txt");
  const std::string missing = at("missing/file.txt");
  EXPECT_EQ(toLongPathName(existing), existing);
  EXPECT_EQ(toShortPathName(existing), existing);
  EXPECT_EQ(toLongPathName(missing), missing);
  EXPECT_EQ(toShortPathName(missing), missing);
}

TEST_F(FileUtils, WholeFileReadsAndWrites) {
  const std::string bytes("a\0b\r\n\0\xff", 7);
  ASSERT_FALSE(writeFile(FilePath(at("f.bin")), bytes));
  EXPECT_EQ(readFile(FilePath(at("f.bin"))), bytes);
  ASSERT_FALSE(writeFile(FilePath(at("f.bin")), "short"));  // truncates
  EXPECT_EQ(readFile(FilePath(at("f.bin"))), "short");
  EXPECT_EQ(readFile(FilePath(at("missing"))), "");
  stdfs::create_directories(at("dir"));
  EXPECT_EQ(readFile(FilePath(at("dir"))), "");
  EXPECT_EQ(writeFile(FilePath(at("missing/f")), "x").getCode(), 3);
}

// The library's other file calls read a name up to its first NUL too: an atomic write of
// "d/keep\0.tmp" replaced d/keep, a lock or a key file was made at d/keep, and the path-name
// calls answered for d/keep. Each refuses such a path with ERROR_INVALID_NAME (123) and touches
// nothing; the answers that are no Error are those for a path that names no file.
TEST_F(FileUtils, PathHoldingANulIsRefusedByEveryFileCall) {
  write("d/keep", "precious");
  const std::string keep = at("d/keep") + std::string(1, '\0') + ".tmp";
  const FilePath path(keep);
  LogCapture log;
  std::string contents = "unchanged";
  FilePath real("unchanged");
  FileLock lock;
  struct Case {
    const char* name;
    std::function<Error()> operation;
  };
  const Case cases[] = {
      {"writeFile", [&] { return writeFile(path, "x"); }},
      {"writeStringToFile", [&] { return writeStringToFile(path, "x"); }},
      {"writeStringToFile appending",
       [&] { return writeStringToFile(path, "x", string_utils::LineEndingKeep, false); }},
      {"readStringFromFile", [&] { return readStringFromFile(path, &contents); }},
      {"writeStringToFileAtomic",
       [&] { return writeStringToFileAtomic(path, "x", string_utils::LineEndingKeep); }},
      {"writeStringMapToFile",
       [&] {
         return writeStringMapToFile(path, {{"key", "x"}});
       }},
      {"FileLock::acquire", [&] { return lock.acquire(path); }},
      {"realPath", [&] { return system::realPath(path, &real); }},
      {"makeFileHidden", [&] { return system::makeFileHidden(path); }},
      {"generateRsaKeyFiles",
       [&] { return system::crypto::generateRsaKeyFiles(path, FilePath(at("d/private.pem"))); }},
      {"generateRsaCertAndKeyFiles",
       [&] {
         return system::crypto::generateRsaCertAndKeyFiles("host", FilePath(at("d/cert.pem")),
                                                           path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error error = c.operation();
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getCode(), 123);
    EXPECT_EQ(error.getProperty("path"), keep);
  }
  EXPECT_EQ(contents, "unchanged");
  EXPECT_EQ(real.getAbsolutePath(), "unchanged");
  EXPECT_EQ(readFile(path), "");
  EXPECT_FALSE(system::hasHiddenAttribute(keep));
  EXPECT_EQ(toLongPathName(keep), keep);
  EXPECT_EQ(toShortPathName(keep), keep);

  EXPECT_EQ(read("d/keep"), "precious");
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(at("d"))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"keep"});
  EXPECT_FALSE(system::hasHiddenAttribute(at("d/keep")));
  EXPECT_EQ(errorCount(log), 2) << "each writeStringToFile logs its failure";
}

TEST(WriteFile, AFullDeviceIsAnError) {
  if (!stdfs::exists("/dev/full") || !stdfs::exists("/dev/null")) {
    GTEST_SKIP() << "no /dev/full or /dev/null on this system";
  }
  // The device opens like any file (writes to /dev/null succeed), so the failure below is the
  // write's own: the content may fail at the first write or only when it is flushed.
  EXPECT_FALSE(writeFile(FilePath("/dev/null"), "x"));
  for (const std::size_t size : {std::size_t{4}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const Error error = writeFile(FilePath("/dev/full"), std::string(size, 'x'));
    EXPECT_TRUE(error);
    EXPECT_EQ(error.getProperty("path"), "/dev/full");
  }
}

}  // namespace
}  // namespace brenlo::core::file_utils
