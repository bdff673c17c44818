#include "base/expected.h"

#include <string>
#include <type_traits>

#include "base/error.h"

namespace zorvid_core {
namespace {

// A failure returned from a function whose result is Expected<bool> must stay a failure: an
// Expected<void> (or any other Expected) that silently became `false` would read as "no
// match". Such a return is a compile error, as with std::expected. Checked as this file
// compiles.
static_assert(!std::is_convertible_v<Result<void>, Result<bool>>);
static_assert(!std::is_constructible_v<Result<bool>, Result<void>>);
static_assert(!std::is_constructible_v<Result<bool>, const Result<void>&>);
static_assert(!std::is_constructible_v<Result<bool>, Result<int>>);
static_assert(!std::is_constructible_v<Expected<bool, std::string>, Result<void>>);
static_assert(!std::is_constructible_v<Expected<const bool, Error>, Result<void>>);
// What the rule leaves alone: plain values, failures, and other value types.
static_assert(std::is_convertible_v<bool, Result<bool>>);
static_assert(std::is_convertible_v<Unexpected<Error>, Result<bool>>);
static_assert(std::is_convertible_v<int, Result<long>>);
static_assert(std::is_convertible_v<const char*, Result<std::string>>);

}  // namespace
}  // namespace zorvid_core
