/*
 * Decides whether an accepted connection comes from the process's effective user by finding the
 * uid that owns the socket at its other end. The check asks peer_owner first and turns to the
 * /proc tables when that answer is Unavailable; there both addresses of the connection are spelled
 * as the kernel prints them and matched against each row. An owner that cannot be found is refused
 * like a foreign one. Refusals share one time window and its counters, which have no lock, so a
 * check object belongs to one thread.
 */
#include "serve/peer_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "base/mapped_file.h"
#include "serve_state/trace.h"

namespace zorvid::serve {

namespace {

// The kernel prints an address as its 32-bit words in host order, "%08X" each, and the port
// as "%04X".
std::string proc_word(const std::uint8_t* bytes) {
  std::uint32_t word = 0;
  std::memcpy(&word, bytes, 4);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", word);
  return hex;
}

std::string proc_endpoint(const Endpoint4& e, bool v6) {
  std::uint8_t v4[4];
  std::memcpy(v4, &e.address, 4);
  std::string out;
  if (v6) {
    // An IPv4 address on an IPv6 socket appears as ::ffff:a.b.c.d, so these twelve bytes come
    // before it; on a little-endian machine they print as 0000000000000000FFFF0000.
    const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    out = proc_word(prefix) + proc_word(prefix + 4) + proc_word(prefix + 8);
  }
  out += proc_word(v4);
  char port[6];
  std::snprintf(port, sizeof port, "%04X", static_cast<unsigned>(e.port));
  return out + ":" + port;
}

std::optional<std::uint32_t> scan(std::string_view table, const std::string& want_local,
                                  const std::string& want_remote) {
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, owner, timeout, inode;
    // Each pair joined by a colon, such as the two queue sizes, reads as one field. The header
    // line has enough words to pass here as well, and the address comparison drops it.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner >>
          timeout >> inode)) {
      continue;
    }
    if (local != want_local || remote != want_remote) continue;
    // A socket no process holds any more (closed, TIME_WAIT) shows inode 0 and uid 0.
    if (inode == "0") continue;
    // The largest uid, 4294967295, has ten digits. The length limit keeps the 64-bit sum from
    // overflowing, and the range check after the loop drops ten-digit values above that uid.
    if (owner.empty() || owner.size() > 10) continue;
    std::uint64_t uid = 0;
    bool digits = true;
    for (char c : owner) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits && uid <= 0xffffffffu) return static_cast<std::uint32_t>(uid);
  }
  return std::nullopt;
}

std::string read_table(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  zorvid_core::ScopedFd owner(fd);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop with the text gathered so far; an empty or
    // cut table can at worst lack the row, which means no owner.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> peer_socket_owner(std::string_view proc_net_tcp,
                                               std::string_view proc_net_tcp6,
                                               const Endpoint4& peer, const Endpoint4& local) {
  // The peer's address is the wanted local end because the row sought is the client's own. The
  // server's row holds the same pair the other way round and would give the server's uid, which
  // would admit everyone.
  if (auto uid = scan(proc_net_tcp, proc_endpoint(peer, false), proc_endpoint(local, false))) {
    return uid;
  }
  return scan(proc_net_tcp6, proc_endpoint(peer, true), proc_endpoint(local, true));
}

std::optional<std::uint32_t> proc_peer_uid(int fd) {
  sockaddr_in peer{};
  sockaddr_in local{};
  socklen_t peer_len = sizeof peer;
  socklen_t local_len = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      peer.sin_family != AF_INET || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  // The address stays in network order, as proc_word expects, while the port is converted because
  // the table prints its numeric value.
  const Endpoint4 p{peer.sin_addr.s_addr, ntohs(peer.sin_port)};
  const Endpoint4 l{local.sin_addr.s_addr, ntohs(local.sin_port)};
  const std::string tcp = read_table("/proc/net/tcp");
  // The tcp6 table is read when tcp has no matching row, which happens when the client made its
  // IPv4 connection through a dual-stack IPv6 socket.
  if (auto uid = peer_socket_owner(tcp, {}, p, l)) return uid;
  return peer_socket_owner({}, read_table("/proc/net/tcp6"), p, l);
}

PeerCheck::PeerCheck() : owners_(SocketOwners::open()) {}

bool PeerCheck::admit(int fd) {
  std::optional<std::uint32_t> uid;
  const OwnerAnswer answer = peer_owner(owners_ ? &*owners_ : nullptr, fd);
  switch (answer.kind) {
    case OwnerAnswer::Kind::Owner:
      uid = answer.uid;
      break;
    // This is an answer, not a failure: uid stays empty, the connection is refused and the /proc
    // tables are not read.
    case OwnerAnswer::Kind::NoSocket:
      break;
    case OwnerAnswer::Kind::Unavailable:
      // Only without sock_diag (or when it failed to answer): the whole tables are read.
      uid = proc_peer_uid(fd);
      break;
  }
  if (uid && *uid == static_cast<std::uint32_t>(::geteuid())) return true;
  report_refusal(uid);
  return false;
}

void PeerCheck::report_refusal(std::optional<std::uint32_t> uid) {
  const auto now = std::chrono::steady_clock::now();
  // A window begins with the first refusal at least a second after the previous window began.
  // left_out_ is not reset here, so the count survives until a line can report it.
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    lines_in_window_ = 0;
  }
  // With a limit of 10, a burst of 40 refusals in one window prints 10 lines and counts 30; the
  // next window's first line reports those 30 and clears the count.
  if (lines_in_window_ >= kRefusalLinesPerSecond) {
    ++left_out_;
    return;
  }
  ++lines_in_window_;
  std::string line = uid ? "[trace] warning: refused a connection from uid " + std::to_string(*uid)
                         : std::string(
                               "[trace] warning: refused a connection whose owner could "
                               "not be found");
  if (left_out_ > 0) {
    line += " (" + std::to_string(left_out_) + " earlier refusal(s) not shown)";
    left_out_ = 0;
  }
  trace(line + "\n");
}

}  // namespace zorvid::serve
