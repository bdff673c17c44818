// End-to-end tests of searches answered by a running `zorvid serve`: the "search" method over
// a real connection, the content cache seen through "status", and the program's own searches
// through the server compared with the local index and the scan.
#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "serve_util.h"

namespace zorvid_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;


// Rows of several files in path order, each file's rows kept in their own order. The server
// answers in the index's file-id order, which follows the build's parallel walk, so which of two
// files comes first varies from build to build.
json by_file(json rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    return a["file"].get<std::string>() < b["file"].get<std::string>();
  });
  return rows;
}

// The match and context records of JSON output (with their offsets), without the begin, end
// and summary records, whose timings differ from run to run.
std::string json_rows(const std::string& out) {
  std::istringstream lines(out);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"type\":\"match\"") != std::string::npos ||
        line.find("\"type\":\"context\"") != std::string::npos) {
      kept += line + "\n";
    }
  }
  return kept;
}

// The statistics of JSON output's end and summary records, without the times and the bytes
// printed (whose time texts vary in length): what the search counted, file by file and in all.
std::string json_stats(const std::string& out) {
  std::istringstream lines(out);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    json record = json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.contains("data")) continue;
    const std::string type = record.value("type", "");
    if (type != "end" && type != "summary") continue;
    json& data = record["data"];
    data.erase("elapsed_total");
    data["stats"].erase("elapsed");
    data["stats"].erase("bytes_printed");
    kept += record.dump() + "\n";
  }
  return kept;
}

class ServeSearch : public ServeTree {
 protected:
  void SetUp() override {
    ServeTree::SetUp();
    write("t/src/a.txt", "say hello\nbye\nhello again\n");
    write("t/src/b.txt", "nothing here\n");
    // Binary by content, but only past the part the index build looks at.
    std::string blob = "hello in a blob\n" + std::string(9000, 'x') + "\n";
    blob += '\0';
    blob += "tail\n";
    write("t/blob.txt", blob);
  }

  void build() {
    RunResult built = run_zorvid(root_, {"index", "t"});
    ASSERT_EQ(built.status, 0) << built.err;
  }

  void start() {
    start_server({"serve", "--no-watch", "t"}, "[trace] file watcher disabled (--no-watch)\n");
  }

  json ask(const json& request) {
    auto line = client_->ask(request.dump());
    EXPECT_TRUE(line.has_value());
    return line ? json::parse(*line) : json();
  }

  json search(const json& params) {
    json reply = ask({{"id", 1}, {"method", "search"}, {"params", params}});
    return reply.contains("result") ? reply["result"] : reply;
  }
};

TEST_F(ServeSearch, RowsOfTheFixture) {
  build();
  start();
  json result = search({{"pattern", "hello"}});
  ASSERT_TRUE(result.contains("matches")) << result.dump();
  EXPECT_TRUE(result["elapsed_ms"].is_number_float());
  result.erase("elapsed_ms");
  result["matches"] = by_file(result["matches"]);
  const json expected = json::parse(R"({"hidden_complete":true,"matches":[
    {"file":"blob.txt","lines":1,"offset":9017,"type":"binary"},
    {"columns":[5],"content":"say hello","file":"src/a.txt","line":1,"offset":0,"spans":[[4,9]],"term":1,"type":"match"},
    {"columns":[1],"content":"hello again","file":"src/a.txt","line":3,"offset":14,"spans":[[0,5]],"term":1,"type":"match"}],
    "num_matches":3})");
  EXPECT_EQ(result, expected);
  EXPECT_TRUE(
      server_->wait_for("[trace] search: pattern=\"hello\" case_insensitive=false "
                        "raw_candidates=2 candidates=2 matches=3 elapsed="));

  json stats = search({{"pattern", "hello"}, {"stats", true}});
  EXPECT_EQ(by_file(stats["file_stats"]), json::parse(R"([{"file":"blob.txt","matched_lines":1,"matches":1},
                            {"file":"src/a.txt","matched_lines":2,"matches":2}])"));
  EXPECT_FALSE(result.contains("file_stats"));

  json files_only = search({{"pattern", "hello"}, {"files_only", true}, {"stats", true}});
  EXPECT_EQ(by_file(files_only["matches"]),
            json::parse(R"([{"file":"blob.txt","lines":1,"offset":9017,"type":"binary"},
                                                  {"file":"src/a.txt","type":"match"}])"));

  json plain = search({{"pattern", "hello"},
                       {"detail", false},
                       {"positions", false},
                       {"scope", "src"},
                       {"before_context", 1}});
  EXPECT_EQ(plain["matches"], json::parse(R"([
    {"content":"say hello","file":"src/a.txt","line":1,"type":"match"},
    {"content":"bye","file":"src/a.txt","line":2,"type":"context"},
    {"content":"hello again","file":"src/a.txt","line":3,"type":"match"}])"));

  json lines =
      search({{"pattern", "hello"}, {"binary_lines", true}, {"glob", json::array({"blob*"})}});
  ASSERT_EQ(lines["matches"].size(), 2u) << lines.dump();
  EXPECT_EQ(lines["matches"][1]["type"], "match");

  // Asked for the bytes searched, the first row of each file counted carries them, and the
  // result the totals; a binary file is counted nowhere, as a directory search passes it over.
  // Asked for nothing of the kind (as every earlier client asks), no row and no result holds
  // them: see the first answer above.
  json counted = search({{"pattern", "hello"}, {"searched_bytes", true}, {"before_context", 1}});
  counted.erase("elapsed_ms");
  counted["matches"] = by_file(counted["matches"]);
  EXPECT_EQ(counted, json::parse(R"({"bytes_searched":26,"hidden_complete":true,"matches":[
    {"file":"blob.txt","lines":1,"offset":9017,"type":"binary"},
    {"bytes":26,"columns":[5],"content":"say hello","file":"src/a.txt","line":1,"offset":0,"spans":[[4,9]],"term":1,"type":"match"},
    {"content":"bye","file":"src/a.txt","line":2,"offset":10,"term":1,"type":"context"},
    {"columns":[1],"content":"hello again","file":"src/a.txt","line":3,"offset":14,"spans":[[0,5]],"term":1,"type":"match"}],
    "num_matches":4,"searches":1})"));
  // A file searched without a match counts too: b.txt holds the word's trigrams, not the word.
  json none = search({{"pattern", "noth"}, {"word_boundary", true}, {"searched_bytes", true}});
  EXPECT_EQ(none["matches"], json::array());
  EXPECT_EQ(none["searches"], 1);
  EXPECT_EQ(none["bytes_searched"], 13);
}

