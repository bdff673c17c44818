// Settings bound to real files: when the file is written (watched through its inode, which every
// atomic rewrite changes), typed values, the escaping round trip, and failed writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/Settings.hpp"
#include "shared_core/test/FilePathTree.hpp"
#include "shared_core/test/GlobalLocale.hpp"
#include "shared_core/test/LogCapture.hpp"

namespace brenlo::core {
namespace {

namespace fs = std::filesystem;

int errors(const test::LogCapture& capture) {
  int count = 0;
  for (const auto& record : capture.records()) count += record.level == log::ERROR ? 1 : 0;
  return count;
}

class SettingsFile : public test::FilePathTree {
 protected:
  // The file's inode, 0 when it does not exist. An atomic rewrite always gives a new inode, as
  // the new file is created while the old one still exists.
  ino_t inode() const {
    struct stat st {};
    return ::stat(at("settings").c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Runs `step` and answers whether the settings file was written meanwhile.
  bool writes(const std::function<void()>& step) const {
    // A missing file counts as inode 0, so creating the file shows as a write just as replacing it
    // does.
    const ino_t before = inode();
    step();
    return inode() != before;
  }
  FilePath file() const { return FilePath(at("settings")); }
};

TEST_F(SettingsFile, WritesOnlyEffectiveChanges) {
  Settings settings;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(settings.initialize(file()));
  EXPECT_FALSE(settings.contains("a"));
  EXPECT_FALSE(fs::exists(at("settings"))) << "binding creates nothing";

  // The name enters the map with an empty text, which already equals the value, so set returns
  // before it marks a change.
  EXPECT_FALSE(writes([&] { settings.set("empty", ""); })) << "absent to empty is no change";
  EXPECT_TRUE(settings.contains("empty"));
  EXPECT_EQ(settings.get("empty", "default"), "");
  EXPECT_FALSE(fs::exists(at("settings")));

  EXPECT_TRUE(writes([&] { settings.set("a", "1"); }));
  // "empty" appears now although setting it wrote nothing, because a write puts out the whole map.
  // The map's order places "a" first.
  EXPECT_EQ(read("settings"), "a=\"1\"\nempty=\"\"\n");
  EXPECT_FALSE(writes([&] { settings.set("a", "1"); })) << "same value";
  EXPECT_FALSE(writes([&] { settings.set("a", 1); })) << "same text from an int";
  EXPECT_TRUE(writes([&] { settings.set("a", "2"); }));
  // writeSettings does not look at the dirty flag, so it replaces the file even with the same
  // content.
  EXPECT_TRUE(writes([&] { settings.writeSettings(); })) << "an explicit write always writes";
}

TEST_F(SettingsFile, BatchWritesOnce) {
  Settings settings;
  ASSERT_FALSE(settings.initialize(file()));
  settings.beginUpdate();
  for (int i = 0; i < 5; ++i) {
    // Each call changes the map and sets the dirty flag, but the open batch holds the write back,
    // so the file does not exist until endUpdate.
    EXPECT_FALSE(writes([&] { settings.set("k" + std::to_string(i), i); })) << i;
  }
  EXPECT_FALSE(fs::exists(at("settings")));
  EXPECT_TRUE(writes([&] { settings.endUpdate(); }));
  EXPECT_EQ(read("settings"), "k0=\"0\"\nk1=\"1\"\nk2=\"2\"\nk3=\"3\"\nk4=\"4\"\n");

  // The second call sets a flag that is already set. Nothing counts the calls, which is why a
  // single endUpdate closes both.
  settings.beginUpdate();
  settings.beginUpdate();
  settings.set("k0", 0);  // unchanged
  EXPECT_FALSE(writes([&] { settings.endUpdate(); })) << "a batch without changes";

  settings.beginUpdate();
  settings.set("k9", 9);
  EXPECT_TRUE(writes([&] { settings.endUpdate(); })) << "one endUpdate ends nested begins";
  EXPECT_TRUE(writes([&] { settings.set("k9", 10); })) << "no batch open any more";

  // The inner object is destroyed when the lambda returns, before the inode is read again, so a
  // write from the destructor would be noticed.
  EXPECT_FALSE(writes([&] {
    Settings abandoned;
    ASSERT_FALSE(abandoned.initialize(file()));
    abandoned.beginUpdate();
    abandoned.set("lost", "x");
  })) << "a batch left open writes nothing, not even on destruction";
}

TEST_F(SettingsFile, ValuesSurviveAWriteAndARead) {
  std::string everyControl;
  // Starts at 1 because NUL has its own entry at the end of the list. That entry is built with a
  // count, since a string made from a plain literal would stop at the NUL.
  for (int c = 1; c < 0x20; ++c) everyControl += static_cast<char>(c);
  const std::vector<std::string> values = {
      "tab\there",
      "quote \" and backslash \\",
      "cr\rlf\nboth\r\n",
      everyControl + "\x7f",
      "  padded  ",
      "=starts with equals",
      "\"quoted\"",
      "\xC3\xA9\xE2\x82\xAC",
      std::string(1, '\0') + "nul",
  };
  Settings settings;
  ASSERT_FALSE(settings.initialize(file()));
  for (std::size_t i = 0; i < values.size(); ++i) settings.set("v" + std::to_string(i), values[i]);
  EXPECT_EQ(read("settings").find('\t'), std::string::npos) << "no raw control characters";

  // The capture begins after the writing and before the second read, so the count below covers the
  // reading of these escaped values.
  test::LogCapture capture;
  Settings reread;
  ASSERT_FALSE(reread.initialize(file()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(reread.get("v" + std::to_string(i)), values[i]) << i;
  }
  EXPECT_EQ(errors(capture), 0);
}

TEST_F(SettingsFile, HandWrittenAndOlderFiles) {
  // Each line tests one reading rule: spaces around an unquoted name and value, a repeated name, a
  // raw tab inside quotes, and an escape that JSON does not have. In the file the last value is
  // "a\qb" with a single backslash.
  write("settings",
        "plain = as written  \n"
        "twice=\"first\"\n"
        "twice=\"second\"\n"
        "oldtab=\"a\tb\"\n"
        "bad=\"a\\qb\"\n");
  test::LogCapture capture;
  Settings settings;
  ASSERT_FALSE(settings.initialize(file()));
  EXPECT_EQ(settings.get("plain"), "as written");
  EXPECT_EQ(settings.get("twice"), "first");
  EXPECT_EQ(settings.get("oldtab"), "a\tb") << "a raw tab from an older writer";
  EXPECT_EQ(settings.get("bad"), "\"a\\qb\"") << "not a literal: kept with its quotes";
  EXPECT_EQ(errors(capture), 1);

  // Nothing has changed since the read, so an explicit write is needed to see the file in its
  // normal form.
  settings.writeSettings();
  // The names come out sorted, the repeated name once and the tab as an escape. The quotes and
  // backslash kept in "bad" are now part of its value, so they are escaped and will read back as
  // the same text.
  EXPECT_EQ(read("settings"),
            "bad=\"\\\"a\\\\qb\\\"\"\n"
            "oldtab=\"a\\tb\"\n"
            "plain=\"as written\"\n"
            "twice=\"first\"\n");
}

TEST_F(SettingsFile, TypedValues) {
  Settings settings;
  ASSERT_FALSE(settings.initialize(file()));
  settings.set("d", 2.5);
  settings.set("b", true);
  settings.set("i", -12);
  settings.set("s", "text");  // a literal is text, not a bool
  EXPECT_EQ(settings.get("d"), "2.500000");
  EXPECT_EQ(settings.getDouble("d", 0), 2.5);
  EXPECT_EQ(settings.get("b"), "1");
  EXPECT_TRUE(settings.getBool("b", false));
  EXPECT_EQ(settings.getInt("i", 0), -12);
  EXPECT_EQ(settings.get("s"), "text");

  struct Case {
    std::string stored;
    int asInt;    // with default 99
    bool asBool;  // with default true
  };
  // No stored text contains 99, so 99 means that the int was refused. For bool only false proves a
  // conversion, since true is also the default: "+7" and "007" read as the int 7 but are no bool,
  // while "00" and "-0" convert to false.
  const Case cases[] = {
      {"+7", 7, true},   {"-0", 0, false},         {"00", 0, false}, {"12abc", 99, true},
      {"1e3", 99, true}, {"2147483648", 99, true}, {" 1", 99, true}, {"true", 99, true},
      {"yes", 99, true}, {"0", 0, false},          {"1", 1, true},   {"", 99, true},
      {"007", 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.stored + "'");
    settings.set("x", c.stored);
    EXPECT_EQ(settings.getInt("x", 99), c.asInt);
    EXPECT_EQ(settings.getBool("x", true), c.asBool);
  }
  EXPECT_EQ(settings.getInt("absent", 5), 5);
  settings.set("x", "-inf");
  EXPECT_EQ(settings.getDouble("x", 0), -std::numeric_limits<double>::infinity());
  settings.set("x", "1e");
  EXPECT_EQ(settings.getDouble("x", 4.5), 4.5);
  settings.set("x", "false");
  // Reading with both defaults shows that the word is refused: each call gives back its own
  // default. With one call, a refusal could not be told from a conversion to false.
  EXPECT_FALSE(settings.getBool("x", false));
  EXPECT_TRUE(settings.getBool("x", true));
}

TEST_F(SettingsFile, NumbersReadBackUnderTheProgramsGlobalLocale) {
  // A double was written in the classic locale but read in the global one: under a decimal comma
  // the saved 2.500000 read back as the caller's default, and "1.000" as the int 1000.
  for (const auto& [name, locale] : test::decimalCommaLocales()) {
    SCOPED_TRACE(name);
    const test::ScopedGlobalLocale global(locale);
    // Each round must start without a file. Otherwise the values left by the previous locale would
    // equal the new ones, set would write nothing, and the check of the file would pass on old
    // content.
    fs::remove(at("settings"));
    Settings settings;
    ASSERT_FALSE(settings.initialize(file()));
    settings.set("ratio", 2.5);
    settings.set("count", 1234567);
    settings.set("grouped", "1.000");
    // A second object reads from the file, so the values below have made the full trip through
    // text and not just come from the first object's memory.
    Settings again;
    ASSERT_FALSE(again.initialize(file()));
    EXPECT_EQ(read("settings"), "count=\"1234567\"\ngrouped=\"1.000\"\nratio=\"2.500000\"\n");
    EXPECT_EQ(again.getDouble("ratio", -1), 2.5);
    EXPECT_EQ(again.getInt("count", -1), 1234567);
    // As an int the text is refused at the point, so the default -1 comes back. As a double the
    // same text is 1.0, because the point is the decimal sign in the classic form.
    EXPECT_EQ(again.getInt("grouped", -1), -1);
    EXPECT_EQ(again.getDouble("grouped", -1), 1.0);
  }
}

TEST_F(SettingsFile, FailedWriteStaysPending) {
  Settings settings;
  // The directory "later" does not exist yet. Binding still succeeds, as a missing path counts as
  // empty settings, but the first write fails.
  ASSERT_FALSE(settings.initialize(FilePath(at("later/settings"))));
  {
    test::LogCapture capture;
    settings.set("a", "1");
    EXPECT_EQ(errors(capture), 1);
  }
  EXPECT_EQ(settings.get("a"), "1") << "kept in memory";
  fs::create_directories(root_ / "later");
  // No batch was begun. The failed write left the dirty flag set, and that is enough for endUpdate
  // to write again.
  settings.endUpdate();
  EXPECT_EQ(read("later/settings"), "a=\"1\"\n") << "written by the next save";
}

TEST_F(SettingsFile, ReadFailures) {
  fs::create_directories(root_ / "dir");
  Settings settings;
  // A directory stands where the file should be, which is not a "file not found" error, so
  // initialize returns it with the path added as a property.
  const Error error = settings.initialize(FilePath(at("dir")));
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), 5);
  EXPECT_EQ(error.getProperty("settings-file"), at("dir"));

  EXPECT_FALSE(settings.initialize(FilePath(at("missing-dir/settings"))));

  write("settings", "a=\"1\"\n");
  ASSERT_FALSE(settings.initialize(file()));
  // The batch keeps "b" in memory only. Binding again clears the map and the dirty flag and reads
  // the file, which still holds just "a".
  settings.beginUpdate();
  settings.set("b", "2");
  ASSERT_FALSE(settings.initialize(file())) << "rebinding drops unsaved changes";
  EXPECT_FALSE(settings.contains("b"));
  std::vector<std::string> seen;
  settings.forEach([&](const std::string& name, const std::string& value) {
    seen.push_back(name + "=" + value);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1"}));
}

}  // namespace
}  // namespace brenlo::core
