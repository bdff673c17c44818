/*
 * Keeps the in-memory list of paths known by name only in line with a tree walk, and writes it to
 * disk when the list or its coverage flag is out of date. A refresh installs the new list and
 * visibility, marks them dirty, then decides whether to persist. Persisting builds the files in a
 * staging directory first and takes publish_lock just for the moves. The dirty flag is cleared
 * after the last move, so a failed attempt is picked up by the next refresh.
 */
#include "serve_publish/filename_index.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "index/merge.h"
#include "index/path_index.h"
#include "serve_publish/generations.h"
#include "serve_publish/publication.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

namespace fs = std::filesystem;
using zorvid_core::Error;
using zorvid_core::Result;

bool replace_filename_extra_paths(ServerState& state, const std::vector<std::string>& discovered,
                                  const zorvid_core::PathVisibility& visibility) {
  auto index = state.index.write();
  // The paths all_paths() lists, viewed in the reader and the overlay instead of copied: both
  // stay put while the write lock is held.
  const zorvid_core::HybridIndex::ReaderHandle reader = index->reader_arc();
  const std::vector<std::uint32_t> ids = index->all_file_ids_using(*reader);
  const auto overlay_paths = index->overlay().all_paths_ordered();
  std::unordered_set<std::string_view> indexed;
  indexed.reserve(ids.size());
  for (const std::uint32_t id : ids) {
    if (id & zorvid_core::LiveIndex::kOverlayIdBit) break;  // the overlay's part follows
    indexed.insert(reader->paths()[id]);
  }
  for (const std::string_view path : overlay_paths) indexed.insert(path);
  // The set drops duplicates from the walk: with "a.txt" indexed, {"z.png", "a.txt", "B.o"} leaves
  // {"B.o", "z.png"}.
  std::set<std::string> extra;
  for (const std::string& path : discovered) {
    if (!indexed.contains(path)) extra.insert(path);
  }
  auto visible = state.visibility.write();
  auto paths = state.extra_paths.write();
  // The ready flag matters on a first call: an empty walk equals the empty initial list, yet it
  // must still be installed and reported as a change so that it gets persisted.
  if (extra == *paths && visibility == *visible && state.filename_index_ready.load()) return false;
  *visible = visibility;
  *paths = std::move(extra);
  state.filename_index_dirty.store(true);
  state.filename_index_ready.store(true);
  return true;
}

bool refresh_filename_index(ServerState& state, const fs::path& index_dir,
                            const std::vector<std::string>& discovered,
                            const zorvid_core::PathVisibility& visibility) {
  const bool changed = replace_filename_extra_paths(state, discovered, visibility);
  const bool complete = state.read_failures.read()->empty();
  // Unchanged paths can still need a write: a new read failure turns complete to false while the
  // flag is true, and a dirty index means an earlier change has not reached the disk.
  if (changed || state.filename_index_dirty.load() || complete != state.hidden_complete.load()) {
    return persist_filename_discovery(
        state, index_dir, complete ? HiddenCompleteRequest::True : HiddenCompleteRequest::False);
  }
  return true;
}

namespace {

// Steps 2 to 7 of a persist: the staged files and the flag they record.
Result<bool> stage_filename_discovery(ServerState& state, const fs::path& index_dir,
                                      const fs::path& staging, HiddenCompleteRequest request) {
  auto meta = zorvid_core::IndexMeta::load(index_dir);
  if (!meta) return zorvid_core::unexpected(meta.error());
  auto upgraded = zorvid_core::stage_file_table_upgrade(index_dir, staging);
  if (!upgraded) return zorvid_core::unexpected(upgraded.error());
  // When an upgrade was staged, its table is the one that will be live after the moves, so the id
  // comes from there. Both files written below must carry that same id.
  auto id = zorvid_core::read_file_table_id(*upgraded ? staging : index_dir);
  if (!id) return zorvid_core::unexpected(id.error());
  // One copy serves both files, so a concurrent visibility change cannot make them disagree.
  zorvid_core::PathVisibility visibility = *state.visibility.read();
  meta->visibility = visibility;
  meta->file_table_id = *id;
  bool hidden_complete = false;
  // Keep leaves the stored complete as it is and can only lower the flag: complete false with a
  // server flag of true gives false. The fixed requests mark the metadata complete, so False
  // stores complete true with hidden_complete false.
  if (request == HiddenCompleteRequest::Keep) {
    hidden_complete = meta->complete && state.hidden_complete.load();
  } else {
    meta->complete = true;
    hidden_complete = request == HiddenCompleteRequest::True;
  }
  meta->hidden_complete = hidden_complete;
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return zorvid_core::unexpected(Error::io(ec));
  if (auto error = stage_filename_extra_paths(state, staging, visibility, *id, hidden_complete)) {
    return zorvid_core::unexpected(std::move(*error));
  }
  if (auto saved = meta->save(staging); !saved) return zorvid_core::unexpected(saved.error());
  return hidden_complete;
}

}  // namespace

bool persist_filename_discovery(ServerState& state, const fs::path& index_dir,
                                HiddenCompleteRequest request) {
  // Nothing is staged in, moved into or removed from an index directory that is not the
  // server's own.
  if (!state.served_dirs.still_in_place()) return false;
  const fs::path staging = index_dir / kFilenameIndexStaging;
  // Leftovers must go first, because a stale "files.bin" here would pass the existence check below
  // and be published.
  index_cleanup::cleanup_staging(staging);
  auto staged = stage_filename_discovery(state, index_dir, staging, request);
  if (!staged) {
    trace("[trace] warning: could not stage filename visibility: " + staged.error().display() +
          "\n");
    index_cleanup::cleanup_staging(staging);
    return false;
  }

  std::optional<IoFailure> failed;
  {
    auto publishing = state.publish_lock.lock();
    // What lies at the path now is not the server's own: nothing there is touched, its
    // staging included.
    if (!state.served_dirs.still_in_place()) return false;
    // A move left half done must be undone first, or its recovery would later put an older
    // meta.json over this one.
    if (!recover_interrupted_publications(index_dir)) {
      failed = IoFailure{EBUSY, "an earlier interrupted publication could not be undone"};
    }
    // "meta.json" goes last, so the id it records appears after the files it describes.
    // "files.bin" is present only when an upgrade was staged.
    for (const char* name : {"files.bin", "files-extra.bin", "meta.json"}) {
      if (failed) break;
      std::error_code ec;
      if (std::string_view(name) == "files.bin" && !fs::exists(staging / name, ec)) continue;
      if (auto moved = publish_file(staging / name, index_dir / name); !moved) {
        failed = moved.error();
        break;
      }
    }
    if (!failed) {
      // The index lock is held only to make both flags change together for code that reads them
      // under it.
      auto index = state.index.write();
      state.hidden_complete.store(*staged);
      state.filename_index_dirty.store(false);
    }
  }
  index_cleanup::cleanup_staging(staging);
  if (failed) {
    trace("[trace] warning: could not publish filename index: " + failed->text + "\n");
    return false;
  }
  return true;
}

}  // namespace zorvid::serve
