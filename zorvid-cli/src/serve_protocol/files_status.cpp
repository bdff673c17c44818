#include "serve_protocol/files_status.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <variant>

#include "serve_protocol/search_rows.h"

namespace zorvid::serve {

using nlohmann::json;

namespace {

// The JSON array of the paths of the sorted `paths` that lie in the scope, within its depth and
// are visible, in their order. The paths of a directory scope are one run of the sorted list.
std::string listing_array(const std::vector<std::string>& paths, const SearchScope& scope,
                          const zorvid_core::PathVisibility& visibility) {
  std::string out = "[";
  auto it = scope.scope.empty() ? paths.begin()
                                : std::lower_bound(paths.begin(), paths.end(), scope.scope);
  bool first = true;
  for (; it != paths.end() && std::string_view(*it).starts_with(scope.scope); ++it) {
    if (!scope.admits_depth(*it) || !visibility.is_visible(*it, scope.scope, scope.hidden)) {
      continue;
    }
    if (!first) out += ',';
    first = false;
    append_json_string(out, *it);
  }
  out += ']';
  return out;
}

// The response around the listing's array, as json_rpc_result writes it: what comes before
// the array and what follows it.
std::string files_response_head(const std::optional<json>& id) {
  std::string out = "{\"id\":";
  out += id ? id->dump(-1, ' ', false, json::error_handler_t::replace) : std::string("null");
  out += ",\"jsonrpc\":\"2.0\",\"result\":{\"files\":";
  return out;
}
constexpr std::string_view kFilesResponseTail = ",\"hidden_complete\":true}}";

}  // namespace

void handle_files(const std::optional<json>& id, const json& params, ServerState& state,
                  ReplyBuffer& out) {
  state.last_request_ms.store(state.millis_since_start());
  auto parsed = SearchScope::parse(params);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    out.text() += json_rpc_error(id, kInvalidParams, *message);
    return;
  }
  const SearchScope& scope = std::get<SearchScope>(parsed);
  const bool whole_index = scope.scope.empty() && !scope.max_depth;
  std::shared_ptr<const std::string> array;
  {
    auto index = state.index.read();
    if (state.indexing.load() || !state.hidden_complete.load() ||
        !state.filename_index_ready.load()) {
      out.text() += json_rpc_error(id, kNotReady, "filename index is not ready");
      return;
    }
    auto visibility = state.visibility.read();
    auto extra = state.extra_paths.read();
    auto listing = state.files_listing.lock();
    if (!listing->made || listing->index_writes != index.writes() ||
        listing->extra_writes != extra.writes() ||
        listing->visibility_writes != visibility.writes()) {
      std::vector<std::string> paths = index->all_paths();
      paths.insert(paths.end(), extra->begin(), extra->end());
      std::sort(paths.begin(), paths.end());
      paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
      *listing = FilesListing{};
      listing->paths = std::make_shared<const std::vector<std::string>>(std::move(paths));
      listing->index_writes = index.writes();
      listing->extra_writes = extra.writes();
      listing->visibility_writes = visibility.writes();
      listing->made = true;
    }
    if (whole_index) {
      auto& kept = listing->whole_index[scope.hidden ? 1 : 0];
      if (!kept) {
        kept = std::make_shared<const std::string>(
            listing_array(*listing->paths, scope, *visibility));
      }
      array = kept;
    } else {
      array = std::make_shared<const std::string>(
          listing_array(*listing->paths, scope, *visibility));
    }
  }
  out.text() += files_response_head(id);
  out.append_through(*array);
  out.text() += kFilesResponseTail;
}

std::string handle_files(const std::optional<json>& id, const json& params, ServerState& state) {
  ReplyBuffer out;
  handle_files(id, params, state, out);
  return std::move(out.text());
}

