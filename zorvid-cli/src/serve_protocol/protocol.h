// serve_protocol/: the protocol and its answers: request lines and error replies (this
// header), "search" (search_request.h, with its window pipeline, rows, the content cache and
// the search pool), "files" and "status" (files_status.h). It uses serve_state and the
// searcher; serve_build (whose "reload" answers through it) and serve/ may use it.
//
// protocol.h: the index server's wire format: newline-delimited JSON-RPC 2.0. One request line
// in, one compact response line out; every object is written with its keys in ascending byte
// order (nlohmann::json keeps object members sorted). Also the scope parameter that "files"
// and "search" share. No state; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvid::serve {

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kReloadFailed = -32000;
inline constexpr std::int32_t kNotReady = -32001;

inline constexpr const char* kBadScope = "scope must be an index-relative directory";

// {"id":ID,"jsonrpc":"2.0","result":R} without the newline; an absent id is null.
std::string json_rpc_result(const std::optional<nlohmann::json>& id, const nlohmann::json& result);
// {"error":{"code":C,"message":M},"id":ID,"jsonrpc":"2.0"} without the newline.
std::string json_rpc_error(const std::optional<nlohmann::json>& id, std::int32_t code,
                           std::string_view message);

// Where a response goes while it is being written. Writers append JSON text to text(); once it
// holds kFlushBytes, written() hands it to the sink and starts again, so a long answer costs
// this buffer, not its length, and a sink that blocks (a socket whose reader is slow) holds the
// writer back. Without a sink the whole response stays in text(). The first sink failure is
// kept; from then on nothing more is handed over.
class ReplyBuffer {
 public:
  using Sink = std::function<bool(std::string_view bytes)>;
  static constexpr std::size_t kFlushBytes = std::size_t{64} << 10;

  ReplyBuffer() = default;
  explicit ReplyBuffer(Sink sink) : sink_(std::move(sink)) {}

  std::string& text() { return text_; }
  // Hands text() over when it has grown to kFlushBytes.
  void written() {
    if (sink_ && text_.size() >= kFlushBytes) flush();
  }
  // Hands over everything appended so far.
  void flush();
  // Appends `bytes`; with a sink, what text() holds goes first and `bytes` are handed over as
  // they are, without a copy (a long text kept elsewhere is sent from where it lies).
  void append_through(std::string_view bytes);
  // Whether any byte has left for the sink: until then the response may still be replaced.
  bool started() const { return started_; }
  bool failed() const { return failed_; }
  // Whether the client kept the last hand-over waiting (it stopped reading for a while), as
  // the sink tells: a writer that makes its text ahead of time holds back until it reads.
  bool client_waiting() const { return client_waiting_; }
  void set_client_waiting(bool waiting) { client_waiting_ = waiting; }

 private:
  Sink sink_;
  std::string text_;
  bool started_ = false;
  bool failed_ = false;
  bool client_waiting_ = false;
};

// The members of a request line that the server reads.
struct JsonRpcRequest {
  std::optional<nlohmann::json> id;  // absent: null in the response
  std::string method;                // empty when missing or not a string
  nlohmann::json params;             // null when absent, and for methods that do not read it
};

// The deepest nesting of arrays and objects a request line may hold (the protocol itself needs
// three levels); a deeper line is refused before anything of it is built.
inline constexpr std::size_t kMaxRequestDepth = 256;

// What the values built from one request line may cost: this many bytes per byte of the line,
// plus kRequestMemorySlack. Values are counted at what they take in memory (a number inside an
// array about 32 bytes, an object member about 80 plus its key), so a line of tiny values
// reaches the bound long before its end; texts cost about their length.
inline constexpr std::size_t kRequestMemoryPerByte = 4;
inline constexpr std::size_t kRequestMemorySlack = std::size_t{16} << 20;

// Parses one request line (its newline included). On failure: the message of the -32700
// error, "Parse error: {description} at line {} column {}" (line from 1; column = bytes
// since the last newline before the fault). A line nested deeper than kMaxRequestDepth, or
// whose values would cost more than its bound, fails the same way. Only "id", "method" and,
// for the methods that read it ("files" and "search"), "params" are built; every other member,
// and the params of any other method, is only checked to be well-formed JSON.
std::variant<JsonRpcRequest, std::string> parse_request(std::string_view line);

// The part of the index that a "files" or "search" request covers.
struct SearchScope {
  std::string scope;  // empty: the whole index; else a directory followed by one "/"
  bool hidden = false;
  std::optional<std::uint64_t> max_depth;

  // From the request's params (anything that is not an object has no members). Fails with
  // kBadScope for a scope that starts with "/", holds a backslash or a "." or ".." component.
  static std::variant<SearchScope, std::string> parse(const nlohmann::json& params);

  // Whether the index-relative `path` lies in the scope and within max_depth.
  bool admits_depth(std::string_view path) const;
};

// A member of params that is a non-negative JSON integer; absent for anything else.
std::optional<std::uint64_t> unsigned_param(const nlohmann::json& params, const char* key);

}  // namespace zorvid::serve
