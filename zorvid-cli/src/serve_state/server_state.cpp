/*
 * Builds the state that the server's threads share from the resolved options, the opened index and
 * the start-up findings, and answers small questions from it: time since start, whether a path is
 * skipped, whether content is held.
 */
#include "serve_state/server_state.h"

#include <utility>

#include "serve_state/within_root.h"

namespace zorvid::serve {

// The moves take two members out of discovery; the flags read from it afterwards are separate
// fields and keep their values. deferred_events starts as an empty map, not as nullopt, because an
// absent map means that the record overflowed.
ServerState::ServerState(const ServeOptions& options, fs::path canonical_root,
                         fs::path canonical_index_dir, std::chrono::steady_clock::time_point start,
                         zorvid_core::HybridIndex opened, StartupDiscovery discovery,
                         zorvid_core::FileEvidence file_evidence, bool start_indexing)
    : max_filesize(options.max_filesize),
      root(std::move(canonical_root)),
      exclude(options.exclude),
      index_dir(std::move(canonical_index_dir)),
      started_at(start),
      memory_cap(options.memory_cap),
      index_threads(options.index_threads),
      auto_save_mutations(options.auto_save_mutations),
      refresh_enabled(!options.no_watch),
      no_ignore(options.no_ignore),
      no_require_git(options.no_require_git),
      index("index", std::move(opened)),
      visibility("visibility", std::move(discovery.visibility)),
      extra_paths("extra_paths", std::move(discovery.extra_paths)),
      content_cache("content_cache"),
      evidence("evidence", std::move(file_evidence)),
      read_failures("read_failures"),
      ignore_sources("ignore_sources"),
      ignore_stamps("ignore_stamps"),
      ignore_matcher("ignore_matcher"),
      deferred_events("deferred_events", std::map<fs::path, bool>{}),
      hidden_complete(discovery.hidden_complete),
      filename_index_ready(discovery.filename_index_ready),
      indexing(start_indexing),
      subscriptions_deferred(!options.no_watch && !options.no_ignore) {
  refresh.poll_interval = options.poll_interval;
  // native_watching_off() dereferences this pointer without a null check, so it has to be set
  // before the state is shared.
  refresh.polling = std::make_shared<std::atomic<bool>>(options.poll);
  refresh.watch_budget = options.watch_budget;
  refresh.poll_mode_requested = options.poll;
  auto status = refresh.status.lock();
  status->last_reconcile_instant = std::chrono::steady_clock::now();
  status->pending = options.poll;
}

std::uint64_t ServerState::millis_since_start() const {
  const auto elapsed = std::chrono::steady_clock::now() - started_at;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool ServerState::watcher_skips(std::string_view rel, bool is_dir) {
  auto matcher = ignore_matcher.read();
  // The read guard stays held during the call because the pointer leads into the guarded matcher;
  // with no matcher built, null is passed.
  return should_skip_watcher_entry(rel, exclude, matcher->has_value() ? &**matcher : nullptr,
                                   is_dir);
}

bool ServerState::holds_content_of(std::string_view rel, std::uint64_t size) const {
  // A size equal to the limit still passes: with a limit of 100, 100 bytes are held and 101 are
  // not. Without a limit the extension alone decides.
  return !zorvid_core::is_binary_extension(rel) && !over_size_limit(size);
}

void ServerState::request_ignore_rules_refresh() {
  // Marked before scheduling, so a refresh that starts at once already finds the request; with no
  // scheduler set, the mark alone remains.
  ignore_refresh_requested.store(true);
  if (schedule_ignore_rules_refresh) schedule_ignore_rules_refresh();
}

}  // namespace zorvid::serve
