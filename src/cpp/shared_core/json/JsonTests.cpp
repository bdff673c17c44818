#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "shared_core/json/Json.hpp"
#include "shared_core/json/JsonSchemaRefs.hpp"
#include "shared_core/json/JsonTestSupport.hpp"

namespace brenlo::core::json {
namespace {

using testing::kSanitized;

using namespace std::string_literals;

Value parsed(const std::string& text) {
  Value value;
  Error error = value.parse(text);
  EXPECT_FALSE(error) << text << ": " << error.getMessage();
  return value;
}

Object parsedObject(const std::string& text) {
  Object object;
  Error error = object.parse(text);
  EXPECT_FALSE(error) << text << ": " << error.getMessage();
  return object;
}

// Parsing is lenient (comments, trailing commas, trailing text) and reports the reader's code
// with the byte offset.
TEST(JsonParse, Table) {
  struct Case {
    const char* name;
    std::string input;
    int code;             // 0: parses
    std::string written;  // the compact text on success, the offset on failure
  };
  const Case cases[] = {
      {"trailing comma in object", R"({"a":1,})", 0, R"({"a":1})"},
      {"trailing comma in array", "[1,2,]", 0, "[1,2]"},
      {"text after the value is ignored", "{} x", 0, "{}"},
      {"comments around a value", "/* block */ 5 // line", 0, "5"},
      {"empty text", "", 1, "0"},
      {"only blanks", "   ", 1, "3"},
      {"member without colon", R"({"a" 1})", 5, "6"},
      {"NaN", "NaN", 3, "1"},
      {"number too big", "1e400", 13, "1"},
      // Past the largest double by less than the exponent test catches: once an infinity that
      // write() printed as null.
      {"number just past the largest double", "[1.7976931348623159e308]", 13, "2"},
      {"negative number past the largest double", "-18e307", 13, "1"},
      {"largest double", "1.7976931348623157e308", 0, "1.7976931348623157e308"},
      {"below the smallest double: zero of its sign", "[1e-400,-1e-400]", 0, "[0.0,-0.0]"},
      // Finite numbers the reader's own range check once refused as too big.
      {"zero with an exponent past 308", "[0e309,-0e400,0.0e99999]", 0, "[0.0,-0.0,0.0]"},
      {"zero with an exponent past int's range", "0E+99999999999", 0, "0.0"},
      {"400 integer digits brought down by the exponent", "[1" + std::string(400, '0') + "e-300]",
       0, "[1e100]"},
      {"309 integer digits below the largest double", "1797" + std::string(305, '0'), 0,
       "1.797e308"},
      {"fraction digits and an exponent past 308", "0.000001e310", 0, "1e304"},
      {"a replaced number keeps the offsets after it", "[0e309 1]", 7, "8"},
      {"zero with a large exponent in UTF-16LE", "[\0000\000e\0004\0000\0000\000]\000"s, 0,
       "[0.0]"},
      {"number text in a string stays text", R"(["0e309"])", 0, R"(["0e309"])"},
      {"number text in comments is skipped", "/* 0e309 */ // 1e999\n[1] // 0e309", 0, "[1]"},
      {"exponent past int's range", "[1e+99999999999]", 13, "2"},
      {"309 integer digits past the largest double", "[1798" + std::string(305, '0') + "]", 13,
       "2"},
      {"400 integer digits with too small an exponent", "1" + std::string(400, '0') + "e-91", 13,
       "1"},
      {"raw control character in a string", "\"a\x01z\"", 12, "3"},
      {"string cut short", "\"ab", 11, "3"},
      {"invalid escape", R"("\q")", 10, "2"},
      {"slash that starts no comment", "/x 1", 17, "2"},
      {"unterminated comment", "/* 1", 17, "4"},
      {"missing comma in array", "[1 2]", 7, "4"},
      {"UTF-16LE with byte-order mark", "\xFF\xFE[\0001\000]\000"s, 0, "[1]"},
      {"UTF-16LE without byte-order mark", "[\0001\000]\000"s, 0, "[1]"},
      {"UTF-16BE string", "\000\"\000\xC3\000\""s, 0, "\"\xC3\x83\""},
      {"control character in UTF-16LE", "\"\000\x01\000\"\000"s, 12, "4"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[true]", 0, "[true]"},
      // Surrogate escapes: a pair is one character; a lone surrogate is no character at all.
      // The offset is the reader's for its own surrogate errors: just past the backslash.
      {"surrogate pair", R"(["\ud83d\ude00"])", 0, "[\"\xF0\x9F\x98\x80\"]"},
      {"lone low surrogate", R"(["\udc00"])", 9, "3"},
      {"lone high surrogate", R"(["\ud800"])", 9, "3"},
      {"high surrogate before text", R"(["\ud800x"])", 9, "3"},
      {"two high surrogates", R"(["\ud800\ud800"])", 9, "3"},
      {"low surrogate before high", R"(["\udfff\ud800"])", 9, "3"},
      {"lone low surrogate in a later string", R"(["ok","b\udc00"])", 9, "9"},
      {"lone low surrogate in a name", R"({"\udc00":1})", 9, "3"},
      {"escaped backslash before u", R"(["\\udc00"])", 0, R"(["\\udc00"])"},
      {"lone low surrogate in UTF-16LE", "\"\000\\\000u\000d\000c\0000\0000\000\"\000"s, 9, "4"},
      {"surrogate code unit in UTF-32LE", "\"\0\0\0\x00\xDC\0\0\"\0\0\0"s, 12, "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value value = 42;
    Error error = value.parse(c.input);
    if (c.code == 0) {
      ASSERT_FALSE(error) << error.getMessage();
      EXPECT_EQ(value.write(), c.written);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), "json-parse");
    EXPECT_EQ(error.getCode(), c.code);
    EXPECT_EQ(error.getMessage(), "An error occurred while parsing json. Offset: " + c.written);
    EXPECT_EQ(value.write(), "42") << "a failed parse must leave the value unchanged";
  }
}

std::uint64_t bitsOf(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// What write() prints reads back as the same double; the reader's faster conversion was 1-2 units
// in the last place off for about one double in eight, so a document drifted on every save.
TEST(JsonParse, WrittenDoublesReadBackUnchanged) {
  std::vector<double> doubles = {1.0000000000000002,
                                 0.30000000000000004,
                                 10928588.983213553,
                                 -1.4074705188261364e+113,
                                 5.7804021771411506e-220,
                                 4.1124768973349897e-302,
                                 0.1,
                                 -0.0,
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::denorm_min(),
                                 -std::numeric_limits<double>::denorm_min(),
                                 9007199254740993.0,
                                 18446744073709551616.0};
  std::mt19937_64 random(62);
  while (doubles.size() < 100000) {
    const std::uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value)) doubles.push_back(value);
  }
  int changed = 0;
  for (const double value : doubles) {
    Array array;
    array.push_back(value);
    const std::string text = array.write();
    Value back;
    const Error error = back.parse(text);
    if (error || bitsOf(back.getArray().getValueAt(0).getDouble()) != bitsOf(value)) {
      if (++changed <= 5) ADD_FAILURE() << text << " read back as " << back.write();
    }
  }
  EXPECT_EQ(changed, 0) << "of " << doubles.size();
}

// Any number text reads as the nearest double (strtod rounds correctly), long ones included.
TEST(JsonParse, NumbersReadAsTheNearestDouble) {
  const char* const texts[] = {
      "1.0000000000000003",
      "0.30000000000000007",
      "46352955633613.4738508677624849102e-225",
      "2657100331289738500115977684155999.39e-246",
      "727730499236740396367772675802502341.129e-57",
      "0.1000000000000000055511151231257827021181583404541015625",
      "2.4703282292062328e-324",
      "2.4703282292062327e-324",
      "1.7976931348623158e308",
      "-123456789012345678901234567890",
      "9007199254740993.0",
      "1E5",
      "5e-1",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Value value = parsed(text);
    EXPECT_EQ(value.getType(), Type::REAL);
    EXPECT_EQ(bitsOf(value.getDouble()), bitsOf(std::strtod(text, nullptr)))
        << value.getDouble() << " " << std::strtod(text, nullptr);
  }
}

// A number text of the JSON grammar, with integer parts, fractions and exponents of every size
// the reader's own range check treated differently: up to 420 digits, leading zeros in fractions
// and exponents, exponents beyond int's range.
std::string randomNumberText(std::mt19937_64& random) {
  auto below = [&random](std::uint64_t bound) { return random() % bound; };
  auto digits = [&](std::size_t count, bool zerosOnly) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
      text += zerosOnly ? '0' : static_cast<char>('0' + below(10));
    return text;
  };
  auto length = [&] {
    const std::uint64_t kind = below(10);
    return kind < 4 ? 1 + below(3) : kind < 7 ? 4 + below(22) : 280 + below(141);
  };
  std::string text = below(2) == 0 ? "-" : "";
  const bool zeroMantissa = below(8) == 0;
  if (zeroMantissa || below(4) == 0) {
    text += '0';
  } else {
    text += static_cast<char>('1' + below(9));
    text += digits(length() - 1, false);
  }
  if (below(3) != 0) text += "." + digits(length(), zeroMantissa);
  if (below(4) != 0) {
    text += below(2) == 0 ? "e" : "E";
    const std::uint64_t sign = below(3);
    text += sign == 0 ? "" : sign == 1 ? "+" : "-";
    const std::uint64_t kind = below(5);
    text += kind < 3   ? std::to_string(below(400))
            : kind < 4 ? "0" + std::to_string(280 + below(60))
                       : std::to_string(1 + below(999)) + digits(below(12), false);
  }
  return text;
}

// Every number text reads as the double strtod gives, and is refused as too big (13) exactly when
// strtod overflows: the reader's own range check once refused 513 of 30,000 such texts.
TEST(JsonParse, NumbersAgreeWithStrtod) {
  std::mt19937_64 random(71);
  std::vector<std::string> texts = {"1.7976931348623157e308",
                                    "1.7976931348623159e308",
                                    "-1.7976931348623158e308",
                                    "17976931348623157" + std::string(292, '0'),
                                    "4.9e-324",
                                    "2.4703282292062328e-324",
                                    "2.4703282292062327e-324",
                                    "-0.0e-99999999999",
                                    "0.0000000000000000000000000000000001e340",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "-9223372036854775808",
                                    "-9223372036854775809"};
  while (texts.size() < 30000) texts.push_back(randomNumberText(random));
  int wrong = 0;
  for (const std::string& text : texts) {
    const double expected = std::strtod(text.c_str(), nullptr);
    const bool integerText = text.find_first_of(".eE") == std::string::npos;
    Value value;
    const Error error = value.parse(text);
    std::string problem;
    if (std::isinf(expected)) {
      if (!error || error.getCode() != 13) problem = "not refused as too big";
    } else if (error) {
      problem = "refused with " + std::to_string(error.getCode());
    } else if (integerText && text.size() <= 18 ? value.getDouble() != expected  // "-0" is 0
                                                : bitsOf(value.getDouble()) != bitsOf(expected)) {
      problem = "read as " + value.write();
    } else if (integerText ? text.size() <= 18 && value.isDouble() : !value.isDouble()) {
      problem = "stored as the wrong kind";
    }
    if (!problem.empty() && ++wrong <= 5) ADD_FAILURE() << text << ": " << problem;
  }
  EXPECT_EQ(wrong, 0) << "of " << texts.size();
}

// Nesting deeper than 1000 levels stops the reader instead of exhausting the stack.
TEST(JsonParse, NestingDepthIsBounded) {
  Value value;
  const std::string deepest = std::string(1000, '[') + std::string(1000, ']');
  ASSERT_FALSE(value.parse(deepest));
  EXPECT_EQ(value.write(), deepest);
  const std::string tooDeep = "{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  Error error = value.parse(tooDeep);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), 16);
  EXPECT_EQ(error.getMessage(), "An error occurred while parsing json. Offset: 1006");
  EXPECT_EQ(value.write(), deepest) << "a failed parse leaves the value unchanged";
  error = value.parse(std::string(1000000, '['));
  EXPECT_EQ(error.getCode(), 16);
}

TEST(JsonParse, IntoViewReplacesTheMemberInPlace) {
  Object object = parsedObject(R"({"a":1,"b":2})");
  ASSERT_FALSE(object["a"].parse("[true]"));
  EXPECT_EQ(object.write(), R"({"a":[true],"b":2})");
  ASSERT_FALSE(object["b"].parse(std::string("\"x\"")));
  EXPECT_EQ(object.write(), R"({"a":[true],"b":"x"})");
}

TEST(JsonParse, KindChecksKeepTheParsedContent) {
  Object object;
  Error error = object.parse("[1]");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getName(), "json-parse");
  EXPECT_EQ(error.getCode(), 17);
  EXPECT_EQ(error.getMessage(), "Unspecific syntax error.");
  EXPECT_EQ(error.getProperty("keyword"), "type");
  EXPECT_EQ(error.getProperty("document"), "#");
  EXPECT_EQ(object.write(), "[1]");
  EXPECT_EQ(object.getSize(), 0u);

  Array array;
  error = array.parse(std::string("{}"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), 17);
  EXPECT_EQ(error.getProperty("keyword"), "type");
  EXPECT_TRUE(array.isObject());

