// FilePath on Linux follows POSIX grammar: "/x" is absolute and "\" is an ordinary character.
// Paths that Windows writes with drive letters, network prefixes or "\" are tested in their
// POSIX form; each such case says so in a comment ("Windows form: ...").
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "shared_core/FilePath.hpp"
#include "shared_core/test/FilePathTree.hpp"
#include "shared_core/test/LogCapture.hpp"

namespace brenlo::core {
namespace {

namespace stdfs = std::filesystem;
using test::LogCapture;
using ::testing::HasSubstr;

using Properties = std::vector<std::pair<std::string, std::string>>;

using test::FilePathTree;

// ---------------------------------------------------------------------------------------------
// The value and its text forms

TEST(FilePathText, GenericAndNativeForms) {
  // The case separates the text a path was built from, which the native form must return byte for
  // byte, from the generic form, where separators are collapsed. Code that compares or logs paths
  // as strings gets different results from the two: "/a//b/" stays as it is in one and reads
  // "/a/b/" in the other.
  struct Case {
    const char* name;
    std::string stored;
    std::string generic;
  };
  const Case cases[] = {
      // Windows form: C:\Users\me\\notes gives C:/Users/me/notes.
      {"a doubled separator collapses", "/Users/me//notes", "/Users/me/notes"},
      // Windows form: \\server\share\x gives //server/share/x.
      {"a network root name stays", "//server/share/x", "//server/share/x"},
      // Windows form: a\b\ gives a/b/.
      {"a trailing separator stays as one", "a/b/", "a/b/"},
      // Windows form: C:\a\\b\ kept native, generic C:/a/b/.
      {"doubled and trailing separators", "/a//b/", "/a/b/"},
      {"three leading separators are a root directory", "///a//b", "/a/b"},
      {"a backslash is a name character", "a\\b\\", "a\\b\\"},
      {"relative text stays relative", "x/./y", "x/./y"},
      {"non-ASCII text", "/d/\xC3\xA9//x", "/d/\xC3\xA9/x"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FilePath path(c.stored);
    EXPECT_EQ(path.getAbsolutePath(), c.generic);
    EXPECT_EQ(path.getAbsolutePathNative(), c.stored);
    // Streaming must give the bare generic text. The path classes of Boost and the standard
    // library put quotes around a streamed path, so handing the stream such an object directly
    // would fail here.
    std::ostringstream out;
    out << path;
    EXPECT_EQ(out.str(), c.generic);
  }
}

TEST(FilePathText, WideTextIsStoredAsGiven) {
  // The value 0x1F600 fits in one wchar_t because that type has 32 bits on Linux. In UTF-8 the two
  // characters become C3 A9 and F0 9F 98 80, the bytes expected from the narrow form below.
  const std::wstring wide = std::wstring(L"/d/") + wchar_t{0xE9} + wchar_t{0x1F600} + L"//x";
  const FilePath path(wide);
  EXPECT_EQ(path.getAbsolutePathW(), wide);
  EXPECT_EQ(path.getAbsolutePath(), "/d/\xC3\xA9\xF0\x9F\x98\x80/x");
  // The way back is checked too: native bytes decoded to wide text must give the original, with
  // its doubled separator still there.
  EXPECT_EQ(FilePath(path.getAbsolutePathNative()).getAbsolutePathW(), wide);
}

TEST(FilePathText, NullPointersGiveTheEmptyPathAndOneDebugRecord) {
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "const wchar_t*" : "const char*");
    // The capture starts before the path is built, since the constructor is what logs. A new one
    // for each turn keeps the count of one record separate for the two pointer types.
    LogCapture log;
    // The casts select the constructor; a bare nullptr could not say which of the two pointer
    // overloads is meant.
    const FilePath path = wide ? FilePath(static_cast<const wchar_t*>(nullptr))
                               : FilePath(static_cast<const char*>(nullptr));
    EXPECT_TRUE(path.isEmpty());
    EXPECT_EQ(path.getAbsolutePath(), "");
    EXPECT_EQ(path.getAbsolutePathNative(), "");
    EXPECT_EQ(path.getAbsolutePathW(), L"");
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, log::DEBUG);
    EXPECT_THAT(log.records()[0].text,
                HasSubstr("DEBUG Creating an empty FilePath from a null path"));
  }
}

