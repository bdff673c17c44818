// connection.h: the client connections of the index server. Connections are served by a fixed
// set of threads, however many are open: one thread waits (epoll) for request bytes on every
// connection that has no request in hand, and a fixed pool of workers answers the request
// lines. A connection that stays idle, or sends its request a byte at a time, holds no worker
// while it does; only requests being answered hold one. A worker whose client stops reading
// its answer (a paused pager) is not counted in the pool while it waits: another worker takes
// its place, and the pool shrinks back to its size once the waits are over. Requests of one
// connection are answered strictly in order, one response line per request line.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/mapped_file.h"
#include "serve_protocol/protocol.h"
#include "serve_state/server_state.h"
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

// The server's connections and the threads that serve them.
class ConnectionPool {
 public:
  // Starts the waiting thread and `workers` workers (at least one).
  ConnectionPool(std::shared_ptr<ServerState> state, unsigned workers);
  // Stops the threads (a worker finishes the request it answers) and closes every connection.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Takes over a connection whose peer the accepting thread has admitted (peer_check.h). A
  // connection ends when the client closes it (after its last request is answered), when a
  // read or write fails, or when a request line is not UTF-8 or is longer than
  // kMaxRequestBytes ("[trace] connection error: {}"). False, with the connection closed,
  // when the pool is stopping.
  bool add(zorvid_core::ScopedFd stream);

  // The number of workers the server starts: one per processor this process may use, at
  // least 4, at most 32.
  static unsigned default_workers();

 private:
  struct Connection;

  void wait_loop();
  void worker_loop();
  // Reads what the connection has; true when a request is ready (a complete line, or the end
  // of the stream), false when it was re-armed or closed.
  bool read_ready(Connection& c);
  void hand_to_worker(Connection* c);
  // Answers every complete request in the connection's buffer; false when the connection is
  // done (closed).
  bool answer_all(Connection& c);
  // Arms the connection (one shot) in the epoll set, adding it the first time.
  void rearm(Connection& c);
  void close(Connection* c, std::string_view why);
  // Sends all of `bytes` to a connection; a wait of more than kStallAfter for the client to
  // read is a stall, during which another worker stands in for this one.
  AppResult<void> send_answer(int fd, std::string_view bytes);
  // Starts one more worker; mutex_ held. A failure leaves the pool as it is.
  void start_worker_locked();
  // Whether this worker is one too many (more workers than the pool's size are not stalled);
  // mutex_ held.
  bool surplus_locked() const { return running_ - stalled_ > size_; }

  std::shared_ptr<ServerState> state_;
  zorvid_core::ScopedFd epoll_;
  zorvid_core::ScopedFd wake_;  // eventfd: ends wait_loop
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  std::deque<Connection*> ready_;  // connections with a request to answer
  std::unordered_set<Connection*> open_;  // every connection, for the destructor
  bool stopping_ = false;
  unsigned size_ = 1;     // the pool's size: the workers that answer at once
  unsigned running_ = 0;  // worker threads alive, stalled ones included
  unsigned stalled_ = 0;  // workers waiting for their client to read
  std::condition_variable gone_cv_;  // a worker ended
  std::thread waiter_;
};

}  // namespace zorvid::serve
