/*
 * Implements the error value of the core library: a code, a category name and a message, with
 * properties, a source location and an optional cause. The constructors that take details build
 * their record through makeImpl, and copies of an Error share that record until one of them gains
 * or changes a property, which first gives it a record of its own. A code of 0 means no error,
 * whatever the other fields hold. Causes nest, so the text and JSON forms are built by recursion
 * along the chain. The free functions at the end turn system codes and exceptions into errors and
 * choose the text to show for one.
 */
#include "shared_core/Error.hpp"

#include <boost/assert.hpp>
#include <optional>

#include "core/SafeConvert.hpp"
#include "shared_core/json/Json.hpp"

namespace brenlo::core {

// ErrorLocation -------------------------------------------------------------------------------

struct ErrorLocation::Impl {
  std::string function;
  std::string file;
  // Zero stands for an unknown place; hasLocation tests for it.
  int line = 0;
};

// Even an empty location owns a record, because the accessors dereference the pointer without a
// check.
ErrorLocation::ErrorLocation() : m_impl(std::make_unique<Impl>()) {}

// Neither pointer may be null, since both become std::string. The line is narrowed to int.
ErrorLocation::ErrorLocation(const char* function, const char* file, long line)
    : m_impl(std::make_unique<Impl>(Impl{function, file, static_cast<int>(line)})) {}

// Copies the record itself, so unlike copies of an Error, two locations never share one.
ErrorLocation::ErrorLocation(const ErrorLocation& other)
    : m_impl(std::make_unique<Impl>(*other.m_impl)) {}

// The source is left with a new empty record instead of a null pointer, so it can still be read,
// copied and assigned to.
ErrorLocation::ErrorLocation(ErrorLocation&& other) noexcept
    : m_impl(std::exchange(other.m_impl, std::make_unique<Impl>())) {}

ErrorLocation& ErrorLocation::operator=(const ErrorLocation& other) {
  if (this != &other) *m_impl = *other.m_impl;
  return *this;
}

ErrorLocation& ErrorLocation::operator=(ErrorLocation&& other) noexcept {
  if (this != &other) m_impl = std::exchange(other.m_impl, std::make_unique<Impl>());
  return *this;
}

// Defaulted here, where Impl is complete: unique_ptr cannot delete a type that is only declared.
ErrorLocation::~ErrorLocation() = default;

const std::string& ErrorLocation::getFunction() const { return m_impl->function; }

const std::string& ErrorLocation::getFile() const { return m_impl->file; }

int ErrorLocation::getLine() const { return m_impl->line; }

bool ErrorLocation::hasLocation() const { return m_impl->line > 0; }

std::string ErrorLocation::asString() const {
  return m_impl->function + " " + m_impl->file + ":" +
         safe_convert::numberToString(m_impl->line, true);
}

bool ErrorLocation::operator==(const ErrorLocation& other) const {
  return m_impl->function == other.m_impl->function && m_impl->file == other.m_impl->file &&
         m_impl->line == other.m_impl->line;
}

std::ostream& operator<<(std::ostream& stream, const ErrorLocation& location) {
  return stream << location.asString();
}

// Error ---------------------------------------------------------------------------------------

ErrorLock::~ErrorLock() = default;

// The record behind an Error, possibly shared by several copies. It can hold its cause by value
// because an Error reaches its own record through a pointer, which ends the recursion in the
// types.
struct Error::Impl {
  int code = 0;
  std::string name;
  std::string message;
  ErrorProperties properties;
  std::optional<Error> cause;
  ErrorLocation location;
  bool expected = false;
};

namespace {

// asString separates its parts with semicolons, so those inside the data become spaces.
void replaceSemicolons(std::string& text) {
  for (char& c : text) {
    if (c == ';') c = ' ';
  }
}

}  // namespace

// A null cause means there is none. Copying a given cause shares its record and does not duplicate
// the chain below it.
std::shared_ptr<Error::Impl> Error::makeImpl(int code, std::string name, std::string message,
                                             const Error* cause, const ErrorLocation& location) {
  auto impl = std::make_shared<Impl>();
  impl->code = code;
  impl->name = std::move(name);
  impl->message = std::move(message);
  if (cause != nullptr) impl->cause = *cause;
  impl->location = location;
  return impl;
}

Error::Error() : m_impl(std::make_shared<Impl>()) {}

// Copies the pointer, not the record, which makes passing errors by value cheap; copyOnWrite
// separates the copies later.
Error::Error(const Error& other) = default;

Error& Error::operator=(const Error& other) = default;

Error::~Error() = default;

Error::Error(const brenlo_boost::system::error_code& ec, const ErrorLocation& location)
    : m_impl(makeImpl(ec.value(), ec.category().name(), ec.message(), nullptr, location)) {}

Error::Error(const brenlo_boost::system::error_code& ec, const Error& cause,
             const ErrorLocation& location)
    : m_impl(makeImpl(ec.value(), ec.category().name(), ec.message(), &cause, location)) {}

// The caller's message takes the place of the code's own text, which is not kept.
Error::Error(const brenlo_boost::system::error_code& ec, std::string message,
             const ErrorLocation& location)
    : m_impl(makeImpl(ec.value(), ec.category().name(), std::move(message), nullptr, location)) {}

Error::Error(const brenlo_boost::system::error_code& ec, std::string message, const Error& cause,
             const ErrorLocation& location)
    : m_impl(makeImpl(ec.value(), ec.category().name(), std::move(message), &cause, location)) {}

// The name comes from the condition's category, and equality compares names. A condition from the
// "generic" category therefore does not equal a "system" code with the same number.
Error::Error(const brenlo_boost::system::error_condition& condition, const ErrorLocation& location)
    : m_impl(makeImpl(condition.value(), condition.category().name(), condition.message(), nullptr,
                      location)) {}

Error::Error(const brenlo_boost::system::error_condition& condition, const Error& cause,
             const ErrorLocation& location)
    : m_impl(makeImpl(condition.value(), condition.category().name(), condition.message(), &cause,
                      location)) {}

Error::Error(const brenlo_boost::system::error_condition& condition, std::string message,
             const ErrorLocation& location)
    : m_impl(makeImpl(condition.value(), condition.category().name(), std::move(message), nullptr,
                      location)) {}

Error::Error(const brenlo_boost::system::error_condition& condition, std::string message,
             const Error& cause, const ErrorLocation& location)
    : m_impl(makeImpl(condition.value(), condition.category().name(), std::move(message), &cause,
                      location)) {}

// For errors outside the Boost categories. A code of 0 gives an object that tests as no error even
// though it has a name and a message.
Error::Error(std::string name, int code, std::string message, const ErrorLocation& location)
    : m_impl(makeImpl(code, std::move(name), std::move(message), nullptr, location)) {}

Error::Error(std::string name, int code, std::string message, const Error& cause,
             const ErrorLocation& location)
    : m_impl(makeImpl(code, std::move(name), std::move(message), &cause, location)) {}

// The message stays empty, so errorMessage falls back to the "category" property or to the name.
Error::Error(std::string name, int code, const ErrorLocation& location)
    : m_impl(makeImpl(code, std::move(name), std::string(), nullptr, location)) {}

Error::Error(std::string name, int code, const Error& cause, const ErrorLocation& location)
    : m_impl(makeImpl(code, std::move(name), std::string(), &cause, location)) {}

// A null pointer is replaced by a default record, so it reads as no error. This can happen in a
// const call, and the reference returned is writable: code that changes properties must call
// copyOnWrite first.
Error::Impl& Error::impl() const {
  if (!m_impl) m_impl = std::make_shared<Impl>();
  return *m_impl;
}

// With one owner the record is changed in place. After b = a the count is 2, so adding a property
// to b clones the record first and a keeps its old list. A null pointer is left for impl() to
// fill.
void Error::copyOnWrite() {
  if (!m_impl || m_impl.use_count() == 1) return;
  m_impl = std::make_shared<Impl>(*m_impl);
}

int Error::getCode() const { return impl().code; }

const std::string& Error::getName() const { return impl().name; }

const std::string& Error::getMessage() const { return impl().message; }

const ErrorProperties& Error::getProperties() const { return impl().properties; }

// The first match wins when a name was added more than once. A missing property and one with an
// empty value look the same to the caller.
std::string Error::getProperty(const std::string& name) const {
  for (const auto& [key, value] : impl().properties) {
    if (key == name) return value;
  }
  return std::string();
}

const ErrorLocation& Error::getLocation() const { return impl().location; }

bool Error::hasCause() const { return impl().cause.has_value(); }

// Callers must check hasCause first. Where assertions are compiled out, a call without a cause
// gets a static default Error, which tests as no error and keeps the returned reference valid.
const Error& Error::getCause() const {
  const Impl& record = impl();
  BOOST_ASSERT_MSG(record.cause.has_value(), "getCause called on an error without a cause");
  if (!record.cause.has_value()) {
    static const Error kNoCause;
    return kNoCause;
  }
  return *record.cause;
}

bool Error::isError() const { return impl().code != 0; }

Error::operator bool() const { return isError(); }

bool Error::operator!() const { return !isError(); }

bool Error::isExpected() const { return impl().expected; }

void Error::setExpected() { impl().expected = true; }

// Appends without looking for the name, so repeated calls keep several entries;
// addOrUpdateProperty replaces instead.
void Error::addProperty(const std::string& name, const std::string& value) {
  copyOnWrite();
  impl().properties.emplace_back(name, value);
}

void Error::addProperty(const std::string& name, std::uint64_t value) {
  addProperty(name, safe_convert::numberToString(value, true));
}

void Error::addOrUpdateProperty(const std::string& name, const std::string& value) {
  // The record must be separated before the loop, which writes into the list in place. If the name
  // is not found, addProperty has nothing left to clone.
  copyOnWrite();
  for (auto& property : impl().properties) {
    // With repeated names the first entry is changed, the same one that getProperty returns.
    if (property.first == name) {
      property.second = value;
      return;
    }
  }
  addProperty(name, value);
}

void Error::addOrUpdateProperty(const std::string& name, int value) {
  addOrUpdateProperty(name, safe_convert::numberToString(value, true));
}

// Code and name decide; message, properties, cause and location are ignored, so the same failure
// raised in two places compares equal. Two objects with code 0 are equal whatever their names.
bool Error::operator==(const Error& other) const {
  if (isError()) {
    return other.isError() && getCode() == other.getCode() && getName() == other.getName();
  }
  return !other.isError();
}

bool Error::operator!=(const Error& other) const { return !(*this == other); }

bool Error::operator==(const brenlo_boost::system::error_code& ec) const {
  if (isError()) return ec.value() == getCode() && getName() == ec.category().name();
  // Any code with value 0 matches an object without an error, whatever its category.
  return ec.value() == 0;
}

bool Error::operator!=(const brenlo_boost::system::error_code& ec) const { return !(*this == ec); }

// Name "system", code 2, message "gone" and a property path with value "/a" give "system error 2
// (gone) [path: /a]". The brackets are left out when there are no properties.
std::string Error::getSummary() const {
  const Impl& record = impl();
  std::string summary = record.name + " error " + safe_convert::numberToString(record.code, true) +
                        " (" + record.message + ")";
  if (!record.properties.empty()) {
    summary += " [";
    bool first = true;
    for (const auto& [name, value] : record.properties) {
      if (!first) summary += ", ";
      first = false;
      summary += name + ": " + value;
    }
    summary += "]";
  }
  return summary;
}

std::string Error::asString() const {
  std::string text = getSummary();
  // Cleaning comes before the separators are added, so a semicolon left in the line is one placed
  // by asString.
  replaceSemicolons(text);
  std::string location = getLocation().asString();
  replaceSemicolons(location);
  text += "; OCCURRED AT " + location;
  // The cause has cleaned its own parts in the recursive call. Cleaning the joined text would
  // destroy its separators.
  if (hasCause()) text += "; CAUSED BY: " + getCause().asString();
  return text;
}

// Writes into the caller's object, so the recursion can fill a nested object for the cause. The
// "cause" key is absent when there is none, and readers must allow for that.
void Error::writeJson(json::Object& target) const {
  target["code"] = getCode();
  target["name"] = getName();
  target["message"] = getMessage();
  json::Object properties;
  for (const auto& [name, value] : getProperties()) properties[name] = value;
  target["properties"] = std::move(properties);
  if (hasCause()) {
    json::Object cause;
    getCause().writeJson(cause);
    target["cause"] = std::move(cause);
  }
  json::Object location;
  location["file"] = getLocation().getFile();
  location["function"] = getLocation().getFunction();
  // A double holds every int of the platform's 32 bits exactly, so the line number loses nothing.
  location["line"] = static_cast<double>(getLocation().getLine());
  target["location"] = std::move(location);
  target["expected"] = isExpected();
}

std::ostream& operator<<(std::ostream& stream, const Error& error) {
  return stream << error.asString();
}

// Adds nothing to a default Error: code 0 is what makes it a success.
Success::Success() : Error() {}

// Factories -----------------------------------------------------------------------------------

namespace {

// Stores the text as a property beside the system message, so both survive; errorDescription
// prefers it.
Error withDescription(Error error, const std::string& description) {
  error.addProperty("description", description);
  return error;
}

brenlo_boost::system::error_code systemCode(int code) {
  return brenlo_boost::system::error_code(code, systemCategory());
}

}  // namespace

Error systemError(int code, const ErrorLocation& location) {
  return Error(systemCode(code), location);
}

Error systemError(int code, const Error& cause, const ErrorLocation& location) {
  return Error(systemCode(code), cause, location);
}

Error systemError(int code, const std::string& description, const ErrorLocation& location) {
  return withDescription(Error(systemCode(code), location), description);
}

Error systemError(int code, const std::string& description, const Error& cause,
                  const ErrorLocation& location) {
  return withDescription(Error(systemCode(code), cause, location), description);
}

// The Boost constructors do not take a std::error_code, so its parts are passed on one by one.
Error systemError(const std::error_code& ec, const ErrorLocation& location) {
  return Error(ec.category().name(), ec.value(), ec.message(), location);
}

Error systemError(const std::error_code& ec, const Error& cause, const ErrorLocation& location) {
  return Error(ec.category().name(), ec.value(), ec.message(), cause, location);
}

Error systemError(const std::error_code& ec, const std::string& description,
                  const ErrorLocation& location) {
  return withDescription(systemError(ec, location), description);
}

Error systemError(const std::error_code& ec, const std::string& description, const Error& cause,
                  const ErrorLocation& location) {
  return withDescription(systemError(ec, cause, location), description);
}

// what() carries the text given when the exception was thrown, which the message of the code alone
// would lose.
Error systemError(const std::system_error& e, const ErrorLocation& location) {
  return Error(e.code().category().name(), e.code().value(), e.what(), location);
}

Error systemError(const std::system_error& e, const Error& cause, const ErrorLocation& location) {
  return Error(e.code().category().name(), e.code().value(), e.what(), cause, location);
}

Error systemError(const std::system_error& e, const std::string& description,
                  const ErrorLocation& location) {
  return withDescription(systemError(e, location), description);
}

Error systemError(const std::system_error& e, const std::string& description, const Error& cause,
                  const ErrorLocation& location) {
  return withDescription(systemError(e, cause, location), description);
}

// The message starts with the name of the call, as in "open: " followed by the system's text for
// the code. The name "system" is also that of the standard system category, so the result equals a
// systemError made from such a code with the same value.
Error systemCallError(const std::string& call, int code, const ErrorLocation& location) {
  return Error("system", code, call + ": " + systemCategory().message(code), location);
}

Error systemCallError(const std::string& call, int code, const std::string& message,
                      const ErrorLocation& location) {
  return Error("system", code, call + ": " + message, location);
}

// The fixed code 1 makes the object test as an error. Since equality ignores messages, two unknown
// errors compare equal even when their texts differ.
Error unknownError(const std::string& message, const ErrorLocation& location) {
  return Error("UnknownError", 1, message, location);
}

Error unknownError(const std::string& message, const Error& cause, const ErrorLocation& location) {
  return Error("UnknownError", 1, message, cause, location);
}

// systemError(2, "Cannot open the log", location) yields "Cannot open the log". Without a
// description, or with an empty one, the choice passes to errorMessage.
std::string errorDescription(const Error& error) {
  std::string description = error.getProperty("description");
  return description.empty() ? errorMessage(error) : description;
}

// Tries the message, then the "category" property, then the name, and takes the first that is not
// empty, with the name returned as it is.
std::string errorMessage(const Error& error) {
  if (!error.getMessage().empty()) return error.getMessage();
  std::string category = error.getProperty("category");
  return category.empty() ? error.getName() : category;
}

}  // namespace brenlo::core
