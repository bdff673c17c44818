/*
 * Checks how AppError takes its message from an engine error and keeps a wrapped cause apart from
 * it.
 */
#include "sys/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zorvid {
namespace {

// The engine Error turns into an AppError on return, through AppError's implicit converting
// constructor.
AppResult<int> open_index() { return unexpected(zorvid_core::Error::index_not_found("/t/.zorvid")); }

TEST(AppError, EngineErrorKeepsItsDisplayText) {
  auto r = open_index();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "index not found at /t/.zorvid");
  EXPECT_EQ(r.error().cause(), nullptr);
}

TEST(AppError, WrappingKeepsTheCauseButNotInTheMessage) {
  AppError e("could not search t", AppError::os(ENOENT));
  EXPECT_EQ(e.message(), "could not search t");
  ASSERT_NE(e.cause(), nullptr);
  // ENOENT is 2 on Linux, hence the number in the text.
  EXPECT_EQ(e.cause()->message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zorvid
