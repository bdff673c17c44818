#include "rpc/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorvid::serve {

namespace {

using Kind = OwnerAnswer::Kind;

// Our one question and the kernel's one answer (or an error message) each fit in a few hundred
// bytes; a larger buffer leaves room for attributes we did not ask for.
constexpr std::size_t kReplyBytes = 8192;

// The kernel answers at once from its socket tables; a reply that has not come within this
// long is not coming.
constexpr suseconds_t kReplyWaitMicros = 500000;

bool is_v4_mapped(const __be32 words[4], std::uint32_t address) {
  return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) && words[3] == address;
}

// Whether an answer's address words are `address`, in the form its family gives.
bool same_address(std::uint8_t family, const __be32 words[4], std::uint32_t address) {
  if (family == AF_INET) return words[0] == address;
  if (family == AF_INET6) return is_v4_mapped(words, address);
  return false;
}

bool any_address(std::uint8_t family, const __be32 words[4]) {
  if (family == AF_INET) return words[0] == 0;
  if (family == AF_INET6) {
    const bool unspecified = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
    return unspecified || is_v4_mapped(words, 0);
  }
  return false;
}

}  // namespace

std::optional<SocketOwners> SocketOwners::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  zorvid_core::ScopedFd owned(fd);
  timeval wait{};
  wait.tv_usec = kReplyWaitMicros;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return std::nullopt;
  return SocketOwners(std::move(owned));
}

OwnerAnswer SocketOwners::ask(const Endpoint4& src, const Endpoint4& dst, bool listener) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  const std::uint32_t sequence = ++sequence_;
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up the one socket of this address pair: a connected
  // socket whose own end is `src` and other end `dst`, else the listener that would receive a
  // connection from `dst` to `src`.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(src.port);
  message.request.id.idiag_dport = htons(dst.port);
  message.request.id.idiag_src[0] = src.address;
  message.request.id.idiag_dst[0] = dst.address;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent = ::sendto(fd_.get(), &message, sizeof message, 0,
                                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(sizeof message)) break;
    if (sent < 0 && errno == EINTR) continue;
    return {};
  }

  alignas(nlmsghdr) char reply[kReplyBytes];
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), reply, sizeof reply, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    const auto length = static_cast<std::size_t>(got);
    // The messages of the datagram, each at an aligned offset (NLMSG_OK and NLMSG_NEXT
    // spelled without their casts).
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= length;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(reply + offset);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > length - offset) break;
      offset += NLMSG_ALIGN(h->nlmsg_len);
      const char* payload = reinterpret_cast<const char*>(h) + NLMSG_HDRLEN;
      // An answer to an earlier question whose reply came too late is passed over.
      if (h->nlmsg_seq != sequence) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
        const auto* error = reinterpret_cast<const nlmsgerr*>(payload);
        // ENOENT: no such socket. Anything else (no inet_diag in the kernel, no permission)
        // says nothing about the socket.
        if (error->error == -ENOENT) return {Kind::NoSocket, 0};
        return {};
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return {};
      }
      const auto* found = reinterpret_cast<const inet_diag_msg*>(payload);
      const inet_diag_sockid& id = found->id;
      // The kernel's answer must be the socket asked about: a lookup that finds no connected
      // socket tries the listeners, and a listener is never the peer of a connection.
      if (ntohs(id.idiag_sport) != src.port) return {Kind::NoSocket, 0};
      if (listener) {
        if (found->idiag_state != TCP_LISTEN) return {Kind::NoSocket, 0};
        if (!same_address(found->idiag_family, id.idiag_src, src.address) &&
            !any_address(found->idiag_family, id.idiag_src)) {
          return {Kind::NoSocket, 0};
        }
      } else {
        if (found->idiag_state == TCP_LISTEN || ntohs(id.idiag_dport) != dst.port ||
            !same_address(found->idiag_family, id.idiag_src, src.address) ||
            !same_address(found->idiag_family, id.idiag_dst, dst.address)) {
          return {Kind::NoSocket, 0};
        }
      }
      // A socket no process holds (closed, TIME_WAIT, a request not yet accepted) has no inode
      // and shows uid 0, which is nobody's answer.
      if (found->idiag_inode == 0) return {Kind::NoSocket, 0};
      return {Kind::Owner, found->idiag_uid};
    }
  }
}

OwnerAnswer SocketOwners::connected(const Endpoint4& local, const Endpoint4& remote) {
  return ask(local, remote, false);
}

OwnerAnswer SocketOwners::loopback_listener(std::uint16_t port) {
  return ask(Endpoint4{htonl(INADDR_LOOPBACK), port}, Endpoint4{0, 0}, true);
}

OwnerAnswer peer_owner(SocketOwners* owners, int fd) {
  sockaddr_in peer{};
  sockaddr_in local{};
  socklen_t peer_len = sizeof peer;
  socklen_t local_len = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      peer.sin_family != AF_INET || local.sin_family != AF_INET) {
    return {Kind::NoSocket, 0};
  }
  if (owners == nullptr) return {};
  // The peer's socket has the connection's ends the other way round.
  return owners->connected(Endpoint4{peer.sin_addr.s_addr, ntohs(peer.sin_port)},
                           Endpoint4{local.sin_addr.s_addr, ntohs(local.sin_port)});
}

}  // namespace zorvid::serve
