#include "serve/connection.h"

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "base/thread_pool.h"
#include "serve_build/reload.h"
#include "serve_protocol/files_status.h"
#include "serve_protocol/search_params.h"
#include "serve_protocol/search_request.h"
#include "serve_state/test_hooks.h"
#include "serve_state/trace.h"
#include "text/encoding.h"

namespace zorvid::serve {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using ParsedLine = std::variant<JsonRpcRequest, std::string>;

// Answers one request; a search with its params as read already when `search` is given.
void answer_request(const ParsedLine& parsed, const std::shared_ptr<ServerState>& shared,
                    ReplyBuffer& out, const ParsedSearch* search = nullptr) {
  ServerState& state = *shared;
  if (const auto* message = std::get_if<std::string>(&parsed)) {
    out.text() += json_rpc_error(std::nullopt, kParseError, *message);
    return;
  }
  const JsonRpcRequest& request = std::get<JsonRpcRequest>(parsed);
  // No answer comes from a tree or index directory other than the server's own: the client
  // falls back, and the server stops. While they cannot be checked (nothing shows they
  // changed), the server answers from what it holds, as at any other time.
  if (state.served_dirs.check() == ServedDirs::Placement::Lost) {
    out.text() += json_rpc_error(request.id, kNotReady, *state.served_dirs.lost_reason());
    return;
  }
  if (request.method == "search") {
    if (search != nullptr) {
      handle_search(request.id, *search, state, out);
    } else {
      handle_search(request.id, request.params, state, out);
    }
    return;
  }
  if (request.method == "files") {
    handle_files(request.id, request.params, state, out);
    return;
  }
  std::string& text = out.text();
  if (request.method == "status") {
    text += handle_status(request.id, state);
  } else if (request.method == "reload") {
    text += handle_reload(request.id, shared);
  } else {
    text += json_rpc_error(request.id, kMethodNotFound, "Method not found: " + request.method);
  }
}

bool is_search(const ParsedLine& parsed) {
  const auto* request = std::get_if<JsonRpcRequest>(&parsed);
  return request != nullptr && request->method == "search";
}

// Whether a request is answered in the quick lane: everything but searches and reloads,
// whose work has no small bound.
bool is_quick(const ParsedLine& parsed) {
  const auto* request = std::get_if<JsonRpcRequest>(&parsed);
  return request == nullptr || (request->method != "search" && request->method != "reload");
}

}  // namespace

void answer_request_line(std::string_view line, const std::shared_ptr<ServerState>& shared,
                         ReplyBuffer& out) {
  answer_request(parse_request(line), shared, out);
}

std::string answer_request_line(std::string_view line, const std::shared_ptr<ServerState>& shared) {
  ReplyBuffer out;
  answer_request_line(line, shared, out);
  return std::move(out.text());
}

namespace {

// The buffer a connection keeps between requests.
constexpr std::size_t kKeptLineCapacity = std::size_t{1} << 20;
// What one read takes at most.
constexpr std::size_t kReadChunk = 64 * 1024;
// How long a worker is on one request before another worker stands in for it.
constexpr std::chrono::milliseconds kStallAfter{200};
// How long a worker waits for room on its client's socket before it stands aside: the answer
// then holds no place in its lane while it waits, however long the client takes.
constexpr std::chrono::milliseconds kAsideAfterWaiting{20};
// How often the watcher looks at the workers and the answers.
constexpr std::chrono::milliseconds kWatchEvery{50};
// How seldom memory is given back to the system at most.
constexpr std::chrono::milliseconds kTrimEvery{500};
// The quick lane: its workers, and its threads at most with stand-ins.
constexpr unsigned kQuickWorkers = 2;
constexpr unsigned kQuickCeiling = 8;
// The longest first line whose lane is chosen by parsing it; a longer one is taken by the
// search lane, which parses it there.
constexpr std::size_t kQuickLineBytes = 64 * 1024;
// The compile lane has a worker for every this many workers of the search lane, and no
// stand-ins: what all compiles in flight take, in processors and memory, stays bounded.
constexpr unsigned kSearchWorkersPerCompile = 4;
// Lines longer than this are parsed in a lane of one worker, one after another: parsing takes
// memory in proportion to the line (a long text is built whole), and what it takes for all
// unfinished lines, which are parsed when their connections end, stays bounded.
constexpr std::size_t kLongLineBytes = std::size_t{1} << 20;

std::string line_too_long() {
  return "request line is longer than " + std::to_string(kMaxRequestBytes) + " bytes";
}

std::string too_much_buffered() {
  return "unfinished request lines would hold more than " + std::to_string(kMaxBufferedBytes) +
         " bytes";
}

}  // namespace

