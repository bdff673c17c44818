/*
 * Pins down the exact response text, the error positions and which odd inputs are tolerated. The
 * two larger tests walk tables of cases in which a null pointer marks the opposite outcome, so a
 * row states either an expected error or the expected fields. SCOPED_TRACE names the failing row.
 */
#include "serve/protocol.h"

#include <gtest/gtest.h>

#include <variant>

namespace zorvid::serve {
namespace {

using nlohmann::json;

TEST(JsonRpc, EnvelopesHaveSortedKeysAndCompactText) {
  // The result lists b before a and holds a real newline. The output has the keys sorted and the
  // newline escaped as two characters, so a response stays on one line.
  EXPECT_EQ(json_rpc_result(json(7), json{{"b", 1}, {"a", "x\ny"}}),
            R"({"id":7,"jsonrpc":"2.0","result":{"a":"x\ny","b":1}})");
  EXPECT_EQ(
      json_rpc_error(std::nullopt, kMethodNotFound, "Method not found: "),
      R"({"error":{"code":-32601,"message":"Method not found: "},"id":null,"jsonrpc":"2.0"})");
}

TEST(ParseRequest, Lines) {
  struct Case {
    const char* name;
    const char* line;
    const char* error;  // nullptr: parses
    // Method and id are compared just for rows that parse; a null id there means that the request
    // must have none.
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
    if (c.error != nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      // An empty error text asks for a failure without fixing the library's wording, so just the
      // prefix is checked.
      if (*c.error != '\0') {
        EXPECT_EQ(std::get<std::string>(parsed), c.error);
      } else {
        EXPECT_TRUE(std::get<std::string>(parsed).starts_with("Parse error: "));
      }
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(parsed));
    const auto& request = std::get<JsonRpcRequest>(parsed);
    // A missing method, a numeric one and an array line all arrive as an empty method, not as a
    // parse error.
    EXPECT_EQ(request.method, c.method);
    if (c.id == nullptr) {
      EXPECT_FALSE(request.id.has_value());
    } else {
      ASSERT_TRUE(request.id.has_value());
      // The id is compared as JSON text, so a string keeps its quotes and an object id can be
      // checked in the same way.
      EXPECT_EQ(request.id->dump(), c.id);
    }
  }
}

TEST(SearchScope, Parse) {
  struct Case {
    const char* name;
    json params;
    const char* scope;  // nullptr: rejected
    bool hidden;
    std::optional<std::uint64_t> max_depth;
  };
  // Two outcomes are kept apart here: a scope that is absolute, has a dot component or holds a
  // backslash is an error, while a parameter of the wrong type falls back to its default. The
  // number 2 is built from a C++ int and so takes the signed branch of unsigned_param.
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

TEST(SearchScope, DepthCountsSlashesBelowTheScope) {
  SearchScope scope{"dir/", false, 1};
  EXPECT_TRUE(scope.admits_depth("dir/a.txt"));
  EXPECT_FALSE(scope.admits_depth("dir/sub/b.txt"));
  // "dirx/a.txt" shares the letters of the scope but not its slash, so it fails on the prefix
  // before any depth is counted.
  EXPECT_FALSE(scope.admits_depth("dirx/a.txt"));
  // A limit of 0 shuts out even files directly in the scope, since their slash count of 0 is not
  // below it. That differs from an unset limit, which admits any depth.
  scope.max_depth = 0;
  EXPECT_FALSE(scope.admits_depth("dir/a.txt"));
}

}  // namespace
}  // namespace zorvid::serve
