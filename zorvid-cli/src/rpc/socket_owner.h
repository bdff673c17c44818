// socket_owner.h: which user owns one TCP socket on this machine, asked of the kernel for that
// one socket through the sock_diag netlink interface (NETLINK_SOCK_DIAG, an exact lookup by its
// address and port pair), so one answer costs the same however many sockets the machine holds.
// The server asks it for the peer of each accepted connection; the client asks it for the
// listener that receives connections to 127.0.0.1 on the announced port.
//
// A SocketOwners holds one netlink socket and serves one thread at a time; the functions at
// the bottom open one for a single question.
#pragma once

#include <cstdint>
#include <optional>

#include "base/mapped_file.h"

namespace zorvid::serve {

// An IPv4 endpoint: the address in network byte order, as sockaddr_in holds it, and the port in
// host byte order.
struct Endpoint4 {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// The answer of one lookup.
struct OwnerAnswer {
  enum class Kind {
    Owner,        // `uid` owns the socket
    NoSocket,     // no such socket, or none that a process still holds (closed, TIME_WAIT)
    Unavailable,  // sock_diag could not be asked; the caller falls back to its own means
  };
  Kind kind = Kind::Unavailable;
  std::uint32_t uid = 0;
};

class SocketOwners {
 public:
  // A netlink socket for sock_diag; none when the kernel offers no sock_diag (a kernel
  // without it, or a sandbox that refuses netlink sockets).
  static std::optional<SocketOwners> open();

  // The owner of the connected TCP socket whose own end is `local` and whose other end is
  // `remote` (an IPv4 socket, or a dual-stack IPv6 one whose ends are v4-mapped). A socket
  // that no process holds any more (closed, in TIME_WAIT, a half-open request) carries no
  // owner and counts as NoSocket.
  OwnerAnswer connected(const Endpoint4& local, const Endpoint4& remote);

  // The owner of the listening socket that receives connections made to 127.0.0.1:port
  // (bound to 127.0.0.1 or to any address, IPv4 or dual-stack IPv6); NoSocket when none does.
  OwnerAnswer loopback_listener(std::uint16_t port);

 private:
  explicit SocketOwners(zorvid_core::ScopedFd fd) : fd_(std::move(fd)) {}
  OwnerAnswer ask(const Endpoint4& src, const Endpoint4& dst, bool listener);

  zorvid_core::ScopedFd fd_;
  std::uint32_t sequence_ = 0;
};

// The owner of the other end of the connected IPv4 socket `fd`, looked up once; Unavailable
// also when the socket's addresses cannot be read or are not IPv4.
OwnerAnswer peer_owner(SocketOwners* owners, int fd);

}  // namespace zorvid::serve
