/*
 * Checks how PathVisibility records, filters, answers queries and converts to and from JSON, using
 * small maps built by hand. Where many inputs share one rule, a table of cases runs through a
 * single loop, and SCOPED_TRACE adds the case name to a failure. Ignore rules are played by plain
 * lambdas passed as WhitelistTest, so no ignore files are needed. The JSON tests compare exact
 * error texts, so rewording a message in the reader means changing them too.
 */
#include "discovery/visibility.h"

#include <gtest/gtest.h>

namespace zorvid_core {
namespace {

TEST(PathVisibilityRecord, InsertReplaceRemove) {
  PathVisibility v;
  EXPECT_FALSE(v.record("", true)) << "an empty path changes nothing";
  EXPECT_TRUE(v.empty());

  EXPECT_TRUE(v.record("a/.git", true));
  EXPECT_FALSE(v.record("a/.git", true)) << "same flag again is no change";
  EXPECT_TRUE(v.record("a/.git", false)) << "a new flag is a change";
  EXPECT_EQ(v.hidden().at("a/.git"), false);

  EXPECT_FALSE(v.record("a/b", false)) << "no entry to remove";
  // record() inserts dot-names alone, so an entry under a plain name has to come from the
  // constructor.
  v = PathVisibility(PathVisibility::Map{{"a/b", false}});
  EXPECT_TRUE(v.record("a/b", false)) << "a plain name removes its own entry";
  EXPECT_TRUE(v.empty());
}

TEST(PathVisibilityRecord, FileNameRules) {
  struct Case {
    const char* name;
    const char* path;
    bool recorded;
  };
  const Case cases[] = {
      {"dot file", ".env", true},
      {"nested dot dir with trailing slash", "src/.cache/", true},
      {"dot directory then plain file", ".cache/list.txt", false},
      {"path ending in ..", "a/..", false},
      {"path ending in a . component names its parent", "a/.b/.", true},
      {"dot alone has no name", ".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case keeps an earlier entry from changing the returned value.
    PathVisibility v;
    EXPECT_EQ(v.record(c.path, false), c.recorded);
    // Looks up the spelling that was passed in: "src/.cache/" is stored with its slash and
    // "a/.b/." with its dot, although both are judged by the names ".cache" and ".b".
    EXPECT_EQ(v.hidden().count(c.path), c.recorded ? 1u : 0u);
  }
}

TEST(PathVisibilityRecord, OnlyOwnEntryIsTouched) {
  // Three nested entries, of which the middle one is whitelisted below. Its parent and its child
  // must both survive.
  PathVisibility v(PathVisibility::Map{{".a", true}, {".a/.b", false}, {".a/.b/.c", false}});
  EXPECT_FALSE(v.record(".a/.b", false)) << "already recorded";
  WhitelistTest all = [](std::string_view, bool) { return true; };
  EXPECT_TRUE(v.record(".a/.b", false, &all));
  EXPECT_EQ(v.hidden(), (PathVisibility::Map{{".a", true}, {".a/.b/.c", false}}));
}

TEST(PathVisibilityRecord, WhitelistedDotNameIsRemovedIgnoredOneKept) {
  // Stands in for rules "*.env" (ignored) and "!.keep" (whitelisted).
  WhitelistTest rules = [](std::string_view path, bool) { return path.ends_with(".keep"); };
  PathVisibility v(PathVisibility::Map{{"x/.keep", false}});
  EXPECT_TRUE(v.record("x/.keep", false, &rules)) << "earlier entry is removed";
  EXPECT_FALSE(v.record("x/.keep", false, &rules)) << "and never inserted";
  // The rules say nothing in favour of ".env", and ignored or unmatched makes no difference to
  // record(): just a whitelisted dot-name is left out.
  EXPECT_TRUE(v.record("x/.env", false, &rules)) << "an ignored dot-name is recorded";
  EXPECT_EQ(v.hidden(), (PathVisibility::Map{{"x/.env", false}}));
}

TEST(PathVisibility, ApplyIgnoreRulesUsesStoredFlag) {
  PathVisibility v(PathVisibility::Map{{".a", true}, {".b", false}, {"d/.c", true}});
  // The lambda looks at the flag alone, so what remains depends on the stored flags: the
  // directories ".a" and "d/.c" go and the file ".b" stays.
  v.apply_ignore_rules([](std::string_view, bool is_dir) { return is_dir; });
  EXPECT_EQ(v.hidden(), (PathVisibility::Map{{".b", false}}));
}

TEST(PathVisibility, IsVisible) {
  // The same entries serve all the cases. ".cache" hides its content from the empty scope but not
  // from the scope ".cache/", because the components of the scope itself are not looked up.
  PathVisibility v(PathVisibility::Map{{"src/.cache", true}, {".cache", true}, {"src/.b", false}});
  struct Case {
    const char* name;
    const char* path;
    const char* scope;
    bool hidden_included;
    bool visible;
  };
  const Case cases[] = {
      {"below a recorded dir", "src/.cache/x.rs", "", false, false},
      {"hidden included", "src/.cache/x.rs", "", true, true},
      {"outside scope even with hidden", "x/y", "z/", true, false},
      {"scope names the hidden dir", ".cache/list.txt", ".cache/", false, true},
      {"hidden dir under empty scope", ".cache/list.txt", "", false, false},
      {"scope without slash is a byte prefix", "srcx/a", "src", false, true},
      {"scope without slash consults src itself", "src/.b", "src", false, false},
      {"recorded file hides itself", "src/.b", "", false, false},
      {"plain path", "src/main.rs", "", false, true},
      {"path shorter than scope", "sr", "src/", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v.is_visible(c.path, c.scope, c.hidden_included), c.visible);
  }
}

TEST(PathVisibilityJson, WriteForms) {
  EXPECT_EQ(PathVisibility().to_compact_json(), R"({"hidden":{}})");
  // Given out of order on purpose. Keys are compared as unsigned bytes, so the one starting with
  // 0xC3 comes after the ASCII keys.
  PathVisibility v(PathVisibility::Map{{"b/.x", false}, {".a", true}, {"\xC3\xA9/.z", false}});
  EXPECT_EQ(v.to_compact_json(), "{\"hidden\":{\".a\":true,\"b/.x\":false,\"\xC3\xA9/.z\":false}}");
  // The indentation is chosen by the caller of dump(), and the non-ASCII key is written as it is,
  // not as an escape.
  EXPECT_EQ(v.to_json().dump(2), R"({
  "hidden": {
    ".a": true,
    "b/.x": false,
    "é/.z": false
  }
})");
}

TEST(PathVisibilityJson, Read) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: reads as `expect`
    PathVisibility::Map expect;
  };
  // The first case nests a "hidden" of the wrong type inside an unknown member, which must be
  // skipped without being read. The length cases show that the count includes the first element.
  const Case cases[] = {
      {"empty map and an unknown member", R"({"other":[1,{"hidden":2}],"hidden":{}})", nullptr, {}},
      {"entries",
       R"({"hidden":{".a":true,"b/.c":false}})",
       nullptr,
       {{".a", true}, {"b/.c", false}}},
      {"positional form", R"([{".a":false}])", nullptr, {{".a", false}}},
      {"missing hidden", "{}", "missing field `hidden`", {}},
      {"duplicate hidden", R"({"hidden":{},"x":1,"hidden":{}})", "duplicate field `hidden`", {}},
      {"empty array", "[]", "invalid length 0, expected struct PathVisibility with 1 element", {}},
      {"two elements",
       "[{},{}]",
       "invalid length 2, expected struct PathVisibility with 1 element",
       {}},
      {"string", R"("x")", "invalid type: string \"x\", expected struct PathVisibility", {}},
      {"number", "5", "invalid type: integer `5`, expected struct PathVisibility", {}},
      {"null", "null", "invalid type: null, expected struct PathVisibility", {}},
      {"flag not boolean",
       R"({"hidden":{".a":1}})",
       "invalid type: integer `1`, expected a boolean",
       {}},
      {"map not an object", R"({"hidden":[]})", "invalid type: sequence, expected a map", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PathVisibility::parse_json(c.text);
    if (c.error == nullptr) {
      // ASSERT leaves the whole test on failure, so later cases do not run; here it prevents
      // reading the value of a failed result.
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->hidden(), c.expect);
      continue;
    }
    ASSERT_FALSE(r);
    // display() puts "JSON error: " in front of the text that the reader produced.
    EXPECT_EQ(r.error().display(), std::string("JSON error: ") + c.error);
  }
}

