/*
 * Pins down the behaviour of error values: equality, construction, record sharing between copies,
 * one-line texts, the factory functions and the mapping of Windows numbers to portable conditions.
 * Most tests build small values in place and compare getters or rendered text. Several walk a
 * table of named rows, so one assertion runs on many inputs. The sharing tests depend on statement
 * order, because copying, changing and flagging an error in a different order gives different
 * results. The expected texts are exact, down to doubled blanks, so a change in wording or
 * separators shows up here.
 */
#include <gtest/gtest.h>

#include <boost/system/errc.hpp>
#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "shared_core/Error.hpp"

namespace brenlo::core {
namespace {

namespace bsys = brenlo_boost::system;

const ErrorLocation kHere("void f()", "src/cpp/a.cpp", 7);

// Only the code and the category name may decide equality, and code 0 on both sides wins before
// names are looked at. So ("system", 0, "text") equals Success() although the names differ, while
// ("system", 5) and ("other", 5) stay unequal.
TEST(Error, EqualityTable) {
  const Error other("other", 5, "m", kHere);
  struct Case {
    const char* name;
    Error left;
    Error right;
    bool equal;
  };
  const Case cases[] = {
      {"default and Success", Error(), Success(), true},
      {"code 0 with a name and message is no error", Error("system", 0, "text", kHere), Success(),
       true},
      {"same code and name, different message, properties and location",
       Error("system", 5, "one", kHere), Error("system", 5, "two", ErrorLocation()), true},
      {"same code, other name", Error("system", 5, "m", kHere), other, false},
      {"other code, same name", Error("other", 6, "m", kHere), other, false},
      {"name compared byte for byte", Error("System", 5, "m", kHere),
       Error("system", 5, "m", kHere), false},
      {"error and no error", Error("system", 5, kHere), Success(), false},
      {"no error and error", Success(), Error("system", 5, kHere), false},
  };
  for (const Case& c : cases) {
    // The rows share the same assertion lines, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.left == c.right, c.equal);
    // Inequality is checked separately because it is an operator of its own and has to stay the
    // exact opposite of equality.
    EXPECT_EQ(c.left != c.right, !c.equal);
  }
}

// The comparison with a Boost code follows the same rule as between two errors: two zero values
// match whatever their categories, otherwise value and category name must both match.
TEST(Error, EqualityWithBoostErrorCodes) {
  EXPECT_TRUE(Success() == bsys::error_code());
  EXPECT_FALSE(Success() != bsys::error_code());
  // The same value in a category of another name is another error.
  const Error generic(bsys::errc::make_error_code(bsys::errc::permission_denied), kHere);
  EXPECT_EQ(generic.getName(), "generic");
  EXPECT_TRUE(generic == bsys::errc::make_error_code(bsys::errc::permission_denied));
  // Both sides hold the number EACCES, so only the names "system" and "generic" can make them
  // differ.
  EXPECT_FALSE(Error("system", EACCES, kHere) ==
               bsys::error_code(EACCES, bsys::generic_category()));
  EXPECT_TRUE(systemError(5, kHere) == bsys::error_code(5, systemCategory()));
  EXPECT_FALSE(Success() == bsys::error_code(5, systemCategory()));
}

// A message alone doesn't make an error, and a negative code does: -1 with an empty name counts,
// code 0 with text doesn't.
TEST(Error, IsErrorOnlyByCode) {
  EXPECT_FALSE(Error().isError());
  EXPECT_FALSE(static_cast<bool>(Success()));
  EXPECT_TRUE(!Success());
  EXPECT_FALSE(Error("system", 0, "message", kHere).isError());
  EXPECT_TRUE(Error("", -1, kHere).isError());
  EXPECT_TRUE(static_cast<bool>(Error("x", 1, kHere)));
}

// Covers the constructor overloads that are easy to confuse by argument order. A given message
// replaces the category's text, while the forms taking a name and code without a message leave it
// empty instead of looking one up.
TEST(Error, ConstructorsFromBoostCodesAndConditions) {
  const Error cause = unknownError("inner", kHere);
  // The expected texts below come from ec.message() and cond.message() because the wording belongs
  // to the platform's library.
  const bsys::error_code ec(ENOENT, bsys::generic_category());
  const bsys::error_condition cond(EINVAL, bsys::generic_category());
  struct Case {
    const char* name;
    Error error;
    int code;
    const char* category;
    std::string message;
    bool hasCause;
  };
  const Case cases[] = {
      {"code", Error(ec, kHere), ENOENT, "generic", ec.message(), false},
      {"code, cause", Error(ec, cause, kHere), ENOENT, "generic", ec.message(), true},
      {"code, message", Error(ec, "mine", kHere), ENOENT, "generic", "mine", false},
      {"code, message, cause", Error(ec, "mine", cause, kHere), ENOENT, "generic", "mine", true},
      {"condition", Error(cond, kHere), EINVAL, "generic", cond.message(), false},
      {"condition, cause", Error(cond, cause, kHere), EINVAL, "generic", cond.message(), true},
      {"condition, message", Error(cond, "mine", kHere), EINVAL, "generic", "mine", false},
      {"condition, message, cause", Error(cond, "mine", cause, kHere), EINVAL, "generic", "mine",
       true},
      {"name, code", Error("n", 3, kHere), 3, "n", "", false},
      {"name, code, cause", Error("n", 3, cause, kHere), 3, "n", "", true},
      {"name, code, message, cause", Error("n", 3, "m", cause, kHere), 3, "n", "m", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.getCode(), c.code);
    EXPECT_EQ(c.error.getName(), c.category);
    EXPECT_EQ(c.error.getMessage(), c.message);
    EXPECT_EQ(c.error.hasCause(), c.hasCause);
    EXPECT_TRUE(c.error.getProperties().empty());
    EXPECT_FALSE(c.error.isExpected());
    EXPECT_EQ(c.error.getLocation(), kHere);
    // getCause() asserts when there is no cause, so it is called only for rows that have one.
    if (c.hasCause) {
      EXPECT_EQ(c.error.getCause().getMessage(), "inner");
    }
  }
}

// Copies share a record until one of them changes its properties. After the change b has two
// properties and a still has one.
TEST(Error, AddingAPropertyToACopyLeavesTheOriginal) {
  Error a("n", 1, "m", kHere);
  a.addProperty("k", "1");
  Error b = a;
  b.addProperty("new", "2");
  // ASSERT stops the test here, since back() below needs a non-empty list.
  ASSERT_EQ(a.getProperties().size(), 1U);
  ASSERT_EQ(b.getProperties().size(), 2U);
  EXPECT_EQ(b.getProperties().back(), std::make_pair(std::string("new"), std::string("2")));
  // The private copy keeps every other member.
  EXPECT_EQ(b.getLocation(), kHere);
  EXPECT_EQ(b.getMessage(), "m");
  // Updating a copy does not reach the original either.
  Error c = a;
  // Replacing a value must detach the copy just as appending does, otherwise a would read
  // "changed" too.
  c.addOrUpdateProperty("k", "changed");
  EXPECT_EQ(a.getProperty("k"), "1");
  EXPECT_EQ(c.getProperty("k"), "changed");
}

TEST(Error, ExpectedIsSharedByCopiesAndCarriedByCopyOnWrite) {
  Error a("n", 1, kHere);
  Error b = a;
  // No property has changed yet, so a and b still share one record and the flag set through b is
  // visible through a.
  b.setExpected();
  EXPECT_TRUE(a.isExpected());
  Error c = a;
  c.addProperty("k", "v");  // a private record now, with the flag carried over
  EXPECT_TRUE(c.isExpected());
  Error d("n", 1, kHere);
  Error e = d;
  // The order matters: the property gives e its own record first, so the flag set afterwards can't
  // reach d. With the two calls swapped, d would report expected.
  e.addProperty("k", "v");
  e.setExpected();
  EXPECT_FALSE(d.isExpected());
}

// Follows one property list through its changes. Appending keeps duplicates, lookup returns the
// first match, and an update touches only that first match: k=1, k=2 becomes k=3, k=2.
TEST(Error, PropertyTable) {
  Error error("n", 1, kHere);
  error.addProperty("k", "1");
  error.addProperty("k", "2");
  EXPECT_EQ(error.getProperty("k"), "1");
  error.addOrUpdateProperty("k", "3");
  const ErrorProperties expected{{"k", "3"}, {"k", "2"}};
  EXPECT_EQ(error.getProperties(), expected);
  // Names are compared with case, so "K" doesn't find "k".
  EXPECT_EQ(error.getProperty("K"), "");
  EXPECT_EQ(error.getProperty("missing"), "");
  error.addOrUpdateProperty("n", -5);
  EXPECT_EQ(error.getProperty("n"), "-5");
  // The largest 64-bit value shows that the number is written as unsigned; a signed conversion
  // would print -1.
  error.addProperty("size", std::uint64_t{18446744073709551615ULL});
  EXPECT_EQ(error.getProperty("size"), "18446744073709551615");
  // Updating a name that wasn't there appended it, so "n" stands after both "k" entries and before
  // "size".
  const ErrorProperties all{{"k", "3"}, {"k", "2"}, {"n", "-5"}, {"size", "18446744073709551615"}};
  EXPECT_EQ(error.getProperties(), all);
}

// An error keeps its cause by sharing the cause's record, so what happens to the original
// afterwards depends on whether it has been detached.
TEST(Error, CauseSharesItsRecordUntilTheCauseChanges) {
  Error cause("c", 2, kHere);
  const Error error("e", 1, cause, kHere);
  // This detaches the local value, and the record held inside error stays as it was at
  // construction.
  cause.addProperty("late", "x");
  EXPECT_EQ(error.getCause().getProperty("late"), "");
  cause.setExpected();
  // Adding the property gave `cause` a private record, so the flag stays with it.
  EXPECT_FALSE(error.getCause().isExpected());

  Error shared("c", 2, kHere);
  const Error outer("e", 1, shared, kHere);
  // Here no property was added first, so the flag is written into the record that outer also
  // holds.
  shared.setExpected();
  EXPECT_TRUE(outer.getCause().isExpected());
}

// Checks the fallback for a missing cause, which can be observed only when the failed assertion
// lets execution continue. GTEST_SKIP leaves the test at once in a debug build where it would not.
TEST(Error, GetCauseWithoutCauseGivesAValueThatIsNoError) {
#if !defined(NDEBUG) && !defined(BOOST_ENABLE_ASSERT_HANDLER)
  GTEST_SKIP() << "the failed assertion ends a debug build without the library's handler";
#endif
  const Error error("e", 1, kHere);
  ASSERT_FALSE(error.hasCause());
  // Binding a reference works because the fallback is a static value and not a temporary.
  const Error& cause = error.getCause();
  EXPECT_FALSE(cause.isError());
  EXPECT_EQ(cause.getName(), "");
  EXPECT_FALSE(cause.hasCause());
}

TEST(ErrorLocation, Texts) {
  // Empty function, a blank, empty file, a colon and 0 give " :0", so the text starts with a
  // blank.
  EXPECT_EQ(ErrorLocation().asString(), " :0");
  EXPECT_FALSE(ErrorLocation().hasLocation());
  EXPECT_FALSE(ErrorLocation("f", "file.cpp", 0).hasLocation());
  EXPECT_TRUE(ErrorLocation("f", "file.cpp", 1).hasLocation());
  EXPECT_EQ(kHere.asString(), "void f() src/cpp/a.cpp:7");
  std::ostringstream stream;
  stream << kHere;
  EXPECT_EQ(stream.str(), kHere.asString());
}

TEST(ErrorLocation, MacroGivesTheFunctionAndARepositoryRelativeFile) {
  // The next statement has to stay directly below this one, because it subtracts 1 from its own
  // __LINE__ to get the line where the macro was expanded. Anything inserted between them makes
  // the line check fail.
  const ErrorLocation here = ERROR_LOCATION;
  const int line = __LINE__ - 1;
  // The macro stores __FILE__ unchanged, so this holds only when the build hands the compiler a
  // path relative to the repository root.
  EXPECT_EQ(here.getFile(), "src/cpp/shared_core/ErrorTests.cpp");
  EXPECT_EQ(here.getLine(), line);
  // Compilers spell a full signature differently, so only fragments are searched for; TestBody is
  // the member function that the TEST macro generates.
  EXPECT_NE(here.getFunction().find("brenlo::core::"), std::string::npos) << here.getFunction();
  EXPECT_NE(here.getFunction().find("TestBody"), std::string::npos) << here.getFunction();
}

TEST(ErrorLocation, CopiesAreDeepAndMovedFromIsEmpty) {
  ErrorLocation original("f", "file.cpp", 3);
  ErrorLocation copy = original;
  ErrorLocation assigned;
  assigned = original;
  ErrorLocation moved = std::move(original);
  EXPECT_EQ(moved.asString(), "f file.cpp:3");
  EXPECT_EQ(original.asString(), " :0");  // NOLINT(bugprone-use-after-move): empty, not invalid
  EXPECT_FALSE(original.hasLocation());   // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(copy, moved);
  EXPECT_EQ(assigned, moved);
  ErrorLocation target("g", "other.cpp", 9);
  // Move assignment drops the old "g other.cpp:9" and leaves its source empty, just as move
  // construction does above.
  target = std::move(moved);
  EXPECT_EQ(target.asString(), "f file.cpp:3");
  EXPECT_EQ(moved.asString(), " :0");  // NOLINT(bugprone-use-after-move)
}

// Semicolons separate the parts of the one-line text, so those inside an error's own summary and
// location turn into blanks, while the separators that the cause's text brings along stay.
TEST(Error, OneLineTexts) {
  const ErrorLocation f("F", "P", 7);
  const ErrorLocation g("G", "Q", 3);
  Error inner = unknownError("M", f);
  Error withProperty = inner;
  withProperty.addProperty("K", "V");
  // Semicolons sit in the name, message, property name, property value, function and file. In "int
  // h(int; int)" the replaced one stands next to an existing blank, which is why the expected text
  // has two blanks there.
  Error semicolons("n;x", 4, "a;b", ErrorLocation("int h(int; int)", "R;S", 2));
  semicolons.addProperty("p;q", "v;w");
  const Error innerWithSemicolon = unknownError("x;y", f);
  struct Case {
    const char* name;
    Error error;
    const char* text;
  };
  const Case cases[] = {
      {"plain", inner, "UnknownError error 1 (M); OCCURRED AT F P:7"},
      {"with a property", withProperty, "UnknownError error 1 (M) [K: V]; OCCURRED AT F P:7"},
      {"with a cause", Error("N", 5, "M2", withProperty, g),
       "N error 5 (M2); OCCURRED AT G Q:3; CAUSED BY: UnknownError error 1 (M) [K: V]; "
       "OCCURRED AT F P:7"},
      {"chain of three", Error("A", 1, "a", Error("B", 2, "b", inner, g), ErrorLocation()),
       "A error 1 (a); OCCURRED AT  :0; CAUSED BY: B error 2 (b); OCCURRED AT G Q:3; "
       "CAUSED BY: UnknownError error 1 (M); OCCURRED AT F P:7"},
      {"default error", Error(), " error 0 (); OCCURRED AT  :0"},
      {"semicolons in summary and location become blanks", semicolons,
       "n x error 4 (a b) [p q: v w]; OCCURRED AT int h(int  int) R S:2"},
      {"the cause's own separators stay", Error("N", 5, "M2", semicolons, g),
       "N error 5 (M2); OCCURRED AT G Q:3; CAUSED BY: n x error 4 (a b) [p q: v w]; "
       "OCCURRED AT int h(int  int) R S:2"},
      {"a semicolon in the cause's message is replaced by the cause itself",
       Error("N", 5, "M2", innerWithSemicolon, g),
       "N error 5 (M2); OCCURRED AT G Q:3; CAUSED BY: UnknownError error 1 (x y); "
       "OCCURRED AT F P:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.asString(), c.text);
    std::ostringstream stream;
    // Streaming must give the same text as asString().
    stream << c.error;
    EXPECT_EQ(stream.str(), c.text);
  }
  // The replacement happens only in the one-line text; the summary itself keeps its semicolons.
  EXPECT_EQ(semicolons.getSummary(), "n;x error 4 (a;b) [p;q: v;w]");
}

// The bracketed part appears only once there is a property, and follows the order of adding.
TEST(Error, SummaryListsPropertiesInOrder) {
  Error error("system", 2, "gone", kHere);
  EXPECT_EQ(error.getSummary(), "system error 2 (gone)");
  error.addProperty("path", "/a");
  error.addProperty("description", "d");
  EXPECT_EQ(error.getSummary(), "system error 2 (gone) [path: /a, description: d]");
}

TEST(ErrorFactories, SystemErrorUsesWindowsNumbersAndTexts) {
  const Error error = systemError(5, kHere);
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getCode(), 5);
  EXPECT_EQ(error.getMessage(), "Access is denied.");  // not errno 5's "Input/output error"
  EXPECT_EQ(systemError(2, kHere).getMessage(), "The system cannot find the file specified.");
  // A number the system has no text for still yields a message that contains the number.
  EXPECT_EQ(systemError(987654, kHere).getMessage(), "Unknown error (987654)");
  EXPECT_TRUE(error.getProperties().empty());
  EXPECT_EQ(error.getLocation(), kHere);
}

TEST(ErrorFactories, DescriptionIsTheLastProperty) {
  const Error cause = unknownError("inner", kHere);
  const Error described = systemError(2, std::string("D"), kHere);
  ASSERT_FALSE(described.getProperties().empty());
  EXPECT_EQ(described.getProperties().back(),
            std::make_pair(std::string("description"), std::string("D")));
  EXPECT_EQ(errorDescription(described), "D");
  // Without a description the display text falls back to the message.
  EXPECT_EQ(errorDescription(systemError(2, kHere)), systemError(2, kHere).getMessage());

  const Error withCause = systemError(3, std::string("D2"), cause, kHere);
  EXPECT_EQ(withCause.getProperty("description"), "D2");
  EXPECT_EQ(withCause.getCause().getMessage(), "inner");
  EXPECT_EQ(systemError(3, cause, kHere).getCause().getMessage(), "inner");

  const std::error_code ec(EINVAL, std::generic_category());
  const Error fromStd = systemError(ec, std::string("D3"), kHere);
  // An error made from a standard code takes the name of that code's category, so it is "generic"
  // here and not "system".
  EXPECT_EQ(fromStd.getName(), "generic");
  EXPECT_EQ(fromStd.getCode(), EINVAL);
  EXPECT_EQ(fromStd.getMessage(), ec.message());
  EXPECT_EQ(fromStd.getProperties().back().second, "D3");
  EXPECT_EQ(systemError(ec, cause, kHere).getCause().getMessage(), "inner");
  EXPECT_EQ(systemError(ec, std::string("D4"), cause, kHere).getProperty("description"), "D4");
}

TEST(ErrorFactories, SystemErrorFromAnException) {
  const std::system_error e(std::error_code(ENOENT, std::generic_category()), "opening x");
  const Error error = systemError(e, kHere);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getName(), "generic");
  // The message is compared with what() because the library decides how the prefix and the code's
  // text are joined.
  EXPECT_EQ(error.getMessage(), e.what());
  const Error described = systemError(e, std::string("D"), unknownError("c", kHere), kHere);
  EXPECT_EQ(described.getProperty("description"), "D");
  EXPECT_TRUE(described.hasCause());
}

TEST(ErrorFactories, SystemCallErrorAndUnknownError) {
  const Error withMessage = systemCallError("C", 5, "M", kHere);
  EXPECT_EQ(withMessage.getName(), "system");
  EXPECT_EQ(withMessage.getCode(), 5);
  EXPECT_EQ(withMessage.getMessage(), "C: M");
  // Without a message of its own the call is joined to the system text for the code, here 2.
  EXPECT_EQ(systemCallError("open", 2, kHere).getMessage(),
            "open: The system cannot find the file specified.");
  const Error unknown = unknownError("what", systemError(2, kHere), kHere);
  EXPECT_EQ(unknown.getName(), "UnknownError");
  EXPECT_EQ(unknown.getCode(), 1);
  EXPECT_EQ(unknown.getMessage(), "what");
  // The wrapping error has code 1, and the cause keeps its own 2.
  EXPECT_EQ(unknown.getCause().getCode(), 2);
}

// Walks the fallbacks for user-facing text: description, then message, then the "category"
// property, then the name.
TEST(ErrorFactories, DisplayTexts) {
  struct Case {
    const char* name;
    Error error;
    const char* message;
    const char* description;
  };
  Error categoryOnly("n", 1, kHere);
  categoryOnly.addProperty("category", "cat");
  Error emptyDescription("n", 1, "msg", kHere);
  // A description that is present but empty counts as missing, so "msg" is shown.
  emptyDescription.addProperty("description", "");
  const Case cases[] = {
      {"message", Error("n", 1, "msg", kHere), "msg", "msg"},
      {"no message: the name", Error("n", 1, kHere), "n", "n"},
      {"no message: the category property", categoryOnly, "cat", "cat"},
      {"empty description falls back", emptyDescription, "msg", "msg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorMessage(c.error), c.message);
    EXPECT_EQ(errorDescription(c.error), c.description);
  }
}

// Comparing a code with an errc value asks the category to translate its number into a portable
// condition. The numbers are read as Windows ones: 17 matches cross_device_link, although errno 17
// on Linux means that the file exists.
TEST(SystemCategory, WindowsNumbersMatchPortableConditions) {
  namespace errc = bsys::errc;
  // Wrapping the expected name in a string compares characters and not pointers.
  EXPECT_EQ(systemCategory().name(), std::string("system"));
  EXPECT_TRUE(bsys::error_code(5, systemCategory()) == errc::permission_denied);
  EXPECT_TRUE(bsys::error_code(2, systemCategory()) == errc::no_such_file_or_directory);
  // 2 and 3 are different Windows numbers that map to the same portable condition.
  EXPECT_TRUE(bsys::error_code(3, systemCategory()) == errc::no_such_file_or_directory);
  EXPECT_TRUE(bsys::error_code(17, systemCategory()) == errc::cross_device_link);
  EXPECT_TRUE(bsys::error_code(80, systemCategory()) == errc::file_exists);
  // 13 is ERROR_INVALID_DATA, not EACCES.
  EXPECT_FALSE(bsys::error_code(13, systemCategory()) == errc::permission_denied);
}

}  // namespace
}  // namespace brenlo::core