// A connection is owned by one thread at a time: while it is armed in the epoll set (one
// shot) by nobody, after its event by the waiting thread, and once queued by the worker that
// takes it, which re-arms it when it has answered all its complete requests. The watcher
// reads the members marked so while a worker answers.
struct ConnectionPool::Connection {
  zorvid_core::ScopedFd fd;
  std::string in;  // received bytes not yet answered
  std::size_t accounted = 0;  // in's capacity as counted in buffered_
  bool end_of_stream = false;
  bool watched = false;  // added to the epoll set
  // Stored (release) before each arming and loaded (acquire) by the waiting thread when the
  // connection's event arrives: the epoll set hands the connection over, and this makes the
  // hand-over visible to checkers that do not follow it through the kernel.
  std::atomic<unsigned> armings{0};
  // The first request line as parsed when its lane was chosen, with its length; for a search
  // whose matcher is slow to build, its params once the compile lane has read them.
  struct FirstLine {
    std::size_t length = 0;
    ParsedLine parsed;
    std::optional<ParsedSearch> search;
  };
  std::optional<FirstLine> first;
  // Under mutex_ while a worker answers: its lane, when its current request began, and
  // whether it stood aside.
  Lane* lane = nullptr;
  Clock::time_point since;
  bool aside = false;
  // When the worker began to wait for the client to read (the clock's count; 0 while it does
  // not wait), written by the worker and read by the watcher.
  std::atomic<Clock::rep> client_wait_began{0};
};

unsigned ConnectionPool::default_workers() {
  if (const TestHooks* hooks = test_hooks(); hooks != nullptr && hooks->connection_workers != 0) {
    return hooks->connection_workers;
  }
  return std::clamp(zorvid_core::available_processors(), 4u, 32u);
}

ConnectionPool::ConnectionPool(std::shared_ptr<ServerState> state, unsigned workers)
    : state_(std::move(state)) {
  epoll_ = zorvid_core::ScopedFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  wake_ = zorvid_core::ScopedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  closed_ = zorvid_core::ScopedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!closed_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
  quick_.size = kQuickWorkers;
  quick_.ceiling = kQuickCeiling;
  quick_.name = "zorvid-quick-";
  search_.size = std::max(workers, 1u);
  // As many stand-ins as workers for searches that are slow to make (one whose pattern is
  // slow to compile may hold hundreds of megabytes); workers waiting on their clients do not
  // count, since they hold only the unsent rows of their answers.
  search_.ceiling = 2 * search_.size;
  search_.name = "zorvid-conn-";
  long_.size = 1;
  long_.ceiling = 1;
  long_.name = "zorvid-long-";
  compile_.size = std::max(search_.size / kSearchWorkersPerCompile, 1u);
  compile_.ceiling = compile_.size;
  compile_.name = "zorvid-compile-";
  try {
    waiter_ = std::thread([this] {
      set_thread_name("zorvid-conn-wait");
      wait_loop();
    });
    std::unique_lock lock(mutex_);
    for (Lane* lane : {&quick_, &search_, &long_, &compile_}) {
      while (lane->running < lane->size) {
        const unsigned before = lane->running;
        start_worker_locked(*lane);
        if (lane->running == before) {
          throw std::system_error(
              std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
        }
      }
    }
    watcher_ = std::thread([this] {
      set_thread_name("zorvid-conn-watch");
      watch_loop();
    });
  } catch (...) {
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      for (Lane* lane : {&quick_, &search_, &long_, &compile_}) lane->cv.notify_all();
      gone_cv_.wait(lock, [&] { return running_locked() == 0; });
    }
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake_.get(), &one, sizeof one));
    if (waiter_.joinable()) waiter_.join();
    throw;
  }
}

