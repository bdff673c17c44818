// recent_reindex.h: the operations of the recent-reindex cache (RecentReindexCache in
// server_state.h): the bytes per-file reindexing last committed for a path and the overlay id
// they got, so that committing the same bytes again is skipped. Whoever replaces the index under
// the overlay empties it.
//
// Thread safety: the functions on a RecentReindexCache run with recent_reindex held; that lock
// is never held with another one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serve_state/server_state.h"

namespace zorvid::serve {

// Empties the recent-reindex cache (the index under it was replaced).
void forget_recent_reindexes(ServerState& state);

// Forgets the entries whose overlay id the overlay no longer gives their path: after a
// publication pruned the overlay, they can never match again and only hold their bytes. Takes
// index (read), then recent_reindex, one after the other; the caller holds refresh_gate for
// writing, so that no reindex commits meanwhile.
void forget_superseded_reindexes(ServerState& state);

// The recent-reindex cache: the bytes last committed for a path and the overlay id they got.
// put replaces the path's entry, refuses one over max_entry_bytes or max_total_bytes, and evicts
// the least recently used entries until the byte total fits. matching_overlay_id answers the id
// only for exactly the same bytes (and makes the entry most recent). remove forgets the path.
void recent_put(RecentReindexCache& cache, const std::string& rel, std::uint32_t overlay_id,
                std::shared_ptr<const std::string> bytes);
std::optional<std::uint32_t> recent_matching_overlay_id(RecentReindexCache& cache,
                                                        const std::string& rel,
                                                        std::string_view bytes);
void recent_remove(RecentReindexCache& cache, const std::string& rel);

}  // namespace zorvid::serve
