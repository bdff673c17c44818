// peer_check.h: who is on the other end of an accepted loopback connection. The server answers
// only its own user: anyone on the machine can connect to a loopback port, so the accepting
// thread looks up the owner of each connection's peer socket before anything else is done for
// it, and closes a connection of any other user without an answer. A refused connection never
// reaches the connections' threads (connection.h), so no number of them can hold those.
//
// The lookup asks the kernel about the one peer socket (sock_diag, socket_owner.h). Only where
// sock_diag is unavailable does it read /proc/net/tcp and tcp6 instead, whose cost grows with
// every socket on the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "rpc/socket_owner.h"

namespace zorvid::serve {

// The uid of the socket whose local end is `peer` and whose remote end is `local`, from the
// texts of /proc/net/tcp and /proc/net/tcp6 (empty when absent); none when no row matches.
std::optional<std::uint32_t> peer_socket_owner(std::string_view proc_net_tcp,
                                               std::string_view proc_net_tcp6,
                                               const Endpoint4& peer, const Endpoint4& local);

// The owner of the peer socket of the connected IPv4 socket `fd` from /proc/net/tcp and tcp6;
// none when the addresses or the tables cannot be read or hold no such socket.
std::optional<std::uint32_t> proc_peer_uid(int fd);

// The check of the accepting thread; one object serves one thread.
class PeerCheck {
 public:
  // Opens the sock_diag socket; without one every check reads the /proc tables.
  PeerCheck();

  // Whether the peer of the accepted connection `fd` is this process's effective user. A
  // refusal prints "[trace] warning: refused a connection from uid {}" (or "... whose owner
  // could not be found"); at most kRefusalLinesPerSecond such lines a second, the next line
  // that is printed telling how many were left out, so a flood of connections cannot flood
  // standard error.
  bool admit(int fd);

  static constexpr unsigned kRefusalLinesPerSecond = 10;

  // For this module's tests only: a check with the given sock_diag socket, or with none (every
  // check then reads the /proc tables).
  explicit PeerCheck(std::optional<SocketOwners> owners) : owners_(std::move(owners)) {}

 private:
  void report_refusal(std::optional<std::uint32_t> uid);

  std::optional<SocketOwners> owners_;
  std::chrono::steady_clock::time_point window_start_{};
  unsigned lines_in_window_ = 0;
  std::uint64_t left_out_ = 0;
};

}  // namespace zorvid::serve
