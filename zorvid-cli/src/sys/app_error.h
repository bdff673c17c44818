// app_error.h: the program's own error value. It keeps a message and an optional cause; an
// engine error folds into it keeping its display text. Only the command-line top level prints
// "zorvid: <message>" (the message alone, never the causes) and picks the exit status.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/expected.h"

namespace zorvid {

class AppError {
 public:
  AppError() = default;
  explicit AppError(std::string message) : message_(std::move(message)) {}
  AppError(std::string message, AppError cause)
      : message_(std::move(message)), cause_(std::make_shared<AppError>(std::move(cause))) {}
  // An engine error: its display text becomes the message.
  AppError(const zorvid_core::Error& e) : message_(e.display()) {}  // NOLINT: folding is implicit

  // "No such file or directory (os error 2)" for an operating-system error.
  static AppError os(int errnum) {
    AppError e(zorvid_core::os_error_text(errnum));
    e.os_errno_ = errnum;
    return e;
  }

  // A failure of one file's search that leaves the others to be searched (the matching
  // engine gave up on that file): reported like an unreadable file, status 2 at the end.
  static AppError of_one_file(std::string message) {
    AppError e(std::move(message));
    e.one_file_ = true;
    return e;
  }

  const std::string& message() const { return message_; }
  const AppError* cause() const { return cause_.get(); }
  bool one_file() const { return one_file_; }
  // A write into a pipe whose reader has gone: the run ends quietly, as `zorvid ... | head`
  // expects, instead of reporting an error.
  bool broken_pipe() const { return os_errno_ == EPIPE; }
  // The operating-system error number of an error made by os(), else 0.
  int os_error() const { return os_errno_; }

 private:
  std::string message_;
  bool one_file_ = false;
  int os_errno_ = 0;
  std::shared_ptr<const AppError> cause_;
};

template <typename T>
using AppResult = zorvid_core::Expected<T, AppError>;
using zorvid_core::unexpected;

}  // namespace zorvid
