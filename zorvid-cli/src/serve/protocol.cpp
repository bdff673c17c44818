/*
 * Reads JSON-RPC request lines, writes the response envelopes and checks the parameters that
 * narrow a search. Malformed JSON gives an error text, while well-formed JSON of an unexpected
 * shape gives a request whose fields keep their defaults, for the caller to judge. A parsed scope
 * is either empty or ends in a slash, and the depth check depends on that form.
 */
#include "serve/protocol.h"

#include <algorithm>

namespace zorvid::serve {

using nlohmann::json;

std::string json_rpc_result(const std::optional<json>& id, const json& result) {
  json response = json::object();
  // A response carries an id even when the request had none; it is then null.
  response["id"] = id.value_or(json(nullptr));
  response["jsonrpc"] = "2.0";
  response["result"] = result;
  // With the replace handler, invalid UTF-8 in a result, such as bytes from a file, becomes
  // U+FFFD; the default handler would throw and leave the request without an answer.
  return response.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_rpc_error(const std::optional<json>& id, std::int32_t code,
                           std::string_view message) {
  json response = json::object();
  response["error"] = json{{"code", code}, {"message", std::string(message)}};
  response["id"] = id.value_or(json(nullptr));
  response["jsonrpc"] = "2.0";
  return response.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The reader's description without its "[json.exception...] " tag and its own position text.
std::string describe(const json::parse_error& e) {
  std::string what = e.what();
  if (!what.empty() && what.front() == '[') {
    const std::size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  const std::string_view prefix = "parse error";
  if (what.starts_with(prefix)) {
    // The first colon followed by a space ends the position text; later ones belong to the message
    // and stay.
    const std::size_t colon = what.find(": ");
    if (colon != std::string::npos) what.erase(0, colon + 2);
  }
  return what;
}

}  // namespace

std::variant<JsonRpcRequest, std::string> parse_request(std::string_view line) {
  json value;
  try {
    value = json::parse(line.begin(), line.end());
  } catch (const json::parse_error& e) {
    // `byte` counts the characters read, the one that failed included (end of input counts).
    const std::size_t fault = std::min(e.byte == 0 ? 0 : e.byte - 1, line.size());
    const std::string_view before = line.substr(0, fault);
    const std::size_t lines =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t column =
        last_newline == std::string_view::npos ? fault : fault - last_newline - 1;
    return "Parse error: " + describe(e) + " at line " + std::to_string(lines + 1) + " column " +
           std::to_string(column);
  }
  JsonRpcRequest request;
  if (value.is_object()) {
    if (auto it = value.find("id"); it != value.end()) request.id = *it;
    if (auto it = value.find("method"); it != value.end() && it->is_string()) {
      request.method = it->get<std::string>();
    }
    if (auto it = value.find("params"); it != value.end()) request.params = *it;
  }
  return request;
}

std::optional<std::uint64_t> unsigned_param(const json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, but a json value built from a C++ int is
  // signed, so the next branch accepts those from zero up. Fractions match neither and count as
  // absent.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::variant<SearchScope, std::string> SearchScope::parse(const json& params) {
  SearchScope out;
  std::string scope;
  if (params.is_object()) {
    if (auto it = params.find("scope"); it != params.end() && it->is_string()) {
      scope = it->get<std::string>();
    }
  }
  if (!scope.empty()) {
    // This test has to come before the trailing slashes are stripped, or "/" would become an empty
    // scope and search everything.
    if (scope.front() == '/' || scope.find('\\') != std::string::npos)
      return std::string(kBadScope);
    std::size_t start = 0;
    while (start <= scope.size()) {
      std::size_t end = scope.find('/', start);
      if (end == std::string::npos) end = scope.size();
      const std::string_view component(scope.data() + start, end - start);
      // Whole components are compared, so "a/../b" is rejected while a name such as "..a" passes.
      // Empty components pass too.
      if (component == "." || component == "..") return std::string(kBadScope);
      start = end + 1;
    }
    while (!scope.empty() && scope.back() == '/') scope.pop_back();
    // "src//" ends up as "src/". The final slash makes the prefix test stop at a directory
    // boundary, so "src/" does not admit "srcx/a".
    if (!scope.empty()) scope += '/';
  }
  out.scope = std::move(scope);
  if (params.is_object()) {
    if (auto it = params.find("hidden"); it != params.end() && it->is_boolean()) {
      out.hidden = it->get<bool>();
    }
  }
  out.max_depth = unsigned_param(params, "max_depth");
  return out;
}

bool SearchScope::admits_depth(std::string_view path) const {
  if (!path.starts_with(scope)) return false;
  if (!max_depth) return true;
  const std::string_view rest = path.substr(scope.size());
  const auto slashes = static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '/'));
  // Each slash below the scope is one directory level. With scope "dir/" and a limit of 2,
  // "dir/sub/b.txt" has one slash and passes, and "dir/a/b/c.txt" has two and does not.
  return slashes < *max_depth;
}

}  // namespace zorvid::serve
