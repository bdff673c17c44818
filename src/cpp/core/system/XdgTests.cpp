// XDG directories on temporary trees: the known folders point into the tree and every product
// and XDG variable is cleared for each test and restored afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/system/System.hpp"
#include "core/system/SystemTestSupport.hpp"
#include "core/system/Xdg.hpp"
#include "shared_core/test/LogCapture.hpp"

namespace brenlo::core::system::xdg {
namespace {

namespace stdfs = std::filesystem;
using test::LogCapture;
using ::testing::HasSubstr;

// Checks which path each directory lookup answers, which lookups make a folder on the way, and
// what they log. The base fixture prepares one folder per known folder plus a home; the tests then
// change variables or the tree and ask again, which works because the lookups keep no earlier
// answer. Two derived fixtures run this set-up first and then replace part of it: one hands the
// user folders back to the layer so that they follow $HOME, the other makes them fail so that no
// home is left. Log checks need their LogCapture to exist before the lookup they judge.
class Xdg : public test::SystemTree {
 protected:
  void SetUp() override {
    SystemTree::SetUp();
    for (const char* name :
         {"BRENLO_CONFIG_HOME", "BRENLO_CONFIG_DIR", "BRENLO_DATA_HOME", "BRENLO_DATA_DIR",
          "BRENLO_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME",
          "XDG_DATA_DIRS", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      // A value inherited from the shell that starts the tests would outrank the folders set
      // below: a product variable is taken outright, and XDG entries are candidates before the
      // known folder.
      env(name, std::nullopt);
    }
    // None of these folders gets a "Brenlo" folder, so a lookup without variables starts in the
    // state where no candidate holds one and the existing known folder decides.
    for (const char* dir : {"home", "roaming", "local", "cache", "programdata"}) {
      stdfs::create_directories(at(dir));
    }
    folder(FOLDERID_RoamingAppData, "roaming");
    folder(FOLDERID_LocalAppData, "local");
    folder(FOLDERID_InternetCache, "cache");
    folder(FOLDERID_ProgramData, "programdata");
    folder(FOLDERID_Documents, "home");  // the current user's home
    // The same directory as the Documents folder above, so lookups that are handed home_ and those
    // that find the home themselves, such as userDataLogDir(), agree.
    home_ = FilePath(at("home"));
  }
  // Leaves the user unset, so $USER means the current user. Tests that need another user, or a
  // home that has to be found, call userConfigDir() directly.
  std::string configDir() { return userConfigDir(brenlo_boost::none, home_).getAbsolutePath(); }
  // Keeps the order of the records and matches the level exactly: asking for WARNING does not
  // return an ERROR record.
  static std::vector<std::string> texts(const LogCapture& log, log::LogLevel level) {
    std::vector<std::string> result;
    for (const auto& record : log.records()) {
      if (record.level == level) result.push_back(record.text);
    }
    return result;
  }
  FilePath home_;
};

TEST_F(Xdg, AProductVariableIsTakenUnchanged) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {at("missing/cfg"), at("missing/cfg")},  // no existence check, no product folder
      {"$HOME/cfg", at("home/cfg")},
      {"${HOME}/cfg", at("home/cfg")},
      {"~/cfg", at("home/cfg")},
      {"~", at("home")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    env("BRENLO_CONFIG_HOME", c.value);
    EXPECT_EQ(configDir(), c.expected);
  }
  // Checked once after all cases: the first one names "missing/cfg", and making that folder would
  // have left this parent behind.
  EXPECT_FALSE(stdfs::exists(at("missing")));
}

TEST_F(Xdg, TheKnownFolderWithoutProductFolderGivesItsProductFolderUncreated) {
  // The only candidate is "roaming", which exists but holds no "Brenlo". The first pass finds
  // nothing, the second takes the first existing candidate and appends the product folder.
  EXPECT_EQ(configDir(), at("roaming/Brenlo"));
  EXPECT_FALSE(stdfs::exists(at("roaming/Brenlo")));
}

TEST_F(Xdg, OnlyTheDataDirectoryCreatesItsProductFolder) {
  stdfs::create_directories(at("data"));
  env("XDG_DATA_HOME", at("data"));
  EXPECT_EQ(userDataDir(brenlo_boost::none, home_).getAbsolutePath(), at("data/Brenlo"));
  EXPECT_TRUE(stdfs::is_directory(at("data/Brenlo")));
  // userDataLogDir() takes no home, yet the answer is the same place, because the absolute
  // XDG_DATA_HOME is found before any home matters.
  EXPECT_EQ(userDataLogDir().getAbsolutePath(), at("data/Brenlo/log"));

  env("XDG_CONFIG_HOME", at("data"));
  // Puts "data" back into the state in which userDataDir() made the folder, so the configuration
  // lookup faces the same choice. The call throws on a directory that is not empty, so it also
  // shows that userDataLogDir() left "log" unmade.
  stdfs::remove(at("data/Brenlo"));
  EXPECT_EQ(configDir(), at("data/Brenlo"));
  EXPECT_FALSE(stdfs::exists(at("data/Brenlo")));
}

TEST_F(Xdg, WithoutDataDirectoriesTheLogGoesBelowTheHome) {
  // The layer's own folders: the home is $HOME, and its .local/share does not exist yet.
  winapi::setKnownFolderPath(FOLDERID_Documents, L"");
  // An empty path ends the redirection into the tree; the layer then derives the folder from $HOME
  // again.
  winapi::setKnownFolderPath(FOLDERID_LocalAppData, L"");
  stdfs::create_directories(at("me"));
  env("HOME", at("me"));
  EXPECT_EQ(userDataLogDir().getAbsolutePath(), at("me/.local/share/Brenlo/log"));
  EXPECT_TRUE(stdfs::is_directory(at("me/.local/share/Brenlo")));
  // The home is "me" itself, although it is found through the Documents folder, so no folder of
  // that name may appear below it.
  EXPECT_FALSE(stdfs::exists(at("me/Documents")));
}

// The layer's own folders below $HOME: nothing points them elsewhere.
class XdgInTheHome : public Xdg {
 protected:
  void SetUp() override {
    Xdg::SetUp();
    // Has to follow the base set-up, which would otherwise redirect these folders again.
    // FOLDERID_ProgramData keeps its redirection, so the system directory stays inside the tree.
    for (const auto* id : {&FOLDERID_Documents, &FOLDERID_RoamingAppData, &FOLDERID_LocalAppData,
                           &FOLDERID_InternetCache}) {
      winapi::setKnownFolderPath(*id, L"");
    }
  }
};

TEST_F(XdgInTheHome, AFreshHomeGivesTheAnswersItGivesOnceTheFoldersExist) {
  // A new account has no ~/.local/share until a program writes there: the known folder once
  // failed then, and the cache directory was ~/.cache/Brenlo/Cache until the first run made
  // ~/.local/share, and ~/.local/share/Brenlo/Cache after, leaving the old cache behind.
  struct Case {
    const char* name;
    std::function<FilePath()> directory;
    const char* folder;  // the known folder's directory below the home
    const char* expected;
  };
  const Case cases[] = {
      {"configuration", [] { return userConfigDir(); }, ".config", "me/.config/Brenlo"},
      {"cache", [] { return userCacheDir(); }, ".local/share", "me/.local/share/Brenlo/Cache"},
      {"internet cache", [] { return userInternetCacheDir(); }, ".cache", "me/.cache/Brenlo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass starts with an empty home, because the second half of the pass before it made that
    // case's folder there.
    stdfs::remove_all(at("me"));
    stdfs::create_directories(at("me"));
    env("HOME", at("me"));
    LogCapture log;
    EXPECT_EQ(c.directory().getAbsolutePath(), at(c.expected));
    EXPECT_TRUE(stdfs::is_empty(at("me"))) << "asking makes nothing";
    // Makes the known folder but not its "Brenlo" folder, the state another program would leave
    // behind; the answer must be the same as for the empty home.
    stdfs::create_directories(at("me/") + c.folder);
    EXPECT_EQ(c.directory().getAbsolutePath(), at(c.expected));
    // The capture spans both lookups, so a warning from the first one, when the folder was still
    // missing, fails here too.
    EXPECT_TRUE(texts(log, log::WARNING).empty()) << "a fresh home is no failure";
  }

  // The first run makes the data directory; the cache stays where it was.
  stdfs::remove_all(at("me"));
  stdfs::create_directories(at("me"));
  // Taken before userDataDir() makes ~/.local/share/Brenlo. The cache path is derived from the
  // same known folder, so it would differ afterwards if the lookup depended on that folder being
  // there.
  const FilePath before = userCacheDir();
  EXPECT_EQ(userDataDir().getAbsolutePath(), at("me/.local/share/Brenlo"));
  EXPECT_EQ(userCacheDir(), before);
}

TEST_F(XdgInTheHome, FoldersOfAHomeThatDoesNotExistAreNotFoundAndNothingIsMade) {
  env("HOME", at("no-such-home"));
  for (const auto* id : {&FOLDERID_Documents, &FOLDERID_RoamingAppData, &FOLDERID_LocalAppData,
                         &FOLDERID_InternetCache}) {
    // These three ways of asking all require the home to exist. Even the creating flags must fail,
    // since honouring them would mean making the missing home as well.
    for (const DWORD flags : {DWORD{0}, KF_FLAG_CREATE, KF_FLAG_CREATE | KF_FLAG_DEFAULT_PATH}) {
      SCOPED_TRACE(flags);
      wchar_t* path = nullptr;
      EXPECT_EQ(::SHGetKnownFolderPath(*id, flags, nullptr, &path),
                static_cast<HRESULT>(0x80070002u));
      // A failed call leaves a null pointer, so there is nothing to free in this loop.
      EXPECT_EQ(path, nullptr);
    }
    wchar_t* path = nullptr;
    // KF_FLAG_DONT_VERIFY asks for the path without a check, so it succeeds even for a missing
    // home. The caller owns the returned string and releases it with CoTaskMemFree.
    EXPECT_EQ(::SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, nullptr, &path), S_OK);
    ::CoTaskMemFree(path);
  }
  EXPECT_FALSE(stdfs::exists(at("no-such-home")));

  // In a home that exists, a folder that does not is made only when asked.
  stdfs::create_directories(at("me"));
  env("HOME", at("me"));
  wchar_t* path = nullptr;
  // An assertion that stops the test, because the next line builds a std::wstring from the
  // pointer, which must not be null.
  ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path), S_OK);
  EXPECT_EQ(std::wstring(path), stdfs::path(at("me/.local/share")).wstring());
  ::CoTaskMemFree(path);
  // Looks at the parent ".local" rather than at "share", so a creation that stopped halfway would
  // be noticed as well.
  EXPECT_FALSE(stdfs::exists(at("me/.local")));
  ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &path), S_OK);
  ::CoTaskMemFree(path);
  EXPECT_TRUE(stdfs::is_directory(at("me/.local/share")));
}