TEST_F(ServeSearch, ParameterErrors) {
  build();
  start();
  struct Case {
    const char* name;
    json params;
    const char* message;  // nullptr: only the code is checked
  };
  const Case cases[] = {
      {"engine", {{"pattern", "x"}, {"engine", "PCRE2"}}, "unrecognized regex engine"},
      {"encoding", {{"pattern", "x"}, {"encoding", "klingon"}}, "unsupported encoding: klingon"},
      {"pattern", {{"pattern", "(unclosed"}}, nullptr},
      {"types",
       {{"pattern", "x"}, {"types", json::array({"nosuchtype"})}},
       "unrecognized file type: nosuchtype"},
      {"scope",
       {{"pattern", "x"}, {"scope", "../up"}},
       "scope must be an index-relative directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json reply = ask({{"id", 3}, {"method", "search"}, {"params", c.params}});
    EXPECT_EQ(reply["error"]["code"], -32602) << reply.dump();
    if (c.message != nullptr) {
      EXPECT_EQ(reply["error"]["message"], c.message);
    }
  }
}

TEST_F(ServeSearch, IdenticalSearchesFillTheCacheOnce) {
  build();
  start();
  auto status = [&] { return ask({{"id", 2}, {"method", "status"}})["result"]; };
  search({{"pattern", "hello"}, {"scope", "src"}});
  search({{"pattern", "hello"}, {"scope", "src"}});
  json filled = status();
  EXPECT_EQ(filled["cache_size"], 1);
  EXPECT_GT(filled["cache_bytes"].get<std::uint64_t>(), 0u);
  json latin1 = search({{"pattern", "nothing"}, {"encoding", "latin1"}});
  EXPECT_EQ(latin1["num_matches"], 1);
  json after = status();
  EXPECT_EQ(after["cache_size"], filled["cache_size"]);
  EXPECT_EQ(after["cache_bytes"], filled["cache_bytes"]);
}

TEST_F(ServeSearch, ProgramSearchesGoThroughTheServer) {
  build();
  RunResult local = run_zorvid(root_, {"-n", "hello", "t"});
  ASSERT_EQ(local.status, 0) << local.err;
  start();
  RunResult served = run_zorvid(root_, {"-n", "hello", "t"});
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, local.out);
  EXPECT_EQ(served.err, "");
  EXPECT_TRUE(server_->wait_for("[trace] search: pattern=\"hello\""));

  // A server that died without removing serve.json took its lock with it: the record names no
  // server, and the local index answers without a word.
  ASSERT_EQ(::kill(server_->pid(), SIGKILL), 0);
  ASSERT_TRUE(server_->exited(std::chrono::milliseconds(10000)));
  ASSERT_TRUE(fs::exists(root_ / "t/.zorvid/serve.json"));
  RunResult fallback = run_zorvid(root_, {"-n", "hello", "t"});
  EXPECT_EQ(fallback.status, 0);
  EXPECT_EQ(fallback.err, "");
  EXPECT_EQ(fallback.out, local.out);
}

