/*
 * Builds an empty on-disk index, opens a published one with retries, and resets a running server
 * to the empty state. The reset first writes the empty files, then opens them as a new index, and
 * only then takes the state locks and swaps the result in. A failure while writing or opening
 * therefore returns before the served index object is touched. Opening a published index changes
 * no server state: it hands back the reader with its counts, or nothing.
 */
#include "serve_publish/reader_reopen.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "index/hybrid.h"
#include "index/meta.h"
#include "index/ondisk.h"
#include "serve_state/recent_reindex.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

namespace fs = std::filesystem;
using zorvid_core::Error;
using zorvid_core::Result;

namespace {

// A missing file counts as success, so clearing a directory that never held the file works; any
// other unlink error is returned.
Result<void> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return zorvid_core::unexpected(Error::io_errno(errno));
  }
  return {};
}

// With `file_table` false the file stays at zero bytes; with it true the file holds just the table
// header. The result of the final flush is returned, so a write error surfacing there is not lost.
Result<void> write_new_file(const fs::path& path, bool file_table) {
  auto sink = zorvid_core::FileSink::create(path);
  if (!sink) return zorvid_core::unexpected(sink.error());
  if (file_table) {
    if (auto header = zorvid_core::ondisk::write_file_table_header(*sink); !header) return header;
  }
  return sink->flush();
}

}  // namespace

Result<void> create_empty_index(const fs::path& index_dir) {
  std::error_code ec;
  fs::create_directories(index_dir, ec);
  if (ec) return zorvid_core::unexpected(Error::io(ec));
  for (const char* name : {"filestamps.json", "files-extra.bin"}) {
    if (auto removed = remove_if_present(index_dir / name); !removed) return removed;
  }
  if (auto r = write_new_file(index_dir / "lookup.bin", false); !r) return r;
  if (auto r = write_new_file(index_dir / "index.bin", false); !r) return r;
  if (auto r = write_new_file(index_dir / "files.bin", true); !r) return r;
  zorvid_core::IndexMeta meta = zorvid_core::IndexMeta::create("", 0, 0);
  meta.complete = false;
  // The identity is read back from the files.bin written above, so the metadata has to be saved
  // after that file exists.
  auto id = zorvid_core::read_file_table_id(index_dir);
  if (!id) return zorvid_core::unexpected(id.error());
  meta.file_table_id = *id;
  return meta.save(index_dir);
}

std::optional<PublishedReader> open_published_reader(const fs::path& index_dir,
                                                     std::uint64_t expected_files,
                                                     std::chrono::milliseconds sleep_unit) {
  constexpr unsigned kAttempts = 5;
  const std::string of = "/" + std::to_string(kAttempts);
  for (unsigned attempt = 1;; ++attempt) {
    auto reader = zorvid_core::IndexReader::open(index_dir);
    bool accepted = false;
    if (!reader) {
      trace("[trace] warning: reader open failed (attempt " + std::to_string(attempt) + of +
            "): " + reader.error().display() + "\n");
    } else {
      // A size that cannot be read counts as empty here, so it never triggers the zero-trigram
      // rejection by itself.
      std::error_code ec;
      const auto lookup_size = fs::file_size(index_dir / "lookup.bin", ec);
      const bool lookup_nonempty = !ec && lookup_size > 0;
      const auto index_size = fs::file_size(index_dir / "index.bin", ec);
      const bool index_nonempty = !ec && index_size > 0;
      // Zero entries are legitimate when both files are empty, as after create_empty_index. Zero
      // entries beside a non-empty lookup.bin or index.bin contradict each other, so the attempt
      // is repeated.
      if (reader->num_entries() == 0 && (lookup_nonempty || index_nonempty)) {
        trace("[trace] warning: reader has " + std::to_string(reader->num_files()) +
              " files but 0 trigrams (attempt " + std::to_string(attempt) + of +
              ", likely stale NTFS metadata)\n");
      } else if (auto valid = reader->validate_lookup(); !valid) {
        trace("[trace] warning: reader validation failed (attempt " + std::to_string(attempt) + of +
              "): " + valid.error().display() + "\n");
      } else {
        accepted = true;
      }
    }
    if (accepted) {
      const std::uint64_t files = reader->num_files();
      // Too few files ends the call at once, without another attempt: 3 files against an expected
      // 4 gives nullopt even on attempt 1. An equal or larger count is accepted.
      if (files < expected_files) {
        trace("[trace] warning: reader has " + std::to_string(files) + " files (expected " +
              std::to_string(expected_files) + "), keeping live overlay as fallback\n");
        return std::nullopt;
      }
      const std::uint64_t entries = reader->num_entries();
      return PublishedReader{std::move(*reader), files, entries};
    }
    if (attempt == kAttempts) {
      trace("[trace] warning: failed to validate reader after " + std::to_string(kAttempts) +
            " attempts, keeping the previous reader\n");
      return std::nullopt;
    }
    // The wait grows with the attempt number; at the default unit, five failed attempts sleep 2000
    // ms in total, with no sleep after the last.
    std::this_thread::sleep_for(sleep_unit * attempt);
  }
}

void reset_to_empty_index(ServerState& state) {
  state.hidden_complete.store(false);
  if (!state.served_dirs.still_in_place()) return;
  state.evidence.write()->clear();
  if (auto created = create_empty_index(state.index_dir); !created) {
    trace("[trace] warning: could not reset the index directory (" + created.error().display() +
          ")\n");
    return;
  }
  auto opened = zorvid_core::HybridIndex::open(state.index_dir, state.root);
  if (!opened) {
    trace("[trace] warning: could not reopen an empty index (" + opened.error().display() + ")\n");
    return;
  }
  // The index, extra path and content cache locks are held together until the function returns, so
  // nobody taking them sees a mix of old and new; the visibility lock lasts for its one statement.
  auto index = state.index.write();
  *state.visibility.write() = zorvid_core::PathVisibility();
  auto extra = state.extra_paths.write();
  auto cache = state.content_cache.write();
  // The HybridIndex cannot be assigned; it is rebuilt in place from the opened one.
  zorvid_core::HybridIndex& slot = *index;
  // Between these two calls the slot holds no live object, which is why the exclusive index lock
  // must already be held.
  std::destroy_at(&slot);
  std::construct_at(&slot, std::move(*opened));
  // Nothing of the old overlay may be reused.
  forget_recent_reindexes(state);
  extra->clear();
  state.filename_index_ready.store(false);
  state.filename_index_dirty.store(false);
  cache->entries.clear();
  // The byte total has to be zeroed along with the entries it accounts for.
  cache->total_bytes = 0;
  state.content_cache_generation.fetch_add(1);
}

}  // namespace zorvid::serve
