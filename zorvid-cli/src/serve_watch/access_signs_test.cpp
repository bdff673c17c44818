#include "serve_watch/access_signs.h"

#include <gtest/gtest.h>

#include <thread>

namespace zorvid::serve {
namespace {

using namespace std::chrono_literals;
using Clock = AccessSignClock;

// A wait of a minute is ended by a sign from another thread, whether the sign comes while it
// waits or came after the waiter counted the signs and before it began to wait.
TEST(AccessSigns, ASignEndsALongWait) {
  AccessSignCount signs;
  const std::uint64_t seen = access_signs_given(signs);
  bool woken = false;
  const auto began = Clock::now();
  std::thread waiter([&] { woken = wait_for_access_sign(signs, Clock::now() + 60s, seen); });
  give_access_sign(signs);
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_LT(Clock::now() - began, 30s);
  EXPECT_EQ(access_signs_given(signs), seen + 1);
}

// Signs already counted do not end a wait: it lasts until its deadline.
TEST(AccessSigns, SignsAlreadySeenLetTheWaitRunOut) {
  AccessSignCount signs;
  give_access_sign(signs);
  give_access_sign(signs);
  const auto began = Clock::now();
  EXPECT_FALSE(wait_for_access_sign(signs, began + 100ms, access_signs_given(signs)));
  EXPECT_GE(Clock::now() - began, 100ms);
  EXPECT_TRUE(wait_for_access_sign(signs, Clock::now() + 60s, 1));
}

}  // namespace
}  // namespace zorvid::serve
