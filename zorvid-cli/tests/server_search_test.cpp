// End-to-end tests of searches and listings answered by an index server: the built program
// against a stand-in server on 127.0.0.1 announced in the index directory.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "index/meta.h"
#include "rpc/serve_info.h"
#include "testing/fake_server.h"

namespace zorvid_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

const char* const kFallback =
    "Server unavailable or index coverage not ready, falling back to local index\n";

class ServerSearch : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    root_ = fs::canonical(root_);
    write("sub/a.rs", "needle here\n");
    write("sub/deep/b.rs", "no match\n");
    // The metadata names the root, so a target below it is searched with a directory scope.
    fs::create_directories(root_ / ".zorvid");
    ASSERT_TRUE(zorvid_core::IndexMeta::create(root_.string(), 2, 0).save(root_ / ".zorvid"));
  }

  static std::string reply(const json& result) {
    return json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", result}}.dump() + "\n";
  }
};

TEST_F(ServerSearch, RowsComeFromTheServerWithTheTargetsPrefix) {
  const json spans = {{0, 1}};
  const json rows = {{{"type", "match"},
                      {"file", "sub/a.rs"},
                      {"line", 1},
                      {"content", "served"},
                      {"spans", spans}},
                     {{"type", "match"},
                      {"file", "sub/deep/b.rs"},
                      {"line", 4},
                      {"content", "x"},
                      {"spans", spans}}};
  FakeServer server({{reply({{"hidden_complete", true}, {"matches", rows}, {"elapsed_ms", 2.5}})}});
  server.write_record(root_ / ".zorvid");
  RunResult run = run_zorvid(root_, {"--index-path", ".zorvid", "--stats", "needle", "sub"});
  EXPECT_EQ(run.status, 0);
  // Standard output is not a terminal: no line numbers.
  EXPECT_EQ(run.out, "sub/a.rs:served\nsub/deep/b.rs:x\n");
  EXPECT_THAT(run.err, HasSubstr("2 matches (2 matched lines) in 2.5ms (via server)\n"));
  const std::vector<std::string> requests = server.finish();
  ASSERT_EQ(requests.size(), 1u);
  const json request = json::parse(requests[0]);
  EXPECT_EQ(request.at("id"), 1);
  EXPECT_EQ(request.at("method"), "search");
  EXPECT_EQ(request.at("params").at("scope"), "sub/");
  EXPECT_EQ(request.at("params").at("pattern"), "needle");
}

// JSON statistics through a server: the request asks for the bytes searched. A server that
// sends them gives the file's "end" record the bytes of its first row and the summary the
// result's totals, as the local index counts them; an earlier server, which sends none, leaves
// them at 0, its rows printed all the same.
TEST_F(ServerSearch, JsonStatisticsTakeTheBytesTheServerSearched) {
  const json counted_row = {{"bytes", 12},        {"columns", {1}}, {"content", "needle here"},
                            {"file", "sub/a.rs"}, {"line", 1},      {"offset", 0},
                            {"spans", {{0, 6}}},  {"term", 1},      {"type", "match"}};
  json earlier_row = counted_row;
  earlier_row.erase("bytes");
  struct Case {
    const char* name;
    json result;
    std::uint64_t file_bytes;
    std::uint64_t total_bytes;
    std::uint64_t searches;
  };
  const Case cases[] = {
      {"a server that counts",
       {{"bytes_searched", 21},
        {"hidden_complete", true},
        {"matches", json::array({counted_row})},
        {"searches", 2}},
       12,
       21,
       2},
      {"an earlier server",
       {{"hidden_complete", true}, {"matches", json::array({earlier_row})}},
       0,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({{reply(c.result)}});
    server.write_record(root_ / ".zorvid");
    const RunResult run = run_zorvid(root_, {"--index-path", ".zorvid", "--json", "needle", "sub"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::vector<json> records;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
    ASSERT_EQ(records.size(), 4u) << run.out;
    EXPECT_EQ(records[0]["type"], "begin");
    EXPECT_EQ(records[1]["data"]["path"]["text"], "sub/a.rs");
    EXPECT_EQ(records[2]["type"], "end");
    EXPECT_EQ(records[2]["data"]["stats"]["bytes_searched"], c.file_bytes);
    EXPECT_EQ(records[2]["data"]["stats"]["searches"], 1);
    EXPECT_EQ(records[3]["type"], "summary");
    EXPECT_EQ(records[3]["data"]["stats"]["bytes_searched"], c.total_bytes);
    EXPECT_EQ(records[3]["data"]["stats"]["searches"], c.searches);
    const std::vector<std::string> requests = server.finish();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0])["params"]["searched_bytes"], true);
  }
}

