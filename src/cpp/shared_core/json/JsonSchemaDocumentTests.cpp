// Validation verdicts where RapidJSON's own schema code answered wrongly or crashed; the expected
// verdicts are those of draft 4.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared_core/json/Json.hpp"
#include "shared_core/json/JsonTestSupport.hpp"
#include "shared_core/json/JsonValueIds.hpp"

namespace brenlo::core::json {
namespace {

using testing::kSanitized;
using testing::parsedValue;

// A verdict: valid (empty keyword), or the failing keyword and the failing value.
struct Verdict {
  std::string keyword;
  std::string document;
};

void expectVerdict(const Error& error, const Verdict& expected) {
  if (expected.keyword.empty()) {
    EXPECT_FALSE(error) << error.getSummary();
    return;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), 17);
  EXPECT_EQ(error.getProperty("keyword"), expected.keyword);
  EXPECT_EQ(error.getProperty("document"), expected.document);
}

// validate and parseAndValidate give the verdict.
void expectVerdicts(const std::string& schema, const std::string& value, const Verdict& expected) {
  expectVerdict(parsedValue(value).validate(schema), expected);
  Value parsed;
  expectVerdict(parsed.parseAndValidate(value, schema), expected);
}

// `schema` with 16 more properties that no value here has: a schema of that many finds a member's
// name through its table of names, one of a few by walking them.
std::string withUnusedProperties(const std::string& schema) {
  Value padded = parsedValue(schema);
  for (int i = 0; i < 16; ++i) {
    const Error error =
        padded.setValueAtPointerPath("/properties/unused" + std::to_string(i), parsedValue("{}"));
    EXPECT_FALSE(error) << error.getSummary();
  }
  return padded.write();
}

const std::string kExtensions =
    R"({"type":"object","properties":{"id":{"type":"integer"},"name":{"type":"string"}},
        "patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})";
const std::string kKeyedObjects =
    R"({"patternProperties":{"^key-":{"type":"object","properties":{"v":{"type":"number"}}}},
        "additionalProperties":false})";
const std::string kPatternsBesideAdditional =
    R"({"patternProperties":{"^x-":{"type":"integer"}},"additionalProperties":{"type":"string"}})";
const std::string kDeclaredAndMatched =
    R"({"properties":{"x-a":{"type":"string"}},"patternProperties":{"^x-":{"maxLength":2}},
        "additionalProperties":false})";
const std::string kTwoPatterns =
    R"({"patternProperties":{"^a":{"type":"string"},"b$":{"maxLength":2}}})";

