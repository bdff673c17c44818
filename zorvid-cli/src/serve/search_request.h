// search_request.h: the "search" method of the index server: the request's parameters, the
// trigram query over the hybrid index, the candidate filter, the content cache of decoded
// files, the per-file rows made in parallel and the result object.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "serve/server_state.h"

namespace zorvid::serve {

// The complete response text of one "search" request. Throws LockPoisoned.
std::string handle_search(const std::optional<nlohmann::json>& id, const nlohmann::json& params,
                          ServerState& state);

}  // namespace zorvid::serve