TEST_F(ServerSearch, UnusableReplyFallsBackAndPrintsOnlyTheLocalResult) {
  const json rows = {{{"type", "match"}, {"file", "sub/a.rs"}, {"line", 1}, {"content", "served"}}};
  FakeServer server({{reply({{"matches", rows}})}});  // no "hidden_complete"
  server.write_record(root_ / ".zorvid");
  RunResult run = run_zorvid(root_, {"--index-path", ".zorvid", "needle", "sub"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "sub/a.rs:needle here\n");
  EXPECT_THAT(run.err, ::testing::StartsWith(kFallback));
  EXPECT_EQ(server.finish().size(), 1u);
}

// Every error reply, whatever its code, is a failed server search: the fall-back line is
// printed once, with --quiet and --no-messages too, and the tree answers the search.
TEST_F(ServerSearch, EveryErrorReplyPrintsTheFallBackLine) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case replies[] = {
      {"parameters refused",
       R"({"error":{"code":-32602,"message":"unrecognized file type: nosuch"},"id":1})"
       "\n"},
      {"parameters refused without a message", R"({"error":{"code":-32602},"id":1})" "\n"},
      {"coverage not ready",
       R"({"error":{"code":-32001,"message":"index coverage is not ready"},"id":1})" "\n"},
      {"internal error", R"({"error":{"code":-32603,"message":"boom"},"id":1})" "\n"},
  };
  struct Mode {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Mode modes[] = {
      {{}, "sub/a.rs:needle here\n", 0},
      {{"--quiet"}, "", 0},
      {{"--no-messages"}, "sub/a.rs:needle here\n", 0},
  };
  for (const Case& c : replies) {
    for (const Mode& mode : modes) {
      SCOPED_TRACE(std::string(c.name) + " " + testing::PrintToString(mode.args));
      FakeServer server({{c.reply}});
      server.write_record(root_ / ".zorvid");
      std::vector<std::string> args = {"--index-path", ".zorvid"};
      args.insert(args.end(), mode.args.begin(), mode.args.end());
      args.insert(args.end(), {"needle", "sub"});
      RunResult run = run_zorvid(root_, args);
      EXPECT_EQ(run.status, mode.status);
      EXPECT_EQ(run.out, mode.out);
      EXPECT_THAT(run.err, ::testing::StartsWith(kFallback));
      EXPECT_EQ(run.err.find(kFallback, 1), std::string::npos) << run.err;
      EXPECT_EQ(server.finish().size(), 1u);
    }
  }
}

// A listener that the record names (same user, so it passes every check on the record) but
// that answers with names no index holds gets no line of its reply printed: the search and the
// listing fall back and show only what the tree holds.
TEST_F(ServerSearch, RepliesNamingPathsOutsideTheTreeFallBack) {
  const json spans = {{0, 4}};
  const json rows = {
      {{"type", "match"}, {"file", "sub/a.rs"}, {"line", 1}, {"content", "FAKE"}, {"spans", spans}},
      {{"type", "match"},
       {"file", "sub/../../../../etc/passwd"},
       {"line", 1},
       {"content", "FAKE root:x:0:0"},
       {"spans", spans}},
      {{"type", "match"},
       {"file", "/etc/shadow"},
       {"line", 1},
       {"content", "FAKE2"},
       {"spans", spans}}};
  const json files = {"sub/a.rs", "sub/../../../../etc/passwd", "/etc/shadow", "sub//x"};
  for (const std::string& target : {std::string("sub"), root_.string()}) {
    SCOPED_TRACE(target);
    const std::string prefix = target == "sub" ? "sub/" : root_.string() + "/sub/";
    FakeServer server({{reply({{"hidden_complete", true}, {"matches", rows}})},
                       {reply({{"hidden_complete", true}, {"files", files}})}});
    server.write_record(root_ / ".zorvid", 0600);
    RunResult search = run_zorvid(root_, {"--index-path", ".zorvid", "needle", target});
    EXPECT_EQ(search.status, 0);
    EXPECT_EQ(search.out, prefix + "a.rs:needle here\n");
    EXPECT_THAT(search.err, ::testing::StartsWith(kFallback));
    RunResult listing =
        run_zorvid(root_, {"--index-path", ".zorvid", "--files", "--sort", "path", target});
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.out, prefix + "a.rs\n" + prefix + "deep/b.rs\n");
    EXPECT_EQ(server.finish().size(), 2u);
  }
}

