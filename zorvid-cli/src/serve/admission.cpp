#include "serve/admission.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <optional>
#include <utility>

#include "base/error.h"
#include "rpc/serve_info.h"
#include "serve_protocol/protocol.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

namespace {

// The soft limit now: the connections' capacity follows it, also when it is lowered under the
// running server.
std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit.rlim_cur;
}

// The most descriptors the kernel lets a process have (fs.nr_open); none when unknown.
std::optional<rlim_t> process_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t ceiling = 0;
  if (in >> ceiling && ceiling > 0) return ceiling;
  return std::nullopt;
}

// The descriptor given up to accept a connection that is then refused; any descriptor will do,
// and an eventfd needs no file.
zorvid_core::ScopedFd make_spare() { return zorvid_core::ScopedFd(::eventfd(0, EFD_CLOEXEC)); }

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }
bool out_of_memory(int error) { return error == ENOBUFS || error == ENOMEM; }

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  // An unlimited hard limit is more than the kernel lets a process have.
  if (limit.rlim_max != RLIM_INFINITY) return;
  if (const auto ceiling = process_ceiling(); ceiling && *ceiling > limit.rlim_cur) {
    raised.rlim_cur = *ceiling;
    static_cast<void>(::setrlimit(RLIMIT_NOFILE, &raised));
  }
}

std::size_t connection_capacity(std::uint64_t limit) {
  const std::uint64_t reserve = std::max(limit / 4, std::min<std::uint64_t>(256, limit / 2));
  const std::uint64_t capacity = limit - reserve;
  return capacity > std::numeric_limits<std::size_t>::max()
             ? std::numeric_limits<std::size_t>::max()
             : static_cast<std::size_t>(capacity);
}

Admission::Admission(ConnectionPool& pool) : pool_(pool), spare_(make_spare()) {}

Admission::Outcome Admission::accept_next(int listener, PeerCheck& peers) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return Outcome::NoneWaiting;
    if (!out_of_descriptors(error) && !out_of_memory(error)) {
      // The connection went away before it was accepted, or the like: the next one is taken.
      trace("[trace] accept error: " + zorvid_core::os_error_text(error) + "\n");
      return Outcome::NoneWaiting;
    }
    begin_spell("accept error: " + zorvid_core::os_error_text(error));
    if (!out_of_descriptors(error) || !spare_.valid()) return Outcome::NoDescriptor;
    // The spare makes room for the waiting client, which is told at once that it cannot be
    // served, instead of waiting in the backlog; the spare is taken again afterwards.
    spare_ = zorvid_core::ScopedFd();
    const int refused = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int accept_error = errno;
    if (refused >= 0) {
      zorvid_core::ScopedFd stream(refused);
      if (peers.admit(stream.get())) refuse(std::move(stream));
    }
    spare_ = make_spare();
    if (refused < 0 && out_of_descriptors(accept_error)) return Outcome::NoDescriptor;
    return Outcome::Taken;
  }
  zorvid_core::ScopedFd stream(fd);
  // Another user's connection is closed here, before it costs any other work.
  if (!peers.admit(stream.get())) return Outcome::Taken;
  const std::size_t open = pool_.open_connections();
  const std::uint64_t limit = descriptor_limit();
  if (open >= connection_capacity(limit)) {
    begin_spell(std::to_string(open) + " connections are open, as many as a limit of " +
                std::to_string(limit) + " descriptors leaves to connections");
    refuse(std::move(stream));
    return Outcome::Taken;
  }
  end_spell();
  if (!spare_.valid()) spare_ = make_spare();
  pool_.add(std::move(stream));
  return Outcome::Taken;
}

void Admission::wait_for_descriptor(int stop_fd) {
  pool_.signal_next_close();
  pollfd waits[2] = {{stop_fd, POLLIN, 0}, {pool_.closed_signal(), POLLIN, 0}};
  if (::poll(waits, 2, kRetryAfterMs) > 0 && waits[1].revents != 0) {
    std::uint64_t closed = 0;
    static_cast<void>(::read(pool_.closed_signal(), &closed, sizeof closed));
  }
}

void Admission::refuse(zorvid_core::ScopedFd stream) {
  ++refused_;
  static const std::string answer =
      json_rpc_error(std::nullopt, kNoDescriptorCode, kNoDescriptorToSpare) + "\n";
  const int fd = stream.get();
  static_cast<void>(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
  ::shutdown(fd, SHUT_WR);
  // What the client sent already is read and dropped: a close with unread bytes would send a
  // reset instead of the end of the stream.
  char sent[4096];
  for (int i = 0; i < 16 && ::recv(fd, sent, sizeof sent, MSG_DONTWAIT) > 0; ++i) {
  }
}

void Admission::begin_spell(const std::string& why) {
  if (refusing_) return;
  refusing_ = true;
  refused_ = 0;
  trace("[trace] warning: " + why + "; refusing new connections until a descriptor is free\n");
}

void Admission::end_spell() {
  if (!refusing_) return;
  refusing_ = false;
  trace("[trace] a descriptor is free again: accepting connections (" + std::to_string(refused_) +
        " refused meanwhile, " + std::to_string(pool_.open_connections()) + " open)\n");
}

}  // namespace zorvid::serve
