#include "serve_protocol/search_params.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "search/server_client.h"
#include "searcher/prepared_search.h"
#include "searcher/search_settings.h"

namespace zorvid::serve {
namespace {

using nlohmann::json;

std::string failure_of(const json& params) {
  auto parsed = parse_search_params(params);
  if (auto* message = std::get_if<std::string>(&parsed)) return *message;
  return "(accepted)";
}

const SearchParams& accepted(const std::variant<SearchParams, std::string>& parsed) {
  if (const auto* message = std::get_if<std::string>(&parsed)) {
    ADD_FAILURE() << "refused: " << *message;
    static const SearchParams kNone = std::get<SearchParams>(parse_search_params(json::object()));
    return kNone;
  }
  return std::get<SearchParams>(parsed);
}

// Each fault on its own, with the text the reply carries.
TEST(SearchParamsParse, EachFaultHasItsMessage) {
  struct Case {
    const char* name;
    json params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"glob", {{"glob", {"[a"}}}, "invalid glob `[a`: unclosed character class"},
      {"iglob", {{"iglob", {"ok", "[b"}}}, "invalid glob `[b`: unclosed character class"},
      {"type", {{"types", {"no-such-type"}}}, "unrecognized file type: no-such-type"},
      {"negated type", {{"types_not", {"no-such-type"}}}, "unrecognized file type: no-such-type"},
      {"engine in upper case", {{"engine", "PCRE2"}}, "unrecognized regex engine"},
      {"engine word unknown", {{"engine", ""}}, "unrecognized regex engine"},
      {"encoding", {{"encoding", "klingon"}}, "unsupported encoding: klingon"},
      {"pattern",
       {{"pattern", "a("}, {"engine", "default"}},
       "regex error: missing ) to close the group at offset 1"},
      {"extra pattern",
       {{"pattern", "a"}, {"extra_patterns", {"b("}}, {"engine", "default"}},
       "regex error: missing ) to close the group at offset 1"},
      {"absolute scope", {{"scope", "/etc"}}, "scope must be an index-relative directory"},
      {"scope with ..", {{"scope", "src/../x"}}, "scope must be an index-relative directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(c.params), c.message) << c.name;
  }
}

// With two faults at once the earlier check speaks: globs, types, engine, encoding, patterns,
// scope.
TEST(SearchParamsParse, TheEarlierOfTwoFaultsIsReported) {
  const json bad_glob = {"glob", {"[a"}};
  const json bad_type = {"types", {"no-such-type"}};
  const json bad_engine = {"engine", "x"};
  const json bad_encoding = {"encoding", "klingon"};
  const json bad_pattern = {"pattern", "a("};
  const json bad_scope = {"scope", "/etc"};
  const std::string glob_text = "invalid glob `[a`: unclosed character class";
  const std::string type_text = "unrecognized file type: no-such-type";
  const std::string engine_text = "unrecognized regex engine";
  const std::string encoding_text = "unsupported encoding: klingon";
  struct Case {
    json first;
    json second;
    std::string message;
  };
  const std::vector<Case> cases = {
      {bad_glob, bad_type, glob_text},
      {bad_glob, bad_scope, glob_text},
      {bad_type, bad_engine, type_text},
      {bad_type, bad_pattern, type_text},
      {bad_engine, bad_encoding, engine_text},
      {bad_engine, bad_scope, engine_text},
      {bad_encoding, bad_pattern, encoding_text},
      {bad_encoding, bad_scope, encoding_text},
      {bad_pattern, bad_scope, "(pattern)"},
  };
  for (const Case& c : cases) {
    json params = json::object();
    params[c.first[0].get<std::string>()] = c.first[1];
    params[c.second[0].get<std::string>()] = c.second[1];
    std::string expected = c.message;
    if (expected == "(pattern)") {
      // The matcher's own text, whatever the engine says about it.
      json alone = json::object();
      alone[c.first[0].get<std::string>()] = c.first[1];
      expected = failure_of(alone);
      ASSERT_NE(expected, "(accepted)");
    }
    EXPECT_EQ(failure_of(params), expected) << params.dump();
  }
}

// Members of other types take their defaults; only an explicit false turns "detail" and
// "positions" off; the first pattern is always "pattern", also when it is empty.
TEST(SearchParamsParse, MembersOfOtherTypesTakeTheirDefaults) {
  for (const json& params : {json(nullptr), json::array({1, 2}), json("pattern"), json::object()}) {
    auto parsed = parse_search_params(params);
    const SearchParams& p = accepted(parsed);
    EXPECT_EQ(p.patterns, std::vector<std::string>{""}) << params.dump();
    EXPECT_TRUE(p.detail);
    EXPECT_TRUE(p.positions);
    EXPECT_EQ(p.engine, matching::Engine::Auto);
    EXPECT_EQ(p.encoding.kind(), zorvid_core::EncodingMode::Kind::Auto);
    EXPECT_TRUE(p.plan.is_match_all());  // the empty pattern narrows nothing
  }

  auto parsed = parse_search_params({{"pattern", 7},
                                     {"extra_patterns", {1, "beta", nullptr, "gamma"}},
                                     {"max_count", -1},
                                     {"regex_size_limit", 2.5},
                                     {"after_context", "3"},
                                     {"before_context", 2},
                                     {"detail", nullptr},
                                     {"positions", 0},
                                     {"engine", 5},
                                     {"encoding", 5},
                                     {"case_insensitive", "yes"},
                                     {"replace", 1},
                                     {"max_filesize", 512}});
  const SearchParams& p = accepted(parsed);
  EXPECT_EQ(p.patterns, (std::vector<std::string>{"", "beta", "gamma"}));
  EXPECT_EQ(p.max_count, std::nullopt);
  EXPECT_EQ(p.regex_size_limit, std::nullopt);
  EXPECT_EQ(p.after_context, 0U);
  EXPECT_EQ(p.before_context, 2U);
  EXPECT_TRUE(p.detail);
  EXPECT_TRUE(p.positions);
  EXPECT_EQ(p.engine, matching::Engine::Auto);
  EXPECT_FALSE(p.case_insensitive);
  EXPECT_EQ(p.replace, std::nullopt);
  EXPECT_EQ(p.max_filesize, std::optional<std::uint64_t>(512));

  auto off = parse_search_params({{"detail", false}, {"positions", false}});
  EXPECT_FALSE(accepted(off).detail);
  EXPECT_FALSE(accepted(off).positions);
}

// The plan: every file with an explicit encoding or an inverted search, else the patterns'.
TEST(SearchParamsParse, PlanNarrowsOnlyAutoDecodedNonInvertedSearches) {
  EXPECT_FALSE(accepted(parse_search_params({{"pattern", "needle"}})).plan.is_match_all());
  EXPECT_TRUE(accepted(parse_search_params({{"pattern", "needle"}, {"invert_match", true}}))
                  .plan.is_match_all());
  EXPECT_TRUE(accepted(parse_search_params({{"pattern", "needle"}, {"encoding", "latin1"}}))
                  .plan.is_match_all());
  EXPECT_TRUE(accepted(parse_search_params({{"pattern", "needle"}, {"encoding", "none"}}))
                  .plan.is_match_all());
}

// The cache hands the same search asked again its parsed value, keeps the last kEntries
// searches, and parses a refused request, or params too long to keep, each time.
TEST(SearchParamsCache, KeepsTheLastSearchesAndNoRefusal) {
  SearchParamsCache cache;
  using Parsed = std::shared_ptr<const SearchParams>;
  const auto parse = [&cache](const json& params) -> Parsed {
    auto parsed = cache.parse(params);
    if (auto* message = std::get_if<std::string>(&parsed)) {
      ADD_FAILURE() << "refused: " << *message;
      return nullptr;
    }
    return std::get<Parsed>(parsed);
  };
  const json needle = {{"pattern", "needle"}, {"fixed_string", true}};
  const Parsed first = parse(needle);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(parse(needle), first);
  // Another member's value is another search.
  json ignoring_case = needle;
  ignoring_case["case_insensitive"] = true;
  EXPECT_NE(parse(ignoring_case), first);
  EXPECT_TRUE(parse(ignoring_case)->case_insensitive);

  const json refused = {{"pattern", "("}};
  for (int round = 0; round < 2; ++round) {
    auto parsed = cache.parse(refused);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), failure_of(refused));
  }

