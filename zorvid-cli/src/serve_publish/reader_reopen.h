// reader_reopen.h: opening a freshly published generation and throwing the index away.
// create_empty_index writes an index of no files; open_published_reader opens and checks the
// reader of files a publication has just moved into place, retrying while they settle;
// reset_to_empty_index replaces the published index and the server's view of it with an empty
// one (the background build starts from there).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "index/reader.h"
#include "serve_state/server_state.h"

namespace zorvid::serve {

// Creates `index_dir` (with parents), removes "filestamps.json" and "files-extra.bin", and
// writes empty "lookup.bin" and "index.bin", a "files.bin" of no files and a "meta.json" for no
// files whose `complete` is false. Every file is written as a new file (the old one unlinked
// first), never truncated: a running reader may still map it. Fails with Io or Json.
zorvid_core::Result<void> create_empty_index(const std::filesystem::path& index_dir);

struct PublishedReader {
  zorvid_core::IndexReader reader;
  std::uint64_t num_files = 0;
  std::uint64_t num_entries = 0;
};

// Opens and validates the reader of `index_dir`, up to 5 attempts with 200, 400, 600 and 800 ms
// of sleep between them, and refuses one with fewer than `expected_files` files. Prints its
// warnings; absent when no reader is accepted (the caller keeps its previous reader).
// `sleep_unit` scales the sleeps (tests shorten them).
std::optional<PublishedReader> open_published_reader(
    const std::filesystem::path& index_dir, std::uint64_t expected_files,
    std::chrono::milliseconds sleep_unit = std::chrono::milliseconds(200));

// Empties the evidence, writes an empty index into the index directory and installs it in
// `state` with empty visibility, filename-only paths and caches (the content generation moves
// on). Failures are printed and leave the old index answering queries.
void reset_to_empty_index(ServerState& state);

}  // namespace zorvid::serve