  EXPECT_FALSE(array.parse("[1,2]"));
  EXPECT_EQ(array.getSize(), 2u);
  EXPECT_FALSE(array.parse("\xFF\xFE[\0001\000]\000"s)) << "UTF-16 text reaches the reader whole";
  EXPECT_EQ(array.write(), "[1]");
  EXPECT_FALSE(object.parse(R"({"k":"v"})"));
  EXPECT_EQ(object.getSize(), 1u);
}

TEST(JsonParse, ParseAndValidate) {
  Value value;
  EXPECT_EQ(value.parseAndValidate("{", R"({"type":"object"})").getCode(), 4);
  Error error = value.parseAndValidate("5", R"({"type":"string"})");
  EXPECT_EQ(error.getCode(), 17);
  EXPECT_EQ(value.getInt(), 5);
  EXPECT_FALSE(value.parseAndValidate(R"("x")", R"({"type":"string"})"));
}

TEST(JsonParse, Categories) {
  EXPECT_EQ(std::string(jsonParseCategory().name()), "json-parse");
  EXPECT_EQ(jsonParseCategory().message(4), "Missing a name for object member.");
  EXPECT_EQ(jsonParseCategory().message(8), "Incorrect hex digit after \\u escape in string.");
  EXPECT_EQ(jsonParseCategory().message(18), "Unknown error.");
  EXPECT_EQ(std::string(jsonPointerParseCategory().name()), "json-pointer-parse");
  EXPECT_EQ(jsonPointerParseCategory().message(3), "Pointer parse failure - see error code");
  EXPECT_EQ(&make_error_code(ParseErrorCode::NUMBER_TOO_BIG).category(), &jsonParseCategory());
  EXPECT_EQ(make_error_code(PointerParseErrorCode::INVALID_ESCAPE).value(), 2);
}

TEST(JsonWrite, Forms) {
  Object ordered;
  ordered["b"] = 1;
  ordered["a"] = 2.5;
  EXPECT_EQ(ordered.write(), R"({"b":1,"a":2.5})");

  struct Case {
    const char* name;
    Value value;
    std::string written;
  };
  const Case cases[] = {
      {"slash and UTF-8 stay as they are", Value("/\xC3\xA9"), "\"/\xC3\xA9\""},
      {"quote, backslash and control characters", Value("\"\\\b\t\n\f\r\x01\x1f"),
       R"("\"\\\b\t\n\f\r\u0001\u001F")"},
      {"double 1", Value(1.0), "1.0"},
      {"negative zero", Value(-0.0), "-0.0"},
      {"large double", Value(1e30), "1e30"},
      {"shortest round trip", Value(0.1), "0.1"},
      {"int64 minimum", Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 maximum", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"false", Value(false), "false"},
      {"null", Value(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.write(), c.written);
  }
}

// A NaN or an infinity is written as null instead of cutting the text short.
TEST(JsonWrite, NonFiniteNumbersAreNull) {
  Array array;
  array.push_back(1);
  array.push_back(std::nan(""));
  array.push_back(2);
  EXPECT_EQ(array.write(), "[1,null,2]");
  Object object;
  object["inf"] = std::numeric_limits<double>::infinity();
  object["after"] = true;
  EXPECT_EQ(object.write(), R"({"inf":null,"after":true})");
  EXPECT_EQ(object.writeFormatted(), "{\n    \"inf\": null,\n    \"after\": true\n}");
}

TEST(JsonWrite, Formatted) {
  Value value = parsed(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
  EXPECT_EQ(value.writeFormatted(),
            "{\n"
            "    \"a\": [\n"
            "        1,\n"
            "        {\n"
            "            \"b\": null\n"
            "        }\n"
            "    ],\n"
            "    \"c\": {},\n"
            "    \"d\": []\n"
            "}");
  std::ostringstream compact;
  std::ostringstream formatted;
  Value(2.0).write(compact);
  Value(2.0).writeFormatted(formatted);
  EXPECT_EQ(compact.str(), "2.0");
  EXPECT_EQ(formatted.str(), "2.0");
}

TEST(JsonPointer, SetValueAtPointerPath) {
  struct Case {
    const char* name;
    std::string start;
    std::string path;
    Value value;
    std::string result;
  };
  const Case cases[] = {
      {"creates arrays and objects", "null", "/a/2/b", Value(7), R"({"a":[null,null,{"b":7}]})"},
      {"index past the end of an empty array", R"({"a":[]})", "/a/1", Value(7),
       R"({"a":[null,7]})"},
      {"index two past the end", R"({"a":[1,2]})", "/a/4", Value(7), R"({"a":[1,2,null,null,7]})"},
      {"index into a new array", "{}", "/new/1", Value(7), R"({"new":[null,7]})"},
      {"index into a scalar that becomes an array", R"({"n":5})", "/n/1", Value(7),
       R"({"n":[null,7]})"},
      {"index below an appended element", R"({"a":[]})", "/a/-/2", Value(7),
       R"({"a":[[null,null,7]]})"},
      {"name turns an array into an object", R"({"a":[1]})", "/a/k", Value(7), R"({"a":{"k":7}})"},
      {"minus appends", R"({"x":[0]})", "/x/-", Value(1), R"({"x":[0,1]})"},
      {"minus on an object is a member name", R"({"x":{}})", "/x/-", Value(1), R"({"x":{"-":1}})"},
      {"the size appends", R"({"x":[0]})", "/x/1", Value(1), R"({"x":[0,1]})"},
      {"index of an element replaces it", R"({"x":[0,1]})", "/x/0", Value(5), R"({"x":[5,1]})"},
      {"empty path replaces the value", R"({"x":1})", "", Value("s"), R"("s")"},
      {"escapes ~0 and ~1", "{}", "/a~1b/c~0d", Value(true), R"({"a/b":{"c~d":true}})"},
      {"URI fragment form", "{}", "#/a%20b/0", Value(1), R"({"a b":[1]})"},
      {"name turns a number into an object", R"({"n":5})", "/n/k", Value(1), R"({"n":{"k":1}})"},
      {"existing member is replaced in place", R"({"a":1,"b":2})", "/a", Value("x"),
       R"({"a":"x","b":2})"},
      {"index on an object is a member name", R"({"o":{}})", "/o/0", Value(1), R"({"o":{"0":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value value = parsed(c.start);
    Error error = value.setValueAtPointerPath(c.path, c.value);
    ASSERT_FALSE(error) << error.getMessage();
    EXPECT_EQ(value.write(), c.result);
  }
}

TEST(JsonPointer, InvalidPathsChangeNothing) {
  struct Case {
    const char* name;
    std::string path;
    int code;
    std::string offset;
  };
  const Case cases[] = {
      {"no leading slash", "a", 1, "0"},
      {"bad tilde escape", "/a~2", 2, "3"},
      {"bad percent encoding", "#/a%zz", 3, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value value = parsed(R"({"a":1})");
    Error error = value.setValueAtPointerPath(c.path, 5);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), "json-pointer-parse");
    EXPECT_EQ(error.getCode(), c.code);
    EXPECT_EQ(error.getMessage(), "Pointer parse failure - see error code");
    EXPECT_EQ(error.getProperty("offset"), c.offset);
    EXPECT_EQ(value.write(), R"({"a":1})");
  }
}

TEST(JsonPointer, ValueFromInsideTheTargetIsCopiedFirst) {
  Object object = parsedObject(R"({"a":{"b":[1,2]}})");
  ASSERT_FALSE(object.setValueAtPointerPath("/a/b/5", object["a"]));
  EXPECT_EQ(object.write(), R"({"a":{"b":[1,2,null,null,null,{"b":[1,2]}]}})");
  ASSERT_FALSE(object.setValueAtPointerPath("/a", object));
  EXPECT_EQ(object.write(), R"({"a":{"a":{"b":[1,2,null,null,null,{"b":[1,2]}]}}})");
}

std::string repeatedTokens(const std::string& token, int count) {
  std::string path;
  for (int i = 0; i < count; ++i) path += "/" + token;
  return path;
}

// An index far past the end once asked the create rule for that many null elements and the
// process died (SIGSEGV); a path of a million tokens built a document that writing, copying and
// freeing recursed through until the stack ran out. One call adds at most 2^20 elements.
TEST(JsonPointer, RefusedPathsChangeNothing) {
  const std::string deepArray = std::string(1000, '[') + std::string(1000, ']');
  struct Case {
    const char* name;
    std::string start;
    std::string path;
    Value value;
    int code;
    std::string property;  // "token" for code 1, "depth" for code 2
  };
  const Case cases[] = {
      {"index far past the end", R"({"a":[1,2]})", "/a/99999999999999", Value(7), 1,
       "99999999999999"},
      {"index of 2^32-1", R"({"a":[1,2]})", "/a/4294967295", Value(7), 1, "4294967295"},
      {"one element more than 2^20", R"({"a":[]})", "/a/1048576", Value(7), 1, "1048576"},
      {"2^20 past a longer array", R"({"a":[1,2]})", "/a/1048578", Value(7), 1, "1048578"},
      {"2^20 and one over two arrays", "null", "/0/1048575", Value(7), 1, "1048575"},
      {"deeper than parsing allows", "{}", repeatedTokens("a", 1001), Value(7), 2, "1001"},
      {"a million tokens", "{}", repeatedTokens("a", 1000000), Value(7), 2, "1000000"},
      {"an array at the deepest level", "{}", repeatedTokens("a", 1000), Value(Array()), 2, "1000"},
      {"a deep value below a member", "{}", "/a", parsed(deepArray), 2, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value value = parsed(c.start);
    const Error error = value.setValueAtPointerPath(c.path, c.value);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), "json-pointer");
    EXPECT_EQ(error.getCode(), c.code);
    if (c.code == 1) {
      EXPECT_EQ(error.getMessage(), "The path would add more than 1048576 elements to arrays");
    }
    EXPECT_EQ(error.getProperty(c.code == 1 ? "token" : "depth"), c.property);
    EXPECT_EQ(value.write(), c.start);
  }
}

TEST(JsonPointer, PathMayAddUpTo2To20Elements) {
  Value value = parsed(R"({"a":[1,2]})");
  ASSERT_FALSE(value.setValueAtPointerPath("/a/1048577", 7));
  const Array array = value.getObject()["a"].getArray();
  ASSERT_EQ(array.getSize(), 1048578u);
  EXPECT_EQ(array[1].getInt(), 2);
  EXPECT_TRUE(array[2].isNull());
  EXPECT_TRUE(array[1048576].isNull());
  EXPECT_EQ(array[1048577].getInt(), 7);
}

TEST(JsonPointer, DeepestDocumentParsingAcceptsCanBeBuilt) {
  for (const auto& [path, value] : {std::pair{repeatedTokens("a", 1000), Value(7)},
                                    std::pair{repeatedTokens("0", 999), Value(Array())},
                                    std::pair{std::string(), parsed("[[[1]]]")}}) {
    Value document;
    ASSERT_FALSE(document.setValueAtPointerPath(path, value));
    const std::string text = document.write();
    Value back;
    ASSERT_FALSE(back.parse(text));
    EXPECT_EQ(back, document);
  }
}

TEST(JsonSchema, Validate) {
  struct Case {
    const char* name;
    std::string document;
    std::string schema;
    std::string schemaPath;  // empty: valid
    std::string keyword;
    std::string documentPath;
  };
  const Case cases[] = {
      {"root of the wrong type", "5", R"({"type":"string"})", "#", "type", "#"},
      {"member of the wrong type", R"({"port":"x"})",
       R"({"type":"object","properties":{"port":{"type":"integer"}}})", "#/properties/port", "type",
       "#/port"},
      {"missing required member", R"({"a":1})", R"({"type":"object","required":["b"]})", "#",
       "required", "#"},
      {"minimum", R"({"n":[1,0]})", R"({"properties":{"n":{"items":{"minimum":1}}}})",
       "#/properties/n/items", "minimum", "#/n/1"},
      {"valid", R"({"port":8080})", R"({"type":"object","properties":{"port":{"type":"integer"}}})",
       "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error = parsed(c.document).validate(c.schema);
    if (c.schemaPath.empty()) {
      EXPECT_FALSE(error) << error.getMessage();
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), "json-parse");
    EXPECT_EQ(error.getCode(), 17);
    EXPECT_EQ(error.getMessage(), "Unspecific syntax error.");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"schema", c.schemaPath}, {"keyword", c.keyword}, {"document", c.documentPath}};
    EXPECT_EQ(error.getProperties(), expected);
  }
}

// Schema texts are strict JSON, unlike the documents.
TEST(JsonSchema, SchemaTextMustBeStrictJson) {
  struct Case {
    const char* name;
    std::string schema;
    int code;
    std::string offset;
  };
  const Case cases[] = {
      {"trailing comma", R"({"type":"string",})", 4, "17"},
      {"comment", R"(/* c */ {})", 3, "0"},
      {"text after the value", "{} x", 2, "3"},
      {"a number beyond the largest double", R"({"maximum":1.8e308})", 13, "11"},
      {"a number of 1e400", R"({"maximum":1e400})", 13, "11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value value = 5;
    Error error = value.validate(c.schema);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), "json-parse");
    EXPECT_EQ(error.getCode(), c.code);
    EXPECT_EQ(error.getMessage(), jsonParseCategory().message(c.code));
    EXPECT_EQ(error.getProperty("offset"), c.offset);
    std::vector<std::string> violations;
    EXPECT_EQ(value.coerce(c.schema, violations).getCode(), c.code);
  }
}

