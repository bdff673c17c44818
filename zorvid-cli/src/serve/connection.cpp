#include "serve/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <variant>

#include "serve/files_status.h"
#include "serve/reload.h"
#include "serve/search_request.h"
#include "serve/trace.h"
#include "text/encoding.h"

namespace zorvid::serve {

using nlohmann::json;

void answer_request_line(std::string_view line, const std::shared_ptr<ServerState>& shared,
                         ReplyBuffer& out) {
  ServerState& state = *shared;
  auto parsed = parse_request(line);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    out.text() += json_rpc_error(std::nullopt, kParseError, *message);
    return;
  }
  const JsonRpcRequest& request = std::get<JsonRpcRequest>(parsed);
  if (request.method == "search") {
    handle_search(request.id, request.params, state, out);
    return;
  }
  std::string& text = out.text();
  if (request.method == "files") {
    text += handle_files(request.id, request.params, state);
  } else if (request.method == "status") {
    text += handle_status(request.id, state);
  } else if (request.method == "reload") {
    text += handle_reload(request.id, shared);
  } else {
    text += json_rpc_error(request.id, kMethodNotFound, "Method not found: " + request.method);
  }
}

std::string answer_request_line(std::string_view line, const std::shared_ptr<ServerState>& shared) {
  ReplyBuffer out;
  answer_request_line(line, shared, out);
  return std::move(out.text());
}

namespace {

// The line buffer a connection keeps between requests.
constexpr std::size_t kKeptLineCapacity = std::size_t{1} << 20;

AppResult<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(AppError::os(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

AppResult<void> handle_connection(zorvid_core::ScopedFd stream,
                                  const std::shared_ptr<ServerState>& state) {
  const int read_fd = ::fcntl(stream.get(), F_DUPFD_CLOEXEC, 0);
  if (read_fd < 0) return unexpected(AppError::os(errno));
  zorvid_core::ScopedFd reader(read_fd);
  constexpr std::size_t kBufferSize = 8192;
  char buffer[kBufferSize];
  std::size_t buffered = 0;
  std::size_t consumed = 0;
  std::string line;
  for (;;) {
    // Fill `line` up to and including its newline, or to the end of the stream.
    bool have_line = false;
    bool end_of_stream = false;
    while (!have_line) {
      if (consumed == buffered) {
        const ssize_t n = ::recv(read_fd, buffer, kBufferSize, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          return unexpected(AppError::os(errno));
        }
        if (n == 0) {
          end_of_stream = true;
          break;
        }
        buffered = static_cast<std::size_t>(n);
        consumed = 0;
      }
      const char* start = buffer + consumed;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', buffered - consumed));
      const std::size_t take =
          newline == nullptr ? buffered - consumed : static_cast<std::size_t>(newline - start) + 1;
      if (line.size() + take > kMaxRequestBytes) {
        return unexpected(
            AppError("request line is longer than " + std::to_string(kMaxRequestBytes) + " bytes"));
      }
      if (line.size() + take > line.capacity()) {
        // Doubling, but never past the longest line that is read.
        line.reserve(std::min(std::max(line.capacity() * 2, line.size() + take), kMaxRequestBytes));
      }
      line.append(start, take);
      consumed += take;
      have_line = newline != nullptr;
    }
    if (line.empty() && end_of_stream) return {};
    if (!zorvid_core::is_valid_utf8(line)) {
      return unexpected(AppError("stream did not contain valid UTF-8"));
    }
    // A search answer leaves in pieces while it is made (each send blocks until the client
    // has room for it); the other answers in one piece.
    AppResult<void> sent;
    ReplyBuffer response([&](std::string_view bytes) {
      sent = send_all(stream.get(), bytes);
      return sent.has_value();
    });
    answer_request_line(line, state, response);
    response.text() += '\n';
    response.flush();
    if (!sent) return sent;
    line.clear();
    // A connection that once sent a long line does not keep its memory while it stays open.
    if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
    if (end_of_stream) return {};
  }
}

void run_connection(zorvid_core::ScopedFd stream, std::shared_ptr<ServerState> state) noexcept {
  try {
    if (auto served = handle_connection(std::move(stream), state); !served) {
      trace("[trace] connection error: " + served.error().message() + "\n");
    }
  } catch (const std::exception& e) {
    trace(std::string("[trace] connection ended: ") + e.what() + "\n");
  } catch (...) {
    trace("[trace] connection ended by an unknown failure\n");
  }
}

}  // namespace zorvid::serve