// A member that only a pattern admits, beside "additionalProperties" other than true, was left
// without a schema: first in its object it crashed validation (a read below the validator's schema
// stack), later it was checked against the schema of the member before it. Patterns and
// "additionalProperties" were alternatives, and names that only "required" or "dependencies" list
// counted as declared.
TEST(JsonSchemaMembers, PatternsDeclaredNamesAndAdditionalMembers) {
  struct Case {
    const char* name;
    const std::string& schema;
    std::string value;
    Verdict verdict;
  };
  const std::string dependencyOnly =
      R"({"properties":{"name":{"type":"string"}},"additionalProperties":false,
          "dependencies":{"legacy":["name"]}})";
  const std::string requiredOnly =
      R"({"required":["version"],"additionalProperties":{"type":"string"}})";
  const Case cases[] = {
      {"pattern member first", kExtensions, R"({"x-source":"import","id":1})", {}},
      {"pattern member last", kExtensions, R"({"id":1,"x-source":"import"})", {}},
      {"pattern members only", kExtensions, R"({"x-source":"import","x-more":"b"})", {}},
      {"pattern member of the wrong type, first",
       kExtensions,
       R"({"x-source":7,"id":1})",
       {"patternProperties", "#/x-source"}},
      {"pattern member of the wrong type, last",
       kExtensions,
       R"({"id":1,"x-source":7})",
       {"patternProperties", "#/x-source"}},
      {"declared member after a pattern member",
       kExtensions,
       R"({"x-source":"s","id":"one"})",
       {"type", "#/id"}},
      {"member neither declared nor matched",
       kExtensions,
       R"({"id":1,"other":"z"})",
       {"additionalProperties", "#/other"}},
      {"objects under a pattern", kKeyedObjects, R"({"key-1":{"v":1},"key-2":{"v":2}})", {}},
      {"object under a pattern checked against the pattern's schema",
       kKeyedObjects,
       R"({"key-1":{"v":"x"}})",
       {"patternProperties", "#/key-1"}},
      {"a matched member ignores additionalProperties",
       kPatternsBesideAdditional,
       R"({"x-n":"str","b":"s"})",
       {"patternProperties", "#/x-n"}},
      {"matched and additional members", kPatternsBesideAdditional, R"({"x-n":1,"b":"s"})", {}},
      {"additional member", kPatternsBesideAdditional, R"({"x-n":1,"b":2})", {"type", "#/b"}},
      {"declared and matched: both hold", kDeclaredAndMatched, R"({"x-a":"ab"})", {}},
      {"declared and matched: the pattern fails",
       kDeclaredAndMatched,
       R"({"x-a":"abc"})",
       {"patternProperties", "#/x-a"}},
      {"declared and matched: the declaration fails",
       kDeclaredAndMatched,
       R"({"x-a":1})",
       {"patternProperties", "#/x-a"}},
      {"two patterns: both hold", kTwoPatterns, R"({"ab":"ab","b":5})", {}},
      {"two patterns: one fails", kTwoPatterns, R"({"ab":"abc"})", {"patternProperties", "#/ab"}},
      {"a name only dependencies give is not declared",
       dependencyOnly,
       R"({"name":"n","legacy":1})",
       {"additionalProperties", "#/legacy"}},
      {"a name only required gives is not declared",
       requiredOnly,
       R"({"version":3})",
       {"type", "#/version"}},
      {"a required name still counts", requiredOnly, R"({"other":"x"})", {"required", "#"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectVerdicts(c.schema, c.value, c.verdict);
    SCOPED_TRACE("beside unused properties");
    expectVerdicts(withUnusedProperties(c.schema), c.value, c.verdict);
  }
}

// Coercion removes what the patterns refuse and keeps what they admit, whatever the order.
TEST(JsonSchemaMembers, CoerceRemovesWhatThePatternsRefuse) {
  Value value = parsedValue(R"({"x-source":7,"id":1,"x-note":"kept","other":"z"})");
  std::vector<std::string> violations;
  Error error = value.coerce(kExtensions, violations);
  EXPECT_FALSE(error) << error.getSummary();
  EXPECT_EQ(violations, (std::vector<std::string>{"/x-source", "/other"}));
  EXPECT_EQ(value.write(), R"({"id":1,"x-note":"kept"})");
}

// "[0,1,...,count-1", an array of `count` distinct numbers without its closing bracket.
std::string distinctNumbers(std::size_t count) {
  std::string numbers = "[";
  for (std::size_t i = 0; i < count; ++i) numbers += (i == 0 ? "" : ",") + std::to_string(i);
  return numbers;
}

// "enum" and "uniqueItems" compared 64-bit hashes alone, and a member whose name equals its string
// value hashed to nothing (as did a name and value that change places), so objects that differ
// only there were taken for equal. Values are equal as draft 4 has it: numbers by their value
// whatever their kind, objects whatever the order of their members.
TEST(JsonSchemaEquality, EnumAndUniqueItemsCompareTheValues) {
  struct Case {
    const char* name;
    std::string schema;
    std::string value;
    Verdict verdict;
  };
  const std::string unique = R"({"uniqueItems":true})";
  const Case cases[] = {
      {"members whose name is their value", unique, R"([{"x":1,"y":"y"},{"x":1,"z":"z"}])", {}},
      {"objects of such members only", unique, R"([{"en":"en"},{"fr":"fr"}])", {}},
      {"name and value change places", unique, R"([{"ab":"en"},{"en":"ab"}])", {}},
      {"equal objects in another order",
       unique,
       R"([{"a":1,"b":[2]},{"b":[2.0],"a":1.0}])",
       {"uniqueItems", "#/1"}},
      {"1 and 1.0", unique, "[1,1.0]", {"uniqueItems", "#/1"}},
      {"0 and -0.0", unique, "[0,-0.0]", {"uniqueItems", "#/1"}},
      {"2^53 + 1 and the double 2^53", unique, "[9007199254740993,9007199254740992.0]", {}},
      {"true and 1, false and 0, null", unique, "[true,1,false,0,null]", {}},
      {"empty array and empty object", unique, "[[],{}]", {}},
      {"strings that differ after a NUL", unique, R"(["a\u0000b","a\u0000c"])", {}},
      {"an object of such a member is not the empty object",
       R"({"enum":[{}]})",
       R"({"k":"k"})",
       {"enum", "#"}},
      {"a further such member", R"({"enum":[{"x":1}]})", R"({"x":1,"mode":"mode"})", {"enum", "#"}},
      {"the empty object", R"({"enum":[{"k":"k"}]})", "{}", {"enum", "#"}},
      {"an equal object in another order",
       R"({"enum":[{"a":[1,{"b":null}],"c":"d"}]})",
       R"({"c":"d","a":[1.0,{"b":null}]})",
       {}},
      {"1.0 for 1", R"({"enum":[1]})", "1.0", {}},
      {"100 for 1e2", R"({"enum":[1e2]})", "100", {}},
      {"-0.0 for 0", R"({"enum":[0]})", "-0.0", {}},
      {"2^63 as a double for the integer",
       R"({"enum":[9223372036854775808]})",
       "9223372036854775808.0",
       {}},
      {"2^64 for 2^64 - 1",
       R"({"enum":[18446744073709551615]})",
       "18446744073709551616.0",
       {"enum", "#"}},
      {"1 for true", R"({"enum":[true]})", "1", {"enum", "#"}},
      {"a repeat inside an element",
       R"({"uniqueItems":true,"items":{"uniqueItems":true}})",
       "[[1,2],[2,1],[1,1]]",
       {"uniqueItems", "#/2/1"}},
      {"equal arrays as elements",
       R"({"uniqueItems":true,"items":{"uniqueItems":true}})",
       "[[1,2],[3],[2,1],[1,2.0]]",
       {"uniqueItems", "#/3"}},
      {"a repeat of the first after 100 others",
       unique,
       distinctNumbers(101) + ",0]",
       {"uniqueItems", "#/101"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectVerdicts(c.schema, c.value, c.verdict);
  }
}

constexpr std::size_t kManyItems = kSanitized ? 100000 : 400000;

// "uniqueItems" compared each element with every element before it: 400,000 distinct numbers
// (2.7 MB) took 45 s of processor time to be found valid, and the work bound did not see it. Each
// element is now checked in constant time; a repeat at the far end is still found, and removed by
// coercion.
TEST(JsonSchemaEquality, UniqueItemsAreCheckedInLinearTime) {
  const std::string schema = R"({"type":"array","uniqueItems":true})";
  const std::string distinct = distinctNumbers(kManyItems);
  const std::clock_t start = std::clock();
  expectVerdicts(schema, distinct + "]", {});
  const std::string last = "/" + std::to_string(kManyItems);
  expectVerdicts(schema, distinct + "," + std::to_string(kManyItems / 2) + "]",
                 {"uniqueItems", "#" + last});
  Value repeated = parsedValue(distinct + ",7]");
  std::vector<std::string> violations;
  const Error error = repeated.coerce(schema, violations);
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_FALSE(error) << error.getSummary();
  EXPECT_EQ(violations, std::vector<std::string>{last});
  EXPECT_EQ(repeated.getArray().getSize(), kManyItems);
  EXPECT_LT(seconds, 10.0) << kManyItems << " items";
}

// "enum" compared a value's id with the id of every value it lists: 100,000 numbers against as
// many took 2.1 s (400,000: about 34 s), outside the work bound. The ids an "enum" lists are now
// looked up in a table made once; a value it does not list is still found at the far end.
TEST(JsonSchemaEquality, LargeEnumsAreCheckedInLinearTime) {
  std::string listed = "[";
  std::string reversed = "[";
  for (std::size_t i = 0; i < kManyItems; ++i) {
    listed += (i == 0 ? "" : ",") + std::to_string(i);
    reversed += (i == 0 ? "" : ",") + std::to_string(kManyItems - 1 - i);
  }
  const std::string schema = R"({"type":"array","items":{"enum":)" + listed + "]}}";
  const std::clock_t start = std::clock();
  expectVerdicts(schema, reversed + "]", {});
  expectVerdicts(schema, reversed + ",2.0,-1]", {"enum", "#/" + std::to_string(kManyItems + 1)});
  Value value = parsedValue(reversed + R"(,"0",3])");
  std::vector<std::string> violations;
  const Error error = value.coerce(schema, violations);
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_FALSE(error) << error.getSummary();
  EXPECT_EQ(violations, std::vector<std::string>{"/" + std::to_string(kManyItems)});
  EXPECT_LT(seconds, 15.0) << kManyItems << " values";
}

// The tables of value ids, of the ids an "enum" lists and of a schema's property names hash with
// SipHash-2-4 under the process's key.
TEST(JsonSchemaTables, KeyedHashIsSipHash) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  ASSERT_NE(mac, nullptr);
  std::mt19937_64 random(7);
  std::string bytes;
  for (std::size_t length = 0; length <= 64; ++length) {
    SCOPED_TRACE(length);
    const std::uint64_t key[2] = {random(), random()};
    unsigned char keyBytes[16];
    for (int i = 0; i < 16; ++i)
      keyBytes[i] = static_cast<unsigned char>(key[i / 8] >> (8 * (i % 8)));
    std::size_t size = 8;
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                                     OSSL_PARAM_construct_end()};
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    unsigned char digest[8];
    std::size_t written = 0;
    ASSERT_EQ(EVP_MAC_init(context, keyBytes, sizeof keyBytes, parameters), 1);
    ASSERT_EQ(
        EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
        1);
    ASSERT_EQ(EVP_MAC_final(context, digest, &written, sizeof digest), 1);
    EVP_MAC_CTX_free(context);
    std::uint64_t expected = 0;
    for (int i = 0; i < 8; ++i) expected |= std::uint64_t{digest[i]} << (8 * i);
    EXPECT_EQ(detail::sipHash(key[0], key[1], bytes), expected);
    EXPECT_NE(detail::keyedHash(bytes), detail::sipHash(0, 0, bytes));
    bytes += static_cast<char>(random());
  }
  EVP_MAC_free(mac);
}

// The number of buckets of a standard hash table of `count` keys.
std::size_t bucketsFor(std::size_t count) {
  std::unordered_map<std::string, int> table;
  for (std::size_t i = 0; i < count; ++i) table.emplace(std::to_string(i), 0);
  return table.bucket_count();
}

const char kLettersAndDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t kLettersAndDigitsCount = sizeof kLettersAndDigits - 1;

// `count` distinct strings of 9 letters and digits whose texts `prefix` + string fall into one
// bucket of `buckets` under std::hash, which anyone can compute: found by trying the strings in
// turn, about `count` times `buckets` of them.
std::vector<std::string> collidingStrings(const std::string& prefix, std::size_t count,
                                          std::size_t buckets) {
  std::vector<std::string> strings;
  std::vector<std::size_t> digits(9, 0);
  std::string text = prefix + std::string(digits.size(), kLettersAndDigits[0]);
  while (strings.size() < count) {
    if (std::hash<std::string_view>()(text) % buckets == 7) {
      strings.push_back(text.substr(prefix.size()));
    }
    // The next string: the last character counts up, carrying into the ones before it.
    for (std::size_t at = digits.size(); at-- > 0;) {
      digits[at] = (digits[at] + 1) % kLettersAndDigitsCount;
      text[prefix.size() + at] = kLettersAndDigits[digits[at]];
      if (digits[at] != 0) break;
    }
  }
  return strings;
}

// `count` distinct random strings of the same shape.
std::vector<std::string> randomStrings(std::size_t count) {
  std::mt19937_64 random(43);
  std::set<std::string> strings;
  while (strings.size() < count) {
    std::string text(9, '0');
    for (char& c : text) c = kLettersAndDigits[random() % kLettersAndDigitsCount];
    strings.insert(text);
  }
  return {strings.begin(), strings.end()};
}

// A schema and a value that fill the tables with the strings: arrays of them with "uniqueItems",
// arrays of them against an "enum" of them, and objects with members named "s" and each string
// against properties of those names. Each array or object is there four times: each table of one
// validation is filled once and looked up four times.
std::vector<std::pair<std::string, std::string>> tableFillers(
    const std::vector<std::string>& strings) {
  std::string array;
  std::string properties;
  std::string object;
  for (const std::string& string : strings) {
    const std::string separator = array.empty() ? "" : ",";
    array += separator + "\"" + string + "\"";
    properties += separator + "\"s" + string + R"(":{"type":"integer"})";
    object += separator + "\"s" + string + "\":1";
  }
  auto fourTimes = [](const std::string& element) {
    return "[" + element + "," + element + "," + element + "," + element + "]";
  };
  return {
      {R"({"items":{"uniqueItems":true}})", fourTimes("[" + array + "]")},
      {R"({"items":{"items":{"enum":[)" + array + "]}}}", fourTimes("[" + array + "]")},
      {R"({"items":{"properties":{)" + properties + R"(},"required":["s)" + strings[0] + "\"]}}",
       fourTimes("{" + object + "}")},
  };
}

