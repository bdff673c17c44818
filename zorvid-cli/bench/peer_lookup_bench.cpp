// peer_lookup_bench: what the owner checks cost with many connections open on the machine,
// on both sides: the server's check of one accepted connection (the owner of the peer socket)
// and the client's check of the server (the owner of the listener on the announced port), each
// asked of the kernel (sock_diag) and, for comparison, read from the /proc/net/tcp tables (the
// fall-back). The argument is the number of loopback connections held open (each two sockets).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/mapped_file.h"
#include "rpc/serve_info.h"
#include "rpc/socket_owner.h"
#include "serve/peer_check.h"

namespace {

using zorvid::serve::OwnerAnswer;
using zorvid::serve::SocketOwners;
using zorvid_core::ScopedFd;

// `count` connected pairs on 127.0.0.1; accepted() are the server ends.
class Connections {
 public:
  explicit Connections(std::size_t count) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * count + 256);
    ::setrlimit(RLIMIT_NOFILE, &files);
    listener_ = ScopedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 4096);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length);
    for (std::size_t i = 0; i < count; ++i) {
      ScopedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
      ScopedFd server_end(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!server_end.valid()) break;
      clients_.push_back(std::move(client));
      accepted_.push_back(std::move(server_end));
    }
  }
  // Whether all `count` connections could be made (descriptors and ports allowing).
  bool complete(std::size_t count) const { return accepted_.size() == count; }
  const std::vector<ScopedFd>& accepted() const { return accepted_; }
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }

 private:
  ScopedFd listener_;
  std::vector<ScopedFd> clients_;
  std::vector<ScopedFd> accepted_;
};

void BM_PeerOwnerSockDiag(benchmark::State& state) {
  Connections connections(static_cast<std::size_t>(state.range(0)));
  auto owners = SocketOwners::open();
  if (!owners || !connections.complete(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError("no sock_diag, or too few connections could be made");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const OwnerAnswer answer = zorvid::serve::peer_owner(&*owners, connections.accepted()[i].get());
    benchmark::DoNotOptimize(answer.uid);
    i = (i + 1) % connections.accepted().size();
  }
}

void BM_PeerOwnerProcTables(benchmark::State& state) {
  Connections connections(static_cast<std::size_t>(state.range(0)));
  if (!connections.complete(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError("too few connections could be made");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorvid::serve::proc_peer_uid(connections.accepted()[i].get()));
    i = (i + 1) % connections.accepted().size();
  }
}

// The client's check as check_trusted makes it: a netlink socket opened for the one question,
// the listener's owner asked, the socket closed.
void BM_ListenerOwnerSockDiag(benchmark::State& state) {
  Connections connections(static_cast<std::size_t>(state.range(0)));
  if (!SocketOwners::open() || !connections.complete(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError("no sock_diag, or too few connections could be made");
    return;
  }
  const std::uint16_t port = connections.port();
  for (auto _ : state) {
    auto owners = SocketOwners::open();
    const OwnerAnswer answer = owners->loopback_listener(port);
    if (answer.kind != OwnerAnswer::Kind::Owner) state.SkipWithError("listener not found");
    benchmark::DoNotOptimize(answer.uid);
  }
}

std::string read_all(const char* path) {
  std::string out;
  ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  char buffer[65536];
  for (ssize_t n; fd.valid() && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The client's fall-back: both tables read whole and scanned for the listener.
void BM_ListenerOwnerProcTables(benchmark::State& state) {
  Connections connections(static_cast<std::size_t>(state.range(0)));
  if (!connections.complete(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError("too few connections could be made");
    return;
  }
  const std::uint16_t port = connections.port();
  for (auto _ : state) {
    const auto checked = zorvid::serve::check_listener_owner(
        read_all("/proc/net/tcp"), read_all("/proc/net/tcp6"), port, ::geteuid());
    if (!checked) state.SkipWithError("listener not found");
    benchmark::DoNotOptimize(checked);
  }
}

BENCHMARK(BM_ListenerOwnerSockDiag)->Arg(10)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListenerOwnerProcTables)->Arg(10)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerOwnerSockDiag)->Arg(10)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerOwnerProcTables)->Arg(10)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);

}  // namespace
