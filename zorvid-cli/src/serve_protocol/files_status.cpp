#include "serve_protocol/files_status.h"

#include <algorithm>
#include <chrono>
#include <variant>

namespace zorvid::serve {

using nlohmann::json;

std::vector<std::string> filter_listed_paths(std::vector<std::string> paths,
                                             const SearchScope& scope,
                                             const zorvid_core::PathVisibility& visibility) {
  std::erase_if(paths, [&](const std::string& path) {
    return !scope.admits_depth(path) || !visibility.is_visible(path, scope.scope, scope.hidden);
  });
  return paths;
}

std::string handle_files(const std::optional<json>& id, const json& params, ServerState& state) {
  state.last_request_ms.store(state.millis_since_start());
  auto parsed = SearchScope::parse(params);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    return json_rpc_error(id, kInvalidParams, *message);
  }
  const SearchScope& scope = std::get<SearchScope>(parsed);
  std::vector<std::string> paths;
  {
    auto index = state.index.read();
    if (state.indexing.load() || !state.hidden_complete.load() ||
        !state.filename_index_ready.load()) {
      return json_rpc_error(id, kNotReady, "filename index is not ready");
    }
    auto visibility = state.visibility.read();
    auto extra = state.extra_paths.read();
    paths = index->all_paths();
    paths.insert(paths.end(), extra->begin(), extra->end());
    paths = filter_listed_paths(std::move(paths), scope, *visibility);
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  json result = json::object();
  result["files"] = std::move(paths);
  result["hidden_complete"] = true;
  return json_rpc_result(id, result);
}

namespace {

json optional_value(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }
json optional_value(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

std::string handle_status(const std::optional<json>& id, ServerState& state) {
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
  result["hidden_complete"] = state.hidden_complete.load() && !indexing;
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