// A directory of the served tree with an index of its own answers from it as of its build,
// which the tree's server does not keep: `zorvid index` of it, its searches and its status say
// so, and --index-path of the tree's index searches it with the server.
TEST_F(ServeSearch, NestedIndexBesideTheTreesServerIsNamed) {
  build();
  start();
  const std::string tree = (root_ / "t").string();
  const std::string index = tree + "/.zorvid";
  const RunResult built = run_zorvid(root_, {"index", "t/src"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_THAT(built.err, HasSubstr(" leave alone, and the server running for " + tree +
                                   " does not keep it current; search with `--index-path " + index +
                                   "` to use the tree's index instead\n"));
  const std::string warning =
      "warning: " + tree + "/src/.zorvid answers as of its build: it lies inside " + tree +
      ", whose server keeps " + index + " current, not this index; pass `--index-path " + index +
      "` to search with that server\n";
  RunResult run = run_zorvid(root_, {"-l", "hello", "t/src"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/src/a.txt\n");
  EXPECT_EQ(run.err, warning);
  run = run_zorvid(root_, {"status", "t/src"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, warning);
  run = run_zorvid(root_, {"--index-path", "t/.zorvid", "-l", "bye", "t/src"});
  EXPECT_EQ(run.out, "t/src/a.txt\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(server_->wait_for("[trace] search: pattern=\"bye\""));
}

// How a tree of the table below is laid out as a repository.
enum class Repo { None, Git, GitIgnoringCase };

// A directory that a build left out holds nothing in the index, whatever left it out: the
// tree's ignore files (build/ of the .gitignore, a nested gen/, a .ignore's cache/), a name
// excluded from `zorvid index` or `zorvid serve`, the root's p4ignore.ini, the .gitignore that a
// build made with --no-require-git honoured outside a repository, or a rule of a repository
// that ignores case. Named as the target of a search or a listing through that index, locally
// and through its server, it is scanned and walked as the scan road does, printing what
// `--no-index` prints; the server, which holds nothing of it, is not asked.
TEST_F(ServeSearch, DirectoriesTheIndexLeavesOutAreScanned) {
  struct Row {
    const char* name;
    const char* tree;  // below root_
    Repo repo;
    std::vector<std::pair<std::string, std::string>> files;  // below the tree
    std::vector<std::string> build;    // options of `zorvid index` and `zorvid serve`
    const char* index_path;            // below root_; empty: the tree's .zorvid
    bool built_by_server;              // the server builds the index, not `zorvid index`
    std::vector<std::string> targets;  // left out, below the tree
  };
  const std::string needle = "needle here\n";
  const std::vector<Row> rows = {
      {"ignore files",
       "ig",
       Repo::Git,
       {{".gitignore", "build/\n"},
        {"src/.gitignore", "gen/\n"},
        {".ignore", "cache/\n"},
        {"build/out/o.txt", needle},
        {"src/gen/g.txt", needle},
        {"cache/c.txt", needle}},
       {},
       "",
       false,
       {"build", "build/out", "src/gen", "cache"}},
      {"index --exclude",
       "ex",
       Repo::None,
       {{"vendor/lib/v.txt", needle}},
       {"--exclude", "vendor"},
       "",
       false,
       {"vendor", "vendor/lib"}},
      {"index --exclude with --index-path",
       "exp",
       Repo::None,
       {{"vendor/lib/v.txt", needle}},
       {"--exclude", "vendor"},
       "exp-index",
       false,
       {"vendor", "vendor/lib"}},
      {"serve --exclude",
       "exs",
       Repo::None,
       {{"vendor/lib/v.txt", needle}},
       {"--exclude", "vendor"},
       "",
       true,
       {"vendor", "vendor/lib"}},
      {"p4ignore.ini",
       "p4",
       Repo::None,
       {{"p4ignore.ini", "gen/\n"}, {"gen/x/g.txt", needle}},
       {},
       "",
       false,
       {"gen", "gen/x"}},
      {"--no-require-git outside a repository",
       "nrg",
       Repo::None,
       {{".gitignore", "gen/\n"}, {"gen/x/g.txt", needle}},
       {"--no-require-git"},
       "",
       false,
       {"gen", "gen/x"}},
      {"a repository that ignores case",
       "ic",
       Repo::GitIgnoringCase,
       {{".gitignore", "BUILD/\n"}, {"ci/build/f.txt", needle}},
       {},
       "",
       false,
       {"ci/build"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tree = row.tree;
    write(tree + "/src/s.txt", needle);  // a directory every build holds
    for (const auto& [path, text] : row.files) write(tree + "/" + path, text);
    if (row.repo != Repo::None) {
      std::vector<std::vector<std::string>> commands = {{"git", "init", "-q", tree}};
      if (row.repo == Repo::GitIgnoringCase) {
        // The case layer works from the git index, so it needs one.
        commands.push_back({"git", "-C", tree, "config", "core.ignorecase", "true"});
        commands.push_back({"git", "-C", tree, "add", ".gitignore", "src/s.txt"});
        commands.push_back({"git", "-C", tree, "-c", "user.name=t", "-c", "user.email=t@t",
                            "commit", "-q", "-m", "init"});
      }
      ASSERT_NO_FATAL_FAILURE(run_commands(root_, commands));
    }
    const std::string index_dir = *row.index_path ? row.index_path : tree + "/.zorvid";
    std::vector<std::string> build_args = row.build;
    if (*row.index_path) build_args.insert(build_args.end(), {"--index-path", index_dir});
    build_args.push_back(tree);

    const auto compare = [&](const char* road) {
      for (const std::string& below : row.targets) {
        const std::string target = tree + "/" + below;
        SCOPED_TRACE(std::string(road) + " " + target);
        const RunResult scanned = run_zorvid(root_, {"--no-index", "-n", "needle", target});
        ASSERT_EQ(scanned.status, 0) << scanned.err;
        const RunResult searched =
            run_zorvid(root_, {"--index-path", index_dir, "-n", "needle", target});
        EXPECT_EQ(searched.status, 0);
        EXPECT_EQ(searched.out, scanned.out);
        EXPECT_EQ(searched.err, "");
        const RunResult walked = run_zorvid(root_, {"--no-index", "--files", target});
        const RunResult listed = run_zorvid(root_, {"--index-path", index_dir, "--files", target});
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(listed.out, walked.out);
        EXPECT_THAT(walked.out, HasSubstr(target + "/"));
      }
    };
    if (!row.built_by_server) {
      std::vector<std::string> index_args = {"index"};
      index_args.insert(index_args.end(), build_args.begin(), build_args.end());
      const RunResult built = run_zorvid(root_, index_args);
      ASSERT_EQ(built.status, 0) << built.err;
      compare("local index");
    }
    std::vector<std::string> serve_args = {"serve", "--no-watch"};
    serve_args.insert(serve_args.end(), build_args.begin(), build_args.end());
    ASSERT_NO_FATAL_FAILURE(start_server(serve_args, kNoWatchReady));
    ASSERT_TRUE(server_->wait_for(kStaleCheckDone)) << server_->err();
    compare("server");
    EXPECT_EQ(server_->err().find("[trace] search:"), std::string::npos);
    // The directories the index holds still go through the server.
    const RunResult served =
        run_zorvid(root_, {"--index-path", index_dir, "-l", "needle", tree + "/src"});
    EXPECT_EQ(served.out, tree + "/src/s.txt\n");
    EXPECT_TRUE(server_->wait_for("[trace] search: pattern=\"needle\""));
    client_.reset();
    ASSERT_EQ(::kill(server_->pid(), SIGINT), 0);
    ASSERT_TRUE(server_->exited(std::chrono::milliseconds(10000)));
    server_.reset();
    // The index a server built answers the same once it has stopped.
    if (row.built_by_server) compare("index built by the server");
  }
}

// Names the index cannot keep as they are (bytes that are not UTF-8, a backslash) are found by
// the server under their own names, as the scan finds them; names that convert alike are each
// searched once.
TEST_F(ServeSearch, NamesKeptConvertedAreFoundAsTheScanFindsThem) {
  // (A name with "\\" beside the file it converts to is left out: the start-up stale check
  // merges the two into one entry of a new generation.)
  write("t/back\\slash.txt", "needle 1\n");
  write("t/odd\xFF.txt", "needle 3\n");
  write("t/odd\xFE.txt", "needle 4\n");
  write("t/dir\xFF/sub/deep.txt", "needle 5\n");
  write("t/dir\xFF/plain.txt", "no match\n");
  build();
  start();
  // -l and -c print a line per file name, so they are asked only of names that convert alone.
  const std::vector<std::vector<std::string>> queries{{"--sort", "path", "needle", "t"},
                                                      {"--sort", "path", "-n", "needle [1-4]", "t"},
                                                      {"--sort", "path", "-l", "needle [5]", "t"},
                                                      {"--sort", "path", "-c", "needle 5", "t"},
                                                      {"--files", "--sort", "path", "t"}};
  for (const std::vector<std::string>& args : queries) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult served = run_zorvid(root_, args);
    std::vector<std::string> scan_args = {"--no-index"};
    scan_args.insert(scan_args.end(), args.begin(), args.end());
    RunResult scanned = run_zorvid(root_, scan_args);
    EXPECT_EQ(served.out, scanned.out);
    EXPECT_EQ(served.status, scanned.status);
    EXPECT_EQ(served.err, "");
  }
  RunResult run = run_zorvid(root_, {"--sort", "path", "needle", "t"});
  EXPECT_EQ(run.out,
            "t/back/slash.txt:needle 1\n"
            "t/dir\uFFFD/sub/deep.txt:needle 5\nt/odd\uFFFD.txt:needle 4\n"
            "t/odd\uFFFD.txt:needle 3\n");
  // Every search was answered by the server, not by the local index.
  EXPECT_EQ(count_of(server_->err(), "[trace] search: pattern=\"needle"), 5U);

  // The rows of the "search" method itself.
  json rows = search({{"pattern", "needle [34]"}});
  ASSERT_TRUE(rows.contains("matches")) << rows.dump();
  ASSERT_EQ(rows["matches"].size(), 2U) << rows.dump();
  EXPECT_EQ(rows["matches"][0]["file"], "odd\uFFFD.txt");
  EXPECT_EQ(rows["matches"][1]["file"], "odd\uFFFD.txt");
}

// Candidates are read beneath the root through no link: a directory that became a link out of
// the tree since the build is not followed, as the scan does not follow it.
TEST_F(ServeSearch, DirectoryReplacedByALinkIsNotFollowed) {
  write("t/moved/m.txt", "needle 6\n");
  write("outside/m.txt", "needle secret\n");
  build();
  fs::remove_all(root_ / "t/moved");
  fs::create_directory_symlink(root_ / "outside", root_ / "t/moved");
  start();
  json rows = search({{"pattern", "needle"}});
  ASSERT_TRUE(rows.contains("matches")) << rows.dump();
  EXPECT_EQ(rows["matches"].size(), 0U) << rows.dump();
  RunResult served = run_zorvid(root_, {"needle", "t"});
  EXPECT_EQ(served.out, "");
  EXPECT_EQ(served.status, 1);
}

// Over a generated tree, the three roads print the same. Under the sanitizers, which run each
// of its 222 searches several times slower, the tree is smaller.
TEST_F(ServeSearch, ServerLocalIndexAndScanAgree) {
  constexpr int kFiles = kSanitized ? 1500 : 5000;
  fs::remove_all(root_ / "t");
  fs::create_directories(root_ / "t/.git");
  std::uint64_t seed = 42;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(seed >> 33);
  };
  const std::vector<std::string> words = {"alpha",  "beta", "gamma", "delta", "epsilon",
                                          "zeta",   "eta",  "theta", "iota",  "kappa",
                                          "lambda", "mu",   "nu",    "xi",    "omicron"};
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    const unsigned lines = 1 + next() % 8;
    for (unsigned l = 0; l < lines; ++l) {
      text += words[next() % words.size()] + "_" + std::to_string(next() % 500) + " " +
              words[next() % words.size()] + "\n";
    }
    write("t/d" + std::to_string(f % 37) + "/f" + std::to_string(f) + ".txt", text);
  }
  build();
  std::vector<std::vector<std::string>> queries;
  for (int q = 0; q < 50; ++q) {
    const std::string& w = words[static_cast<std::size_t>(q) % words.size()];
    switch (q % 5) {
      case 0:
        queries.push_back({"-n", w + "_" + std::to_string(q * 7), "t"});
        break;
      case 1:
        queries.push_back({"-i", w.substr(0, 3) + "A_1[0-9]", "t"});
        break;
      case 2:
        queries.push_back(
            {"-c", w + "_4[0-9]+ " + words[static_cast<std::size_t>(q + 3) % words.size()], "t"});
        break;
      case 3:
        queries.push_back({"-w", "-F", w + "_" + std::to_string(q), "t"});
        break;
      default:
        queries.push_back({"-l", "(" + w + "|nu)_99\\b", "t"});
        break;
    }
  }
  // JSON rows print each line's offset in its file, which the server must send.
  queries.push_back({"--json", "theta_1[0-9]", "t"});
  queries.push_back({"--json", "-C", "1", "-i", "ALPHA_2[0-9]", "t"});
  queries.push_back({"-b", "iota_3[0-9]", "t"});
  // Outputs that print counts or names instead of rows, and the row forms of other options.
  queries.push_back({"--count-matches", "(alpha|beta)_[0-9]", "t"});
  queries.push_back({"-c", "-o", "a_[0-9]", "t"});
  queries.push_back({"--count-matches", "-o", "a_[0-9]", "t"});
  queries.push_back({"-c", "-v", "a_1", "t"});
  queries.push_back({"--count-matches", "-v", "a_1", "t"});
  queries.push_back({"-c", "-v", "-m", "2", "ta_[0-9]", "t"});
  queries.push_back({"--count-matches", "-v", "-w", "-o", "mu", "t"});
  queries.push_back({"-c", "-v", "-U", "nu_1[0-9]+ [a-z]+\\n[a-z]+_1", "t"});
  queries.push_back({"-l", "-v", "a_[0-9]", "t"});
  queries.push_back({"-l", "-U", "nu_1[0-9]+ [a-z]+\\n[a-z]+_1", "t"});
  queries.push_back({"-l", "-m", "0", "eta", "t"});
  queries.push_back({"-q", "-v", "a", "t"});
  queries.push_back({"-c", "-m", "1", "ta_[0-9]", "t"});
  queries.push_back({"--count-matches", "-m", "2", "-w", "mu", "t"});
  queries.push_back({"-c", "-U", "nu_1[0-9]+ [a-z]+\\n[a-z]+_1", "t"});
  queries.push_back({"-q", "kappa_13", "t"});
  queries.push_back({"-l", "-m", "3", "eta_4", "t"});
  queries.push_back({"--vimgrep", "lambda_2[0-9]", "t"});
  queries.push_back({"-o", "-r", "<$0>", "zeta_[0-9]+", "t"});
  queries.push_back({"-m", "1", "-n", "omicron", "t"});
  queries.push_back({"-A", "1", "-B", "2", "epsilon_7[0-9]", "t"});
  auto run_all = [&](const std::vector<std::string>& extra) {
    std::vector<RunResult> out;
    for (auto q : queries) {
      q.insert(q.begin(), extra.begin(), extra.end());
      q.insert(q.begin(), {"--sort", "path"});
      out.push_back(run_zorvid(root_, q));
    }
    return out;
  };
  const std::vector<RunResult> index_road = run_all({});
  const std::vector<RunResult> scan_road = run_all({"--no-index"});
  start();
  const std::vector<RunResult> server_road = run_all({});
  int matched = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i][1]);
    if (queries[i][0] == "--json") {
      const std::string rows = json_rows(server_road[i].out);
      EXPECT_EQ(rows, json_rows(index_road[i].out));
      EXPECT_EQ(rows, json_rows(scan_road[i].out));
      // The server counts the files and bytes it searched as the local index counts them (the
      // scan searches every file, so it counts more).
      const std::string stats = json_stats(server_road[i].out);
      EXPECT_EQ(stats, json_stats(index_road[i].out));
      EXPECT_EQ(count_of(stats, "\"bytes_searched\":0,"), 0U) << stats;
      // Not every line of every file starts at offset 0.
      EXPECT_GT(count_of(rows, "\"type\":\"match\""), 1U) << rows;
      EXPECT_LT(count_of(rows, "\"absolute_offset\":0,"), count_of(rows, "\"absolute_offset\":"))
          << rows;
    } else {
      EXPECT_EQ(server_road[i].out, index_road[i].out);
      EXPECT_EQ(server_road[i].out, scan_road[i].out);
    }
    EXPECT_EQ(server_road[i].status, index_road[i].status);
    EXPECT_EQ(server_road[i].err, "");
    matched += server_road[i].status == 0 ? 1 : 0;
  }
  EXPECT_GT(matched, 10);
  // Every one of them was answered by the server.
  const std::string err = server_->err();
  std::size_t searches = 0;
  for (std::size_t at = err.find("[trace] search: "); at != std::string::npos;
       at = err.find("[trace] search: ", at + 1)) {
    ++searches;
  }
  EXPECT_EQ(searches, queries.size());
}

