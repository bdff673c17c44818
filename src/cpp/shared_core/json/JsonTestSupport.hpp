// JsonTestSupport.hpp: what the JSON tests share: values parsed from text, and whether the tests
// run under a sanitizer (which slows them, so large cases are sized down).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "shared_core/json/Json.hpp"

namespace brenlo::core::json::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The value of `text`, which must parse.
inline Value parsedValue(const std::string& text) {
  Value value;
  Error error = value.parse(text);
  EXPECT_FALSE(error) << text << ": " << error.getMessage();
  return value;
}

}  // namespace brenlo::core::json::testing
