/*
 * Drives the client's search and listing calls against a scripted loopback server and checks the
 * request bytes sent, the text printed and how each failure is classed. A fixture owns a temporary
 * tree; a test sets options_, then passes a reply to search() or list(), which announces the fake
 * server in the tree, makes the call and stores the received requests in requests_. Printed text
 * gathers in out_ and err_ across calls, so a test that searches again clears them before it
 * compares. Options are read when the call is made and must be set before it. Tables of cases
 * reset whatever an earlier case could leave behind.
 */
#include "search/server_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fake_server.h"
#include "testing/temp_tree.h"

namespace zorvid::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorvid_test::FakeServer;

// A reply line of a "search" request with these rows and hidden coverage.
std::string search_reply(const json& rows, json extra = json::object()) {
  // nlohmann::json keeps object keys sorted, so in the dumped text "elapsed_ms", "file_stats" and
  // "hidden_complete" come before "matches": the client has read them by the time the first row
  // arrives. Replies that need another order are written out as text.
  json result = {{"complete", true}, {"hidden_complete", true}, {"matches", rows}};
  // Merged last, so a key in `extra` replaces the one set above instead of standing beside it.
  for (auto& [key, value] : extra.items()) result[key] = value;
  // The newline ends the reply, which is one line of JSON; replies cut short in the tests below
  // lack it.
  return json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", result}}.dump() + "\n";
}

// The row has no "spans", so it prints without a highlighted match and adds nothing to a match
// total taken from the rows.
json match_row(const std::string& file, std::uint64_t line, const std::string& content) {
  return {{"type", "match"}, {"file", file}, {"line", line}, {"content", content}};
}

// Refuses every write as a closed pipe would.
class BrokenSink final : public output::Sink {
 public:
  // The sink reports failure by returning the errno value itself; EPIPE is what later reads as
  // "Broken pipe (os error 32)".
  int write(std::string_view) override { return EPIPE; }
};

// Fixture for calls against one FakeServer at a time. Its strings are the sinks' targets and its
// tree holds the discovery record, so writers and servers made in a test must end before the
// fixture does.
class ServerClient : public zorvid_testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    fs::create_directories(root_ / "sub");
    // The search takes a canonical target path, and a temporary directory may lie behind a
    // symbolic link. The path has to exist to be resolved, so this runs after the base class has
    // made the tree.
    root_ = fs::canonical(root_);
    options_.pattern = "needle";
  }

  // Writes the server's record into the index directory and loads it back the way the program
  // does, so a test also passes through the real record reader. A second server in the same test
  // takes over the record of the first.
  serve::ServerInfo announce(const FakeServer& server) {
    server.write_record(root_ / ".zorvid");
    auto info = serve::ServerInfo::load(root_ / ".zorvid");
    // An ASSERT macro cannot be used in a function that returns a value, hence EXPECT and the
    // default record below. The streamed error() is evaluated only when the check fails, so it is
    // not touched on success.
    EXPECT_TRUE(info) << info.error().display();
    return info ? *info : serve::ServerInfo{};
  }

  // Standard output and standard error go to separate strings of the fixture, which lets a test
  // show that the statistics line stays out of the rows.
  output::OutputWriter make_writer(output::OutputConfig config = {}) {
    return output::OutputWriter(
        std::move(config), output::WriterIo{std::make_unique<output::StringSink>(&out_), false,
                                            std::make_unique<output::StringSink>(&err_), nullptr});
  }

  // Searches the target `rel` below the root (the root itself when empty) through a server
  // that answers `reply`, printing with the display prefix of that target.
  ServerSearchResult<bool> search(const std::string& reply, const std::string& rel = "sub",
                                  output::OutputConfig config = {}) {
    // One scripted answer, so one connection is served; a test of repeated connections builds its
    // own server with a longer list.
    FakeServer server({{reply}});
    const serve::ServerInfo info = announce(server);
    const fs::path target = rel.empty() ? root_ : root_ / rel;
    IndexScope scope = IndexScope::root();
    if (!rel.empty()) {
      // The disk decides between file and directory: "sub" becomes the scope "sub/", while
      // "sub/a.rs" becomes a file scope only if the test has already created that file; otherwise
      // it would be taken for a directory "sub/a.rs/".
      scope = fs::is_regular_file(target) ? IndexScope::file(rel) : IndexScope::dir(rel + "/");
      // Rows are printed relative to the target, so the prefix puts back what was cut: "sub/a.rs"
      // becomes "a.rs" and prints as "sub/a.rs" again.
      config.path_display = output::PathDisplay::prefix(rel + "/");
    }
    output::OutputWriter writer = make_writer(std::move(config));
    // The prepared search is built here from options_ as they stand, so changes made after this
    // call do not reach the request.
    auto result = search_via_server(info, target, root_, scope,
                                  PreparedSearch::for_search(options_, writer.color_on()), writer);
    // Takes the requests over before the server goes out of scope; they replace those of the
    // previous search.
    requests_ = server.finish();
    return result;
  }

  // Reads the parameters of the last search and expects exactly one request, so a client that
  // connected twice fails here too. With no request it returns null rather than call front() on an
  // empty vector.
  json request_params() const {
    EXPECT_EQ(requests_.size(), 1u);
    if (requests_.empty()) return json();
    return json::parse(requests_.front()).at("params");
  }

  // Kept from one search to the next within a test, so a setting stays on until the test takes it
  // back.
  SearchOptions options_;
  std::string out_;
  std::string err_;
  // Raw request lines of the latest search() or list() call; tests that build their own server
  // read them from that server instead.
  std::vector<std::string> requests_;
};

// Compares the request as one string, so a new or dropped parameter, another default, a space or a
// changed key order fails the test and the expected text must be changed along with the client.
TEST_F(ServerClient, SendsEveryParameterCompactWithKeysInAscendingOrder) {
  options_.regexp = {"b"};
  // Fills both sides: "before_context" and "after_context" are each 2 in the request.
  options_.context = 2;
  options_.max_filesize = 1024;
  options_.glob = {"*.rs"};
  options_.hidden = true;
  options_.ignore_case = true;
  FakeServer server({{search_reply(json::array())}});
  const serve::ServerInfo info = announce(server);
  output::OutputWriter writer = make_writer();
  auto result = search_via_server(info, root_ / "sub", root_, IndexScope::dir("sub/"),
                                  PreparedSearch::for_search(options_, writer.color_on()), writer);
  ASSERT_TRUE(result) << result.error().error.message();
  // An empty reply is a success that found nothing, which the caller must be able to tell from a
  // failure.
  EXPECT_FALSE(*result);
  const std::vector<std::string> requests = server.finish();
  ASSERT_EQ(requests.size(), 1u);
  // The positional pattern goes first: "needle" is "pattern" and the -e value "b" follows in
  // "extra_patterns". Unset limits are sent as null, not left out.
  EXPECT_EQ(requests[0],
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"search\",\"params\":{"
            "\"after_context\":2,\"before_context\":2,\"binary_lines\":false,"
            "\"case_insensitive\":true,\"detail\":false,\"dfa_size_limit\":null,"
            "\"encoding\":\"auto\",\"engine\":\"auto\",\"extra_patterns\":[\"b\"],"
            "\"files_only\":false,\"fixed_string\":false,\"glob\":[\"*.rs\"],"
            "\"glob_case_insensitive\":false,\"hidden\":true,\"iglob\":[],"
            "\"invert_match\":false,\"line_regexp\":false,\"max_count\":null,"
            "\"max_depth\":null,\"max_filesize\":1024,\"multiline\":false,"
            "\"multiline_dotall\":false,\"no_unicode\":false,\"only_matching\":false,"
            "\"passthru\":false,\"pattern\":\"needle\",\"positions\":false,"
            "\"regex_size_limit\":null,\"replace\":null,\"scope\":\"sub/\","
            "\"searched_bytes\":false,\"stats\":false,"
            "\"stop_on_nonmatch\":false,\"text\":false,\"type_add\":[],\"type_clear\":[],"
            "\"types\":[],\"types_not\":[],\"vimgrep\":false,\"word_boundary\":false}}");
}