namespace {

json optional_value(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }
json optional_value(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// What keeps coverage incomplete, when it is known: the entry the latest walk of the whole tree
// could not read, or else the first file (in path order) whose read failed. Takes its locks
// one at a time, before those of the status answer.
std::optional<zorvid_core::UnreadableEntry> coverage_gap(ServerState& state) {
  if (auto entry = *state.unreadable_entry.lock()) return entry;
  auto failures = state.read_failures.read();
  if (failures->empty()) return std::nullopt;
  const auto first = std::min_element(failures->begin(), failures->end(),
                                       [](const auto& a, const auto& b) { return a.first < b.first; });
  return zorvid_core::UnreadableEntry{(state.root / first->first).string(), "could not be read"};
}

}  // namespace

std::string handle_status(const std::optional<json>& id, ServerState& state) {
  const std::optional<zorvid_core::UnreadableEntry> gap = coverage_gap(state);
  auto status = state.refresh.status.lock();
  auto index = state.index.read();
  auto cache = state.content_cache.read();
  const bool indexing = state.indexing.load();
  const bool polling = state.refresh.polling->load();
  const bool watcher_active = state.watcher_active.load();

  bool overdue = false;
  if (state.refresh_enabled) {
    if (status->pending) {
      overdue = true;
    } else {
      const auto threshold =
          polling
              ? std::chrono::duration_cast<std::chrono::nanoseconds>(state.refresh.poll_interval)
              : std::chrono::nanoseconds(std::chrono::hours(4));
      overdue = std::chrono::steady_clock::now() - status->last_reconcile_instant >= threshold;
    }
  }
  const char* mode_active = !state.refresh_enabled ? "disabled"
                            : polling              ? "poll"
                            : watcher_active       ? "native"
                                                   : "starting";
  const char* mode_requested = !state.refresh_enabled              ? "disabled"
                               : state.refresh.poll_mode_requested ? "poll"
                                                                   : "auto";
  json result = json::object();
  result["cache_bytes"] = cache->total_bytes;
  result["cache_capacity"] = kContentCacheEntries;
  result["cache_max_bytes"] = kContentCacheMaxBytes;
  result["cache_size"] = cache->entries.size();
  const bool complete = state.hidden_complete.load() && !indexing;
  result["hidden_complete"] = complete;
  // Which index directory this server serves, as every client sees it (device and inode): a
  // client that finds the lock without its mark knows this server by it. The member's name and
  // form are the clients' too (rpc/serve_info.h, kServedDirMember).
  if (const auto served = state.served_dirs.index_dir_identity()) {
    result["index_dir"] = json{{"device", static_cast<std::uint64_t>(served->device)},
                               {"inode", static_cast<std::uint64_t>(served->inode)},
                               {"path", state.index_dir.string()}};
  }
  // And which tree it answers for, which the index on disk may not record (another tree's build
  // put into the directory under it): clients ask here rather than the disk (kServedRootMember).
  if (struct stat root{};
      state.served_dirs.root_fd() >= 0 && ::fstat(state.served_dirs.root_fd(), &root) == 0) {
    result["root"] = json{{"device", static_cast<std::uint64_t>(root.st_dev)},
                          {"inode", static_cast<std::uint64_t>(root.st_ino)},
                          {"path", state.root.string()}};
  }
  // Only while coverage is incomplete, and not while a build may be reading the entry anew.
  if (!complete && !indexing && gap) {
    result["coverage_gap"] = json{{"error", gap->reason}, {"path", gap->path}};
  }
  result["index_progress"] = state.index_progress.load();
  result["index_total"] = state.index_total.load();
  result["indexing"] = indexing;
  result["last_reconcile_at"] = optional_value(status->last_reconcile_at);
  result["last_reconcile_duration_ms"] = optional_value(status->last_reconcile_duration_ms);
  result["last_reconcile_error"] = optional_value(status->last_reconcile_error);
  result["num_files"] = index->num_files();
  result["num_trigrams"] = index->num_trigrams();
  result["poll_interval_secs"] = static_cast<std::uint64_t>(state.refresh.poll_interval.count());
  result["reconcile_overdue"] = overdue;
  result["reconcile_pending"] = status->pending;
  result["reconcile_running"] = status->running;
  result["watch_budget"] = state.refresh.watch_budget;
  result["watch_fallback_reason"] = optional_value(status->watch_fallback_reason);
  result["watch_mode_active"] = mode_active;
  result["watch_mode_requested"] = mode_requested;
  result["watcher_active"] = watcher_active;
  return json_rpc_result(id, result);
}

}  // namespace zorvid::serve
