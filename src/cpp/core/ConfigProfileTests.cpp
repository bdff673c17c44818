/*
 * Exercises the profile from section recognition through parsing, typed reads and validators to
 * files on disk. The tests build on one helper that declares three levels and a parameter of each
 * supported type, then parse small texts and compare what a chain reads. An Error converts to true
 * when it holds a failure, so ASSERT_FALSE around a call means that the call succeeded. Several
 * tests parse good text before bad text, because a refused parse must leave the earlier values
 * readable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/ConfigProfile.hpp"
#include "shared_core/FilePath.hpp"
#include "shared_core/test/FilePathTree.hpp"

namespace brenlo::core {
namespace {

using Chain = ConfigProfile::LevelChain;
using Names = std::vector<std::string>;

// Levels as the logging options declare them: "*" for every program, "@" + a program id, and
// any other name for a logger.
ConfigProfile loggingLikeProfile() {
  ConfigProfile profile;
  // The empty prefix of level 2 accepts whatever the first two levels do not, so no section name
  // is refused with this profile.
  profile.declareLevels({{0, "*"}, {1, "@"}, {2, ""}});
  // The defaults fix the types: p is an int, flag a bool, ratio a double, and s and name are
  // strings.
  profile.declareParams("p", 5, "s", std::string("default"), "flag", false, "ratio", 1.5, "name",
                        "literal");
  return profile;
}

std::string description(const Error& error) { return error.getProperty("description"); }

// The text mixes the levels on purpose: each list must hold its own sections in text order with
// the prefix cut off. "[*x]" is therefore level 0 with the name "x", and "[@]" is level 1 with an
// empty name.
TEST(ConfigProfile, SectionLevelsAndNames) {
  ConfigProfile profile = loggingLikeProfile();
  ASSERT_FALSE(profile.parseString(
      "[svc]\np=1\n[*]\np=1\n[@]\np=1\n[*x]\np=1\n[@svc]\np=1\n[]\np=1\n[@other]\np=1\n"));
  EXPECT_EQ(profile.sectionNamesAtLevel(0), (Names{"", "x"}));
  EXPECT_EQ(profile.sectionNamesAtLevel(1), (Names{"", "svc", "other"}));
  EXPECT_EQ(profile.sectionNamesAtLevel(2), (Names{"svc", ""}));
  // An undeclared level gives an empty list, not an error.
  EXPECT_TRUE(profile.sectionNamesAtLevel(3).empty());

  // The ini reader drops a section without keys.
  ASSERT_FALSE(profile.parseString("[*]\n[@svc]\n; only a comment\n"));
  EXPECT_TRUE(profile.sectionNamesAtLevel(0).empty());
  EXPECT_TRUE(profile.sectionNamesAtLevel(1).empty());

  // A key before the first header is an empty section of that name.
  ASSERT_FALSE(profile.parseString("p=9\n[@svc]\n"));
  EXPECT_EQ(profile.sectionNamesAtLevel(2), (Names{"p"}));
  int p = 0;
  // The chain names the section "p" that the stray key produced. That section holds no keys, so
  // the read falls back to the default 5 and not to 9.
  ASSERT_FALSE(profile.getParam("p", &p, Chain{{2, "p"}}));
  EXPECT_EQ(p, 5) << "the top-level value is dropped";
}

TEST(ConfigProfile, EmptyAndCommentOnlyTextsGiveDefaults) {
  for (const char* text : {"", "; comment\n# another\n\n   \n"}) {
    SCOPED_TRACE(text);
    ConfigProfile profile = loggingLikeProfile();
    ASSERT_FALSE(profile.parseString(text));
    EXPECT_TRUE(profile.sectionNamesAtLevel(0).empty());
    std::string s;
    ASSERT_FALSE(profile.getParam("s", &s, Chain{{0, ""}}));
    EXPECT_EQ(s, "default");
    std::string name;
    // An empty chain selects no section, which leaves the declared default.
    ASSERT_FALSE(profile.getParam("name", &name, Chain{}));
    EXPECT_EQ(name, "literal") << "a string literal default is a std::string parameter";
  }
}

// Each case first parses p=7 and then a faulty text, checking both the reported error and that the
// first parse survived it.
TEST(ConfigProfile, ParseFailures) {
  struct Case {
    const char* name;
    std::string text;
    const char* description;
  };
  // The wording after "Could not parse config profile: " comes from the Boost ini reader, so these
  // rows depend on its messages. The last row puts its fault behind two good sections, to show
  // that sections already accepted are discarded as well.
  const Case cases[] = {
      {"duplicate key", "[*]\np=1\np=2\n", "Could not parse config profile: duplicate key name"},
      {"unmatched bracket", "[*\n", "Could not parse config profile: unmatched '['"},
      {"no equals sign", "[*]\np\n",
       "Could not parse config profile: '=' character not found in line"},
      {"no key", "[*]\n=1\n", "Could not parse config profile: key expected"},
      {"undeclared parameter", "[*]\nq=1\n", "Unknown param q specified"},
      {"undeclared parameter with a sub-key", "[*]\nq/x=1\n", "Unknown param q specified"},
      {"key starting with a slash", "[*]\n/x=1\n", "Invalid key /x specified"},
      {"key ending with a slash", "[*]\np/=1\n", "Invalid key p/ specified"},
      {"undeclared key in the last section", "[*]\np=1\n[@a]\np=2\n[b]\nfoo=1\n",
       "Unknown param foo specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigProfile profile = loggingLikeProfile();
    ASSERT_FALSE(profile.parseString("[*]\np=7\n"));
    const Error error = profile.parseString(c.text);
    EXPECT_EQ(error.getCode(), 134);
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(description(error), c.description);
    // The earlier parse stays in force.
    int p = 0;
    // The chain includes "@a" because the last case sets p=2 there. Had that section been kept,
    // the read would give 2 instead of 7.
    ASSERT_FALSE(profile.getParam("p", &p, Chain{{0, ""}, {1, "a"}}));
    EXPECT_EQ(p, 7);
    EXPECT_EQ(profile.sectionNamesAtLevel(1), Names{});
  }

  // With no empty prefix declared, "svc" begins with neither "*" nor "@" and has no level to go
  // to.
  ConfigProfile noCatchAll;
  noCatchAll.declareLevels({{0, "*"}, {1, "@"}});
  noCatchAll.declareParams("p", 1);
  EXPECT_EQ(description(noCatchAll.parseString("[*]\np=1\n[svc]\np=1\n")),
            "Invalid config section svc");
}

// After sorting, the sections stand as [*] 10, [@svc] 20, [@other] 99, [b] 40, [a] 30, and every
// expected value follows from that order.
TEST(ConfigProfile, ReadsFollowTheChain) {
  ConfigProfile profile = loggingLikeProfile();
  ASSERT_FALSE(
      profile.parseString("[b]\np=40\n"       // level 2, earlier in the file
                          "[@svc]\np=20\n"    // level 1
                          "[a]\np=30\n"       // level 2, later in the file
                          "[*]\np=10\ns=x\n"  // level 0, last in the file but lowest
                          "[@other]\np=99\n"));
  struct Case {
    const char* name;
    Chain chain;
    int expected;
  };
  // For the chain of "a" and "b" the texts are 40 and then 30, so 30 wins although "b" is named
  // last in the chain.
  const Case cases[] = {
      {"no chain: the default", {}, 5},
      {"level 0 only", {{0, ""}}, 10},
      {"level 1 overrides level 0", {{0, ""}, {1, "svc"}}, 20},
      {"the chain's order does not matter", {{1, "svc"}, {0, ""}}, 20},
      {"level 2 overrides level 1", {{0, ""}, {1, "svc"}, {2, "a"}}, 30},
      {"two level-2 sections: the later in the file wins", {{2, "a"}, {2, "b"}}, 30},
      {"a section that is not in the chain is not read", {{0, ""}, {1, "nobody"}}, 10},
      {"a name at the wrong level does not match", {{2, "svc"}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at -1, which no case expects, so a read that succeeds without writing its output is
    // noticed.
    int p = -1;
    ASSERT_FALSE(profile.getParam("p", &p, c.chain));
    EXPECT_EQ(p, c.expected);
  }
  std::string s;
  ASSERT_FALSE(profile.getParam("s", &s, Chain{{0, ""}, {1, "svc"}}));
  EXPECT_EQ(s, "x") << "a section that does not set a parameter leaves it alone";

  // A second parse replaces every section of the first.
  ASSERT_FALSE(profile.parseString("[@svc]\ns=y\n"));
  int p = -1;
  // The chain names the sections that held 10, 20 and 30. Only "@svc" exists now and it sets s
  // alone, so p is back at its default.
  ASSERT_FALSE(profile.getParam("p", &p, Chain{{0, ""}, {1, "svc"}, {2, "a"}}));
  EXPECT_EQ(p, 5);
  EXPECT_TRUE(profile.sectionNamesAtLevel(2).empty());
}

TEST(ConfigProfile, ReadFailures) {
  ConfigProfile profile = loggingLikeProfile();
  // 2147483648 is one more than the largest 32-bit int. The parse still succeeds, because without
  // a validator a text is first converted when it is read.
  ASSERT_FALSE(profile.parseString("[*]\np=2147483648\n[x]\np=3\n"));
  int p = 42;
  // An undeclared name is refused before anything is assigned, so p keeps its 42.
  const Error missing = profile.getParam("missing", &p, Chain{});
  EXPECT_EQ(missing.getCode(), 22);
  EXPECT_EQ(description(missing), "Parameter not found");
  EXPECT_EQ(p, 42) << "the output is untouched";

  // A bad level-0 value fails the read even though a later section holds a good one.
  const Error invalid = profile.getParam("p", &p, Chain{{0, ""}, {2, "x"}});
  EXPECT_EQ(invalid.getCode(), 22);
  EXPECT_EQ(description(invalid), "Invalid value '2147483648' for param p");
  EXPECT_EQ(p, 5) << "the default was assigned before the bad value";
}

// Each row writes one text for one parameter and reads it back in the declared type. Acceptance
// covers the whole text: "7.0" is no int and "1e" is no double, while a leading plus sign and
// leading zeros are allowed.
TEST(ConfigProfile, Conversions) {
  struct Case {
    const char* name;
    const char* param;
    const char* text;
    bool ok;
    double expected;  // bool and int compare as numbers; nan checked with isnan
  };
  const double inf = HUGE_VAL;
  // The bool rows follow number syntax: "0001" and "-0" pass because they amount to 1 and 0,
  // whereas "2", "-1" and the words true and false are refused. The row "1,5" shows that a decimal
  // comma is not understood.
  const Case cases[] = {
      {"bool 1", "flag", "1", true, 1},
      {"bool 0", "flag", "0", true, 0},
      {"bool 0001", "flag", "0001", true, 1},
      {"bool +1", "flag", "+1", true, 1},
      {"bool 0000", "flag", "0000", true, 0},
      {"bool -0", "flag", "-0", true, 0},
      {"bool -1", "flag", "-1", false, 0},
      {"bool true", "flag", "true", false, 0},
      {"bool false", "flag", "false", false, 0},
      {"bool 2", "flag", "2", false, 0},
      {"bool quoted", "flag", "\"1\"", false, 0},
      {"int -2147483648", "p", "-2147483648", true, -2147483648.0},
      {"int +7", "p", "+7", true, 7},
      {"int 2147483648", "p", "2147483648", false, 0},
      {"int 7.0", "p", "7.0", false, 0},
      {"int 0x10", "p", "0x10", false, 0},
      {"double 1.5e3", "ratio", "1.5e3", true, 1500},
      {"double +.5", "ratio", "+.5", true, 0.5},
      {"double -INF", "ratio", "-INF", true, -inf},
      {"double infinity", "ratio", "infinity", true, inf},
      {"double nan(x)", "ratio", "nan(x)", true, NAN},
      {"double 1e", "ratio", "1e", false, 0},
      {"double 1e+", "ratio", "1e+", false, 0},
      {"double 1,5", "ratio", "1,5", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigProfile profile = loggingLikeProfile();
    ASSERT_FALSE(profile.parseString(std::string("[*]\n") + c.param + " = " + c.text + "\n"));
    const Chain chain{{0, ""}};
    Error error;
    // A double holds every 32-bit int exactly, so one variable can carry the results of all three
    // types without rounding.
    double value = 0;
    // The output variable must have the parameter's declared type, since getParam throws on any
    // other. Hence one branch for each type.
    if (std::string(c.param) == "flag") {
      bool flag = false;
      error = profile.getParam("flag", &flag, chain);
      value = flag ? 1 : 0;
    } else if (std::string(c.param) == "p") {
      int p = 0;
      error = profile.getParam("p", &p, chain);
      value = p;
    } else {
      error = profile.getParam("ratio", &value, chain);
    }
    if (!c.ok) {
      EXPECT_EQ(error.getCode(), 22);
      // The message quotes the text as it was stored, so the quoted bool shows up with its own
      // double quotes inside the single ones.
      EXPECT_EQ(description(error),
                std::string("Invalid value '") + c.text + "' for param " + c.param);
      continue;
    }
    ASSERT_FALSE(error) << error;
    // NaN compares unequal to itself, so an equality check would fail even for the right result.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(value));
    } else {
      EXPECT_EQ(value, c.expected);
    }
  }
}

// Blanks around the key and around the value disappear, but the one inside the quotes stays, and
// the quotes count as part of the value.
TEST(ConfigProfile, ValuesAreTrimmedButKeepTheirQuotes) {
  ConfigProfile profile = loggingLikeProfile();
  ASSERT_FALSE(profile.parseString("[*]\n  s  =   \"a b\"  \n"));
  std::string s;
  ASSERT_FALSE(profile.getParam("s", &s, Chain{{0, ""}}));
  EXPECT_EQ(s, "\"a b\"");
}

TEST(ConfigProfile, SubKeysDoNotChangeTheirParameter) {
  ConfigProfile profile = loggingLikeProfile();
  int validated = 0;
  // The counter is captured by reference, so it shows how often the parse called the validator.
  profile.declareValidator("p", [&validated](const std::string&, std::string*) {
    ++validated;
    return true;
  });
  // Both keys belong to p, the second with the sub-key "x/y". They pass p's validator but are
  // stored apart from its plain values, so the later read still finds the default 5.
  ASSERT_FALSE(profile.parseString("[*]\np/x=100\np/x/y=200\n"));
  EXPECT_EQ(validated, 2) << "sub-values are validated as their parameter";
  int p = 0;
  ASSERT_FALSE(profile.getParam("p", &p, Chain{{0, ""}}));
  EXPECT_EQ(p, 5);
}

// Covers the validator called directly and through a parse; both give the same error text.
TEST(ConfigProfile, Validators) {
  ConfigProfile profile = loggingLikeProfile();
  // The limit is inclusive: "abc" passes with three characters and "abcd" is refused.
  profile.declareValidator("s", [](const std::string& value, std::string* message) {
    if (value.size() <= 3) return true;
    *message = "longer than 3";
    return false;
  });
  EXPECT_FALSE(profile.validateParam("p", "anything")) << "no validator";
  EXPECT_FALSE(profile.validateParam("s", "abc"));
  const Error refused = profile.validateParam("s", "abcd");
  EXPECT_EQ(refused.getCode(), 134);
  EXPECT_EQ(description(refused), "Param s is not valid: longer than 3");

  // The accepted "ok" has to be parsed first, so that the final read can show that the refused
  // text did not replace it.
  ASSERT_FALSE(profile.parseString("[*]\ns=ok\n"));
  const Error parse = profile.parseString("[*]\ns=toolong\n");
  EXPECT_EQ(description(parse), "Param s is not valid: longer than 3");
  std::string s;
  ASSERT_FALSE(profile.getParam("s", &s, Chain{{0, ""}}));
  EXPECT_EQ(s, "ok");
}

class ConfigProfileFile : public test::FilePathTree {};

// One profile goes through all four files in turn. The good file comes first, because the closing
// read expects its value after three failures.
TEST_F(ConfigProfileFile, ParseFromFile) {
  ConfigProfile profile = loggingLikeProfile();
  // The reader is handed the CR LF endings unconverted, and the carriage return is trimmed off the
  // value like other trailing white space.
  write("good.conf", "[*]\r\np = 3\r\n");
  ASSERT_FALSE(profile.parseFromFile(FilePath(at("good.conf"))));
  int p = 0;
  ASSERT_FALSE(profile.getParam("p", &p, Chain{{0, ""}}));
  EXPECT_EQ(p, 3) << "CR LF files parse";

  write("bad.conf", "[*]\nq=1\n");
  const Error unknown = profile.parseFromFile(FilePath(at("bad.conf")));
  EXPECT_EQ(unknown.getCode(), 134);
  EXPECT_EQ(description(unknown), "Unknown param q specified in file " + at("bad.conf"));

  write("dup.conf", "[*]\np=1\np=2\n");
  // The suffix with the path is added to the ini reader's own failures just as to the profile's
  // checks.
  EXPECT_EQ(description(profile.parseFromFile(FilePath(at("dup.conf")))),
            "Could not parse config profile: duplicate key name in file " + at("dup.conf"));

  // A file that cannot be read fails before any parsing, so no path is appended and the error can
  // still be recognised as file not found.
  const Error missing = profile.parseFromFile(FilePath(at("missing.conf")));
  EXPECT_TRUE(isFileNotFoundError(missing));
  EXPECT_EQ(description(missing), "") << "a read failure is unchanged";

  ASSERT_FALSE(profile.getParam("p", &p, Chain{{0, ""}}));
  EXPECT_EQ(p, 3) << "failed parses keep the good file's values";
}

}  // namespace
}  // namespace brenlo::core