TEST(FilePathText, ComparisonIsElementWiseAndCaseSensitive) {
  // Windows form: C:/Temp and C:/temp differ.
  EXPECT_NE(FilePath("/Temp"), FilePath("/temp"));
  // The repeated separator adds no element, so both sides are the sequence "/", "a", "b" although
  // their native texts differ.
  EXPECT_EQ(FilePath("/a//b"), FilePath("/a/b"));
  // A trailing separator adds a last element after "b", so the two sequences have different
  // lengths. Code that uses paths as keys must settle on one spelling for directories.
  EXPECT_NE(FilePath("/a/b/"), FilePath("/a/b"));
  EXPECT_LT(FilePath("/a"), FilePath("/b"));
  EXPECT_FALSE(FilePath("/b") < FilePath("/a"));
  EXPECT_EQ(FilePath(), FilePath(""));
  EXPECT_TRUE(FilePath().isEmpty());
}

TEST(FilePathErrors, PathErrorFactories) {
  // Properties are compared as an ordered list of pairs, so an extra, missing or reordered entry
  // fails a case. The paths are expected in generic form: "/a//b" is reported as "/a/b".
  struct Case {
    const char* name;
    Error error;
    int code;
    Properties properties;
  };
  const Case cases[] = {
      {"file exists", fileExistsError(FilePath("/a//b"), ERROR_LOCATION), 80, {{"path", "/a/b"}}},
      {"file not found from text",
       fileNotFoundError(std::string("x.txt"), ERROR_LOCATION),
       2,
       {{"path", "x.txt"}}},
      {"file not found from a path",
       fileNotFoundError(FilePath("/a/x.txt"), ERROR_LOCATION),
       2,
       {{"path", "/a/x.txt"}}},
      {"path not found", pathNotFoundError(FilePath("/a"), ERROR_LOCATION), 3, {{"path", "/a"}}},
      {"path not found of the empty path has no property",
       pathNotFoundError(FilePath(), ERROR_LOCATION),
       3,
       {}},
      {"path not found of an empty text keeps the property",
       pathNotFoundError(std::string(), ERROR_LOCATION),
       3,
       {{"path", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The codes are the same on every platform and are not errno values: an existing file gives 80
    // here, where errno on Linux would be 17.
    EXPECT_EQ(c.error.getCode(), c.code);
    EXPECT_EQ(c.error.getName(), "system");
    EXPECT_EQ(c.error.getProperties(), c.properties);
    EXPECT_TRUE(c.error.getLocation().hasLocation());
  }
}

TEST(FilePathErrors, PathPropertiesUseTheGenericText) {
  Error error = unknownError("m", ERROR_LOCATION);
  error.addProperty("path", FilePath("/a//b/"));
  error.addProperty("other", FilePath("x"));
  // The update replaces the value where it stands and does not append, so "path" is still the
  // first of two properties afterwards.
  error.addOrUpdateProperty("path", FilePath("/c//d"));
  EXPECT_EQ(error.getProperties(), (Properties{{"path", "/c/d"}, {"other", "x"}}));
}

// ---------------------------------------------------------------------------------------------
// Path algebra

TEST(FilePathAlgebra, CompleteChildPath) {
  // Acceptance depends on where the child ends, not on whether it contains "..": "a/../b" ends at
  // /base/b and passes, while "a/../.." ends at the root and is refused. "../base2/x" ends at
  // /base2/x, which a plain text prefix test against "/base" would let through.
  struct Case {
    const char* name;
    std::string child;
    const char* out;  // nullptr: refused, `out` stays the base
  };
  // Windows form: base C:/base; the children C:/other, "/x" and ../x are refused. On Linux
  // C:/other is an ordinary relative name and a leading "\" is a name character.
  const Case cases[] = {
      {"a relative child", "logs/app.log", "/base/logs/app.log"},
      {"the empty child is the base itself", "", "/base"},
      {"a child that goes up and down again", "a/../b", "/base/a/../b"},
      {"a drive-like name is relative on Linux", "C:/other", "/base/C:/other"},
      {"a leading backslash is a name character", "\\x", "/base/\\x"},
      {"an absolute child", "/x", nullptr},
      {"another absolute child", "/other", nullptr},
      {"a child above the base", "../x", nullptr},
      {"a child that ends above the base", "a/../..", nullptr},
      {"a sibling sharing the base's prefix", "../base2/x", nullptr},
  };
  const FilePath base("/base");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output starts with a value that no case expects, so a refusal that forgot to assign it
    // would show up in the last check of the loop.
    FilePath out("/unchanged");
    const Error error = base.completeChildPath(c.child, out);
    if (c.out != nullptr) {
      EXPECT_FALSE(error) << error.asString();
      // An accepted child is joined without being normalised: the ".." used to judge containment
      // is still present in "/base/a/../b".
      EXPECT_EQ(out.getAbsolutePath(), c.out);
      continue;
    }
    EXPECT_EQ(error.getCode(), 2);
    EXPECT_EQ(error.getName(), "system");
    // Two properties carry the same name: the base comes first and the child second. Adding the
    // child with an update instead of a plain add would overwrite the base.
    EXPECT_EQ(error.getProperties(), (Properties{{"path", "/base"}, {"path", c.child}}));
    EXPECT_EQ(out, base);
  }
}

TEST(FilePathAlgebra, CompleteChildPathLogsARefusalAndReturnsTheBase) {
  LogCapture log;
  const FilePath base("/base");
  EXPECT_EQ(base.completeChildPath("logs/app.log").getAbsolutePath(), "/base/logs/app.log");
  EXPECT_TRUE(log.records().empty());
  // This overload has no error to return, so the caller sees the base itself and the log holds the
  // reason. A caller that must tell a refusal from an empty child needs the two-argument form.
  EXPECT_EQ(base.completeChildPath("../x"), base);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, log::ERROR);
}

TEST_F(FilePathTree, CompleteChildPathOfARelativeDirectoryAcceptsItsChildren) {
  // The completion is absolute; the containment test uses the directory made absolute too.
  stdfs::current_path(root_);
  FilePath out;
  EXPECT_FALSE(FilePath("rel/dir").completeChildPath("x", out));
  EXPECT_EQ(out.getAbsolutePath(), at("rel/dir/x"));
  EXPECT_TRUE(FilePath("rel/dir").completeChildPath("../x", out));
  // After a refusal the output is the base as the caller gave it, still relative, and not the
  // absolute form used for the containment test.
  EXPECT_EQ(out, FilePath("rel/dir"));
}

TEST_F(FilePathTree, CompletePath) {
  // The relative base "rel" is resolved against the working directory, which belongs to the whole
  // process, so it has to be set before the expected value at("rel/x") can hold.
  stdfs::current_path(root_);
  struct Case {
    const char* name;
    std::string base;
    std::string text;
    std::string result;
  };
  const Case cases[] = {
      // Windows form: D:/x on any base gives D:/x.
      {"an absolute text is used unchanged", "/base", "/other/x", "/other/x"},
      // Windows form: x\y on the base C:\base gives C:/base/x/y.
      {"a relative text is appended", "/base", "x/y", "/base/x/y"},
      {"an empty text gives the base", "/base", "", "/base"},
      {"a relative base is made absolute first", "rel", "x", at("rel/x")},
      {"the result has the generic form", "/base//a/", "x", "/base/a/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike completeChildPath, this call does not confine the result to the base: the absolute
    // text "/other/x" simply replaces "/base".
    EXPECT_EQ(FilePath(c.base).completePath(c.text).getAbsolutePath(), c.result);
  }
}

TEST(FilePathAlgebra, ParentRelativeNameStemAndExtension) {
  EXPECT_EQ(FilePath("/a//b").getParent().getAbsolutePath(), "/a");
  // A single relative element has no parent to name, so the result is the empty path and not ".".
  EXPECT_TRUE(FilePath("x").getParent().isEmpty());

  struct Relative {
    const char* path;
    const char* parent;
    const char* relative;
  };
  // Both sides count in normal form: "/a/./b/../c" is "/a/c" and "/a//" is "/a", which leaves "c".
  // Equal paths give "." while an absolute path against a relative one gives the empty text, so a
  // caller can tell "same place" from "no relation".
  const Relative relatives[] = {
      {"/a/b/c", "/a", "b/c"},  // Windows form: C:/a/b/c to C:/a.
      {"/a", "/a/b", ".."},     // Windows form: C:/a to C:/a/b.
      {"/a", "a", ""},          // Windows form: C:/a to D:/a (different roots).
      {"/a/./b/../c", "/a//", "c"},
      {"/a/b", "/a/b", "."},
  };
  for (const Relative& r : relatives) {
    SCOPED_TRACE(std::string(r.path) + " to " + r.parent);
    EXPECT_EQ(FilePath(r.path).getRelativePath(FilePath(r.parent)), r.relative);
  }

  struct Name {
    const char* path;
    const char* filename;
    const char* stem;
    const char* extension;
    const char* lowerExtension;
  };
  // The extension starts at the last dot of the last element, dot included, so "report.tar.gz"
  // splits into "report.tar" and ".gz". Lower-casing is left to the separate getter; the plain one
  // keeps ".MD".
  const Name names[] = {
      // Windows form: C:/d/report.tar.gz and C:/d/README.MD.
      {"/d/report.tar.gz", "report.tar.gz", "report.tar", ".gz", ".gz"},
      {"/d/README.MD", "README.MD", "README", ".MD", ".md"},
      {"/d/Makefile", "Makefile", "Makefile", "", ""},
      {"a\\b.TXT", "a\\b.TXT", "a\\b", ".TXT", ".txt"},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.path);
    const FilePath path(n.path);
    EXPECT_EQ(path.getFilename(), n.filename);
    EXPECT_EQ(path.getStem(), n.stem);
    EXPECT_EQ(path.getExtension(), n.extension);
    EXPECT_EQ(path.getExtensionLowerCase(), n.lowerExtension);
  }

  EXPECT_EQ(FilePath("/a/./b/../c").getLexicallyNormalPath(), "/a/c");
  // The trailing separator survives normalisation as a final "." element. std::filesystem would
  // give "/a/b/" here, so the two libraries' normal forms cannot be compared as text.
  EXPECT_EQ(FilePath("/a//b/").getLexicallyNormalPath(), "/a/b/.");
  EXPECT_EQ(FilePath().getLexicallyNormalPath(), "");
}

TEST(FilePathAlgebra, IsWithin) {
  // Containment is decided on whole elements after "." and ".." are worked out: "/a/../b" is "/b"
  // and lies outside, "/a/b/.." is "/a" and lies inside, since a path is within itself. "/ab"
  // shares the letters of "/a" but not its element. An absolute and a relative path do not contain
  // each other.
  struct Case {
    const char* path;
    const char* scope;
    bool within;
  };
  // Windows form: the same cases under C:/a.
  const Case cases[] = {
      {"/a/b", "/a", true},  {"/a/b", "/a/", true},   {"/a", "/a", true},
      {"/a", "/a/b", false}, {"/ab", "/a", false},    {"/a/../b", "/a", false},
      {"/A/b", "/a", false}, {"/a/b/..", "/a", true}, {"/a//b", "/a/./", true},
      {"a/b", "/a", false},  {"/a/b", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " within " + c.scope);
    EXPECT_EQ(FilePath(c.path).isWithin(FilePath(c.scope)), c.within);
  }
}

TEST(FilePathAlgebra, CreateAliasedPath) {
  struct Case {
    const char* path;
    const char* alias;
  };
  // Windows form: home C:/Users/me; D:/x outside it.
  const FilePath home("/home/me");
  // The home directory must match as complete elements: "/home/meg/a" begins with the text
  // "/home/me" but is left alone. The home directory itself becomes "~" with no separator after
  // it.
  const Case cases[] = {
      {"/home/me/docs/a.txt", "~/docs/a.txt"},
      {"/home/me", "~"},
      {"/x", "/x"},
      {"/home/meg/a", "/home/meg/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FilePath::createAliasedPath(FilePath(c.path), home), c.alias);
  }
}

TEST_F(FilePathTree, CanonicalFormsResolveLinksAndFallBack) {
  write("real/f.txt", "x");
  stdfs::create_directory_symlink(root_ / "real", root_ / "link");
  LogCapture log;
  EXPECT_EQ(FilePath(at("link/f.txt")).getCanonicalPath(), at("real/f.txt"));
  // The weak form resolves the part that exists, "link" to "real", and appends the rest, so a
  // missing last element is not an error and nothing is logged.
  EXPECT_EQ(FilePath(at("link/./missing.txt")).getWeaklyCanonicalPath(), at("real/missing.txt"));
  EXPECT_TRUE(log.records().empty());

  // A file that does not exist in a directory that does: one record, then the weak form.
  EXPECT_EQ(FilePath(at("link/missing.txt")).getCanonicalPath(), at("real/missing.txt"));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, log::ERROR);
  // The record names the path that was asked for, through the link, not the resolved one that is
  // returned.
  EXPECT_THAT(log.records()[0].text, HasSubstr("[path: " + std::string(at("link/missing.txt"))));
  // The record count was checked before this call, so the test settles the result for an empty
  // path but not whether it logs.
  EXPECT_EQ(FilePath().getCanonicalPath(), "");
}

TEST(FilePathMime, ContentTypeFromTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Windows form: C:/d/... (only the last element counts).
  const Case cases[] = {
      {"/d/report.PDF", "application/pdf"},
      {"/d/script.R", "text/x-r-source"},
      {"/d/script.r", "text/x-r-source"},
      {"/d/archive.tar.gz", "application/x-gzip"},
      {"/d/Makefile", "default/type"},
      {"/d/notes.unknownext", "default/type"},
      {"/d/data.tsv", "text/tab-separated-values"},
      {"/d/feed.atom", "application/atom+xml"},
      {"/d/setup.exe", "application/octet-stream"},
      {"/d/page.HTML", "text/html"},
      {"/d/.Renviron", "text/x-shell"},
      {"/d/doc.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"/d/clip.ogg", "audio/ogg"},
      {"/d/trailing.", "default/type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FilePath(c.path).getMimeContentType("default/type"), c.type);
  }
}

// ---------------------------------------------------------------------------------------------
// The error convention and the locale

TEST_F(FilePathTree, ConventionKeepsTheCodeAndNotTheExceptionText) {
  // With a regular file where a parent directory is needed, creating "x/y" fails for every user,
  // root included, so the test does not depend on permissions.
  write("x", "a regular file");
  const Error error = FilePath(root_.string()).createDirectory("x/y");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getName(), "system");
  // The text of a Boost filesystem exception names the library function and the paths. Neither may
  // reach the message; the paths are reported as properties instead, as the last check shows.
  EXPECT_EQ(error.getMessage().find("boost"), std::string::npos) << error.getMessage();
  EXPECT_EQ(error.getMessage().find(root_.string()), std::string::npos) << error.getMessage();
  EXPECT_EQ(error.getProperties(), (Properties{{"path", root_.string()}, {"target-dir", "x/y"}}));
}

// Runs this test binary again for one test, with an environment that holds no locale variable.
int runWithoutLocale(const std::string& testName) {
  // A locale is picked up when a program starts, so clearing variables in the running process
  // would come too late. The child therefore replaces itself with a fresh start of the same
  // binary.
  const pid_t child = fork();
  if (child == 0) {
    const std::string filter = "--gtest_filter=" + testName;
    const std::string tmp = "TEST_TMPDIR=" + ::testing::TempDir();
    char* const argv[] = {const_cast<char*>("self"), const_cast<char*>(filter.c_str()), nullptr};
    // This is the complete environment of the new process. The first entry tells the test which
    // branch to take, and the second keeps its temporary directory the same as the parent's.
    char* const envp[] = {const_cast<char*>("LEDRIN_TEST_CHILD=1"), const_cast<char*>(tmp.c_str()),
                          nullptr};
    execve("/proc/self/exe", argv, envp);
    // Reached when execve fails. _exit leaves out the exit handlers and buffered output that the
    // fork copied from the parent, which would otherwise run or print twice.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal has no exit status and gives -1, which cannot be mistaken for the
  // expected 42.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FilePathTree, NonAsciiPathWorksWithoutALocale) {
  if (std::getenv("LEDRIN_TEST_CHILD") == nullptr) {
    // The child ends with 42 after its checks passed, so a filter that ran nothing cannot pass.
    EXPECT_EQ(runWithoutLocale("FilePathTree.NonAsciiPathWorksWithoutALocale"), 42);
    return;
  }
  // These checks guard the premise: with a locale variable present, the conversions below could
  // succeed for the wrong reason.
  ASSERT_EQ(std::getenv("LANG"), nullptr);
  ASSERT_EQ(std::getenv("LC_ALL"), nullptr);
  const std::string name = "d\xC3\xA9j\xC3\xA0";
  const FilePath dir(at(name));
  ASSERT_FALSE(dir.createDirectory());
  EXPECT_TRUE(dir.isDirectory());
  EXPECT_EQ(dir.getCanonicalPath(), at(name));
  // The path library converts wide text through the facet set at start-up.
  std::vector<std::wstring> names;
  for (const auto& entry : brenlo_boost::filesystem::directory_iterator(root_.string())) {
    names.push_back(entry.path().filename().wstring());
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], std::wstring(L"d") + wchar_t{0xE9} + L"j" + wchar_t{0xE0});
  // The opposite direction: wide text goes in and the same UTF-8 bytes must come out.
  EXPECT_EQ(brenlo_boost::filesystem::path(dir.getAbsolutePathW()).string(), at(name));
  // _exit does not flush stdio, so without this the failure messages of the child would be lost. A
  // failed ASSERT above leaves the test before this point, and the child then does not end with 42
  // either.
  std::fflush(nullptr);
  _exit(HasFailure() ? 1 : 42);  // the parent's fixture removes the tree
}

// ---------------------------------------------------------------------------------------------
// Scope guards

TEST_F(FilePathTree, RemoveOnExitScopeRemovesWhatExists) {
  write("tree/a/b.txt", "x");
  // Declared outside the block so that it outlives both guards and sees whatever their destructors
  // log.
  LogCapture log;
  {
    RemoveOnExitScope tree(FilePath(at("tree")), ERROR_LOCATION);
    // The guard may be set up before its path exists. If nothing was ever created there, leaving
    // the scope is not a failure and logs nothing.
    RemoveOnExitScope never(FilePath(at("never-created")), ERROR_LOCATION);
    EXPECT_TRUE(stdfs::exists(at("tree/a/b.txt")));
  }
  EXPECT_FALSE(stdfs::exists(at("tree")));
  EXPECT_TRUE(log.records().empty());
}

TEST(PathScopes, RemoveOnExitScopeLogsAFailedRemovalAtItsCreationSite) {
  // Nothing under /proc can be removed, even by root.
  LogCapture log;
  // The location is kept in a variable so that the record can be compared with it. A destructor
  // has no useful place of its own to report, so the guard logs the one it was given.
  const ErrorLocation created = ERROR_LOCATION;
  { RemoveOnExitScope scope(FilePath("/proc/version"), created); }
  EXPECT_TRUE(stdfs::exists("/proc/version"));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, log::ERROR);
  EXPECT_THAT(log.records()[0].text, HasSubstr(test::loggedFrom(created)));
  EXPECT_THAT(log.records()[0].text, HasSubstr("[path: " + std::string("/proc/version")));
}

TEST_F(FilePathTree, RemoveOnExitScopeOfAFileOpenForWritingLogsOnceAndKeepsIt) {
  const FilePath file(at("held.log"));
  std::shared_ptr<std::ostream> writer;
  // Linux itself lets an open file be unlinked, so the refusal expected below has to come from the
  // library knowing about this writer, which must stay open while the guard runs.
  ASSERT_FALSE(file.openForWrite(writer, true));
  *writer << "first\n";
  writer->flush();
  LogCapture log;
  const ErrorLocation created = ERROR_LOCATION;
  { RemoveOnExitScope scope(file, created); }
  *writer << "second\n";
  // Closing the writer delivers the buffered second line before the file is read. Finding both
  // lines under the name shows that the file was neither removed nor replaced.
  writer.reset();
  EXPECT_EQ(read("held.log"), "first\nsecond\n");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, log::ERROR);
  EXPECT_THAT(log.records()[0].text, HasSubstr(test::loggedFrom(created)));
  EXPECT_THAT(log.records()[0].text, HasSubstr("[path: " + at("held.log")));
  EXPECT_THAT(log.records()[0].text, HasSubstr("being used by another process"));
}