  const json long_params = {{"pattern", std::string(SearchParamsCache::kMaxKeyBytes, 'x')}};
  EXPECT_NE(parse(long_params), parse(long_params));

  // Texts that are not UTF-8 have no exact writing: two such searches are never taken for one.
  json not_utf8 = needle;
  not_utf8["replace"] = std::string("\xff");
  json other_not_utf8 = needle;
  other_not_utf8["replace"] = std::string("\xfe");
  const Parsed first_replace = parse(not_utf8);
  ASSERT_NE(first_replace, nullptr);
  EXPECT_EQ(first_replace->replace, std::string("\xff"));
  const Parsed second_replace = parse(other_not_utf8);
  ASSERT_NE(second_replace, nullptr);
  EXPECT_EQ(second_replace->replace, std::string("\xfe"));
  EXPECT_NE(parse(not_utf8), first_replace);

  // Asked once each, kEntries other searches push the first out.
  for (std::size_t i = 0; i < SearchParamsCache::kEntries; ++i) {
    parse({{"pattern", "other" + std::to_string(i)}});
  }
  EXPECT_NE(parse(needle), first);
}

// The quick parse answers what the full parse answers, but leaves a matcher slow to build (and
// so the faults checked after it) to the full parse; the faults checked before it come first.
TEST(SearchParamsParse, QuickParseLeavesOnlyMatchersSlowToBuild) {
  const std::string slow = "\\w{30}\\w{30}";
  const std::string accepted_text = "(accepted)";
  const std::string slow_text = "(slow)";
  struct Case {
    const char* name;
    json params;
    std::string quick;  // the quick parse's fault, accepted_text or slow_text
    std::string full;   // the full parse's fault or accepted_text
  };
  const std::vector<Case> cases = {
      {"literal", {{"pattern", "hello"}}, accepted_text, accepted_text},
      {"slow matcher", {{"pattern", slow}}, slow_text, accepted_text},
      {"slow extra pattern",
       {{"pattern", "a"}, {"extra_patterns", {slow}}},
       slow_text,
       accepted_text},
      {"syntax",
       {{"pattern", "a("}, {"engine", "default"}},
       "regex error: missing ) to close the group at offset 1",
       "regex error: missing ) to close the group at offset 1"},
      {"glob before a slow matcher",
       {{"pattern", slow}, {"glob", {"[a"}}},
       "invalid glob `[a`: unclosed character class",
       "invalid glob `[a`: unclosed character class"},
      {"scope after a slow matcher",
       {{"pattern", slow}, {"scope", "/etc"}},
       slow_text,
       "scope must be an index-relative directory"},
      {"past its own size limit",
       {{"pattern", "\\w{100}"}, {"regex_size_limit", 100000}},
       slow_text,
       "regex error: Compiled regex exceeds size limit of 100000 bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto quick = parse_search_params_if_quick(c.params);
    if (std::holds_alternative<SlowToCompile>(quick)) {
      EXPECT_EQ(slow_text, c.quick);
    } else if (auto* message = std::get_if<std::string>(&quick)) {
      EXPECT_EQ(*message, c.quick);
    } else {
      EXPECT_EQ(accepted_text, c.quick);
      EXPECT_TRUE(std::get<SearchParams>(quick).matcher.has_value());
    }
    EXPECT_EQ(failure_of(c.params), c.full);
  }
}

// The cache's quick parse keeps what it parses as the full parse does, and leaves a search slow
// to build to the full parse, which builds it for that search alone: its matcher, which may
// hold hundreds of MiB, is never kept.
TEST(SearchParamsCache, QuickParseSharesTheKeptValuesAndSlowBuildsAreNeverKept) {
  SearchParamsCache cache;
  using Parsed = std::shared_ptr<const SearchParams>;
  const auto value = [](const std::optional<ParsedSearch>& parsed) -> Parsed {
    if (!parsed) return nullptr;
    const auto* kept = std::get_if<Parsed>(&*parsed);
    return kept != nullptr ? *kept : nullptr;
  };
  const json quick = {{"pattern", "needle"}};
  const Parsed first = value(cache.parse_if_quick(quick));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->matcher_cost, matching::CompileCost::Small);
  EXPECT_EQ(value(cache.parse(quick)), first);

  const json slow = {{"pattern", "\\w{30}\\w{30}"}, {"max_count", 3}};
  EXPECT_FALSE(cache.parse_if_quick(slow).has_value());
  const Parsed built = value(cache.parse(slow));
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->max_count, 3u);
  EXPECT_EQ(built->matcher_cost, matching::CompileCost::Large);
  EXPECT_FALSE(cache.parse_if_quick(slow).has_value());
  const Parsed again = value(cache.parse(slow));
  EXPECT_NE(again, built);
  EXPECT_EQ(again->matcher_cost, matching::CompileCost::Large);
  EXPECT_EQ(value(cache.parse(quick)), first);
}

