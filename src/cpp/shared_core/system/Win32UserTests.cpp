// The user's home path from the caller's variables, the Documents known folder (on Linux the
// user's home: $HOME, else the password database's) and the Windows variables. Each test sets
// the variables it needs and restores them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "shared_core/system/Win32User.hpp"
#include "shared_core/test/FilePathTree.hpp"
#include "shared_core/test/LogCapture.hpp"
#include "winapi/KnownFolders.hpp"

namespace brenlo::core::system {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

class HomePath : public test::FilePathTree {
 protected:
  void SetUp() override {
    FilePathTree::SetUp();
    for (const char* name : {"BL_TEST_HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) {
      const char* value = std::getenv(name);
      if (value != nullptr) m_saved[name] = value;
      unsetenv(name);
    }
    const char* home = std::getenv("HOME");  // kept, but restored after a test changed it
    if (home != nullptr) m_saved["HOME"] = home;
  }
  void TearDown() override {
    for (const char* name : {"BL_TEST_HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH", "HOME"}) {
      unsetenv(name);
    }
    for (const auto& [name, value] : m_saved) setenv(name.c_str(), value.c_str(), 1);
    winapi::setKnownFolderPath(FOLDERID_Documents, L"");
    FilePathTree::TearDown();
  }
  void documents(const std::string& path) {
    winapi::setKnownFolderPath(FOLDERID_Documents, stdfs::path(path).wstring());
  }
  static std::string text(const std::vector<log::testing::Record>& records) {
    std::string all;
    for (const auto& record : records) all += record.text;
    return all;
  }

 private:
  std::map<std::string, std::string> m_saved;
};

TEST_F(HomePath, TheCallersVariableComesFirst) {
  stdfs::create_directories(at("home"));
  stdfs::create_directories(at("docs"));
  setenv("BL_TEST_HOME", at("home").c_str(), 1);
  documents(at("docs"));
  test::LogCapture log;
  EXPECT_EQ(getUserHomePath("UNSET_VARIABLE|BL_TEST_HOME").getAbsolutePath(), at("home"));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, log::DEBUG);
  EXPECT_THAT(log.records()[0].text,
              HasSubstr("Using home directory " + at("home") + " (from R_USER|HOME)"));
}

TEST_F(HomePath, AMissingVariablePathIsPassedOverSilently) {
  stdfs::create_directories(at("docs"));
  setenv("BL_TEST_HOME", at("missing").c_str(), 1);
  documents(at("docs"));
  test::LogCapture log;
  EXPECT_EQ(getUserHomePath("BL_TEST_HOME").getAbsolutePath(), at("docs"));
  EXPECT_THAT(text(log.records()), Not(HasSubstr("missing")));
  EXPECT_THAT(text(log.records()), HasSubstr("(from SHGFP_TYPE_CURRENT)"));
}

TEST_F(HomePath, TheHomeIsHomeItself) {
  // No Documents folder below it is looked for, and none is made.
  stdfs::create_directories(at("me"));
  documents("");  // the layer's own answer
  setenv("HOME", at("me").c_str(), 1);
  test::LogCapture log;
  EXPECT_EQ(getUserHomePath("").getAbsolutePath(), at("me"));
  EXPECT_THAT(text(log.records()), HasSubstr("(from SHGFP_TYPE_CURRENT)"));
  EXPECT_TRUE(stdfs::is_empty(at("me")));
}

TEST_F(HomePath, AHomeNamedInAnotherEncodingIsFound) {
  // A home named in Latin-1 ("h\xE9"): each byte that is not UTF-8 once came back as U+FFFD, so
  // the home named no directory and no home was found.
  const std::string home = at("h\xE9");
  stdfs::create_directories(home);
  documents("");  // the layer's own answer, from HOME
  struct Case {
    const char* name;
    const char* variable;
    std::string list;  // the caller's variables
    const char* label;
  };
  const Case cases[] = {
      {"HOME", "HOME", "", "SHGFP_TYPE_CURRENT"},
      {"the caller's variable", "BL_TEST_HOME", "BL_TEST_HOME", "R_USER|HOME"},
      {"USERPROFILE", "USERPROFILE", "", "USERPROFILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("HOME", at("no-such-home").c_str(), 1);
    setenv(c.variable, home.c_str(), 1);
    stdfs::current_path(root_);  // where the last candidate, "C:", names nothing
    test::LogCapture log;
    EXPECT_EQ(getUserHomePath(c.list).getAbsolutePath(), home);
    EXPECT_THAT(text(log.records()), HasSubstr(std::string("(from ") + c.label + ")"));
    unsetenv(c.variable);
  }
}

TEST_F(HomePath, WithoutHomeThePasswordDatabaseSaysWhereTheHomeIs) {
  const struct passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || !stdfs::is_directory(entry->pw_dir)) {
    GTEST_SKIP() << "the password database names no existing home for this user";
  }
  documents("");
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "HOME unset" : "HOME empty");
    if (value == nullptr) {
      unsetenv("HOME");
    } else {
      setenv("HOME", value, 1);
    }
    EXPECT_EQ(getUserHomePath("").getAbsolutePath(), std::string(entry->pw_dir));
  }
}

