// connection.h: one client connection of the index server: its request loop and the thread
// that runs it. Each accepted connection gets its own detached thread; requests of one
// connection are answered strictly in order, one response line per request line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/mapped_file.h"
#include "serve/protocol.h"
#include "serve/server_state.h"
#include "sys/app_error.h"

namespace zorvid::serve {

// The longest request line the server reads; a longer one ends the connection with an error
// instead of growing a buffer without bound.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;

// The response (without its newline) for one request line, written into `out`.
void answer_request_line(std::string_view line, const std::shared_ptr<ServerState>& state,
                         ReplyBuffer& out);
// The same response collected whole.
std::string answer_request_line(std::string_view line,
                                const std::shared_ptr<ServerState>& state);

// Serves `stream` until the client closes it (success) or a read or write fails, a request
// line is not UTF-8 or is longer than kMaxRequestBytes (the error). Throws LockPoisoned when a
// request meets a poisoned lock.
AppResult<void> handle_connection(zorvid_core::ScopedFd stream,
                                  const std::shared_ptr<ServerState>& state);

// The body of a connection thread, started only for a connection whose peer the accepting
// thread has admitted (peer_check.h): runs handle_connection and reports what ends it
// ("[trace] connection error: {}"). Catches everything.
void run_connection(zorvid_core::ScopedFd stream, std::shared_ptr<ServerState> state) noexcept;

}  // namespace zorvid::serve