// The per-file settings the rows are made with: a plain files-only listing stops at the first
// match of a file, and matches are located in full for the rows' detail or the counts.
TEST(SearchParamsParse, RowSettingsFollowFilesOnlyAndStats) {
  struct Case {
    json params;
    std::optional<std::uint64_t> max_count;
    bool detail;
  };
  const std::vector<Case> cases = {
      {{{"max_count", 5}}, 5, true},
      {{{"max_count", 5}, {"detail", false}}, 5, false},
      {{{"max_count", 5}, {"detail", false}, {"stats", true}}, 5, true},
      {{{"files_only", true}}, 1, true},
      {{{"files_only", true}, {"max_count", 5}, {"detail", false}}, 1, false},
      {{{"files_only", true}, {"stats", true}, {"detail", false}}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto parsed = parse_search_params(c.params);
    const RowSettings settings = accepted(parsed).row_settings();
    EXPECT_EQ(settings.match.max_count, c.max_count) << c.params.dump();
    EXPECT_EQ(settings.match.detail, c.detail) << c.params.dump();
  }
}

// The two roads of one search: the client derives its matcher and its per-file settings from
// its options; the server derives its own from the request the client sends for the same
// options. They must agree, so a change to one road that the other does not follow shows here.
TEST(SearchParamsRoads, ClientAndServerDeriveTheSameMatcherAndMatchOptions) {
  using search::SearchOptions;
  struct Case {
    const char* name;
    std::function<void(SearchOptions&)> set;
    // Whether the output prints lines, so that both roads walk the same rows (the counts,
    // listings and --quiet ask the server for other rows than they match locally).
    bool rows = true;
  };
  const std::vector<Case> cases = {
      {"plain", [](SearchOptions&) {}},
      {"ignore case", [](SearchOptions& o) { o.ignore_case = true; }},
      {"smart case, lower", [](SearchOptions& o) { o.smart_case = true; }},
      {"smart case, upper",
       [](SearchOptions& o) {
         o.smart_case = true;
         o.pattern = "Alpha";
       }},
      {"fixed strings",
       [](SearchOptions& o) {
         o.fixed_strings = true;
         o.pattern = "a.b";
       }},
      {"word", [](SearchOptions& o) { o.word_regexp = true; }},
      {"line",
       [](SearchOptions& o) {
         o.line_regexp = true;
         o.pattern = "alpha beta";
       }},
      {"multiline",
       [](SearchOptions& o) {
         o.multiline = true;
         o.pattern = "alpha\\nbeta";
       }},
      {"multiline dot-all",
       [](SearchOptions& o) {
         o.multiline = true;
         o.multiline_dotall = true;
         o.pattern = "alpha.beta";
       }},
      {"no unicode",
       [](SearchOptions& o) {
         o.no_unicode = true;
         o.pattern = "\\w+";
       }},
      {"pcre2 engine",
       [](SearchOptions& o) {
         o.engine = matching::Engine::Pcre2;
         o.pattern = "(?<=a)lpha";
       }},
      {"default engine", [](SearchOptions& o) { o.engine = matching::Engine::Default; }},
      {"size limits",
       [](SearchOptions& o) {
         o.regex_size_limit = 1 << 20;
         o.dfa_size_limit = 1 << 21;
       }},
      {"-e patterns",
       [](SearchOptions& o) {
         o.pattern.clear();
         o.regexp = {"beta", "ALPHA"};
         o.ignore_case = true;
       }},
      {"invert", [](SearchOptions& o) { o.invert_match = true; }},
      {"max count", [](SearchOptions& o) { o.max_count = 3; }},
      {"context",
       [](SearchOptions& o) {
         o.context = 2;
         o.after_context = 1;
       }},
      {"only matching", [](SearchOptions& o) { o.only_matching = true; }},
      {"replace", [](SearchOptions& o) { o.replace = "<$0>"; }},
      {"passthru", [](SearchOptions& o) { o.passthru = true; }},
      {"stop on non-match", [](SearchOptions& o) { o.stop_on_nonmatch = true; }},
      {"vimgrep",
       [](SearchOptions& o) {
         o.vimgrep = true;
         o.column = true;
       }},
      {"json",
       [](SearchOptions& o) {
         o.json = true;
         o.only_matching = true;
       }},
      {"quiet", [](SearchOptions& o) { o.quiet = true; }, false},
      {"files with matches", [](SearchOptions& o) { o.files_only = true; }, false},
      {"count", [](SearchOptions& o) { o.count = true; }, false},
      {"count matches", [](SearchOptions& o) { o.count_matches = true; }, false},
  };
  const std::vector<std::string> lines = {
      "alpha beta",  "ALPHA",       "Alpha_beta gamma", "a.b alphabet",
      "alpha\nbeta", "alpha\tbeta", "éalpha",           "",
      "xyz"};
  for (const Case& c : cases) {
    SearchOptions o;
    o.pattern = "alpha";
    c.set(o);
    const search::PreparedSearch client = search::PreparedSearch::for_search(o, false);
    ASSERT_TRUE(client.matcher()) << c.name << ": " << client.matcher().error().message();
    const json request =
        search::search_params(client, *client.patterns(), search::IndexScope::root());
    auto parsed = parse_search_params(request);
    const SearchParams& server = accepted(parsed);
    ASSERT_TRUE(server.matcher) << c.name;

    EXPECT_TRUE(search::matcher_options(server.switches()) ==
                search::matcher_options(o, client.case_insensitive()))
        << c.name;
    if (c.rows) {
      EXPECT_TRUE(server.row_settings().match == client.match()) << c.name;
    }
    for (const std::string& line : lines) {
      auto theirs = client.matcher()->find_spans(line);
      auto ours = server.matcher->find_spans(line);
      ASSERT_TRUE(theirs && ours) << c.name;
      EXPECT_EQ(*ours, *theirs) << c.name << " on " << json(line).dump();
    }
  }
}

}  // namespace
}  // namespace zorvid::serve