TEST_F(ServerClient, DerivedParameters) {
  const fs::path pattern_file = root_ / "patterns.txt";
  // Four lines: "  one  ", an empty one, a lone carriage return and "two" with a carriage return.
  // Trimming leaves "one", nothing, nothing and "two", so two patterns are sent.
  std::ofstream(pattern_file) << "  one  \n\n\r\ntwo\r\n";
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas can capture nothing; the pattern file's path is
    // passed in for the one case that uses it.
    void (*set)(SearchOptions&, const fs::path&);
    // Members not listed are not compared, so a case states just what its options change or must
    // not change.
    json expected;  // members of "params" that must hold these values
  };
  const Case cases[] = {
      {"counting needs no context and no rows, only the per-file counts",
       [](SearchOptions& o, const fs::path&) {
         // Both context options are set to show that counting overrides them: 3 and 1 are sent as
         // 0 and 0, since no lines will be printed.
         o.count = true;
         o.after_context = 3;
         o.context = 1;
       },
       {{"after_context", 0}, {"before_context", 0}, {"files_only", true}, {"stats", true}}},
      {"counting matches asks for the counts too",
       [](SearchOptions& o, const fs::path&) { o.count_matches = true; },
       {{"files_only", true}, {"stats", true}}},
      {"an inverted count needs no rows either: the counts count the lines it prints",
       [](SearchOptions& o, const fs::path&) {
         // No --max-count was given, so null is expected: a cap would cut the count short.
         o.count = true;
         o.invert_match = true;
       },
       {{"files_only", true}, {"stats", true}, {"max_count", nullptr}}},
      {"an inverted count of matches",
       [](SearchOptions& o, const fs::path&) {
         // A cap the user gave is passed on unchanged, here 4, since it bounds the count that is
         // printed.
         o.count_matches = true;
         o.invert_match = true;
         o.max_count = 4;
       },
       {{"files_only", true}, {"stats", true}, {"max_count", 4}}},
      {"files with matches ask for names without text, one line per file",
       [](SearchOptions& o, const fs::path&) {
         // One line is enough to name a file, so the user's 9 is lowered to 1. --count is set as
         // well, and listing the names wins over it.
         o.files_only = true;
         o.count = true;
         o.max_count = 9;
       },
       {{"files_only", true}, {"stats", true}, {"max_count", 1}}},
      {"files with matches and no line at all",
       [](SearchOptions& o, const fs::path&) {
         // The cap is lowered to 1 but never raised to it: a user's 0 stays 0 and no file may
         // match.
         o.files_only = true;
         o.max_count = 0;
       },
       {{"files_only", true}, {"stats", true}, {"max_count", 0}}},
      {"files with matches and --stats count every line",
       [](SearchOptions& o, const fs::path&) {
         // The cap of 1 is dropped here, because stopping at a file's first line would make the
         // totals of --stats too small.
         o.files_only = true;
         o.stats = true;
       },
       {{"files_only", true}, {"stats", true}, {"max_count", nullptr}}},
      {"after context wins over context",
       [](SearchOptions& o, const fs::path&) {
         // The more specific option decides its own side, so after is 3, while before has no
         // option of its own and takes the 1 from --context.
         o.after_context = 3;
         o.context = 1;
       },
       {{"after_context", 3}, {"before_context", 1}}},
      {"quiet stops at the first line and needs one row per file",
       [](SearchOptions& o, const fs::path&) {
         // Quiet needs to know only whether something matched, so 9 becomes 1 as for names alone.
         o.quiet = true;
         o.max_count = 9;
       },
       {{"max_count", 1}, {"files_only", true}, {"stats", true}}},
      {"files without match stop at the first line",
       [](SearchOptions& o, const fs::path&) { o.files_without_match = true; },
       {{"max_count", 1}}},
      {"max count", [](SearchOptions& o, const fs::path&) { o.max_count = 5; },
       {{"max_count", 5}, {"files_only", false}, {"stats", false}}},
      {"passthru",
       [](SearchOptions& o, const fs::path&) { o.passthru = true; },
       {{"passthru", true}}},
      {"passthru with max count 0 is off",
       [](SearchOptions& o, const fs::path&) {
         // With a cap of 0 nothing may be printed, while passthru would ask for all lines; the cap
         // wins and passthru is sent as false.
         o.passthru = true;
         o.max_count = 0;
       },
       {{"passthru", false}, {"max_count", 0}}},
      {"passthru with files only is off",
       [](SearchOptions& o, const fs::path&) {
         // Names alone leave no lines to pass through, so passthru is turned off and files_only is
         // kept.
         o.passthru = true;
         o.files_only = true;
       },
       {{"passthru", false}, {"files_only", true}}},
      {"json rows carry spans and binary lines, never only the match",
       [](SearchOptions& o, const fs::path&) {
         // A JSON row describes the whole line and marks the match by its spans, so only_matching
         // is sent as false and "detail" asks for the spans.
         o.json = true;
         o.only_matching = true;
       },
       {{"only_matching", false}, {"binary_lines", true}, {"detail", true}}},
      {"json rows print their offsets and statistics count the bytes searched",
       [](SearchOptions& o, const fs::path&) { o.json = true; },
       {{"positions", true}, {"searched_bytes", true}}},
      {"byte offsets need positions",
       [](SearchOptions& o, const fs::path&) { o.byte_offset = true; },
       {{"positions", true}, {"detail", false}}},
      {"long-line limits need positions",
       [](SearchOptions& o, const fs::path&) { o.max_columns = 80; },
       {{"positions", true}}},
      {"replacement needs spans",
       [](SearchOptions& o, const fs::path&) { o.replace = "x"; },
       {{"replace", "x"}, {"detail", true}}},
      {"stats",
       [](SearchOptions& o, const fs::path&) { o.stats = true; },
       {{"stats", true}, {"detail", true}}},
      {"engine, encoding and limits",
       [](SearchOptions& o, const fs::path&) {
         // Enum values travel as lower-case words, "pcre2" and "none", and limits as plain
         // numbers.
         o.engine = EngineChoice::Pcre2;
         o.encoding = zorvid_core::EncodingMode::none();
         o.regex_size_limit = 10;
         o.dfa_size_limit = 20;
         o.max_depth = 2;
       },
       {{"engine", "pcre2"},
        {"encoding", "none"},
        {"regex_size_limit", 10},
        {"dfa_size_limit", 20},
        {"max_depth", 2}}},
      {"patterns from -e only",
       [](SearchOptions& o, const fs::path&) {
         // With the positional pattern empty, the first -e value moves up to "pattern" and the
         // rest stay extra. Left as "needle", it would be sent first, as in the test of the full
         // request.
         o.pattern.clear();
         o.regexp = {"a", "b"};
       },
       {{"pattern", "a"}, {"extra_patterns", {"b"}}}},
      {"patterns from a file, trimmed, blank lines left out",
       [](SearchOptions& o, const fs::path& file) {
         // The positional pattern is emptied so that the file is the sole source; its first usable
         // line becomes "pattern".
         o.pattern.clear();
         o.pattern_file = file.string();
       },
       {{"pattern", "one"}, {"extra_patterns", {"two"}}}},
      {"an empty positional pattern alone is kept",
       [](SearchOptions& o, const fs::path&) { o.pattern.clear(); },
       {{"pattern", ""}, {"extra_patterns", json::array()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the defaults, so an option set by one case cannot alter the next.
    options_ = SearchOptions();
    options_.pattern = "needle";
    c.set(options_, pattern_file);
    // Runs on the "sub" target with an empty reply: only the request matters here. A failure ends
    // the whole test, since the request read next would not belong to this case.
    ASSERT_TRUE(search(search_reply(json::array())));
    const json params = request_params();
    for (auto& [key, value] : c.expected.items()) {
      // at() throws when the key is absent, so a parameter that is no longer sent fails the test
      // instead of passing for null.
      EXPECT_EQ(params.at(key), value) << key;
    }
  }
}

TEST_F(ServerClient, FileTargetSendsTheWholeIndexAsScope) {
  // The file must exist before the search, or the helper would build a directory scope for it.
  std::ofstream(root_ / "sub" / "a.rs") << "needle\n";
  ASSERT_TRUE(search(search_reply(json::array()), "sub/a.rs"));
  // The empty scope stands for the whole index; narrowing the reply to the one file is then up to
  // the client.
  EXPECT_EQ(request_params().at("scope"), "");
}

TEST_F(ServerClient, PatternFileThatCannotBeReadFallsBackWithoutConnecting) {
  options_.pattern_file = (root_ / "missing").string();
  FakeServer server({}, std::chrono::seconds(5));
  // A server is running and announced, so the absence of requests checked at the end is the
  // client's doing and not that of a missing record.
  const serve::ServerInfo info = announce(server);
  output::OutputWriter writer = make_writer();
  auto result = search_via_server(info, root_, root_, IndexScope::root(),
                                  PreparedSearch::for_search(options_, writer.color_on()), writer);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().may_fall_back);
  // The read error is held in the prepared search and comes out unchanged as the reason for
  // falling back.
  EXPECT_EQ(result.error().error.message(),
            (root_ / "missing").string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ServerClient, RowsPrintBelowTheTargetWithItsDisplayPrefix) {
  // "subx/c.rs" begins with "sub" but not with "sub/", so it lies outside the target and must be
  // dropped; comparing without the slash would let it through.
  const json rows = {
      {{"type", "context"}, {"file", "sub/a/b.rs"}, {"line", 2}, {"content", "before"}},
      match_row("sub/a/b.rs", 3, "x needle"),
      match_row("subx/c.rs", 1, "needle elsewhere"),
      match_row("sub/d.rs", 9, "needle"),
  };
  auto result = search(search_reply(rows));
  ASSERT_TRUE(result) << result.error().error.message();
  EXPECT_TRUE(*result);
  // Context lines join their fields with "-" and matches with ":", so the first line reads
  // "sub/a/b.rs-2-before".
  EXPECT_EQ(out_, "sub/a/b.rs-2-before\nsub/a/b.rs:3:x needle\nsub/d.rs:9:needle\n");
  EXPECT_EQ(err_, "");
}

TEST_F(ServerClient, RootTargetPrintsTheServerPathsUnchanged) {
  // The second row has no "file" at all, which is accepted and printed with an empty path. A
  // "file" that is present but empty is refused instead, as the test of unusable paths shows.
  const json rows = {match_row("b.rs", 1, "needle"), {{"type", "match"}, {"line", 2}}};
  auto result = search(search_reply(rows), "");
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // A row without "file" keeps its defaults: empty path and content.
  EXPECT_EQ(out_, "b.rs:1:needle\n:2:\n");
}

TEST_F(ServerClient, FileTargetPrintsOnlyItsOwnRows) {
  std::ofstream(root_ / "sub" / "a.rs") << "needle\n";
  // The request asked for the whole index, so rows of other files are to be expected, and the
  // client has to drop "sub/b.rs".
  const json rows = {match_row("sub/a.rs", 1, "needle"), match_row("sub/b.rs", 1, "needle")};
  output::OutputConfig config;
  // Leaves the path out of the output; the display prefix the helper sets for a file target,
  // "sub/a.rs/", would otherwise show.
  config.no_filename = true;
  auto result = search(search_reply(rows), "sub/a.rs", config);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(out_, "1:needle\n");
}

TEST_F(ServerClient, UnusableRepliesFallBackWithNothingPrinted) {
  struct Case {
    const char* name;
    std::string reply;
    const char* error;  // the whole message, or the prefix of a JSON reader's message
    bool prefix;
  };
  // Both replies without coverage carry this good row, so printing before the coverage check would
  // show up in out_.
  const json row = json::array({match_row("sub/a.rs", 1, "needle")});
  const json no_coverage = {{"id", 1}, {"result", {{"matches", row}}}};
  const json false_coverage = {{"id", 1},
                               {"result", {{"matches", row}, {"hidden_complete", false}}}};
  // The truncated reply keeps 40 characters, {"id":1,"jsonrpc":"2.0","result":{"compl, and so ends
  // inside the key "complete". The repeated key is written as text because a json object cannot
  // hold a key twice.
  const Case cases[] = {
      {"error reply",
       R"({"error":{"code":-32602,"message":"bad"},"id":1,"jsonrpc":"2.0"})"
       "\n",
       "server error: bad", false},
      {"parameters refused without a text message",
       R"({"error":{"code":-32602},"id":1})"
       "\n",
       "server error: unknown error", false},
      {"code that is not the refusal's number",
       R"({"error":{"code":"-32602","message":"bad"},"id":1})"
       "\n",
       "server error: bad", false},
      {"error without a text message",
       R"({"error":{"code":-32603},"id":1})"
       "\n",
       "server error: unknown error", false},
      {"coverage not ready",
       R"({"error":{"code":-32001,"message":"hidden-inclusive index coverage is not ready"}})"
       "\n",
       "server error: hidden-inclusive index coverage is not ready", false},
      {"no result",
       R"({"id":1,"jsonrpc":"2.0"})"
       "\n",
       "no result in response", false},
      {"rows without hidden_complete", no_coverage.dump() + "\n",
       "server does not support complete hidden-file coverage", false},
      {"hidden_complete false", false_coverage.dump() + "\n",
       "server does not support complete hidden-file coverage", false},
      {"truncated reply", search_reply(row).substr(0, 40), "JSON error: parse error", true},
      {"closed without a reply", "", "JSON error: parse error", true},
      {"not JSON", "hello\n", "JSON error: parse error", true},
      {"repeated key",
       R"({"id":1,"result":{"hidden_complete":true,"hidden_complete":true}})"
       "\n",
       "JSON error: duplicate field `hidden_complete`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    auto result = search(c.reply);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().may_fall_back);
    // Messages of the JSON reader go on with details after the part given, so rfind(text, 0) == 0
    // checks just the beginning.
    if (c.prefix) {
      EXPECT_EQ(result.error().error.message().rfind(c.error, 0), 0u)
          << result.error().error.message();
    } else {
      EXPECT_EQ(result.error().error.message(), c.error);
    }
    // Falling back means that the caller searches again, so a single row printed here would appear
    // twice.
    EXPECT_EQ(out_, "");
  }
}

// A server only ever sends index-relative names; a reply that names anything else would print
// paths outside the searched tree, so the whole reply is refused before anything is printed,
// whatever the target, the output mode or the row the name sits in.
TEST_F(ServerClient, PathsThatAreNotIndexRelativeFallBackWithNothingPrinted) {
  // Between them the names cover a climb at the start and in the middle, an absolute path, an
  // empty component inside and at the end, "." at the start and in the middle, and the bare forms
  // "", ".." and "/".
  const char* const bad_paths[] = {"../../../../etc/passwd",
                                   "/etc/shadow",
                                   "sub/../../x",
                                   "sub//a.rs",
                                   "sub/a.rs/",
                                   "./sub/a.rs",
                                   "sub/./a.rs",
                                   "",
                                   "..",
                                   "/"};
  for (const char* bad : bad_paths) {
    for (const std::string target : {"", "sub"}) {
      for (const bool files_only : {false, true}) {
        SCOPED_TRACE(std::string("path \"") + bad + "\", target \"" + target + "\"" +
                     (files_only ? ", -l" : ""));
        options_.files_only = files_only;
        out_.clear();
        // The good row comes first, so a client that printed rows as it checked them would leave
        // it in out_; all names must be checked before the first row is printed.
        const json rows = {match_row("sub/a.rs", 1, "needle"), match_row(bad, 1, "needle")};
        auto result = search(search_reply(rows), target);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().may_fall_back);
        EXPECT_EQ(result.error().error.message(),
                  "server returned a file path that is not index-relative");
        EXPECT_EQ(out_, "");
      }
    }
    SCOPED_TRACE(std::string("file_stats path \"") + bad + "\"");
    // The loop above ends with files_only true, in which mode the per-file counts are read past
    // and not kept, so it has to be off for this check.
    options_.files_only = false;
    options_.stats = true;
    // These stay arrays: nlohmann::json makes an object of a braced list only when each element is
    // a pair that begins with a string, and these have three values.
    const json file_stats = {{"sub/a.rs", 1, 1}, {bad, 1, 1}};
    // The row itself is usable, so only the name in "file_stats" can make this search fail.
    auto result = search(search_reply(json::array({match_row("sub/a.rs", 1, "needle")}),
                                      {{"elapsed_ms", 1}, {"file_stats", file_stats}}));
    options_.stats = false;
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().may_fall_back);
    EXPECT_EQ(out_, "");
  }
  // Names that only look odd are index-relative and print.
  out_.clear();
  // "..a" and "b.." contain dots but are not the component "..", and ".hidden" is an ordinary
  // name. The check must compare whole components, not look for ".." in the text.
  const json rows = {match_row("sub/..a/b..", 1, "x"), match_row("sub/.hidden/a", 1, "y")};
  auto result = search(search_reply(rows));
  ASSERT_TRUE(result) << result.error().error.message();
  EXPECT_EQ(out_, "sub/..a/b..:1:x\nsub/.hidden/a:1:y\n");
}

TEST_F(ServerClient, NoServerListeningFallsBack) {
  // A port on which nothing listens, so connecting fails while the record itself is well formed.
  const std::uint16_t port = zorvid_test::unused_loopback_port();
  fs::create_directories(root_ / ".zorvid");
  // Written by hand because there is no fake server to write it; the chmod then gives it
  // owner-only access before it is loaded.
  std::ofstream(root_ / ".zorvid" / "serve.json") << "{\"pid\":1,\"port\":" << port << "}";
  ::chmod((root_ / ".zorvid" / "serve.json").c_str(), 0600);
  auto info = serve::ServerInfo::load(root_ / ".zorvid");
  // The record has to load, so that the failure below comes from connecting and not from reading
  // the record.
  ASSERT_TRUE(info);
  output::OutputWriter writer = make_writer();
  auto result = search_via_server(*info, root_, root_, IndexScope::root(),
                                  PreparedSearch::for_search(options_, writer.color_on()), writer);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().may_fall_back);
  EXPECT_EQ(result.error().error.message(),
            "no server listens on 127.0.0.1:" + std::to_string(port));
}