// Counts need no line text, so an inverted count through the server costs the client what it
// costs the local index, however many lines it counts: the server sends one row per file and
// the per-file counts, not every line the count covers.
TEST_F(ServeSearch, InvertedCountNeedsNoMoreMemoryThanTheLocalIndex) {
  fs::remove_all(root_ / "t");
  fs::create_directories(root_ / "t/.git");
  for (int f = 0; f < 12; ++f) {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
      text += "line " + std::to_string(i) + " of file " + std::to_string(f) + " with words\n";
    }
    write("t/f" + std::to_string(f) + ".txt", text);
  }
  build();
  const char* const modes[] = {"-c", "--count-matches"};
  auto query = [](const char* mode) {
    return std::vector<std::string>{"--sort", "path", mode, "-v", "zzqqxx", "t"};
  };
  std::vector<RunResult> local_runs;
  for (const char* mode : modes) local_runs.push_back(run_zorvid(root_, query(mode)));
  start();
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    SCOPED_TRACE(modes[i]);
    const RunResult& local = local_runs[i];
    ASSERT_EQ(local.status, 0) << local.err;
    ASSERT_EQ(count_of(local.out, ":20000\n"), 12U) << local.out;
    const RunResult served = run_zorvid(root_, query(modes[i]));
    EXPECT_EQ(served.status, 0);
    EXPECT_EQ(served.err, "");
    EXPECT_EQ(served.out, local.out);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::uint64_t allowed = 4 * local.peak_rss_bytes;