TEST_F(ServerSearch, RecordWritableByOthersIsNotAskedAndFallsBack) {
  FakeServer server({}, std::chrono::seconds(5));
  server.write_record(root_ / ".zorvid", 0666);
  RunResult run = run_zorvid(root_, {"--index-path", ".zorvid", "needle", "sub"});
  EXPECT_EQ(run.out, "sub/a.rs:needle here\n");
  EXPECT_THAT(run.err, ::testing::StartsWith(kFallback));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ServerSearch, FilesListingFromTheServer) {
  FakeServer server({{reply(
      {{"files", {"sub/a.rs", "sub/deep/b.rs"}}, {"complete", true}, {"hidden_complete", true}})}});
  server.write_record(root_ / ".zorvid");
  RunResult run = run_zorvid(root_, {"--index-path", ".zorvid", "--files", "sub"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "sub/a.rs\nsub/deep/b.rs\n");
  const std::vector<std::string> requests = server.finish();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0],
      R"({"id":1,"jsonrpc":"2.0","method":"files","params":{"hidden":false,"scope":"sub/"}})");
}

// A server whose lock shows no port (one of an earlier release holds it without a mark, or its
// mark was erased) is asked which index directory it serves. Where its answer names this one,
// searches and listings are its; where it names none (an earlier release's) or another one,
// the search scans and the listing walks after the fall-back line (and, for the earlier
// release, a note on restarting it): neither answers from the index on disk, which may lack
// what the server has taken in.
TEST_F(ServerSearch, AServerWhoseLockShowsNoPortAnswersOnlyWhereItNamesTheDirectory) {
  const fs::path index_dir = root_ / ".zorvid";
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  const auto status = [](std::optional<fs::path> served) {
    json result = {{"num_files", 2},      {"num_trigrams", 0},       {"cache_size", 0},
                   {"cache_capacity", 1}, {"watcher_active", false}, {"hidden_complete", true}};
    if (served) {
      const auto id = *zorvid::serve::dir_identity(*served);
      result[zorvid::serve::kServedDirMember] = {
          {"device", id.device}, {"inode", id.inode}, {"path", served->string()}};
    }
    return reply(result);
  };
  const json rows = {{{"type", "match"}, {"file", "sub/a.rs"}, {"line", 1}, {"content", "served"}}};
  const std::string searched = reply({{"hidden_complete", true}, {"matches", rows}});
  const std::string listed =
      reply({{"files", {"sub/a.rs"}}, {"complete", true}, {"hidden_complete", true}});
  struct Case {
    const char* name;
    std::optional<fs::path> served;
    bool answered;    // the search and the listing are the server's
    bool older_note;  // the note for a server of an earlier release
  };
  const Case cases[] = {
      {"its answer names this index directory", index_dir, true, false},
      {"its answer names none", std::nullopt, false, true},
      {"its answer names another directory", other, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected_err = [&](std::uint16_t port) {
      if (c.answered) return std::string();
      std::string err = kFallback;
      if (c.older_note) {
        err += "note: the server on port " + std::to_string(port) +
               " does not say which index directory it serves (an earlier release's); restart "
               "`zorvid serve` with this release to let searches use it\n";
      }
      return err;
    };
    {
      fs::remove(index_dir / "serve.lock");
      FakeServer server({{status(c.served)}, {searched}});
      server.write_record(index_dir, 0600, false);
      RunResult run = run_zorvid(root_, {"--index-path", ".zorvid", "needle", "sub"});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, c.answered ? "sub/a.rs:served\n" : "sub/a.rs:needle here\n");
      EXPECT_EQ(run.err, expected_err(server.port()));
      EXPECT_EQ(server.requests().size(), c.answered ? 2u : 1u);
    }
    {
      fs::remove(index_dir / "serve.lock");
      FakeServer server({{status(c.served)}, {listed}});
      server.write_record(index_dir, 0600, false);
      // Sorted: a walk lists on several threads, in no fixed order.
      RunResult run =
          run_zorvid(root_, {"--index-path", ".zorvid", "--files", "--sort", "path", "sub"});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, c.answered ? "sub/a.rs\n" : "sub/a.rs\nsub/deep/b.rs\n");
      EXPECT_EQ(run.err, expected_err(server.port()));
      EXPECT_EQ(server.requests().size(), c.answered ? 2u : 1u);
    }
  }
}

