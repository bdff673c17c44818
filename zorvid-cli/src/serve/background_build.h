// background_build.h: the build that fills an empty or incomplete index while the server
// already answers (searches and listings get their not-ready errors while `indexing` is set).
// An index of no files is bootstrapped by the engine's builder with its memory-bounded external
// sort, written straight into the index directory and then installed as the server's index;
// an index that already holds files, or a bootstrap that failed, is completed by the in-heap
// build, which reads the files the index lacks on a pool of "zorvid-index-{n}" threads into the
// overlay. Either road installs the file evidence and ends with a catch-up stale check that
// picks up what changed while the build ran, then clears `indexing`.
#pragma once

#include <filesystem>
#include <memory>

#include "serve/server_state.h"

namespace zorvid::serve {

// The body of the build thread; every failure is printed and handled inside.
void background_index_build(std::shared_ptr<ServerState> state, std::filesystem::path root,
                            std::filesystem::path index_dir) noexcept;

}  // namespace zorvid::serve
