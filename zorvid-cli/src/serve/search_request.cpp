/*
 * Records the time of a search request, then answers it with an internal error carrying the
 * request's id; parameters are not read.
 */
#include "serve/search_request.h"

#include "serve/protocol.h"

namespace zorvid::serve {

std::string handle_search(const std::optional<nlohmann::json>& id, const nlohmann::json&,
                          ServerState& state) {
  state.last_files_request_ms.store(state.millis_since_start());
  return json_rpc_error(id, kInternalError, "search is not available in this build");
}

}  // namespace zorvid::serve
