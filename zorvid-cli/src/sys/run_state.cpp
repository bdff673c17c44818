/*
 * Keeps two process-wide failure flags, each an atomic set by its note function and read by its
 * seen function, and writes messages to standard error.
 */
#include "sys/run_state.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace zorvid {

namespace {

std::atomic<bool> missing_target{false};
std::atomic<bool> file_error{false};

}  // namespace

void note_missing_target() { missing_target.store(true); }
bool missing_target_seen() { return missing_target.load(); }

void note_file_error() { file_error.store(true); }
bool file_error_seen() { return file_error.load(); }

// The length is passed along because a string_view need not end in a NUL.
void write_stderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void print_message(std::string_view message) {
  std::string line = "zorvid: ";
  line.append(message);
  line.push_back('\n');
  write_stderr(line);
}

}  // namespace zorvid
