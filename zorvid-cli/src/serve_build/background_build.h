// serve_build/: builds: the background build (this header), its catch-up, the append-only
// overlay flush, and the rebuild of a "reload" request. It uses serve_events, serve_protocol
// and what they use; only serve/ may use it.
//
// background_build.h: the build that fills an empty or incomplete index while the server
// already answers (searches and listings get their not-ready errors while `indexing` is set).
// An index of no files is bootstrapped by the engine's builder with its memory-bounded external
// sort, written straight into the index directory and then installed as the server's index;
// an index that already holds files, or a bootstrap that failed, is completed by the in-heap
// build, which reads the files the index lacks on a pool of "zorvid-index-{n}" threads into the
// overlay, and records which files the tree holds by name only. Either road installs the file
// evidence and ends with a catch-up of what changed while the build ran: a stale check, or for
// a watching server's bootstrap the replay of what its watcher recorded. `indexing` is cleared
// as soon as the new index answers queries (a watching server's in-heap build clears it before
// its final flush, an unwatched one after the catch-up). Ignore-rules refreshes asked for
// meanwhile, a change of the git tracked-file set, and for a generation whose coverage is
// incomplete (an entry was shut to the build's walk) the stale check that can complete it, are
// scheduled at the end (owe_coverage_check, reconcile.h).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/walker.h"
#include "serve_state/server_state.h"

namespace zorvid::serve {

// The body of the build thread; every failure is printed and handled inside.
void background_index_build(std::shared_ptr<ServerState> state, std::filesystem::path root,
                            std::filesystem::path index_dir) noexcept;

// The filename membership (root-relative texts of the files the tree holds, of which those not
// indexed are known by name only) that an in-heap build installs: the final metadata walk's
// when it inspected every entry; else the first walk's, when that one did; else none, and the
// prior membership stays. Prints the warning of either fall-back.
std::optional<std::vector<std::string>> in_heap_filename_membership(
    const std::filesystem::path& root, const zorvid_core::WalkResult& first_walk,
    const zorvid_core::MetaWalkResult& final_walk);

}  // namespace zorvid::serve
