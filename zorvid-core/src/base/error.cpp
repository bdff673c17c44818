/*
 * Builds error values and turns them into text. The named constructors fix a kind and store one
 * payload string; operating-system failures go through io_errno, which also keeps the number.
 * display() and debug() read that stored state without changing it.
 */
#include "base/error.h"

#include <cstring>
#include <exception>
#include <new>

namespace zorvid_core {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // Copies the message while buf is still in scope, since text may point into it.
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error error_of_current_exception(std::string_view activity) {
  try {
    // Rethrows the exception in flight so that the handlers can sort it by type; with none in
    // flight it ends in std::terminate. std::bad_alloc comes first because the std::exception
    // handler would match it too.
    throw;
  } catch (const std::bad_alloc&) {
    return Error::aborted("out of memory while " + std::string(activity));
  } catch (const std::exception& e) {
    return Error::aborted(std::string(activity) + " failed: " + e.what());
  } catch (...) {
    return Error::aborted(std::string(activity) + " failed");
  }
}

Error Error::io(const std::error_code& ec) {
  // Numbers from these categories are read as errno values; one from another category would get an
  // unrelated message, so that error keeps its own text and no number.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_errno(ec.value());
  }
  return Error(Kind::Io, ec.message());
}

Error Error::io_errno(int errnum) { return Error(Kind::Io, os_error_text(errnum), errnum); }
Error Error::io(std::string what) { return Error(Kind::Io, std::move(what)); }
Error Error::json(std::string what) { return Error(Kind::Json, std::move(what)); }
Error Error::index_not_found(std::string index_dir) {
  return Error(Kind::IndexNotFound, std::move(index_dir));
}
Error Error::index_corrupted(std::string what) {
  return Error(Kind::IndexCorrupted, std::move(what));
}
Error Error::regex(std::string what) { return Error(Kind::Regex, std::move(what)); }
Error Error::server(std::string what) { return Error(Kind::Server, std::move(what)); }
Error Error::aborted(std::string what) { return Error(Kind::Aborted, std::move(what)); }
Error Error::invalid_input(std::string what) { return Error(Kind::InvalidInput, std::move(what)); }

std::string Error::display() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + payload_;
    case Kind::Json: return "JSON error: " + payload_;
    case Kind::IndexNotFound: return "index not found at " + payload_;
    case Kind::IndexCorrupted: return "corrupted index: " + payload_;
    case Kind::Regex: return "regex error: " + payload_;
    case Kind::Server: return "server error: " + payload_;
    case Kind::InvalidInput: return payload_;
    case Kind::Aborted: return payload_;
  }
  return payload_;
}

namespace {

// Escapes quotes and backslashes only: a"b becomes "a\"b", while a newline passes through.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Error::debug() const {
  // Indexed by the enumerator's value, so the order must match Kind: Regex is 4 and picks the
  // fifth name.
  static constexpr const char* kNames[] = {"Io", "Json", "IndexNotFound", "IndexCorrupted",
                                           "Regex", "Server", "InvalidInput", "Aborted"};
  return std::string(kNames[static_cast<int>(kind_)]) + "(" + quoted(payload_) + ")";
}

}  // namespace zorvid_core
