// jsonrpc_line_fuzz.cpp: fuzz target for what a client reads from the index server: one reply
// line (strict JSON, then its "result" or "error", then the per-file counts of a search
// reply) and the discovery record of serve.json. Any bytes must give a value or an error,
// never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rpc/serve_info.h"
#include "search/server_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)zorvid::serve::ServerInfo::parse(line);
  auto reply = zorvid::serve::parse_json_strict(line);
  if (!reply) return 0;
  auto result = zorvid::serve::reply_result(*reply, "no result");
  if (!result) return 0;
  (void)zorvid::search::require_server_coverage(*result);
  if (result->is_object() && result->contains("file_stats")) {
    (void)zorvid::search::read_file_stats(result->at("file_stats"));
  }
  return 0;
}
