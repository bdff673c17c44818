// Escaping and unescaping: each escaper's table of inputs, the single-pass guarantees, and the
// JSON literal round trip that settings files rely on.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/StringUtils.hpp"
#include "shared_core/LogTestSupport.hpp"

namespace brenlo::core::string_utils {
namespace {

using namespace std::string_literals;

// Runs every escaper through one table by giving them all the same one-argument signature.
TEST(StringEscaping, EscaperTable) {
  using Escaper = std::function<std::string(const std::string&)>;
  // A default argument is not part of a function's type, so htmlEscape needs a lambda for each
  // setting of its flag, while the other escapers convert directly.
  const Escaper html = [](const std::string& t) { return htmlEscape(t); };
  const Escaper htmlBreaks = [](const std::string& t) { return htmlEscape(t, true); };
  struct Case {
    const char* name;
    Escaper escaper;
    std::string input;
    std::string expected;
  };
  // The expected texts are C++ literals, so their backslashes are doubled once more: "\\074" is
  // the four characters \074. The zero byte is added as a char, since a plain C string would end
  // at it.
  const Case cases[] = {
      {"html: all six", html, "<a href='x'>\"&\"</a>",
       "&lt;a href=&#x27;x&#x27;&gt;&quot;&amp;&quot;&lt;&#x2F;a&gt;"},
      {"html keeps line breaks without the flag", html, "a\r\nb", "a\r\nb"},
      {"html with the flag", htmlBreaks, "a\r\nb<", "a&#13;&#10;b&lt;"},
      {"html: an entity is escaped again", html, "&amp;", "&amp;amp;"},
      {"js: closing script tag", jsLiteralEscape, "</script>", "\\074/script>"},
      {"js: quotes, backslash, line breaks", jsLiteralEscape, "a'b\"c\\d\r\n",
       "a\\'b\\\"c\\\\d\\r\\n"},
      {"js: tab and other controls pass", jsLiteralEscape, "\t\x01", "\t\x01"},
      {"js: a backslash added by another escape is not escaped again", jsLiteralEscape, "\\<",
       "\\\\\\074"},
      {"json-html", jsonHtmlEscape, "<b>&'", "\\u003cb\\u003e\\u0026'"},
      {"json literal: the four named", jsonLiteralEscape, "a\\b\"c\rd\ne", "a\\\\b\\\"c\\rd\\ne"},
      {"json literal: tab, backspace, form feed", jsonLiteralEscape, "\t\b\f", "\\t\\b\\f"},
      {"json literal: other controls and DEL", jsonLiteralEscape, "\x01\x1f\x7f"s + '\0',
       "\\u0001\\u001f\\u007f\\u0000"},
      {"json literal: UTF-8 and slash stay", jsonLiteralEscape, "\xC3\xA9/'", "\xC3\xA9/'"},
      {"single quote", singleQuoteEscape, "it's a\\b\"", "it\\'s a\\\\b\""},
      {"xml: ampersand first, then less-than", xmlTextEscape, "a<b>&c\"", "a&lt;b>&amp;c\""},
      {"xml: an existing entity is escaped again", xmlTextEscape, "&lt;", "&amp;lt;"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.escaper(c.input), c.expected);
  }
  // Empty input is checked apart from the table, for every escaper, including the two-pass XML
  // one.
  for (const Escaper& escaper :
       {html, htmlBreaks, Escaper(jsLiteralEscape), Escaper(jsonHtmlEscape),
        Escaper(jsonLiteralEscape), Escaper(singleQuoteEscape), Escaper(xmlTextEscape)}) {
    EXPECT_EQ(escaper(""), "");
  }
}

// Each input goes through both functions, so a row shows where they part: the answers differ only
// when a complete tag stands in the input itself, as in "a<br/>b".
TEST(StringEscaping, HtmlUnescapeAndPlainText) {
  struct Case {
    const char* name;
    std::string input;
    std::string unescaped;
    std::string plain;
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"all six entities", "&lt;&gt;&quot;&#x27;&#x2F;&amp;", "<>\"'/&", "<>\"'/&"},
      {"one pass only", "&amp;lt;", "&lt;", "&lt;"},
      {"other references stay", "&#13;&nbsp;&#x41;", "&#13;&nbsp;&#x41;", "&#13;&nbsp;&#x41;"},
      {"lone and trailing ampersands", "a & b &", "a & b &", "a & b &"},
      {"a tag between letters", "a<br/>b", "a<br/>b", "ab"},
      {"a less-than without a later greater-than", "a < b", "a < b", "a < b"},
      {"a less-than at the very end", "ab<", "ab<", "ab<"},
      {"an escaped tag comes out as a tag", "&lt;b&gt;x", "<b>x", "<b>x"},
      {"a tag ending the text", "x<i>", "x<i>", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(htmlUnescape(c.input), c.unescaped);
    EXPECT_EQ(htmlToPlainText(c.input), c.plain);
  }
}

TEST(StringEscaping, RemoveControlCharacters) {
  // The bytes 0x09 to 0x0D lie between the two removed ranges and DEL lies above them. The removed
  // bytes 0x08 and 0x0E in the first check are the direct neighbours of that gap.
  const std::string kept = "\t\n\v\f\r\x7f";
  // The "b" is a literal of its own because a hexadecimal escape takes every hex digit that
  // follows, and "\x1fb" would be read as one escape.
  EXPECT_EQ(removeControlCharacters("a"s + '\0' + "\x01\x08" + kept + "\x0e\x1f" + "b"),
            "a" + kept + "b");
  // Only the escape byte goes; the printable rest of a terminal colour sequence stays.
  EXPECT_EQ(removeControlCharacters("\x1b[31mred\x1b[0m"), "[31mred[0m");
}

// Adds a count of the unescape failures to the captured log, so tests can tell a logged fallback
// from a silent success.
class JsonLiteralUnescape : public log::testing::LoggerFixture {
 protected:
  int errorRecords() const {
    int count = 0;
    for (const auto& record : capture->records()) {
      // The message is searched for within the record, so other text around it does not matter.
      if (record.level == log::ERROR &&
          record.text.find("Failed to unescape JS literal") != std::string::npos) {
        ++count;
      }
    }
    return count;
  }
};

// Covers both overloads with one literal that holds characters of three and four UTF-8 bytes and
// all controls, zero included.
TEST_F(JsonLiteralUnescape, RoundTripOfEveryControlCharacter) {
  std::string text = "plain \\ \" / \xE2\x82\xAC \xF0\x9F\x98\x80 ";
  for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
  text += '\x7f';
  // The escaper gives only the body of the literal, so the quotes the parser needs are added here.
  const std::string literal = "\"" + jsonLiteralEscape(text) + "\"";
  EXPECT_EQ(jsonLiteralUnescape(literal), text);
  std::string result;
  ASSERT_FALSE(jsonLiteralUnescape(literal, &result));
  EXPECT_EQ(result, text);
  EXPECT_EQ(errorRecords(), 0);
}

TEST_F(JsonLiteralUnescape, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string value;  // the string form's answer
    bool logged;
    const char* errorCategory;  // the error form: nullptr on success
    // A negative code means that the code is not compared; the parse failures are checked by
    // category alone.
    int errorCode;
  };
  const Case cases[] = {
      {"unicode escape", "\"\\u00e9\\u20ac\"", "\xC3\xA9\xE2\x82\xAC", false, nullptr, 0},
      {"empty literal", "\"\"", "", false, nullptr, 0},
      {"no quotes", "abc", "abc", true, "json-parse", -1},
      {"a number", "42", "42", true, "generic", 22},
      {"a raw tab inside the quotes", "\"a\tb\"", "\"a\tb\"", true, "json-parse", -1},
      {"an unknown escape", "\"a\\qb\"", "\"a\\qb\"", true, "json-parse", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records add up over the rows, so each row compares the count before and after its own call
    // of the string form.
    const int before = errorRecords();
    EXPECT_EQ(jsonLiteralUnescape(c.input), c.value);
    EXPECT_EQ(errorRecords() - before, c.logged ? 1 : 0);

    // A marker that shows whether the output was written: a failure must leave it in place, while
    // the empty literal must replace it with an empty text.
    std::string result = "untouched";
    const Error error = jsonLiteralUnescape(c.input, &result);
    if (c.errorCategory == nullptr) {
      EXPECT_FALSE(error) << error;
      EXPECT_EQ(result, c.value);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), c.errorCategory);
    if (c.errorCode >= 0) {
      EXPECT_EQ(error.getCode(), c.errorCode);
    }
    EXPECT_EQ(result, "untouched");
  }
}

}  // namespace
}  // namespace brenlo::core::string_utils