// The line of a server that has no descriptor to spare for the connection.
std::string refusal_line() {
  // Code and text are the serve module's own constants, so this line follows them if they change.
  // The id is null, as JSON-RPC has it for an error that belongs to no known request.
  return json{{"error",
               {{"code", serve::kNoDescriptorCode}, {"message", serve::kNoDescriptorToSpare}}},
              {"id", nullptr},
              {"jsonrpc", "2.0"}}
             .dump() +
         "\n";
}

// `count` connections, each answered with the refusal; `at_once`: before the request is read.
std::vector<FakeServer::Answer> refusals(std::size_t count, bool at_once = false) {
  // With `at_once` the refusal may arrive while the client is still sending, so the client must be
  // able to pick up the answer even though its write did not finish.
  FakeServer::Answer refusal{refusal_line()};
  refusal.at_once = at_once;
  return std::vector<FakeServer::Answer>(count, refusal);
}

// A server with no descriptor to spare answers a connection with one refusal line and closes
// it. Connections close all the time, so the client asks again on new ones for a few seconds:
// admitted meanwhile, it prints the server's answer; refused throughout (also where the refusal
// came before its request was sent whole), it tells the caller so with nothing printed, since
// the index on disk is behind the running server. The same code's "not ready" is the server's
// answer, not a refusal, and is not asked again.
TEST_F(ServerClient, ConnectionsRefusedForWantOfADescriptorAreAskedAgainForAFewSeconds) {
  using Answers = std::vector<FakeServer::Answer>;
  const std::string answer = search_reply(json::array({match_row("a.rs", 1, "needle")}));
  const std::string not_ready =
      R"({"error":{"code":-32001,"message":"hidden-inclusive index coverage is not ready"},)"
      R"("id":1,"jsonrpc":"2.0"})"
      "\n";
  struct Case {
    const char* name;
    // Answers are used one per connection, in order, so their position tells at which attempt the
    // client is let in.
    Answers answers;
    std::size_t pattern_bytes;  // a pattern longer than the socket buffers take; 0: "needle"
    bool served;
    bool refused;
    std::size_t fewest_requests;
    std::size_t most_requests;
  };
  // A hundred refusals are far more than the 15 connections allowed, so the script cannot run out
  // first. The bounds 6 and 15 keep the pace of retries: fewer would give up too early, more would
  // press a server that is already short. "not ready" has a good answer waiting second, which one
  // request must leave unused.
  const Case cases[] = {
      {"admitted at the third connection",
       {{refusal_line()}, {refusal_line()}, {answer}},
       0,
       true,
       false,
       3,
       3},
      {"refused throughout", refusals(100), 0, false, true, 6, 15},
      {"refused before the request was sent whole", refusals(100, true), 16 << 20, false, true, 6,
       15},
      {"not ready", {{not_ready}, {answer}}, 0, false, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    // The long case uses 16 << 20 = 16,777,216 bytes of "n", so that sending is still going on
    // when the refusal comes.
    options_.pattern = c.pattern_bytes == 0 ? "needle" : std::string(c.pattern_bytes, 'n');
    FakeServer server(c.answers);
    const serve::ServerInfo info = announce(server);
    output::OutputWriter writer = make_writer();
    const auto start = std::chrono::steady_clock::now();
    auto result =
        search_via_server(info, root_, root_, IndexScope::root(),
                          PreparedSearch::for_search(options_, writer.color_on()), writer);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(server.requests().size(), c.fewest_requests);
    EXPECT_LE(server.requests().size(), c.most_requests);
    if (c.served) {
      ASSERT_TRUE(result) << result.error().error.message();
      EXPECT_EQ(out_, "a.rs:1:needle\n");
      // Once admitted, the client must stop waiting: it finishes before the full retry time is
      // over.
      EXPECT_LT(took, serve::kConnectionWait);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().refused, c.refused) << result.error().error.message();
    // may_fall_back is true for a refusal as well, since nothing was printed. A caller must
    // therefore look at `refused` first, or it would search the index on disk that the running
    // server has moved past.
    EXPECT_TRUE(result.error().may_fall_back);
    EXPECT_EQ(out_, "");
    if (c.refused) {
      EXPECT_EQ(result.error().error.message(),
                std::string("server error: ") + serve::kNoDescriptorToSpare);
      // The client may not report a refusal early; it keeps asking until the whole retry time has
      // passed.
      EXPECT_GE(took, serve::kConnectionWait);
    }
  }
}

TEST_F(ServerClient, BinaryFilesOfADirectorySearchPrintNothing) {
  options_.stats = true;
  // The binary note drops "sub/x.bin" altogether, including the match row that follows it, and its
  // 4 lines stay out of the totals. What remains is one row with one span, hence 1 match in 1
  // line.
  const json rows = {
      {{"type", "binary"}, {"file", "sub/x.bin"}, {"offset", 7}, {"lines", 4}},
      match_row("sub/x.bin", 1, "needle"),
      {{"type", "match"},
       {"file", "sub/a.rs"},
       {"line", 2},
       {"content", "needle"},
       {"spans", {{0, 6}}}},
  };
  auto result = search(search_reply(rows, {{"elapsed_ms", 1.25}}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(out_, "sub/a.rs:2:needle\n");
  // 1.25 is exact in binary, and formatting to one decimal rounds such a tie to the even digit, so
  // 1.2 is printed and not 1.3.
  EXPECT_EQ(err_, "1 matches (1 matched lines) in 1.2ms (via server)\n");
}

TEST_F(ServerClient, BinaryOptionKeepsBinaryNotes) {
  // Changes a directory search from dropping binary files to printing their note, which reports
  // the offset 7 from the row.
  options_.binary = true;
  const json rows = {{{"type", "binary"}, {"file", "sub/x.bin"}, {"offset", 7}, {"lines", 4}}};
  auto result = search(search_reply(rows));
  ASSERT_TRUE(result);
  EXPECT_EQ(out_, "sub/x.bin: binary file matches (found \"\\0\" byte around offset 7)\n");
}

TEST_F(ServerClient, MaxDepthDropsDeeperRows) {
  // Depth counts from the target, not from the index root: "sub/a.rs" is at depth 1 and
  // "sub/d/b.rs" at 2. The fake server ignores the limit in the request, so the dropping seen here
  // is the client's own.
  const json rows = {match_row("sub/a.rs", 1, "top"), match_row("sub/d/b.rs", 1, "deeper")};
  options_.max_depth = 1;
  auto one = search(search_reply(rows));
  ASSERT_TRUE(one);
  EXPECT_TRUE(*one);
  EXPECT_EQ(out_, "sub/a.rs:1:top\n");
  out_.clear();
  options_.max_depth = 0;
  auto none = search(search_reply(rows));
  ASSERT_TRUE(none);
  // Rows arrived but none was left, so the result is false: it speaks of rows after filtering, not
  // of the reply.
  EXPECT_FALSE(*none);
  EXPECT_EQ(out_, "");
}

TEST_F(ServerClient, FilesOnlyPrintsEachFileOnce) {
  options_.files_only = true;
  // "sub/a.rs" returns after "sub/b.rs", so comparing with the previous row alone would print it
  // again. The row without a file names nothing below "sub" and is dropped.
  const json rows = {{{"file", "sub/a.rs"}},
                     {{"file", "sub/b.rs"}},
                     {{"file", "sub/a.rs"}},
                     {{"file", "sub/a.rs"}},
                     {{"line", 3}}};
  output::OutputConfig config;
  // The options shape the request and the filtering, the writer's mode shapes the output. The two
  // are set apart, so a test has to keep them in step.
  config.mode = output::OutputMode::FilesWithMatches;
  auto result = search(search_reply(rows), "sub", config);
  ASSERT_TRUE(result);
  EXPECT_EQ(out_, "sub/a.rs\nsub/b.rs\n");
}

TEST_F(ServerClient, CountsPerFile) {
  // Pairs that begin with a number stay arrays in nlohmann::json; pairs that begin with a string
  // would turn into an object.
  const json spans_2 = {{0, 1}, {2, 3}};
  const json spans_1 = {{0, 1}};
  const json rows = {
      {{"file", "sub/a.rs"}, {"line", 3}, {"spans", spans_2}},
      {{"file", "sub/a.rs"}, {"line", 3}, {"spans", spans_1}},
      {{"file", "sub/a.rs"}, {"line", 7}, {"spans", json::array()}},
      {{"type", "context"}, {"file", "sub/c.rs"}, {"line", 1}},
      {{"type", "binary"}, {"file", "sub/b.bin"}, {"lines", 5}},
      {{"line", 9}},
  };
  output::OutputConfig config;
  config.mode = output::OutputMode::Count;
  options_.count = true;
  // Without it a directory search would drop "sub/b.bin", and its line with the 5 from the row
  // would be missing.
  options_.binary = true;
  ASSERT_TRUE(search(search_reply(rows), "sub", config));
  EXPECT_EQ(out_, "sub/a.rs:2\nsub/b.bin:5\n");
  out_.clear();
  options_.count = false;
  options_.count_matches = true;
  ASSERT_TRUE(search(search_reply(rows), "sub", config));
  EXPECT_EQ(out_, "sub/a.rs:4\nsub/b.bin:5\n");
}

// The counts modes ask for one row per file and the per-file counts: a file's count comes
// from "file_stats", a binary file's from its row, and a file the counts leave out is counted
// from its rows.
TEST_F(ServerClient, CountsComeFromFileStats) {
  const json rows = {
      {{"type", "match"}, {"file", "sub/a.rs"}},
      {{"type", "binary"}, {"file", "sub/b.bin"}, {"lines", 5}},
      {{"type", "match"}, {"file", "sub/c.rs"}, {"line", 4}, {"spans", {{0, 1}, {2, 3}}}},
  };
  // Each triple is file, matches, matched lines. "sub/c.rs" is left out on purpose, and the 9 for
  // "sub/b.bin" differs from the 5 in its row to show which of the two is used.
  const json file_stats = {{"sub/a.rs", 7, 3}, {"sub/b.bin", 9, 5}};
  output::OutputConfig config;
  config.mode = output::OutputMode::Count;
  options_.binary = true;
  struct Case {
    bool count_matches;
    const char* out;
  };
  // "sub/a.rs" gives its 3 lines or its 7 matches. "sub/b.bin" stays at 5 in both modes, so the
  // row wins over the 9. "sub/c.rs" is counted from its single row: 1 line, or 2 spans.
  for (const Case c : {Case{false, "sub/a.rs:3\nsub/b.bin:5\nsub/c.rs:1\n"},
                       Case{true, "sub/a.rs:7\nsub/b.bin:5\nsub/c.rs:2\n"}}) {
    SCOPED_TRACE(c.count_matches ? "--count-matches" : "--count");
    out_.clear();
    options_.count = !c.count_matches;
    options_.count_matches = c.count_matches;
    ASSERT_TRUE(search(search_reply(rows, {{"file_stats", file_stats}}), "sub", config));
    EXPECT_EQ(out_, c.out);
  }
}

// An inverted search's lines hold no match: the server counts none of them as matches, and
// each printed line counts once in both count modes, as the local search counts it.
TEST_F(ServerClient, InvertedCountsAreTheLinesOfFileStats) {
  const json rows = {{{"type", "match"}, {"file", "sub/a.rs"}},
                     {{"type", "match"}, {"file", "sub/b.rs"}}};
  const json file_stats = {{"sub/a.rs", 0, 3}, {"sub/b.rs", 0, 1}};
  output::OutputConfig config;
  config.mode = output::OutputMode::Count;
  options_.invert_match = true;
  for (const bool count_matches : {false, true}) {
    SCOPED_TRACE(count_matches ? "--count-matches" : "--count");
    out_.clear();
    options_.count = !count_matches;
    options_.count_matches = count_matches;
    ASSERT_TRUE(search(search_reply(rows, {{"file_stats", file_stats}}), "sub", config));
    EXPECT_EQ(out_, "sub/a.rs:3\nsub/b.rs:1\n");
  }
}

// A names-only reply carries the per-file counts as well; -l reads past them without keeping
// them, but still refuses a reply that repeats them.
TEST_F(ServerClient, FilesOnlyReadsPastFileStats) {
  options_.files_only = true;
  output::OutputConfig config;
  config.mode = output::OutputMode::FilesWithMatches;
  const json rows = {{{"type", "match"}, {"file", "sub/a.rs"}}};
  // "sub/b.rs" has counts but no row and must not be listed: the names come from the rows alone.
  const json file_stats = {{"sub/a.rs", 1, 1}, {"sub/b.rs", 1, 1}};
  auto result = search(search_reply(rows, {{"file_stats", file_stats}}), "sub", config);
  ASSERT_TRUE(result) << result.error().error.message();
  EXPECT_EQ(out_, "sub/a.rs\n");

  out_.clear();
  // Written as text because a json object cannot hold "file_stats" twice. Reading past a member
  // still has to note that it was seen.
  const std::string repeated =
      R"({"id":1,"result":{"file_stats":[],"file_stats":[],"hidden_complete":true,"matches":[]}})"
      "\n";
  auto refused = search(repeated, "sub", config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.message(), "JSON error: duplicate field `file_stats`");
}

TEST_F(ServerClient, SortByPathKeepsEachFilesRowsInServerOrder) {
  options_.sort = SortMode{false, SortKind::Path};
  const json rows = {match_row("b.rs", 2, "b2"), match_row("a/z.rs", 1, "az"),
                     match_row("b.rs", 1, "b1"), match_row("a.rs", 5, "a5")};
  ASSERT_TRUE(search(search_reply(rows), ""));
  // "a/z.rs" sorts before "a.rs": paths compare component by component.
  EXPECT_EQ(out_, "a/z.rs:1:az\na.rs:5:a5\nb.rs:2:b2\nb.rs:1:b1\n");
  out_.clear();
  options_.sort = SortMode{true, SortKind::Path};
  ASSERT_TRUE(search(search_reply(rows), ""));
  EXPECT_EQ(out_, "b.rs:2:b2\nb.rs:1:b1\na.rs:5:a5\na/z.rs:1:az\n");
}

TEST_F(ServerClient, SortByModificationTimeReadsTheFilesBelowTheRoot) {
  for (const char* name : {"old.rs", "new.rs"}) std::ofstream(root_ / "sub" / name) << "x\n";
  // An ASSERT inside the lambda leaves just the lambda, but it still marks the test as failed.
  const auto set_mtime = [&](const char* name, time_t t) {
    utimbuf times{t, t};
    ASSERT_EQ(::utime((root_ / "sub" / name).c_str(), &times), 0);
  };
  // Fixed times far apart keep the order independent of the clock and of the file system's time
  // resolution.
  set_mtime("old.rs", 1000);
  set_mtime("new.rs", 2000);
  options_.sort = SortMode{false, SortKind::Modified};
  // The rows come in neither rising nor falling order of time, and "sub/gone.rs" is never created,
  // so its time cannot be read.
  const json rows = {match_row("sub/new.rs", 1, "n"), match_row("sub/gone.rs", 1, "g"),
                     match_row("sub/old.rs", 1, "o")};
  ASSERT_TRUE(search(search_reply(rows)));
  // A file whose time cannot be read sorts first.
  EXPECT_EQ(out_, "sub/gone.rs:1:g\nsub/old.rs:1:o\nsub/new.rs:1:n\n");
}

TEST_F(ServerClient, StatisticsLine) {
  options_.stats = true;
  // Without "file_stats" the totals come from the rows: 2 + 1 + 0 spans make 3 matches, and the
  // distinct pairs (sub/a.rs, 1) and (sub/b.rs, 4) make 2 lines. Unlike --count-matches, a row
  // without spans adds no match here.
  const json rows = {
      {{"file", "sub/a.rs"}, {"line", 1}, {"spans", {{0, 1}, {2, 3}}}},
      {{"file", "sub/a.rs"}, {"line", 1}, {"spans", {{4, 5}}}},
      {{"file", "sub/b.rs"}, {"line", 4}},
  };
  ASSERT_TRUE(search(search_reply(rows, {{"elapsed_ms", 12.25}})));
  EXPECT_EQ(err_, "3 matches (2 matched lines) in 12.2ms (via server)\n");

  err_.clear();
  // Mixes the object and the triple form in one list. "other/c.rs" lies outside the target and is
  // left out, so the totals are 5 + 1 = 6 matches and 2 + 1 = 3 lines, not 15 and 12.
  const json file_stats = {{{"file", "sub/a.rs"}, {"matches", 5}, {"matched_lines", 2}},
                           {"sub/b.rs", 1, 1},
                           {{"file", "other/c.rs"}, {"matches", 9}, {"matched_lines", 9}}};
  ASSERT_TRUE(search(search_reply(rows, {{"elapsed_ms", 3}, {"file_stats", file_stats}})));
  EXPECT_EQ(err_, "6 matches (3 matched lines) in 3.0ms (via server)\n");

  err_.clear();
  // With no "elapsed_ms" in the reply the line is not printed at all, even though --stats is on.
  ASSERT_TRUE(search(search_reply(rows)));
  EXPECT_EQ(err_, "");
}

TEST_F(ServerClient, QuietPrintsNothingAndCountsOnlyTheFirstFile) {
  options_.quiet = true;
  options_.stats = true;
  // "sub/b.rs" is first among the rows but second in "file_stats". The totals 2 and 1 are its own,
  // so the order of the rows decides which file counts.
  const json rows = {match_row("sub/b.rs", 1, "x"), match_row("sub/a.rs", 1, "x")};
  const json file_stats = {{"sub/a.rs", 4, 4}, {"sub/b.rs", 2, 1}};
  auto result = search(search_reply(rows, {{"elapsed_ms", 1}, {"file_stats", file_stats}}));
  ASSERT_TRUE(result);
  // Quiet hides the rows but not the finding: the caller still learns that something matched.
  EXPECT_TRUE(*result);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "2 matches (1 matched lines) in 1.0ms (via server)\n");
}

TEST_F(ServerClient, UnreadableFileStatsFallBackBeforeAnyRowIsPrinted) {
  options_.stats = true;
  const json rows = {match_row("sub/a.rs", 1, "needle")};
  // A number where the file name belongs makes the counts unreadable. That fails the whole reply
  // although its rows are good, because the statistics line could no longer be right.
  const json bad = {{{"file", 3}, {"matches", 1}, {"matched_lines", 1}}};
  auto result = search(search_reply(rows, {{"elapsed_ms", 1}, {"file_stats", bad}}));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().may_fall_back);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "");
}

