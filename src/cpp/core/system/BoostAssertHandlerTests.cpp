/*
 * Fails assertions on purpose, in local helpers and inside a Boost header, and checks through the
 * fixture's captured log that each failure leaves one WARNING record and that the code after the
 * assertion still runs.
 */
#include <gtest/gtest.h>

#include <boost/assert.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "shared_core/LogTestSupport.hpp"

namespace brenlo::core {
namespace {

using log::testing::LoggerFixture;

// Raised just after each helper's assertion, so 1 proves control came back from the handler. The
// tests share it, so each one that reads it sets it to 0 first.
int g_afterAssertion = 0;

// The assertion in checkedHalf must stay exactly two lines below this one, or the location check
// fails.
const int kAssertLine = __LINE__ + 2;
int checkedHalf(int x) {
  BOOST_ASSERT(x > 0);
  ++g_afterAssertion;
  return x / 2;
}

void checkedState(bool ok) {
  BOOST_ASSERT_MSG(ok, "bad state");
  ++g_afterAssertion;
}

using BoostAssertHandler = LoggerFixture;

TEST_F(BoostAssertHandler, FailedAssertionLogsAWarningAndContinues) {
  g_afterAssertion = 0;
  EXPECT_EQ(checkedHalf(-4), -2);
  EXPECT_EQ(g_afterAssertion, 1);
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, log::WARNING);
  const std::string& text = records[0].text;
  EXPECT_NE(text.find("[tool] WARNING ASSERTION FAILED: x > 0; LOGGED FROM: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("checkedHalf(int)"), std::string::npos) << text;
  // The line feed ends the number, so a longer one starting with the same digits cannot match.
  EXPECT_NE(text.find("src/cpp/core/system/BoostAssertHandlerTests.cpp:" +
                      std::to_string(kAssertLine) + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(checkedHalf(4), 2);
  EXPECT_EQ(capture->records().size(), 1U);  // a passing assertion logs nothing
}

TEST_F(BoostAssertHandler, MessageFollowsTheExpression) {
  g_afterAssertion = 0;
  checkedState(false);
  EXPECT_EQ(g_afterAssertion, 1);
  const auto texts = capture->texts();
  ASSERT_EQ(texts.size(), 1U);
  EXPECT_NE(texts[0].find("WARNING ASSERTION FAILED: ok - bad state; LOGGED FROM: "),
            std::string::npos)
      << texts[0];
}

TEST_F(BoostAssertHandler, BoostsOwnAssertionsReachTheHandler) {
  brenlo_boost::shared_ptr<int> empty;
  // The pointer is only compared, never dereferenced, because execution goes on past the failed
  // assertion with null.
  int* raw = empty.operator->();  // Boost asserts px != 0 here
  EXPECT_EQ(raw, nullptr);
  const auto texts = capture->texts();
  ASSERT_EQ(texts.size(), 1U);
  EXPECT_NE(texts[0].find("WARNING ASSERTION FAILED: px != 0; LOGGED FROM: "), std::string::npos)
      << texts[0];
}

TEST_F(BoostAssertHandler, BelowWarningNothingIsWrittenAndExecutionContinues) {
  log::removeLogDestination("capture");
  auto errorsOnly = add("errors-only", log::ERROR);
  g_afterAssertion = 0;
  // 0 > 0 is false, so the assertion does fail here, but its WARNING is below the ERROR level of
  // the added destination.
  checkedHalf(0);
  EXPECT_EQ(g_afterAssertion, 1);
  EXPECT_TRUE(errorsOnly->texts().empty());
}

}  // namespace
}  // namespace brenlo::core