TEST(JsonSchema, CoerceRemovesFailingValues) {
  Value value = parsed(R"({"a":1,"b":"x"})");
  std::vector<std::string> violations = {"earlier"};
  Error error =
      value.coerce(R"({"type":"object","properties":{"a":{"type":"string"}}})", violations);
  EXPECT_FALSE(error) << error.getMessage();
  EXPECT_EQ(violations, (std::vector<std::string>{"earlier", "/a"}));
  EXPECT_EQ(value.write(), R"({"b":"x"})");

  Value servers = parsed(R"({"servers":[{"port":"x","h":1},{"port":2},{"port":-1}],"a~b":5})");
  violations.clear();
  error = servers.coerce(R"({"properties":{
      "servers":{"items":{"properties":{"port":{"type":"integer","minimum":0}}}},
      "a~b":{"type":"string"}}})",
                         violations);
  EXPECT_FALSE(error) << error.getMessage();
  EXPECT_EQ(violations, (std::vector<std::string>{"/servers/0/port", "/servers/2/port", "/a~0b"}));
  EXPECT_EQ(servers.write(), R"({"servers":[{"h":1},{"port":2},{}]})");
}

TEST(JsonSchema, CoerceFailsWhereRemovalCannotHelp) {
  Value value = 5;
  std::vector<std::string> violations;
  Error error = value.coerce(R"({"type":"string"})", violations);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), 17);
  const std::vector<std::pair<std::string, std::string>> expected = {{"keyword", "type"},
                                                                     {"document", "#"}};
  EXPECT_EQ(error.getProperties(), expected);
  EXPECT_TRUE(violations.empty());
  EXPECT_EQ(value.getInt(), 5);

  // The member c is removed first; then the object o lacks it and goes too.
  Value nested = parsed(R"({"o":{"c":1},"p":true})");
  error = nested.coerce(
      R"({"properties":{"o":{"required":["c"],"properties":{"c":{"type":"string"}}}}})",
      violations);
  EXPECT_FALSE(error) << error.getMessage();
  EXPECT_EQ(violations, (std::vector<std::string>{"/o/c", "/o"}));
  EXPECT_EQ(nested.write(), R"({"p":true})");

  // At the top the same removal leaves the node itself failing, which removal cannot mend:
  // the second pass fails at "#" (recorded as ""), the third fails there again.
  Value object = parsed(R"({"c":1,"d":2})");
  violations.clear();
  error = object.coerce(R"({"required":["c"],"properties":{"c":{"type":"string"}}})", violations);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), 17);
  EXPECT_EQ(error.getProperty("keyword"), "required");
  EXPECT_EQ(error.getProperty("document"), "#");
  EXPECT_EQ(violations, (std::vector<std::string>{"/c", ""}));
  EXPECT_EQ(object.write(), R"({"d":2})");
}

// A chain of references that comes back to a schema for the same value once recursed until the
// stack ran out (SIGSEGV), while the schema document was built or while it validated; so did a
// reference to a value that is not a schema. Both are refused before anything is validated or
// removed, naming the schema that holds the reference.
TEST(JsonSchema, LoopingReferencesAreRefused) {
  struct Case {
    const char* name;
    std::string schema;
    std::string reference;
  };
  const Case cases[] = {
      {"the root refers to itself", R"({"$ref":"#"})", "#"},
      {"allOf back to the root", R"({"allOf":[{"$ref":"#"}]})", "#/allOf/0"},
      {"anyOf, oneOf and not back to the root", R"({"anyOf":[{"oneOf":[{"not":{"$ref":"#"}}]}]})",
       "#/anyOf/0/oneOf/0/not"},
      {"schema dependency back to the root", R"({"dependencies":{"a":{"$ref":"#"}}})",
       "#/dependencies/a"},
      {"definition to itself",
       R"({"$ref":"#/definitions/x","definitions":{"x":{"$ref":"#/definitions/x"}}})",
       "#/definitions/x"},
      {"two definitions to each other",
       R"({"$ref":"#/definitions/x","definitions":{"x":{"$ref":"#/definitions/y"},
           "y":{"$ref":"#/definitions/x"}}})",
       "#/definitions/y"},
      {"a reference to a string", R"({"$ref":"#/type","type":"string"})", "#"},
      {"a reference to a number under allOf", R"({"allOf":[{"$ref":"#/x"}],"x":5})", "#/allOf/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::pair<std::string, std::string>> expected = {{"schema", c.reference},
                                                                       {"keyword", "$ref"}};
    Value value = parsed(R"({"a":1,"b":[2]})");
    Error error = value.validate(c.schema);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), "json-parse");
    EXPECT_EQ(error.getCode(), 17);
    EXPECT_EQ(error.getProperties(), expected);
    std::vector<std::string> violations = {"earlier"};
    error = value.coerce(c.schema, violations);
    EXPECT_EQ(error.getCode(), 17);
    EXPECT_EQ(error.getProperties(), expected);
    EXPECT_EQ(violations, std::vector<std::string>{"earlier"});
    EXPECT_EQ(value.write(), R"({"a":1,"b":[2]})");
    EXPECT_EQ(value.parseAndValidate("[]", c.schema).getProperties(), expected);
  }
}

// A reference the schema document cannot resolve left the place of a subschema empty, and the
// validator read through it (SIGSEGV): a reference to nothing, or a token that reads as an index
// into an object's member that holds no reference (the document finds the member "0" by name
// only). Such a reference is refused wherever a validator meets it; one to an element of an array,
// or to an escaped name, still resolves.
TEST(JsonSchema, UnresolvedReferencesAreRefused) {
  struct Case {
    const char* name;
    std::string schema;
    std::string refused;  // the schema named, or "" when the reference resolves to a string schema
  };
  const Case cases[] = {
      {"nothing under allOf", R"({"allOf":[{"$ref":"#/nothing"}]})", "#/allOf/0"},
      {"nothing under not", R"({"not":{"$ref":"#/definitions/none"},"definitions":{}})", "#/not"},
      {"nothing under items", R"({"items":{"$ref":"#/x"}})", "#/items"},
      {"nothing from the root", R"({"$ref":"#/x"})", "#"},
      {"an index token into an object", R"({"allOf":[{"$ref":"#/x/0"}],"x":{"0":{}}})",
       "#/allOf/0"},
      {"a member named 0 of the root", R"({"not":{"$ref":"#/0"},"0":{"type":"string"}})", "#/not"},
      {"past the end of an array", R"({"allOf":[{"$ref":"#/x/1"}],"x":[{}]})", "#/allOf/0"},
      {"an element of an array", R"({"allOf":[{"$ref":"#/x/0"}],"x":[{"type":"string"}]})", ""},
      {"an escaped name", R"({"allOf":[{"$ref":"#/a~1b%20c"}],"a/b c":{"type":"string"}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value value = parsed("[5]");
    const Error error = value.validate(c.schema);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getCode(), 17);
    if (c.refused.empty()) {
      EXPECT_EQ(error.getProperty("keyword"), "allOf");
      EXPECT_EQ(error.getProperty("document"), "#");
      continue;
    }
    const std::vector<std::pair<std::string, std::string>> expected = {{"schema", c.refused},
                                                                       {"keyword", "$ref"}};
    EXPECT_EQ(error.getProperties(), expected);
    std::vector<std::string> violations;
    EXPECT_EQ(value.coerce(c.schema, violations).getProperties(), expected);
    EXPECT_TRUE(violations.empty());
    EXPECT_EQ(value.write(), "[5]");
  }
}

// "valid" when there is no error, else its code and each property.
std::string described(const Error& error) {
  if (!error) return "valid";
  std::string text = std::to_string(error.getCode());
  for (const auto& [name, property] : error.getProperties()) text += " " + name + "=" + property;
  return text;
}

// The answer of validate() for `value` against `schema`: "valid", or the code and each property.
std::string verdict(const std::string& value, const std::string& schema) {
  return described(parsed(value).validate(schema));
}

// A reference whose fragment holds a character the pointer parser wants percent-encoded ("$",
// ":", "+", ...) was not followed at all: the schema that held it accepted every value, so
// [1, "not a number"] passed as an array of numbers. Such references are followed now, as are
// the empty reference (the whole schema); references that still lead nowhere a validator can go
// (another document, a name instead of a pointer, a bad escape, no string) are refused.
TEST(JsonSchema, ReferencesWithUnencodedFragmentsAreFollowed) {
  const auto numberAt = [](const std::string& name, const std::string& fragment) {
    return R"({"definitions":{")" + name + R"(":{"type":"number"}},"properties":{"x":{"$ref":"#/definitions/)" +
           fragment + R"("}}})";
  };
  struct Case {
    const char* name;
    std::string schema;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"$ in a name", R"({"$defs":{"n":{"type":"number"}},"type":"array","items":{"$ref":"#/$defs/n"}})",
       R"([1,"not a number"])", "17 schema=#/%24defs/n keyword=type document=#/1"},
      {"$ in a name, valid", R"({"$defs":{"n":{"type":"number"}},"items":{"$ref":"#/$defs/n"}})",
       "[1,2]", "valid"},
      {"colon", numberAt("a:b", "a:b"), R"({"x":"s"})",
       "17 schema=#/definitions/a%3Ab keyword=type document=#/x"},
      {"colon, valid", numberAt("a:b", "a:b"), R"({"x":1})", "valid"},
      {"plus, equals, at, comma and bang", numberAt("+=@,!", "+=@,!"), R"({"x":"s"})",
       "17 schema=#/definitions/%2B%3D%40%2C%21 keyword=type document=#/x"},
      {"a space and a percent sign that starts no escape", numberAt("a b%", "a b%"),
       R"({"x":"s"})", "17 schema=#/definitions/a%20b%25 keyword=type document=#/x"},
      {"an escape beside a character to encode", numberAt("a b:c", "a%20b:c"), R"({"x":"s"})",
       "17 schema=#/definitions/a%20b%3Ac keyword=type document=#/x"},
      {"UTF-8", numberAt("\xC3\xA9", "\xC3\xA9"), R"({"x":"s"})",
       "17 schema=#/definitions/%C3%A9 keyword=type document=#/x"},
      {"the empty reference is the whole schema",
       R"({"type":"object","properties":{"next":{"$ref":""}}})", R"({"next":{"next":5}})",
       "17 schema=# keyword=type document=#/next/next"},
      {"another document", R"({"properties":{"x":{"$ref":"other.json#/definitions/n"}}})",
       R"({"x":1})", "17 schema=#/properties/x keyword=$ref"},
      {"a name instead of a pointer", R"({"items":{"$ref":"#n"},"n":{"type":"number"}})", "[1]",
       "17 schema=#/items keyword=$ref"},
      {"a bad escape", R"({"items":{"$ref":"#/a~2"},"a~2":{}})", "[1]",
       "17 schema=#/items keyword=$ref"},
      {"no string", R"({"items":{"$ref":1}})", "[1]", "17 schema=#/items keyword=$ref"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(c.value, c.schema), c.expected);
  }
  Value value = parsed(R"({"x":"s","y":1})");
  std::vector<std::string> violations;
  EXPECT_FALSE(value.coerce(numberAt("a:b", "a:b"), violations));
  EXPECT_EQ(violations, std::vector<std::string>{"/x"});
}

// A fragment is percent-decoded before it is read as a JSON pointer, so the escape of a "/" in a
// name may be written with its "~", its digit or both percent-encoded, and an encoded "/" separates
// names as a "/" does. The pointer parser reads each escape as a character of a name, so "a~%31b"
// and "a%7E%31b" were refused as bad escapes, and "a%2Fb" named the member "a/b".
TEST(JsonSchema, ReferencesArePercentDecodedBeforeTheyAreRead) {
  const auto itemsAt = [](const std::string& reference) {
    return R"({"definitions":{"a/b":{"type":"string"},"a":{"b":{"type":"boolean"}},
        "%41":{"type":"null"}},"type":"array","items":{"$ref":")" +
           reference + R"("}})";
  };
  struct Case {
    const char* name;
    std::string reference;
    std::string expected;  // for [1]
  };
  const std::string slashName = "17 schema=#/definitions/a~1b keyword=type document=#/0";
  const Case cases[] = {
      {"the escape's digit encoded", "#/definitions/a~%31b", slashName},
      {"the escape encoded", "#/definitions/a%7E%31b", slashName},
      {"every byte encoded", "#/definitions/%61%7E%31%62", slashName},
      {"the tilde encoded", "#/definitions/a%7E1b", slashName},
      {"the escape as it is", "#/definitions/a~1b", slashName},
      {"an encoded slash", "#/definitions/a%2Fb",
       "17 schema=#/definitions/a/b keyword=type document=#/0"},
      {"an encoded percent sign", "#/definitions/%2541",
       "17 schema=#/definitions/%2541 keyword=type document=#/0"},
      {"an encoded tilde before a digit that escapes nothing", "#/definitions/a%7E2b",
       "17 schema=#/items keyword=$ref"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string schema = itemsAt(c.reference);
    EXPECT_EQ(verdict("[1]", schema), c.expected);
    Value reparsed;
    EXPECT_EQ(described(reparsed.parseAndValidate("[1]", schema)), c.expected);
    const bool refused = c.expected.find("document=") == std::string::npos;
    Value value = parsed("[1]");
    std::vector<std::string> violations;
    const Error error = value.coerce(schema, violations);
    EXPECT_EQ(described(error), refused ? c.expected : "valid");
    EXPECT_EQ(violations, refused ? std::vector<std::string>{} : std::vector<std::string>{"/0"});
  }
}

