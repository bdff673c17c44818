// foreign_socket.h: a TCP socket on 127.0.0.1 that belongs to another user (uid 65534), for
// tests of the checks of who owns a socket. A child process changes its user, listens or
// connects, reports its port and holds the socket until it is killed. Needs root.
// Header-only so that unit and end-to-end tests share it.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace zorvid_test {

class ForeignSocket {
 public:
  enum class Kind { Listener, Client };

  // A listener on 127.0.0.1 (port chosen by the system), or a client connected to
  // 127.0.0.1:port. port() is 0 when the child could not be set up.
  ForeignSocket(Kind kind, std::uint16_t port) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child makes system calls only.
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(3);
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(kind == Kind::Listener ? 0 : port);
      socklen_t length = sizeof a;
      auto* address = reinterpret_cast<sockaddr*>(&a);
      const bool ready = kind == Kind::Listener
                             ? ::bind(fd, address, sizeof a) == 0 && ::listen(fd, 16) == 0
                             : ::connect(fd, address, sizeof a) == 0;
      if (!ready || ::getsockname(fd, address, &length) != 0) ::_exit(4);
      const std::uint16_t own_port = ntohs(a.sin_port);
      if (::write(fds[1], &own_port, sizeof own_port) != sizeof own_port) ::_exit(5);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (pid_ > 0 && ::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~ForeignSocket() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ForeignSocket(const ForeignSocket&) = delete;
  ForeignSocket& operator=(const ForeignSocket&) = delete;

  // The port of the child's socket (its own end); 0 when it failed.
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zorvid_test
