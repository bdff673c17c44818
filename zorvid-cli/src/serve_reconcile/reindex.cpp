#include "serve_reconcile/reindex.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

#include "discovery/walker.h"
#include "index/evidence.h"
#include "index/live.h"
#include "index/trigram.h"
#include "serve_state/recent_reindex.h"
#include "serve_state/test_hooks.h"
#include "serve_state/trace.h"
#include "serve_state/within_root.h"
#include "text/encoding.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPlaceholder = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kFirstBufferLimit = 1048576;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool is_regular(const struct statx& metadata) { return S_ISREG(metadata.stx_mode); }

// The verified content of one reindex, or how it ended. `prefix`: the file kept changing, and
// these are its first bytes as it held them at the version's size (see consistent_prefix).
struct Verified {
  std::string bytes;
  zorvid_core::FileVersion version;
  bool prefix = false;
};

// Whether the file found at `path` is still the one of `version` (same device and inode) and
// still begins with `bytes`: reopened, its first bytes read and compared, its identity checked
// before and after, and the name opened once more (a file renamed over it meanwhile fails that).
// What an appended file gives: its first bytes stay what they were however much it grows.
zorvid_core::Expected<bool, IoFailure> file_still_begins_with(
    const fs::path& root, const fs::path& path, const zorvid_core::FileVersion& version,
    std::string_view bytes) {
  const auto same_file = [&](const zorvid_core::FileVersion& now) {
    return now.unix_part && version.unix_part &&
           now.unix_part->device == version.unix_part->device &&
           now.unix_part->inode == version.unix_part->inode && now.size >= bytes.size();
  };
  auto file = open_within_root(root, path);
  if (!file) return zorvid_core::unexpected(file.error());
  auto before = version_of(file->get());
  if (!before) return zorvid_core::unexpected(before.error());
  if (!same_file(*before)) return false;
  char chunk[65536];
  std::size_t total = 0;
  while (total < bytes.size()) {
    const std::size_t want = std::min(sizeof chunk, bytes.size() - total);
    const ssize_t n = ::read(file->get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zorvid_core::unexpected(IoFailure::os(errno));
    }
    if (n == 0) return false;
    const auto got = static_cast<std::size_t>(n);
    if (bytes.compare(total, got, std::string_view(chunk, got)) != 0) return false;
    total += got;
  }
  auto after = version_of(file->get());
  if (!after) return zorvid_core::unexpected(after.error());
  if (!same_file(*after)) return false;
  auto again = open_within_root(root, path);
  if (!again) return zorvid_core::unexpected(again.error());
  auto current = version_of(again->get());
  if (!current) return zorvid_core::unexpected(current.error());
  return same_file(*current);
}

// What a read of a file that changed while it was read gives as a scan would read it: its first
// version.size bytes, when the read got that many and the file is still the one opened (same
// device and inode) with at least that size. Whether they are still its first bytes is proven
// at commit (file_still_begins_with).
std::optional<Verified> consistent_prefix(std::string bytes,
                                          const zorvid_core::FileVersion& version,
                                          const zorvid_core::FileVersion& after) {
  if (!version.unix_part || !after.unix_part ||
      after.unix_part->device != version.unix_part->device ||
      after.unix_part->inode != version.unix_part->inode || after.size < version.size ||
      bytes.size() < version.size) {
    return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(version.size));
  return Verified{std::move(bytes), version, true};
}

// A file that could not be taken in because it changes while it is read: with the watcher's
// worker to retry it, it is held and tried again by itself after a growing delay (no stale check
// of the whole tree); without one, it is left for the retry of retry_failed_reindex. It stays
// noted either way, so that searches read it as it is.
void leave_changing(ServerState& state, const fs::path& path, const std::string& rel,
                    std::string_view reason) {
  if (state.native_watching_off()) {
    state.changes.note(path);
    return retry_failed_reindex(state, rel, reason);
  }
  state.changes.keep_changing(path, std::chrono::steady_clock::now());
  trace("[trace] reindex: " + rel + " was not taken in because " + std::string(reason) +
        "; trying it again by itself\n");
}