#else
    const std::uint64_t allowed = 2 * local.peak_rss_bytes;
#endif
    EXPECT_LE(served.peak_rss_bytes, allowed)
        << "client peak " << (served.peak_rss_bytes >> 20) << " MiB, local index "
        << (local.peak_rss_bytes >> 20) << " MiB";
  }
  EXPECT_EQ(count_of(server_->err(), "[trace] search: pattern=\"zzqqxx\""), 2U);
}

// -l and -q name files without their lines: a file whose one matching line is many MiB long
// costs the client no more than naming it with --stats, where the rows never carried text.
TEST_F(ServeSearch, FileNamesNeedNoLineText) {
  {
    // Freed before the program runs: a child's peak counts what this process held when it
    // forked.
    std::string long_line(12 << 20, 'a');
    long_line.replace(long_line.size() / 2, 8, " needle ");
    long_line += '\n';
    write("t/long.txt", long_line);
  }
  build();
  start();
  const RunResult with_stats = run_zorvid(root_, {"--stats", "-l", "needle", "t"});
  ASSERT_EQ(with_stats.status, 0) << with_stats.err;
  struct Case {
    std::vector<std::string> args;
    const char* out;
  };
  const Case cases[] = {{{"--sort", "path", "-l", "needle", "t"}, "t/long.txt\n"},
                        {{"-q", "needle", "t"}, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 3]);
    const RunResult served = run_zorvid(root_, c.args);
    EXPECT_EQ(served.status, 0);
    EXPECT_EQ(served.err, "");
    EXPECT_EQ(served.out, c.out);
    // The line is 12 MiB; the client's peak stays within a quarter of that of the --stats run.
    EXPECT_LE(served.peak_rss_bytes, with_stats.peak_rss_bytes + (3 << 20))
        << "client peak " << (served.peak_rss_bytes >> 20) << " MiB, with --stats "
        << (with_stats.peak_rss_bytes >> 20) << " MiB";
  }
  EXPECT_EQ(count_of(server_->err(), "[trace] search: pattern=\"needle\""), 3U);
}

