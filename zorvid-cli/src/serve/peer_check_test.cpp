#include "serve/peer_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace zorvid::serve {
namespace {

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

Endpoint4 loopback(std::uint16_t port) { return {htonl(INADDR_LOOPBACK), port}; }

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
  EXPECT_EQ(peer_socket_owner(tcp, "", loopback(50001), loopback(40000)), std::nullopt);
}

TEST(PeerSocketOwner, DualStackClientShowsInTcp6) {
  const std::string tcp6 =
      std::string(kHeader) +
      "   0: 0000000000000000FFFF00000100007F:C350 "
      "0000000000000000FFFF00000100007F:9C40 01 00000000:00000000 "
      "00:00000000 00000000  1001        0 9 1 0000000000000000 20 4 0 10 -1\n";
  EXPECT_EQ(peer_socket_owner("", tcp6, loopback(50000), loopback(40000)), 1001u);
}

TEST(PeerSocketOwner, MalformedUidIsNoAnswer) {
  const std::string tcp = std::string(kHeader) +
                          "   2: 0100007F:C350 0100007F:9C40 01 00000000:00000000 00:00000000 "
                          "00000000 99999999999        0 3 1\n";
  EXPECT_EQ(peer_socket_owner(tcp, "", loopback(50000), loopback(40000)), std::nullopt);
}

}  // namespace
}  // namespace zorvid::serve
