// serve_publish/: publication and generations: a staged generation installed into the
// running server (this header; the moves are the engine's, generations.h), the filename index
// and its staging, the reader reopen and the reset to an empty index. It uses serve_state;
// serve_reconcile and every folder above it may use it.
//
// publication.h: how the server puts a new index generation in place. The file transaction is
// the engine's (index/publication.h): a generation written completely into a staging directory
// is moved over the published files with backups under ".retired", a journal that undoes a move
// cut short, and the index directory's lock that keeps readers from opening a half-moved
// index. publish_staged_index runs the whole publication into a running server: checks,
// filename index, file moves, reader reopen, reader swap, overlay pruning, cache invalidation
// and clean-up. Every publication first runs recover_interrupted_publications (under
// publish_lock), so a move whose rollback failed is retried and never mixed with a later one;
// the server runs it at start-up too, before the index is opened. After a publication the
// pruned recent-reindex entries are forgotten, and ReturnFreedMemory gives back what the
// publishing operation freed.
//
// Thread safety: publish_staged_index takes the server's locks itself (publish_lock, then index
// with visibility, extra_paths and content_cache inside) and must be called with none of them
// held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "index/publication.h"
#include "serve_publish/generations.h"
#include "serve_state/io_failure.h"
#include "serve_state/server_state.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

using zorvid_core::FsCall;
using zorvid_core::FsFaultHook;
using zorvid_core::move_staged_files;
using zorvid_core::MoveStagedFilesError;
using zorvid_core::publish_error;
using zorvid_core::publish_file;
using zorvid_core::recover_interrupted_publications;
using zorvid_core::set_publication_fault_hook;
using zorvid_core::StagedFileMove;

enum class PublishOutcome : std::uint8_t { Published = 0, NotPublished = 1, BackupsKept = 2 };

// Publishes the staged generation of `staging_dir` into the server: `min_files` is the fewest
// files the reopened reader may hold, `changed_paths` are dropped from the content cache,
// `keep_paths` keep their overlay entries after the swap, and `filename_paths` (when given) is
// the generation's filename-only set. Prints its warnings; see PublishOutcome.
PublishOutcome publish_staged_index(ServerState& state, const fs::path& index_dir,
                                    const fs::path& staging_dir, std::uint64_t min_files,
                                    const std::vector<std::string>& changed_paths,
                                    const zorvid_core::PathSet& keep_paths,
                                    const std::optional<std::set<std::string>>& filename_paths);

// Hands the memory the allocator holds free back to the system when it goes out of scope.
// An operation that publishes a generation (or walks the whole tree) declares it before
// anything else, so that it runs after the operation's own buffers are gone: the overlay that
// the publication emptied, the merge's path sets and the evidence it replaced are freed in the
// middle of the arenas of the threads that built them, and the allocator gives back only what
// lies free at an arena's top. Without it a server walked through a long history came to hold,
// besides what it uses, the largest overlay and merge that each of its arenas had ever seen.
class ReturnFreedMemory {
 public:
  ReturnFreedMemory() = default;
  ReturnFreedMemory(const ReturnFreedMemory&) = delete;
  ReturnFreedMemory& operator=(const ReturnFreedMemory&) = delete;
  ~ReturnFreedMemory();
};

}  // namespace zorvid::serve
