// messages.h: where the engine's own "zorvid: " lines go (a walk's unreadable directories and
// broken ignore files, for one). The program installs its message printer once at start-up, so
// that these lines and its own share one writer; until then each line goes to standard error in
// one write. Safe from any thread.
#pragma once

#include <string_view>

namespace zorvid_core {

// Prints one message; the sink adds the "zorvid: " prefix and the line end.
using MessageSink = void (*)(std::string_view message);

// Installs `sink` (nullptr: back to the built-in standard-error printer).
void set_message_sink(MessageSink sink);

// Hands `message` to the installed sink.
void report_message(std::string_view message);

// Writes `text`, which carries its own line end (the "[trace] ..." lines of an index
// publication), to standard error as it is, in one write, so that the lines of different
// threads do not interleave. Not routed through the sink.
void write_trace(std::string_view text) noexcept;

}  // namespace zorvid_core
