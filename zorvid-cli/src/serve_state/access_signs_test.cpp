#include "serve_state/access_signs.h"

#include <gtest/gtest.h>

#include <thread>

namespace zorvid::serve {
namespace {

using namespace std::chrono_literals;
using Clock = AccessSigns::Clock;

// A wait of a minute is ended by a sign from another thread, whether the sign comes while it
// waits or came after the waiter counted the signs and before it began to wait.
TEST(AccessSigns, ASignEndsALongWait) {
  AccessSigns signs;
  const std::uint64_t seen = signs.count();
  bool woken = false;
  const auto began = Clock::now();
  std::thread waiter([&] { woken = signs.wait_until(Clock::now() + 60s, seen); });
  signs.give();
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_LT(Clock::now() - began, 30s);
  EXPECT_EQ(signs.count(), seen + 1);
}

// Signs already counted do not end a wait: it lasts until its deadline.
TEST(AccessSigns, SignsAlreadySeenLetTheWaitRunOut) {
  AccessSigns signs;
  signs.give();
  signs.give();
  const auto began = Clock::now();
  EXPECT_FALSE(signs.wait_until(began + 100ms, signs.count()));
  EXPECT_GE(Clock::now() - began, 100ms);
  EXPECT_TRUE(signs.wait_until(Clock::now() + 60s, 1));
}

}  // namespace
}  // namespace zorvid::serve
