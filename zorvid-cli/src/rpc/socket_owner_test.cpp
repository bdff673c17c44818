/*
 * Checks the socket owner lookup against real TCP sockets on loopback, so the answers come from
 * the running kernel. The helpers open listeners on ports the kernel picks and connect clients to
 * them; the tests then ask for the owner of a listener by its port, or of an accepted connection's
 * peer by its descriptor. Client and server ends live in the same thread, which works because a
 * connect completes against the listen queue before anyone accepts. The answers are compared with
 * the test's own uid, with a second user's, and with the cases where no process holds the socket.
 */
#include "rpc/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "base/mapped_file.h"
#include "testing/fake_server.h"
#include "testing/foreign_socket.h"

namespace zorvid::serve {
namespace {

using zorvid_core::ScopedFd;
using Kind = OwnerAnswer::Kind;
using zorvid_test::ForeignSocket;

// A socket belongs to the effective user that created it, so this is the uid expected for every
// socket opened by the helpers below.
const std::uint32_t kOwnUid = static_cast<std::uint32_t>(::geteuid());

// Both arguments are in host byte order and are converted here.
sockaddr_in loopback4(std::uint16_t port, std::uint32_t address = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

// A listening socket of the given family on `address` (for AF_INET6, `v6only` as given); its
// port in `port`. Invalid when the family is not available.
ScopedFd listen_on(int family, const char* address, bool v6only, std::uint16_t& port) {
  ScopedFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  // The zeroed storage leaves the port at 0, so bind picks a free one and getsockname reads it
  // back below.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a->sin_addr);
    length = sizeof *a;
  } else {
    // Set explicitly both ways, since the default for IPv6 sockets is a system setting, and before
    // bind, after which the option can no longer change.
    const int only = v6only ? 1 : 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    length = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd.get(), 4096) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return ScopedFd();
  }
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return fd;
}

// Returns once the kernel has queued the connection on the listener, so the caller can accept
// afterwards in the same thread. A failed socket call also ends in an empty descriptor, because
// connect then fails on -1.
ScopedFd connect_v4(std::uint16_t port) {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = loopback4(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return ScopedFd();
  return fd;
}

// A client socket of IPv6 that reaches 127.0.0.1 through its v4-mapped address.
ScopedFd connect_mapped(std::uint16_t port) {
  ScopedFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return ScopedFd();
  return fd;
}

// Blocks until a connection is queued, so call it after a connect that succeeded.
ScopedFd accept_one(int listener) {
  return ScopedFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

TEST(SocketOwners, LoopbackListenerOfEachKind) {
  auto owners = SocketOwners::open();
  ASSERT_TRUE(owners) << "sock_diag is not available";
  struct Case {
    const char* name;
    int family;
    const char* address;
    bool v6only;
    Kind expected;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1", false, Kind::Owner},
      {"any IPv4 address", AF_INET, "0.0.0.0", false, Kind::Owner},
      {"dual-stack any address", AF_INET6, "::", false, Kind::Owner},
      // Neither receives a connection made to 127.0.0.1.
      {"IPv6 only", AF_INET6, "::", true, Kind::NoSocket},
      {"another loopback address", AF_INET, "127.0.0.2", false, Kind::NoSocket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    ScopedFd listener = listen_on(c.family, c.address, c.v6only, port);
    if (!listener.valid()) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      continue;
    }
    const OwnerAnswer answer = owners->loopback_listener(port);
    EXPECT_EQ(answer.kind, c.expected);
    if (c.expected == Kind::Owner) {
      EXPECT_EQ(answer.uid, kOwnUid);
    }
  }
  // Here nothing listens on the port at all.
  EXPECT_EQ(owners->loopback_listener(zorvid_test::unused_loopback_port()).kind, Kind::NoSocket);
}

TEST(SocketOwners, PeerOfAnAcceptedConnection) {
  auto owners = SocketOwners::open();
  ASSERT_TRUE(owners);
  std::uint16_t port = 0;
  ScopedFd listener = listen_on(AF_INET, "127.0.0.1", false, port);
  ASSERT_TRUE(listener.valid());

  ScopedFd client = connect_v4(port);
  ASSERT_TRUE(client.valid());
  ScopedFd accepted = accept_one(listener.get());
  ASSERT_TRUE(accepted.valid());
  // The accepted socket's peer is the client: with the client on port 50000 and the listener on
  // 40000, the lookup asks for the socket whose own port is 50000 and whose other port is 40000.
  OwnerAnswer answer = peer_owner(&*owners, accepted.get());
  EXPECT_EQ(answer.kind, Kind::Owner);
  EXPECT_EQ(answer.uid, kOwnUid);
  // Without sock_diag the caller is told to use its own means.
  EXPECT_EQ(peer_owner(nullptr, accepted.get()).kind, Kind::Unavailable);

  // The listener is IPv4, so the accepted end reports plain IPv4 addresses while the client's own
  // socket is IPv6. The kernel's answer then carries v4-mapped addresses, which have to match the
  // IPv4 ones asked for. Skipped where IPv6 is not available.
  ScopedFd mapped = connect_mapped(port);
  if (mapped.valid()) {
    ScopedFd accepted6 = accept_one(listener.get());
    ASSERT_TRUE(accepted6.valid());
    answer = peer_owner(&*owners, accepted6.get());
    EXPECT_EQ(answer.kind, Kind::Owner) << "a dual-stack client socket";
    EXPECT_EQ(answer.uid, kOwnUid);
  }
}

// A peer that has closed its socket has no owner any more: the kernel keeps only a TIME_WAIT
// (or orphaned) remnant that shows uid 0, which must not pass for root's socket.
TEST(SocketOwners, ClosedPeerHasNoOwner) {
  auto owners = SocketOwners::open();
  ASSERT_TRUE(owners);
  std::uint16_t port = 0;
  ScopedFd listener = listen_on(AF_INET, "127.0.0.1", false, port);
  ASSERT_TRUE(listener.valid());
  ScopedFd client = connect_v4(port);
  ASSERT_TRUE(client.valid());
  ScopedFd accepted = accept_one(listener.get());
  ASSERT_TRUE(accepted.valid());
  // Assigning an empty descriptor closes the client. The accepted end must stay open, since both
  // addresses for the lookup are read from it.
  client = ScopedFd();  // the client goes; the server's end stays open
  // The close reaches the peer's state within moments.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  OwnerAnswer answer = peer_owner(&*owners, accepted.get());
  // Repeats only while an owner is still reported; any other answer ends the loop and is judged
  // below, so Unavailable fails the test at once.
  while (answer.kind == Kind::Owner && std::chrono::steady_clock::now() < deadline) {
    answer = peer_owner(&*owners, accepted.get());
  }
  EXPECT_EQ(answer.kind, Kind::NoSocket);
}

// The test itself runs as uid 0 here, so an answer of 65534 can't be confused with the caller's
// own uid or with the 0 of a socket that nobody holds.
TEST(SocketOwners, SocketsOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  auto owners = SocketOwners::open();
  ASSERT_TRUE(owners);
  ForeignSocket foreign_listener(ForeignSocket::Kind::Listener, 0);
  ASSERT_NE(foreign_listener.port(), 0);
  OwnerAnswer answer = owners->loopback_listener(foreign_listener.port());
  EXPECT_EQ(answer.kind, Kind::Owner);
  EXPECT_EQ(answer.uid, 65534u);

  std::uint16_t port = 0;
  ScopedFd listener = listen_on(AF_INET, "127.0.0.1", false, port);
  ASSERT_TRUE(listener.valid());
  // The listener has to exist first, because the foreign client connects to its port.
  ForeignSocket foreign_client(ForeignSocket::Kind::Client, port);
  ASSERT_NE(foreign_client.port(), 0);
  ScopedFd accepted = accept_one(listener.get());
  ASSERT_TRUE(accepted.valid());
  answer = peer_owner(&*owners, accepted.get());
  EXPECT_EQ(answer.kind, Kind::Owner);
  EXPECT_EQ(answer.uid, 65534u);
}

// One lookup asks about one socket: its cost does not grow with the sockets of the machine
// (reading /proc/net/tcp with these thousands of sockets open takes milliseconds).
TEST(SocketOwners, LookupCostDoesNotGrowWithOpenSockets) {
  auto owners = SocketOwners::open();
  ASSERT_TRUE(owners);
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr std::size_t kConnections = 3000;
  // Each connection takes two descriptors in this process, and 100 are left for the rest: 2 * 3000
  // + 100 = 6100. The soft limit can rise no further than the hard one, so with a hard limit of
  // 4096 the check below skips the test.
  if (files.rlim_cur < 2 * kConnections + 100) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kConnections + 100);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2 * kConnections + 100) GTEST_SKIP() << "too few descriptors allowed";
  std::uint16_t port = 0;
  ScopedFd listener = listen_on(AF_INET, "127.0.0.1", false, port);
  ASSERT_TRUE(listener.valid());
  std::vector<ScopedFd> clients;
  std::vector<ScopedFd> accepted;
  // Accepting right after each connect keeps at most one connection waiting in the listen queue.
  for (std::size_t i = 0; i < kConnections; ++i) {
    clients.push_back(connect_v4(port));
    ASSERT_TRUE(clients.back().valid());
    accepted.push_back(accept_one(listener.get()));
    ASSERT_TRUE(accepted.back().valid());
  }
  constexpr int kLookups = 2000;
  const auto start = std::chrono::steady_clock::now();
  // With 2000 lookups over 3000 connections, each lookup asks about a different one.
  for (int i = 0; i < kLookups; ++i) {
    const OwnerAnswer answer =
        peer_owner(&*owners, accepted[static_cast<std::size_t>(i) % kConnections].get());
    // Stops at the first lookup without an owner, so failed lookups don't enter the average.
    ASSERT_EQ(answer.kind, Kind::Owner);
  }
  // The mean over all lookups: 40 ms in total gives 20 us each, and the limit below allows 2 s in
  // total, so a few slow lookups don't fail the test.
  const double micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      kLookups;
  std::printf("peer lookup with %zu connections open: %.1f us\n", kConnections, micros);
  // Generous for a loaded machine and the sanitizer lanes; the /proc tables alone are about
  // a megabyte here.
  EXPECT_LT(micros, 1000.0);
}

}  // namespace
}  // namespace zorvid::serve
