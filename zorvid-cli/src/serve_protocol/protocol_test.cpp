/*
 * Checks the wire format from outside: response envelopes as exact text, request lines through
 * parse_request, and the scope parameter through SearchScope. Most tests walk a table of named
 * cases, where a null pointer in the expected column stands for the other outcome, such as a
 * refusal or an absent id. Results come back as variants, so a case first asserts which
 * alternative is held and only then reads it. Error texts are compared up to their columns or in
 * full, which makes the wording and the position counting part of what is pinned here.
 */
#include "serve_protocol/protocol.h"

#include <gtest/gtest.h>

#include <variant>

namespace zorvid::serve {
namespace {

using nlohmann::json;

// The result is built with "b" before "a" and must come out sorted. In the raw string, \n is a
// backslash and a letter: the line break inside the value has to leave escaped, or one response
// would span two lines of a newline-delimited stream.
TEST(JsonRpc, EnvelopesHaveSortedKeysAndCompactText) {
  EXPECT_EQ(json_rpc_result(json(7), json{{"b", 1}, {"a", "x\ny"}}),
            R"({"id":7,"jsonrpc":"2.0","result":{"a":"x\ny","b":1}})");
  // The absent id must be written as null, not left out.
  EXPECT_EQ(
      json_rpc_error(std::nullopt, kMethodNotFound, "Method not found: "),
      R"({"error":{"code":-32601,"message":"Method not found: "},"id":null,"jsonrpc":"2.0"})");
}

// A line that ends inside a long text is refused with an excerpt of the text, cut at a
// character, not with the whole text it quoted back.
TEST(ParseRequest, UnfinishedLongTextIsQuotedInPart) {
  // The text is held in std::string because the long cases are computed, up to 1 MiB.
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;  // what the message quotes after the opening quote
  };
  const std::string two_byte = "\xC3\xA9";  // é
  // Both long cases keep 63 bytes after the opening quote: 63 letters, or one letter and 31
  // two-byte characters (1 + 31 * 2 = 63). The dots are added only when something was cut, so the
  // 20-letter text is quoted without them.
  const Case cases[] = {
      {"short text whole", std::string(20, 'a'), std::string(20, 'a')},
      {"long text cut", std::string(1 << 20, 'a'), std::string(63, 'a') + "..."},
      {"cut falls inside a character", "a" + [&] {
         std::string t;
         for (int i = 0; i < 1000; ++i) t += two_byte;
         return t;
       }(),
       "a" + [&] {
         std::string t;
         for (int i = 0; i < 31; ++i) t += two_byte;
         return t;
       }() + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input stops inside the string, with no closing quote, brace or newline. "status" does
    // not read its params, yet the fault must still be found, since skipped members are checked
    // for syntax too.
    const std::string line = R"({"id":1,"method":"status","params":")" + c.text;
    auto parsed = parse_request(line);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    const std::string& message = std::get<std::string>(parsed);
    const std::string expected = "Parse error: syntax error while parsing value - invalid "
                                 "string: missing closing quote; last read: '\"" +
                                 c.quoted + "' at line 1 column ";
    // Only the part before the column number is compared, because the column depends on how long
    // the text is.
    EXPECT_EQ(message.substr(0, expected.size()), expected);
    // Catches the rest of a 1 MiB text being quoted later in the message, which the prefix
    // comparison alone would let through.
    EXPECT_LT(message.size(), 256U);
  }
}

TEST(ParseRequest, Lines) {
  struct Case {
    const char* name;
    const char* line;
    const char* error;  // nullptr: parses
    const char* method;
    const char* id;
  };
  const Case cases[] = {
      {"blank line at line 2 column 0", "\n",
       "Parse error: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal at line 2 column 0",
       nullptr, nullptr},
      {"trailing comma", "{\"a\":1,}\n",
       "Parse error: syntax error while parsing object key - unexpected '}'; expected string "
       "literal at line 1 column 7",
       nullptr, nullptr},
      {"text after the value", "{} x\n", "", nullptr, nullptr},
      {"carriage return allowed", "{\"method\":\"status\",\"id\":\"a\"}\r\n", nullptr, "status",
       "\"a\""},
      {"numeric method", "{\"method\":5,\"id\":{\"k\":1}}\n", nullptr, "", "{\"k\":1}"},
      {"array line", "[1,2]\n", nullptr, "", nullptr},
      {"no id", "{\"method\":\"files\"}\n", nullptr, "files", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_request(c.line);
    // Three outcomes share this column: null means the line parses, a text is the exact message,
    // and an empty text means a refusal of which only the start is checked.
    if (c.error != nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      if (*c.error != '\0') {
        EXPECT_EQ(std::get<std::string>(parsed), c.error);
      } else {
        EXPECT_TRUE(std::get<std::string>(parsed).starts_with("Parse error: "));
      }
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(parsed));
    const auto& request = std::get<JsonRpcRequest>(parsed);
    EXPECT_EQ(request.method, c.method);
    if (c.id == nullptr) {
      EXPECT_FALSE(request.id.has_value());
    } else {
      ASSERT_TRUE(request.id.has_value());
      // Ids are compared as JSON text, so a string id keeps its quotes and the string "1" could
      // not pass for the number 1.
      EXPECT_EQ(request.id->dump(), c.id);
    }
  }
}

// A request line nested deeper than the bound is refused before anything of it is built (no
// copy of it, recursive or not, is ever made), at the bracket that goes too deep; the bound
// itself is accepted.
TEST(ParseRequest, NestingDepthIsBounded) {
  // Brackets are opened and closed in equal number, so the line is well-formed and depth is the
  // only reason to refuse it.
  auto nested = [](std::size_t depth, char open, char close) {
    return "{\"id\":1,\"method\":\"search\",\"params\":" + std::string(depth, open) +
           std::string(depth, close) + "}\n";
  };
  // Must repeat the opening text used in nested(), 35 bytes, because the expected column below is
  // derived from it.
  const std::size_t prefix = std::string_view("{\"id\":1,\"method\":\"search\",\"params\":").size();
  // The request object is the first level.
  auto deepest = parse_request(nested(kMaxRequestDepth - 1, '[', ']'));
  // The streamed std::get runs only when the assertion fails; on success the variant holds no
  // string and the call would throw.
  ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(deepest)) << std::get<std::string>(deepest);
  EXPECT_TRUE(std::get<JsonRpcRequest>(deepest).params.is_array());
  auto too_deep = parse_request(nested(kMaxRequestDepth, '[', ']'));
  ASSERT_TRUE(std::holds_alternative<std::string>(too_deep));
  // With the request object as level 1, the 256th bracket opens level 257. Before it stand 35
  // bytes of prefix and 255 brackets, hence column 290.
  EXPECT_EQ(std::get<std::string>(too_deep),
            "Parse error: nesting depth exceeds 256 at line 1 column " +
                std::to_string(prefix + kMaxRequestDepth - 1));

  std::string objects = "{\"id\":1,\"method\":\"status\",\"params\":";
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  // The extra brace closes the request object itself, after the 100,000 nested ones.
  objects += "1" + std::string(100000, '}') + "}\n";
  struct Case {
    const char* name;
    std::string line;
  };
  // The bound must hold wherever the nesting sits: in read and unread members, in the id, and in a
  // line that is no object. The deep id is never closed, so the depth fault has to be reported
  // before the end of input is reached.
  const Case cases[] = {
      {"100,000 objects", objects},
      {"1,000,000 arrays", nested(1000000, '[', ']')},
      {"deep id", "{\"id\":" + std::string(1000000, '[') + "}\n"},
      {"deep unread member", "{\"x\":" + std::string(1000000, '[') + std::string(1000000, ']') +
                                 ",\"method\":\"status\"}\n"},
      {"deep array line", std::string(1000000, '[') + std::string(1000000, ']') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_request(c.line);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_TRUE(
        std::get<std::string>(parsed).starts_with("Parse error: nesting depth exceeds 256 "))
        << std::get<std::string>(parsed);
  }
}

// Only "id", "method" and the params of the methods that read them are built: other members,
// and params that "status" or "reload" never read, cost nothing whatever their size. What is
// built is bounded by the length of the line.
TEST(ParseRequest, OnlyWhatTheMethodReadsIsBuiltWithinTheLinesBound) {
  // Gives 1,000,001 zeros in 2,000,003 bytes; the last one is added apart so that no comma trails.
  std::string zeros = "[";
  for (int i = 0; i < 1000000; ++i) zeros += "0,";
  zeros += "0]";
  struct Case {
    const char* name;
    std::string line;
    const char* method;  // nullptr: refused for its memory
    const char* params;  // the params built, as JSON text
    const char* id;
  };
  // At about 32 bytes per number the zeros would cost some 32 million bytes, while a line of this
  // length is allowed about 24.8 million (4 * 2,000,040 + 16,777,216). They are therefore refused
  // where they are built and harmless where they are skipped. Whether params are built depends on
  // the last "method" of the line, even if params come first or an earlier method would have read
  // them.
  const Case cases[] = {
      {"status never builds its params", R"({"id":1,"method":"status","params":)" + zeros + "}",
       "status", "null", "1"},
      {"reload never builds its params", R"({"params":)" + zeros + R"(,"method":"reload","id":2})",
       "reload", "null", "2"},
      {"unknown method", R"({"method":"nope","params":)" + zeros + "}", "nope", "null", nullptr},
      {"members the server does not read",
       R"({"x":)" + zeros + R"(,"method":"files","jsonrpc":)" + zeros +
           R"(,"params":{"scope":"src"}})",
       "files", R"({"scope":"src"})", nullptr},
      {"search params built when they come before the method",
       R"({"params":{"pattern":"a","glob":["*.rs",1,{"x":[2]}]},"id":{"k":[1,"x"]},"method":"search"})",
       "search", R"({"glob":["*.rs",1,{"x":[2]}],"pattern":"a"})", R"({"k":[1,"x"]})"},
      {"the last of a repeated member counts",
       R"({"method":"files","params":{"scope":"a"},"method":"search","params":{"scope":"b"},"id":1,"id":2})",
       "search", R"({"scope":"b"})", "2"},
      {"a method given twice, the last not a text",
       R"({"method":"files","params":{"scope":"a"},"method":7})", "", "null", nullptr},
      {"search params of a million values",
       R"({"id":1,"method":"search","params":{"glob":)" + zeros + "}}", nullptr, nullptr, nullptr},
      {"files params of a million values", R"({"id":1,"method":"files","params":)" + zeros + "}",
       nullptr, nullptr, nullptr},
      {"an id of a million values", R"({"id":)" + zeros + R"(,"method":"status"})", nullptr,
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The line with its newline is a temporary that is gone after this statement; the result may
    // be read later because it owns its strings and values.
    auto parsed = parse_request(c.line + "\n");
    if (c.method == nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      // The added 1 is the newline appended for the call, which counts towards the line's length.
      const std::size_t budget = kRequestMemoryPerByte * (c.line.size() + 1) + kRequestMemorySlack;
      EXPECT_TRUE(std::get<std::string>(parsed).starts_with(
          "Parse error: request values need more than " + std::to_string(budget) +
          " bytes of memory at line 1 column "))
          << std::get<std::string>(parsed);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(parsed)) << std::get<std::string>(parsed);
    const auto& request = std::get<JsonRpcRequest>(parsed);
    EXPECT_EQ(request.method, c.method);
    // Params that were not built are a null value, which dumps as the text null.
    EXPECT_EQ(request.params.dump(), c.params);
    if (c.id == nullptr) {
      EXPECT_FALSE(request.id.has_value());
    } else {
      ASSERT_TRUE(request.id.has_value());
      EXPECT_EQ(request.id->dump(), c.id);
    }
  }
  // Texts cost about their length: a long pattern is far within the bound.
  const std::string pattern(std::size_t{8} << 20, 'p');
  // The 8 MiB text costs about its own length against a bound of roughly 4 * 8 + 16 = 48 MiB.
  auto long_text =
      parse_request(R"({"method":"search","params":{"pattern":")" + pattern + "\"}}\n");
  ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(long_text));
  EXPECT_EQ(std::get<JsonRpcRequest>(long_text).params["pattern"], pattern);
}

// Members of the wrong type count as absent and are not refused; only a string scope can fail.
// Trailing slashes shrink to one while empty components inside stay. A lone "/" is rejected as
// absolute, not trimmed to the empty scope, which would mean the whole index.
TEST(SearchScope, Parse) {
  struct Case {
    const char* name;
    json params;
    const char* scope;  // nullptr: rejected
    bool hidden;
    std::optional<std::uint64_t> max_depth;
  };
  const Case cases[] = {
      {"no params", json(nullptr), "", false, std::nullopt},
      {"params not an object", json::array({1}), "", false, std::nullopt},
      {"directory", {{"scope", "src"}}, "src/", false, std::nullopt},
      {"trailing slashes", {{"scope", "src//"}}, "src/", false, std::nullopt},
      {"empty components kept", {{"scope", "a//b"}}, "a//b/", false, std::nullopt},
      {"slash alone", {{"scope", "/"}}, nullptr, false, std::nullopt},
      {"absolute", {{"scope", "/etc"}}, nullptr, false, std::nullopt},
      {"parent", {{"scope", "../x"}}, nullptr, false, std::nullopt},
      {"dot inside", {{"scope", "a/./b"}}, nullptr, false, std::nullopt},
      {"backslash", {{"scope", "a\\b"}}, nullptr, false, std::nullopt},
      {"scope not a string", {{"scope", 3}}, "", false, std::nullopt},
      {"hidden and depth", {{"hidden", true}, {"max_depth", 2}}, "", true, 2},
      {"negative depth ignored", {{"max_depth", -1}}, "", false, std::nullopt},
      {"fractional depth ignored", {{"max_depth", 1.5}}, "", false, std::nullopt},
      {"hidden not a bool", {{"hidden", "yes"}}, "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = SearchScope::parse(c.params);
    if (c.scope == nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_EQ(std::get<std::string>(parsed), kBadScope);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<SearchScope>(parsed));
    const auto& scope = std::get<SearchScope>(parsed);
    EXPECT_EQ(scope.scope, c.scope);
    EXPECT_EQ(scope.hidden, c.hidden);
    EXPECT_EQ(scope.max_depth, c.max_depth);
  }
}

// A path is admitted while the slashes after the scope number fewer than max_depth: "a.txt" has 0,
// which is below 1, and "sub/b.txt" has 1, which is not.
TEST(SearchScope, DepthCountsSlashesBelowTheScope) {
  SearchScope scope{"dir/", false, 1};
  EXPECT_TRUE(scope.admits_depth("dir/a.txt"));
  EXPECT_FALSE(scope.admits_depth("dir/sub/b.txt"));
  // The slash that ends the scope keeps a sibling directory with the same beginning out.
  EXPECT_FALSE(scope.admits_depth("dirx/a.txt"));
  // Zero is a real limit, unlike an absent max_depth: it shuts out even files directly in the
  // scope.
  scope.max_depth = 0;
  EXPECT_FALSE(scope.admits_depth("dir/a.txt"));
}

}  // namespace
}  // namespace zorvid::serve
