// run_state.h: what one run of the program remembers across its search targets, and the one
// printer of its "zorvid: " messages. The command line reads the two flags once every target is
// done to pick the exit status; the search and the listing set them as they meet failures.
// Both flags are set once and never reset; every function is safe from any thread.
#pragma once

#include <string_view>

namespace zorvid {

// A search target was missing (reported with "zorvid: {path}: IO error ..."); the search mode
// then ends with status 2.
void note_missing_target();
bool missing_target_seen();

// A file or directory the search would have read could not be read or searched (reported with
// "zorvid: {path}: ...", unless messages are off); the search mode then ends with status 2,
// whatever matched, unless --quiet found a match.
void note_file_error();
bool file_error_seen();

// Writes `text` to standard error as it is.
void write_stderr(std::string_view text);

// Writes "zorvid: {message}\n" to standard error in one write, so that lines from several
// threads never interleave.
void print_message(std::string_view message);

}  // namespace zorvid
