// access_signs.h: signs that access to part of the served tree may be back: the attributes of
// a directory or of the root changed (a chmod, chown or ACL change), or a directory that could
// not be opened opens again. The watcher gives them; a thread waiting out the backoff of a
// whole-tree pass that could not read everything (the ignore-rules refresh, the start-up
// refresh) is woken by a sign and tries again, so that what a permission spell held back is
// answered when access returns, not up to 120 s later. The count lives in the server state
// (AccessSignCount, server_state.h).
//
// Thread safety: any thread gives signs; any thread may wait. The count's mutex is never held
// with another lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "serve_state/server_state.h"

namespace zorvid::serve {

using AccessSignClock = std::chrono::steady_clock;

// How long after a failed try of a whole-tree pass ended a sign may call for the next one: a
// storm of attribute changes over a tree that stays shut has it walked about once a second.
inline constexpr std::chrono::seconds kSignedRetryGap{1};

// Counts a sign and wakes every waiter.
void give_access_sign(AccessSignCount& signs);
// The signs given so far.
std::uint64_t access_signs_given(AccessSignCount& signs);
// Waits until `deadline` or until more than `seen` signs were given; true when a sign ended
// the wait (also one given before it began).
bool wait_for_access_sign(AccessSignCount& signs, AccessSignClock::time_point deadline,
                          std::uint64_t seen);
// Waits out the backoff of a whole-tree pass whose try failed: until `due`, or, once a sign
// beyond the `seen` counted when that try began is given, until kSignedRetryGap after the try
// `ended`, whichever comes first.
void wait_for_signed_retry(AccessSignCount& signs, AccessSignClock::time_point ended,
                           AccessSignClock::time_point due, std::uint64_t seen);

}  // namespace zorvid::serve
