/*
 * Filters the evidence gathered by a build against the changes deferred while it ran, then brings
 * the installed index in line with the tree. Stamps decide the filtering: a path that loses its
 * stamp loses its content id and version too. The catch-up holds stale_check_lock for its whole
 * check and takes refresh_gate inside it, marking the reconcile status as running before the gate
 * is requested.
 */
#include "serve_build/catch_up.h"

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "serve_extract/build_extract.h"
#include "serve_reconcile/reconcile.h"
#include "serve_reconcile/stale_check.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

namespace {

// Compares whole path components, so /r/treehouse/src is not under /r/tree, while the root itself
// counts as under it.
bool lies_under(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

zorvid_core::FileEvidence withhold_evidence_for_deferred_snapshot(
    const fs::path& root, zorvid_core::FileEvidence evidence,
    const std::map<fs::path, bool>* deferred) {
  // Null differs from an empty map, which withholds nothing.
  if (deferred == nullptr) {
    trace(
        "[trace] warning: too many changes during the initial build to say which files the walk "
        "raced; publishing no stamps so the reconcile re-reads them\n");
    return {};
  }
  std::set<std::string, std::less<>> changed;
  std::set<std::string, std::less<>> structural;
  for (const auto& [path, is_structural] : *deferred) {
    if (!lies_under(root, path)) continue;
    std::string text = root_relative_text(root, path);
    // A structural path goes into both sets, so a renamed file loses its own stamp as well as any
    // entries below that path.
    if (is_structural) structural.insert(text);
    changed.insert(std::move(text));
  }
  const std::size_t before = evidence.stamps.size();
  std::erase_if(evidence.stamps, [&](const auto& entry) {
    const std::string& path = entry.first;
    if (changed.contains(path)) return true;
    // Tries each parent directory: src/gen/deep/y.txt tests src/gen/deep, src/gen, then src.
    // Stopping at slash 0 keeps slash - 1 from wrapping round to npos, which would restart the
    // search from the end.
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (structural.contains(std::string_view(path).substr(0, slash))) return true;
    }
    return false;
  });
  std::erase_if(evidence.content_ids,
                [&](const auto& entry) { return !evidence.stamps.contains(entry.first); });
  std::erase_if(evidence.versions,
                [&](const auto& entry) { return !evidence.stamps.contains(entry.first); });
  if (const std::size_t removed = before - evidence.stamps.size(); removed != 0) {
    trace("[trace] watcher: " + std::to_string(removed) +
          " file(s) changed during the initial build; their stamps are withheld so the replay "
          "re-reads them\n");
  }
  return evidence;
}

zorvid_core::FileEvidence withhold_evidence_for_deferred(ServerState& state, const fs::path& root,
                                                         zorvid_core::FileEvidence evidence) {
  // The pointer passed below refers into the locked record, so the guard must outlive the call.
  auto deferred = state.deferred_events.lock();
  return withhold_evidence_for_deferred_snapshot(root, std::move(evidence),
                                                 deferred->has_value() ? &**deferred : nullptr);
}

bool catch_up_unwatched_build(ServerState& state, const fs::path& root, const fs::path& index_dir,
                              bool live_evidence_only) {
  auto reconciling = state.stale_check_lock.lock();
  const auto started = std::chrono::steady_clock::now();
  const bool polling = state.refresh.polling->load();
  {
    auto status = state.refresh.status.lock();
    status->running = true;
    if (polling) status->pending = false;
  }
  bool checked = false;
  bool membership_changed = false;
  {
    auto gate = state.refresh_gate.write();
    const zorvid_core::IgnoreCaseLayer layer = frozen_tracked_membership(state.no_ignore, root);
    checked = refresh_stale_locked(state, root, index_dir, true, layer, live_evidence_only);
    membership_changed = tracked_membership_changed(state);
    // Evaluated under the gate, after the check has had its chance to clear memoized failures.
    const bool clean =
        checked && state.read_failures.read()->empty() && !state.filename_index_dirty.load();
    record_reconcile(state, started, clean);
    if (polling) checked = clean;
  }
  // The gate is already released by its scope; the retry then runs with neither lock held.
  reconciling.lock().unlock();
  if (membership_changed) retry_after_tracked_membership_change(state);
  return checked;
}

}  // namespace zorvid::serve