// A reference to the URI the root's "id" gives, with or without a fragment, names this same schema
// text (draft 4 resolves references against it) and is followed as a local one; it was refused as
// a reference to another document. A reference to another document is still refused, and the
// message names that document. The "id" of a subschema gives no URI a reference follows.
TEST(JsonSchema, ReferencesToTheRootsOwnIdAreLocal) {
  const std::string tree =
      R"({"id":"http://example.com/tree.json#","type":"object",
          "properties":{"child":{"$ref":"http://example.com/tree.json#"}}})";
  const std::string definitions =
      R"({"id":"http://example.com/tree.json",
          "definitions":{"n":{"type":"integer"},"a b":{"type":"string"}},
          "properties":{"a":{"$ref":"http://example.com/tree.json#/definitions/n"},
                        "b":{"$ref":"http://example.com/tree.json#/definitions/a b"},
                        "whole":{"$ref":"http://example.com/tree.json"}}})";
  struct Case {
    const char* name;
    std::string schema;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"the root's URI with an empty fragment", tree, R"({"child":{"child":{}}})", "valid"},
      {"the root's URI with an empty fragment, invalid", tree, R"({"child":{"child":5}})",
       "17 schema=# keyword=type document=#/child/child"},
      {"a pointer fragment", definitions, R"({"a":1,"b":"s"})", "valid"},
      {"a pointer fragment, invalid", definitions, R"({"a":"x"})",
       "17 schema=#/definitions/n keyword=type document=#/a"},
      {"a fragment to encode", definitions, R"({"b":1})",
       "17 schema=#/definitions/a%20b keyword=type document=#/b"},
      {"no fragment", definitions, R"({"whole":{"a":"x"}})",
       "17 schema=#/definitions/n keyword=type document=#/whole/a"},
      {"a loop through the root's URI", R"({"id":"tree.json","$ref":"tree.json#"})", "1",
       "17 schema=# keyword=$ref"},
      {"another document", R"({"id":"http://example.com/tree.json","properties":
          {"a":{"$ref":"http://example.com/other.json#/definitions/n"}}})",
       R"({"a":1})", "17 schema=#/properties/a keyword=$ref"},
      {"a URI without an id", R"({"definitions":{"n":{"type":"integer"}},"properties":
          {"a":{"$ref":"http://example.com/tree.json#/definitions/n"}}})",
       R"({"a":1})", "17 schema=#/properties/a keyword=$ref"},
      {"the id of a subschema", R"({"definitions":{"n":{"id":"http://example.com/n.json",
          "type":"integer"}},"properties":{"a":{"$ref":"http://example.com/n.json"}}})",
       R"({"a":1})", "17 schema=#/properties/a keyword=$ref"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(c.value, c.schema), c.expected);
  }
  Value value = parsed(R"({"a":"x","b":"s"})");
  std::vector<std::string> violations;
  EXPECT_FALSE(value.coerce(definitions, violations));
  EXPECT_EQ(violations, std::vector<std::string>{"/a"});
}

// The refusal of a reference to another document names that document, with what would not print
// percent-encoded.
TEST(JsonSchema, TheRefusalOfAnotherDocumentNamesIt) {
  const auto naming = [](const std::string& document) {
    return R"(The schema's "$ref" names another document, ")" + document +
           R"(", and only references within the schema are followed)";
  };
  struct Case {
    const char* name;
    std::string reference;
    std::string document;
  };
  const std::string longName(300, 'a');
  const Case cases[] = {
      {"a URI", "http://example.com/other.json#/definitions/n", "http://example.com/other.json"},
      {"no fragment", "other.json", "other.json"},
      {"a line break and a quotation mark", "a\nb\"c.json#", "a%0Ab%22c.json"},
      {"a long URI", longName + "#", longName.substr(0, 256) + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string schema = R"({"items":{"$ref":)" + Value(c.reference).write() + "}}";
    const Error error = parsed("[1]").validate(schema);
    EXPECT_EQ(described(error), "17 schema=#/items keyword=$ref");
    EXPECT_EQ(error.getMessage(), naming(c.document));
  }
}

// The examples of RFC 3986 (section 5.4) against its base, "http://a/b/c/d;p?q", and bases that
// are relative, empty or without a path, as a root's "id" may be.
TEST(JsonSchema, UriReferencesResolveAsRfc3986Says) {
  struct Case {
    std::string base;
    std::string reference;
    std::string resolved;
  };
  const std::string rfc = "http://a/b/c/d;p?q";
  const Case cases[] = {
      {rfc, "g:h", "g:h"},
      {rfc, "g", "http://a/b/c/g"},
      {rfc, "./g", "http://a/b/c/g"},
      {rfc, "g/", "http://a/b/c/g/"},
      {rfc, "/g", "http://a/g"},
      {rfc, "//g", "http://g"},
      {rfc, "?y", "http://a/b/c/d;p?y"},
      {rfc, "g?y", "http://a/b/c/g?y"},
      {rfc, "#s", "http://a/b/c/d;p?q#s"},
      {rfc, "g#s", "http://a/b/c/g#s"},
      {rfc, "g?y#s", "http://a/b/c/g?y#s"},
      {rfc, ";x", "http://a/b/c/;x"},
      {rfc, "g;x", "http://a/b/c/g;x"},
      {rfc, "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {rfc, "", "http://a/b/c/d;p?q"},
      {rfc, ".", "http://a/b/c/"},
      {rfc, "./", "http://a/b/c/"},
      {rfc, "..", "http://a/b/"},
      {rfc, "../", "http://a/b/"},
      {rfc, "../g", "http://a/b/g"},
      {rfc, "../..", "http://a/"},
      {rfc, "../../", "http://a/"},
      {rfc, "../../g", "http://a/g"},
      {rfc, "../../../g", "http://a/g"},
      {rfc, "../../../../g", "http://a/g"},
      {rfc, "/./g", "http://a/g"},
      {rfc, "/../g", "http://a/g"},
      {rfc, "g.", "http://a/b/c/g."},
      {rfc, ".g", "http://a/b/c/.g"},
      {rfc, "g..", "http://a/b/c/g.."},
      {rfc, "..g", "http://a/b/c/..g"},
      {rfc, "./../g", "http://a/b/g"},
      {rfc, "./g/.", "http://a/b/c/g/"},
      {rfc, "g/./h", "http://a/b/c/g/h"},
      {rfc, "g/../h", "http://a/b/c/h"},
      {rfc, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {rfc, "g;x=1/../y", "http://a/b/c/y"},
      {rfc, "g?y/./x", "http://a/b/c/g?y/./x"},
      {rfc, "g?y/../x", "http://a/b/c/g?y/../x"},
      {rfc, "g#s/./x", "http://a/b/c/g#s/./x"},
      {rfc, "g#s/../x", "http://a/b/c/g#s/../x"},
      {rfc, "http:g", "http:g"},
      {"http://a", "g", "http://a/g"},
      {"schemas/tree.json", "./tree.json#", "schemas/tree.json#"},
      {"schemas/tree.json", "../other.json", "other.json"},
      {"", "a/./b/../tree.json#x", "a/tree.json#x"},
      {"", "http://a/b/../c/./d", "http://a/c/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " and " + c.reference);
    EXPECT_EQ(detail::resolveUriReference(c.base, c.reference), c.resolved);
  }
}

// A reference written relative to the root's "id" ("tree.json#/definitions/n" under
// "http://example.com/schemas/tree.json") was compared with the "id" as it stood, and refused as
// another document. A reference is resolved against the "id" as URI references are, and followed
// as local where it resolves to the schema text itself; where it resolves elsewhere, or the root
// has no "id" to resolve it against, it is refused, and the message names the resolved document.
TEST(JsonSchema, ReferencesResolveAgainstTheRootsId) {
  const std::string treeId = "http://example.com/schemas/tree.json";
  const auto schemaWith = [](const std::string& id, const std::string& reference) {
    const std::string idMember = id.empty() ? "" : R"("id":)" + Value(id).write() + ",";
    return "{" + idMember + R"("definitions":{"n":{"type":"integer"}},"properties":{"a":{"$ref":)" +
           Value(reference).write() + "}}}";
  };
  const std::string followed = "17 schema=#/definitions/n keyword=type document=#/a";
  const std::string refused = "17 schema=#/properties/a keyword=$ref";
  struct Case {
    std::string id;
    std::string reference;
    std::string expected;
    std::string document;  // the document a refusal names
  };
  const Case cases[] = {
      {treeId, "tree.json#/definitions/n", followed, ""},
      {treeId, "./tree.json#/definitions/n", followed, ""},
      {treeId, "/schemas/tree.json#/definitions/n", followed, ""},
      {treeId, "//example.com/schemas/tree.json#/definitions/n", followed, ""},
      {treeId, "../schemas/tree.json#/definitions/n", followed, ""},
      {treeId, "v1/../tree.json#/definitions/n", followed, ""},
      {treeId, "http://example.com/schemas/./tree.json#/definitions/n", followed, ""},
      {treeId + "#", "tree.json#/definitions/%6E", followed, ""},
      {"http://example.com/schemas/v1/../tree.json", "tree.json#/definitions/n", followed, ""},
      {"schemas/tree.json", "./tree.json#/definitions/n", followed, ""},
      {treeId, "other.json#/definitions/n", refused, "http://example.com/schemas/other.json"},
      {treeId, "../tree.json#/definitions/n", refused, "http://example.com/tree.json"},
      {treeId, "/tree.json#/definitions/n", refused, "http://example.com/tree.json"},
      {treeId, "//example.org/schemas/tree.json#", refused, "http://example.org/schemas/tree.json"},
      {treeId, "https://example.com/schemas/tree.json#", refused,
       "https://example.com/schemas/tree.json"},
      {treeId, "tree.json?v=2#/definitions/n", refused, "http://example.com/schemas/tree.json?v=2"},
      {treeId, "tree.json/#/definitions/n", refused, "http://example.com/schemas/tree.json/"},
      {"schemas/tree.json", "/schemas/tree.json#/definitions/n", refused, "/schemas/tree.json"},
      {"", "tree.json#/definitions/n", refused, "tree.json"},
      {"#", "./tree.json#/definitions/n", refused, "./tree.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " and " + c.reference);
    const Error error = parsed(R"({"a":"x"})").validate(schemaWith(c.id, c.reference));
    EXPECT_EQ(described(error), c.expected);
    if (!c.document.empty()) {
      EXPECT_EQ(error.getMessage(), R"(The schema's "$ref" names another document, ")" +
                                        c.document +
                                        R"(", and only references within the schema are followed)");
    }
  }
}

// A reference without a fragment, or with an empty one, that resolves to the root's "id" names
// the whole schema text, so a tree nests under it.
TEST(JsonSchema, RelativeReferencesToTheRootsIdNameTheWholeText) {
  for (const std::string reference : {"tree.json#", "tree.json", "./tree.json", "#", ""}) {
    SCOPED_TRACE(reference);
    const std::string schema =
        R"({"id":"http://example.com/schemas/tree.json#","type":"object",
            "properties":{"child":{"$ref":)" +
        Value(reference).write() + "}}}";
    EXPECT_EQ(verdict(R"({"child":{"child":{}}})", schema), "valid");
    EXPECT_EQ(verdict(R"({"child":{"child":5}})", schema),
              "17 schema=# keyword=type document=#/child/child");
  }
}

// A schema text that is not an object was taken for a schema without keywords, which accepts
// every value: a schema read from settings that is null or [] where it is missing let everything
// through. Such a text is refused, as a subschema that is not an object is.
TEST(JsonSchema, SchemaTextThatIsNotAnObjectIsRefused) {
  const std::string document = R"({"any":"thing"})";
  for (const std::string schema : {"5", "[]", R"("x")", "null", "true", "false", "[{}]"}) {
    SCOPED_TRACE(schema);
    const Error error = parsed(document).validate(schema);
    EXPECT_EQ(described(error), "17 schema=#");
    EXPECT_EQ(error.getMessage(),
              "The schema is not a JSON object, as JSON Schema draft 4 requires");
    Value reparsed;
    EXPECT_EQ(described(reparsed.parseAndValidate(document, schema)), "17 schema=#");
    Value value = parsed(document);
    std::vector<std::string> violations;
    EXPECT_EQ(described(value.coerce(schema, violations)), "17 schema=#");
    EXPECT_TRUE(violations.empty());
    EXPECT_EQ(value.write(), document);
  }
  EXPECT_EQ(verdict(document, "{}"), "valid");
}

// The reference check once took every object of the text for a schema, so a "$ref" member in
// data that no validator follows (examples, a default, an enum value, an unused definition, an
// unknown keyword) made the whole schema refused. Only references the schema document itself
// follows while it is built still count there: one to a value that is not a schema, or a loop
// of references, would crash it. A token of digits names an object member where the document
// follows it with Pointer::Get, through a schema that holds a reference of its own.
TEST(JsonSchema, ReferencesNoValidatorFollowsAreLeftAlone) {
  struct Case {
    const char* name;
    std::string schema;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"in examples",
       R"({"properties":{"s":{"type":"object","examples":[{"$ref":"#/components/Pet"}]}}})",
       R"({"s":{"$ref":"#/components/Pet"}})", "valid"},
      {"in a default", R"({"properties":{"l":{"type":"object","default":{"$ref":"#/no"}}}})",
       R"({"l":{}})", "valid"},
      {"in an enum value", R"({"enum":[{"$ref":"#/x"},"plain"]})", R"("plain")", "valid"},
      {"an enum value keeps its text", R"({"enum":[{"$ref":"#/a b"}]})", R"({"$ref":"#/a b"})",
       "valid"},
      {"an enum value keeps its text, failing", R"({"enum":[{"$ref":"#/a b"}]})",
       R"({"$ref":"#/a%20b"})", "17 schema=# keyword=enum document=#"},
      {"in an unknown keyword", R"({"x-note":{"$ref":"#/no"},"type":"number"})", "5", "valid"},
      {"in an unused definition", R"({"definitions":{"u":{"$ref":"#/no"}},"type":"number"})", "5",
       "valid"},
      {"in an unused definition, failing",
       R"({"definitions":{"u":{"$ref":"#/no"}},"type":"number"})", R"("x")",
       "17 schema=# keyword=type document=#"},
      {"a loop no value reaches", R"({"definitions":{"x":{"allOf":[{"$ref":"#/definitions/x"}]}}})",
       "5", "valid"},
      {"a member named 0 that refers on",
       R"({"definitions":{"0":{"$ref":"#/definitions/a"},"a":{"type":"number"}},
           "properties":{"x":{"$ref":"#/definitions/0"}}})",
       R"({"x":"s"})", "17 schema=#/definitions/a keyword=type document=#/x"},
      {"a member named 0 that refers on, valid",
       R"({"definitions":{"0":{"$ref":"#/definitions/a"},"a":{"type":"number"}},
           "properties":{"x":{"$ref":"#/definitions/0"}}})",
       R"({"x":1})", "valid"},
      {"a definition reached by a reference is checked",
       R"({"definitions":{"a":{"items":{"$ref":"#/no"}}},"properties":{"x":{"$ref":"#/definitions/a"}}})",
       "{}", "17 schema=#/definitions/a/items keyword=$ref"},
      {"a reference to a string in a default", R"({"default":{"$ref":"#/type"},"type":"number"})",
       "5", "17 schema=#/default keyword=$ref"},
      {"a loop of references in an enum value", R"({"enum":[{"$ref":"#/enum/0"}]})", "5",
       "17 schema=#/enum/0 keyword=$ref"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(c.value, c.schema), c.expected);
  }
}

// Coercion refuses such a schema before removing anything, though a pass would have removed a.
TEST(JsonSchema, CoerceLeavesTheValueWhenReferencesLoop) {
  Value value = parsed(R"({"a":1,"b":"x"})");
  std::vector<std::string> violations;
  const Error error = value.coerce(
      R"({"properties":{"a":{"type":"string"}},"allOf":[{"$ref":"#/definitions/d"}],
          "definitions":{"d":{"anyOf":[{"$ref":"#"}]}}})",
      violations);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getProperty("schema"), "#/definitions/d/anyOf/0");
  EXPECT_TRUE(violations.empty());
  EXPECT_EQ(value.write(), R"({"a":1,"b":"x"})");
}