// The processor time validate takes.
double validateSeconds(const std::string& value, const std::string& schema) {
  const Value parsed = parsedValue(value);
  const std::clock_t start = std::clock();
  const Error error = parsed.validate(schema);
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_FALSE(error) << error.getSummary();
  return seconds;
}

// The table of value ids hashed with std::hash, whose function and bucket counts anyone can
// predict: 42,000 strings chosen to fall into one bucket took "uniqueItems" 11-13 s (random ones
// 0.1 s), and an "enum" of them as long, outside the work bound; the names of a schema's
// properties went into tables of the same hash. Strings chosen against std::hash (a value id's
// text is "s" and the string, a property name the name itself) take the tables as long as any
// others.
TEST(JsonSchemaTables, KeysChosenToCollideTakeNoLonger) {
  const std::size_t count = 10000;
  const auto chosen = tableFillers(collidingStrings("s", count, bucketsFor(count)));
  const auto others = tableFillers(randomStrings(count));
  const char* const names[] = {"uniqueItems", "enum", "properties"};
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const double otherSeconds = validateSeconds(others[i].second, others[i].first);
    const double chosenSeconds = validateSeconds(chosen[i].second, chosen[i].first);
    EXPECT_LT(chosenSeconds, 3 * otherSeconds + 0.3) << "random strings: " << otherSeconds << " s";
  }
}

