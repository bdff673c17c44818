// String-pair lists and container conversions of JSON objects and arrays.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "shared_core/json/Json.hpp"
#include "shared_core/test/LogCapture.hpp"

namespace brenlo::core::json {
namespace {

using Pairs = StringPairList;

Array parseArray(const std::string& text) {
  Array array;
  // An Error tests true when parsing failed. EXPECT only records the failure together with the
  // text, so the caller still gets an array back and its test runs on.
  EXPECT_FALSE(array.parse(text)) << text;
  return array;
}

// Copies the message texts in record order, so a test can check them by index.
std::vector<std::string> textsOf(const test::LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& record : capture.records()) texts.push_back(record.text);
  return texts;
}

Object parseObject(const std::string& text) {
  Object object;
  EXPECT_FALSE(object.parse(text)) << text;
  return object;
}

// Each row is encoded into one array element and decoded again. The decoded columns are separate
// from the input columns because the form does not bring every pair back.
TEST(JsonStringPairs, ArrayFormTable) {
  struct Case {
    const char* name;
    std::string pairName;
    std::string pairValue;
    std::string element;
    std::string decodedName;  // what the element reads back as
    std::string decodedValue;
  };
  const Case cases[] = {
      {"equals signs in name and value", "a=b", "c=d", "a\\=b=c\\=d", "a=b", "c=d"},
      {"empty value: no separator", "k", "", "k", "k", ""},
      {"empty name: an equals sign at the start is no separator", "", "v", "=v", "=v", ""},
      {"a name ending in a backslash does not come back", "a\\", "b", "a\\=b", "a=b", ""},
      {"backslashes elsewhere are kept", "p\\q", "r\\s", "p\\q=r\\s", "p\\q", "r\\s"},
      {"only the first free equals sign separates", "x", "y=z", "x=y\\=z", "x", "y=z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Array array(Pairs{{c.pairName, c.pairValue}});
    // ASSERT ends the test here if the size is wrong, before array[0] is read.
    ASSERT_EQ(array.getSize(), 1u);
    EXPECT_EQ(array[0].getString(), c.element);
    EXPECT_EQ(array.toStringPairList(), (Pairs{{c.decodedName, c.decodedValue}}));
  }
}

TEST(JsonStringPairs, ArrayKeepsOrderAndSkipsNonStrings) {
  // Two elements are not strings, 7 and the object, so two messages are expected. The name b
  // occurs twice and both pairs must survive in order, since the result is a list and not a map.
  const Array array = parseArray(R"(["b=2", 7, "a=1", {"x": 1}, "b=3"])");
  test::LogCapture capture;
  const Pairs pairs = array.toStringPairList();
  EXPECT_EQ(pairs, (Pairs{{"b", "2"}, {"a", "1"}, {"b", "3"}}));
  const std::vector<std::string> texts = textsOf(capture);
  ASSERT_EQ(texts.size(), 2u);
  // The message is searched for within the record, so the check does not depend on text around it.
  EXPECT_NE(texts[0].find("Skipping value 7 when converting array to a list of string pairs "
                          "because its value does not have a string type."),
            std::string::npos)
      << texts[0];
  EXPECT_NE(texts[1].find("Skipping value {\"x\":1} when converting"), std::string::npos)
      << texts[1];
}

TEST(JsonStringPairs, ObjectBothWays) {
  // Only b has a value that is not a string, hence one skipped member and one record below.
  const Object object = parseObject(R"({"a": "x", "b": 1, "c": "y"})");
  test::LogCapture capture;
  const Pairs pairs = object.toStringPairList();
  EXPECT_EQ(pairs, (Pairs{{"a", "x"}, {"c", "y"}}));
  const std::vector<std::string> texts = textsOf(capture);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::DEBUG);
  EXPECT_NE(texts[0].find("Skipping member b when converting object to a list of string pairs "
                          "because its value does not have a string type."),
            std::string::npos)
      << texts[0];

  // The second "a" overwrites the value of the first but keeps its place, so a comes before b with
  // the value 3.
  const Object built(Pairs{{"a", "1"}, {"b", "2"}, {"a", "3"}});
  EXPECT_EQ(built.write(), R"({"a":"3","b":"2"})");
  EXPECT_EQ(built.toStringPairList(), (Pairs{{"a", "3"}, {"b", "2"}}));
}

TEST(JsonStringPairs, ContainerConversions) {
  struct Case {
    const char* name;
    std::string array;
    bool ok;
    // The same list serves both conversions: compared as it stands for the vector, and as a set
    // further down.
    std::vector<std::string> strings;  // appended after "old"
  };
  const Case cases[] = {
      {"all strings", R"(["x", "y", "x"])", true, {"old", "x", "y", "x"}},
      {"stops at the first non-string", R"(["x", 2, "y"])", false, {"old", "x"}},
      {"empty", "[]", true, {"old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Array array = parseArray(c.array);
    // Starting with an element shows that the conversion appends and does not clear.
    std::vector<std::string> vector{"old"};
    EXPECT_EQ(array.toStringVector(&vector), c.ok);
    EXPECT_EQ(vector, c.strings);
    std::set<std::string> set{"old"};
    EXPECT_EQ(array.toStringSet(&set), c.ok);
    // Building the expected set from the list removes the repeated "x" of the first row, leaving
    // old, x and y.
    EXPECT_EQ(set, std::set<std::string>(c.strings.begin(), c.strings.end()));
  }

  // One vector runs through all the calls below, so each adds to what the earlier ones left.
  std::vector<int> ints{9};
  EXPECT_TRUE(parseArray("[1, -2]").toIntVector(&ints));
  EXPECT_EQ(ints, (std::vector<int>{9, 1, -2}));
  EXPECT_FALSE(parseArray(R"([3, 1.5, 4])").toIntVector(&ints));
  EXPECT_FALSE(parseArray(R"([3, "4"])").toIntVector(&ints));
  // 4294967296 is 2^32: an integer to the parser, but too large for a 32-bit int.
  EXPECT_FALSE(parseArray("[5, 4294967296]").toIntVector(&ints)) << "beyond int";
  // After 9, 1 and -2, the three failing calls leave 3, 3 and 5, the elements before the one that
  // stopped each of them.
  EXPECT_EQ(ints, (std::vector<int>{9, 1, -2, 3, 3, 5}));
}

TEST(JsonStringPairs, StringListMap) {
  // The stale list of "a" must be replaced and not extended, while "z", absent from the object,
  // must stay. The empty array of "b" still creates an entry.
  std::map<std::string, std::vector<std::string>> map{{"a", {"stale"}}, {"z", {"kept"}}};
  EXPECT_TRUE(parseObject(R"({"a": ["1", "2"], "b": []})").toStringListMap(&map));
  EXPECT_EQ(map, (std::map<std::string, std::vector<std::string>>{
                     {"a", {"1", "2"}}, {"b", {}}, {"z", {"kept"}}}));

  std::map<std::string, std::vector<std::string>> partial;
  // "a" is stored, "b" fails at 3 and stores nothing although "2" was read, and "c" is never
  // reached.
  EXPECT_FALSE(parseObject(R"({"a": ["1"], "b": ["2", 3], "c": ["4"]})").toStringListMap(&partial));
  EXPECT_EQ(partial, (std::map<std::string, std::vector<std::string>>{{"a", {"1"}}}));

  std::map<std::string, std::vector<std::string>> notArrays;
  // The first member already fails, so the valid list of "b" is not reached and the map stays
  // empty.
  EXPECT_FALSE(parseObject(R"({"a": "1", "b": ["2"]})").toStringListMap(&notArrays));
  EXPECT_FALSE(parseObject(R"({"a": {"b": "2"}})").toStringListMap(&notArrays));
  EXPECT_TRUE(notArrays.empty());
}

}  // namespace
}  // namespace brenlo::core::json