TEST_F(XdgInTheHome, AHomeAtTheRootJoinsItsFoldersAsPaths) {
  // Service accounts and containers run with HOME=/. The folders were once built as "/" + "/" +
  // ".config", the network root "//.config", which the current directory then completed: the
  // answer changed with the directory the program started in.
  env("HOME", "/");
  // This is the machine's real root, which may already hold such a folder. The last line therefore
  // compares with this value instead of demanding that the folder be absent.
  const bool rootHeldConfig = stdfs::exists("/.config");
  // Two starting directories of different depth: an answer completed from the current directory
  // could not be the same for both.
  for (const char* start : {"one", "two/deeper"}) {
    SCOPED_TRACE(start);
    stdfs::create_directories(at(start));
    stdfs::current_path(at(start));
    EXPECT_EQ(userConfigDir().getAbsolutePath(), "/.config/Brenlo");
    EXPECT_EQ(userInternetCacheDir().getAbsolutePath(), "/.cache/Brenlo");
    EXPECT_EQ(userCacheDir().getAbsolutePath(), "/.local/share/Brenlo/Cache");
    EXPECT_EQ(userXdgConfigHome().getAbsolutePath(), "/.config");
    // Pasted together as plain text, "/" and "/.config" would give "//.config"; the expectation
    // demands a single slash, as for the default.
    env("XDG_CONFIG_HOME", "$HOME/.config");
    EXPECT_EQ(userXdgConfigHome().getAbsolutePath(), "/.config");
    // userConfigDir() considers XDG_CONFIG_HOME before the known folder, so a value left here
    // would change what the second pass tests.
    env("XDG_CONFIG_HOME", std::nullopt);
  }
  wchar_t* path = nullptr;
  ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path), S_OK);
  EXPECT_EQ(std::wstring(path), L"/.config");
  ::CoTaskMemFree(path);
  EXPECT_EQ(stdfs::exists("/.config"), rootHeldConfig) << "asking makes nothing";
}

