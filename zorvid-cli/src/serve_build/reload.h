// reload.h: the "reload" request. The whole tree is rebuilt into the staging directory
// ".reload-build" of the index directory while the server keeps answering ("search" and
// "files" get their not-ready errors meanwhile), the new generation is moved over the published
// files with backups (publication.h), and everything the server derived from the old generation
// is reset: reader, overlay, decoded-content cache, visibility, filename-only paths, evidence
// and ignore rules. The changes the watcher recorded instead of applying while the reload held
// the index are replayed before the answer goes out, after a failed reload too. A server that
// has no native watcher then runs one full stale check to pick up what changed while the build
// ran; one with a native watcher rechecks the directories its new subscriptions added. A
// generation whose coverage is incomplete leaves the stale check that can complete it owed
// (owe_coverage_check, reconcile.h).
//
// Locks: stale_check_lock and refresh_gate (exclusive) from the start to the end of the
// publication; deferred_events from the end of the build to the end of the publication;
// publish_lock around the file moves, the reader swap and the clean-up. A reload first waits
// for a running background build or merge, so two reloads run one after the other.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "serve_state/server_state.h"

namespace zorvid::serve {

inline constexpr const char* kReloadStagingDir = ".reload-build";

// Runs one reload and answers it: the result {"status":"reloaded"}, or the error -32000 with
// "rebuild failed: {}", "could not stage rebuild stamps: {}", "rebuild publication failed" or
// "rebuild catch-up did not complete; reload was not authoritative". Returns when the reload
// has finished. Throws LockPoisoned when a lock it needs is poisoned (the connection ends).
std::string handle_reload(const std::optional<nlohmann::json>& id,
                          const std::shared_ptr<ServerState>& state);

// ---------------------------------------------------------------------------------------------
// For this module's tests only: a hook called with the staging directory right before the
// build (BeforeBuild, after the leftover staging directory was removed) and right after it
// (Built), so a test can stand in for failures that have no real trigger. Empty by default.
enum class ReloadStep { BeforeBuild, Built };
using ReloadTestHook = std::function<void(ReloadStep step, const std::filesystem::path& staging)>;
void set_reload_test_hook(ReloadTestHook hook);

}  // namespace zorvid::serve