// A subschema keyword holding something other than a schema left the subschema's place empty or
// unset, and the validator read through it (SIGSEGV: "items": [5], "allOf": [5], "not": 5, a
// pattern's schema 5), or dropped the keyword so every value passed ("properties": {"a": 5},
// "additionalProperties": 5, "items": 5). A "patternProperties" that is not an object, or a
// "dependencies" array of other than names, crashed the build of the schema document wherever it
// stood. Such schemas are refused before anything is validated or removed, naming the schema and
// the keyword; the shapes draft 4 allows still validate, and keywords no validator applies (an
// enum value, a default, an unknown keyword, an unused definition) are not checked.
TEST(JsonSchema, MalformedSubschemasAreRefused) {
  struct Case {
    const char* name;
    std::string schema;
    std::string value;
    std::string expected;  // "valid", a refusal (no "document"), or a failing value
  };
  const Case cases[] = {
      {"a number among items", R"({"items":[5]})", "[1,2]", "17 schema=# keyword=items"},
      {"a number as items", R"({"items":5})", "[1]", "17 schema=# keyword=items"},
      {"items as an array of schemas", R"({"items":[{"type":"number"},{"type":"string"}]})",
       R"([1,"a"])", "valid"},
      {"items as an array of schemas, failing",
       R"({"items":[{"type":"number"},{"type":"string"}]})", "[1,2]",
       "17 schema=#/items/1 keyword=type document=#/1"},
      {"items as an empty array", R"({"items":[]})", "[1,2]", "valid"},
      {"a number as additionalItems", R"({"additionalItems":5,"items":[{}]})", "[1,2]",
       "17 schema=# keyword=additionalItems"},
      {"a schema as additionalItems", R"({"additionalItems":{"type":"string"},"items":[{}]})",
       R"([1,"a"])", "valid"},
      {"a number under allOf", R"({"allOf":[5]})", "1", "17 schema=# keyword=allOf"},
      {"an empty allOf", R"({"allOf":[]})", "1", "17 schema=# keyword=allOf"},
      {"a number as allOf", R"({"allOf":5})", "1", "17 schema=# keyword=allOf"},
      {"a number beside a schema under anyOf", R"({"anyOf":[5,{"type":"string"}]})", R"("x")",
       "17 schema=# keyword=anyOf"},
      {"a boolean under oneOf", R"({"oneOf":[true]})", "1", "17 schema=# keyword=oneOf"},
      {"a number as not", R"({"not":5})", "1", "17 schema=# keyword=not"},
      {"schemas under allOf and not", R"({"allOf":[{"type":"number"}],"not":{"type":"string"}})",
       "1", "valid"},
      {"a number as a pattern's schema", R"({"patternProperties":{"x":5}})", R"({"a":1,"x":2})",
       "17 schema=# keyword=patternProperties"},
      {"a number as patternProperties", R"({"patternProperties":5})", R"({"a":1})",
       "17 schema=# keyword=patternProperties"},
      {"a number as a property's schema", R"({"properties":{"a":5}})", R"({"a":1})",
       "17 schema=# keyword=properties"},
      {"a number as additionalProperties", R"({"additionalProperties":5})", R"({"a":1})",
       "17 schema=# keyword=additionalProperties"},
      {"additionalProperties true", R"({"additionalProperties":true})", R"({"a":1})", "valid"},
      {"additionalProperties false", R"({"additionalProperties":false})", R"({"a":1})",
       "17 schema=# keyword=additionalProperties document=#/a"},
      {"a number as a dependency", R"({"dependencies":{"a":5}})", R"({"a":1})",
       "17 schema=# keyword=dependencies"},
      {"a number among dependency names", R"({"dependencies":{"a":[1]}})", R"({"a":1})",
       "17 schema=# keyword=dependencies"},
      {"dependency names", R"({"dependencies":{"a":["b"]}})", R"({"a":1,"b":2})", "valid"},
      {"dependency names, failing", R"({"dependencies":{"a":["b"]}})", R"({"a":1})",
       "17 schema=# keyword=dependencies document=#"},
      {"a dependency schema", R"({"dependencies":{"a":{"required":["b"]}}})", R"({"a":1,"b":2})",
       "valid"},
      {"deep under other subschemas",
       R"({"properties":{"a":{"not":{"anyOf":[{"items":{"additionalProperties":[]}}]}}}})",
       R"({"a":1})", "17 schema=#/properties/a/not/anyOf/0/items keyword=additionalProperties"},
      {"in a definition a reference reaches",
       R"({"properties":{"p":{"$ref":"#/definitions/d"}},"definitions":{"d":{"items":[5]}}})",
       R"({"p":[1]})", "17 schema=#/definitions/d keyword=items"},
      {"beside a reference, which stands for the schema",
       R"({"$ref":"#/definitions/d","items":5,"definitions":{"d":{}}})", "[1]", "valid"},
      {"in an unused definition", R"({"definitions":{"d":{"items":[5],"not":5}}})", "1", "valid"},
      {"in a default", R"({"default":{"items":5},"type":"number"})", "1", "valid"},
      {"in an unknown keyword", R"({"x-note":{"allOf":[]},"type":"number"})", "1", "valid"},
      {"in an enum value", R"({"enum":[{"items":[5]}]})", R"({"items":[5]})", "valid"},
      {"patternProperties the document cannot build, in an enum value",
       R"({"enum":[{"patternProperties":5}]})", R"({"patternProperties":5})",
       "17 schema=#/enum/0 keyword=patternProperties"},
      {"dependency names the document cannot build, in an unused definition",
       R"({"definitions":{"d":{"dependencies":{"a":[1]}}}})", "1",
       "17 schema=#/definitions/d keyword=dependencies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(c.value, c.schema), c.expected);
    Value reparsed;
    EXPECT_EQ(described(reparsed.parseAndValidate(c.value, c.schema)), c.expected);
    if (c.expected.find("document=") != std::string::npos) continue;
    Value value = parsed(c.value);
    std::vector<std::string> violations;
    EXPECT_EQ(described(value.coerce(c.schema, violations)), c.expected);
    EXPECT_TRUE(violations.empty());
    EXPECT_EQ(value, parsed(c.value));
  }
}

// A schema whose property a refers to definition d0, each d<i> below d<links> to the next, and
// d<links> is `last`: the reference of a starts a chain of links + 1 references.
std::string referenceChain(std::size_t links, const std::string& last) {
  std::string schema = R"({"properties":{"a":{"$ref":"#/definitions/d0"}},"definitions":{)";
  for (std::size_t i = 0; i < links; ++i) {
    schema += "\"d" + std::to_string(i) + R"(":{"$ref":"#/definitions/d)" + std::to_string(i + 1) +
              "\"},";
  }
  return schema + "\"d" + std::to_string(links) + "\":" + last + "}}";
}

// A chain of `links` references from the root, its schemas in groups of 100 (one object of them
// all makes every lookup of a reference long), ending at a number schema.
std::string groupedReferenceChain(std::size_t links) {
  const auto name = [](std::size_t i) {
    return "g" + std::to_string(i / 100) + "/d" + std::to_string(i);
  };
  std::string schema = R"({"$ref":"#/)" + name(0) + "\"";
  for (std::size_t i = 0; i <= links; ++i) {
    if (i % 100 == 0)
      schema += std::string(i == 0 ? "" : "}") + ",\"g" + std::to_string(i / 100) + "\":{";
    if (i % 100 != 0) schema += ",";
    schema += "\"d" + std::to_string(i) + "\":";
    schema += i < links ? R"({"$ref":"#/)" + name(i + 1) + "\"}" : R"({"type":"number"})";
  }
  return schema + "}}";
}

// The schema document follows a reference to a schema that holds a reference by recursion, one
// level per link: a chain of 45,000 that did not loop ran out of stack (SIGSEGV). A chain of more
// references than parsed text may nest (1000) is refused as a loop is, naming the first schema in
// the text whose chain is too long; one of 1000 is still followed to its end (once: the schema
// document takes time quadratic in the chain to build).
TEST(JsonSchema, LongReferenceChainsAreRefused) {
  Value value = parsed(R"({"a":"x","b":2})");
  const Error followed = value.validate(referenceChain(999, R"({"type":"number"})"));
  EXPECT_EQ(followed.getCode(), 17);
  EXPECT_EQ(followed.getProperty("keyword"), "type");  // the number schema at its end
  EXPECT_EQ(followed.getProperty("document"), "#/a");

  struct Case {
    const char* name;
    std::string schema;
    std::string refused;  // the schema named
  };
  const Case cases[] = {
      {"1001 references", referenceChain(1000, R"({"type":"number"})"), "#/properties/a"},
      {"45,000 references from the root", groupedReferenceChain(45000), "#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::pair<std::string, std::string>> expected = {{"schema", c.refused},
                                                                       {"keyword", "$ref"}};
    Error error = value.validate(c.schema);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), "json-parse");
    EXPECT_EQ(error.getCode(), 17);
    EXPECT_EQ(error.getProperties(), expected);
    std::vector<std::string> violations;
    error = value.coerce(c.schema, violations);
    EXPECT_EQ(error.getProperties(), expected);
    EXPECT_TRUE(violations.empty());
    EXPECT_EQ(value.write(), R"({"a":"x","b":2})");
    Value other;
    EXPECT_EQ(other.parseAndValidate(R"({"a":1})", c.schema).getProperties(), expected);
  }
}

std::string repeated(const std::string& text, std::size_t count) {
  std::string result;
  result.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) result += text;
  return result;
}

std::string nestedArrays(std::size_t levels, const std::string& innermost) {
  return std::string(levels, '[') + innermost + std::string(levels, ']');
}

// References that descend into a member or an element before they come back still work, down to
// the deepest value parse() accepts.
TEST(JsonSchema, RecursiveSchemasThatDescendWork) {
  const std::string tree =
      R"({"type":"object","required":["name"],"properties":{"name":{"type":"string"},
          "children":{"type":"array","items":{"$ref":"#"}}}})";
  EXPECT_FALSE(parsed(R"({"name":"r","children":[{"name":"a"},{"name":"b","children":[]}]})")
                   .validate(tree));
  Error error =
      parsed(R"({"name":"r","children":[{"name":"a","children":[{"name":5}]}]})").validate(tree);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getProperty("document"), "#/children/0/children/0/name");

  const std::string list = R"({"type":"array","items":{"$ref":"#"}})";
  EXPECT_FALSE(parsed(nestedArrays(1000, "")).validate(list));
  error = parsed(nestedArrays(999, "1")).validate(list);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getProperty("document"), "#" + repeated("/0", 999));

  // Here each level nests one more validator in the one before; the validator's time grows with
  // the cube of the depth (4 s at 1000 levels), so the test stays at 400.
  const std::string numberOrList =
      R"({"anyOf":[{"type":"integer"},{"type":"array","items":{"$ref":"#"}}]})";
  EXPECT_FALSE(parsed(nestedArrays(400, "1")).validate(numberOrList));
  error = parsed(nestedArrays(400, "\"x\"")).validate(numberOrList);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getProperty("keyword"), "anyOf");

  std::string negations = "{}";
  for (int i = 1; i < 1000; ++i) negations = R"({"not":)" + negations + "}";
  EXPECT_TRUE(Value(5).validate(negations)) << "999 negations of the schema that accepts all";
}

