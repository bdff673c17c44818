// fake_server.h: a stand-in index server for tests of its clients. It listens on
// 127.0.0.1 (port 0) from construction, serves one canned answer per connection in order,
// records each request line it received, and stops by itself after its last answer or at its
// deadline, whichever comes first. Header-only so that unit and end-to-end tests share it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/server_lock.h"

namespace zorvid_test {

class FakeServer {
 public:
  // One connection's answer: `text` is written after the request line arrived (nothing more is
  // added, so a reply line carries its own "\n"); then the connection is closed. With
  // `byte_interval`, the text goes out `chunk` bytes at a time with that pause before each;
  // with `hold_open`, the connection stays open after the text until the server stops (an
  // empty text then makes a server that accepts and never answers). With `at_once`, the text
  // goes out as soon as the connection is taken, the request is never read (an empty one is
  // recorded), and closing then resets a connection on which the client was still sending.
  struct Answer {
    std::string text;
    std::chrono::milliseconds byte_interval{0};
    bool hold_open = false;
    std::size_t chunk = 1;
    bool at_once = false;
  };

  explicit FakeServer(std::vector<Answer> answers,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30))
      : answers_(std::move(answers)), deadline_(std::chrono::steady_clock::now() + deadline) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t len = sizeof address;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
      ADD_FAILURE() << "fake server cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (const auto& held : locks_) ::close(held.second);
  }

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }

  // The request lines received so far (each without its "\n").
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Waits until every answer was given (or the deadline passed), then returns the requests.
  std::vector<std::string> finish() {
    if (thread_.joinable()) thread_.join();
    return requests();
  }

  // Writes index_dir/serve.json announcing this server, with permission bits `mode`, and holds
  // the directory's serve.lock from then on as a server does, marked with the directory and this
  // server's port (clients trust a record only while a server holds that lock for the port the
  // record names, or the server's own answer names the directory). Without `marked` the lock is
  // held without a mark, as a server of an earlier release holds it.
  void write_record(const std::filesystem::path& index_dir, mode_t mode = 0644,
                    bool marked = true) const {
    std::filesystem::create_directories(index_dir);
    hold_lock(index_dir, marked);
    const std::filesystem::path file = index_dir / "serve.json";
    std::ofstream(file, std::ios::trunc)
        << "{\"pid\":" << ::getpid() << ",\"port\":" << port_ << "}";
    ::chmod(file.c_str(), mode);
  }

 private:
  // Takes the exclusive flock on index_dir/serve.lock once per directory, and marks it when
  // `marked`.
  void hold_lock(const std::filesystem::path& index_dir, bool marked) const {
    if (locks_.count(index_dir) != 0) return;
    const int fd = ::open((index_dir / "serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const auto dir = zorvid::serve::dir_identity(index_dir);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || !dir ||
        (marked && !zorvid::serve::write_lock_mark(fd, zorvid::serve::LockMark{*dir, port_}))) {
      ADD_FAILURE() << "fake server cannot lock " << (index_dir / "serve.lock");
      if (fd >= 0) ::close(fd);
      return;
    }
    locks_.emplace(index_dir, fd);
  }

  // Milliseconds left before the deadline, at most 50 so that a stop request is seen soon.
  int wait_slice() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 50));
  }
  bool expired() const { return stop_ || std::chrono::steady_clock::now() >= deadline_; }

  // Sleeps for `length` in short slices; false when the server stopped meanwhile.
  bool pause(std::chrono::milliseconds length) {
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      if (expired()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(
          wait_slice(), std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count())));
    }
    return !expired();
  }

  bool wait_readable(int fd) {
    while (!expired()) {
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, wait_slice());
      if (n > 0) return true;
    }
    return false;
  }

  void serve() {
    for (const Answer& answer : answers_) {
      if (!wait_readable(listen_fd_)) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string line;
      bool complete = false;
      while (!answer.at_once && !complete && wait_readable(fd)) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
        complete = line.find('\n') != std::string::npos;
      }
      if (complete) line.erase(line.find('\n'));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(line);
      }
      std::string_view rest = answer.text;
      while (!rest.empty() && !expired()) {
        const bool trickle = answer.byte_interval.count() > 0;
        if (trickle && !pause(answer.byte_interval)) break;
        const std::size_t piece = trickle ? std::min(rest.size(), answer.chunk) : rest.size();
        const ssize_t n = ::send(fd, rest.data(), piece, MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      while (answer.hold_open && !expired()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_slice()));
      }
      ::close(fd);
    }
  }

  std::vector<Answer> answers_;
  std::chrono::steady_clock::time_point deadline_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::map<std::filesystem::path, int> locks_;  // serve.lock held per directory
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A TCP port on 127.0.0.1 on which nothing listens (bound, then released).
inline std::uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace zorvid_test