TEST_F(HomePath, AMissingHomeIsNeverCreated) {
  struct Case {
    const char* name;
    std::string documents;  // the layer's folder; "" for its own answer from HOME
  };
  const Case cases[] = {{"from HOME", ""}, {"a folder the layer was given", at("docs")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    documents(c.documents);
    setenv("HOME", at("docs").c_str(), 1);
    stdfs::current_path(root_);  // where the last candidate, "C:", names nothing
    test::LogCapture log;
    EXPECT_TRUE(getUserHomePath("").isEmpty());
    EXPECT_FALSE(stdfs::exists(at("docs")));
    const std::string all = text(log.records());
    EXPECT_THAT(all, HasSubstr("WARNING Home path returned by SHGFP_TYPE_CURRENT (" + at("docs") +
                               ") does not exist."));
    EXPECT_THAT(all, HasSubstr("Unable to retrieve user home path. HRESULT:  0x80070002"));
    EXPECT_THAT(all, HasSubstr("ERROR No valid home path found for user"));
  }
}

TEST_F(HomePath, WindowsVariablesComeLast) {
  // Windows form: HOMEDRIVE C: and HOMEPATH \Users\me. Here a directory and a relative rest.
  documents(at("no/such/parent/docs"));  // cannot be created below a file
  write("no", "a file");
  stdfs::create_directories(at("drive/me"));
  setenv("HOMEDRIVE", at("drive").c_str(), 1);
  setenv("HOMEPATH", "/me", 1);
  test::LogCapture log;
  EXPECT_EQ(getUserHomePath("").getAbsolutePath(), at("drive/me"));
  EXPECT_THAT(text(log.records()), HasSubstr("Unable to retrieve user home path. HRESULT:  0x"));
  EXPECT_THAT(text(log.records()), HasSubstr("(from HOMEPATH)"));

  // The drive and the path join as paths: a drive of "/" once made "//" + path, a network name.
  for (const std::string& drive : {std::string("/"), std::string("//")}) {
    SCOPED_TRACE(drive);
    setenv("HOMEDRIVE", drive.c_str(), 1);
    setenv("HOMEPATH", at("drive/me").c_str(), 1);
    EXPECT_EQ(getUserHomePath("").getAbsolutePath(), at("drive/me"));
  }
  setenv("HOMEDRIVE", (at("drive") + "/").c_str(), 1);
  setenv("HOMEPATH", "/me", 1);
  EXPECT_EQ(getUserHomePath("").getAbsolutePath(), at("drive/me"));

  setenv("HOMEDRIVE", at("drive").c_str(), 1);
  unsetenv("HOMEPATH");
  EXPECT_EQ(getUserHomePath("").getAbsolutePath(), at("drive"));

  // Windows form: a lower-case drive letter is upper-cased; here a relative "c:" directory.
  unsetenv("HOMEDRIVE");
  setenv("HOMEDRIVE", "c:", 1);
  stdfs::create_directories(at("c:"));
  stdfs::current_path(root_);
  EXPECT_EQ(getUserHomePath("").getAbsolutePath(), "C:");
}

TEST_F(HomePath, NoCandidateExists) {
  // Windows form: "C:" exists on a normal system; here it names nothing in the current directory.
  documents(at("no/docs"));
  write("no", "a file");
  stdfs::current_path(root_);
  test::LogCapture log;
  EXPECT_TRUE(getUserHomePath("").isEmpty());
  EXPECT_THAT(text(log.records()), HasSubstr("ERROR No valid home path found for user"));
}

TEST_F(HomePath, LongValuesAreReadInFull) {
  const std::string longName = at(std::string(200, 'h') + "/" + std::string(100, 'i'));
  stdfs::create_directories(longName);
  setenv("BL_TEST_HOME", longName.c_str(), 1);
  EXPECT_EQ(getUserHomePath("BL_TEST_HOME").getAbsolutePath(), longName);
}

}  // namespace
}  // namespace brenlo::core::system