// A server whose answer fails after more rows than the program holds back were printed: the
// rows stay printed once, nothing is searched again, and the run ends with status 2 and a
// message that says what happened.
TEST_F(ServerSearch, AnswerFailingAfterRowsWerePrintedEndsWithStatusTwo) {
  std::string text = R"({"id":1,"jsonrpc":"2.0","result":{"matches":[)";
  const int rows = 40000;
  for (int i = 0; i < rows; ++i) {
    if (i != 0) text += ',';
    text += json{{"type", "match"},
                 {"file", "sub/f" + std::to_string(i) + ".rs"},
                 {"line", 1},
                 {"content", "needle " + std::string(90, 'x')}}
                .dump();
  }
  text += R"(],"error":{"code":-32603,"message":"regex match error: match limit exceeded"}}})";
  text += "\n";
  FakeServer server({{text}});
  server.write_record(root_ / ".zorvid");
  RunResult run = run_zorvid(root_, {"--index-path", ".zorvid", "needle", "sub"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "zorvid: the server's answer broke off after part of it was printed: server error: "
            "regex match error: match limit exceeded\n");
  // Every row the server sent was printed once, and nothing of the local search.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), rows);
  EXPECT_EQ(run.out.find("needle here"), std::string::npos);
  EXPECT_EQ(run.out.rfind("sub/f0.rs:needle ", 0), 0u);
}

// The test build of the program, whose bound on each read of a search's or a listing's reply
// is `bound` instead of 300 s; `status` keeps its own 5 s.
RunResult run_with_read_bound(const fs::path& cwd, std::vector<std::string> args,
                              std::chrono::milliseconds bound) {
  args.insert(args.begin(), ZORVID_HOOKED_BINARY);
  RunOptions options;
  options.env = {"ZORVID_TEST_REPLY_WAIT_MS=" + std::to_string(bound.count())};
  return run_program(cwd, args, options);
}

// A server that accepts and never answers, or stops halfway, holds a client no longer than its
// bound on one read (300 s, here shortened by the test build to 2 s; 5 s for status): each
// command then answers from the disk.
TEST_F(ServerSearch, SilentServerIsGivenUpOnAtTheBound) {
  using std::chrono::seconds;
  const std::string halfway =
      reply({{"hidden_complete", true}, {"matches", json::array()}}).substr(0, 30);
  struct Case {
    const char* name;
    FakeServer::Answer answer;
    std::vector<std::string> args;
    const char* out;
    seconds bound;
  };
  const Case cases[] = {
      {"search, silent halfway",
       {halfway, std::chrono::milliseconds(0), true},
       {"--index-path", ".zorvid", "needle", "sub"},
       "sub/a.rs:needle here\n",
       seconds(2)},
      {"files, silent",
       {"", std::chrono::milliseconds(0), true},
       {"--index-path", ".zorvid", "--files", "--sort", "path", "sub"},
       "sub/a.rs\nsub/deep/b.rs\n",
       seconds(2)},
      {"status, silent",
       {"", std::chrono::milliseconds(0), true},
       {"--index-path", ".zorvid", "status", "."},
       nullptr,
       seconds(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({c.answer}, seconds(60));
    server.write_record(root_ / ".zorvid");
    const auto start = std::chrono::steady_clock::now();
    RunResult run = run_with_read_bound(root_, c.args, seconds(2));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 0) << run.err;
    if (c.out != nullptr) {
      EXPECT_EQ(run.out, c.out);
      if (c.args[2] == "needle") {
        EXPECT_THAT(run.err, ::testing::StartsWith(kFallback));
      }
    } else {
      // The silent server holds the directory: it runs, and the status says so.
      EXPECT_THAT(run.out, HasSubstr("Server:     running (pid " + std::to_string(::getpid()) +
                                     "), did not answer: the server's reply did not arrive in "
                                     "time; the figures above are the index on disk's\n"));
    }
    EXPECT_GE(took, c.bound - std::chrono::milliseconds(500));
    EXPECT_LT(took, c.bound + seconds(5));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// A server whose answer keeps coming is read to its end, although the whole answer takes
// longer than the bound on one read: its rows are printed, and nothing falls back to the disk.
TEST_F(ServerSearch, AnswerThatKeepsComingIsNeverCutOff) {
  using std::chrono::milliseconds;
  const std::string text =
      reply({{"hidden_complete", true},
             {"matches", json::array({{{"type", "match"},
                                       {"file", "sub/a.rs"},
                                       {"line", 1},
                                       {"content", "needle as the server saw it"}}})}});
  // About 5 s in all, a piece every 500 ms, with a bound of 2 s on each read.
  const std::size_t chunk = text.size() / 10 + 1;
  FakeServer server({{text, milliseconds(500), false, chunk}}, std::chrono::seconds(60));
  server.write_record(root_ / ".zorvid");
  const auto start = std::chrono::steady_clock::now();
  RunResult run = run_with_read_bound(root_, {"--index-path", ".zorvid", "needle", "sub"},
                                      std::chrono::seconds(2));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "sub/a.rs:needle as the server saw it\n");
  EXPECT_EQ(run.err, "");
  EXPECT_GT(took, std::chrono::seconds(4));
}

}  // namespace
}  // namespace zorvid_test
