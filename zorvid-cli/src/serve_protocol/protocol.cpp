#include "serve_protocol/protocol.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace zorvid::serve {

using nlohmann::json;

std::string json_rpc_result(const std::optional<json>& id, const json& result) {
  json response = json::object();
  response["id"] = id.value_or(json(nullptr));
  response["jsonrpc"] = "2.0";
  response["result"] = result;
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

void ReplyBuffer::flush() {
  if (!sink_ || text_.empty()) return;
  if (!failed_) {
    started_ = true;
    failed_ = !sink_(text_);
  }
  text_.clear();
}

void ReplyBuffer::append_through(std::string_view bytes) {
  if (!sink_) {
    text_ += bytes;
    return;
  }
  flush();
  if (!failed_ && !bytes.empty()) {
    started_ = true;
    failed_ = !sink_(bytes);
  }
}

namespace {

// The most of the token the reader last read that a description quotes.
constexpr std::size_t kLastReadShown = 64;

// Cuts the token that the reader's description quotes ("; last read: '{token}'") to its first
// kLastReadShown bytes and "...": the token may be a whole unfinished text of many megabytes,
// which the answer would otherwise send back.
void shorten_last_read(std::string& what) {
  constexpr std::string_view kLastRead = "; last read: '";
  const std::size_t at = what.find(kLastRead);
  if (at == std::string::npos || !what.ends_with('\'')) return;
  const std::size_t token = at + kLastRead.size();
  if (what.size() - 1 - token <= kLastReadShown) return;
  std::size_t cut = token + kLastReadShown;
  // Not inside a character: back to the start of the one the cut falls in.
  while (cut > token && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) --cut;
  what.replace(cut, std::string::npos, "...'");
}

// The reader's description without its "[json.exception...] " tag and its own position text.
std::string describe(const std::string& reader_text) {
  std::string what = reader_text;
  if (!what.empty() && what.front() == '[') {
    const std::size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  const std::string_view prefix = "parse error";
  if (what.starts_with(prefix)) {
    const std::size_t colon = what.find(": ");
    if (colon != std::string::npos) what.erase(0, colon + 2);
  }
  shorten_last_read(what);
  return what;
}

// "Parse error: {description} at line {} column {}" for a fault at byte `fault` of `line`.
std::string parse_error_text(std::string_view line, std::size_t fault,
                             const std::string& description) {
  fault = std::min(fault, line.size());
  const std::string_view before = line.substr(0, fault);
  const std::size_t lines =
      static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t column =
      last_newline == std::string_view::npos ? fault : fault - last_newline - 1;
  return "Parse error: " + description + " at line " + std::to_string(lines + 1) + " column " +
         std::to_string(column);
}

// The line's characters as the JSON reader takes them, one at a time, noting how far it has
// read, so that a parse the request reader stops can say where.
class TrackedChars {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedChars(const char* at, const char** reached) : at_(at), reached_(reached) {}
  reference operator*() const { return *at_; }
  TrackedChars& operator++() {
    *reached_ = ++at_;
    return *this;
  }
  TrackedChars operator++(int) {
    TrackedChars before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedChars& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** reached_;
};

bool method_reads_params(std::string_view method) {
  return method == "files" || method == "search";
}

// One pass of the JSON reader's events over a request line. It builds no more than the
// request needs, so what a line costs never depends on members the server does not read:
// - the nesting depth is counted over the whole line and bounded by kMaxRequestDepth;
// - the top-level "method" is kept when it is a text (the last one, as for any member given
//   twice);
// - the top-level "id" is built when `build_id` is set, "params" when `build_params` is set,
//   every value charged, from `used` on, to `budget` at about what it takes in memory;
// - every other value is read past without being built.
// The first pass builds the id, finds the method and bounds the depth; only when that method
// reads its params does a second pass build them.
class RequestReader {
 public:
  RequestReader(std::string_view line, const char* const* reached, bool build_id, bool build_params,
                std::size_t budget, std::size_t used)
      : line_(line),
        reached_(reached),
        build_id_(build_id),
        build_params_(build_params),
        budget_(budget),
        used_(used) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(json(v)); }
  bool string(json::string_t& v) {
    if (stack_.empty() && next_ == Member::Method) {
      method_ = v;
      next_ = Member::None;
      return true;
    }
    const std::size_t size = v.size();
    return scalar(json(std::move(v)), sizeof(json::string_t) + size);
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (!stack_.empty()) {
      if (!charge(kMemberCost + k.size())) return false;
      // A key given twice keeps its last value, as the JSON reader's own objects do.
      member_ = &(*stack_.back())[std::move(k)];
      return true;
    }
    next_ = Member::None;
    if (depth_ == 1 && skipping_ == 0) {
      if (k == "id") {
        next_ = Member::Id;
      } else if (k == "method") {
        next_ = Member::Method;
      } else if (k == "params") {
        next_ = Member::Params;
      }
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // `position` counts the characters read, the one that failed included (end of input
    // counts).
    error_ = parse_error_text(line_, position == 0 ? 0 : position - 1, describe(e.what()));
    return false;
  }

  const std::string& error() const { return error_; }
  JsonRpcRequest& request() { return request_; }
  const std::optional<std::string>& method() const { return method_; }
  bool top_level_object() const { return top_level_object_; }
  std::size_t used() const { return used_; }

 private:
  enum class Member { None, Id, Method, Params };

  // An object member: its map node and key text beside the value itself.
  static constexpr std::size_t kMemberCost = 80;

  // Whether the value now starting is built: inside a value being built, or the top-level
  // member this pass builds.
  bool builds_next() const {
    if (!stack_.empty()) return true;
    if (skipping_ > 0) return false;
    return (next_ == Member::Id && build_id_) || (next_ == Member::Params && build_params_);
  }

  // The slot that the value now starting fills (builds_next() must hold).
  json* target() {
    if (!stack_.empty()) {
      json* parent = stack_.back();
      if (parent->is_array()) {
        parent->push_back(json());
        return &parent->back();
      }
      return member_;
    }
    const Member member = next_;
    next_ = Member::None;
    if (member == Member::Id) {
      request_.id.emplace();
      return &*request_.id;
    }
    return &request_.params;
  }

  // A value's own cost: the value, and inside an array the room the array grows into.
  std::size_t slot_cost() const {
    return sizeof(json) + (!stack_.empty() && stack_.back()->is_array() ? sizeof(json) : 0);
  }

  bool scalar(json value, std::size_t extra = 0) {
    if (stack_.empty() && skipping_ == 0 && next_ == Member::Method) {
      method_ = std::string();  // a method that is not a text counts as the empty name
    }
    if (!builds_next()) {
      if (skipping_ == 0) next_ = Member::None;
      return true;
    }
    if (!charge(slot_cost() + extra)) return false;
    *target() = std::move(value);
    return true;
  }

  bool open(json::value_t type) {
    ++depth_;
    if (depth_ > kMaxRequestDepth) {
      return fail("nesting depth exceeds " + std::to_string(kMaxRequestDepth));
    }
    if (depth_ == 1) {
      top_level_object_ = type == json::value_t::object;
      return true;  // the request itself
    }
    if (stack_.empty() && skipping_ == 0 && next_ == Member::Method) method_ = std::string();
    if (!builds_next()) {
      next_ = Member::None;
      ++skipping_;
      return true;
    }
    if (!charge(slot_cost() + sizeof(json::object_t))) return false;
    json* slot = target();
    *slot = json(type);
    stack_.push_back(slot);
    return true;
  }

  bool close() {
    --depth_;
    if (!stack_.empty()) {
      stack_.pop_back();
    } else if (skipping_ > 0) {
      --skipping_;
    }
    return true;
  }

  bool charge(std::size_t bytes) {
    used_ += bytes;
    if (used_ <= budget_) return true;
    return fail("request values need more than " + std::to_string(budget_) + " bytes of memory");
  }

  bool fail(const std::string& description) {
    // The fault is the last character the reader took.
    const auto read = static_cast<std::size_t>(*reached_ - line_.data());
    error_ = parse_error_text(line_, read == 0 ? 0 : read - 1, description);
    return false;
  }

  std::string_view line_;
  const char* const* reached_;
  bool build_id_;
  bool build_params_;
  std::size_t budget_;
  std::size_t used_;
  std::size_t depth_ = 0;
  std::size_t skipping_ = 0;  // depth within a value that is read past
  bool top_level_object_ = false;
  Member next_ = Member::None;  // the top-level member whose value comes next
  std::optional<std::string> method_;
  JsonRpcRequest request_;
  std::vector<json*> stack_;  // the containers being built, innermost last
  json* member_ = nullptr;    // the slot of the object member whose value comes next
  std::string error_;
};

// Runs `reader` over `line`; false, with the reader's error, on failure.
bool read_request(std::string_view line, const char** reached, RequestReader& reader) {
  *reached = line.data();
  return json::sax_parse(TrackedChars(line.data(), reached),
                         TrackedChars(line.data() + line.size(), reached), &reader,
                         json::input_format_t::json, true, false);
}

}  // namespace

std::variant<JsonRpcRequest, std::string> parse_request(std::string_view line) {
  const std::size_t budget = kRequestMemoryPerByte * line.size() + kRequestMemorySlack;
  const char* reached = line.data();
  // First pass: well-formed, not too deep, the method it names, and the id.
  RequestReader first(line, &reached, true, false, budget, 0);
  if (!read_request(line, &reached, first)) return first.error();
  if (!first.top_level_object()) return JsonRpcRequest{};
  JsonRpcRequest request = std::move(first.request());
  request.method = first.method().value_or(std::string());
  if (!method_reads_params(request.method)) return request;
  // Second pass: the params of a method that reads them.
  RequestReader second(line, &reached, false, true, budget, first.used());
  if (!read_request(line, &reached, second)) return second.error();
  request.params = std::move(second.request().params);
  return request;
}

std::optional<std::uint64_t> unsigned_param(const json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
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
    if (scope.front() == '/' || scope.find('\\') != std::string::npos)
      return std::string(kBadScope);
    std::size_t start = 0;
    while (start <= scope.size()) {
      std::size_t end = scope.find('/', start);
      if (end == std::string::npos) end = scope.size();
      const std::string_view component(scope.data() + start, end - start);
      if (component == "." || component == "..") return std::string(kBadScope);
      start = end + 1;
    }
    while (!scope.empty() && scope.back() == '/') scope.pop_back();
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
  return slashes < *max_depth;
}

}  // namespace zorvid::serve
