// error.h: zorvid_core::Error, the one error value of every index-engine operation, and
// Result<T>. An Error is a kind and one payload text; display() is what users see. It carries
// no cause: callers outside the engine fold it into their own error keeping display().
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/expected.h"

namespace zorvid_core {

class Error {
 public:
  enum class Kind { Io, Json, IndexNotFound, IndexCorrupted, Regex, Server, InvalidInput, Aborted };

  Error() = default;

  // An operating-system error: its text is the system's message and " (os error N)".
  static Error io(const std::error_code& ec);
  static Error io_errno(int errnum);
  // An I/O failure described by text alone (no error number).
  static Error io(std::string what);
  static Error json(std::string what);
  static Error index_not_found(std::string index_dir);
  static Error index_corrupted(std::string what);
  static Error regex(std::string what);
  static Error server(std::string what);
  // A value the caller handed in that the operation cannot use: a pattern, a glob, a file-type
  // definition, an encoding label. The text names the value and what is wrong with it, and
  // display() shows it alone, without a prefix.
  static Error invalid_input(std::string what);
  // An operation stopped by an exception of its own (an allocation failure, mostly), turned
  // into a value at the operation's boundary. display() shows the text alone.
  static Error aborted(std::string what);

  Kind kind() const { return kind_; }
  // The payload alone, without the kind's prefix.
  const std::string& payload() const { return payload_; }
  // The OS error number of an Io error made from one, else 0.
  int os_error() const { return os_error_; }
  // "I/O error: ...", "corrupted index: ...", and so on.
  std::string display() const;
  // The variant name and the payload's quoted form: IndexCorrupted("x").
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string payload, int os_error = 0)
      : kind_(kind), payload_(std::move(payload)), os_error_(os_error) {}

  Kind kind_ = Kind::Io;
  std::string payload_;
  int os_error_ = 0;
};

// The error value of the exception being handled, as an Aborted error; call it only inside a
// catch block. An allocation failure reads "out of memory while {activity}", any other
// exception "{activity} failed: {what()}". Operations that run jobs on threads of a pool (the
// index builds) end with this value instead of letting the exception reach their caller.
Error error_of_current_exception(std::string_view activity);

// "No such file or directory (os error 2)": the text of an operating-system error.
std::string os_error_text(int errnum);

template <typename T>
using Result = Expected<T, Error>;

}  // namespace zorvid_core
