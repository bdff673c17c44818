// peer_check.h: who is on the other end of an accepted loopback connection. The server answers
// only its own user: anyone on the machine can connect to a loopback port, so for each
// accepted connection it looks up the owner of the peer's socket in /proc/net/tcp (and tcp6,
// where a dual-stack client's socket shows with a v4-mapped address) and closes a connection
// of any other user without an answer. No state; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvid::serve {

// An IPv4 endpoint in network byte order, as getpeername and getsockname give it.
struct Endpoint4 {
  std::uint32_t address = 0;  // network byte order
  std::uint16_t port = 0;     // host byte order
};

// The uid of the socket whose local end is `peer` and whose remote end is `local`, from the
// texts of /proc/net/tcp and /proc/net/tcp6 (empty when absent); none when no row matches.
std::optional<std::uint32_t> peer_socket_owner(std::string_view proc_net_tcp,
                                               std::string_view proc_net_tcp6,
                                               const Endpoint4& peer, const Endpoint4& local);

// The owner of the peer socket of the connected IPv4 socket `fd`; none when the addresses or
// the tables cannot be read or hold no such socket.
std::optional<std::uint32_t> connection_peer_uid(int fd);

}  // namespace zorvid::serve
