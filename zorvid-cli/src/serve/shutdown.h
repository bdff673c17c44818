// shutdown.h: how the index server ends: on SIGINT only. The signal handler does nothing but
// write one byte to a pipe; a thread ("zorvid-shutdown") waiting on the pipe then runs the
// installed action (print, remove the discovery file, stop the accept loop) outside the signal
// context. The action must not throw; a failure it lets through is printed.
#pragma once

#include <functional>

namespace zorvid::serve {

// Installs `action` as the SIGINT action of the process unless one is installed already (the
// first stays), then registers the handler for SIGINT (restarting interrupted calls). Throws
// std::system_error when the pipe or the thread cannot be made.
void ctrlc_handler(std::function<void()> action);

// The registered handler: wakes the action's thread when an action is installed.
void signal_handler(int) noexcept;

}  // namespace zorvid::serve
