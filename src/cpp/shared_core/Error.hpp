// Error.hpp: the error value that nearly every operation of the core library returns, with its
// source location (ErrorLocation, ERROR_LOCATION), its factories and its texts.
//
// An Error carries a code (0 means no error), the name of the code's category, a message, an
// ordered list of named text properties, an optional cause (another Error, so errors form a
// chain), the location where it was made and an `expected` flag that keeps the log entry points
// silent about it. Copies share one record: copying costs an atomic increment. Changing the
// properties first gives the changed value a private copy of a shared record (copy-on-write);
// setExpected() writes into the shared record, so every copy sharing it sees the flag.
//
// Thread safety: values may be copied and read from several threads at once; changing values
// that share a record from several threads at once is not supported.
#pragma once

#include <boost/current_function.hpp>
#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/error_condition.hpp>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "shared_core/BoostAlias.hpp"

// The location of the code that expands it: the enclosing function's full signature, the source
// file (relative to the repository root) and the line.
#define ERROR_LOCATION ::brenlo::core::ErrorLocation(BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)

namespace brenlo::core {

class FilePath;
namespace json {
class Object;
}

// A source location: function signature text, file path and line (0: no location). Each
// location owns its record; copies are deep.
class ErrorLocation {
 public:
  // The empty location: "" and "" and line 0.
  ErrorLocation();
  // Both texts must be non-null; error sites pass literals.
  ErrorLocation(const char* function, const char* file, long line);
  ErrorLocation(const ErrorLocation& other);
  // Takes over the other's record; the other becomes the empty location.
  ErrorLocation(ErrorLocation&& other) noexcept;
  ErrorLocation& operator=(const ErrorLocation& other);
  ErrorLocation& operator=(ErrorLocation&& other) noexcept;
  ~ErrorLocation();

  const std::string& getFunction() const;
  const std::string& getFile() const;
  int getLine() const;
  // Whether the line is greater than 0.
  bool hasLocation() const;
  // function + " " + file + ":" + line; " :0" for the empty location.
  std::string asString() const;

  bool operator==(const ErrorLocation& other) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

std::ostream& operator<<(std::ostream& stream, const ErrorLocation& location);

// A base without data; Error derives from it virtually.
class ErrorLock {
 public:
  virtual ~ErrorLock();
};

// The properties of an error, in the order they were added; a name may occur more than once.
using ErrorProperties = std::vector<std::pair<std::string, std::string>>;

class Error : public virtual ErrorLock {
 public:
  // No error: code 0, empty texts, empty location.
  Error();
  Error(const Error& other);
  Error& operator=(const Error& other);
  ~Error() override;

  // From a Boost error code or condition: its value, its category's name and (unless a message
  // is given) its category's message for the value.
  Error(const brenlo_boost::system::error_code& ec, const ErrorLocation& location);
  Error(const brenlo_boost::system::error_code& ec, const Error& cause,
        const ErrorLocation& location);
  Error(const brenlo_boost::system::error_code& ec, std::string message,
        const ErrorLocation& location);
  Error(const brenlo_boost::system::error_code& ec, std::string message, const Error& cause,
        const ErrorLocation& location);
  Error(const brenlo_boost::system::error_condition& condition, const ErrorLocation& location);
  Error(const brenlo_boost::system::error_condition& condition, const Error& cause,
        const ErrorLocation& location);
  Error(const brenlo_boost::system::error_condition& condition, std::string message,
        const ErrorLocation& location);
  Error(const brenlo_boost::system::error_condition& condition, std::string message,
        const Error& cause, const ErrorLocation& location);
  // With exactly the given category name, code and message ("" when none is given).
  Error(std::string name, int code, std::string message, const ErrorLocation& location);
  Error(std::string name, int code, std::string message, const Error& cause,
        const ErrorLocation& location);
  Error(std::string name, int code, const ErrorLocation& location);
  Error(std::string name, int code, const Error& cause, const ErrorLocation& location);

  int getCode() const;
  const std::string& getName() const;
  const std::string& getMessage() const;
  const ErrorProperties& getProperties() const;
  // The value of the first property named exactly `name`; "" when there is none.
  std::string getProperty(const std::string& name) const;
  const ErrorLocation& getLocation() const;
  bool hasCause() const;
  // The cause. Without one (test hasCause() first) the failed assertion is reported and a
  // static value that is no error is returned.
  const Error& getCause() const;

  // Whether the code is not 0; the name, message and the rest do not decide it.
  bool isError() const;
  explicit operator bool() const;
  bool operator!() const;