// Definitions d0 to d<levels>, each d<i> below d<levels> the allOf of two references to d<i+1>,
// d<levels> being `last`, with the root a reference to d0: 2^levels ways to d<levels>.
std::string doublingDefinitions(int levels, const std::string& last) {
  std::string schema = R"({"definitions":{)";
  for (int i = 0; i < levels; ++i) {
    const std::string next = R"({"$ref":"#/definitions/d)" + std::to_string(i + 1) + "\"}";
    schema += "\"d" + std::to_string(i) + R"(":{"allOf":[)" + next + "," + next + "]},";
  }
  return schema + "\"d" + std::to_string(levels) + "\":" + last + R"(},"$ref":"#/definitions/d0"})";
}

// The validator creates a child validator for each way a subschema reaches a value, so a schema
// that doubles the ways at each level took time exponential in its size (2.2 KB: 41 s) or in the
// depth of the value (a value 18 deep: 15 s), and answered as if nothing were wrong. The work of a
// validation is bounded, and a validation past it is stopped with code 16 (each case here within
// a few seconds); smaller ones still answer.
TEST(JsonSchema, ExponentialValidationIsStopped) {
  const std::string pairOfReferences =
      R"({"oneOf":[{"type":"array","items":{"anyOf":[{"$ref":"#"},{"$ref":"#"}]}},
          {"type":"number"}]})";
  struct Case {
    const char* name;
    std::string value;
    std::string schema;
    bool stopped;
    bool valid;  // when not stopped
  };
  const Case cases[] = {
      {"2^28 ways through allOf", "1", doublingDefinitions(28, R"({"type":"number"})"), true,
       false},
      {"2^18 ways down a value 18 deep", nestedArrays(18, "1"), pairOfReferences, true, false},
      {"2^10 ways through allOf", "1", doublingDefinitions(10, R"({"type":"number"})"), false,
       true},
      {"2^10 ways through allOf, failing", "\"x\"", doublingDefinitions(10, R"({"type":"number"})"),
       false, false},
      {"2^8 ways down a value 8 deep", nestedArrays(8, "1"), pairOfReferences, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value value = parsed(c.value);
    Error error = value.validate(c.schema);
    std::vector<std::string> violations;
    const Error coerced = value.coerce(c.schema, violations);
    const std::string coercedValue = value.write();
    Value other;
    const Error parsedAndValidated = other.parseAndValidate(c.value, c.schema);
    if (!c.stopped) {
      EXPECT_EQ(static_cast<bool>(error), !c.valid);
      EXPECT_EQ(static_cast<bool>(parsedAndValidated), !c.valid);
      if (!c.valid) {
        EXPECT_EQ(error.getProperty("keyword"), "allOf");
      }
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), "json-parse");
    EXPECT_EQ(error.getCode(), 16);
    EXPECT_NE(error.getMessage().find("the value needs more work to validate"), std::string::npos)
        << error.getMessage();
    EXPECT_EQ(coerced.getCode(), 16);
    EXPECT_TRUE(violations.empty());
    EXPECT_EQ(coercedValue, parsed(c.value).write());
    EXPECT_EQ(parsedAndValidated.getCode(), 16);
  }
}

// An expression that is a number, an operation or a call, told apart by "required" under oneOf:
// the validator follows the operation and the call branches into "args" at every level, so the
// work doubles with each level of nesting. The bound once refused a sum of 15 terms (315 bytes,
// 0.2 s unbounded) with a message that blamed the schema; a syntax tree written with sorted keys
// ("type" last, where its enum tells the branches apart) was refused at 8 levels. Values that
// take about a second or less validate, and their faults are still found.
TEST(JsonSchema, RecursiveExpressionsWithinTheBoundValidate) {
  const std::string expression =
      R"({"definitions":{"expr":{"oneOf":[{"type":"number"},{"$ref":"#/definitions/operation"},
          {"$ref":"#/definitions/call"}]},
          "operation":{"type":"object","required":["op","args"],"properties":{
            "op":{"enum":["+","-","*","/"]},
            "args":{"type":"array","minItems":2,"items":{"$ref":"#/definitions/expr"}}}},
          "call":{"type":"object","required":["fn","args"],"properties":{"fn":{"type":"string"},
            "args":{"type":"array","items":{"$ref":"#/definitions/expr"}}}}},
        "$ref":"#/definitions/expr"})";
  const auto sum = [](int terms, const std::string& first) {
    std::string value = first;
    for (int i = 2; i <= terms; ++i) value = R"({"op":"+","args":[)" + value + "," + std::to_string(i) + "]}";
    return value;
  };
  std::string branch;
  for (const char* name : {"BinaryExpression", "LogicalExpression", "AssignmentExpression"}) {
    branch += std::string(R"(,")") + name + R"(":{"type":"object","required":["type","left","right"],
        "properties":{"type":{"enum":[")" + name + R"("]},"left":{"$ref":"#/definitions/expr"},
        "right":{"$ref":"#/definitions/expr"}}})";
  }
  const std::string syntaxTree =
      R"({"definitions":{"expr":{"oneOf":[{"$ref":"#/definitions/Literal"},
          {"$ref":"#/definitions/BinaryExpression"},{"$ref":"#/definitions/LogicalExpression"},
          {"$ref":"#/definitions/AssignmentExpression"}]},
          "Literal":{"type":"object","required":["type","value"],"properties":{
            "type":{"enum":["Literal"]},"value":{"type":"number"}}})" +
      branch + R"(},"$ref":"#/definitions/expr"})";
  const auto tree = [](int levels, const std::string& first) {
    std::string value = first;
    for (int i = 0; i < levels; ++i) {
      value = R"({"left":)" + value + R"(,"right":{"type":"Literal","value":)" + std::to_string(i) +
              R"(},"type":"BinaryExpression"})";
    }
    return value;
  };
  struct Case {
    const char* name;
    std::string value;
    const std::string& schema;
    std::string expected;
  };
  const Case cases[] = {
      {"a sum of 15 terms", sum(15, "1"), expression, "valid"},
      {"a sum of 15 terms, the first a string", sum(15, R"("1")"), expression,
       "17 schema=#/definitions/expr keyword=oneOf document=#"},
      {"a syntax tree 8 deep, sorted keys", tree(8, R"({"type":"Literal","value":0})"), syntaxTree,
       "valid"},
      {"a syntax tree 8 deep, a leaf of no kind", tree(8, R"({"type":"Name","value":0})"),
       syntaxTree, "17 schema=#/definitions/expr keyword=oneOf document=#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(c.value, c.schema), c.expected);
  }
}

// A schema that reaches each level of a nested array along two ways, with `members` beside its
// keyword: a runaway validation of a value some 20 deep.
std::string runawayWith(const std::string& members) {
  return R"({"oneOf":[{"type":"array","items":{"anyOf":[{"$ref":"#"},{"$ref":"#"}]}},
      {"type":"number"}])" +
         members + "}";
}

// The bound grew with every node of the schema text, data no validator applies included: beside a
// "default" of 500,000 zeros, a runaway validation of a 45-byte value ran for a minute and held
// 3 GB of validator states before it was stopped. Only the schemas a validator can apply and their
// keywords count, so data beside them (here 250,000 nodes) leaves the bound, and the time to stop,
// as they were.
TEST(JsonSchema, DataBesideTheSchemasDoesNotRaiseTheBound) {
  // Data, in a default, examples, the values of an enum, an unknown keyword and definitions.
  const auto members = [](const std::string& data, int definitions) {
    std::string text = R"(,"default":)" + data + R"(,"examples":[)" + data + R"(],"enum":)" + data +
                       R"(,"x-data":)" + data + R"(,"definitions":{)";
    for (int i = 0; i < definitions; ++i) {
      text += (i == 0 ? "\"d" : ",\"d") + std::to_string(i) + R"(":{"type":"string"})";
    }
    return text + "}";
  };
  const std::string value = nestedArrays(kSanitized ? 18 : 22, "1");
  const Error little = parsed(value).validate(runawayWith(members("[0]", 1)));
  ASSERT_EQ(little.getCode(), 16);
  const std::clock_t start = std::clock();
  const std::string zeros = "[" + repeated("0,", 60000) + "0]";
  const Error much = parsed(value).validate(runawayWith(members(zeros, 5000)));
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_EQ(much.getCode(), 16);
  EXPECT_EQ(much.getMessage(), little.getMessage());
  EXPECT_LT(seconds, kSanitized ? 150.0 : 15.0);
}

// The address space this process has mapped, in bytes.
std::size_t mappedBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Validates 60 MB of distinct strings against "uniqueItems", which keeps an id of each, with the
// address space limited to 32 MB more than the process has mapped: 0 when the validation was
// stopped for want of memory, 1 when it answered otherwise, 2 when no limit could be set.
int validateBeyondTheMemoryLeft() {
  Value strings;
  {
    std::string text = "[";
    for (int i = 0; i < 60000; ++i) {
      text += (i == 0 ? "\"" : ",\"") + std::to_string(i) + std::string(1000, 'x') + "\"";
    }
    strings = parsed(text + "]");
  }
  struct rlimit addressSpace {};
  addressSpace.rlim_cur = addressSpace.rlim_max = mappedBytes() + (std::size_t{32} << 20);
  if (setrlimit(RLIMIT_AS, &addressSpace) != 0) return 2;
  const Error error = strings.validate(R"({"uniqueItems":true})");
  const bool stopped =
      error.getCode() == 16 && error.getMessage().find("not enough memory") != std::string::npos;
  return stopped ? 0 : 1;
}

// An allocation that failed while a value was validated ended the process (an uncaught
// std::bad_alloc); it stops the validation with code 16.
TEST(JsonSchema, MemoryThatRunsOutStopsTheValidation) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers map more than a limited address space allows";
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(std::exit(validateBeyondTheMemoryLeft()), ::testing::ExitedWithCode(0), "");
}

// The bound grows with the value: 100,000 objects, each checked against three subschemas, take
// more work than a small value is given, and still validate; coercion gets the whole bound for
// each pass.
TEST(JsonSchema, LargeValuesStayWithinTheBound) {
  std::string objects = "[";
  for (int i = 0; i < 100000; ++i) objects += std::string(i == 0 ? "" : ",") + R"({"a":1,"b":"x"})";
  objects += "]";
  const std::string schema =
      R"({"type":"array","items":{"allOf":[{"properties":{"a":{"type":"integer"}}},
          {"properties":{"b":{"type":"string"}}},{"required":["a","b"]}]}})";
  Value value = parsed(objects);
  EXPECT_FALSE(value.validate(schema));
  ASSERT_FALSE(value.setValueAtPointerPath("/7/a", "y"));
  ASSERT_FALSE(value.setValueAtPointerPath("/99998/b", 2));
  std::vector<std::string> violations;
  EXPECT_FALSE(value.coerce(schema, violations));
  // A failure under allOf is reported at the element, which goes; the later one has moved down.
  EXPECT_EQ(violations, (std::vector<std::string>{"/7", "/99997"}));
  EXPECT_EQ(value.getArray().getSize(), 99998u);
}

// A schema text nests no deeper than parse() accepts: the schema document is built recursively.
TEST(JsonSchema, SchemaNestingIsBounded) {
  Value value = 5;
  Error error = value.validate(R"({"default":)" + nestedArrays(999, "") + "}");
  EXPECT_FALSE(error) << error.getMessage();
  const std::string tooDeep = R"({"enum":)" + nestedArrays(1000, "") + "}";
  error = value.validate(tooDeep);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), 16);
  EXPECT_EQ(error.getProperty("offset"), "1008");
  std::vector<std::string> violations;
  EXPECT_EQ(value.coerce(nestedArrays(1000000, ""), violations).getCode(), 16);
}

TEST(JsonSchema, Defaults) {
  Object defaults;
  Error error = Object::getSchemaDefaults(R"({
      "type": "object",
      "properties": {
        "port": {"type": "integer", "default": 8080},
        "log": {"type": "object", "properties": {"level": {"type": "string", "default": "warn"}}},
        "x": {"type": "object"},
        "skipped": 5,
        "list": {"type": "array", "default": [1, 2]},
        "notObject": {"type": ["object"], "properties": {"y": {"default": 1}}},
      }, // comments and trailing commas are read leniently
    })",
                                          defaults);
  ASSERT_FALSE(error) << error.getMessage();
  EXPECT_EQ(defaults.write(), R"({"port":8080,"log":{"level":"warn"},"list":[1,2]})");

  Object untouched = parsedObject(R"({"keep":1})");
  error = Object::getSchemaDefaults("[1]", untouched);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getName(), "json-parse");
  EXPECT_EQ(error.getCode(), 3);
  EXPECT_EQ(error.getMessage(), "Invalid value.");
  EXPECT_TRUE(error.getProperties().empty());
  EXPECT_EQ(untouched.write(), R"({"keep":1})");

  error = Object::getSchemaDefaults("{", untouched);
  EXPECT_EQ(error.getCode(), 4);
  EXPECT_EQ(error.getMessage(), "An error occurred while parsing json. Offset: 1");

  EXPECT_FALSE(Object::getSchemaDefaults(R"({"properties":{"a":{"default":1}}})", untouched));
  EXPECT_EQ(untouched.write(), "{}") << "without \"type\": \"object\" there are no defaults";
}