// A pattern that does not compile, or a type nobody defined, is refused by the server (-32602)
// like any request it cannot answer: the program prints the fall-back line, even under --quiet
// or --no-messages, and then what the local index prints without a server.
TEST_F(ServeSearch, RefusedParametersPrintTheFallBackLineThenTheLocalError) {
  const std::string fall_back =
      "Server unavailable or index coverage not ready, falling back to local index\n";
  build();
  const std::vector<std::vector<std::string>> queries = {
      {"foo(", "t"},
      {"-t", "nosuchtype", "hello", "t"},
      {"-c", "-v", "a{2,1}", "t"},
      {"--quiet", "foo(", "t"},
      {"--no-messages", "-t", "nosuchtype", "hello", "t"}};
  std::vector<RunResult> local;
  for (const std::vector<std::string>& q : queries) local.push_back(run_zorvid(root_, q));
  start();
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(queries[i]));
    ASSERT_EQ(local[i].status, 2);
    ASSERT_EQ(local[i].err.find("falling back"), std::string::npos);
    const RunResult served = run_zorvid(root_, queries[i]);
    EXPECT_EQ(served.err, fall_back + local[i].err);
    EXPECT_EQ(served.status, local[i].status);
    EXPECT_EQ(served.out, local[i].out);
  }
  // The server is still asked, and answers, the next search.
  const RunResult next = run_zorvid(root_, {"hello", "t"});
  EXPECT_EQ(next.err, "");
  EXPECT_TRUE(server_->wait_for("[trace] search: pattern=\"hello\""));
}