TEST_F(FilePathTree, RestoreCurrentPathScopeRestoresTheDirectory) {
  stdfs::create_directories(at("a"));
  stdfs::create_directories(at("b"));
  stdfs::current_path(at("a"));
  {
    // The guard is handed the directory to return to, here the one made current just above.
    RestoreCurrentPathScope scope(FilePath(at("a")), ERROR_LOCATION);
    stdfs::current_path(at("b"));
  }
  EXPECT_EQ(stdfs::current_path(), at("a"));
}

TEST_F(FilePathTree, RestoreCurrentPathScopeOfARemovedDirectoryLogsAndKeepsTheCurrentOne) {
  stdfs::create_directories(at("gone"));
  stdfs::create_directories(at("b"));
  LogCapture log;
  const ErrorLocation created = ERROR_LOCATION;
  {
    RestoreCurrentPathScope scope(FilePath(at("gone")), created);
    stdfs::current_path(at("b"));
    // The directory disappears before the guard's destructor runs, so the change back must fail.
    // The process is in "b" by then and does not lose its own working directory.
    stdfs::remove(at("gone"));
  }
  // A failed restore leaves the process where it was; the log record is the sole sign of it.
  EXPECT_EQ(stdfs::current_path(), at("b"));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, log::ERROR);
  EXPECT_THAT(log.records()[0].text, HasSubstr(test::loggedFrom(created)));
  EXPECT_THAT(log.records()[0].text, HasSubstr("[path: " + std::string(at("gone"))));
}

}  // namespace
}  // namespace brenlo::core
