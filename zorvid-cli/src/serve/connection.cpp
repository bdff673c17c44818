#include "serve/connection.h"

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
#include <system_error>
#include <variant>

#include "base/thread_pool.h"
#include "serve_build/reload.h"
#include "serve_protocol/files_status.h"
#include "serve_protocol/search_request.h"
#include "serve_state/trace.h"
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
// How long a worker waits for its client to read before another worker stands in for it.
constexpr std::chrono::milliseconds kStallAfter{200};

std::string line_too_long() {
  return "request line is longer than " + std::to_string(kMaxRequestBytes) + " bytes";
}

}  // namespace

// A connection is owned by one thread at a time: while it is armed in the epoll set (one
// shot) by nobody, after its event by the waiting thread, and once queued by the worker that
// takes it, which re-arms it when it has answered all its complete requests.
struct ConnectionPool::Connection {
  zorvid_core::ScopedFd fd;
  std::string in;  // received bytes not yet answered
  bool end_of_stream = false;
  bool watched = false;  // added to the epoll set
  // Stored (release) before each arming and loaded (acquire) by the waiting thread when the
  // connection's event arrives: the epoll set hands the connection over, and this makes the
  // hand-over visible to checkers that do not follow it through the kernel.
  std::atomic<unsigned> armings{0};
};

unsigned ConnectionPool::default_workers() {
  return std::clamp(zorvid_core::available_processors(), 4u, 32u);
}

ConnectionPool::ConnectionPool(std::shared_ptr<ServerState> state, unsigned workers)
    : state_(std::move(state)) {
  epoll_ = zorvid_core::ScopedFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  wake_ = zorvid_core::ScopedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
  try {
    waiter_ = std::thread([this] {
      set_thread_name("zorvid-conn-wait");
      wait_loop();
    });
    std::unique_lock lock(mutex_);
    size_ = std::max(workers, 1u);
    while (running_ < size_) {
      const unsigned before = running_;
      start_worker_locked();
      if (running_ == before) {
        throw std::system_error(
            std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
      }
    }
  } catch (...) {
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      ready_cv_.notify_all();
      gone_cv_.wait(lock, [&] { return running_ == 0; });
    }
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake_.get(), &one, sizeof one));
    if (waiter_.joinable()) waiter_.join();
    throw;
  }
}

void ConnectionPool::start_worker_locked() {
  try {
    std::thread([this, n = running_] {
      set_thread_name("zorvid-conn-" + std::to_string(n));
      worker_loop();
    }).detach();
    ++running_;
  } catch (const std::system_error& e) {
    trace(std::string("[trace] cannot start a connection worker: ") + e.what() + "\n");
  }
}

ConnectionPool::~ConnectionPool() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ready_cv_.notify_all();
    gone_cv_.wait(lock, [&] { return running_ == 0; });
  }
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
  delete c;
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
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(c);
  }
  ready_cv_.notify_one();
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
      // Doubling, but never much past the longest line that is read.
      c.in.reserve(std::min(std::max(c.in.capacity() * 2, before + got),
                            kMaxRequestBytes + kReadChunk));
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

bool ConnectionPool::answer_all(Connection& c) {
  std::size_t consumed = 0;
  std::string failure;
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
    // A search answer leaves in pieces while it is made (each send blocks until the client
    // has room for it); the other answers in one piece.
    AppResult<void> sent;
    ReplyBuffer response([&](std::string_view bytes) {
      sent = send_answer(c.fd.get(), bytes);
      return sent.has_value();
    });
    answer_request_line(line, state_, response);
    response.text() += '\n';
    response.flush();
    consumed += line.size();
    if (!sent) {
      failure = sent.error().message();
      break;
    }
  }
  if (!failure.empty()) {
    close(&c, failure);
    return false;
  }
  c.in.erase(0, consumed);
  // A connection that once sent a long line does not keep its memory while it stays open.
  if (c.in.capacity() > kKeptLineCapacity && c.in.size() <= kKeptLineCapacity) c.in.shrink_to_fit();
  if (c.end_of_stream) {
    close(&c, {});
    return false;
  }
  return true;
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

AppResult<void> ConnectionPool::send_answer(int fd, std::string_view bytes) {
  bool stalled = false;
  const auto resumed = [&] {
    if (!stalled) return;
    stalled = false;
    std::lock_guard lock(mutex_);
    --stalled_;
    // A worker that stood in may leave now.
    if (surplus_locked()) ready_cv_.notify_all();
  };
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int error = errno;
      resumed();
      return unexpected(AppError::os(error));
    }
    pollfd writable{fd, POLLOUT, 0};
    const int timeout = stalled ? -1 : static_cast<int>(kStallAfter.count());
    const int ready = ::poll(&writable, 1, timeout);
    if (ready == 0 && !stalled) {
      stalled = true;
      std::lock_guard lock(mutex_);
      ++stalled_;
      if (running_ - stalled_ < size_ && !stopping_) start_worker_locked();
    }
  }
  resumed();
  return {};
}

void ConnectionPool::worker_loop() {
  for (;;) {
    Connection* c = nullptr;
    {
      std::unique_lock lock(mutex_);
      ready_cv_.wait(lock, [&] { return stopping_ || !ready_.empty() || surplus_locked(); });
      if (stopping_ || surplus_locked()) {
        --running_;
        gone_cv_.notify_all();
        return;
      }
      c = ready_.front();
      ready_.pop_front();
    }
    try {
      if (answer_all(*c)) rearm(*c);
    } catch (const std::exception& e) {
      trace(std::string("[trace] connection ended: ") + e.what() + "\n");
      close(c, {});
    } catch (...) {
      trace("[trace] connection ended by an unknown failure\n");
      close(c, {});
    }
  }
}

}  // namespace zorvid::serve