// The magnitude of a negative integer under an integer "multipleOf" was taken by negating it,
// which is undefined for -2^63 (the sanitizer's "negation of -9223372036854775808 cannot be
// represented"). The integer keywords at the ends of the 64-bit range.
TEST(JsonSchemaNumbers, IntegersAtTheEndsOfTheRange) {
  struct Case {
    const char* name;
    std::string schema;
    std::string value;
    Verdict verdict;
  };
  const std::string smallest = "-9223372036854775808";
  const Case cases[] = {
      {"-2^63 is a multiple of 2", R"({"multipleOf":2})", smallest, {}},
      {"-2^63 is not a multiple of 3", R"({"multipleOf":3})", smallest, {"multipleOf", "#"}},
      {"-2^63 is a multiple of 2^62", R"({"multipleOf":4611686018427387904})", smallest, {}},
      {"-2^63 is a multiple of 0.5", R"({"multipleOf":0.5})", smallest, {}},
      {"-(2^63 - 1) is a multiple of 7", R"({"multipleOf":7})", "-9223372036854775807", {}},
      {"-9 is not a multiple of 6", R"({"multipleOf":6})", "-9", {"multipleOf", "#"}},
      {"-2^63 below -(2^63 - 1)",
       R"({"minimum":-9223372036854775807})",
       smallest,
       {"minimum", "#"}},
      {"-2^63 at an exclusive minimum of itself",
       R"({"minimum":-9223372036854775808,"exclusiveMinimum":true})",
       smallest,
       {"minimum", "#"}},
      {"-2^63 below a minimum of 2^63",
       R"({"minimum":9223372036854775808})",
       smallest,
       {"minimum", "#"}},
      {"-2^63 below a maximum of 2^64 - 1", R"({"maximum":18446744073709551615})", smallest, {}},
      {"-2^63 above an exclusive maximum of -2^63",
       R"({"maximum":-9223372036854775808,"exclusiveMaximum":true})",
       smallest,
       {"maximum", "#"}},
      {"-2^63 above a maximum of -1e19", R"({"maximum":-1e19})", smallest, {"maximum", "#"}},
      {"-2^63 is an integer", R"({"type":"integer"})", smallest, {}},
      {"-2^63 is not a string", R"({"type":"string"})", smallest, {"type", "#"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectVerdicts(c.schema, c.value, c.verdict);
  }
}

// The shortest text that reads back as `value`.
std::string shortestText(double value) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

// Schema texts were read by RapidJSON's own conversion, which is not correctly rounded, and values
// by one that is, so one number text could stand for two doubles: an "enum" refused the number it
// lists, a bound refused itself or let the next double pass. Schema texts read their numbers as
// values do, also those the reader refuses in its own conversion.
TEST(JsonSchemaNumbers, SchemaNumbersReadAsValueNumbers) {
  struct Case {
    const char* name;
    std::string schema;
    std::string value;
    Verdict verdict;
  };
  const std::string hundredDigits = "1" + std::string(400, '0') + "e-300";
  const Case cases[] = {
      {"an enum of 1.602176634e-19", R"({"enum":[1.602176634e-19]})", "1.602176634e-19", {}},
      {"its own minimum", R"({"minimum":1.602176634e-19})", "1.602176634e-19", {}},
      {"its own multiple", R"({"multipleOf":1.602176634e-19})", "1.602176634e-19", {}},
      {"an enum of 18 digits", R"({"enum":[123456789.123456789]})", "123456789.123456789", {}},
      {"its own maximum", R"({"maximum":-93.69017300004771})", "-93.69017300004771", {}},
      {"the next double below a minimum",
       R"({"minimum":-93.69017300004771})",
       "-93.69017300004772",
       {"minimum", "#"}},
      {"its own exclusive minimum",
       R"({"minimum":-93.69017300004771,"exclusiveMinimum":true})",
       "-93.69017300004771",
       {"minimum", "#"}},
      {"the next double above a maximum",
       R"({"maximum":436.03046094152796})",
       "436.030460941528",
       {"maximum", "#"}},
      {"not its own enum",
       R"({"not":{"enum":[1.602176634e-19]}})",
       "1.602176634e-19",
       {"not", "#"}},
      {"an enum of a small exponent", R"({"enum":[8.7e-287,1.4e-161]})", "1.4e-161", {}},
      {"401 digits before an exponent", R"({"enum":[)" + hundredDigits + "]}", "1e100", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectVerdicts(c.schema, c.value, c.verdict);
  }
}

// Every double, written in its shortest text, is its own "enum", bounds and multiple, and the
// doubles next to it lie beyond those bounds: random doubles of every exponent, of which
// RapidJSON's conversion read about one in ten otherwise.
TEST(JsonSchemaNumbers, EveryDoubleIsItsOwnBound) {
  std::mt19937_64 random(93);
  std::string atSchemas;
  std::string atValues;
  std::string aboveSchemas;
  std::string aboveValues;
  std::string belowSchemas;
  std::string belowValues;
  for (std::size_t count = 0; count < 3000;) {
    const std::uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    const double above = std::nextafter(value, std::numeric_limits<double>::infinity());
    const double below = std::nextafter(value, -std::numeric_limits<double>::infinity());
    if (!std::isfinite(above) || !std::isfinite(below) || value == 0) continue;
    const std::string separator = count++ == 0 ? "" : ",";
    const std::string text = shortestText(value);
    atSchemas += separator + R"({"enum":[)" + text + R"(],"minimum":)" + text + R"(,"maximum":)" +
                 text + R"(,"multipleOf":)" + text + "}";
    atValues += separator + text;
    aboveSchemas += separator + R"({"minimum":)" + text +
                    R"(,"exclusiveMinimum":true,"not":{"maximum":)" + text + "}}";
    aboveValues += separator + shortestText(above);
    belowSchemas += separator + R"({"maximum":)" + text +
                    R"(,"exclusiveMaximum":true,"not":{"minimum":)" + text + "}}";
    belowValues += separator + shortestText(below);
  }
  expectVerdicts(R"({"items":[)" + atSchemas + "]}", "[" + atValues + "]", {});
  expectVerdicts(R"({"items":[)" + aboveSchemas + "]}", "[" + aboveValues + "]", {});
  expectVerdicts(R"({"items":[)" + belowSchemas + "]}", "[" + belowValues + "]", {});
}

// An integer was compared with a bound written as a double after its own conversion to a double,
// and a double with a bound written as an integer after the bound's, so integers past 2^53
// passed bounds they exceed by less than the spacing of the doubles there, and an integer was a
// multiple of 2.0 when its nearest double was. Numbers of every kind are compared by
// their exact values, in both directions, for both signs, and beyond the 64-bit range.
TEST(JsonSchemaNumbers, IntegersAndDoublesAreComparedExactly) {
  struct Case {
    const char* name;
    std::string schema;
    std::string value;
    Verdict verdict;
  };
  const Case cases[] = {
      {"an integer above a maximum of 1e16",
       R"({"type":"integer","maximum":1e16})",
       "10000000000000001",
       {"maximum", "#"}},
      {"1e16 at its maximum", R"({"maximum":1e16})", "10000000000000000", {}},
      {"1e16 at an exclusive maximum of 1e16",
       R"({"maximum":1e16,"exclusiveMaximum":true})",
       "10000000000000000",
       {"maximum", "#"}},
      {"2^53 + 1 above a maximum of 2^53",
       R"({"maximum":9.007199254740992e15})",
       "9007199254740993",
       {"maximum", "#"}},
      {"an integer below a minimum of -1e16",
       R"({"minimum":-1e16})",
       "-10000000000000001",
       {"minimum", "#"}},
      {"an integer above an exclusive minimum of 1e16",
       R"({"minimum":1e16,"exclusiveMinimum":true})",
       "10000000000000001",
       {}},
      {"1e19 + 1 above a maximum of 1e19",
       R"({"maximum":1e19})",
       "10000000000000000001",
       {"maximum", "#"}},
      {"2^64 - 1 below a minimum of 2^64",
       R"({"minimum":1.8446744073709552e19})",
       "18446744073709551615",
       {"minimum", "#"}},
      {"2^64 - 1 below an exclusive maximum of 2^64",
       R"({"maximum":1.8446744073709552e19,"exclusiveMaximum":true})",
       "18446744073709551615",
       {}},
      {"-(2^63 - 1) above a maximum of -2^63",
       R"({"maximum":-9.223372036854775808e18})",
       "-9223372036854775807",
       {"maximum", "#"}},
      {"-2^63 at a maximum of -2^63",
       R"({"maximum":-9.223372036854775808e18})",
       "-9223372036854775808",
       {}},
      {"-2^63 above a minimum of -1e19", R"({"minimum":-1e19})", "-9223372036854775808", {}},
      {"0 below a maximum of 0.5", R"({"maximum":0.5})", "0", {}},
      {"1 above a maximum of 0.5", R"({"maximum":0.5})", "1", {"maximum", "#"}},
      {"-1 below a minimum of -0.5", R"({"minimum":-0.5})", "-1", {"minimum", "#"}},
      {"0 above a minimum of -0.5", R"({"minimum":-0.5})", "0", {}},
      {"0 at an exclusive minimum of -0.0",
       R"({"minimum":-0.0,"exclusiveMinimum":true})",
       "0",
       {"minimum", "#"}},
      {"-0.0 at an exclusive maximum of 0",
       R"({"maximum":0,"exclusiveMaximum":true})",
       "-0.0",
       {"maximum", "#"}},
      {"the double 2^53 below a minimum of 2^53 + 1",
       R"({"minimum":9007199254740993})",
       "9007199254740992.0",
       {"minimum", "#"}},
      {"the double 2^53 below an exclusive maximum of 2^53 + 1",
       R"({"maximum":9007199254740993,"exclusiveMaximum":true})",
       "9007199254740992.0",
       {}},
      {"the double 2^64 above a maximum of 2^64 - 1",
       R"({"maximum":18446744073709551615})",
       "1.8446744073709552e19",
       {"maximum", "#"}},
      {"2^53 + 1 is not a multiple of 2.0",
       R"({"multipleOf":2.0})",
       "9007199254740993",
       {"multipleOf", "#"}},
      {"-(2^53 + 1) is not a multiple of 2.0",
       R"({"multipleOf":2.0})",
       "-9007199254740993",
       {"multipleOf", "#"}},
      {"1 is a multiple of 0.1", R"({"multipleOf":0.1})", "1", {}},
      {"2^64 - 1 is a multiple of 0.2", R"({"multipleOf":0.2})", "18446744073709551615", {}},
      {"2^64 - 1 is not a multiple of 2^64",
       R"({"multipleOf":1.8446744073709552e19})",
       "18446744073709551615",
       {"multipleOf", "#"}},
      {"1e18 is not a multiple of 3", R"({"multipleOf":3})", "1e18", {"multipleOf", "#"}},
      {"nor is 10^18", R"({"multipleOf":3})", "1000000000000000000", {"multipleOf", "#"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectVerdicts(c.schema, c.value, c.verdict);
  }
}

// Past 64 bits an integer is read as the double it rounds to, and was tested against an integer
// "multipleOf" in doubles, whose rounded quotient hid the remainder: {"multipleOf":3} accepted
// 10^20. Such a number is the integer its double equals (1e22 is 10^22; 1e23 is not 10^23, nor
// 2 * (2^64 - 1) read as a double a multiple of 2^64 - 1), and it is tested against an integer
// "multipleOf" of any size by that exact value.
TEST(JsonSchemaNumbers, IntegersPast64BitsAgainstAnIntegerMultipleOf) {
  struct Case {
    const char* name;
    std::string multipleOf;
    std::string value;
    bool multiple;
  };
  const Case cases[] = {
      {"10^20 written out, of 3", "3", "100000000000000000000", false},
      {"1e20, of 3", "3", "1e20", false},
      {"1e20, of 2", "2", "1e20", true},
      {"2^64, of 10", "10", "18446744073709551616", false},
      {"2^64, of 1024", "1024", "18446744073709551616", true},
      {"-2^64, of 10", "10", "-18446744073709551616", false},
      {"-2^64, of 1024", "1024", "-18446744073709551616", true},
      {"2^70, of 3", "3", "1180591620717411303424", false},
      {"1e308, of 7", "7", "1e308", false},
      {"-1e300, of 7", "7", "-1e300", false},
      {"-1e300, of 3", "3", "-1e300", true},
      {"1e22, of 5", "5", "1e22", true},
      {"1e23, of 5", "5", "1e23", false},
      {"the double 4e18, of 3", "3", "4.0e18", false},
      {"2 * (2^64 - 1) as read, of 2^64 - 1", "18446744073709551615", "36893488147419103230",
       false},
      {"2^65, of 2^64", "18446744073709551616", "36893488147419103232", true},
      {"2^64 - 1, of 2^64", "1.8446744073709552e19", "18446744073709551615", false},
      {"3e20, of 1e20", "1e20", "3e20", true},
      {"1e40, of 1e20", "1e20", "1e40", false},
      {"1e23, of 1e22", "1e22", "1e23", false},
      {"2^1023, of 2^1000", "1.0715086071862673e301", "8.98846567431158e307", true},
      {"1e308, of 2^1000", "1.0715086071862673e301", "1e308", false},
      {"0, of 2^1000", "1.0715086071862673e301", "0", true},
      {"a fraction next to 3, of 3", "3", "2.9999999999999996", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string schema = R"({"multipleOf":)" + c.multipleOf + "}";
    expectVerdicts(schema, c.value, c.multiple ? Verdict{} : Verdict{"multipleOf", "#"});
    expectVerdicts(R"({"properties":{"n":)" + schema + "}}", R"({"n":)" + c.value + "}",
                   c.multiple ? Verdict{} : Verdict{"multipleOf", "#/n"});
  }
}

// 2^exponent modulo `divisor`, which is below 2^32, so that no product overflows.
std::uint64_t powerOfTwoModulo(int exponent, std::uint64_t divisor) {
  std::uint64_t result = 1 % divisor;
  std::uint64_t square = 2 % divisor;
  for (; exponent > 0; exponent >>= 1) {
    if ((exponent & 1) != 0) result = result * square % divisor;
    square = square * square % divisor;
  }
  return result;
}

// Random doubles past 2^64 against random integer divisors below 2^32, half of them chosen to
// divide the double's significand: each pair is told a multiple exactly as the remainder of
// significand * 2^exponent, taken modulo the divisor, says.
TEST(JsonSchemaNumbers, IntegersPast64BitsAreMultiplesByTheirRemainders) {
  constexpr int kSignificandBits = std::numeric_limits<double>::digits;
  std::mt19937_64 random(97);
  std::string schemas;
  std::string values;
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t divisor = 1 + random() % (i % 2 == 0 ? 1000 : 0xFFFFFFFFU);
    std::uint64_t significand = random() >> (64 - kSignificandBits);
    if (i % 4 < 2) significand -= significand % divisor;
    const int exponent = 64 + static_cast<int>(random() % 900);
    const double magnitude = std::ldexp(static_cast<double>(significand), exponent);
    const double value = random() % 2 == 0 ? magnitude : -magnitude;
    const bool multiple =
        significand % divisor * powerOfTwoModulo(exponent, divisor) % divisor == 0;
    const std::string multipleOf = R"({"multipleOf":)" + std::to_string(divisor) + "}";
    schemas += (i == 0 ? "" : ",") + (multiple ? multipleOf : R"({"not":)" + multipleOf + "}");
    values += (i == 0 ? "" : ",") + shortestText(value);
  }
  expectVerdicts(R"({"items":[)" + schemas + "]}", "[" + values + "]", {});
}

// A model schema of `count` definitions of about 15 schema objects each, 400 bytes a definition;
// the root is the first, and the member "next" of each is the next one (of the last, null).
std::string modelSchema(std::size_t count) {
  std::string schema = R"({"$ref":"#/definitions/T0","definitions":{)";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string next = i + 1 < count
                                 ? R"({"$ref":"#/definitions/T)" + std::to_string(i + 1) + "\"}"
                                 : R"({"type":"null"})";
    schema +=
        (i == 0 ? "\"T" : ",\"T") + std::to_string(i) +
        R"(":{"type":"object","required":["v"],"additionalProperties":false,"properties":{)"
        R"("v":{"type":"integer","minimum":)" +
        std::to_string(i) +
        R"(},"name":{"type":["string","null"],"maxLength":10},)"
        R"("tags":{"type":"array","items":{"type":"object","properties":{"x":{"enum":[1,2]}}}},)"
        R"("kind":{"oneOf":[{"type":"string"},{"type":"number","multipleOf":0.5}]},)"
        R"("next":)" +
        next + "}}";
  }
  return schema + "}}";
}

constexpr std::size_t kModelDefinitions = kSanitized ? 250 : 4000;

// The schema document looked up the schema made for each object of the text among all those made
// before it, so building one took time quadratic in the size of the text: 8,000 definitions
// (3.3 MB) took 146 s before a 9-byte value was looked at, 4,000 (1.6 MB) 26 s. 4,000 now take
// under a second of processor time each; the bound leaves a wide margin. The references still
// lead to the schemas they name.
TEST(JsonSchemaBuild, LargeSchemasBuildInLinearTime) {
  const std::string schema = modelSchema(kModelDefinitions);
  const std::clock_t start = std::clock();
  expectVerdicts(schema, R"({"v":0,"name":"a","next":{"v":1,"tags":[{"x":2}],"next":{"v":2}}})",
                 {});
  const Value tooSmall = parsedValue(R"({"v":0,"next":{"v":1,"next":{"v":1}}})");
  const Error error = tooSmall.validate(schema);
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getProperty("schema"), "#/definitions/T2/properties/v");
  EXPECT_EQ(error.getProperty("keyword"), "minimum");
  EXPECT_EQ(error.getProperty("document"), "#/next/next/v");
  EXPECT_LT(seconds, 30.0) << schema.size() << "-byte schema";
}

constexpr std::size_t kManyProperties = kSanitized ? 20000 : 100000;

std::string memberName(std::size_t i) { return "member" + std::to_string(i); }

std::string quotedNames(std::size_t first, std::size_t end) {
  std::string names;
  for (std::size_t i = first; i < end; ++i)
    names += (i == first ? "\"" : ",\"") + memberName(i) + "\"";
  return names;
}

// `count` integer properties, of which the first and the last are required and the second needs
// the one before the last; members whose name starts "x-" are strings, and no other is admitted.
std::string manyPropertiesSchema(std::size_t count) {
  std::string properties;
  for (std::size_t i = 0; i < count; ++i) {
    properties += (i == 0 ? "\"" : ",\"") + memberName(i) + R"(":{"type":"integer"})";
  }
  return R"({"type":"object","properties":{)" + properties + R"(},"required":[)" +
         quotedNames(0, 1) + "," + quotedNames(count - 1, count) + R"(],"dependencies":{)" +
         quotedNames(1, 2) + ":[" + quotedNames(count - 2, count - 1) +
         R"(]},"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})";
}

// An object of `first` members, then the `count` members of manyPropertiesSchema in reverse order
// (the integer i for member i), without the one named `left`.
std::string manyMembers(std::size_t count, const std::string& first, const std::string& left = "") {
  std::string object = "{" + first;
  for (std::size_t i = count; i-- > 0;) {
    const std::string name = memberName(i);
    if (name == left) continue;
    if (object.size() > 1) object += ",";
    object += "\"" + name + "\":" + std::to_string(i);
  }
  return object + "}";
}

// A member's declared schema was found by walking every name of "properties", for each member
// validated and for each name of "required" and "dependencies" while the schema was built:
// 100,000 properties and as many members took 35 s to build and 47 s to be found valid (30,000:
// 3 s and 3.3 s), a walk per member that the work bound did not see. Names are now found in
// constant time, and "patternProperties", "additionalProperties", "required" and "dependencies"
// answer as before; coercion removes the members they refuse.
TEST(JsonSchemaMembers, ManyPropertiesAreFoundInConstantTime) {
  const std::string schema = manyPropertiesSchema(kManyProperties);
  const std::string middle = memberName(kManyProperties / 2);
  const std::clock_t start = std::clock();
  struct Case {
    const char* name;
    std::string value;
    Verdict verdict;
  };
  const Case cases[] = {
      {"every member, and one a pattern admits", manyMembers(kManyProperties, R"("x-a":"a")"), {}},
      {"a declared member of the wrong type",
       manyMembers(kManyProperties, "\"" + middle + R"(":"x")"),
       {"type", "#/" + middle}},
      {"a member of the wrong type for its pattern",
       manyMembers(kManyProperties, R"("x-a":1)"),
       {"patternProperties", "#/x-a"}},
      {"an undeclared member",
       manyMembers(kManyProperties, R"("other":1)"),
       {"additionalProperties", "#/other"}},
      {"a required member left out",
       manyMembers(kManyProperties, "", memberName(kManyProperties - 1)),
       {"required", "#"}},
      {"a dependency left out",
       manyMembers(kManyProperties, "", memberName(kManyProperties - 2)),
       {"dependencies", "#"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectVerdicts(schema, c.value, c.verdict);
  }
  Value value = parsedValue(
      manyMembers(kManyProperties, "\"" + middle + R"(":"x","other":1,"x-a":1,"x-b":"b")"));
  std::vector<std::string> violations;
  const Error error = value.coerce(schema, violations);
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_FALSE(error) << error.getSummary();
  EXPECT_EQ(violations, (std::vector<std::string>{"/" + middle, "/other", "/x-a"}));
  EXPECT_EQ(value.getObject().getSize(), kManyProperties + 1);
  EXPECT_LT(seconds, 60.0) << kManyProperties << " properties";
}

// An object's states keep a flag for each property name of a schema with "required" or
// "dependencies", and its end walks them; those walks count towards the work bound, and the names
// of "required" and "dependencies" towards the bound itself. Many objects against many names
// validate as before; a schema that reaches each object along many ways, each with 100,000 names,
// was stopped only after 43 s and is now stopped in seconds.
TEST(JsonSchemaMembers, WalksOverManyNamesCountTowardsTheBound) {
  const std::size_t names = kSanitized ? 20000 : 100000;
  // Walking the names of every object takes twice the least bound of a validation.
  const std::size_t objects = (std::size_t{1} << 29) / names;
  std::string unrelated = R"([{"x":1})";
  for (std::size_t i = 1; i < objects; ++i) unrelated += R"(,{"x":1})";
  const std::string dependencies =
      R"({"items":{"dependencies":{"x-trigger":[)" + quotedNames(0, names) + "]}}}";
  expectVerdicts(dependencies, unrelated + "]", {});
  expectVerdicts(dependencies, unrelated + R"(,{"x-trigger":1,"member0":0}])",
                 {"dependencies", "#/" + std::to_string(objects)});

  const std::string required = R"({"required":[)" + quotedNames(0, names) + "]}";

  std::string ways;
  for (int i = 0; i < 20000; ++i)
    ways += (i == 0 ? "" : ",") + std::string(R"({"$ref":"#/definitions/r"})");
  const std::string manyWays =
      R"({"definitions":{"r":)" + required + R"(},"items":{"anyOf":[)" + ways + "]}}";
  std::string empties = "[{}";
  for (int i = 0; i < 49; ++i) empties += ",{}";
  const std::clock_t start = std::clock();
  const Error error = parsedValue(empties + "]").validate(manyWays);
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), 16) << error.getSummary();
  EXPECT_LT(seconds, kSanitized ? 60.0 : 15.0);
}

// "dependencies" of `count` names, each needing one other name.
std::string manyDependencies(std::size_t count) {
  std::string dependencies = R"({"dependencies":{)";
  for (std::size_t i = 0; i < count; ++i) {
    dependencies +=
        (i == 0 ? "\"" : ",\"") + memberName(i) + R"(":["other)" + std::to_string(i) + "\"]";
  }
  return dependencies + "}}";
}

// The schema document gives each name of "dependencies" that lists other names a flag for every
// property name of its schema, in every object of the schema text, applied or not: 30,000 such
// names (640 KB) took 1.7 GB and 12 s to build. A schema whose flags need more than 320 MiB is
// refused with code 16 before it is built; one below that validates as before.
TEST(JsonSchemaBuild, DependencyFlagsAreBounded) {
  const std::string tooMany = manyDependencies(20000);
  const std::string inDefault = R"({"default":)" + tooMany + "}";
  const std::clock_t start = std::clock();
  for (const std::string& schema : {tooMany, inDefault}) {
    const Error error = parsedValue("{}").validate(schema);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getCode(), 16) << error.getSummary();
    Value value = parsedValue(R"({"member0":1})");
    std::vector<std::string> violations;
    EXPECT_EQ(value.coerce(schema, violations).getCode(), 16);
    EXPECT_TRUE(violations.empty());
  }
  EXPECT_LT(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, 10.0);

  const std::string fewer = manyDependencies(kSanitized ? 500 : 2000);
  expectVerdicts(fewer, R"({"member1":1,"other1":2})", {});
  expectVerdicts(fewer, R"({"other0":1,"member1":1})", {"dependencies", "#"});
}

// The refusal counts the flags the schema document makes: each distinct property name once, as
// the document keeps it, however often "properties", "required" and the lists of "dependencies"
// repeat it. 2,000 properties, all required and each needing the next 90, take 4 MB of flags;
// counted with their repeats they came to 372 million bytes, and the schema was refused (16).
TEST(JsonSchemaBuild, DependencyFlagsCountEachNameOnce) {
  constexpr std::size_t kNames = 2000;
  constexpr std::size_t kListed = 90;
  std::string properties;
  std::string dependencies;
  for (std::size_t i = 0; i < kNames; ++i) {
    const std::string separator = i == 0 ? "\"" : ",\"";
    properties += separator + memberName(i) + R"(":{"type":"integer"})";
    dependencies += separator + memberName(i) + "\":[";
    for (std::size_t j = 1; j <= kListed; ++j)
      dependencies += (j == 1 ? "\"" : ",\"") + memberName((i + j) % kNames) + "\"";
    dependencies += "]";
  }
  const std::string schema = R"({"type":"object","properties":{)" + properties +
                             R"(},"required":[)" + quotedNames(0, kNames) +
                             R"(],"dependencies":{)" + dependencies + "}}";
  expectVerdicts(schema, manyMembers(kNames, ""), {});
  expectVerdicts(schema, manyMembers(kNames, "", memberName(kNames - 1)), {"required", "#"});
}

}  // namespace
}  // namespace brenlo::core::json