void ConnectionPool::start_worker_locked(Lane& lane) {
  try {
    std::thread([this, &lane, n = lane.running] {
      set_thread_name(lane.name + std::to_string(n));
      worker_loop(lane);
    }).detach();
    ++lane.running;
    if (lane.running > lane.size) stood_in_ = true;
  } catch (const std::system_error& e) {
    trace(std::string("[trace] cannot start a connection worker: ") + e.what() + "\n");
  }
}

ConnectionPool::~ConnectionPool() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (Lane* lane : {&quick_, &search_, &long_, &compile_}) lane->cv.notify_all();
    watch_cv_.notify_all();
    gone_cv_.wait(lock, [&] { return running_locked() == 0; });
  }
  watcher_.join();
  const std::uint64_t one = 1;
  static_cast<void>(::write(wake_.get(), &one, sizeof one));
  waiter_.join();
  for (Connection* c : open_) delete c;
}

bool ConnectionPool::add(zorvid_core::ScopedFd stream) {
  auto c = std::make_unique<Connection>();
  c->fd = std::move(stream);
  Connection* raw = c.get();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    open_.insert(raw);
  }
  open_count_.fetch_add(1, std::memory_order_relaxed);
  c.release();
  // A client sends its request right after connecting, so it is often here already: then the
  // connection goes straight to the workers, without a wake-up of the waiting thread. Else it
  // is watched, and may be the waiting thread's at any moment.
  if (read_ready(*raw)) hand_to_worker(raw);
  return true;
}

void ConnectionPool::close(Connection* c, std::string_view why) {
  if (!why.empty()) trace("[trace] connection error: " + std::string(why) + "\n");
  if (c->watched) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
  {
    std::lock_guard lock(mutex_);
    open_.erase(c);
  }
  buffered_.fetch_sub(c->accounted);
  if (c->accounted > kKeptLineCapacity) trim_wanted_.store(true);
  delete c;
  open_count_.fetch_sub(1, std::memory_order_relaxed);
  // Only once the descriptor is closed: the accepting thread may take it then.
  if (close_wanted_.exchange(false)) {
    const std::uint64_t one = 1;
    static_cast<void>(::write(closed_.get(), &one, sizeof one));
  }
}

bool ConnectionPool::account_buffer(Connection& c, std::size_t more) {
  if (more != 0) {
    std::size_t held = buffered_.load();
    do {
      if (held + more > kMaxBufferedBytes) return false;
    } while (!buffered_.compare_exchange_weak(held, held + more));
    c.accounted += more;
    return true;
  }
  const std::size_t capacity = c.in.capacity();
  if (capacity >= c.accounted) {
    buffered_.fetch_add(capacity - c.accounted);
  } else {
    buffered_.fetch_sub(c.accounted - capacity);
  }
  c.accounted = capacity;
  return true;
}

void ConnectionPool::rearm(Connection& c) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = &c;
  const int operation = c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  c.watched = true;
  c.armings.fetch_add(1, std::memory_order_release);
  if (::epoll_ctl(epoll_.get(), operation, c.fd.get(), &event) != 0) {
    close(&c, "cannot watch the connection: " + zorvid_core::os_error_text(errno));
  }
}

void ConnectionPool::hand_to_worker(Connection* c) {
  // The lane of the first request: a short line is parsed here (in microseconds), and what
  // it parsed to is kept for the worker. A line that is not UTF-8 ends the connection, which
  // the quick lane does at once.
  Lane* lane = &search_;
  if (c->first) {
    if (is_quick(c->first->parsed)) lane = &quick_;
  } else {
    const std::size_t newline = c->in.find('\n');
    const std::size_t length = newline != std::string::npos ? newline + 1 : c->in.size();
    if (length > kLongLineBytes) {
      lane = &long_;
    } else if (length <= kQuickLineBytes) {
      const std::string_view line = std::string_view(c->in).substr(0, length);
      if (!zorvid_core::is_valid_utf8(line)) {
        lane = &quick_;
      } else {
        c->first.emplace(Connection::FirstLine{length, parse_request(line), std::nullopt});
        if (is_quick(c->first->parsed)) lane = &quick_;
      }
    }
  }
  queue(c, *lane);
}

