/*
 * Checks the texts, kinds and numbers of Error, then the success and failure states of Result. The
 * first two tests walk tables of cases and name the row with SCOPED_TRACE, so that a failed
 * expectation shows where it came from. The expected system messages are the untranslated ones.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>

namespace zorvid_core {
namespace {

// The quote row separates the two forms: display() leaves a"b as it is, debug() puts a backslash
// before the inner quote.
TEST(Error, DisplayAndDebugTexts) {
  struct Case { const char* name; Error error; const char* display; const char* debug; };
  const Case cases[] = {
      {"io from errno", Error::io_errno(ENOENT), "I/O error: No such file or directory (os error 2)",
       "Io(\"No such file or directory (os error 2)\")"},
      {"json", Error::json("missing field `x`"), "JSON error: missing field `x`",
       "Json(\"missing field `x`\")"},
      {"not found", Error::index_not_found("/t/.zorvid"), "index not found at /t/.zorvid",
       "IndexNotFound(\"/t/.zorvid\")"},
      {"corrupted", Error::index_corrupted("x"), "corrupted index: x", "IndexCorrupted(\"x\")"},
      {"quote in payload", Error::regex("a\"b"), "regex error: a\"b", "Regex(\"a\\\"b\")"},
      {"server", Error::server("down"), "server error: down", "Server(\"down\")"},
      {"invalid input shows its text alone", Error::invalid_input("unsupported encoding: x"),
       "unsupported encoding: x", "InvalidInput(\"unsupported encoding: x\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Error, OfCurrentException) {
  // The rows throw from a callable, so that the exception is in flight when the catch block
  // converts it.
  struct Case { const char* name; std::function<void()> fail; const char* display; };
  const Case cases[] = {
      {"allocation failure", [] { throw std::bad_alloc(); }, "out of memory while indexing"},
      {"standard exception", [] { throw std::length_error("too long"); },
       "indexing failed: too long"},
      {"anything else", [] { throw 7; }, "indexing failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as an Io error, so the Aborted check fails if no conversion ran.
    Error e;
    try {
      c.fail();
    } catch (...) {
      e = error_of_current_exception("indexing");
    }
    EXPECT_EQ(e.kind(), Error::Kind::Aborted);
    EXPECT_EQ(e.display(), c.display);
  }
}

TEST(Error, IoFromErrorCodeKeepsTheNumber) {
  // The generic category takes the errno path, which puts 13 in the payload and in os_error().
  Error e = Error::io(std::error_code(EACCES, std::generic_category()));
  EXPECT_EQ(e.kind(), Error::Kind::Io);
  EXPECT_EQ(e.os_error(), EACCES);
  EXPECT_EQ(e.payload(), "Permission denied (os error 13)");
}

Result<int> half(int x) {
  if (x % 2 != 0) return unexpected(Error::regex("odd"));
  return x / 2;
}

TEST(Expected, ValueOrError) {
  auto ok = half(4);
  // An assertion, because reading the value of a failed result throws.
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "regex error: odd");
  // A default-made Result<void> is a success; it takes unexpected() to make a failure.
  Result<void> done;
  EXPECT_TRUE(done);
  Result<void> failed = unexpected(Error::server("x"));
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace zorvid_core