TEST_F(ServerClient, WriteFailureAfterRowsIsNotAFallBack) {
  FakeServer server({{search_reply(json::array({match_row("a.rs", 1, "needle")}))}});
  const serve::ServerInfo info = announce(server);
  // Built by hand since make_writer() would connect standard output to a string; only that sink is
  // broken here.
  output::OutputWriter writer(
      output::OutputConfig{},
      output::WriterIo{std::make_unique<BrokenSink>(), false,
                       std::make_unique<output::StringSink>(&err_), nullptr});
  auto result = search_via_server(info, root_, root_, IndexScope::root(),
                                  PreparedSearch::for_search(options_, writer.color_on()), writer);
  ASSERT_FALSE(result);
  // The row was handed to the writer before the write failed. The client cannot know how much of
  // it came out, so searching again is ruled out.
  EXPECT_FALSE(result.error().may_fall_back);
  // The plain write error, without the "broke off" wording: the reply was complete and the failure
  // lies on the output side.
  EXPECT_EQ(result.error().error.message(), "Broken pipe (os error 32)");
}

// A reply is held back until it is larger than the client keeps: a failure within that much
// falls back with nothing printed; a failure after rows were printed ends the search with an
// error instead (searching again would print them twice), whatever ends the reply.
TEST_F(ServerClient, FailureAfterRowsWerePrintedIsNotAFallBack) {
  // The row text of `count` rows of sub/f{i}.rs, each on line 1.
  auto rows_text = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i != 0) text += ',';
      text += match_row("sub/f" + std::to_string(i) + ".rs", 1, std::string(100, 'n')).dump();
    }
    return text;
  };
  // Leaves the list, the result and the envelope open, so each case decides how the reply goes on
  // or where it stops.
  const std::string head = R"({"id":1,"jsonrpc":"2.0","result":{"matches":[)";
  // The "]" closes the rows and the first brace the error; the next two close the result and the
  // envelope. The error is thus a member of the result, read after all the rows.
  const std::string error_end = R"(],"error":{"code":-32603,"message":"boom"}}})"
                                "\n";
  // Each row holds 100 bytes of line text, so this is 4,000,000 bytes before names and
  // punctuation, against 300 for `few`.
  const std::string many = rows_text(40000);  // past the hold-back bound
  const std::string few = rows_text(3);
  struct Case {
    const char* name;
    std::string reply;
    bool printed;
    const char* error;  // the message, or its beginning when it ends in "..."
  };
  // The cases pair the same endings with a short and a long reply, so the amount already read is
  // what changes the outcome. In the last one "sub/f1.rs" turns out to be binary after its row was
  // printed; a directory search would have dropped that row, so the output can no longer be made
  // right.
  const Case cases[] = {
      {"few rows, then the server's error", head + few + error_end, false, "server error: boom"},
      {"few rows, then the connection closes", head + few, false, "JSON error: parse error..."},
      {"many rows, then the server's error", head + many + error_end, true,
       "the server's answer broke off after part of it was printed: server error: boom"},
      {"many rows, then the connection closes", head + many + ",{\"fi", true,
       "the server's answer broke off after part of it was printed: JSON error: parse error..."},
      {"many rows, then no coverage", head + many + "]}}\n", true,
       "the server's answer broke off after part of it was printed: server does not support "
       "complete hidden-file coverage"},
      {"many rows, then a binary note for a printed file",
       head + many + R"(,{"file":"sub/f1.rs","type":"binary","lines":1,"offset":0}])" +
           R"(,"hidden_complete":true}})" + "\n",
       true,
       "the server's answer broke off after part of it was printed: server reply named a "
       "binary file after its rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    auto result = search(c.reply);
    ASSERT_FALSE(result);
    // The two are opposites by rule: once something was printed, falling back is off the table.
    EXPECT_EQ(result.error().may_fall_back, !c.printed);
    const std::string message = result.error().error.message();
    std::string wanted = c.error;
    // Strips the marker and compares the beginning; a message without the marker must match in
    // full.
    if (wanted.size() > 3 && wanted.compare(wanted.size() - 3, 3, "...") == 0) {
      wanted.resize(wanted.size() - 3);
      EXPECT_EQ(message.rfind(wanted, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, wanted);
    }
    if (!c.printed) {
      EXPECT_EQ(out_, "");
    } else {
      // Whole lines of the first files, in the server's order.
      EXPECT_EQ(out_.rfind("sub/f0.rs:1:" + std::string(100, 'n') + "\nsub/f1.rs:1:", 0), 0u)
          << out_.substr(0, 300);
      EXPECT_EQ(out_.back(), '\n');
    }
  }
}

TEST_F(ServerClient, RowsOfUnexpectedShapeTakeDefaults) {
  const json rows = {
      7,
      {{"file", "a.rs"}, {"line", -3}, {"content", 5}},
      {{"file", "b.rs"},
       {"line", 2},
       {"content", "ab"},
       {"spans", {{1, 99}, "x", {5}}},
       {"columns", {"y", 1}}},
      {{"type", "weird"}, {"file", "c.rs"}, {"line", 1.5}, {"content", "c"}},
  };
  output::OutputConfig config;
  // Colour makes the spans visible. For "ab" the span from 1 to 99 is cut at 2, so just the "b" is
  // highlighted; the entries "x" and [5] are ignored.
  config.color = output::ColorChoice::Always;
  ASSERT_TRUE(search(search_reply(rows), "", config));
  // Defaults: no path, line 0, empty content; the span running past the content is cut at
  // its end.
  EXPECT_EQ(out_,
            ":\x1B[32m0\x1B[0m:\n"
            "a.rs:\x1B[32m0\x1B[0m:\n"
            "b.rs:\x1B[32m2\x1B[0m:a\x1B[1;31mb\x1B[0m\n"
            "c.rs:\x1B[32m0\x1B[0m:c\n");
}

TEST(CountReportedMatches, BinaryLinesAndDistinctMatchedLines) {
  const json rows = json::parse(R"([
    {"type":"match","file":"a","line":1,"spans":[[0,1],[2,3]]},
    {"type":"match","file":"a","line":1,"spans":[[4,5]]},
    {"type":"match","file":"b","line":1},
    {"type":"match","line":1},
    {"type":"binary","file":"c","lines":4},
    {"type":"context","file":"a","line":2,"spans":[[0,1]]},
    {"file":"a","line":3,"spans":[[0,1]]}
  ])");
  // The function takes a span, which needs the rows next to each other in memory, so they are
  // copied out of the json array into a vector.
  const std::vector<json> list(rows.begin(), rows.end());
  const auto [matches, matched_lines] = count_reported_matches(list);
  EXPECT_EQ(matches, 3u + 0u + 0u + 4u + 1u);
  // (a,1), (b,1), (none,1), (a,3), plus the binary file's 4.
  EXPECT_EQ(matched_lines, 4u + 4u);
}