// A file whose first `taken` bytes were taken in while it went on changing: it stays noted, so
// that searches read the rest, and with the watcher's worker it is held and read again by itself
// after a growing delay; without one, the next poll finds it changed.
void hold_changing_prefix(ServerState& state, const fs::path& path, const std::string& rel,
                          std::size_t taken) {
  if (state.native_watching_off()) {
    state.changes.note(path);
  } else {
    state.changes.keep_changing(path, std::chrono::steady_clock::now());
  }
  trace("[trace] reindex: took in the first " + std::to_string(taken) + " bytes of " + rel +
        ", which keeps changing\n");
}

// A failure that may pass (a permission, a descriptor short): left for the retry of
// retry_failed_reindex, and noted meanwhile.
void leave_for_retry(ServerState& state, const fs::path& path, const std::string& rel,
                     std::string_view reason) {
  state.changes.note(path);
  retry_failed_reindex(state, rel, reason);
}

// Commits text content (see reindex_file); ends with the "modified" line when the overlay got a
// new entry.
void commit_text(ServerState& state, const std::string& rel, std::string bytes,
                 const zorvid_core::FileVersion& version, zorvid_core::ContentId content_id,
                 zorvid_core::TrigramMaskTable masks) {
  std::optional<std::uint32_t> recent;
  {
    auto cache = state.recent_reindex.lock();
    recent = recent_matching_overlay_id(*cache, rel, bytes);
  }
  std::optional<std::uint32_t> committed;
  bool was_extra = false;
  {
    auto index = state.index.write();
    auto extra = state.extra_paths.write();
    zorvid_core::LiveIndex& overlay = index->overlay();
    bool unchanged = recent && overlay.file_id_for_path(rel) == recent;
    invalidate_cached_paths_locked(state, rel);
    auto evidence = state.evidence.write();
    if (!unchanged && !overlay.has_path(rel) && !overlay.is_deleted(rel) &&
        index->reader_has_path(rel) && evidence->content_id(rel) == content_id) {
      unchanged = true;  // the published index already holds this content
    }
    if (!unchanged) {
      overlay.commit_upsert(rel, std::move(masks));
      committed = overlay.file_id_for_path(rel);
      if (!committed) throw std::logic_error("a committed overlay entry must have an ID");
    }
    was_extra = extra->erase(rel) > 0;
    evidence->insert_verified(rel, zorvid_core::FileStamp{version.mtime, version.size}, content_id,
                              version);
  }
  if (was_extra) state.filename_index_dirty.store(true);
  if (committed) {
    trace("[trace] reindex: modified " + rel + "\n");
    auto cache = state.recent_reindex.lock();
    recent_put(*cache, rel, *committed, std::make_shared<const std::string>(std::move(bytes)));
  }
}

// The verified read of reindex_file: at most two attempts, each reading the file through a new
// handle with its version taken before and after. A file that changed during both gives what a
// consistent read of it gives (consistent_prefix). None when the read ended the reindex, whose
// outcome is then recorded.
std::optional<Verified> verified_read(ServerState& state, const fs::path& path,
                                      const std::string& rel, bool event_driven) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto file = open_within_root(state.root, path);
    if (!file) {
      if (proves_ineligible(file.error())) {
        drop_indexed_file(state, rel, "no longer eligible");
      } else {
        leave_for_retry(state, path, rel, "the verification handle could not be opened");
      }
      return std::nullopt;
    }
    auto metadata = stat_of(file->get());
    if (!metadata) {
      leave_for_retry(state, path, rel, "the verification handle could not be inspected");
      return std::nullopt;
    }
    const zorvid_core::FileVersion version = zorvid_core::file_version(*metadata);
    if (!is_regular(*metadata) || state.over_size_limit(version.size)) {
      drop_indexed_file(state, rel, "no longer eligible");
      return std::nullopt;
    }
    ReadOutcome read = read_within_limit(
        file->get(), state.max_filesize,
        static_cast<std::size_t>(std::min<std::uint64_t>(version.size, kFirstBufferLimit)));
    if (std::holds_alternative<TooLarge>(read)) {
      drop_indexed_file(state, rel, "grew past the size limit while being read");
      return std::nullopt;
    }
    if (std::holds_alternative<ReadFailed>(read)) {
      if (!event_driven && !state.index.read()->has_active_path(rel))
        mark_filename_only(state, rel);
      leave_for_retry(state, path, rel, "the verification read failed");
      return std::nullopt;
    }
    if (const TestHooks* hooks = test_hooks(); hooks != nullptr && hooks->after_reindex_read) {
      hooks->after_reindex_read(rel);
    }
    auto after = version_of(file->get());
    if (after && *after == version) {
      return Verified{std::move(std::get<std::string>(read)), version};
    }
    if (attempt == 2) {
      std::optional<Verified> prefix;
      if (after)
        prefix = consistent_prefix(std::move(std::get<std::string>(read)), version, *after);
      if (!prefix) leave_changing(state, path, rel, "the file kept changing while read");
      return prefix;
    }
  }
  return std::nullopt;
}

