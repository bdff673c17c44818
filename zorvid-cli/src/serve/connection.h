// connection.h: the client connections of the index server. Connections are served by a fixed
// set of threads, however many are open: one thread waits (epoll) for request bytes on every
// connection that has no request in hand, and workers answer the request lines. Workers come
// in lanes: searches and reloads in one, every other request (a status, a file listing, a
// line that does not parse) in a small lane of its own, so that a quick request never waits
// behind searches, and very long lines in a lane of one worker. A search whose matcher is slow
// to build (the search lane tells in milliseconds) waits for a small lane of its own, first
// come first served, that builds it; then the search lane answers it, so that these builds
// hold none of its workers and take a bounded share of the machine. A connection that stays
// idle, or sends its request a byte at a time, holds no worker while it does; only requests
// being answered hold one. A worker that has been on one request for a while (the search is
// slow), or that waits for room on its client's socket (the client reads slowly, or paused
// like a pager left alone), stands aside: another worker takes its place, up to a ceiling of
// threads per lane that workers waiting on their clients do not count. An answer is never
// ended for how its client reads: it waits, holding its thread and the unsent rows of its
// answer, until the client reads on or closes. No request is refused for how many answers are
// in progress: what keeps paused answers in check is what each one holds (the rows not yet
// sent, never the whole answer, and one descriptor, its connection's; the accepting thread
// refuses connections only for want of descriptors, admission.h). What the connections hold of unfinished request lines is
// bounded in sum,
// and memory freed by large buffers and answers goes back to the system. Requests of one
// connection are answered strictly in order, one response line per request line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/mapped_file.h"
#include "serve_protocol/protocol.h"
#include "serve_state/server_state.h"
#include "sys/app_error.h"

namespace zorvid::serve {

// The longest request line the server reads; a longer one ends the connection with an error
// instead of growing a buffer without bound.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;
// What the buffers of all connections may hold together (unfinished request lines, mostly); a
// read that would take the sum past it ends its connection with a parse error.
inline constexpr std::size_t kMaxBufferedBytes = std::size_t{256} << 20;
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

  // The connections open now (each keeps one descriptor).
  std::size_t open_connections() const { return open_count_.load(std::memory_order_relaxed); }

  // A descriptor that becomes readable when a connection closes after signal_next_close():
  // the accepting thread waits on it while no descriptor is free to accept with. Reading it
  // (8 bytes) makes it wait again.
  int closed_signal() const { return closed_.get(); }
  void signal_next_close() { close_wanted_.store(true); }

  // The number of workers the server starts: one per processor this process may use, at
  // least 4, at most 32 (or as a test hook sets it).
  static unsigned default_workers();

 private:
  struct Connection;
  // The workers of one kind of request, and the connections waiting for them.
  struct Lane {
    std::deque<Connection*> ready;
    std::condition_variable cv;
    unsigned size = 1;     // workers that take requests at once
    unsigned ceiling = 1;  // threads at most, stand-ins included
    unsigned running = 0;  // threads alive
    unsigned busy = 0;     // threads on a request
    // Busy ones that stood aside (on their request for kStallAfter, or waiting on their
    // clients).
    unsigned aside = 0;
    std::string name;      // of its threads, before their number
  };
  // What a worker does with a connection once it has answered what it could.
  enum class Next { Rearm, Requeue, Compile, Close };

  void wait_loop();
  void watch_loop();
  void worker_loop(Lane& lane);
  // Reads what the connection has; true when a request is ready (a complete line, or the end
  // of the stream), false when it was re-armed or closed.
  bool read_ready(Connection& c);
  // Queues a connection with a request ready in the lane its first request belongs to.
  void hand_to_worker(Connection* c);
  void queue(Connection* c, Lane& lane);
  // Answers the complete requests in the connection's buffer, up to the first one that is
  // another lane's (Requeue): in the quick and long lanes only quick ones, and a long line only
  // in the long lane; in the search lane, up to a search whose matcher is slow to build
  // (Compile). `why` is the failure that ends the connection.
  Next answer_all(Connection& c, const Lane& lane, std::string& why);
  // The compile lane's work: reads the params of the connection's first request, a search,
  // building its matcher, and keeps them with the request for the search lane (Requeue).
  Next compile_search(Connection& c);
  // Arms the connection (one shot) in the epoll set, adding it the first time.
  void rearm(Connection& c);
  void close(Connection* c, std::string_view why);
  // Sends all of `bytes` to a connection, waiting as long as its client takes to make room;
  // `waited` tells whether the client kept it waiting for kStallAfter or more.
  AppResult<void> send_answer(Connection& c, std::string_view bytes, bool& waited);
  // The worker of `c` waits on its client: it stands aside, and stand-ins may start.
  void client_stalled(Connection& c);
  // Brings the count of the connection's buffer up to date; false when the sum over all
  // connections would pass kMaxBufferedBytes with `more` bytes on top of what it holds.
  bool account_buffer(Connection& c, std::size_t more = 0);
  // Starts one more worker of `lane`; mutex_ held. A failure leaves the lane as it is.
  void start_worker_locked(Lane& lane);
  unsigned running_locked() const {
    return quick_.running + search_.running + long_.running + compile_.running;
  }
  // Whether a worker of `lane` that is free is one too many; mutex_ held.
  static bool surplus_locked(const Lane& lane) {
    return lane.running - lane.aside > lane.size;
  }
  // The watcher's step, mutex_ held: workers on a request for kStallAfter stand aside and
  // stand-ins start for them.
  void stand_aside_locked(std::chrono::steady_clock::time_point now);
  // Starts a stand-in for each request of `lane` that waits while its workers that did not
  // stand aside are fewer than its size and its threads not waiting on their clients fewer
  // than its ceiling; mutex_ held.
  void start_stand_ins_locked(Lane& lane, std::chrono::steady_clock::time_point now);
  // The worker of `c`, if it stood aside, counts towards its lane's size again (it took the
  // connection's next request, or is done with it); mutex_ held.
  void rejoin_locked(Connection& c);
  // How long the connection's worker has waited for its client to read (zero while it does
  // not wait).
  static std::chrono::steady_clock::duration client_waited(
      const Connection& c, std::chrono::steady_clock::time_point now);
  // The workers of `lane` waiting on their clients; mutex_ held.
  unsigned waiting_on_clients_locked(const Lane& lane,
                                     std::chrono::steady_clock::time_point now) const;

  std::shared_ptr<ServerState> state_;
  zorvid_core::ScopedFd epoll_;
  zorvid_core::ScopedFd wake_;  // eventfd: ends wait_loop
  zorvid_core::ScopedFd closed_;  // eventfd: a connection closed (closed_signal)
  std::atomic<bool> close_wanted_{false};
  std::atomic<std::size_t> open_count_{0};
  std::mutex mutex_;
  Lane quick_;
  Lane search_;
  Lane long_;                                  // lines too long to parse side by side
  Lane compile_;                               // searches whose matcher is slow to build
  std::unordered_set<Connection*> open_;       // every connection, for the destructor
  std::unordered_set<Connection*> answering_;  // connections a worker answers
  bool stopping_ = false;
  bool stood_in_ = false;  // a stand-in started since memory was last given back
  std::condition_variable gone_cv_;   // a worker ended
  std::condition_variable watch_cv_;  // wakes the watcher when the pool stops
  std::atomic<std::size_t> buffered_{0};  // capacity of every connection's buffer
  std::atomic<bool> trim_wanted_{false};  // a large buffer or answer was freed
  std::thread waiter_;
  std::thread watcher_;
};

}  // namespace zorvid::serve