// Whether two files hold the same bytes, read a block at a time (the answers compared are tens
// of MiB, and the test process keeps no copy of them that a later child's peak would count).
bool same_contents(const fs::path& a, const fs::path& b) {
  std::ifstream in_a(a, std::ios::binary);
  std::ifstream in_b(b, std::ios::binary);
  std::vector<char> block_a(1 << 20);
  std::vector<char> block_b(1 << 20);
  while (in_a && in_b) {
    in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
    in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
    if (in_a.gcount() != in_b.gcount() ||
        !std::equal(block_a.begin(), block_a.begin() + in_a.gcount(), block_b.begin())) {
      return false;
    }
  }
  return in_a.eof() && in_b.eof();
}

// An answer far larger than anything held back on its way (a word list, one word a row, each
// row naming its file by a long path) goes through the server in bounded pieces: the program
// prints what the local index prints, byte for byte and in the same order, and neither the
// client's peak nor the server's growth goes more than a fixed bound, a quarter of the answer,
// past its figure for a short answer (the counts) of the same search: holding the answer whole
// in either would take four times that bound. The sanitizers keep freed memory in quarantine,
// so their lanes compare the answers on a smaller tree and leave the memory figures out.
TEST_F(ServeSearch, WordListStreamsInBoundedPieces) {
  fs::remove_all(root_ / "t");
  fs::create_directories(root_ / "t/.git");
  std::uint64_t seed = 7;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(seed >> 33);
  };
  const std::vector<std::string> words = {"rd", "wr", "buf", "lk", "q", "ix", "pg", "nd", "tr"};
  const std::string dir = "t/a_directory_whose_long_name_every_row_of_the_answer_repeats_";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kFiles = 200;
