// Environment vectors: name matching, PATH lists, forwarding of process variables and expansion
// of $NAME and ${NAME} references.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/system/Environment.hpp"
#include "shared_core/test/LogCapture.hpp"

namespace brenlo::core::system {
namespace {

using test::LogCapture;
using ::testing::HasSubstr;

// Setting, lookup and removal must all ignore case, while the stored name takes the spelling of
// the last caller to set it.
TEST(EnvironmentVector, NamesMatchWithoutCase) {
  Options environment{{"Path", "a"}};
  setEnvVar(&environment, "PATH", "b");
  EXPECT_EQ(environment, (Options{{"PATH", "b"}}));
  EXPECT_EQ(getEnvVar(environment, "path"), "b");
  EXPECT_EQ(getEnvVar(environment, "PAT"), "");

  setEnvVar(&environment, "Other", "o");
  // Appended directly because setEnvVar would update the existing "PATH" entry, and the duplicate
  // is needed to show which match wins.
  environment.emplace_back("paTH", "second");
  EXPECT_EQ(getEnvVar(environment, "Path"), "b");  // the first match wins
  unsetEnvVar(&environment, "path");
  // Both "PATH" and "paTH" are gone: removal takes every match, unlike lookup and setting, which
  // stop at the first.
  EXPECT_EQ(environment, (Options{{"Other", "o"}}));
}

TEST(EnvironmentVector, PathWithEntry) {
  struct Case {
    const char* name;
    std::string path;
    std::string entry;
    bool prepend;
    std::string result;
  };
  // Prepending looks only at the first element, so "b" is put in front of "a;b" and then occurs
  // twice. Appending looks at the whole list and leaves "a;b" alone. Empty entries skip both
  // checks.
  const Case cases[] = {
      {"prepend an entry that is not first", "a;b", "b", true, "b;a;b"},
      {"append an entry already present", "a;b", "b", false, "a;b"},
      {"prepend the first entry", "a;b", "a", true, "a;b"},
      {"append a new entry", "a;b", "c", false, "a;b;c"},
      {"comparison keeps case", "a;b", "B", false, "a;b;B"},
      {"empty list gives the entry", "", "x", true, "x"},
      {"empty list, empty entry", "", "", false, ""},
      {"empty entry is an empty element", "a", "", true, ";a"},
      {"empty entry appended", "a", "", false, "a;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pathWithEntry(c.path, c.entry, c.prepend), c.result);
  }

  std::string path = "a";
  addToPathString(&path, "b", true);
  EXPECT_EQ(path, "b;a");
  Options environment{{"Path", "a;b"}};
  addToEnvironmentPath(&environment, "c");
  // The entry was found as "Path" and comes back as "PATH", because the helper sets it under that
  // fixed name.
  EXPECT_EQ(environment, (Options{{"PATH", "a;b;c"}}));

  EXPECT_TRUE(isValidEnvVarName("X1"));
  EXPECT_FALSE(isValidEnvVarName(""));
  EXPECT_FALSE(isValidEnvVarName("A=B"));
}

TEST(EnvironmentVector, ANulMakesANameInvalid) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The names are joined from pieces since a std::string built from a plain literal would end at
  // the first NUL. They put it in the middle, at the end and alone.
  const Case cases[] = {
      {std::string("VICTIM") + '\0' + "x", false},
      {std::string("VICTIM") + '\0', false},
      {std::string(1, '\0'), false},
  };
  // The size is printed on failure because the name itself contains a NUL.
  for (const Case& c : cases) EXPECT_EQ(isValidEnvVarName(c.name), c.valid) << c.name.size();
}

// Forwarding reads the real process environment, so the fixture gives one variable a value and
// makes sure the other is absent before each test. TearDown removes the first so that it does not
// leak into later tests.
class ForwardEnvVars : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BL_FORWARD_SET", "new", 1);
    ::unsetenv("BL_FORWARD_UNSET");
  }
  void TearDown() override { ::unsetenv("BL_FORWARD_SET"); }
};