TEST(ReadFileStats, ObjectsAndTriples) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"object with extra keys", R"([{"file":"a","matched_lines":2,"matches":3,"x":0}])", nullptr},
      {"triple", R"([["a",3,2]])", nullptr},
      {"missing field", R"([{"file":"a","matches":3}])",
       "JSON error: missing field `matched_lines`"},
      {"mistyped count", R"([{"file":"a","matches":-3,"matched_lines":2}])",
       "JSON error: invalid type for `matches`: number, expected u64"},
      {"short triple", R"([["a",3]])",
       "JSON error: invalid length 2, expected struct FileMatchStats with 3 elements"},
      {"not a list", R"({"file":"a"})", "JSON error: invalid type: object, expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = read_file_stats(json::parse(c.text));
    if (c.error == nullptr) {
      ASSERT_TRUE(stats) << stats.error().display();
      // Both accepted forms lead to the same value, the object with its keys in another order and
      // one key too many.
      EXPECT_EQ(*stats, (std::vector<FileMatchStats>{{"a", 3, 2}}));
      continue;
    }
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().display(), c.error);
  }
}

// Adds the listing call to the search fixture and stores its request in requests_, so
// request_params() works for both.
class FilesClient : public ServerClient {
 protected:
  AppResult<std::vector<std::string>> list(const std::string& reply, const IndexScope& scope,
                                           bool hidden = false) {
    FakeServer server({{reply}});
    const serve::ServerInfo info = announce(server);
    auto files = list_files_via_server(info, scope, hidden);
    requests_ = server.finish();
    // Keeps the error but drops the `refused` mark, so tests about refusal call
    // list_files_via_server themselves.
    if (!files) return unexpected(files.error().error);
    const std::vector<std::string_view> views = files->views();
    // The views own no text and `files` ends with this function, so the paths are copied into
    // strings first.
    return std::vector<std::string>(views.begin(), views.end());
  }
};

