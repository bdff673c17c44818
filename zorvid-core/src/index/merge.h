// merge.h: new index generations made from a published one without a full rebuild, for the
// index server: a merge with a small index of changed files (the delta), an append of the
// in-memory overlay's files, and the rewrite of an older headerless files.bin with the current
// header. Each writes complete files into a directory the caller chooses (normally a staging
// directory that the server publishes by moving files) and never changes the published
// index's own files; meta.json is written last, so a failed operation never leaves a fresh
// meta.json beside partial files, and the caller discards the staging directory.
//
// The readers are borrowed for the duration of a call and must stay open; index_dir must not
// be the directory of either reader. The operations run on the calling thread and take no
// lock: other threads may query the same readers meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "index/live.h"
#include "index/reader.h"

namespace zorvid_core {

// Writes into `index_dir` (created with its parents) the index of `base` without the files
// whose paths are in `removed`, followed by the files of `delta`: kept base files get the ids
// 0 .. k-1 in their old order, delta file d gets k + d. A path in the delta that is not in
// `removed` ends up twice, so a caller replacing a file names its path in `removed`.
// meta.json records the canonical `root`, the counts and `complete`. Fails with Io, or with
// IndexCorrupted when an input's lookup entry points outside its index.bin, its lookup table is
// out of trigram order, a posting names a file the input does not have, or an id or a posting
// list would not fit 32 bits.
Result<void> merge_index_with_delta(const std::filesystem::path& root,
                                    const std::filesystem::path& index_dir, const IndexReader& base,
                                    const IndexReader& delta, const PathSet& removed,
                                    bool complete);

// Writes into `index_dir` the index of `base` with the overlay's files appended: base ids stay,
// the file at position p of `overlay_paths` gets n + p (n = the base's file count), and each
// position listed under a trigram in `overlay_postings` becomes a posting with both masks 0xFF
// (the overlay hands over no masks, and all-ones never excludes a file). Positions are not
// checked against `overlay_paths`; OverlaySnapshot (LiveIndex::snapshot_for_disk) makes them
// valid. Fails as merge_index_with_delta does.
Result<void> append_overlay_to_index(
    const std::filesystem::path& root, const std::filesystem::path& index_dir,
    const IndexReader& base, std::span<const std::string> overlay_paths,
    const std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>& overlay_postings,
    bool complete);

// When index_dir/files.bin has no format header (the older layout), writes
// staging_dir/files.bin (staging_dir created with its parents) as the header followed by the
// old bytes unchanged, and returns true; returns false and writes nothing when the file already
// has the current header. Io on file-system failures; IndexCorrupted "files.bin header is
// truncated" or "unsupported files.bin format version N" for a damaged header.
Result<bool> stage_file_table_upgrade(const std::filesystem::path& index_dir,
                                      const std::filesystem::path& staging_dir);

}  // namespace zorvid_core