void ConnectionPool::queue(Connection* c, Lane& lane) {
  {
    std::lock_guard lock(mutex_);
    // A search back from the compile lane had its turn in the search lane already.
    if (&lane == &search_ && c->first && c->first->search) {
      lane.ready.push_front(c);
    } else {
      lane.ready.push_back(c);
    }
  }
  lane.cv.notify_one();
}

bool ConnectionPool::read_ready(Connection& c) {
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      close(&c, AppError::os(errno).message());
      return false;
    }
    if (n == 0) {
      c.end_of_stream = true;
      break;
    }
    const std::size_t before = c.in.size();
    const auto got = static_cast<std::size_t>(n);
    if (before + got > c.in.capacity()) {
      // Doubling, but never much past the longest line that is read, and never past what
      // all connections may hold together: a line that would take more is refused.
      const std::size_t capacity = std::min(std::max(c.in.capacity() * 2, before + got),
                                            kMaxRequestBytes + kReadChunk);
      if (!account_buffer(c, capacity - c.in.capacity())) {
        const std::string refusal =
            json_rpc_error(std::nullopt, kParseError, "Parse error: " + too_much_buffered()) +
            "\n";
        static_cast<void>(
            ::send(c.fd.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
        close(&c, too_much_buffered());
        return false;
      }
      c.in.reserve(capacity);
      account_buffer(c);
    }
    c.in.append(buffer, got);
    if (std::memchr(c.in.data() + before, '\n', got) != nullptr) break;
    if (c.in.size() > kMaxRequestBytes) {
      close(&c, line_too_long());
      return false;
    }
  }
  const std::size_t newline = c.in.find('\n');
  if (newline != std::string::npos && newline + 1 > kMaxRequestBytes) {
    close(&c, line_too_long());
    return false;
  }
  if (newline != std::string::npos || c.end_of_stream) return true;
  rearm(c);
  return false;
}