TEST(JsonValue, NumberKinds) {
  struct Case {
    const char* name;
    Value value;
    Type type;
    bool isInt, isUInt, isInt64, isUInt64, isDouble, isFloat;
  };
  const Case cases[] = {
      {"5", Value(5), Type::INTEGER, true, true, true, true, false, false},
      {"-1", Value(-1), Type::INTEGER, true, false, true, false, false, false},
      {"3000000000", Value(3000000000u), Type::INTEGER, false, true, true, true, false, false},
      {"parsed 3000000000", parsed("3000000000"), Type::INTEGER, false, true, true, true, false,
       false},
      {"parsed -1", parsed("-1"), Type::INTEGER, true, false, true, false, false, false},
      {"2.0", Value(2.0), Type::REAL, false, false, false, false, true, true},
      {"float 1.5", Value(1.5f), Type::REAL, false, false, false, false, true, true},
      {"1e300", Value(1e300), Type::REAL, false, false, false, false, true, false},
      {"parsed 1e2", parsed("1e2"), Type::REAL, false, false, false, false, true, true},
      {"parsed 2^64", parsed("18446744073709551616"), Type::REAL, false, false, false, false, true,
       true},
      // The integer kinds at each boundary, as the reader itself chose them.
      {"parsed -0", parsed("-0"), Type::INTEGER, true, true, true, true, false, false},
      {"parsed 2^32-1", parsed("4294967295"), Type::INTEGER, false, true, true, true, false, false},
      {"parsed 2^32", parsed("4294967296"), Type::INTEGER, false, false, true, true, false, false},
      {"parsed -2^31", parsed("-2147483648"), Type::INTEGER, true, false, true, false, false,
       false},
      {"parsed -2^31-1", parsed("-2147483649"), Type::INTEGER, false, false, true, false, false,
       false},
      {"parsed 2^64-1", parsed("18446744073709551615"), Type::INTEGER, false, false, false, true,
       false, false},
      {"parsed -2^63", parsed("-9223372036854775808"), Type::INTEGER, false, false, true, false,
       false, false},
      {"parsed -2^63-1", parsed("-9223372036854775809"), Type::REAL, false, false, false, false,
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.getType(), c.type);
    EXPECT_EQ(c.value.isInt(), c.isInt);
    EXPECT_EQ(c.value.isUInt(), c.isUInt);
    EXPECT_EQ(c.value.isInt64(), c.isInt64);
    EXPECT_EQ(c.value.isUInt64(), c.isUInt64);
    EXPECT_EQ(c.value.isDouble(), c.isDouble);
    EXPECT_EQ(c.value.isFloat(), c.isFloat);
    EXPECT_EQ(c.value.isType<int>(), c.type == Type::INTEGER);
  }
  EXPECT_EQ(Value(3000000000u).getValue<int64_t>(), 3000000000);
  EXPECT_EQ(Value(7).getDouble(), 7.0);
  EXPECT_EQ(Value(1.5f).getFloat(), 1.5f);
  EXPECT_FALSE(Value().isType<int>());
}

TEST(JsonValue, Strings) {
  Value value = "a\0b"s;
  EXPECT_EQ(value.getString(), "a");
  value = parsed(R"("a\u0000b")");
  EXPECT_EQ(value.getString(), "a\0b"s);
  EXPECT_EQ(value.write(), R"("a\u0000b")");
  EXPECT_EQ(Value(5).getString(), "");
  EXPECT_TRUE(parsed("true").getBool());
  EXPECT_FALSE(parsed("1").getBool());
}

TEST(JsonValue, MemberAccessAndInsert) {
  Object object;
  EXPECT_TRUE(object["a"].isNull());
  EXPECT_EQ(object.getSize(), 1u);
  object["a"] = 1;
  object["a"] = "x";
  EXPECT_EQ(object.write(), R"({"a":"x"})");
  object.insert("a", 2);
  EXPECT_EQ(object.write(), R"({"a":2})");
  object.insert("b", Object());
  object.insert("c", Array());
  object.insert("d", "t");
  object.insert("e", std::string("s"));
  object.insert("f", static_cast<uint64_t>(1) << 63);
  EXPECT_EQ(object.write(), R"({"a":2,"b":{},"c":[],"d":"t","e":"s","f":9223372036854775808})");
  EXPECT_TRUE(object.hasMember("d"));
  EXPECT_FALSE(object.hasMember(std::string("z")));
  EXPECT_EQ(object.find("c").getIndex(), 2u);
  EXPECT_TRUE(object.find("z") == object.end());

  Object other;
  other.insert(*object.find("b"));
  other.insert(*object.find("a"));
  EXPECT_EQ(other.write(), R"({"b":{},"a":2})");
  other.insert(*other.find("a"));
  EXPECT_EQ(other.write(), R"({"b":{},"a":2})");
}

TEST(JsonValue, RepeatedNamesActOnTheFirst) {
  Object object = parsedObject(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(object.getSize(), 3u);
  EXPECT_EQ(object["a"].getInt(), 1);
  object["a"] = 9;
  EXPECT_TRUE(object.erase("a"));
  EXPECT_EQ(object.write(), R"({"b":2,"a":3})");
  EXPECT_FALSE(object.erase("z"));
}

TEST(JsonValue, MoveSwapsNodes) {
  Value a = 1;
  Value b(std::move(a));
  EXPECT_TRUE(a.isNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.getInt(), 1);
  Value c;
  c = std::move(b);
  EXPECT_EQ(c.getInt(), 1);
  EXPECT_TRUE(b.isNull());  // NOLINT(bugprone-use-after-move)

  // Views and shared handles are copied from, never emptied.
  Object source = parsedObject(R"({"m":[1],"n":2})");
  Object target;
  target["x"] = source["m"];
  target["y"] = (*source.find("n")).getValue();
  Value view = source["m"];
  Value out(std::move(view));
  Value holder = parsed("[3]");
  Value fromShared(holder.getArray());
  Array array;
  array = holder.getArray();
  EXPECT_EQ(target.write(), R"({"x":[1],"y":2})");
  EXPECT_EQ(out.write(), "[1]");
  EXPECT_EQ(source.write(), R"({"m":[1],"n":2})");
  EXPECT_EQ(fromShared.write(), "[3]");
  EXPECT_EQ(array.write(), "[3]");
  EXPECT_EQ(holder.write(), "[3]");
}

TEST(JsonValue, CopiesAreDeepSharedHandlesAreNot) {
  Object x = parsedObject(R"({"a":1})");
  Object y(x);
  y["a"] = 2;
  EXPECT_EQ(x["a"].getInt(), 1);
  Object z(std::move(y));
  EXPECT_EQ(y["a"].getInt(), 2) << "construction from an rvalue copies";  // NOLINT
  Value holder = parsed(R"({"a":1})");
  Object shared = holder.getObject();
  shared["b"] = true;
  EXPECT_EQ(holder.write(), R"({"a":1,"b":true})");
  Object copied = holder.getValue<Object>();
  copied["c"] = 1;
  EXPECT_EQ(holder.write(), R"({"a":1,"b":true})");
  Value list = parsed("[1]");
  list.getArray().push_back(2);
  EXPECT_EQ(list.write(), "[1,2]");
  Value cloned = list.clone();
  cloned.getArray().push_back(3);
  EXPECT_EQ(list.write(), "[1,2]");

  Object assigned;
  assigned = x;
  assigned["n"] = 1;
  EXPECT_EQ(x.write(), R"({"a":1})");
  Array arrayCopy = Array(parsed("[5]").getArray());
  Array moveTarget;
  moveTarget = std::move(arrayCopy);
  EXPECT_EQ(moveTarget.write(), "[5]");
  EXPECT_EQ(arrayCopy.write(), "[]");  // NOLINT(bugprone-use-after-move)
}

TEST(JsonValue, AssigningAnAncestorIntoADescendantIsSound) {
  Object object = parsedObject(R"({"a":{"b":[1]}})");
  Object inner(object["a"]);
  inner["b"] = object;
  EXPECT_EQ(object.write(), R"({"a":{"b":{"a":{"b":[1]}}}})");
  object = Object(object["a"]);
  EXPECT_EQ(object.write(), R"({"b":{"a":{"b":[1]}}})");
  Array array = Array(parsed("[[1],2]").getArray());
  array.push_back(array);
  array.push_back(array[0]);
  EXPECT_EQ(array.write(), "[[1],2,[[1],2],[1]]");
}

TEST(JsonValue, ViewsKeepTheirDocumentAlive) {
  // The returned view is the member's view itself (no copy is made on return).
  Value view = [] {
    Object owner = parsedObject(R"({"a":{"b":"text"}})");
    return owner["a"];
  }();
  EXPECT_EQ(view.write(), R"({"b":"text"})");
  Object::Member member;
  {
    Object owner = parsedObject(R"({"name":[true]})");
    member = *owner.begin();
  }
  EXPECT_EQ(member.getName(), "name");
  EXPECT_EQ(member.getValue().write(), "[true]");
}

TEST(JsonValue, Iterators) {
  Array array = Array(parsed("[1,2,3]").getArray());
  std::vector<int> seen;
  for (const Value& value : array) seen.push_back(value.getInt());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  seen.clear();
  for (auto it = array.rbegin(); it != array.rend(); ++it) seen.push_back((*it).getInt());
  EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));

  Array::Iterator end = array.end();
  EXPECT_TRUE((*end).isNull());
  ++end;
  EXPECT_TRUE(end == array.end());
  Array::Iterator begin = array.begin();
  --begin;
  EXPECT_TRUE(begin == array.begin());

  Array::Iterator next = array.erase(array.begin());
  EXPECT_EQ(next.getIndex(), 0u);
  EXPECT_EQ((*next).getInt(), 2);
  EXPECT_EQ(array.write(), "[2,3]");

  Array longer = Array(parsed("[0,1,2,3,4]").getArray());
  Array::Iterator first = longer.begin();
  ++first;
  Array::Iterator last = first;
  last++;
  last++;
  EXPECT_EQ(longer.erase(first, last).getIndex(), 1u);
  EXPECT_EQ(longer.write(), "[0,3,4]");
  Array empty;
  EXPECT_EQ(empty.erase(empty.begin(), empty.end()).getIndex(), 0u);
  EXPECT_TRUE(empty.getFront().isNull());

  Object object = parsedObject(R"({"a":1,"b":2,"c":3})");
  std::string names;
  for (auto it = object.rbegin(); it != object.rend(); ++it) names += (*it).getName();
  EXPECT_EQ(names, "cba");
  EXPECT_TRUE((*object.end()).isEmpty());
  Object::Iterator afterErase = object.erase(object.find("b"));
  EXPECT_EQ((*afterErase).getName(), "c");
  EXPECT_EQ(object.write(), R"({"a":1,"c":3})");
  (*object.begin()).getValue() = "changed";
  EXPECT_EQ(object.write(), R"({"a":"changed","c":3})");
  object.clear();
  EXPECT_TRUE(object.isEmpty());
  EXPECT_EQ(object.write(), "{}");
}

TEST(JsonValue, ArrayAccess) {
  Array array;
  array.push_back(1);
  array.push_back("two");
  array.push_back(parsedObject(R"({"k":3})"));
  array.push_back(Array());
  array.push_back(2.5f);
  array.push_back(false);
  EXPECT_EQ(array.write(), R"([1,"two",{"k":3},[],2.5,false])");
  array[0] = 10;
  array.getValueAt(1) = "2";
  array.getBack() = true;
  EXPECT_EQ(array.getFront().getInt(), 10);
  EXPECT_EQ(array.write(), R"([10,"2",{"k":3},[],2.5,true])");
  EXPECT_TRUE(array[99].isNull());
  EXPECT_EQ(array.getSize(), 6u);
  array.clear();
  EXPECT_TRUE(array.isEmpty());
  EXPECT_EQ(toArray(std::vector<Value>{Value(1), Value("a")}).write(), R"([1,"a"])");
  EXPECT_EQ(toArray(std::set<int>{3, 1}).write(), "[1,3]");
}

TEST(JsonValue, Merge) {
  const Object base = parsedObject(R"({"a":1,"b":{"x":1,"y":2}})");
  const Object overlay = parsedObject(R"({"b":{"y":3,"z":4},"c":5})");
  EXPECT_EQ(Object::merge(base, overlay).write(), R"({"a":1,"b":{"x":1,"y":3,"z":4},"c":5})");
  EXPECT_EQ(base.write(), R"({"a":1,"b":{"x":1,"y":2}})");
  EXPECT_EQ(overlay.write(), R"({"b":{"y":3,"z":4},"c":5})");
  EXPECT_EQ(Object::merge(parsedObject(R"({"a":{"x":1}})"), parsedObject(R"({"a":[1]})")).write(),
            R"({"a":[1]})");
}