#else
  constexpr int kFiles = 1100;
#endif
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    while (text.size() < 4000) {
      text += words[next() % words.size()] + " " + words[next() % words.size()] + " " +
              std::to_string(next() % 64) + "\n";
    }
    write(dir + std::to_string(f % 7) + "/file_of_the_word_list_" + std::to_string(f) + ".c",
          text);
  }
  build();
  const std::vector<std::string> query = {"-o", "-n", "\\w+", "t"};
  std::vector<std::string> counts = query;
  counts.insert(counts.begin(), "-c");
  RunOptions slow;
  slow.timeout_seconds = 300;
  RunOptions to_local = slow;
  to_local.stdout_path = (root_ / "local.out").string();
  RunOptions to_served = slow;
  to_served.stdout_path = (root_ / "served.out").string();
  const RunResult local = run_zorvid(root_, query, to_local);
  ASSERT_EQ(local.status, 0) << local.err;
  const std::uint64_t answer = fs::file_size(to_local.stdout_path);

  start();
  // The short answer goes first, so that the server's figure to compare with includes what
  // any search of this tree brings in (its index, its contents read once).
  const RunResult counted = run_zorvid(root_, counts, slow);
  ASSERT_EQ(counted.status, 0) << counted.err;
  const auto server_before = status_bytes(server_->pid(), "VmHWM:");
  ASSERT_TRUE(server_before);
  const RunResult served = run_zorvid(root_, query, to_served);
  const auto server_after = status_bytes(server_->pid(), "VmHWM:");
  ASSERT_TRUE(server_after);
  EXPECT_EQ(served.status, 0);
  EXPECT_EQ(served.err, "");
  EXPECT_EQ(fs::file_size(to_served.stdout_path), answer);
  EXPECT_TRUE(same_contents(to_local.stdout_path, to_served.stdout_path));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr std::uint64_t kBound = std::uint64_t{32} << 20;
  EXPECT_GT(answer, 4 * kBound);
  EXPECT_LE(served.peak_rss_bytes, counted.peak_rss_bytes + kBound)
      << "client peak " << (served.peak_rss_bytes >> 20) << " MiB, with the counts "
      << (counted.peak_rss_bytes >> 20) << " MiB, answer " << (answer >> 20) << " MiB";
  EXPECT_LE(*server_after - *server_before, kBound)
      << "server peak grew by " << ((*server_after - *server_before) >> 20) << " MiB, answer "
      << (answer >> 20) << " MiB";
#endif
}

// A file on which the backtracking engine gives up fails the server's search: the program falls
// back to the local index, which reports the file and ends the run with status 2, although the
// other file matched.
TEST_F(ServeSearch, FileErrorThroughTheServerEndsWithStatusTwo) {
  write("t/src/bad.txt", std::string(30, 'x') + "-y\n");
  build();
  start();
  RunResult run =
      run_zorvid(root_, {"-P", "--sort", "path", "(x+x+)+(?=y)\\1y|again", "t"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "t/src/a.txt:hello again\n");
  // The server was asked first.
  EXPECT_THAT(run.err, ::testing::StartsWith(kFallBack));
  EXPECT_THAT(run.err, HasSubstr("t/src/bad.txt: regex match error: match limit exceeded\n"));
}

}  // namespace
}  // namespace zorvid_test
