/*
 * Passes messages to a replaceable sink, and writes trace lines straight to the standard error
 * descriptor. Both settings are process-wide atomics, so any thread may report while another
 * changes them.
 */
#include "base/messages.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace zorvid_core {
namespace {

void print_to_stderr(std::string_view message) {
  std::string line = "zorvid: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::atomic<MessageSink> g_sink{nullptr};
std::atomic<bool> g_plain_trace{false};
constexpr std::string_view kTracePrefix = "[trace] ";

}  // namespace

void set_message_sink(MessageSink sink) { g_sink.store(sink, std::memory_order_release); }

void report_message(std::string_view message) {
  // Loaded once, so the null test and the call see the same pointer even if the sink is reset in
  // between.
  const MessageSink sink = g_sink.load(std::memory_order_acquire);
  (sink != nullptr ? sink : print_to_stderr)(message);
}

void set_plain_trace_lines() { g_plain_trace.store(true, std::memory_order_release); }

void write_trace(std::string_view text) noexcept {
  if (g_plain_trace.load(std::memory_order_acquire) && text.starts_with(kTracePrefix)) {
    text.remove_prefix(kTracePrefix.size());
  }
  // A short write continues with the remaining bytes and an interrupted one is retried; any other
  // failure drops the rest.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zorvid_core
