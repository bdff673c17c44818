// Collections read from and written to files, on real files in a fresh directory per test.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/FileCollections.hpp"
#include "shared_core/test/FilePathTree.hpp"
#include "shared_core/test/LogCapture.hpp"

namespace brenlo::core {
namespace {

using Collections = test::FilePathTree;

// Counts the ERROR records that contain the unescaper's message, so other log output does not
// disturb the tests.
int unescapeFailures(const test::LogCapture& capture) {
  int count = 0;
  for (const auto& record : capture.records()) {
    if (record.level == log::ERROR &&
        record.text.find("Failed to unescape JS literal") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

TEST_F(Collections, StringMapLines) {
  struct Case {
    const char* name;
    std::string file;
    StringMap expected;
    int unescapeFailures;
  };
  // In the first row the second "a" line is parsed but not stored, so "x" stays and "z" is lost.
  // The row with a raw control and a bad escape is tried twice, repaired and as it stands, yet
  // expects one ERROR record.
  const Case cases[] = {
      {"quoted, unquoted, no equals sign, blank, repeated name",
       "a = \"x\"\nb=y\nno equals sign\n\n  \na=\"z\"\n",
       {{"a", "x"}, {"b", "y"}},
       0},
      {"a quote at one end only, a lone quote",
       "c=\"x\nd=x\"\ne=\"\n",
       {{"c", "\"x"}, {"d", "x\""}, {"e", "\""}},
       0},
      {"escapes are decoded",
       "k=\"q\\\"\\\\\\r\\n\\t\\u00e9\"\n",
       {{"k", "q\"\\\r\n\t\xC3\xA9"}},
       0},
      {"an empty name and an empty value",
       "=v\nw=\nx=\"\"\n",
       {{"", "v"}, {"w", ""}, {"x", ""}},
       0},
      {"only the first equals sign splits", "u=a=b\n", {{"u", "a=b"}}, 0},
      {"CR LF line endings and no final line break", "p=\"1\"\r\nq=2", {{"p", "1"}, {"q", "2"}}, 0},
      {"raw tab from an older writer", "t=\"a\tb\"\n", {{"t", "a\tb"}}, 0},
      {"raw control and a bad escape: kept with quotes",
       "t=\"a\x01\\qb\"\n",
       {{"t", "\"a\x01\\qb\""}},
       1},
      {"a bad escape is kept with its quotes", "z=\"a\\qb\"\n", {{"z", "\"a\\qb\""}}, 1},
      {"empty file", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("settings", c.file);
    // A new capture for each case, made before the read, keeps the failure counts of the cases
    // apart.
    test::LogCapture capture;
    StringMap map;
    ASSERT_FALSE(readStringMapFromFile(FilePath(at("settings")), &map));
    EXPECT_EQ(map, c.expected);
    EXPECT_EQ(unescapeFailures(capture), c.unescapeFailures);
  }
}

// The map read meets "a" already present and leaves "old" alone, adding just "b". The vector read
// starts inserting at the beginning, so the file's lines precede the old ones and keep their own
// order.
TEST_F(Collections, ReadingKeepsWhatTheCollectionHeld) {
  write("map", "a=\"new\"\nb=\"1\"\n");
  StringMap map{{"a", "old"}, {"c", "3"}};
  ASSERT_FALSE(readStringMapFromFile(FilePath(at("map")), &map));
  EXPECT_EQ(map, (StringMap{{"a", "old"}, {"b", "1"}, {"c", "3"}}));

  write("lines", "one\ntwo\n");
  StringVector lines{"old1", "old2"};
  ASSERT_FALSE(readStringVectorFromFile(FilePath(at("lines")), &lines, true));
  EXPECT_EQ(lines, (StringVector{"one", "two", "old1", "old2"}));
}

TEST_F(Collections, VectorLinesWithAndWithoutTrimming) {
  write("lines", "a\r\n\r\n  \r\n b \r\nlast");
  StringVector raw;
  ASSERT_FALSE(readStringVectorFromFile(FilePath(at("lines")), &raw, false));
  // Without trimming, a line holding just a carriage return is not empty, so it is added like the
  // others.
  EXPECT_EQ(raw, (StringVector{"a\r", "\r", "  \r", " b \r", "last"}));
  StringVector trimmed;
  ASSERT_FALSE(readStringVectorFromFile(FilePath(at("lines")), &trimmed, true));
  EXPECT_EQ(trimmed, (StringVector{"a", "b", "last"}));

  // Four line feeds give four elements, the two blank ones included; the fifth getline finds the
  // end with nothing read.
  write("blank", "x\n\n\ny\n");
  StringVector blank;
  ASSERT_FALSE(readStringVectorFromFile(FilePath(at("blank")), &blank, false));
  EXPECT_EQ(blank, (StringVector{"x", "", "", "y"})) << "no extra line after the last break";
}

TEST_F(Collections, HandlerAnswers) {
  std::istringstream stream("a\nSKIP\nb\nSTOP\nc\n");
  StringVector lines;
  const ReadCollectionHandler<StringVector> handler = [](const std::string& line,
                                                         std::string* item) {
    if (line == "STOP") return ReadCollectionStop;
    if (line == "SKIP") return ReadCollectionSkip;
    // The enumerators reach 2, so the enum can hold 0 to 3, and 3 is the one value in that range
    // without a name.
    if (line == "b") return static_cast<ReadCollectionAction>(3);  // counts as a skip
    *item = line;
    return ReadCollectionAdd;
  };
  ASSERT_FALSE(readCollectionFromStream<StringVector>(stream, &lines, handler, false));
  // Neither "b" nor the lines from STOP on are added, and stopping early still counts as success.
  EXPECT_EQ(lines, (StringVector{"a"}));
}

TEST_F(Collections, ReadFailures) {
  StringMap map;
  const Error missing = readStringMapFromFile(FilePath(at("missing")), &map);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.getCode(), 2);
  EXPECT_EQ(missing.getProperty("path"), at("missing"));

  const Error directory = readStringMapFromFile(FilePath(root_.string()), &map);
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory.getCode(), 5);

  write("lines", "a\nb\n");
  StringVector lines;
  // A default-constructed boost::function is empty and throws when called. The stream reader
  // catches that and sets "what"; the file wrapper then adds "path".
  const Error noHandler = readCollectionFromFile<StringVector>(
      FilePath(at("lines")), &lines, ReadCollectionHandler<StringVector>(), false);
  ASSERT_TRUE(noHandler);
  EXPECT_EQ(noHandler.getName(), "system");
  EXPECT_EQ(noHandler.getCode(), 5);
  EXPECT_FALSE(noHandler.getProperty("what").empty());
  EXPECT_EQ(noHandler.getProperty("path"), at("lines"));
}

TEST_F(Collections, Writes) {
  // The empty name sorts first in the map, which is why its line leads the expected file.
  const StringMap map{{"k", "say \"hi\"\r\nnext\tcol"}, {"a", "c:\\dir"}, {"", "empty name"}};
  ASSERT_FALSE(writeStringMapToFile(FilePath(at("settings")), map));
  EXPECT_EQ(read("settings"),
            "=\"empty name\"\n"
            "a=\"c:\\\\dir\"\n"
            "k=\"say \\\"hi\\\"\\r\\nnext\\tcol\"\n");
  StringMap back;
  ASSERT_FALSE(readStringMapFromFile(FilePath(at("settings")), &back));
  EXPECT_EQ(back, map);

  // Writing an empty map over the earlier file must leave it empty, not untouched.
  ASSERT_FALSE(writeStringMapToFile(FilePath(at("settings")), StringMap()));
  EXPECT_EQ(read("settings"), "");

  for (const bool atomic : {false, true}) {
    SCOPED_TRACE(atomic ? "atomic" : "in place");
    // The old contents are longer than the new ones, so a write that did not cut the file would
    // leave a visible tail.
    write("lines", "much longer old contents\n");
    ASSERT_FALSE(writeStringVectorToFile(FilePath(at("lines")), {"one", "", "three\r"}, atomic));
    // The item's own carriage return stays and the line feed follows it; the empty item becomes an
    // empty line.
    EXPECT_EQ(read("lines"), "one\n\nthree\r\n");
  }
  const Error missingDirectory =
      writeStringVectorToFile(FilePath(at("missing/lines")), {"x"}, false);
  ASSERT_TRUE(missingDirectory);
  // The missing directory is reported as 3, unlike the 2 that a missing file gives on reading.
  EXPECT_EQ(missingDirectory.getCode(), 3);
}

// Checks the formatter and the parser against each other without a file. Every value, control
// characters included, must come out of parseStringMapLine as it went into stringifyStringMapItem.
TEST(CollectionFormatters, StringMapItemIsOneEscapedLine) {
  struct Case {
    const char* name;
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {"plain", "v", "k=\"v\""},
      {"quotes and line breaks", "a\"b\"\r\nc", "k=\"a\\\"b\\\"\\r\\nc\""},
      {"backslash", "c:\\x", "k=\"c:\\\\x\""},
      {"tab and other controls", "a\tb\x01", "k=\"a\\tb\\u0001\""},
      {"empty", "", "k=\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = stringifyStringMapItem({"k", c.value});
    EXPECT_EQ(line, c.line);
    std::pair<std::string, std::string> item;
    ASSERT_EQ(parseStringMapLine(line, &item), ReadCollectionAdd);
    EXPECT_EQ(item.second, c.value) << "reads back";
  }
}

}  // namespace
}  // namespace brenlo::core