TEST(PathVisibilityJson, SyntaxErrorAndRoundTrip) {
  // The text stops after the colon, so the reader has refused nothing and the message must come
  // from the parser.
  auto bad = PathVisibility::parse_json(R"({"hidden":)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Json);
  // The words with a space can come from the message itself; the exception tag spells them with an
  // underscore.
  EXPECT_NE(bad.error().payload().find("parse error"), std::string::npos) << bad.error().payload();

  PathVisibility v(PathVisibility::Map{{"a/.b", true}, {".c", false}});
  auto back = PathVisibility::parse_json(v.to_compact_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  // Goes through an indented text and a parsed tree, so it covers from_json() and shows that
  // layout does not matter.
  auto dom = PathVisibility::from_json(nlohmann::json::parse(v.to_json().dump(2)));
  ASSERT_TRUE(dom);
  EXPECT_EQ(*dom, v);
}

// An enclosing reader hands one member's events to a SaxReader and keeps its own duplicates.
TEST(PathVisibilityJson, SaxReaderEmbedded) {
  PathVisibility::SaxReader reader;
  // key() takes a non-const reference, so the names must be variables, not literals.
  std::string k1 = "hidden", k2 = ".a";
  ASSERT_TRUE(reader.start_object(1));
  ASSERT_TRUE(reader.key(k1));
  ASSERT_TRUE(reader.start_object(1));
  ASSERT_TRUE(reader.key(k2));
  ASSERT_TRUE(reader.boolean(true));
  ASSERT_TRUE(reader.end_object());
  // The first end_object() closes the map. The enclosing object could still bring more members, so
  // the value is not complete until the second one.
  EXPECT_FALSE(reader.done());
  ASSERT_TRUE(reader.end_object());
  EXPECT_TRUE(reader.done());
  auto v = reader.take();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->hidden(), (PathVisibility::Map{{".a", true}}));
}

}  // namespace
}  // namespace zorvid_core
