#include "base/messages.h"

#include <atomic>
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

}  // namespace

void set_message_sink(MessageSink sink) { g_sink.store(sink, std::memory_order_release); }

void report_message(std::string_view message) {
  const MessageSink sink = g_sink.load(std::memory_order_acquire);
  (sink != nullptr ? sink : print_to_stderr)(message);
}

}  // namespace zorvid_core
