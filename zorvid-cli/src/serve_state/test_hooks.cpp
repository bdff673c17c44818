/*
 * Shares the caller's hooks between threads through one atomic pointer, neither copying nor
 * freeing them.
 */
#include "serve_state/test_hooks.h"

#include <atomic>

namespace zorvid::serve {

namespace {

std::atomic<const TestHooks*> installed{nullptr};

}  // namespace

void install_test_hooks(const TestHooks* hooks) noexcept { installed.store(hooks); }

const TestHooks* test_hooks() noexcept { return installed.load(); }

}  // namespace zorvid::serve
