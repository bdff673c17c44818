// overlay_flush.h: turns the in-memory overlay of a running build into a published generation
// without reading any source file: the published reader's postings are copied and the overlay's
// files appended after its ids in ".flush-staging", the visibility (and, when given, the file
// evidence) staged beside them, and the whole generation published, which reopens the reader
// and prunes the overlay of what is now on disk. Append-only: entries of the reader are never
// removed or rewritten, so the overlay must hold additions only (events are deferred while the
// build runs).
//
// Thread safety: the caller holds refresh_gate for writing (and, with evidence, the read lock of
// `evidence`); the flush takes index and visibility for reading only while it copies them.
#pragma once

#include <filesystem>

#include "index/evidence.h"
#include "serve_state/server_state.h"

namespace zorvid::serve {

inline constexpr const char* kFlushStaging = ".flush-staging";

// Publishes the reader plus the overlay as a new generation whose meta.json records `complete`;
// `evidence` becomes its "filestamps.json" (without it the generation has none). True when the
// generation was published; an empty overlay with `complete` false and no evidence writes
// nothing and answers false. Prints "[trace] append-only flush: {} files on disk (complete={})
// in {:.1}s" once it has tried to publish.
bool flush_append_only_overlay_locked(ServerState& state, const std::filesystem::path& index_dir,
                                      bool complete, const zorvid_core::FileEvidence* evidence);

}  // namespace zorvid::serve