TEST_F(XdgInTheHome, AHomeNamedInAnotherEncodingHoldsTheDirectories) {
  // A home named in Latin-1 ("h\xE9") once named no directory: its bytes came back as U+FFFD.
  const std::string home = at("h\xE9");
  stdfs::create_directories(home);
  env("HOME", home);
  EXPECT_EQ(userDataLogDir().getAbsolutePath(), home + "/.local/share/Brenlo/log");
  EXPECT_TRUE(stdfs::is_directory(home + "/.local/share/Brenlo"));
  EXPECT_EQ(userConfigDir().getAbsolutePath(), home + "/.config/Brenlo");

  // The XDG and product variables name such directories as well.
  stdfs::create_directories(at("c\xE9/Brenlo"));
  // The first entry does not exist, so the lookup has to split the value at ":" and carry the byte
  // of the second entry through unchanged.
  env("XDG_CONFIG_HOME", "/no-such-dir:" + at("c\xE9"));
  EXPECT_EQ(userConfigDir().getAbsolutePath(), at("c\xE9/Brenlo"));
  // Both parts hold the byte: the home that replaces "~" and the rest of the value. A product
  // variable gets no "Brenlo" folder, but userCacheDir() still appends "Cache".
  env("BRENLO_CACHE_HOME", "~/k\xE9");
  EXPECT_EQ(userCacheDir().getAbsolutePath(), home + "/k\xE9/Cache");
  env("XDG_CONFIG_HOME", "~/x\xE9");
  EXPECT_EQ(userXdgConfigHome().getAbsolutePath(), home + "/x\xE9");
}

