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

bool over_limit(const ServerState& state, std::uint64_t size) {
  return state.max_filesize && size > *state.max_filesize;
}

// The verified content of one reindex, or how it ended.
struct Verified {
  std::string bytes;
  zorvid_core::FileVersion version;
};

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

// Steps 9 to 14 of reindex_file: the verified read, then the commit. Returns nothing; every
// outcome is recorded.
void verified_read_and_commit(ServerState& state, const fs::path& path, const std::string& rel,
                              bool event_driven) {
  std::optional<Verified> verified;
  for (int attempt = 1; attempt <= 2 && !verified; ++attempt) {
    auto file = open_within_root(state.root, path);
    if (!file) {
      if (proves_ineligible(file.error()))
        return drop_indexed_file(state, rel, "no longer eligible");
      return retry_failed_reindex(state, rel, "the verification handle could not be opened");
    }
    auto metadata = stat_of(file->get());
    if (!metadata) {
      return retry_failed_reindex(state, rel, "the verification handle could not be inspected");
    }
    const zorvid_core::FileVersion version = zorvid_core::file_version(*metadata);
    if (!is_regular(*metadata) || over_limit(state, version.size)) {
      return drop_indexed_file(state, rel, "no longer eligible");
    }
    ReadOutcome read = read_within_limit(
        file->get(), state.max_filesize,
        static_cast<std::size_t>(std::min<std::uint64_t>(version.size, kFirstBufferLimit)));
    if (std::holds_alternative<TooLarge>(read)) {
      return drop_indexed_file(state, rel, "grew past the size limit while being read");
    }
    if (std::holds_alternative<ReadFailed>(read)) {
      if (!event_driven && !state.index.read()->has_active_path(rel))
        mark_filename_only(state, rel);
      return retry_failed_reindex(state, rel, "the verification read failed");
    }
    auto after = version_of(file->get());
    if (!after || !(*after == version)) {
      if (attempt == 2)
        return retry_failed_reindex(state, rel, "the file kept changing while read");
      continue;
    }
    verified = Verified{std::move(std::get<std::string>(read)), version};
  }

  const zorvid_core::DecodedBytes decoded = zorvid_core::decode_for_index(verified->bytes);
  const bool binary = zorvid_core::trigram::is_binary(decoded.view());
  std::optional<zorvid_core::ContentId> content_id;
  zorvid_core::TrigramMaskTable masks;
  if (!binary) {
    content_id = zorvid_core::ContentId::from_indexed_bytes(decoded.view());
    masks = zorvid_core::LiveIndex::compute_trigram_masks(decoded.view());
  }

  auto still = file_still_has_bytes(state.root, path, verified->version, verified->bytes);
  if (!still) {
    if (proves_ineligible(still.error()))
      return drop_indexed_file(state, rel, "no longer eligible");
    return retry_failed_reindex(state, rel, "the file changed before commit");
  }
  if (!*still) {
    if (current_path_is_ineligible(state, path)) {
      return drop_indexed_file(state, rel, "no longer eligible");
    }
    return retry_failed_reindex(state, rel, "the file changed before commit");
  }

  const zorvid_core::FileVersion& version = verified->version;
  if (binary) {
    trace("[trace] reindex: modified " + rel + "\n");
    mark_filename_only(state, rel);
    state.evidence.write()->insert_verified(
        rel, zorvid_core::FileStamp{version.mtime, version.size}, std::nullopt, version);
    return;
  }
  commit_text(state, rel, std::move(verified->bytes), version, *content_id, std::move(masks));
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
      return retry_failed_reindex(state, rel, "the file could not be opened");
    }
    auto metadata = stat_of(file->get());
    if (!metadata)
      return retry_failed_reindex(state, rel, "the opened file could not be inspected");
    record_path_visibility(state, rel, S_ISDIR(metadata->stx_mode));
    const zorvid_core::FileVersion first_version = zorvid_core::file_version(*metadata);
    if (!is_regular(*metadata) || over_limit(state, first_version.size)) {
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
  return zorvid_core::is_binary_extension(path.string()) || over_limit(state, metadata->stx_size);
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
