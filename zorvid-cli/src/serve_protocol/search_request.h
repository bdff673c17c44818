// search_request.h: the "search" method of the index server: the request's parameters (read
// once, search_params.h), the trigram query over the hybrid index, the candidate filter, the
// content cache of decoded files, the per-file rows made in parallel and the result object.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "serve_protocol/protocol.h"
#include "serve_protocol/search_params.h"
#include "serve_state/server_state.h"

namespace zorvid::serve {

// Writes the response of one "search" request (without its newline) into `out`, the rows as
// they are made, so that a sink behind `out` receives them while the search goes on. When the
// search of a file fails after rows have left, the result object ends with "error" (code
// -32603 and the failure's text) in place of its summary members. Throws LockPoisoned.
void handle_search(const std::optional<nlohmann::json>& id, const nlohmann::json& params,
                   ServerState& state, ReplyBuffer& out);

// The same for params already read: `params` of the request through the shared cache
// (SearchParamsCache::shared), or their fault.
void handle_search(const std::optional<nlohmann::json>& id, const ParsedSearch& parsed,
                   ServerState& state, ReplyBuffer& out);

// The same response collected whole.
std::string handle_search(const std::optional<nlohmann::json>& id, const nlohmann::json& params,
                          ServerState& state);

}  // namespace zorvid::serve
