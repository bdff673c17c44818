// system/EnvironmentLock.hpp: the process-wide lock of the environment. Every read and change of
// an environment variable through the core library holds it, so that reads never overlap a change
// (the C library does not synchronise them). Not recursive; taken before the logger's lock.
#pragma once

#include <mutex>

namespace brenlo::core::system {

std::mutex& environmentLock();

}  // namespace brenlo::core::system
