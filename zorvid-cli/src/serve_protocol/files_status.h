// files_status.h: the "files" and "status" methods of the index server. Both run on a
// connection's thread, take the state's locks for reading in the documented order, and return
// the complete response text; neither changes the state except the time of the last "files"
// request and the listing kept for the next one. A poisoned lock throws LockPoisoned.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "serve_protocol/protocol.h"
#include "serve_state/server_state.h"

namespace zorvid::serve {

// The "files" answer: {"files":[...],"hidden_complete":true} with every indexed and
// filename-only path the scope admits, sorted by bytes without duplicates; -32602 for a bad
// scope; -32001 "filename index is not ready" while a build runs or the filename index or its
// hidden coverage is missing. The sorted listing (and the whole index's answer) is kept in
// state.files_listing until the index, the extra paths or the visibility data change.
// The answer is written to `out`; the kept array leaves from where it is kept, without a copy
// (the state's locks are not held while it is sent).
void handle_files(const std::optional<nlohmann::json>& id, const nlohmann::json& params,
                  ServerState& state, ReplyBuffer& out);
// The same answer collected whole.
std::string handle_files(const std::optional<nlohmann::json>& id, const nlohmann::json& params,
                         ServerState& state);

// The "status" answer: the 22 members of the server report; "index_dir" ({"device":D,"inode":I,
// "path":P}) naming the index directory the server holds open (absent for a state whose
// served directories were never started); and "coverage_gap" ({"error": text,"path": absolute
// path}) while coverage is incomplete for want of an entry that could not be read.
std::string handle_status(const std::optional<nlohmann::json>& id, ServerState& state);

}  // namespace zorvid::serve
