/*
 * Checks the JSON form of log records, the renderings of property lists and error objects, and the
 * rewriting of lines passed on from another program. Expected values are compared as written JSON,
 * so the order of members counts as much as their values. Records carry the current time, so
 * withoutTime() verifies that member and removes it before the comparison. The last test runs
 * records through the logger to a destination that asked for JSON, next to the text destination
 * the fixture registers.
 */
#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <cstdint>
#include <regex>
#include <string>

#include "shared_core/LogFormat.hpp"
#include "shared_core/LogProperties.hpp"
#include "shared_core/LogTestSupport.hpp"
#include "shared_core/Logger.hpp"
#include "shared_core/json/Json.hpp"

namespace brenlo::core::log {
namespace {

const char* const kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)";

std::string jsonRecord(
    LogLevel level, const std::string& message, const std::string& programId,
    const brenlo_boost::optional<LogMessageProperties>& properties = brenlo_boost::none,
    const ErrorLocation& loggedFrom = ErrorLocation(), const Error& error = Success()) {
  return formatLogMessage(level, message, programId, false, properties, loggedFrom, error);
}

// The record with its "time" member checked and removed, written compactly.
std::string withoutTime(const std::string& line) {
  EXPECT_EQ(line.back(), '\n');
  // Line feeds may occur inside a record only as JSON escapes; a raw one would make a program that
  // reads line by line see two broken records.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one record, one line";
  json::Object record;
  EXPECT_FALSE(record.parse(line)) << line;
  // The first place is checked here because the expected texts, which lack the time, cannot show
  // it.
  EXPECT_EQ((*record.begin()).getName(), "time");
  EXPECT_TRUE(std::regex_match(record["time"].getString(), std::regex(kStamp))) << line;
  record.erase("time");
  return record.write();
}

TEST(LogRecordJson, Forms) {
  Error cause("system", 5, "Access is denied.", ErrorLocation("void open()", "src/b.cpp", 9));
  Error error("settings", 1, "could not save", cause, ErrorLocation());
  error.addProperty("path", "/tmp/x");
  struct Case {
    const char* name;
    LogLevel level;
    std::string message;
    std::string programId;
    brenlo_boost::optional<LogMessageProperties> properties;
    ErrorLocation location;
    Error error;
    const char* expected;  // without "time"
  };
  // Two differences from the text form show here: the ";" in the function name stays, and an empty
  // property list gives "{}" instead of "[]". The message is cleaned as in the text form, so
  // "a\nb\n\n" becomes "a|||b".
  const Case cases[] = {
      {"message with a property, no location", INFO, "started", "tool",
       LogMessageProperties{{"port", 8080}}, ErrorLocation(), Success(),
       R"j({"service":"tool","level":"INFO","message":"started","properties":{"port":8080}})j"},
      {"message cleaned, location shown", WARNING, "a\nb\n\n", "", brenlo_boost::none,
       ErrorLocation("void run(int; int)", "src/a.cpp", 42), Success(),
       R"j({"service":"","level":"WARNING","message":"a|||b",)j"
       R"j("location":{"file":"src/a.cpp","function":"void run(int; int)","lineNumber":42}})j"},
      {"a carriage return stays", DEBUG, "a\r\nb", "tool", brenlo_boost::none, ErrorLocation(),
       Success(), R"j({"service":"tool","level":"DEBUG","message":"a\r|||b"})j"},
      {"empty property list", ERROR, "m", "tool", LogMessageProperties{}, ErrorLocation(),
       Success(), R"j({"service":"tool","level":"ERROR","message":"m","properties":{}})j"},
      {"an error replaces the message", ERROR, "ignored", "tool", brenlo_boost::none,
       ErrorLocation(), error,
       R"j({"service":"tool","level":"ERROR","error":{)j"
       R"j("cause":{"code":5,"location":{"file":"src/b.cpp","function":"void open()",)j"
       R"j("lineNumber":9},"message":"Access is denied.","type":"system"},)j"
       R"j("code":1,"message":"could not save","type":"settings","properties":{"path":"/tmp/x"}}})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        withoutTime(jsonRecord(c.level, c.message, c.programId, c.properties, c.location, c.error)),
        c.expected);
  }
}

TEST(LogPropertiesJson, Renderings) {
  json::Object nested;
  nested["k"] = "v";
  json::Array list;
  list.push_back(1);
  // The name "count" comes twice: 3 creates the member in first place and 4 then overwrites it
  // there, so the result starts with "count":4. The values 0.5 and 0.25 are exact in binary, so
  // the float shows no stray digits when it is written.
  const LogMessageProperties properties = {
      {"count", 3},
      {"ok", true},
      {"half", 0.5},
      {"quarter", 0.25f},
      {"big", std::uint64_t{18446744073709551615u}},
      {"unsigned", 7u},
      {"text", std::string("a\nb")},
      {"chars", static_cast<const char*>("c")},
      {"count", 4},
      {"object", nested},
      {"array", list},
      {"error", Error("UnknownError", 1, "m", ErrorLocation())},
  };
  // The expected text is a raw literal, so its \n is a backslash and an n, the JSON escape. The
  // "|||" replacement belongs to the text rendering and must not appear here.
  EXPECT_EQ(
      logMessagePropertiesToJson(properties).write(),
      R"j({"count":4,"ok":true,"half":0.5,"quarter":0.25,"big":18446744073709551615,"unsigned":7,)j"
      R"j("text":"a\nb","chars":"c","object":{"k":"v"},"array":[1],)j"
      R"j("error":{"code":1,"message":"m","type":"UnknownError"}})j");
  EXPECT_EQ(logMessagePropertiesToString({{"object", nested}, {"array", list}}),
            R"j([object: {"k":"v"}, array: [1]])j");
}

TEST(LogPropertiesJson, ErrorTextStartsWithTheCauseWhenThereIsOne) {
  const Error plain("UnknownError", 1, "m", ErrorLocation());
  const Error chained("outer", 2, "o", plain, ErrorLocation());
  EXPECT_EQ(logMessagePropertiesToString({{"e", plain}}),
            R"j([e: {"code":1,"message":"m","type":"UnknownError"}])j");
  EXPECT_EQ(logMessagePropertiesToString({{"e", chained}}),
            R"j([e: {"cause":{"code":1,"message":"m","type":"UnknownError"},"code":2,)j"
            R"j("message":"o","type":"outer"}])j");
}

TEST(LogPropertiesJson, UnsupportedTypesAreLeftOut) {
  const LogMessageProperties properties = {
      {"long", 5L}, {"empty", brenlo_boost::any()}, {"kept", 1}};
  EXPECT_EQ(logMessagePropertiesToJson(properties).write(), R"j({"kept":1})j");
}

TEST(LogPassthroughJson, Rewriting) {
  struct Case {
    const char* name;
    std::string line;
    bool forwarded;
    LogLevel level;
    std::string result;
  };
  // The objects end with a line feed whether or not the incoming line had one, while the text line
  // in the last row gets none added. "warn" is no known word, so the level answered is DEBUG
  // although the text keeps "warn". In the array row the first "]" closes the array: the source
  // goes in front of it, and the next word, INFO, gives the level.
  const Case cases[] = {
      {"object with a level", R"j({"level":"WARNING","message":"m"})j", true, WARNING,
       "{\"level\":\"WARNING\",\"message\":\"m\",\"logSource\":\"child\"}\n"},
      {"existing logSource is overwritten in place",
       R"j({"logSource":"x","level":"INFO"})j"
       "\n",
       true, INFO, "{\"logSource\":\"child\",\"level\":\"INFO\"}\n"},
      {"level in other letters", R"j({"level":"warn"})j", true, DEBUG,
       "{\"level\":\"warn\",\"logSource\":\"child\"}\n"},
      {"object without a level is dropped", R"j({"message":"m"})j", false, OFF, ""},
      {"empty level is dropped", R"j({"level":""})j", false, OFF, ""},
      {"level that is no string is dropped", R"j({"level":3})j", false, OFF, ""},
      {"an array is a text line", R"j(["x"] INFO hi)j", true, INFO,
       R"j(["x", log-source: child] INFO hi)j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rewritten = rewritePassthroughLine("child", c.line);
    // ASSERT protects the dereferences below. A dropped line has no pair to look at, so the OFF
    // and "" in those rows are never compared.
    ASSERT_EQ(rewritten.has_value(), c.forwarded);
    if (!c.forwarded) continue;
    EXPECT_EQ(rewritten->first, c.level);
    EXPECT_EQ(rewritten->second, c.result);
  }
}

using LogJsonDestination = testing::LoggerFixture;

TEST_F(LogJsonDestination, ReceivesOneJsonObjectPerRecord) {
  auto destination = add("json", TRACE, std::string(), LogMessageFormat::JSON);
  logInfoMessage("started", std::string(), LogMessageProperties{{"port", 8080}},
                 ErrorLocation("void run()", "src/a.cpp", 4));
  logError(Error("UnknownError", 1, "m", ErrorLocation()));
  const auto texts = destination->texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(withoutTime(texts[0]),
            R"j({"service":"tool","level":"INFO","message":"started","properties":{"port":8080},)j"
            R"j("location":{"file":"src/a.cpp","function":"void run()","lineNumber":4}})j");
  const std::string error = withoutTime(texts[1]);
  // With start position 0, rfind can match only at the beginning, so this tests for a prefix and
  // leaves the rest of the error object open.
  EXPECT_EQ(error.rfind(R"j({"service":"tool","level":"ERROR","error":{"code":1,)j", 0), 0u)
      << error;
}

}  // namespace
}  // namespace brenlo::core::log
