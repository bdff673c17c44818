/*
 * Writes text straight to the standard error descriptor, names threads and formats numbers, with
 * write and naming failures dropped.
 */
#include "serve_state/trace.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace zorvid::serve {

void trace(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // After a short write the next pass sends the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void set_thread_name(std::string_view name) noexcept {
  try {
    // Linux counts the terminator in its 16 bytes and refuses longer names with ERANGE.
    const std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
  } catch (...) {
  }
}

std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace zorvid::serve
