// The handlers that every failed BOOST_ASSERT and BOOST_ASSERT_MSG of the library and of the
// Boost headers it uses reaches (the build defines BOOST_ENABLE_ASSERT_HANDLER for every
// target). A failed assertion becomes a WARNING record located at the asserting function, file
// and line, and execution continues after the assertion. Callable from any thread.
#include <boost/assert.hpp>
#include <string>

#include "shared_core/BoostAlias.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/Logger.hpp"

void brenlo_boost::assertion_failed(const char* expr, const char* function, const char* file,
                                    long line) {
  using namespace brenlo::core;
  log::logWarningMessage(std::string("ASSERTION FAILED: ") + expr,
                         ErrorLocation(function, file, static_cast<int>(line)));
}

void brenlo_boost::assertion_failed_msg(const char* expr, const char* msg, const char* function,
                                        const char* file, long line) {
  using namespace brenlo::core;
  log::logWarningMessage(std::string("ASSERTION FAILED: ") + expr + " - " + msg,
                         ErrorLocation(function, file, static_cast<int>(line)));
}
