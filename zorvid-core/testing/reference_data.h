// reference_data.h: where the tests find the shared reference data (test vectors, the encoding
// Standard's tables), and what a test does when it is missing. Outside CI a clone without the
// data skips those tests with a message; in CI (CI=true) a missing folder fails them, so that
// no lane passes by testing less than it claims.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace zorvid_testing {

// The reference data folder: ZORVID_REFERENCE_DATA_DIR, set by the build (by default
// "../shared/data" beside the checkout).
inline std::filesystem::path reference_data_dir() { return ZORVID_REFERENCE_DATA_DIR; }

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace zorvid_testing

// Ends the current test because reference data is missing: a failure in CI, else a skip.
#define ZORVID_MISSING_REFERENCE_DATA(message)                                          \
  do {                                                                                  \
    if (::zorvid_testing::running_in_ci()) {                                            \
      GTEST_FAIL() << message << " (CI=true: the reference data must be present)";      \
    } else {                                                                            \
      GTEST_SKIP() << message;                                                          \
    }                                                                                   \
  } while (0)