  bool isExpected() const;
  // Marks the shared record expected (never cleared): every copy sharing it reports it too.
  void setExpected();

  // Appends (name, value), also when the name is already present.
  void addProperty(const std::string& name, const std::string& value);
  // Appends the path's getAbsolutePath() text (defined with FilePath).
  void addProperty(const std::string& name, const FilePath& value);
  // Appends the decimal text of the value.
  void addProperty(const std::string& name, std::uint64_t value);
  // Replaces the value of the first property of that name; appends when there is none.
  void addOrUpdateProperty(const std::string& name, const std::string& value);
  // The same with the path's getAbsolutePath() text (defined with FilePath).
  void addOrUpdateProperty(const std::string& name, const FilePath& value);
  // The same with the decimal text of the value.
  void addOrUpdateProperty(const std::string& name, int value);

  // Two values that are not errors are equal; two errors are equal when their codes and their
  // category names are equal. Messages, properties, causes, locations and the flag do not count.
  bool operator==(const Error& other) const;
  bool operator!=(const Error& other) const;
  bool operator==(const brenlo_boost::system::error_code& ec) const;
  bool operator!=(const brenlo_boost::system::error_code& ec) const;

  // name + " error " + code + " (" + message + ")", then " [name: value, ...]" when there are
  // properties.
  std::string getSummary() const;
  // The one-line text: the summary, "; OCCURRED AT " and the location (with every ";" of these
  // two turned into a blank), then "; CAUSED BY: " and the cause's own one-line text.
  std::string asString() const;
  // Adds the members "code", "name", "message", "properties" (name to value text; a repeated
  // name keeps its first place and its last value), "cause" (only with a cause), "location"
  // ("file", "function", "line" as a floating-point number) and "expected" to `target`, in this
  // order; a member `target` already has is overwritten where it stands.
  void writeJson(json::Object& target) const;

 private:
  struct Impl;
  static std::shared_ptr<Impl> makeImpl(int code, std::string name, std::string message,
                                        const Error* cause, const ErrorLocation& location);
  Impl& impl() const;
  void copyOnWrite();

  mutable std::shared_ptr<Impl> m_impl;
};

std::ostream& operator<<(std::ostream& stream, const Error& error);

// The value operations return when nothing went wrong.
class Success : public Error {
 public:
  Success();
};

// The operating system's error category, named "system": Windows error numbers with the Windows
// message texts; a number without a text of its own gets a generic one.
const brenlo_boost::system::error_category& systemCategory() noexcept;

// Errors of the operating system. The int forms take Windows error numbers (GetLastError()
// values) and use systemCategory(); a description is appended as the property "description".
Error systemError(int code, const ErrorLocation& location);
Error systemError(int code, const Error& cause, const ErrorLocation& location);
Error systemError(int code, const std::string& description, const ErrorLocation& location);
Error systemError(int code, const std::string& description, const Error& cause,
                  const ErrorLocation& location);
Error systemError(const std::error_code& ec, const ErrorLocation& location);
Error systemError(const std::error_code& ec, const Error& cause, const ErrorLocation& location);
Error systemError(const std::error_code& ec, const std::string& description,
                  const ErrorLocation& location);
Error systemError(const std::error_code& ec, const std::string& description, const Error& cause,
                  const ErrorLocation& location);
// From a caught exception: its code's value and category name, and its what() text.
Error systemError(const std::system_error& e, const ErrorLocation& location);
Error systemError(const std::system_error& e, const Error& cause, const ErrorLocation& location);
Error systemError(const std::system_error& e, const std::string& description,
                  const ErrorLocation& location);
Error systemError(const std::system_error& e, const std::string& description, const Error& cause,
                  const ErrorLocation& location);

// A failed system call: category "system", message call + ": " + the code's system text (or the
// given message).
Error systemCallError(const std::string& call, int code, const ErrorLocation& location);
Error systemCallError(const std::string& call, int code, const std::string& message,
                      const ErrorLocation& location);

// A failure without a category of its own: "UnknownError", code 1.
Error unknownError(const std::string& message, const ErrorLocation& location);
Error unknownError(const std::string& message, const Error& cause, const ErrorLocation& location);

// The text to show a user: the "description" property when not empty, else errorMessage().
std::string errorDescription(const Error& error);
// The message when not empty, else the "category" property when not empty, else the name.
std::string errorMessage(const Error& error);

}  // namespace brenlo::core
