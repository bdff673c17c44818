// catch_up.h: what a background build does before and after it installs its generation. The
// evidence of every path whose change the watcher deferred during the build is withheld, so the
// replay of those changes reads the files again instead of trusting a stamp that may describe
// content read before the change. After the generation is in place, catch_up_unwatched_build
// runs one full stale check of the tree, records it as a reconcile and answers whether the
// index can be trusted.
#pragma once

#include <filesystem>
#include <map>
#include <optional>

#include "index/evidence.h"
#include "serve_state/server_state.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

// The withholding rule over a snapshot of the deferred changes (absolute path to a structural
// mark; none when the record overflowed, which withholds everything).
zorvid_core::FileEvidence withhold_evidence_for_deferred_snapshot(
    const fs::path& root, zorvid_core::FileEvidence evidence,
    const std::map<fs::path, bool>* deferred);

// The same over the server's record, held locked for the whole filter.
zorvid_core::FileEvidence withhold_evidence_for_deferred(ServerState& state, const fs::path& root,
                                                         zorvid_core::FileEvidence evidence);

// One stale check of the whole tree with every indexed path re-verified, recorded as a
// reconcile. The caller holds neither refresh_gate, stale_check_lock nor the reconcile status.
// Answers true when the check brought the index in line (in polling mode: and no failure is
// memoized and no filename-index change is unsaved). With `live_evidence_only` the server's
// evidence is taken as all there is (the build wrote filestamps.json from it), and the file is
// not read back.
bool catch_up_unwatched_build(ServerState& state, const fs::path& root, const fs::path& index_dir,
                              bool live_evidence_only = false);

}  // namespace zorvid::serve