std::string files_reply(const json& files, bool hidden_complete = true) {
  // Sorted keys put "files" before "hidden_complete", so the client has read the whole list before
  // it learns whether coverage is complete.
  return json{{"id", 1},
              {"jsonrpc", "2.0"},
              {"result",
               {{"complete", true}, {"files", files}, {"hidden_complete", hidden_complete}}}}
             .dump() +
         "\n";
}

TEST_F(FilesClient, RequestAndPaths) {
  auto root = list(files_reply({"a.rs", "sub/b.rs"}), IndexScope::root(), true);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, (std::vector<std::string>{"a.rs", "sub/b.rs"}));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0],
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"files\",\"params\":{\"hidden\":true,"
            "\"scope\":\"\"}}");

  auto dir = list(files_reply(json::array()), IndexScope::dir("src/"));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->empty());
  // Compared as JSON values, so key order does not matter here; the exact bytes are checked above.
  EXPECT_EQ(request_params(), json::parse(R"({"hidden":false,"scope":"src/"})"));

  ASSERT_TRUE(list(files_reply(json::array()), IndexScope::file("src/a.rs")));
  // A file scope is sent as the whole index, just as for a search.
  EXPECT_EQ(request_params().at("scope"), "");
}

// A listing far longer than one read, with escapes and multi-byte characters falling across
// the reads' edges, arrives whole and in order.
TEST_F(FilesClient, LongListingArrivesWhole) {
  std::vector<std::string> paths;
  for (int i = 0; i < 30000; ++i) {
    std::string path = "dir" + std::to_string(i % 97) + "/f" + std::to_string(i);
    // The tab and the quotes become two-character escapes in the JSON text, which a read may split
    // in the middle.
    if (i % 3 == 0) path += "\t\"q\"";
    // Characters of 2, 3 and 4 bytes, which a read may also split. Path 15 gets both endings:
    // dir15/f15, the escapes, these 9 bytes, then .rs. The varying lengths keep shifting where the
    // edges fall.
    if (i % 5 == 0) path += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    paths.push_back(path + ".rs");
  }
  auto listed = list(files_reply(paths), IndexScope::root());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, paths);
}

