/*
 * Checks that an installed sink gets the text without prefix or line end, and that nullptr
 * restores the standard error printer.
 */
#include "base/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvid_core {
namespace {

// A sink is a plain function pointer and cannot capture, so what it receives is kept in a global.
std::vector<std::string> g_seen;

void collect(std::string_view message) { g_seen.emplace_back(message); }

TEST(MessageSink, InstalledSinkGetsTheBareMessageUntilReset) {
  g_seen.clear();
  set_message_sink(&collect);
  report_message("dir: Permission denied (os error 13)");
  set_message_sink(nullptr);
  ASSERT_EQ(g_seen, std::vector<std::string>{"dir: Permission denied (os error 13)"});

  ::testing::internal::CaptureStderr();
  report_message("after reset");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zorvid: after reset\n");
  EXPECT_EQ(g_seen.size(), 1u) << "the removed sink is not called again";
}

}  // namespace
}  // namespace zorvid_core