TEST_F(XdgInTheHome, AHomeAliasIsResolvedOnlyAtTheStart) {
  stdfs::create_directories(at("me"));
  env("HOME", at("me"));
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"~", at("me")},
      {"~/logs", at("me/logs")},
      {"~/", at("me/")},
      {"~other/logs", "~other/logs"},  // another user's home is not looked up
      {"~logs", "~logs"},
      {"logs/~", "logs/~"},
      {"$HOME/logs", "$HOME/logs"},  // nothing else is expanded
      {"", ""},
      {"/var/log/~/x", "/var/log/~/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolveHomeAlias(c.text).getAbsolutePath(), c.expected);
  }
  // The home passed in wins over $HOME, which still names "me". It is joined without a check that
  // it exists, as "given" is not made in this test.
  EXPECT_EQ(resolveHomeAlias("~/x", FilePath(at("given"))).getAbsolutePath(), at("given/x"));

  env("HOME", at("no-such-home"));
  // The other variables a home could come from; one of them left set might supply a home and the
  // alias would resolve after all.
  for (const char* name : {"USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) env(name, std::nullopt);
  stdfs::current_path(root_);  // where the last home candidate, "C:", names nothing
  LogCapture log;
  EXPECT_TRUE(resolveHomeAlias("~/logs").isEmpty()) << "never a path below the root";
  EXPECT_THAT(texts(log, log::ERROR),
              ::testing::Contains(HasSubstr("No valid home path found for user")));
  // A missing home matters only to text that starts with the alias; this one comes back as
  // written.
  EXPECT_EQ(resolveHomeAlias("logs").getAbsolutePath(), "logs");
}

TEST_F(Xdg, AnEntryThatCannotBeCreatedIsSkippedWithAMessage) {
  write("file", "not a directory");
  // Both entries lie below a regular file, so no folder can be made there by any user, root
  // included. Taking away write permission would not stop root.
  env("XDG_DATA_HOME", at("file/below") + ":" + at("file/other"));
  LogCapture log;
  EXPECT_EQ(userDataDir(brenlo_boost::none, home_).getAbsolutePath(), at("local/Brenlo"));
  EXPECT_TRUE(stdfs::is_directory(at("local/Brenlo")));
  // Each skipped entry has its own record, naming the path with "Brenlo" already appended. A
  // superset match leaves room for other DEBUG records.
  EXPECT_THAT(texts(log, log::DEBUG),
              ::testing::IsSupersetOf(
                  {HasSubstr("Skipping XDG XDG_DATA_HOME env var that points to non-existent "
                             "path => " +
                             at("file/below/Brenlo")),
                   HasSubstr("Skipping XDG XDG_DATA_HOME env var that points to non-existent "
                             "path => " +
                             at("file/other/Brenlo"))}));
}

TEST_F(Xdg, SystemConfigDirPrefersACandidateThatHoldsTheProductFolder) {
  stdfs::create_directories(at("a"));
  stdfs::create_directories(at("b/Brenlo"));
  // "a" comes before "b" but holds no "Brenlo", so the first pass over the entries passes it by
  // and ends at "b". Once that folder is removed, the second pass ends at "a", the first entry
  // that exists.
  env("XDG_CONFIG_DIRS", at("missing") + ":" + at("a") + ":" + at("b"));
  EXPECT_EQ(systemConfigDir().getAbsolutePath(), at("b/Brenlo"));

  stdfs::remove(at("b/Brenlo"));
  EXPECT_EQ(systemConfigDir().getAbsolutePath(), at("a/Brenlo"));  // first existing, uncreated
  EXPECT_FALSE(stdfs::exists(at("a/Brenlo")));
}

TEST_F(Xdg, SystemConfigFileFallsBackToTheKnownFolder) {
  stdfs::create_directories(at("a/Brenlo"));
  env("XDG_CONFIG_DIRS", at("a"));
  // "a/Brenlo" exists but has no such file. With a file name, a folder alone does not win, and the
  // answer is the known folder's path even though no file is there either.
  EXPECT_EQ(systemConfigFile("logging.conf").getAbsolutePath(),
            at("programdata/Brenlo/logging.conf"));
  write("a/Brenlo/logging.conf", "");
  EXPECT_EQ(systemConfigFile("logging.conf").getAbsolutePath(), at("a/Brenlo/logging.conf"));
  // The product variable ends the search before the XDG entries: "product" does not exist, and
  // still the file present in "a/Brenlo" is no longer chosen.
  env("BRENLO_CONFIG_DIR", at("product"));
  EXPECT_EQ(systemConfigFile("logging.conf").getAbsolutePath(), at("product/logging.conf"));
}

TEST_F(Xdg, AnEmptyPieceStandsForTheHome) {
  stdfs::create_directories(at("home/Brenlo"));
  // Splits into the missing folder and empty pieces. If the empty ones were dropped, the answer
  // would be "roaming/Brenlo"; the "Brenlo" folder in the home shows that they were used.
  env("XDG_CONFIG_HOME", at("missing") + "::");
  EXPECT_EQ(configDir(), at("home/Brenlo"));
}

TEST_F(Xdg, RelativeEntriesAreCompletedAgainstTheCurrentDirectory) {
  // Relative entries were once skipped, so a "Brenlo" folder they named was never found.
  stdfs::create_directories(at("work/rel/Brenlo"));
  stdfs::create_directories(at("work/bare"));
  stdfs::create_directories(at("home/cfg/Brenlo"));
  stdfs::current_path(at("work"));
  struct Case {
    std::string value;
    std::string expected;
  };
  // With "work" as the current directory, "rel" becomes "work/rel". The case with ".." shows that
  // the completed path is not normalised, and "missing:" before "home/cfg" that a relative entry
  // without a folder gives way to a later one that holds "Brenlo".
  const Case cases[] = {
      {"rel", at("work/rel/Brenlo")},
      {"rel/../rel", at("work/rel/../rel/Brenlo")},
      {"missing:rel", at("work/rel/Brenlo")},
      {"rel:" + at("home/cfg"), at("work/rel/Brenlo")},
      {"missing:" + at("home/cfg"), at("home/cfg/Brenlo")},
      {"bare:" + at("missing"), at("work/bare/Brenlo")},  // the first that exists, uncreated
      {"~/cfg", at("home/cfg/Brenlo")},                   // "~" stands for the home
      {"$HOME/cfg", at("home/cfg/Brenlo")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    env("XDG_CONFIG_HOME", c.value);
    EXPECT_EQ(configDir(), c.expected);
  }
  EXPECT_FALSE(stdfs::exists(at("work/bare/Brenlo")));

  env("XDG_CONFIG_DIRS", "rel");
  EXPECT_EQ(systemConfigDir().getAbsolutePath(), at("work/rel/Brenlo"));
  env("XDG_DATA_HOME", "data");
  // Neither "work/data" nor its product folder exists yet, so the data lookup makes both levels,
  // while the configuration lookup above left "work/bare" as it was.
  EXPECT_EQ(userDataDir(brenlo_boost::none, home_).getAbsolutePath(), at("work/data/Brenlo"));
  EXPECT_TRUE(stdfs::is_directory(at("work/data/Brenlo")));
}

// No home can be found: $HOME names a directory that does not exist, the Documents folder fails
// and the Windows variables are unset, and the known folders below the home fail too.
class XdgWithoutHome : public Xdg {
 protected:
  void SetUp() override {
    Xdg::SetUp();
    env("HOME", at("no-such-home"));
    for (const char* name : {"USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) env(name, std::nullopt);
    for (const auto* id : {&FOLDERID_Documents, &FOLDERID_RoamingAppData, &FOLDERID_LocalAppData,
                           &FOLDERID_InternetCache}) {
      // A failure code is needed here: an empty path would only hand the folder back to the layer,
      // as XdgInTheHome does.
      winapi::setKnownFolderFailure(*id, static_cast<HRESULT>(0x80070002u));
    }
    stdfs::create_directories(at("cwd"));
    stdfs::current_path(at("cwd"));  // where "C:" and relative paths would be looked for
  }
};

TEST_F(XdgWithoutHome, DirectoriesThatNeedAHomeAreEmptyWithTheError) {
  stdfs::create_directories(at("abs"));
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    std::function<FilePath()> directory;
    std::string expected;  // "" for the empty path
  };
  // Passes no home, so the lookup has to search for one itself and run into the failure that the
  // fixture prepares.
  const auto data = [] { return userDataDir(); };
  const Case cases[] = {
      {"data, no variable", "XDG_DATA_HOME", "", data, ""},
      {"data, ~/xd", "XDG_DATA_HOME", "~/xd", data, ""},
      {"data, $HOME/xh", "XDG_DATA_HOME", "$HOME/xh", data, ""},
      {"data, ${HOME}/xh", "XDG_DATA_HOME", "${HOME}/xh", data, ""},
      {"data, an empty entry", "XDG_DATA_HOME", ":", data, ""},
      {"data, an absolute entry after one below the home", "XDG_DATA_HOME", "~/xd:" + at("abs"),
       data, at("abs/Brenlo")},
      {"data, product variable below the home", "BRENLO_DATA_HOME", "~/d", data, ""},
      {"data, absolute product variable", "BRENLO_DATA_HOME", at("d"), data, at("d")},
      {"log directory", "XDG_DATA_HOME", "", [] { return userDataLogDir(); }, ""},
      {"config", "XDG_CONFIG_HOME", "", [] { return userConfigDir(); }, ""},
      {"cache", "XDG_CACHE_HOME", "~/c", [] { return userCacheDir(); }, ""},
      {"XDG config home, unset", "XDG_CONFIG_HOME", "", [] { return userXdgConfigHome(); }, ""},
      {"XDG config home, $HOME/y", "XDG_CONFIG_HOME", "$HOME/y", [] { return userXdgConfigHome(); },
       ""},
      {"XDG config home, absolute", "XDG_CONFIG_HOME", at("abs"),
       [] { return userXdgConfigHome(); }, at("abs")},
      {"system config needs no home", "XDG_CONFIG_DIRS", "~/etc", [] { return systemConfigDir(); },
       at("programdata/Brenlo")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets one variable, so those of the cases before it have to go. A BRENLO_DATA_HOME
    // left over, for example, would outrank any XDG_DATA_HOME.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                             "XDG_CONFIG_DIRS", "BRENLO_DATA_HOME"}) {
      env(name, std::nullopt);
    }
    // An empty value in the table means that the variable stays unset.
    if (!c.value.empty()) env(c.variable, c.value);
    LogCapture log;
    EXPECT_EQ(c.directory().getAbsolutePath(), c.expected);
    // An empty path has to come with the error that explains it. Cases that give a path are not
    // held to a silent log, since an entry such as "~/xd" may come before the one that wins.
    if (c.expected.empty()) {
      EXPECT_THAT(texts(log, log::ERROR),
                  ::testing::Contains(HasSubstr("No valid home path found for user")));
    }
  }
  // Nothing was made in the current directory or for the missing home.
  EXPECT_TRUE(stdfs::is_empty(at("cwd")));
  EXPECT_FALSE(stdfs::exists(at("no-such-home")));
}

TEST_F(XdgWithoutHome, ARelativeEntryNeedsTheHomeOnlyWhenTheCurrentDirectoryIsGone) {
  stdfs::create_directories(at("cwd/rel/Brenlo"));
  env("XDG_CONFIG_HOME", "rel");
  EXPECT_EQ(userConfigDir().getAbsolutePath(), at("cwd/rel/Brenlo"));

  // Without a current directory a relative path would be completed against the home.
  stdfs::create_directories(at("gone"));
  stdfs::current_path(at("gone"));
  // A process may remove its own current directory on POSIX systems; afterwards the directory
  // cannot be determined, and a relative entry has nothing to be completed against.
  stdfs::remove(at("gone"));
  // XDG_CONFIG_HOME still holds "rel" from above, so the value that just gave "cwd/rel/Brenlo"
  // must now give the empty path, and the data directory likewise.
  env("XDG_DATA_HOME", "rel");
  LogCapture log;
  EXPECT_EQ(userConfigDir().getAbsolutePath(), "");
  EXPECT_EQ(userDataDir().getAbsolutePath(), "");
  EXPECT_THAT(texts(log, log::ERROR),
              ::testing::Contains(HasSubstr("No valid home path found for user")));
  EXPECT_FALSE(stdfs::exists(at("no-such-home")));
}

TEST_F(Xdg, VariablesInCandidates) {
  stdfs::create_directories(at("ann/Brenlo"));
  stdfs::create_directories(at("h-" + getHostname() + "/Brenlo"));
  // The variable stands inside the path, not at its start. With the user "ann" the last part
  // becomes "ann", whose "Brenlo" folder was made above; the real user's name would lead
  // elsewhere.
  env("XDG_CONFIG_HOME", at("$USER"));
  EXPECT_EQ(userConfigDir(std::string("ann"), home_).getAbsolutePath(), at("ann/Brenlo"));
  env("XDG_CONFIG_HOME", at("h-${HOSTNAME}"));
  EXPECT_EQ(configDir(), at("h-" + getHostname() + "/Brenlo"));
}

TEST_F(Xdg, CacheDirectoriesAppendCache) {
  env("BRENLO_CACHE_HOME", at("c"));
  // "c" does not exist and is taken as it is. "Cache" is appended after the lookup, which is why
  // the internet cache, reading the same variable, ends without it.
  EXPECT_EQ(userCacheDir(brenlo_boost::none, home_).getAbsolutePath(), at("c/Cache"));
  EXPECT_EQ(userInternetCacheDir(brenlo_boost::none, home_).getAbsolutePath(), at("c"));
  env("BRENLO_CACHE_HOME", std::nullopt);
  stdfs::create_directories(at("x/Brenlo"));
  env("XDG_CACHE_HOME", at("x"));
  EXPECT_EQ(userCacheDir(brenlo_boost::none, home_).getAbsolutePath(), at("x/Brenlo/Cache"));
  env("XDG_CACHE_HOME", std::nullopt);
  // Without variables the two directories part: userCacheDir() falls back to the local application
  // data folder and userInternetCacheDir() to the internet cache folder.
  EXPECT_EQ(userCacheDir(brenlo_boost::none, home_).getAbsolutePath(), at("local/Brenlo/Cache"));
  EXPECT_EQ(userInternetCacheDir(brenlo_boost::none, home_).getAbsolutePath(), at("cache/Brenlo"));
}

TEST_F(Xdg, AFailingKnownFolderWarnsAndUsesTheDefault) {
  winapi::setKnownFolderFailure(FOLDERID_RoamingAppData, E_FAIL);
  LogCapture log;
  // The default "~/.config" is resolved against home_, giving "home/.config", and the product
  // folder is appended although that directory does not exist.
  EXPECT_EQ(configDir(), at("home/.config/Brenlo"));
  const auto warnings = texts(log, log::WARNING);
  // One lookup queries the folder once and so warns once. The assertion also protects the access
  // to the first element below.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("Error 0x80004005 computing "
                                     "SHGetKnownFolderPath(FOLDERID_RoamingAppData): "
                                     "Unspecified error"));
}

TEST_F(Xdg, XdgConfigHomeItself) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // Unlike userConfigDir(), this function does not complete a relative value against the current
  // directory: "relative/dir" counts as unset and gives the default.
  const Case cases[] = {
      {std::nullopt, at("home/.config")},
      {"relative/dir", at("home/.config")},
      {"~/x", at("home/x")},
      {"$HOME/y", at("home/y")},
      {at("abs"), at("abs")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    env("XDG_CONFIG_HOME", c.value);
    EXPECT_EQ(userXdgConfigHome(home_).getAbsolutePath(), c.expected);
  }
}

TEST_F(Xdg, LookupsSayWhereTheyLooked) {
  struct Case {
    const char* name;
    std::optional<std::string> configDir;
    std::optional<std::string> xdgDirs;
    bool present;
    std::string text;
  };
  const Case cases[] = {
      {"nothing set, no file", std::nullopt, std::nullopt, false,
       "No logging configuration found at " + at("programdata/Brenlo/logging.conf")},
      {"nothing set, a file", std::nullopt, std::nullopt, true,
       "Reading logging configuration from '" + at("programdata/Brenlo/logging.conf") +
           "' using default config dir"},
      {"product variable, no file", at("p"), std::nullopt, false,
       "No logging configuration found in BRENLO_CONFIG_DIR, expected at '" + at("p/logging.conf") +
           "'"},
      {"XDG variable, no file", std::nullopt, at("q"), false,
       "No logging configuration 'logging.conf' found in XDG_CONFIG_DIRS, expected in an 'brenlo' "
       "folder in one of '" +
           at("q") + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env("BRENLO_CONFIG_DIR", c.configDir);
    env("XDG_CONFIG_DIRS", c.xdgDirs);
    // The second case writes a file here, and the fourth falls back to this folder because "q" has
    // none. A file left over would turn its "not found" message into a "Reading" one.
    stdfs::remove_all(at("programdata/Brenlo"));
    if (c.present) write("programdata/Brenlo/logging.conf", "");
    LogCapture log;
    locateSystemConfigFile("logging configuration", "logging.conf");
    EXPECT_THAT(texts(log, log::INFO), ::testing::Contains(HasSubstr(c.text)));
  }
}

TEST_F(Xdg, ForwardedVariables) {
  env("BRENLO_CONFIG_HOME", "/cfg");
  env("XDG_STATE_HOME", "/state");
  env("XDG_CACHE_HOME", "/cache");
  Options environment;
  forwardXdgEnvVars(&environment);
  EXPECT_EQ(getEnvVar(environment, "BRENLO_CONFIG_HOME"), "/cfg");
  EXPECT_EQ(getEnvVar(environment, "XDG_STATE_HOME"), "/state");
  // XDG_CACHE_HOME is set but not forwarded; a name missing from the vector reads as an empty
  // string.
  EXPECT_EQ(getEnvVar(environment, "XDG_CACHE_HOME"), "");
  // The process-wide path is empty because nothing here sets it, while userDataDir() names a
  // folder in the tree, so the two cannot be equal.
  EXPECT_FALSE(matchesUserDataDir());
}

}  // namespace
}  // namespace brenlo::core::system::xdg
