// serve/: the index server `zorvid serve`: its start-up and shutdown (this header,
// shutdown.h), the discovery file, the peer check on the accepting thread and the connections.
// It uses every serve_* folder; only app/ may use it.
//
// server.h: `zorvid serve`, the whole life of the index server for one source root and one
// index directory: the lock that makes it the only server of that directory, the published
// index opened with what the directory knows about hidden and filename-only paths, the shared
// state, the loopback listener announced in "serve.json", and the accept loop with one thread
// per connection on the calling thread. It stops only on SIGINT ("\n[trace] shutting
// down...\n", "serve.json" removed), and then returns success to its caller, which ends the
// process: connection threads and builds may still be running.
#pragma once

#include <filesystem>
#include <optional>

#include "serve/serve_args.h"
#include "serve_state/server_state.h"
#include "sys/app_error.h"

namespace zorvid::serve {

// The server's options from the command line's record, with the server's defaults (watcher
// queue 16384, auto-save after 5000 changes) applied.
ServeOptions serve_options(const ServeArgs& args);

// Runs the server until SIGINT stops it, then returns success. Returns the error of a failed start-up:
// the root or the index directory cannot be resolved or created, another server holds the
// lock ("another zorvid server is already running for index directory `{}` (pid {}, port {}).
// Stop the existing server before starting a new one."), the root lies in the index directory,
// there is no usable index, the listener or "serve.json" cannot be made, or a thread cannot be
// started ("failed to spawn thread: {}").
AppResult<void> run(const std::filesystem::path& root,
                    const std::optional<std::filesystem::path>& index_path, const ServeArgs& args);

}  // namespace zorvid::serve
