/*
 * Tests the owner lookup on hand-written table texts and on real loopback connections. The table
 * tests need no socket and settle which row counts as the peer's. The live tests hold both ends of
 * a connection in one process, so the peer's owner is the test's own user; closing the client end
 * then makes the same accepted descriptor one that is refused. That refusal can be repeated at
 * will, which is how the limit on warning lines is exercised.
 */
#include "serve/peer_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/mapped_file.h"

namespace zorvid::serve {
namespace {

// The column titles stand first in the kernel's tables too, so each test also shows that the scan
// passes over a line that is no socket.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// Endpoint4 takes the address in network order and the port in host order, so just the address is
// converted.
Endpoint4 loopback(std::uint16_t port) { return {htonl(INADDR_LOOPBACK), port}; }

// Ports are in hexadecimal: 40000 is 9C40 and 50000 is C350. Rows 1 and 2 are the two ends of one
// connection, so an answer of 1000 would mean that local and remote were swapped.
TEST(PeerSocketOwner, FindsTheClientRowNotTheServerRow) {
  // Server 127.0.0.1:40000 (uid 1000) talks to client 127.0.0.1:50000 (uid 65534); a listener
  // and an unrelated connection are in the table too.
  const std::string tcp = std::string(kHeader) +
                          "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 "
                          "00000000  1000        0 1 1 0000000000000000 100 0 0 10 0\n"
                          "   1: 0100007F:9C40 0100007F:C350 01 00000000:00000000 00:00000000 "
                          "00000000  1000        0 2 1 0000000000000000 20 4 0 10 -1\n"
                          "   2: 0100007F:C350 0100007F:9C40 01 00000000:00000000 00:00000000 "
                          "00000000 65534        0 3 1 0000000000000000 20 4 0 10 -1\n"
                          "   3: 0100007F:C351 0100007F:9C41 01 00000000:00000000 00:00000000 "
                          "00000000    7        0 3 1 0000000000000000 20 4 0 10 -1\n";
  EXPECT_EQ(peer_socket_owner(tcp, "", loopback(50000), loopback(40000)), 65534u);
  // Port 50001 is C351, which row 3 does have as its local end, but with remote port 9C41 (40001).
  // Matching one end is therefore not enough.
  EXPECT_EQ(peer_socket_owner(tcp, "", loopback(50001), loopback(40000)), std::nullopt);
}

// The IPv4 text is empty, so the answer has to come from the second scan, which looks for the
// address behind the mapped prefix.
TEST(PeerSocketOwner, DualStackClientShowsInTcp6) {
  const std::string tcp6 =
      std::string(kHeader) +
      "   0: 0000000000000000FFFF00000100007F:C350 "
      "0000000000000000FFFF00000100007F:9C40 01 00000000:00000000 "
      "00:00000000 00000000  1001        0 9 1 0000000000000000 20 4 0 10 -1\n";
  EXPECT_EQ(peer_socket_owner("", tcp6, loopback(50000), loopback(40000)), 1001u);
}

// A TIME_WAIT remnant of a closed socket shows uid 0 and inode 0: it is nobody's socket, not
// root's.
TEST(PeerSocketOwner, SocketWithoutInodeHasNoOwner) {
  // Both addresses match and the uid column is a valid 0, so the inode column alone keeps this row
  // from being reported as root's.
  const std::string tcp = std::string(kHeader) +
                          "   2: 0100007F:C350 0100007F:9C40 06 00000000:00000000 03:00001770 "
                          "00000000     0        0 0 3 0000000000000000\n";
  EXPECT_EQ(peer_socket_owner(tcp, "", loopback(50000), loopback(40000)), std::nullopt);
}

TEST(PeerSocketOwner, MalformedUidIsNoAnswer) {
  // The row matches and has an inode, but its uid has eleven digits, one more than the scan
  // accepts, so it is skipped before any conversion.
  const std::string tcp = std::string(kHeader) +
                          "   2: 0100007F:C350 0100007F:9C40 01 00000000:00000000 00:00000000 "
                          "00000000 99999999999        0 3 1\n";
  EXPECT_EQ(peer_socket_owner(tcp, "", loopback(50000), loopback(40000)), std::nullopt);
}

// A listener on 127.0.0.1 and connections to it, accepted.
class Loopback {
 public:
  // Binding to port 0 lets the system pick a free port, and getsockname reads back which one. If a
  // step fails, port_ stays 0 and ready() reports it, since a constructor cannot return an error.
  Loopback() {
    listener_ = zorvid_core::ScopedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = address(0);
    socklen_t length = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listener_.get(), 64) == 0 &&
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  // Connects a client and returns the server's end; the client end in `client`.
  zorvid_core::ScopedFd accept_from(zorvid_core::ScopedFd& client) {
    client = zorvid_core::ScopedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = address(port_);
    // The kernel completes the connection through the listen backlog, so connect returns before
    // accept4 is called and one thread can play both sides. A failure gives back an empty
    // descriptor, which the tests check with valid().
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
    return zorvid_core::ScopedFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  bool ready() const { return port_ != 0; }

 private:
  static sockaddr_in address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  zorvid_core::ScopedFd listener_;
  std::uint16_t port_ = 0;
};

// The server's own user is admitted with sock_diag and through the /proc tables alike; a peer
// that has already closed its socket is refused either way.
TEST(PeerCheck, OwnUserAdmittedClosedPeerRefused) {
  struct Case {
    const char* name;
    bool sock_diag;
  };
  for (const Case c : {Case{"sock_diag", true}, Case{"/proc tables", false}}) {
    SCOPED_TRACE(c.name);
    std::optional<SocketOwners> owners;
    if (c.sock_diag) {
      owners = SocketOwners::open();
      ASSERT_TRUE(owners);
    }
    // Passing the optional explicitly selects the lookup: with a socket the kernel is asked about
    // the one peer, with none the tables are read. The default constructor would leave that choice
    // to the machine.
    PeerCheck check(std::move(owners));
    Loopback loopback;
    ASSERT_TRUE(loopback.ready());
    zorvid_core::ScopedFd client;
    zorvid_core::ScopedFd accepted = loopback.accept_from(client);
    ASSERT_TRUE(accepted.valid());
    EXPECT_TRUE(check.admit(accepted.get()));

    // Replacing the descriptor closes the client end. The server end stays open, so its two
    // addresses can still be read and looked up.
    client = zorvid_core::ScopedFd();
    ::testing::internal::CaptureStderr();
    bool admitted = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The close may take a moment to show in the lookup, so the check is repeated for up to five
    // seconds. Admitted rounds print nothing, which leaves the refusal as the captured output.
    while (admitted && std::chrono::steady_clock::now() < deadline) {
      admitted = check.admit(accepted.get());
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(admitted);
    EXPECT_NE(err.find("[trace] warning: refused a connection whose owner could not be found\n"),
              std::string::npos)
        << err;
  }
}

// A flood of refused connections prints a bounded number of lines; the next line printed says
// how many were left out.
TEST(PeerCheck, RefusalLinesAreBounded) {
  PeerCheck check;
  Loopback loopback;
  ASSERT_TRUE(loopback.ready());
  zorvid_core::ScopedFd client;
  zorvid_core::ScopedFd accepted = loopback.accept_from(client);
  ASSERT_TRUE(accepted.valid());
  client = zorvid_core::ScopedFd();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  ::testing::internal::CaptureStderr();
  // This loop ends with the first refusal, which prints one line and opens the window that the
  // refusals below are counted in.
  while (check.admit(accepted.get()) && std::chrono::steady_clock::now() < deadline) {
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.empty()) << "the closed peer was never refused";

  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  // With one of ten lines already used, 40 more refusals in the same window print 9 and leave out
  // 31.
  constexpr int kRefusals = 40;
  for (int i = 0; i < kRefusals; ++i) EXPECT_FALSE(check.admit(accepted.get()));
  // A slow machine could spread the refusals over two windows and rightly print more lines. The
  // 900 ms limit stays below the one-second window because that window opened slightly before
  // start.
  const bool within_one_window =
      std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900);
  // Waiting past the end of the window lets the next refusal print again and carry the count of
  // those left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(check.admit(accepted.get()));
  err = ::testing::internal::GetCapturedStderr();
  const std::string line = "[trace] warning: refused a connection whose owner could not be found";
  std::size_t lines = 0;
  // The search resumes one character after each match, so each printed line is counted once. The
  // expected total is 9 from the burst and 1 after the wait.
  for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
    ++lines;
  }
  if (!within_one_window) GTEST_SKIP() << "the refusals took longer than a second";
  // The first window had its first line already; the rest of its lines, then one line after it.
  EXPECT_LE(lines, PeerCheck::kRefusalLinesPerSecond + 1);
  EXPECT_NE(err.find("earlier refusal(s) not shown)\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace zorvid::serve
