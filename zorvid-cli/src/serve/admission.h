// admission.h: the descriptors of the index server, and which connections the accepting thread
// takes. Every open connection keeps one descriptor, and the server's own work (the files a
// search reads, index builds and publications, the watcher) needs more beside them.
//
// At start-up the soft limit on descriptors is raised to the hard one, as servers do: the
// usual soft limit of 1024 would otherwise bound the connections long before memory or the
// hard limit does. Connections may then take the limit but a reserve kept for the server's own
// work (a quarter of it, and at least 256 or half of it); a connection past that is accepted,
// answered with one error line and closed, which its client reads as an unavailable server
// and falls back at once, instead of waiting in the listen backlog for as long as its read may
// wait. Where accepting itself fails for want of a descriptor (the server's own work took the
// reserve, or the limit was lowered under the running server), a descriptor kept spare for the
// purpose is given up to accept the waiting client and refuse it the same way; while no spare
// can be had again, the accepting thread waits until a connection closes (or a moment passes)
// instead of retrying at once. A spell of refusals prints one line as it begins and one as it
// ends; a connection is taken again as soon as a descriptor is free.
//
// Used by the accepting thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/mapped_file.h"
#include "serve/connection.h"
#include "serve/peer_check.h"

namespace zorvid::serve {

// Raises the soft limit on descriptors to the hard one (to the system's ceiling for a process
// where the hard limit is unlimited). The limit stays as it was when it cannot be raised.
void raise_descriptor_limit();

// How many connections may be open at once under a limit of `limit` descriptors.
std::size_t connection_capacity(std::uint64_t limit);

// The accepting thread's side of the connections: accepts them, checks their peers, and hands
// them to the pool or refuses them.
class Admission {
 public:
  explicit Admission(ConnectionPool& pool);

  // What became of the connection the listener had ready.
  enum class Outcome {
    Taken,         // handed to the pool, or refused (another user's, or past the capacity)
    NoneWaiting,   // none was waiting after all
    NoDescriptor,  // none could be accepted: wait_for_descriptor, then accept again
  };
  // Accepts the next connection waiting on the non-blocking `listener`.
  Outcome accept_next(int listener, PeerCheck& peers);

  // Waits until a connection closes, `stop_fd` becomes readable, or kRetryAfterMs passes
  // (descriptors the server's own work frees raise no signal).
  void wait_for_descriptor(int stop_fd);

  static constexpr int kRetryAfterMs = 100;

 private:
  // Answers the refused connection `stream` with one error line and closes it.
  void refuse(zorvid_core::ScopedFd stream);
  void begin_spell(const std::string& why);
  void end_spell();

  ConnectionPool& pool_;
  zorvid_core::ScopedFd spare_;
  bool refusing_ = false;  // a spell of refusals is on
  std::uint64_t refused_ = 0;
};

}  // namespace zorvid::serve
