// filename_staging.h: the writers that stage the filename index's files in a staging
// directory: "files-extra.bin" from the server's filename-only paths, and "meta.json" with the
// visibility record. Used by the filename index's own persist and by the publication of a new
// generation. They read the server state under its locks and write only inside `dir`.
#pragma once

#include <filesystem>
#include <optional>

#include "base/blake3.h"
#include "base/error.h"
#include "discovery/visibility.h"
#include "index/meta.h"
#include "serve_state/server_state.h"

namespace zorvid::serve {

// Writes the filename-only paths (sorted by bytes) into `dir`/"files-extra.bin" with the given
// header values; the write's error, if any.
std::optional<zorvid_core::Error> stage_filename_extra_paths(
    ServerState& state, const std::filesystem::path& dir,
    const zorvid_core::PathVisibility& visibility, const zorvid_core::Blake3Hash& file_table_id,
    bool hidden_complete);

// Loads `dir`/"meta.json", records the visibility and hidden_complete = `complete` && the
// loaded `complete`, saves it back and returns it.
zorvid_core::Result<zorvid_core::IndexMeta> stage_index_visibility(
    const std::filesystem::path& dir, const zorvid_core::PathVisibility& visibility, bool complete);

}  // namespace zorvid::serve
