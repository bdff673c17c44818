// Schema patterns: draft 4's verdicts (ECMA 262 expressions, searched for in the text) and the
// bounds on compiling and searching them.
#include <gtest/gtest.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "shared_core/json/Json.hpp"
#include "shared_core/json/JsonSchemaPattern.hpp"
#include "shared_core/json/JsonStateAllocator.hpp"
#include "shared_core/json/JsonTestSupport.hpp"

namespace brenlo::core::json {
namespace {

using testing::parsedValue;

// JSON text of a string.
std::string quoted(const std::string& text) { return Value(text).write(); }

std::string repeated(const std::string& text, std::size_t count) {
  std::string result;
  for (std::size_t i = 0; i < count; ++i) result += text;
  return result;
}

// "valid"; "invalid KEYWORD at DOCUMENT"; "refused 17 KEYWORD at SCHEMA" for a schema refused
// before a value is looked at; "stopped" for a validation past the work bound (code 16).
std::string answer(const Error& error) {
  if (!error) return "valid";
  if (error.getCode() == 16) return "stopped";
  if (error.getCode() != 17) return "code " + std::to_string(error.getCode());
  if (!error.getProperty("document").empty()) {
    return "invalid " + error.getProperty("keyword") + " at " + error.getProperty("document");
  }
  return "refused 17 " + error.getProperty("keyword") + " at " + error.getProperty("schema");
}

// The answer of validate, which parseAndValidate gives too; a refusal also leaves coerce's value
// as it was.
std::string answerOf(const std::string& schema, const std::string& value) {
  const std::string validated = answer(parsedValue(value).validate(schema));
  Value reparsed;
  EXPECT_EQ(answer(reparsed.parseAndValidate(value, schema)), validated) << "parseAndValidate";
  if (validated.rfind("refused", 0) == 0) {
    Value coerced = parsedValue(value);
    std::vector<std::string> violations;
    EXPECT_EQ(answer(coerced.coerce(schema, violations)), validated) << "coerce";
    EXPECT_TRUE(violations.empty());
    EXPECT_EQ(coerced, parsedValue(value));
  }
  return validated;
}

// A "pattern" answers as draft 4 has it: the expression is ECMA 262's, found anywhere in the text.
// RapidJSON's own expressions dropped what they could not read (\d, \w, \s, \b, (?:...), ^$), and
// the keyword then accepted every string; Perl's syntax, read as it stands, differs from ECMA 262
// in the rows marked so; and a text read byte by byte would count "é" as two characters.
TEST(JsonSchemaPattern, StringsAnswerAsDraft4Has) {
  struct Case {
    const char* pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {R"(^\d+$)", "abc", false},
      {R"(^\d+$)", "123", true},
      {R"(^\d+$)", "\u0661\u0662", false},  // Arabic-Indic digits: ECMA 262's \d is ASCII
      {R"(^[A-Z]{3}-\d{4}$)", "ABC-1234", true},
      {R"(^[A-Z]{3}-\d{4}$)", "nonsense", false},
      {R"(^\w+$)", "two words", false},
      {R"(^\w+$)", "h\u00e9llo", false},
      {R"(^\S+$)", "a b", false},
      {R"(^(?:yes|no)$)", "maybe", false},
      {R"(^(?:yes|no)$)", "no", true},
      {R"(^$)", "not empty", false},
      {R"(^$)", "", true},
      {R"(\bcat\b)", "concatenate", false},
      {R"(\bcat\b)", "a cat.", true},
      {"cat", "concatenate", true},  // a search, not a match of the whole text
      {"^.$", "\u00e9", true},
      {"^.$", "\U0001F600", true},
      {"^..$", "\u00e9", false},
      {"^.$", "\n", false},
      {"^.$", "\u2028", false},
      {"^.$", "\f", true},          // Perl's "." stops at FF
      {"^.$", "\u0085", true},      // and at U+0085
      {"^.$", "\U00012028", true},  // and at code points whose low 16 bits are 2028
      {"a$", "a\n", false},         // Perl's "$" matches before a final newline
      {R"(^\s$)", "\u00a0", true},
      {R"(^\s$)", "\ufeff", true},
      {R"(^\s$)", "\u0085", false},
      {R"(^\v$)", "\v", true},  // Perl's \v is any vertical space
      {R"(^\v$)", "\n", false},
      {R"(^\u00e9$)", "\u00e9", true},  // Perl's \u is an upper-case letter
      {R"(^\uD83D\uDE00$)", "\U0001F600", true},
      {"^[\u00e9]$", "\u00e9", true},
      {R"(^\x41$)", "A", true},
      {R"(^(a)|b\1$)", "b", true},  // a group that matched nothing: Perl's backreference fails
      {R"(^(a+)\1$)", "aaaa", true},
      {R"(^(a+)\1$)", "aaa", false},
      {"^[]$", "", false},
      {"^[^]$", "\n", true},
      {"^[[:alpha:]]+$", "a", false},  // "[[:alpha:]" is a class, then "]+"
      {"^[[:alpha:]]+$", ":]]", true},
      {"^{$", "{", true},
      {"^a{,2}$", "a{,2}", true},
      {"(?<=a)b", "ab", true},  // lookbehind: more than ECMA 262 has, with Perl's meaning
      {"^a{0,300000}$", "a", true},
      {"^a{1,100000}$", "aaaa", true},
      {"^x{1,99999999999999999999}$", "xx", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + quoted(c.text));
    const std::string schema = R"({"type":"string","pattern":)" + quoted(c.pattern) + "}";
    EXPECT_EQ(answerOf(schema, quoted(c.text)), c.matches ? "valid" : "invalid pattern at #");
  }
}

// A schema of one string pattern.
std::string stringPatternSchema(const std::string& pattern) {
  return R"({"type":"string","pattern":)" + quoted(pattern) + "}";
}

// A class means what ECMA 262's class grammar says. A "-" stands for itself first and last, right
// after a range and after a class escape; Perl's syntax refused the last two ("Invalid range end"),
// and with them the whole schema, for patterns as common as "^[a-zA-Z0-9-_]+$". Perl also read
// "\c" before any character as a control character, "\1" in a class as an error, "\0123" as four
// octal digits and "\l" as a class of lower-case letters.
TEST(JsonSchemaPattern, ClassesMeanWhatEcma262Says) {
  struct Case {
    const char* pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"^[a-zA-Z0-9-_]+$", "Ab-9_", true},
      {"^[a-zA-Z0-9-_]+$", "a b", false},
      {"^[a-z0-9-.]+$", "a.b-c", true},
      {"^[0-9-+]+$", "1+2-3", true},
      {"^[a-b-c]$", "-", true},
      {"^[a-b-c]$", "c", true},
      {"^[a-b-c]$", "B", false},
      {"^[-a]$", "-", true},
      {"^[a-]$", "-", true},
      {"^[^-]$", "-", false},
      {"^[---]$", "-", true},
      {"^[--a]$", "Z", true},  // a range from "-" to "a"
      {R"(^[a\-z]$)", "m", false},
      {R"(^[\w-.]+$)", "a.b-c", true},  // after a class escape, "-" is itself (Annex B)
      {R"(^[\w-\.]+@[\w-]+$)", "a.b@c-d", true},
      {R"(^[\d-a-z]$)", "-", true},
      {R"(^[\d-a-z]$)", "m", false},  // "a" after the "-" starts no range: "\d", "-", "a", "-", "z"
      {R"(^[\d-\w]$)", "-", true},
      {R"(^[\x41-\x43]$)", "B", true},
      {"^[\u00e9-\u00eb]$", "\u00ea", true},
      {"^[\U0001F600-\U0001F602]$", "\U0001F601", true},
      {"^[[]$", "[", true},
      {"^[[:alpha:]]$", ":]", true},  // "[[:alpha:]" is a class of "[", ":", "a", "l", "p" and "h"
      {"^[[=a=]]$", "=]", true},
      {"^[[.a.]]$", "a]", true},
      {"^[!-[]$", "A", true},
      {R"(^[\b]$)", "\b", true},
      {R"(^[\c_]$)", "\x1f", true},
      {R"(^[\c1]$)", "\x11", true},
      {R"(^[\c*]+$)", R"(\c*)", true},  // "\" before no control letter is itself
      {R"(^\c1$)", R"(\c1)", true},
      {R"(^\c1$)", "\x11", false},
      {R"(^[\1]$)", "\x01", true},
      {R"(^[\8]$)", "8", true},
      {R"(^[\0123]+$)", "\n3", true},  // an octal escape of three digits at most
      {R"(^\0123$)", "\n3", true},
      {R"(^[\377]$)", "\u00ff", true},
      {R"(^[\l]$)", "q", false},
      {R"(^\l$)", "l", true},
      {R"(^[\U]$)", "U", true},
      {R"(^[\N{a}]+$)", "N{a}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + quoted(c.text));
    EXPECT_EQ(answerOf(stringPatternSchema(c.pattern), quoted(c.text)),
              c.matches ? "valid" : "invalid pattern at #");
  }
  for (const char* reversed : {"[a--]", "[a-[]", "[z-a]"}) {
    SCOPED_TRACE(reversed);
    EXPECT_EQ(answerOf(stringPatternSchema(reversed), R"("a")"), "refused 17 pattern at #");
  }
  const std::string names =
      R"({"patternProperties":{"^[a-z0-9-_]+$":{"type":"integer"}},"additionalProperties":false})";
  EXPECT_EQ(answerOf(names, R"({"a-b":1,"c_d":2})"), "valid");
  EXPECT_EQ(answerOf(names, R"({"a-b":"x"})"), "invalid patternProperties at #/a-b");
}

// A class is the union of its items, negated class escapes too. Boost.Regex kept the negated
// escapes of a class in one mask and took the characters outside all of their classes: "[\S\W]"
// refused every letter and space, and "[^\S\W]" accepted them. A class with one negated escape
// was read right all along (the last rows).
TEST(JsonSchemaPattern, AClassIsTheUnionOfItsNegatedEscapes) {
  struct Case {
    const char* pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {R"(^[\S\W]+$)", "hello world", true},
      {R"(^[\W\S]$)", " ", true},
      {R"(^[\S\W]$)", "\u00a0", true},
      {R"(^[\D\W]$)", "a", true},
      {R"(^[\D\W]$)", "5", false},
      {R"(^[\S\D]$)", "0", true},
      {R"(^[\S\D]$)", " ", true},
      {R"(^[^\S\W]$)", "a", false},
      {R"(^[^\S\W]$)", " ", false},
      {R"(^[^\D\S]$)", "5", false},
      {R"(^[^\D\W]$)", "5", true},
      {R"(^[^\D\W]$)", "a", false},
      {R"(^[^\D\W]$)", "\u0661", false},
      {R"(^[\D\W5]$)", "5", true},  // beside other items
      {R"(^[\D\W\d]$)", "5", true},
      {R"(^[^\W\D_]$)", "_", false},
      {R"(^[\W\D-]+$)", "-a-", true},
      {R"(^[\d-\W\S]$)", "-", true},  // after a class escape, "-" is itself
      {R"((?i)^[^\W\D]$)", "5", true},
      {R"((?i)^[\W\D]+$)", "aZ_ -", true},
      {R"(^[\s\S]$)", "a", true},
      {R"(^[^\W_]+$)", "a_b", false},
      {R"(^[^\W\d]+$)", "abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + quoted(c.text));
    EXPECT_EQ(answerOf(stringPatternSchema(c.pattern), quoted(c.text)),
              c.matches ? "valid" : "invalid pattern at #");
  }
  const std::string names =
      R"({"patternProperties":{"^[\\S\\W]+$":{"type":"string"}},"additionalProperties":false})";
  EXPECT_EQ(answerOf(names, R"({"key":"v","a b":"w"})"), "valid");
  EXPECT_EQ(answerOf(names, R"({"key":1})"), "invalid patternProperties at #/key");
}

// A backreference to a group that took no part matches the empty text, by number as by name;
// Perl's fails.
TEST(JsonSchemaPattern, BackreferencesToGroupsThatTookNoPartMatchTheEmptyText) {
  struct Case {
    const char* pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {R"(^(?:(a)|b)\1$)", "b", true},
      {R"(^(?:(?<n>a)|b)\k<n>$)", "b", true},
      {R"(^(?:(?<n>a)|b)\k<n>$)", "aa", true},
      {R"(^(?:(?<n>a)|b)\k<n>$)", "ab", false},
      {R"(^\1(a)$)", "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + quoted(c.text));
    EXPECT_EQ(answerOf(stringPatternSchema(c.pattern), quoted(c.text)),
              c.matches ? "valid" : "invalid pattern at #");
  }
}

// Where the answers still differ from ECMA 262's, as the README says: a group inside a repeat keeps
// what it captured in an earlier repetition (ECMA 262 clears it at each one), a range that ends in
// a class escape is read as a range to the escape's letter, and a backreference to a group the
// pattern does not have (Annex B reads an octal escape) or by name to a group that comes after it
// is refused, and letters that Perl gives escapes of their own keep Perl's meaning.
TEST(JsonSchemaPattern, DifferencesFromEcma262ThatRemain) {
  struct Case {
    const char* pattern;
    std::string text;
    std::string expected;
    const char* ecma262;
  };
  const Case cases[] = {
      {R"(^(?:(a)|b)+\1$)", "aba", "valid", "no match"},
      {R"(^(?:(a)|b)+\1$)", "ab", "invalid pattern at #", "a match"},
      {R"(^[a-\d]$)", "c", "valid", "no match"},
      {R"(^[a-\d]$)", "5", "invalid pattern at #", "a match"},
      {R"(^(a)\2$)", "a\x02", "refused 17 pattern at #", "a match"},
      {R"(^\k<n>(?<n>a)$)", "a", "refused 17 pattern at #", "a match"},
      {R"(^\a\e\h$)", "\a\x1b ", "valid", "no match"},
      {R"(^\a\e\h$)", "aeh", "invalid pattern at #", "a match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + quoted(c.text) + ", ECMA 262: " + c.ecma262);
    EXPECT_EQ(answerOf(stringPatternSchema(c.pattern), quoted(c.text)), c.expected);
  }
}

// Text with NULs is searched whole: RapidJSON searched up to the first NUL of the text and
// compiled the pattern up to its first NUL.
TEST(JsonSchemaPattern, NulsAreCharactersOfTheTextAndThePattern) {
  const std::string schema = R"({"pattern":"^a\u0000b$"})";
  EXPECT_EQ(answerOf(schema, R"("a\u0000b")"), "valid");
  EXPECT_EQ(answerOf(schema, R"("a")"), "invalid pattern at #");
  EXPECT_EQ(answerOf(R"({"pattern":"c"})", R"("a\u0000c")"), "valid");
}

// Member names are searched the same way, and a member that no pattern matches is additional.
TEST(JsonSchemaPattern, PatternPropertiesMatchNamesAsDraft4Has) {
  struct Case {
    const char* name;
    std::string schema;
    std::string value;
    std::string expected;
  };
  const std::string digits =
      R"({"patternProperties":{"^\\d+$":{"type":"integer"}},"additionalProperties":false})";
  const std::string oneCharacter =
      R"({"patternProperties":{"^.$":{"type":"integer"}},"additionalProperties":false})";
  const Case cases[] = {
      {"a name of digits", digits, R"({"1":1})", "valid"},
      {"a name of digits, the wrong type", digits, R"({"1":"one"})",
       "invalid patternProperties at #/1"},
      {"a name the pattern does not match", digits, R"({"x":1})",
       "invalid additionalProperties at #/x"},
      {"a name of one code point in two bytes", oneCharacter, "{\"\u00e9\":1}", "valid"},
      {"a name of two characters", oneCharacter, R"({"ab":1})",
       "invalid additionalProperties at #/ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answerOf(c.schema, c.value), c.expected);
  }
}

// Coercion removes the strings a pattern refuses and the members no pattern admits: with the
// patterns dropped, it kept every string.
TEST(JsonSchemaPattern, CoerceRemovesWhatThePatternsRefuse) {
  const std::string schema =
      R"({"properties":{"ids":{"items":{"pattern":"^\\d+$"}}},
          "patternProperties":{"^x-\\w+$":{}},"additionalProperties":false})";
  Value value = parsedValue(R"({"ids":["12","x1","7","\u0661"],"x-a":1,"x-\u00e9":2,"x-b":3})");
  std::vector<std::string> violations;
  const Error error = value.coerce(schema, violations);
  EXPECT_FALSE(error) << error.getSummary();
  EXPECT_EQ(violations, (std::vector<std::string>{"/ids/1", "/ids/2", "/x-\u00e9"}));
  EXPECT_EQ(value.write(), R"({"ids":["12","7"],"x-a":1,"x-b":3})");
}

// A pattern that a validator applies and that does not compile is refused, naming the keyword and
// the schema that holds it; RapidJSON dropped it, and "pattern" then accepted every string and
// "patternProperties" matched no name. Where no validator applies it (an unused definition, a
// value of "enum") it is left alone, as the other keywords are.
TEST(JsonSchemaPattern, PatternsThatDoNotCompileAreRefused) {
  struct Case {
    const char* name;
    std::string schema;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"an unclosed group", R"({"pattern":"(a"})", R"("a")", "refused 17 pattern at #"},
      {"an unclosed class", R"({"pattern":"[a-"})", R"("a")", "refused 17 pattern at #"},
      {"a repeat of nothing", R"({"pattern":"*a"})", R"("a")", "refused 17 pattern at #"},
      {"a repeat of a repeat", R"({"pattern":"a**"})", R"("a")", "refused 17 pattern at #"},
      {"a backreference to no group", R"({"pattern":"(a)\\2"})", R"("a")",
       "refused 17 pattern at #"},
      {"a number for a pattern", R"({"pattern":5})", R"("a")", "refused 17 pattern at #"},
      {"a Unicode property", R"({"pattern":"^\\p{L}$"})", R"("a")", "refused 17 pattern at #"},
      {"a call of the whole pattern", R"({"pattern":"a(?R)?b"})", R"("ab")",
       "refused 17 pattern at #"},
      {"in a property's schema", R"({"properties":{"a":{"pattern":"("}}})", R"({"b":1})",
       "refused 17 pattern at #/properties/a"},
      {"as a pattern property's name", R"({"patternProperties":{"(":{}}})", R"({"b":1})",
       "refused 17 patternProperties at #"},
      {"in a definition a reference reaches",
       R"({"properties":{"p":{"$ref":"#/definitions/d"}},"definitions":{"d":{"pattern":"["}}})",
       R"({"p":"x"})", "refused 17 pattern at #/definitions/d"},
      {"in an unused definition", R"({"definitions":{"d":{"pattern":"("}},"type":"string"})",
       R"("a")", "valid"},
      {"in an enum value", R"({"enum":[{"pattern":"("}]})", R"({"pattern":"("})", "valid"},
      {"groups nested 399 deep",
       R"({"pattern":")" + repeated("(", 399) + "a" + repeated(")", 399) + "\"}", R"("a")",
       "valid"},
      {"groups nested 400 deep",
       R"({"pattern":")" + repeated("(", 400) + "a" + repeated(")", 400) + "\"}", R"("a")",
       "refused 17 pattern at #"},
      {"a pattern of 64 KiB", R"({"pattern":")" + repeated("a", 65536) + "\"}",
       quoted(repeated("a", 65536)), "valid"},
      {"a longer pattern", R"({"pattern":")" + repeated("a", 65537) + "\"}", R"("a")",
       "refused 17 pattern at #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answerOf(c.schema, c.value), c.expected);
  }
}

// The refusal says what the schema breaks.
TEST(JsonSchemaPattern, TheRefusalNamesTheKeyword) {
  const Error error = parsedValue(R"("a")").validate(R"({"pattern":"(a"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getName(), "json-parse");
  EXPECT_EQ(error.getCode(), 17);
  EXPECT_EQ(error.getMessage(),
            R"(The schema's "pattern" holds what JSON Schema draft 4 does not allow there)");
}

double processorSeconds(std::clock_t since) {
  return static_cast<double>(std::clock() - since) / CLOCKS_PER_SEC;
}

std::string patternSchema(const std::string& pattern) {
  return R"({"pattern":)" + quoted(pattern) + "}";
}

// Patterns that RapidJSON expanded, followed by recursion or searched without end, and patterns
// that take any backtracking engine exponential time, each end in seconds with an answer, a
// refusal or the work bound. "^a{0,300000}$" ran out of stack (SIGSEGV), "^a{1,100000}$" did not
// answer for minutes, and an unused "a{1,100000000}" grew to 3 GB.
TEST(JsonSchemaPattern, PathologicalPatternsEndInSeconds) {
  struct Case {
    const char* name;
    std::string schema;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"a{0,300000}", patternSchema("^a{0,300000}$"), R"("a")", "valid"},
      {"a{1,100000}", patternSchema("^a{1,100000}$"), R"("aaaa")", "valid"},
      {"a{1,2147483647}", patternSchema("a{1,2147483647}"), quoted(repeated("a", 1000)), "valid"},
      {"a{1,100000000} in an unused definition",
       R"({"definitions":{"unused":{"pattern":"a{1,100000000}"}},"type":"integer"})", "5", "valid"},
      {"nested groups", patternSchema(repeated("(", 5000) + "a" + repeated(")", 5000)), R"("a")",
       "refused 17 pattern at #"},
      {"a pattern of 1 MB", patternSchema(repeated("a|", 1 << 19)), R"("a")",
       "refused 17 pattern at #"},
      {"(a*)*b", patternSchema("(a*)*b"), quoted(repeated("a", 30)), "stopped"},
      {"(a|aa)*c over 100,000 characters", patternSchema("(a|aa)*c"), quoted(repeated("a", 100000)),
       "stopped"},
      {"a backreference over every split", patternSchema(R"(^(.*)\1$)"),
       quoted(repeated("a", 60000) + "b"), "stopped"},
      {"each search found within its limit, all of them past the bound",
       R"({"items":{"pattern":"(a|aa)*c"}})",
       "[" + repeated(quoted(repeated("a", 22) + "bc") + ",", 2000) + "\"c\"]", "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::clock_t start = std::clock();
    EXPECT_EQ(answer(parsedValue(c.value).validate(c.schema)), c.expected);
    EXPECT_LT(processorSeconds(start), 60.0);
  }
}

// A repeated group keeps saved states for each of its repeats, and Boost.Regex's own store of them
// (4 MB) was full after some tens of kilobytes of ordinary text: these were stopped with code 16
// in milliseconds, blaming the step bound. They are answered, whether they match or not.
TEST(JsonSchemaPattern, LongOrdinaryStringsAreAnswered) {
  struct Case {
    const char* pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {R"(^(\w+\s?)*$)", repeated("word ", 10000), true},
      {R"(^\w+(,\w+)*$)", repeated("abc,", 30000) + "z", true},
      {R"(^\w+(,\w+)*$)", repeated("abc,", 30000) + "z!", false},
      {"^[a-z]+(?:-[a-z]+)*$", repeated("ab-", 100000) + "z", true},
      {"^[a-z]+(?:-[a-z]+)*$", repeated("ab-", 500000) + "z", true},
      {R"(^([^,]+,)*[^,]+$)", repeated("ab,", 30000) + "z", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::to_string(c.text.size()) + " bytes");
    EXPECT_EQ(answer(parsedValue(quoted(c.text)).validate(patternSchema(c.pattern))),
              c.matches ? "valid" : "invalid pattern at #");
  }
}

// A stopped validation names the bound it reached: the states of one search, the memory of the
// saved states (a repeated group over 3.5 MB of words), or the steps of many searches together.
TEST(JsonSchemaPattern, TheStopNamesTheBoundReached) {
  struct Case {
    const char* name;
    std::string schema;
    std::string value;
    const char* bound;
  };
  const Case cases[] = {
      {"one search past its states", patternSchema("(a*)*b"), quoted(repeated("a", 30)),
       "states of one search of a pattern"},
      {"saved states past the memory", patternSchema(R"(^(\w+\s?)*$)"),
       quoted(repeated("word ", 700000)), "bytes of validator states"},
      {"searches past the steps", R"({"items":{"pattern":"(a|aa)*c"}})",
       "[" + repeated(quoted(repeated("a", 22) + "bc") + ",", 2000) + "\"c\"]", " steps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error error = parsedValue(c.value).validate(c.schema);
    ASSERT_EQ(error.getCode(), 16) << error.getSummary();
    const std::string message = error.getMessage();
    EXPECT_EQ(message.rfind("Validation was stopped: the value needs more work to validate against "
                            "the schema than the bound of ",
                            0),
              0U)
        << message;
    EXPECT_TRUE(message.ends_with(c.bound)) << message;
  }
}

// A repeat entered again finds its count back through the counts that the repeats inside it hold,
// and a state of nested repeats costs time in proportion to them: repeats nested 399 deep took
// 12 s to reach the states of one search, counted repeats nested three deep over 10,000
// characters 29 s and four deep 110 s, where "(a*)*b" takes about a second. All stop with code 16
// in times of the same order.
TEST(JsonSchemaPattern, NestedRepeatsStopAsSoonAsShallowOnes) {
  const auto stopSeconds = [](const std::string& pattern, const std::string& text) {
    const std::clock_t start = std::clock();
    EXPECT_EQ(answer(parsedValue(quoted(text)).validate(patternSchema(pattern))), "stopped")
        << pattern;
    return processorSeconds(start);
  };
  const double shallow = stopSeconds("(a*)*b", repeated("a", 30));
  struct Case {
    std::string pattern;
    std::string text;
  };
  const Case cases[] = {
      {repeated("(", 399) + "a" + repeated(")*", 399) + "$", repeated("a", 50) + "b"},
      {repeated("(?:", 399) + "a" + repeated(")*", 399) + "$", repeated("a", 50) + "b"},
      {"^(((a{0,1000}){0,1000}){0,1000})b$", repeated("a", 10000)},
      {"^((((a{0,1000}){0,1000}){0,1000}){0,1000})b$", repeated("a", 100000)},
      {"^((a{0,1000}){0,1000})b$", repeated("a", 100000)},
      {repeated("(?:", 100) + "a" + repeated("){0,1000}", 100) + "$", repeated("a", 10000) + "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 60));
    EXPECT_LT(stopSeconds(c.pattern, c.text), 4 * shallow);
  }
}

// Patterns of counted groups, nested too, keep their answers.
TEST(JsonSchemaPattern, CountedGroupsAnswer) {
  struct Case {
    const char* pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {R"(^(\d{1,3}\.){3}\d{1,3}$)", "192.168.0.1", true},
      {R"(^(\d{1,3}\.){3}\d{1,3}$)", "192.168.0", false},
      {R"(^[a-z]{1,10}(\.[a-z]{1,10}){0,5}$)", "a.bc.def", true},
      {R"(^[a-z]{1,10}(\.[a-z]{1,10}){0,5}$)", "a.b.c.d.e.f.g", false},
      {"^((ab){1,3}c){2}$", "ababcabc", true},
      {"^((ab){1,3}c){2}$", "ababababcabc", false},
      {"^(((a{0,1000}){0,1000}){0,1000})b$", repeated("a", 2000) + "b", true},
      {"^(?:(?:a{2}){2,3}b){2}$", "aaaabaaaaaab", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::to_string(c.text.size()) + " characters");
    EXPECT_EQ(answerOf(stringPatternSchema(c.pattern), quoted(c.text)),
              c.matches ? "valid" : "invalid pattern at #");
  }
}

// An alternation of distinct six-letter words, `bytes` long at most, anchored at both ends.
std::string wordAlternation(std::size_t bytes, std::size_t seed) {
  std::string pattern = "^(?:";
  for (std::size_t word = seed * 100000; pattern.size() + 9 <= bytes; ++word) {
    if (pattern.size() > 4) pattern += '|';
    for (std::size_t digits = word, i = 0; i < 6; ++i, digits /= 16) {
      pattern += static_cast<char>('a' + digits % 16);
    }
  }
  return pattern + ")$";
}

// A schema of `count` patterns under "allOf".
std::string allOfPatterns(std::size_t count, const std::function<std::string(std::size_t)>& nth) {
  std::string schema = R"({"allOf":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) schema += ',';
    schema += patternSchema(nth(i));
  }
  return schema + "]}";
}

// Compiling a schema's patterns counts towards the bounds of the validation. 300 patterns of 64
// KiB held 1.1 GB and took 16 s to compile (each twice, for the check and for the first search),
// with no code 16. Compiling is bounded by the least bounds of a validation, in work (forty
// patterns of words) and in memory (alternations of single letters, some 16 MB each compiled);
// past them the validation and the coercion stop, whatever the check would have found after.
TEST(JsonSchemaPattern, CompilingTheSchemasPatternsIsBounded) {
  struct Case {
    const char* name;
    std::string schema;
    const char* bound;
  };
  const Case cases[] = {
      {"forty patterns of words",
       allOfPatterns(40, [](std::size_t i) { return wordAlternation(65000, i); }), " steps"},
      {"forty patterns of words, then one that does not compile",
       allOfPatterns(41, [](std::size_t i) { return i < 40 ? wordAlternation(65000, i) : "("; }),
       " steps"},
      {"thirty alternations of letters",
       allOfPatterns(30,
                     [](std::size_t i) { return "x" + std::to_string(i) + repeated("|a", 32000); }),
       " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::clock_t start = std::clock();
    const Error error = parsedValue(R"("abcdef")").validate(c.schema);
    EXPECT_LT(processorSeconds(start), 30.0);
    ASSERT_EQ(error.getCode(), 16) << error.getSummary();
    EXPECT_EQ(error.getMessage().rfind(
                  "Validation was stopped: compiling the schema's patterns needs more than the "
                  "bound of ",
                  0),
              0U)
        << error.getMessage();
    EXPECT_TRUE(error.getMessage().ends_with(c.bound)) << error.getMessage();
    Value coerced = parsedValue(R"("abcdef")");
    std::vector<std::string> violations;
    EXPECT_EQ(coerced.coerce(c.schema, violations).getCode(), 16);
  }
}

// A pattern is compiled and charged once however many schemas apply it: 300 copies of a pattern of
// 64 KiB were compiled 600 times, and charged each time they would be past the bound.
TEST(JsonSchemaPattern, APatternAppliedInManyPlacesIsCompiledOnce) {
  const std::string pattern = wordAlternation(65000, 0);
  const std::string schema = allOfPatterns(300, [&pattern](std::size_t) { return pattern; });
  EXPECT_EQ(answerOf(schema, R"("aaaaaa")"), "valid");
  EXPECT_EQ(answerOf(schema, R"("abcdef")"), "invalid allOf at #");
}

}  // namespace

namespace detail {
namespace {

// Text is read a code point at a time forwards and backwards alike (lookbehind and \b step back),
// and a byte that starts no well-formed sequence is one character.
TEST(SchemaPatternSearch, CodePointsOfUtf8AndStrayBytes) {
  struct Case {
    const char* pattern;
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {"^.$", "\xff", true},
      {"^..$", "\xe2\x82", true},  // a sequence cut short: two characters
      {"^.$", "\xe2\x82\xac", true},
      {"^.$", "\xed\xa0\x80", false},  // an encoded surrogate is three stray bytes
      {"^.$", "\xc0\xaf", false},      // an overlong form is two
      {"(?<=\u00e9)x", "\u00e9x", true},
      {"(?<=^.)x", "\xffx", true},
      {"(?<=^.)x", "\U0001F600x", true},
      {"(?<=^..)x", "\xf0\x9f\x98x", false},  // three stray bytes: three characters
      {"(?<=^...)x", "\xf0\x9f\x98x", true},
      {"\\bx", "\u00e9x", true},
      {"\\Bx", "ax", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::optional<SchemaPattern> pattern = SchemaPattern::compile(c.pattern);
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->search(c.text), c.found);
  }
  EXPECT_FALSE(SchemaPattern::compile("\xff"));  // a pattern must be UTF-8
}

std::string utf8Of(char32_t c) {
  std::string text;
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  } else if (c < 0x10000) {
    text += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
             static_cast<char>(0x80 | (c & 0x3F))};
  } else {
    text += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
             static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  return text;
}

// A class of two negated escapes takes a character exactly when either escape alone takes it, for
// every character of the classes' reach and past it, and stray bytes: the complements written out
// for such a class leave out nothing of the escapes' meaning, nor add to it.
TEST(SchemaPatternSearch, TwoNegatedEscapesInAClassMeanEitherEscape) {
  std::vector<std::string> texts{"\xff", utf8Of(0x10000), utf8Of(0x10FFFF)};
  for (char32_t c = 0; c < 0x3100; ++c) texts.push_back(utf8Of(c));
  for (const char32_t c : {0xFEFEU, 0xFEFFU, 0xFF00U, 0xFFFFU}) texts.push_back(utf8Of(c));
  const auto compiled = [](const std::string& source) {
    std::optional<SchemaPattern> pattern = SchemaPattern::compile(source);
    EXPECT_TRUE(pattern) << source;
    return pattern.value_or(*SchemaPattern::compile("^$"));
  };
  for (const char first : std::string("DSWHV")) {
    for (const char second : std::string("DSWHV")) {
      const std::string escapes = std::string{'\\', first, '\\', second};
      SCOPED_TRACE(escapes);
      const SchemaPattern either = compiled("^[" + escapes + "]$");
      const SchemaPattern neither = compiled("^[^" + escapes + "]$");
      const SchemaPattern alone = compiled(std::string{'^', '\\', first, '$'});
      const SchemaPattern other = compiled(std::string{'^', '\\', second, '$'});
      std::size_t wrong = 0;
      for (const std::string& text : texts) {
        const bool expected = alone.search(text) || other.search(text);
        if (either.search(text) != expected || neither.search(text) == expected) {
          if (++wrong <= 3) ADD_FAILURE() << "wrong on " << ::testing::PrintToString(text);
        }
      }
      EXPECT_EQ(wrong, 0U);
    }
  }
}

// A search charges the budget in use for the states it visits and the characters it steps over,
// and stops when the budget runs out; without a budget only its own limit of states holds.
TEST(SchemaPatternSearch, SearchesChargeTheBudgetInUse) {
  const std::optional<SchemaPattern> pattern = SchemaPattern::compile("(a|aa)*c");
  ASSERT_TRUE(pattern);
  const std::string text(20, 'a');
  EXPECT_FALSE(pattern->search(text));

  StateAllocator small(1000, 1 << 20);
  const PatternBudget::Use inUse(small);
  EXPECT_THROW(pattern->search(text), StateBudgetExhausted);

  StateAllocator large(std::size_t{1} << 26, 1 << 20);
  const PatternBudget::Use largeInUse(large);
  EXPECT_FALSE(pattern->search(text));
  EXPECT_THROW(large.charge((std::size_t{1} << 26) - 1000), StateBudgetExhausted);
}

// The saved states of a search may take what the memory bound of the budget in use leaves free,
// and a search past it stops naming the memory; without a budget Boost.Regex's store of 4 MB holds.
TEST(SchemaPatternSearch, SavedStatesTakeWhatTheMemoryBoundLeaves) {
  const std::optional<SchemaPattern> pattern = SchemaPattern::compile(R"(^(\w+\s?)*$)");
  ASSERT_TRUE(pattern);
  const std::string text = repeated("word ", 20000);
  const auto stopOf = [&pattern, &text]() {
    try {
      pattern->search(text);
    } catch (const StateBudgetExhausted& stop) {
      return stop.limit == StateBudgetExhausted::Limit::bytes ? "bytes" : "other";
    }
    return "found";
  };
  EXPECT_STREQ(stopOf(), "bytes");

  StateAllocator roomy(std::size_t{1} << 26, std::size_t{64} << 20);
  const PatternBudget::Use roomyInUse(roomy);
  EXPECT_STREQ(stopOf(), "found");

  StateAllocator tight(std::size_t{1} << 26, std::size_t{65} << 20);
  const PatternBudget::Use tightInUse(tight);
  static_cast<void>(tight.Malloc(std::size_t{64} << 20));  // held until the allocator ends
  EXPECT_STREQ(stopOf(), "bytes");
}

// Small blocks freed by dropped validators are kept for reuse, yet the memory bound is what it
// was: a block that fits only once the kept ones are given back is handed out, one that does not
// fit stops with the bound, and reused blocks are charged their step as new ones are.
TEST(StateAllocatorReuse, KeptBlocksNeverStopAValidationEarly) {
  StateAllocator states(1000, 4096);
  std::vector<void*> small;
  for (int i = 0; i < 64; ++i) small.push_back(states.Malloc(48));
  for (void* block : small) StateAllocator::Free(block);
  EXPECT_EQ(states.heldBytes(), 0u);

  void* reused = states.Malloc(40);  // the same size once rounded up
  EXPECT_EQ(states.heldBytes(), 48u);
  void* large = states.Malloc(4000);  // fits once the kept blocks are given back
  EXPECT_EQ(states.heldBytes(), 4048u);
  EXPECT_THROW(states.Malloc(64), StateBudgetExhausted);
  StateAllocator::Free(large);
  StateAllocator::Free(reused);

  states.charge(1000 - 67 - 1);  // 66 blocks taken and one refused, each a step; one left
  EXPECT_NE(states.Malloc(48), nullptr);
  EXPECT_THROW(states.Malloc(48), StateBudgetExhausted);
}

// The store of a validation compiles a pattern the first time it is asked, for the schema check,
// and hands the same compiled pattern to every later ask, charging the budget in use once: the
// steps before compiling, the memory it holds after.
TEST(CompiledPatterns, APatternIsCompiledAndChargedOnce) {
  const std::string source = R"(^[a-z]{1,10}(\.[a-z]{1,10}){0,5}$)";
  std::size_t steps = 0;
  std::size_t bytes = 0;
  {
    CompiledPatterns patterns;
    StateAllocator roomy(std::size_t{1} << 26, std::size_t{1} << 30);
    const PatternBudget::Use roomyInUse(roomy);
    const CompiledPatterns::Use patternsInUse(patterns);
    EXPECT_TRUE(isSchemaPattern(source));
    steps = patterns.compileSteps();
    bytes = patterns.heldBytes();
    EXPECT_GT(bytes, source.size());
    EXPECT_EQ(roomy.heldBytes(), bytes);
  }

  CompiledPatterns patterns;
  const CompiledPatterns::Use patternsInUse(patterns);
  StateAllocator exact(steps, std::size_t{1} << 30);
  const PatternBudget::Use exactInUse(exact);
  const SchemaPattern* first = patterns.find(source);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(patterns.find(source), first);  // no charge: the budget has no step left
  EXPECT_TRUE(isSchemaPattern(source));
  EXPECT_EQ(patterns.compileSteps(), steps);
  EXPECT_THROW(patterns.find("^b$"), StateBudgetExhausted);
  EXPECT_EQ(patterns.heldBytes(), bytes);

  StateAllocator tight(std::size_t{1} << 26, 16);
  const PatternBudget::Use tightInUse(tight);
  EXPECT_THROW(patterns.find("^c$"), StateBudgetExhausted);
  EXPECT_EQ(patterns.heldBytes(), bytes);  // not kept

  // A stop met in the check is recorded, and the check goes on without compiling.
  EXPECT_FALSE(patterns.checkStop());
  EXPECT_TRUE(isSchemaPattern("^d$"));
  ASSERT_TRUE(patterns.checkStop());
  EXPECT_EQ(patterns.checkStop()->limit, StateBudgetExhausted::Limit::bytes);
  EXPECT_TRUE(isSchemaPattern("("));
  EXPECT_EQ(patterns.heldBytes(), bytes);
}

}  // namespace
}  // namespace detail
}  // namespace brenlo::core::json