TEST(JsonValue, Equality) {
  struct Case {
    const char* name;
    std::string left;
    std::string right;
    bool equal;
  };
  const Case cases[] = {
      {"member order does not count", R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"element order counts", "[1,2]", "[2,1]", false},
      {"integer equals double", "1", "1.0", true},
      {"different numbers", "1", "2", false},
      {"true is not false", "true", "false", false},
      {"string and number", R"("1")", "1", false},
      {"strings with NUL", R"("a\u0000b")", R"("a\u0000c")", false},
      {"nested", R"({"a":[{"b":null}]})", R"({"a":[{"b":null}]})", true},
      {"missing member", R"({"a":1})", R"({"b":1})", false},
      {"member count", R"({"a":1})", R"({"a":1,"b":1})", false},
      {"large integers", "9007199254740993", "9007199254740992", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(c.left) == parsed(c.right), c.equal);
    EXPECT_EQ(parsed(c.left) != parsed(c.right), !c.equal);
  }
  Object object = parsedObject(R"({"a":[1]})");
  EXPECT_TRUE(object["a"] == object["a"]);
  EXPECT_TRUE(object == object);
  EXPECT_TRUE(Value(5) == 5);
}

// Documents nested through views one level at a time: parse() and pointer paths stop at 1000
// levels, but operator[] and assignment do not.

// `levels` objects, each the member "a" of the one before; the innermost holds `leaf` as "leaf".
Object nestedObjects(std::size_t levels, const Value& leaf) {
  Object root;
  auto object = std::make_unique<Object>(static_cast<const Value&>(root));
  for (std::size_t level = 1; level < levels; ++level) {
    Value member = (*object)["a"];
    member = Object();
    object = std::make_unique<Object>(member);
  }
  object->insert("leaf", leaf);
  return root;
}

// Objects and arrays by turns, 2 * `pairs` levels: {"a":[{"a":[...{}...]}]}.
Object nestedObjectsAndArrays(std::size_t pairs) {
  Object root;
  auto object = std::make_unique<Object>(static_cast<const Value&>(root));
  for (std::size_t pair = 0; pair < pairs; ++pair) {
    Value member = (*object)["a"];
    member = Array();
    Array array(member);
    array.push_back(Object());
    object = std::make_unique<Object>(array[0]);
  }
  return root;
}

// The innermost object of a document that nestedObjects or nestedObjectsAndArrays made, as a view.
Object innermost(const Value& root) {
  auto object = std::make_unique<Object>(root);
  while (object->hasMember("a")) {
    const Value member = (*object)["a"];  // a view: copying it would copy the rest of the chain
    object = member.isArray() ? std::make_unique<Object>(Array(member)[0])
                              : std::make_unique<Object>(member);
  }
  return Object(static_cast<const Value&>(*object));
}

// Copying, comparing, writing and freeing such a document recursed once per level and crashed
// (SIGSEGV): copying and comparing from 100,000 levels on, writing and freeing from 1,000,000.
// One document is built through views (the slow part) and everything else works on copies.
constexpr std::size_t kDeepLevels = 1000000;

TEST(JsonDeep, MillionLevels) {
  const Object deep = nestedObjectsAndArrays(kDeepLevels / 2);
  const std::string text = deep.write();
  EXPECT_EQ(text, repeated(R"({"a":[)", kDeepLevels / 2) + "{}" + repeated("]}", kDeepLevels / 2));

  Value copy = deep.clone();
  EXPECT_TRUE(copy == deep);
  EXPECT_EQ(Object(deep).write(), text);
  EXPECT_FALSE(Value() == deep);
  innermost(copy)["leaf"] = 1;
  EXPECT_FALSE(copy == deep) << "the innermost objects differ";
  EXPECT_FALSE(deep == copy);

  // Indented text grows with the document, not with the square of its depth.
  EXPECT_LT(deep.writeFormatted().size(), 4 * 1000 * 1000 + 2 * text.size());

  // Replacing, erasing and clearing deep content frees it, as do parse and pointer paths over it.
  copy = 5;
  EXPECT_EQ(copy.write(), "5");
  Object holder;
  holder["x"] = deep;
  holder["y"] = deep;
  holder["x"] = "s";
  EXPECT_TRUE(holder.erase("y"));
  EXPECT_EQ(holder.write(), R"({"x":"s"})");
  holder["z"] = deep;
  holder.clear();
  Array array;
  array.push_back(deep);
  array.push_back(deep);
  array.erase(array.begin());
  EXPECT_EQ(array.getSize(), 1u);
  array.clear();
  copy = deep;
  ASSERT_FALSE(copy.parse("[1]"));
  copy = deep;
  ASSERT_FALSE(copy.setValueAtPointerPath("", 2));
  copy = deep;
  ASSERT_FALSE(copy.setValueAtPointerPath("/a/k", 3)) << "the array becomes an object";
  EXPECT_EQ(copy.write(), R"({"a":{"k":3}})");
  copy = deep;
  Value moved(std::move(copy));
  EXPECT_TRUE(moved == deep);

  // Validation walks no deeper than parse() accepts.
  std::vector<std::string> violations;
  EXPECT_EQ(moved.coerce(R"({"type":"object"})", violations).getCode(), 16);
  EXPECT_TRUE(moved == deep);
}

TEST(JsonDeep, MergeAndTypedReading) {
  const Object base = Object(nestedObjects(kDeepLevels, 1));
  Object overlay = base;
  innermost(overlay)["leaf"] = 2;
  innermost(overlay)["more"] = 3;
  const Object merged = Object::merge(base, overlay);
  EXPECT_TRUE(merged == overlay);
  EXPECT_EQ(innermost(merged).write(), R"({"leaf":2,"more":3})");

  Object holder;
  holder["deep"] = base;
  Object read;
  ASSERT_FALSE(readObject(holder, "deep", read));
  EXPECT_TRUE(read == base);
  EXPECT_TRUE(holder["deep"].getValue<Object>() == base);
}

// Down to the nesting parse() accepts the text is indented; a container that opens deeper is
// written compactly: indentation takes space with the square of the depth.
TEST(JsonDeep, IndentedWriting) {
  std::string indented = parsed(nestedArrays(1000, "1")).writeFormatted();
  EXPECT_EQ(indented.find("[["), std::string::npos) << "every level indented";
  EXPECT_NE(indented.find(std::string(4 * 1000, ' ') + "1\n"), std::string::npos);

  const Object deeper = nestedObjects(1002, 1);
  indented = deeper.writeFormatted();
  EXPECT_NE(indented.find(std::string(4 * 1000, ' ') + R"("a": {"a":{"leaf":1}})"),
            std::string::npos);
  std::string stripped;
  for (char c : indented) {
    if (c != ' ' && c != '\n') stripped += c;
  }
  EXPECT_EQ(stripped, deeper.write());
}

// Validation walks no deeper than parse() accepts: the validator keeps a state per level that
// every later event goes through, and a schema that applies again at each level nests one
// validator in another per level.
TEST(JsonDeep, ValidationRefusesDeeperValues) {
  Value value = nestedObjects(1001, 1);
  const std::string schema = R"({"type":"object","properties":{"a":{"$ref":"#"}}})";
  Error error = value.validate(schema);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getName(), "json-parse");
  EXPECT_EQ(error.getCode(), 16);
  EXPECT_EQ(error.getMessage(), "The value is nested deeper than 1000 levels");
  std::vector<std::string> violations;
  EXPECT_EQ(value.coerce(schema, violations).getCode(), 16);
  EXPECT_TRUE(violations.empty());
  EXPECT_FALSE(nestedObjects(1000, 1).validate(schema));
}

TEST(JsonValue, TypeNames) {
  std::ostringstream stream;
  stream << Type::ARRAY << Type::NULL_TYPE << static_cast<Type>(9);
  EXPECT_EQ(stream.str(), "<Array><Null><Unknown>");
  EXPECT_EQ(typeAsString(static_cast<Type>(9)), "<Unknown>");
  EXPECT_EQ(typeAsString(Type::REAL), "<Real>");
}

TEST(JsonRead, Members) {
  const std::string stringType = brenlo_boost::core::demangle(typeid(std::string).name());
  const std::string objectType = brenlo_boost::core::demangle(typeid(Object).name());
  const std::string arrayType = brenlo_boost::core::demangle(typeid(Array).name());
  const Object object =
      parsedObject(R"({"null":null,"int":5,"real":5.5,"list":[],"map":{"k":1},"s":"x","s":"y"})");
  struct Case {
    const char* name;
    std::string member;
    int kind;  // 0 string, 1 Object, 2 Array
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"null member", "null", 0, 1, "Member null does not exist in the specified JSON object."},
      {"absent member", "none", 1, 1, "Member none does not exist in the specified JSON object."},
      {"integer as string", "int", 0, 2,
       "Member int has type <Integer> which is not compatible with requested type " + stringType +
           "."},
      {"real as string", "real", 0, 2,
       "Member real has type <Real> which is not compatible with requested type " + stringType +
           "."},
      {"array as object", "list", 1, 2,
       "Member list has type <Array> which is not compatible with requested type " + objectType +
           "."},
      {"object as array", "map", 2, 2,
       "Member map has type <Object> which is not compatible with requested type " + arrayType +
           "."},
      {"object as object", "map", 1, 0, ""},
      {"array as array", "list", 2, 0, ""},
      {"first of a repeated name", "s", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "untouched";
    Object objectValue = parsedObject(R"({"untouched":1})");
    Array arrayValue = Array(parsed("[0]").getArray());
    Error error;
    if (c.kind == 0) error = readObject(object, c.member, text);
    if (c.kind == 1) error = readObject(object, c.member, objectValue);
    if (c.kind == 2) error = readObject(object, c.member, arrayValue);
    if (c.code == 0) {
      EXPECT_FALSE(error) << error.getMessage();
      if (c.kind == 0) {
        EXPECT_EQ(text, "x");
      } else if (c.kind == 1) {
        EXPECT_EQ(objectValue.write(), R"({"k":1})");
      } else {
        EXPECT_EQ(arrayValue.write(), "[]");
      }
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), "JsonReadError");
    EXPECT_EQ(error.getCode(), c.code);
    EXPECT_EQ(error.getMessage(), c.message);
    EXPECT_TRUE(error.getLocation().getLine() > 0);
    EXPECT_EQ(isMissingMemberError(error), c.code == 1);
    EXPECT_TRUE(isJsonReadError(error));
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(objectValue.write(), R"({"untouched":1})");
    EXPECT_EQ(arrayValue.write(), "[0]");
  }
}

TEST(JsonRead, ChainStopsAtTheFirstError) {
  const Object object = parsedObject(R"({"a":"x","b":1,"c":"z","o":{"k":[]}})");
  std::string a, b, c = "unread";
  Error error = readObject(object, "a", a, "b", b, "c", c);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), 2);
  EXPECT_EQ(a, "x");
  EXPECT_EQ(b, "");
  EXPECT_EQ(c, "unread");

  Object o;
  Array k;
  std::string last;
  EXPECT_FALSE(readObject(object, "a", a, "o", o, "c", last));
  EXPECT_EQ(o.write(), R"({"k":[]})");
  EXPECT_EQ(last, "z");
  EXPECT_FALSE(readObject(o, "k", k));
  error = readObject(object, "c", last, "missing", k);
  EXPECT_TRUE(isMissingMemberError(error));
}

TEST(JsonRead, ErrorHelpers) {
  EXPECT_FALSE(jsonReadError(0, "ignored", ERROR_LOCATION));
  Error missing = jsonReadError(1, "m", ERROR_LOCATION);
  EXPECT_TRUE(isMissingMemberError(missing));
  EXPECT_FALSE(isMissingMemberError(jsonReadError(2, "m", ERROR_LOCATION)));
  EXPECT_FALSE(isMissingMemberError(Error("OtherError", 1, "m", ERROR_LOCATION)));
  EXPECT_FALSE(isJsonReadError(Error("OtherError", 1, "m", ERROR_LOCATION)));
}

}  // namespace
}  // namespace brenlo::core::json

namespace brenlo::core {
namespace {

// The JSON form of an Error is built on these values; it lives with Error.
TEST(ErrorJson, WriteJson) {
  Error plain("UnknownError", 1, "m", ErrorLocation("void f()", "src/cpp/a.cpp", 7));
  plain.addProperty("K", "1");
  plain.addProperty("J", "x");
  plain.addProperty("K", "2");
  json::Object target;
  target["name"] = "old";
  target["kept"] = true;
  plain.writeJson(target);
  EXPECT_EQ(target.write(),
            R"j({"name":"UnknownError","kept":true,"code":1,"message":"m",)j"
            R"j("properties":{"K":"2","J":"x"},)j"
            R"j("location":{"file":"src/cpp/a.cpp","function":"void f()","line":7.0},)j"
            R"j("expected":false})j");

  Error cause("system", 5, "Access is denied.", ErrorLocation());
  cause.setExpected();
  Error outer("N", 6, "M2\n\"quoted\"", cause, ErrorLocation("void g()", "b.cpp", 3));
  json::Object written;
  outer.writeJson(written);
  EXPECT_EQ(written.write(),
            R"j({"code":6,"name":"N","message":"M2\n\"quoted\"","properties":{},)j"
            R"j("cause":{"code":5,"name":"system","message":"Access is denied.","properties":{},)j"
            R"j("location":{"file":"","function":"","line":0.0},"expected":true},)j"
            R"j("location":{"file":"b.cpp","function":"void g()","line":3.0},"expected":false})j");
}

}  // namespace
}  // namespace brenlo::core