// The proof at commit that the file still holds what was read: all of it as read, or, for a
// file that grew since, what was read as its first bytes (then `verified` becomes a prefix).
// False when the reindex ended here, its outcome recorded.
bool still_holds_what_was_read(ServerState& state, const fs::path& path, const std::string& rel,
                               Verified& verified) {
  if (!verified.prefix) {
    auto still = file_still_has_bytes(state.root, path, verified.version, verified.bytes);
    if (still && *still) return true;
    if (!still && !proves_ineligible(still.error())) {
      leave_for_retry(state, path, rel, "the file changed before commit");
      return false;
    }
    if (!still || current_path_is_ineligible(state, path)) {
      drop_indexed_file(state, rel, "no longer eligible");
      return false;
    }
  }
  auto begins = file_still_begins_with(state.root, path, verified.version, verified.bytes);
  if (!begins) {
    if (proves_ineligible(begins.error())) {
      drop_indexed_file(state, rel, "no longer eligible");
    } else {
      leave_for_retry(state, path, rel, "the file changed before commit");
    }
    return false;
  }
  if (*begins) {
    verified.prefix = true;
    return true;
  }
  if (current_path_is_ineligible(state, path)) {
    drop_indexed_file(state, rel, "no longer eligible");
  } else {
    leave_changing(state, path, rel, "the file changed before commit");
  }
  return false;
}

// Steps 9 to 14 of reindex_file: the verified read, then the commit. Returns nothing; every
// outcome is recorded. A file that keeps changing has what a consistent read of it gave taken
// in, and stays noted and held for another read by itself (leave_changing).
void verified_read_and_commit(ServerState& state, const fs::path& path, const std::string& rel,
                              bool event_driven) {
  std::optional<Verified> verified = verified_read(state, path, rel, event_driven);
  if (!verified) return;

  const zorvid_core::DecodedBytes decoded = zorvid_core::decode_for_index(verified->bytes);
  const bool binary = zorvid_core::trigram::is_binary(decoded.view());
  std::optional<zorvid_core::ContentId> content_id;
  zorvid_core::TrigramMaskTable masks;
  if (!binary) {
    content_id = zorvid_core::ContentId::from_indexed_bytes(decoded.view());
    masks = zorvid_core::LiveIndex::compute_trigram_masks(decoded.view());
  }
  if (!still_holds_what_was_read(state, path, rel, *verified)) return;

  const zorvid_core::FileVersion version = verified->version;
  const bool prefix = verified->prefix;
  const std::size_t taken = verified->bytes.size();
  if (binary) {
    trace("[trace] reindex: modified " + rel + "\n");
    mark_filename_only(state, rel);
    state.evidence.write()->insert_verified(
        rel, zorvid_core::FileStamp{version.mtime, version.size}, std::nullopt, version);
  } else {
    commit_text(state, rel, std::move(verified->bytes), version, *content_id, std::move(masks));
  }
  if (prefix) hold_changing_prefix(state, path, rel, taken);
}

}  // namespace

