// access_signs.h: signs that access to part of the served tree may be back: the attributes of
// a directory or of the root changed (a chmod, chown or ACL change), or a directory that could
// not be opened opens again. The watcher gives them; a thread waiting out the backoff of a
// whole-tree pass that could not read everything (the ignore-rules refresh) is woken by a sign
// and tries again, so that what a permission spell held back is answered when access returns,
// not up to 120 s later. The count lives in the server state (AccessSignCount, server_state.h).
//
// Thread safety: any thread gives signs; any thread may wait. The count's mutex is never held
// with another lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "serve_state/server_state.h"

namespace zorvid::serve {

using AccessSignClock = std::chrono::steady_clock;

// Counts a sign and wakes every waiter.
void give_access_sign(AccessSignCount& signs);
// The signs given so far.
std::uint64_t access_signs_given(AccessSignCount& signs);
// Waits until `deadline` or until more than `seen` signs were given; true when a sign ended
// the wait (also one given before it began).
bool wait_for_access_sign(AccessSignCount& signs, AccessSignClock::time_point deadline,
                          std::uint64_t seen);

}  // namespace zorvid::serve