TEST_F(ForwardEnvVars, OverridingADifferentValueWarns) {
  Options environment{{"BL_FORWARD_SET", "old"}};
  // The capture has to exist before the call whose warning it is to record.
  LogCapture log;
  forwardEnvVars({"BL_FORWARD_SET"}, &environment);
  EXPECT_EQ(environment, (Options{{"BL_FORWARD_SET", "new"}}));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::WARNING);
  EXPECT_THAT(records[0].text, HasSubstr("Overriding BL_FORWARD_SET: 'old' => 'new'"));
}

TEST_F(ForwardEnvVars, QuietCases) {
  // One entry has no process value to replace it; the other already holds the process value under
  // a lower-case name. Listing BL_FORWARD_SET twice shows that a repeated name neither warns nor
  // adds a second entry.
  Options environment{{"BL_FORWARD_UNSET", "kept"}, {"bl_forward_set", "new"}};
  LogCapture log;
  forwardEnvVars({"BL_FORWARD_UNSET", "BL_FORWARD_SET", "BL_FORWARD_SET"}, &environment);
  // An empty process value leaves the vector alone; an equal value is rewritten in the
  // caller's spelling of the name.
  EXPECT_EQ(environment, (Options{{"BL_FORWARD_UNSET", "kept"}, {"BL_FORWARD_SET", "new"}}));

  Options fresh;
  forwardEnvVars({"BL_FORWARD_SET"}, &fresh);
  EXPECT_EQ(fresh, (Options{{"BL_FORWARD_SET", "new"}}));
  // The capture spans both calls, so this also proves that adding a variable to an empty vector is
  // silent.
  EXPECT_TRUE(log.records().empty());
}

TEST(ExpandEnvVars, References) {
  const Options home{{"HOME", "/h"}};
  struct Case {
    std::string text;
    std::string result;
  };
  // "$HOMEX" stays because no word ends after HOME, whereas the braces in "${HOME}x" mark the end
  // of the name themselves. "$home" stays because expansion, unlike vector lookup, respects case.
  const Case cases[] = {
      {"$HOME/x", "/h/x"},      {"${HOME}x", "/hx"},  {"$HOMEX", "$HOMEX"},
      {"$home", "$home"},       {"$HOME", "/h"},      {"a $HOME b $HOME", "a /h b /h"},
      {"${HOMEX}", "${HOMEX}"}, {"$OTHER", "$OTHER"}, {"HOME", "HOME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expandEnvVars(home, c.text), c.result);
  }
}

TEST(ExpandEnvVars, ValuesAreInsertedLiterally) {
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"group reference and backslashes", "C:\\Users\\bob $1"},
      {"whole match and case change", "$& \\U$0 \\l"},
      {"conditional and dollar sign", "?1x:y $$ ${1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Options variables{{"V", c.value}};
    // The value is expected twice because $V and ${V} go through separate replacements, and each
    // must insert it literally.
    EXPECT_EQ(expandEnvVars(variables, "[$V] [${V}]"), "[" + c.value + "] [" + c.value + "]");
  }
}

TEST(ExpandEnvVars, OrderAndNamesWithPunctuation) {
  // Names are matched as plain text, and each variable is expanded over the result so far.
  const Options variables{
      {"ProgramFiles(x86)", "/pf"}, {"A.B", "/ab"}, {"FIRST", "$SECOND"}, {"SECOND", "2"}};
  // "${AxB}" must survive: an unescaped dot in the name "A.B" would match the "x" and replace it.
  EXPECT_EQ(expandEnvVars(variables, "${ProgramFiles(x86)}/${A.B}/${AxB}"), "/pf//ab/${AxB}");
  EXPECT_EQ(expandEnvVars(variables, "$FIRST"), "2");
}

}  // namespace
}  // namespace brenlo::core::system