ConnectionPool::Next ConnectionPool::answer_all(Connection& c, const Lane& lane,
                                                std::string& why) {
  std::size_t consumed = 0;
  std::string failure;
  Next elsewhere = Next::Rearm;  // Requeue or Compile when a line is another lane's
  for (;;) {
    const std::size_t newline = c.in.find('\n', consumed);
    std::string_view line;
    if (newline != std::string::npos) {
      if (newline + 1 - consumed > kMaxRequestBytes) {
        failure = line_too_long();
        break;
      }
      line = std::string_view(c.in).substr(consumed, newline + 1 - consumed);
    } else if (c.end_of_stream && consumed < c.in.size()) {
      if (c.in.size() - consumed > kMaxRequestBytes) {
        failure = line_too_long();
        break;
      }
      line = std::string_view(c.in).substr(consumed);
    } else {
      break;
    }
    if (!zorvid_core::is_valid_utf8(line)) {
      failure = "stream did not contain valid UTF-8";
      break;
    }
    const bool parsed_before = consumed == 0 && c.first && c.first->length == line.size();
    if (!parsed_before && line.size() > kLongLineBytes && &lane != &long_) {
      elsewhere = Next::Requeue;  // the long lane's, and so is every later line
      break;
    }
    ParsedLine parsed = parsed_before ? std::move(c.first->parsed) : parse_request(line);
    std::optional<ParsedSearch> search = parsed_before ? std::move(c.first->search) : std::nullopt;
    c.first.reset();
    if (&lane == &long_) trim_wanted_.store(true);
    if (&lane != &search_ && !is_quick(parsed)) {
      // Searches and reloads are the search lane's, and so is every later line.
      c.first.emplace(Connection::FirstLine{line.size(), std::move(parsed), std::nullopt});
      elsewhere = Next::Requeue;
      break;
    }
    if (is_search(parsed) && !search) {
      search = SearchParamsCache::shared().parse_if_quick(std::get<JsonRpcRequest>(parsed).params);
      if (!search) {
        // A matcher slow to build is the compile lane's: the search waits there, holding no
        // worker of this lane, and comes back with its params.
        c.first.emplace(Connection::FirstLine{line.size(), std::move(parsed), std::nullopt});
        elsewhere = Next::Compile;
        break;
      }
    }
    if (consumed != 0) {
      std::lock_guard lock(mutex_);
      c.since = Clock::now();
      rejoin_locked(c);
    }
    // A search answer leaves in pieces while it is made (each send blocks until the client
    // has room for it); the other answers in one piece.
    AppResult<void> sent;
    bool client_waited = false;
    ReplyBuffer* reply = nullptr;
    ReplyBuffer response([&](std::string_view bytes) {
      bool waited = false;
      sent = send_answer(c, bytes, waited);
      reply->set_client_waiting(waited);
      client_waited = client_waited || waited;
      return sent.has_value();
    });
    reply = &response;
    answer_request(parsed, state_, response, search ? &*search : nullptr);
    response.text() += '\n';
    response.flush();
    // An answer that waited for its client held its rows the while: what it freed goes back.
    if (client_waited) trim_wanted_.store(true);
    consumed += line.size();
    if (!sent) {
      failure = sent.error().message();
      break;
    }
  }
  if (!failure.empty()) {
    why = std::move(failure);
    return Next::Close;
  }
  c.in.erase(0, consumed);
  // A connection that once sent a long line does not keep its memory while it stays open.
  if (c.in.capacity() > kKeptLineCapacity && c.in.size() <= kKeptLineCapacity) {
    c.in.shrink_to_fit();
    account_buffer(c);
    trim_wanted_.store(true);
  }
  if (elsewhere != Next::Rearm) return elsewhere;
  if (c.end_of_stream) return Next::Close;
  return Next::Rearm;
}

ConnectionPool::Next ConnectionPool::compile_search(Connection& c) {
  Connection::FirstLine& first = *c.first;
  first.search = SearchParamsCache::shared().parse(std::get<JsonRpcRequest>(first.parsed).params);
  return Next::Requeue;
}

void ConnectionPool::wait_loop() {
  constexpr int kEvents = 64;
  epoll_event events[kEvents];
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events, kEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      trace("[trace] connection wait failed: " + zorvid_core::os_error_text(errno) + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if (c == nullptr) return;  // the wake-up: the pool is stopping
      static_cast<void>(c->armings.load(std::memory_order_acquire));
      if (read_ready(*c)) hand_to_worker(c);
    }
  }
}

void ConnectionPool::client_stalled(Connection& c) {
  // What the search freed before its worker came to wait (the file's text, the buffers of its
  // matches) lies in pieces across the workers' arenas, which the allocator keeps: while the
  // client pauses, it goes back to the system.
  trim_wanted_.store(true);
  std::lock_guard lock(mutex_);
  if (!c.aside) {
    c.aside = true;
    ++c.lane->aside;
  }
  start_stand_ins_locked(*c.lane, Clock::now());
}

AppResult<void> ConnectionPool::send_answer(Connection& c, std::string_view bytes,
                                            bool& waited) {
  Clock::duration waiting{};
  while (!bytes.empty()) {
    const ssize_t n = ::send(c.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int error = errno;
      waited = waiting >= kStallAfter;
      return unexpected(AppError::os(error));
    }
    pollfd writable{c.fd.get(), POLLOUT, 0};
    const auto before = Clock::now();
    c.client_wait_began.store(before.time_since_epoch().count());
    if (::poll(&writable, 1, static_cast<int>(kAsideAfterWaiting.count())) == 0) {
      client_stalled(c);
      static_cast<void>(::poll(&writable, 1, -1));
    }
    c.client_wait_began.store(0);
    waiting += Clock::now() - before;
  }
  waited = waiting >= kStallAfter;
  return {};
}

