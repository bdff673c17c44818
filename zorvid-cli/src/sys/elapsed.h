// elapsed.h: the elapsed time the timing lines of searches, listings and the server print.
#pragma once

#include <chrono>

namespace zorvid {

// Milliseconds since `start` on the steady clock, formed as whole seconds plus the nanosecond
// rest so that long runs keep their sub-millisecond digits.
inline double millis_since(std::chrono::steady_clock::time_point start) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  return (static_cast<double>(nanos / 1000000000) + static_cast<double>(nanos % 1000000000) / 1e9) *
         1000.0;
}

}  // namespace zorvid