void reindex_file(ServerState& state, const fs::path& path, const std::string& rel,
                  bool event_driven) {
  if (is_within(state.index_dir, path)) return;
  auto reindexing = state.reindex_lock.lock_ignoring_poison();

  {
    auto file = open_within_root(state.root, path);
    if (!file) {
      if (proves_ineligible(file.error()))
        return drop_indexed_file(state, rel, "no longer eligible");
      return leave_for_retry(state, path, rel, "the file could not be opened");
    }
    auto metadata = stat_of(file->get());
    if (!metadata)
      return leave_for_retry(state, path, rel, "the opened file could not be inspected");
    record_path_visibility(state, rel, S_ISDIR(metadata->stx_mode));
    const zorvid_core::FileVersion first_version = zorvid_core::file_version(*metadata);
    if (!is_regular(*metadata) || state.over_size_limit(first_version.size)) {
      return drop_indexed_file(state, rel, "no longer eligible");
    }
    if (zorvid_core::is_binary_extension(rel)) return mark_filename_only(state, rel);
    if (!event_driven) {
      auto evidence = state.evidence.read();
      const zorvid_core::FileVersion* known = evidence->version(rel);
      if (known != nullptr && *known == first_version) return;
    }
  }
  verified_read_and_commit(state, path, rel, event_driven);
}

void drop_indexed_file(ServerState& state, const std::string& rel, std::string_view reason) {
  {
    auto cache = state.recent_reindex.lock();
    recent_remove(*cache, rel);
  }
  auto index = state.index.write();
  bool was_extra = false;
  {
    auto extra = state.extra_paths.write();
    was_extra = extra->erase(rel) > 0;
  }
  if (was_extra) state.filename_index_dirty.store(true);
  bool had_evidence = false;
  {
    auto evidence = state.evidence.write();
    had_evidence = evidence->remove(rel).has_value();
  }
  zorvid_core::LiveIndex& overlay = index->overlay();
  if (!overlay.is_deleted(rel) &&
      (had_evidence || overlay.has_path(rel) || index->reader_has_path(rel))) {
    trace("[trace] reindex: dropped " + rel + " (" + std::string(reason) + ")\n");
    overlay.delete_file(rel);
    invalidate_cached_paths_locked(state, rel);
  }
}

void mark_filename_only(ServerState& state, const std::string& rel) {
  {
    auto cache = state.recent_reindex.lock();
    recent_remove(*cache, rel);
  }
  bool is_new = false;
  bool was_active = false;
  {
    auto index = state.index.write();
    auto extra = state.extra_paths.write();
    is_new = extra->insert(rel).second;
    if (index->has_active_path(rel)) {
      was_active = true;
      index->overlay().delete_file(rel);
      invalidate_cached_paths_locked(state, rel);
    }
  }
  if (is_new) state.filename_index_dirty.store(true);
  if (is_new || was_active) state.evidence.write()->remove(rel);
}

void retry_failed_reindex(ServerState& state, const std::string& rel, std::string_view reason) {
  state.evidence.write()->insert(rel, zorvid_core::FileStamp{kPlaceholder, kPlaceholder},
                                 std::nullopt);
  trace("[trace] warning: " + rel + " was not reindexed because " + std::string(reason) +
        "; scheduling a retry\n");
  state.request_ignore_rules_refresh();
}

void record_path_visibility(ServerState& state, const std::string& rel, bool is_dir) {
  bool changed = false;
  {
    auto matcher = state.ignore_matcher.read();
    auto visibility = state.visibility.write();
    const zorvid_core::IgnoreMatcher* rules = *matcher ? &**matcher : nullptr;
    changed = visibility->record(rel, is_dir, rules);
  }
  if (changed) state.filename_index_dirty.store(true);
}

bool current_path_is_ineligible(const ServerState& state, const fs::path& path) {
  auto file = open_within_root(state.root, path);
  if (!file) return proves_ineligible(file.error());
  auto metadata = stat_of(file->get());
  if (!metadata) return proves_ineligible(metadata.error());
  if (!is_regular(*metadata)) return true;
  return !state.holds_content_of(path.native(), metadata->stx_size);
}

void invalidate_cached_paths_locked(ServerState& state, const std::string& rel) {
  if (state.content_cache.poisoned()) return;
  auto cache = state.content_cache.write_ignoring_poison();
  if (auto removed = cache->entries.erase(rel)) {
    const std::uint64_t charge = *removed ? (*removed)->accounted_size() : 0;
    cache->total_bytes = saturating_sub(cache->total_bytes, charge);
  }
  state.content_cache_generation.fetch_add(1);
}

}  // namespace zorvid::serve
