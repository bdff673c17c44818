/*
 * Checks the text form of log records down to the character, together with the time stamps, level
 * words and property lists that go into it. The record tests build a line with text(); where the
 * clock would make the result differ from run to run, afterStamp() cuts the stamp off and the rest
 * is compared. The last test sends records through the logger and reads them back from the
 * fixture's capture destination, because there the order of two records matters.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <limits>
#include <regex>

#include "shared_core/LogFormat.hpp"
#include "shared_core/LogTestSupport.hpp"

namespace brenlo::core::log {
namespace {

namespace pt = brenlo_boost::posix_time;
using testing::LoggerFixture;

// The fraction is optional because a record stamped exactly on a whole second has none; requiring
// it would make the tests fail now and then.
const char* const kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)";

std::string text(
    LogLevel level, const std::string& message, const std::string& programId,
    const brenlo_boost::optional<LogMessageProperties>& properties = brenlo_boost::none,
    const ErrorLocation& loggedFrom = ErrorLocation(), const Error& error = Success()) {
  return formatLogMessage(level, message, programId, true, properties, loggedFrom, error);
}

// Everything after the time stamp and its blank.
std::string afterStamp(const std::string& line) {
  std::smatch match;
  // The pattern includes the blank, so the match length is also the offset of the program id's
  // bracket. On a mismatch the length is 0 and the whole line is returned.
  EXPECT_TRUE(std::regex_search(line, match, std::regex(std::string("^") + kStamp + " "))) << line;
  return line.substr(static_cast<std::size_t>(match.length(0)));
}

TEST(LogRecordText, MatchesTheRecordLayout) {
  const std::string line =
      text(WARNING, "disk almost full", "tool", LogMessageProperties{{"free", 12}},
           ErrorLocation("void run()", "src/a.cpp", 42));
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          std::string("^") + kStamp +
          R"( \[tool\] WARNING disk almost full \[free: 12\]; LOGGED FROM: void run\(\) src/a\.cpp:42\n$)")))
      << line;
}

TEST(LogRecordText, Variants) {
  struct Case {
    const char* name;
    std::string message;
    std::string programId;
    brenlo_boost::optional<LogMessageProperties> properties;
    ErrorLocation location;
    const char* expected;  // after the time stamp
  };
  // Trimming comes before the replacement of line feeds: "a\nb\n\n" first loses its two trailing
  // line feeds and then becomes "a|||b", while the other order would leave "a|||b||||||". A
  // carriage return goes only as part of trailing white space, so the one in "a\r\nb" survives.
  const Case cases[] = {
      {"line feeds inside become |||, trailing ones go", "a\nb\n\n", "tool", brenlo_boost::none,
       ErrorLocation(), "[tool] INFO a|||b\n"},
      {"a carriage return inside a message stays", "a\r\nb", "tool", brenlo_boost::none,
       ErrorLocation(), "[tool] INFO a\r|||b\n"},
      {"trailing white space of every kind is removed", "done \t\r\n\v\f", "tool",
       brenlo_boost::none, ErrorLocation(), "[tool] INFO done\n"},
      {"empty program id gives empty brackets", "m", "", brenlo_boost::none, ErrorLocation(),
       "[] INFO m\n"},
      {"empty message ends with the level and a blank", "", "tool", brenlo_boost::none,
       ErrorLocation(), "[tool] INFO \n"},
      {"present but empty properties", "m", "tool", LogMessageProperties{}, ErrorLocation(),
       "[tool] INFO m []\n"},
      {"line 0 adds no location", "m", "tool", brenlo_boost::none,
       ErrorLocation("void f()", "a.cpp", 0), "[tool] INFO m\n"},
      {"; in the location becomes a blank", "m", "tool", brenlo_boost::none,
       ErrorLocation("void f(); int", "a.cpp", 3),
       "[tool] INFO m; LOGGED FROM: void f()  int a.cpp:3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(afterStamp(text(INFO, c.message, c.programId, c.properties, c.location)), c.expected);
  }
}

TEST(LogRecordText, ErrorTextReplacesTheMessage) {
  const Error error("test", 5, "bad", ErrorLocation("void g()", "b.cpp", 7));
  EXPECT_EQ(afterStamp(text(ERROR, "ignored", "tool", brenlo_boost::none, ErrorLocation(), error)),
            "[tool] ERROR " + error.asString() + "\n");
}

TEST(LogRecordText, ErrorTextCannotForgeLines) {
  // Error texts come from outside (paths, system messages, parsed input).
  const Error error("test", 5, "bad\nforged\r2024-01-01T00:00:00Z [x] ERROR y\r\nz\n",
                    ErrorLocation("void g()", "b.cpp", 7));
  const std::string line = text(ERROR, "", "tool", brenlo_boost::none, ErrorLocation(), error);
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  // In an error text "\r\n" counts as one break: "y\r\nz" gives "y|||z", not two groups of bars.
  EXPECT_NE(line.find("bad|||forged|||2024-01-01T00:00:00Z [x] ERROR y|||z"), std::string::npos)
      << line;
}

TEST(LogTime, FractionOnlyWhenNotWhole) {
  const pt::ptime second(brenlo_boost::gregorian::date(2024, 5, 6), pt::time_duration(7, 8, 9));
  EXPECT_EQ(formatLogTime(second), "2024-05-06T07:08:09Z");
  // The fraction is padded to six digits, so 12345 microseconds read .012345 and not .12345.
  EXPECT_EQ(formatLogTime(second + pt::microseconds(12345)), "2024-05-06T07:08:09.012345Z");
}

TEST(LogLevelWords, BothDirections) {
  EXPECT_EQ(logLevelToString(OFF), "OFF");
  EXPECT_EQ(logLevelToString(TRACE), "TRACE");
  // LogLevel has int as its fixed underlying type, so a number without an enumerator can be cast
  // to it without undefined behaviour.
  EXPECT_EQ(logLevelToString(static_cast<LogLevel>(9)), "OFF");
  struct Case {
    const char* word;
    LogLevel level;
  };
  const Case cases[] = {{"ERROR", ERROR}, {"WARNING", WARNING}, {"INFO", INFO},
                        {"OFF", OFF},     {"TRACE", TRACE},     {"DEBUG", DEBUG},
                        {"", DEBUG},      {"warn", DEBUG},      {"Info", DEBUG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(logLevelFromString(c.word), c.level);
  }
}

TEST(LogPropertiesText, Table) {
  // A string literal does not convert to char*, so a writable array is needed to get that type
  // into a property.
  char mutableText[] = "buf";
  struct Case {
    const char* name;
    LogMessageProperties properties;
    const char* expected;
  };
  const Case cases[] = {
      {"int and bool", {{"count", 3}, {"ok", true}}, "[count: 3, ok: true]"},
      {"double is fixed with six decimals", {{"d", 0.5}}, "[d: 0.500000]"},
      {"float uses the default notation", {{"f", 0.5F}, {"g", 1e7F}}, "[f: 0.5, g: 1e+07]"},
      {"unsigned numbers",
       {{"u", 7U}, {"big", std::numeric_limits<std::uint64_t>::max()}},
       "[u: 7, big: 18446744073709551615]"},
      {"texts",
       {{"s", std::string("x y")}, {"c", "lit"}, {"m", static_cast<char*>(mutableText)}},
       "[s: x y, c: lit, m: buf]"},
      {"null C text is empty", {{"c", static_cast<const char*>(nullptr)}}, "[c: ]"},
      {"line feed in a text", {{"s", std::string("a\nb")}}, "[s: a|||b]"},
      {"same name twice is listed twice", {{"k", 1}, {"k", 2}}, "[k: 1, k: 2]"},
      {"empty list", {}, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logMessagePropertiesToString(c.properties), c.expected);
  }
}

using LogPropertiesUnsupported = LoggerFixture;

TEST_F(LogPropertiesUnsupported, LeftOutWithOneAssertionRecordBeforeTheRecord) {
  // The type has to match exactly: a long is not taken for an int, nor a wide string for a
  // std::string, and an empty any reports void as its type, which has no converter.
  for (const brenlo_boost::any& value :
       {brenlo_boost::any(5L), brenlo_boost::any(std::wstring(L"w")), brenlo_boost::any()}) {
    SCOPED_TRACE(value.type().name());
    // The capture keeps the records of earlier rounds, so the new ones are located by counting
    // from here.
    const std::size_t before = capture->records().size();
    logInfoMessage("m", "", LogMessageProperties{{"a", 1}, {"bad", value}, {"b", 2}},
                   ErrorLocation());
    const auto records = capture->records();
    // The assertion is logged while the outer record is still being formatted, so it arrives
    // first. ASSERT ends the test before the indexing below could run past the end.
    ASSERT_EQ(records.size(), before + 2);
    EXPECT_EQ(records[before].level, WARNING);
    EXPECT_NE(records[before].text.find("WARNING ASSERTION FAILED: false; LOGGED FROM: "),
              std::string::npos)
        << records[before].text;
    EXPECT_NE(records[before].text.find("LogProperties.cpp:"), std::string::npos);
    EXPECT_EQ(afterStamp(records[before + 1].text), "[tool] INFO m [a: 1, b: 2]\n");
  }
}

}  // namespace
}  // namespace brenlo::core::log