// A listing is asked for again like a search; one refused throughout says so, and one
// admitted meanwhile is the server's.
TEST_F(FilesClient, ConnectionsRefusedForWantOfADescriptorAreAskedAgain) {
  {
    // Two refusals and then the listing, so exactly three requests are expected. The block ends
    // this server before the next one is announced in the same index directory.
    std::vector<FakeServer::Answer> answers = refusals(2);
    answers.push_back({files_reply({"a.rs"})});
    FakeServer server(answers);
    auto files = list_files_via_server(announce(server), IndexScope::root(), false);
    ASSERT_TRUE(files) << files.error().error.message();
    EXPECT_EQ(files->size(), 1u);
    EXPECT_EQ(server.requests().size(), 3u);
  }
  FakeServer server(refusals(100));
  auto files = list_files_via_server(announce(server), IndexScope::root(), false);
  ASSERT_FALSE(files);
  // Called directly, since list() would lose this mark; it tells the caller to walk the tree
  // instead of reading the index on disk.
  EXPECT_TRUE(files.error().refused);
  EXPECT_GE(server.requests().size(), 6u);
}

TEST_F(FilesClient, Failures) {
  struct Case {
    const char* name;
    std::string reply;
    const char* error;
  };
  // When several things are wrong, a server error decides first, then missing coverage, then the
  // first bad path in list order: 3 before "../x" reports the non-string, the reverse order the
  // unusable path. A newline inside the list ends the reply, although JSON itself would take it
  // for white space. The path with the byte 0xFF is written by hand because dump() refuses invalid
  // UTF-8.
  const Case cases[] = {
      {"non-string path", files_reply({"a.rs", 3}), "server returned a non-string file path"},
      {"coverage false", files_reply({"a.rs"}, false),
       "server does not support complete hidden-file coverage"},
      {"no files",
       R"({"id":1,"result":{"hidden_complete":true}})"
       "\n",
       "server response did not contain files"},
      {"files not a list",
       R"({"id":1,"result":{"files":"a","hidden_complete":true}})"
       "\n",
       "server response did not contain files"},
      {"no result",
       R"({"id":1})"
       "\n",
       "server response did not contain a result"},
      {"error reply",
       R"({"error":{"code":-32001,"message":"filename index is not ready"}})"
       "\n",
       "server error: filename index is not ready"},
      {"closed connection", "", "JSON error: parse error: unexpected end of input; unexpected character"},
      {"cut off inside the list", R"({"id":1,"result":{"files":["a.rs","b.)",
       "JSON error: parse error: unexpected end of input; unterminated string"},
      {"line ends inside the list", "{\"id\":1,\"result\":{\"files\":[\"a.rs\",\n\"b.rs\"]}}\n",
       "JSON error: parse error: the reply line ended inside its value"},
      {"files twice", R"({"id":1,"result":{"files":["a.rs"],"files":["b.rs"],"hidden_complete":true}})"
       "\n",
       "JSON error: duplicate field `files`"},
      {"path not UTF-8", "{\"id\":1,\"result\":{\"files\":[\"a\xFF.rs\"],\"hidden_complete\":true}}\n",
       "JSON error: parse error: invalid UTF-8 in a string"},
      // The listing is read before the members after it, which still decide first.
      {"error after the listing",
       R"({"id":1,"result":{"files":["a.rs",3,"../x"],"hidden_complete":true},)"
       R"("error":{"code":-32001,"message":"filename index is not ready"}})"
       "\n",
       "server error: filename index is not ready"},
      {"coverage after a bad path", files_reply({3, "../x"}, false),
       "server does not support complete hidden-file coverage"},
      {"non-string path before an unusable one", files_reply({"a.rs", 3, "../x"}),
       "server returned a non-string file path"},
      {"unusable path before a non-string one", files_reply({"a.rs", "../x", 3}),
       "server returned a file path that is not index-relative"},
      {"files as an object", R"({"id":1,"result":{"files":{"a":"b"},"hidden_complete":true}})"
       "\n",
       "server response did not contain files"},
      {"path above the root", files_reply({"a.rs", "../../etc/passwd"}),
       "server returned a file path that is not index-relative"},
      {"absolute path", files_reply({"/etc/shadow"}),
       "server returned a file path that is not index-relative"},
      {"empty component", files_reply({"a.rs", "sub//b.rs"}),
       "server returned a file path that is not index-relative"},
      {"empty path", files_reply({""}), "server returned a file path that is not index-relative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = list(c.reply, IndexScope::root());
    // Several lists begin with the good path "a.rs"; the call must still fail as a whole and not
    // return the paths read so far.
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zorvid::search
