// trace.h: the index server's progress and warning lines on standard error. Each line is
// written with one call, so lines of different threads do not interleave.
#pragma once

#include <string>
#include <string_view>

namespace zorvid::serve {

// Writes `text` (which carries its own newline) to standard error in one write.
void trace(std::string_view text) noexcept;

// Names the calling thread; Linux keeps 15 bytes, so a longer name is cut to its first 15.
void set_thread_name(std::string_view name) noexcept;

// A duration or ratio as trace lines print it: one digit after the point.
std::string one_decimal(double value);

}  // namespace zorvid::serve