void ConnectionPool::stand_aside_locked(Clock::time_point now) {
  for (Connection* c : answering_) {
    if (!c->aside && now - c->since >= kStallAfter) {
      c->aside = true;
      ++c->lane->aside;
    }
  }
  for (Lane* lane : {&quick_, &search_, &long_, &compile_}) start_stand_ins_locked(*lane, now);
}

void ConnectionPool::start_stand_ins_locked(Lane& lane, Clock::time_point now) {
  // A stand-in for each waiting connection that no free worker takes, while the workers that
  // did not stand aside are fewer than the lane's size, and the threads not waiting on their
  // clients fewer than its ceiling.
  const unsigned waiting = waiting_on_clients_locked(lane, now);
  while (lane.ready.size() > lane.running - lane.busy && lane.running - lane.aside < lane.size &&
         lane.running < lane.ceiling + waiting) {
    const unsigned before = lane.running;
    start_worker_locked(lane);
    if (lane.running == before) break;
  }
}

void ConnectionPool::rejoin_locked(Connection& c) {
  if (!c.aside) return;
  c.aside = false;
  Lane& lane = *c.lane;
  --lane.aside;
  // A worker that stood in may leave now. Every free one is woken: while the lane has one
  // too many, a request's single wake-up could go to the one that leaves, and the request
  // would wait with the others asleep.
  if (surplus_locked(lane)) lane.cv.notify_all();
}

Clock::duration ConnectionPool::client_waited(const Connection& c, Clock::time_point now) {
  const Clock::rep began = c.client_wait_began.load();
  if (began == 0) return {};
  return now - Clock::time_point(Clock::duration(began));
}

unsigned ConnectionPool::waiting_on_clients_locked(const Lane& lane, Clock::time_point now) const {
  unsigned waiting = 0;
  for (const Connection* c : answering_) {
    if (c->lane == &lane && client_waited(*c, now) >= kAsideAfterWaiting) ++waiting;
  }
  return waiting;
}

void ConnectionPool::watch_loop() {
  Clock::time_point last_trim{};
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    watch_cv_.wait_for(lock, kWatchEvery);
    if (stopping_) break;
    const auto now = Clock::now();
    stand_aside_locked(now);
    // Once the answers that needed stand-ins are over, what they freed goes back as well.
    if (stood_in_ && answering_.empty()) {
      stood_in_ = false;
      trim_wanted_.store(true);
    }
    if (now - last_trim >= kTrimEvery && trim_wanted_.exchange(false)) {
      // Large buffers and the rows of answers that waited for their clients are freed in
      // pieces that the allocator would keep; they go back to the system.
      last_trim = now;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }
}

void ConnectionPool::worker_loop(Lane& lane) {
  for (;;) {
    Connection* c = nullptr;
    {
      std::unique_lock lock(mutex_);
      lane.cv.wait(lock, [&] { return stopping_ || !lane.ready.empty() || surplus_locked(lane); });
      if (stopping_ || surplus_locked(lane)) {
        --lane.running;
        gone_cv_.notify_all();
        return;
      }
      c = lane.ready.front();
      lane.ready.pop_front();
      ++lane.busy;
      c->lane = &lane;
      c->since = Clock::now();
      c->aside = false;
      answering_.insert(c);
    }
    Next next = Next::Close;
    std::string why;
    try {
      next = &lane == &compile_ ? compile_search(*c) : answer_all(*c, lane, why);
    } catch (const std::exception& e) {
      trace(std::string("[trace] connection ended: ") + e.what() + "\n");
    } catch (...) {
      trace("[trace] connection ended by an unknown failure\n");
    }
    {
      std::lock_guard lock(mutex_);
      answering_.erase(c);
      --lane.busy;
      rejoin_locked(*c);
    }
    switch (next) {
      case Next::Rearm: rearm(*c); break;
      case Next::Requeue: hand_to_worker(c); break;
      case Next::Compile: queue(c, compile_); break;
      case Next::Close: close(c, why); break;
    }
  }
}

}  // namespace zorvid::serve
