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
// publication), to standard error in one write, so that the lines of different threads do not
// interleave. Not routed through the sink. The "[trace] " prefix marks the index server's lines;
// in a program that has called set_plain_trace_lines it is left off, so that the line reads as
// that program's own ("warning: ...").
void write_trace(std::string_view text) noexcept;

// For a program other than the index server (the index command): write_trace leaves the
// "[trace] " prefix off from here on. Called once, before the lines are written.
void set_plain_trace_lines();

}  // namespace zorvid_core
