// End-to-end tests of `zorvid serve`: the built program serving a temporary tree on
// 127.0.0.1, talked to over real connections, stopped with SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mapped_file.h"
#include "e2e_util.h"
#include "rpc/server_lock.h"
#include "serve_util.h"
#include "testing/fake_server.h"

namespace zorvid_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

class Serve : public RepoRootTree {
 protected:
  void SetUp() override {
    RepoRootTree::SetUp();
    write("t/src/a.txt", "hello world\n");
    write("t/src/sub/b.txt", "hello again\n");
    write("t/README.md", "readme\n");
    write("t/.hidden/c.txt", "hidden hello\n");
    RunResult built = run_zorvid(root_, {"index", "t"});
    ASSERT_EQ(built.status, 0) << built.err;
    index_dir_ = root_ / "t/.zorvid";
  }

  // Starts `zorvid serve --no-watch t` and waits for its ready line.
  std::unique_ptr<ServerProcess> start(const std::string& name = "server") {
    return start_server(root_, {"serve", "--no-watch", "t"},
                        "[trace] file watcher disabled (--no-watch)\n", root_ / (name + ".err"));
  }

  std::uint16_t port_of(const ServerProcess& server) {
    const std::string err = server.err();
    const std::string marker = "TCP on port ";
    const std::size_t at = err.find(marker);
    if (at == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoul(err.substr(at + marker.size())));
  }

  fs::path index_dir_;
};

TEST_F(Serve, AnnouncesItselfAndStopsOnSigint) {
  auto server = start();
  const std::string err = server->err();
  EXPECT_THAT(err, HasSubstr("[trace] opened index: 4 files, "));
  EXPECT_THAT(err, HasSubstr("[trace] serve ready in "));
  EXPECT_THAT(err, HasSubstr(" Cache: max 50000 entries / 1024 MiB (entries over 64 MiB not "
                             "cached). Memory cap: "));
  const std::uint16_t port = port_of(*server);
  ASSERT_NE(port, 0);
  EXPECT_EQ(read_text(index_dir_ / "serve.json"), "{\"pid\":" + std::to_string(server->pid()) +
                                                      ",\"port\":" + std::to_string(port) + "}");
  struct stat st {};
  ASSERT_EQ(::stat((index_dir_ / "serve.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The start-up stale check runs beside the server; its lines come before the last one once
  // it has ended.
  ASSERT_TRUE(server->wait_for(kStaleCheckDone)) << server->err();
  ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
  ASSERT_TRUE(server->exited(std::chrono::milliseconds(20000)));
  EXPECT_EQ(server->status(), 0);
  EXPECT_THAT(server->err(), ::testing::EndsWith("\n[trace] shutting down...\n"));
  EXPECT_FALSE(fs::exists(index_dir_ / "serve.json"));
}

// Connection threads still running do not keep a stopped server alive, and the process ends
// before anything else is printed.
TEST_F(Serve, StopsOnSigintWhileConnectionsAreOpen) {
  auto server = start();
  ASSERT_TRUE(server->wait_for(kStaleCheckDone)) << server->err();
  Client idle(port_of(*server));
  Client half(port_of(*server));
  ASSERT_TRUE(idle.connected() && half.connected());
  ASSERT_TRUE(idle.ask(R"({"id":1,"method":"status"})").has_value());
  ASSERT_TRUE(half.send(R"({"id":2,"method":)"));  // a request line never finished
  ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
  ASSERT_TRUE(server->exited(std::chrono::milliseconds(20000)));
  EXPECT_EQ(server->status(), 0);
  EXPECT_THAT(server->err(), ::testing::EndsWith("\n[trace] shutting down...\n"));
  EXPECT_FALSE(fs::exists(index_dir_ / "serve.json"));
  EXPECT_FALSE(idle.line().has_value());  // the connection closed with the process
}

TEST_F(Serve, AnswersTheProtocolOverOneConnection) {
  auto server = start();
  Client client(port_of(*server));
  ASSERT_TRUE(client.connected());

  EXPECT_EQ(client.ask(R"({"id":7})"),
            R"({"error":{"code":-32601,"message":"Method not found: "},"id":7,"jsonrpc":"2.0"})");
  auto blank = client.ask("");
  ASSERT_TRUE(blank);
  const json parse_error = json::parse(*blank);
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_TRUE(parse_error["id"].is_null());
  EXPECT_THAT(parse_error["error"]["message"].get<std::string>(), StartsWith("Parse error: "));
  EXPECT_THAT(parse_error["error"]["message"].get<std::string>(), HasSubstr("at line 2 column 0"));
  EXPECT_EQ(
      client.ask(R"({"id":"x","method":"nope"})"),
      R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":"x","jsonrpc":"2.0"})");

  EXPECT_EQ(
      client.ask(R"({"id":1,"method":"files"})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"files":["README.md","src/a.txt","src/sub/b.txt"],"hidden_complete":true}})");
  EXPECT_EQ(
      client.ask(R"({"id":2,"method":"files","params":{"hidden":true}})"),
      R"({"id":2,"jsonrpc":"2.0","result":{"files":[".hidden/c.txt","README.md","src/a.txt","src/sub/b.txt"],"hidden_complete":true}})");
  EXPECT_EQ(
      client.ask(R"({"id":3,"method":"files","params":{"scope":"src/"}})"),
      R"({"id":3,"jsonrpc":"2.0","result":{"files":["src/a.txt","src/sub/b.txt"],"hidden_complete":true}})");
  EXPECT_EQ(client.ask(R"({"id":4,"method":"files","params":{"scope":"src","max_depth":1}})"),
            R"({"id":4,"jsonrpc":"2.0","result":{"files":["src/a.txt"],"hidden_complete":true}})");
  EXPECT_EQ(
      client.ask(R"({"id":5,"method":"files","params":{"scope":"../x"}})"),
      R"({"error":{"code":-32602,"message":"scope must be an index-relative directory"},"id":5,"jsonrpc":"2.0"})");
  EXPECT_EQ(client.ask(R"({"id":6,"method":"files","params":{"max_depth":0}})"),
            R"({"id":6,"jsonrpc":"2.0","result":{"files":[],"hidden_complete":true}})");

  auto status = client.ask(R"({"id":8,"method":"status"})");
  ASSERT_TRUE(status);
  // Every key, in this order, in the raw text.
  const char* const keys[] = {"cache_bytes",
                              "cache_capacity",
                              "cache_max_bytes",
                              "cache_size",
                              "hidden_complete",
                              "index_dir",
                              "index_progress",
                              "index_total",
                              "indexing",
                              "last_reconcile_at",
                              "last_reconcile_duration_ms",
                              "last_reconcile_error",
                              "num_files",
                              "num_trigrams",
                              "poll_interval_secs",
                              "reconcile_overdue",
                              "reconcile_pending",
                              "reconcile_running",
                              "root",
                              "watch_budget",
                              "watch_fallback_reason",
                              "watch_mode_active",
                              "watch_mode_requested",
                              "watcher_active"};
  std::size_t at = 0;
  for (const char* key : keys) {
    const std::size_t found = status->find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << *status;
    at = found;
  }
  const json result = json::parse(*status)["result"];
  EXPECT_EQ(result.size(), 24u);
  // The index directory it serves and its root, as every client sees them.
  struct stat served {};
  ASSERT_EQ(::stat(index_dir_.c_str(), &served), 0);
  EXPECT_EQ(result["index_dir"], json({{"device", static_cast<std::uint64_t>(served.st_dev)},
                                       {"inode", static_cast<std::uint64_t>(served.st_ino)},
                                       {"path", index_dir_.string()}}));
  const fs::path tree = fs::canonical(root_ / "t");
  ASSERT_EQ(::stat(tree.c_str(), &served), 0);
  EXPECT_EQ(result["root"], json({{"device", static_cast<std::uint64_t>(served.st_dev)},
                                  {"inode", static_cast<std::uint64_t>(served.st_ino)},
                                  {"path", tree.string()}}));
  EXPECT_EQ(result["num_files"], 4);
  EXPECT_EQ(result["cache_capacity"], 50000);
  EXPECT_EQ(result["cache_max_bytes"], 1073741824);
  EXPECT_EQ(result["cache_size"], 0);
  EXPECT_EQ(result["hidden_complete"], true);
  EXPECT_EQ(result["indexing"], false);
  EXPECT_EQ(result["watch_mode_active"], "disabled");
  EXPECT_EQ(result["watch_mode_requested"], "disabled");
  EXPECT_EQ(result["reconcile_overdue"], false);
  // The start-up stale check may or may not have recorded itself yet.
  EXPECT_TRUE(result["last_reconcile_at"].is_null() || result["last_reconcile_at"].is_number());

  // Two lines sent at once are answered in order.
  ASSERT_TRUE(client.send("{\"id\":10,\"method\":\"x\"}\n{\"id\":11,\"method\":\"y\"}\n"));
  EXPECT_THAT(*client.line(), HasSubstr("\"id\":10"));
  EXPECT_THAT(*client.line(), HasSubstr("\"id\":11"));

  // A line that is not UTF-8 closes the connection without an answer.
  ASSERT_TRUE(client.send("{\"id\":\"\xff\"}\n"));
  EXPECT_EQ(client.line(), std::nullopt);
  EXPECT_TRUE(server->wait_for("[trace] connection error: stream did not contain valid UTF-8\n"));
}

// Request lines nested far deeper than any request needs are answered with a parse error on
// their own connection; the server goes on serving everyone.
TEST_F(Serve, DeeplyNestedRequestLinesAreRefusedAndTheServerGoesOn) {
  auto server = start();
  const std::uint16_t port = port_of(*server);
  std::string objects;
  objects.reserve(700000);
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100000, '}');
  const std::string arrays = std::string(1000000, '[') + std::string(1000000, ']');
  for (const std::string& body : {objects, arrays}) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    auto reply = client.ask("{\"id\":1,\"method\":\"status\",\"params\":" + body + "}");
    ASSERT_TRUE(reply) << server->err();
    const json answer = json::parse(*reply);
    EXPECT_EQ(answer["error"]["code"], -32700);
    EXPECT_TRUE(answer["id"].is_null());
    EXPECT_THAT(answer["error"]["message"].get<std::string>(),
                StartsWith("Parse error: nesting depth exceeds 256 at line 1 column "));
    // The same connection is still answered.
    auto status = client.ask(R"({"id":2,"method":"status"})");
    ASSERT_TRUE(status);
    EXPECT_THAT(*status, StartsWith(R"({"id":2,"jsonrpc":"2.0","result":{)"));
  }
  EXPECT_FALSE(server->exited(std::chrono::milliseconds(0))) << server->err();
}

// What one request line costs the server is bounded by the line's length: a 16 MiB line of
// params that "status" never reads is answered without building them, and the same params
// sent to "search" are refused once they would cost more than a few times the line. (Before,
// such a line cost some thirty times its length.)
TEST_F(Serve, ARequestLineCostsMemoryInProportionToItsLength) {
  auto server = start();
  ASSERT_TRUE(server->wait_for(kStaleCheckDone)) << server->err();
  const std::size_t line_bytes = std::size_t{16} << 20;
  std::string zeros = "[";
  zeros.reserve(line_bytes);
  for (std::size_t i = 1; i < line_bytes / 2; ++i) zeros += "0,";
  zeros += "0]";
  // ASan keeps freed memory in quarantine and adds its own to every block; TSan's shadow
  // memory grows with every byte the program touches.
  const std::uint64_t bound = (kSanitized ? 30 : 10) * std::uint64_t{line_bytes};
  struct Case {
    const char* method;
    const char* answer;
  };
  const Case cases[] = {
      {"status", R"({"id":1,"jsonrpc":"2.0","result":{)"},
      {"search",
       R"({"error":{"code":-32700,"message":"Parse error: request values need more than )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const auto before = status_bytes(server->pid(), "VmHWM:");
    ASSERT_TRUE(before);
    // Parsing a 16 MiB line takes a sanitized server on a busy machine well past half a minute.
    Client client(port_of(*server), scaled(std::chrono::seconds(30)));
    ASSERT_TRUE(client.connected());
    auto reply = client.ask(std::string("{\"id\":1,\"method\":\"") + c.method +
                            "\",\"params\":" + zeros + "}");
    ASSERT_TRUE(reply) << server->err();
    EXPECT_THAT(*reply, StartsWith(c.answer));
    const auto after = status_bytes(server->pid(), "VmHWM:");
    ASSERT_TRUE(after);
    EXPECT_LT(*after - *before, bound)
        << "peak memory grew by " << ((*after - *before) >> 20) << " MiB";
  }
  EXPECT_FALSE(server->exited(std::chrono::milliseconds(0))) << server->err();
}

// A record that holds the process id and port as a two-element array announces the server as
// the object form does: searches and `zorvid status` reach it.
TEST_F(Serve, ARecordInArrayFormAnnouncesTheServer) {
  auto server = start();
  const std::uint16_t port = port_of(*server);
  {
    std::ofstream(index_dir_ / "serve.json", std::ios::trunc)
        << "[" << server->pid() << "," << port << "]";
  }
  ASSERT_EQ(::chmod((index_dir_ / "serve.json").c_str(), 0600), 0);
  RunResult found = run_zorvid(root_, {"--sort", "path", "-l", "hello", "t"}, within(60));
  EXPECT_EQ(found.out, "t/src/a.txt\nt/src/sub/b.txt\n");
  EXPECT_EQ(found.err, "");
  EXPECT_TRUE(server->wait_for("[trace] search: ", std::chrono::seconds(10))) << server->err();
  RunResult status = run_zorvid(root_, {"status", "t"}, within(60));
  EXPECT_THAT(status.out, HasSubstr("  PID:        " + std::to_string(server->pid()) + "\n"));
  EXPECT_THAT(status.out, HasSubstr("  Port:       " + std::to_string(port) + "\n"));
}

// A server counts only for the root it serves. `cp -a` of a served tree copies its serve.json,
// whose server no one holds the copy's serve.lock for: neither the status nor the searches and
// listings of a copy beside the tree or moved below its root are answered by that server, nor
// by the index that came with the copy: they scan it, without a message. The served tree
// itself still gets the server's report.
TEST_F(Serve, ACopiedTreeIsNotAnsweredByTheServerOfItsOriginal) {
  auto server = start();
  const std::string t = (root_ / "t").string();
  RunResult status = run_zorvid(root_, {"status", "t"}, within(60));
  EXPECT_THAT(status.out, StartsWith("Server status for " + t +
                                     "\n  PID:        " + std::to_string(server->pid()) + "\n"));
  struct Case {
    const char* name;
    std::string copy;  // relative to the root
  };
  const Case cases[] = {
      {"a copy beside the served tree", "copy"},
      {"a copy moved below the served root", "t/vendor/copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_program(root_, {"cp", "-a", "t", "copy.tmp"}).status, 0);
    fs::create_directories((root_ / c.copy).parent_path());
    fs::rename(root_ / "copy.tmp", root_ / c.copy);
    const fs::path copy = root_ / c.copy;
    ASSERT_TRUE(fs::exists(copy / ".zorvid/serve.json"));

    status = run_zorvid(copy, {"status"}, within(60));
    EXPECT_EQ(status.status, 0);
    EXPECT_THAT(status.out, StartsWith("Index status for " + copy.string() + "\n"));
    EXPECT_THAT(status.out, HasSubstr("  Server:     not running\n"));

    const RunResult searched = run_zorvid(copy, {"--sort", "path", "-l", "hello"}, within(60));
    const RunResult scanned =
        run_zorvid(copy, {"--no-index", "--sort", "path", "-l", "hello"}, within(60));
    EXPECT_EQ(searched.out, "src/a.txt\nsrc/sub/b.txt\n");
    EXPECT_EQ(searched.out, scanned.out);
    EXPECT_EQ(searched.err, "");
    const RunResult listed = run_zorvid(copy, {"--files", "--sort", "path", "--stats"}, within(60));
    const RunResult walked =
        run_zorvid(copy, {"--no-index", "--files", "--sort", "path"}, within(60));
    EXPECT_EQ(listed.out, walked.out);
    EXPECT_THAT(listed.err, StartsWith("Filename search completed in "));
    EXPECT_THAT(listed.err, HasSubstr("(via filesystem walk)"));
  }
  EXPECT_EQ(count_of(server->err(), "[trace] search: "), 0u) << server->err();
}

// `cp -a` of a served tree, an edit in the copy and `zorvid index` of the copy: the record that
// came with the copy names the original's live server, which holds the original's serve.lock,
// not the copy's. The build removes that record, and a record copied in again afterwards is
// passed over: searches, listings and the status of the copy answer for the copy as the scan
// does, without a message, and the original's server is never asked. The same with
// --index-path directories copied beside the trees.
TEST_F(Serve, ACopyIndexedAgainIsAnsweredForItselfAndLosesTheCopiedRecord) {
  write("u/src/a.txt", "hello world\n");
  write("u/src/sub/b.txt", "hello again\n");
  struct Case {
    const char* name;
    std::string tree;
    std::string copy;
    std::string index;  // --index-path of the tree, and copy_index of the copy; empty: none
    std::string copy_index;
  };
  const Case cases[] = {
      {"the trees' own index directories", "t", "copy", "", ""},
      {"--index-path directories copied beside the trees", "u", "v", "iu", "iv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `zorvid SUBCOMMAND [--index-path DIR] ARGS...`, without a subcommand for a search.
    const auto command = [](const std::string& subcommand, const std::string& index,
                            const std::vector<std::string>& args) {
      std::vector<std::string> out;
      if (!subcommand.empty()) out.push_back(subcommand);
      if (!index.empty()) out.insert(out.end(), {"--index-path", index});
      out.insert(out.end(), args.begin(), args.end());
      return out;
    };
    if (!c.index.empty()) {
      ASSERT_EQ(run_zorvid(root_, command("index", c.index, {c.tree})).status, 0);
    }
    auto server = start_server(root_, command("serve", c.index, {"--no-watch", c.tree}),
                               kNoWatchReady, root_ / (c.copy + "-server.err"));
    const fs::path record =
        root_ / (c.index.empty() ? c.tree + "/.zorvid" : c.index) / "serve.json";
    const fs::path copied_record =
        root_ / (c.copy_index.empty() ? c.copy + "/.zorvid" : c.copy_index) / "serve.json";
    ASSERT_EQ(run_program(root_, {"cp", "-a", c.tree, c.copy}).status, 0);
    if (!c.index.empty()) {
      ASSERT_EQ(run_program(root_, {"cp", "-a", c.index, c.copy_index}).status, 0);
    }
    ASSERT_TRUE(fs::exists(copied_record));
    fs::remove(root_ / c.copy / "src/a.txt");
    write(c.copy + "/src/new.txt", "hello from the copy\n");

    const RunResult built = run_zorvid(root_, command("index", c.copy_index, {c.copy}));
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_FALSE(fs::exists(copied_record));
    EXPECT_TRUE(fs::exists(record));

    const std::string expected = c.copy + "/src/new.txt\n" + c.copy + "/src/sub/b.txt\n";
    for (const bool record_copied_in_again : {false, true}) {
      SCOPED_TRACE(record_copied_in_again ? "record copied in again" : "after the build");
      if (record_copied_in_again) fs::copy_file(record, copied_record);
      const RunResult searched = run_zorvid(
          root_, command("", c.copy_index, {"--sort", "path", "-l", "hello", c.copy}), within(60));
      EXPECT_EQ(searched.out, expected);
      EXPECT_EQ(searched.err, "");
      const RunResult listed = run_zorvid(
          root_, command("", c.copy_index, {"--files", "--sort", "path", c.copy}), within(60));
      const RunResult walked = run_zorvid(
          root_, command("", c.copy_index, {"--no-index", "--files", "--sort", "path", c.copy}),
          within(60));
      EXPECT_EQ(listed.out, walked.out);
      EXPECT_THAT(listed.out, Not(HasSubstr("src/a.txt")));
      EXPECT_EQ(listed.err, "");
      if (c.copy_index.empty()) {
        const RunResult status = run_zorvid(root_, {"status", c.copy}, within(60));
        EXPECT_THAT(status.out, StartsWith("Index status for " + (root_ / c.copy).string()));
        EXPECT_THAT(status.out, HasSubstr("  Server:     not running\n"));
      }
    }
    EXPECT_EQ(count_of(server->err(), "[trace] search: "), 0u) << server->err();
  }
}

// A server killed with SIGKILL leaves its record behind, and its lock dies with it. Another
// program that listens on the recorded port and never answers is not asked: a search, a
// listing and the status of the tree go on at once, as with no record, without a message.
TEST_F(Serve, AKilledServersRecordIsPassedOverWhateverListensOnItsPort) {
  auto server = start();
  const std::uint16_t port = port_of(*server);
  ASSERT_NE(port, 0);
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  ASSERT_TRUE(server->exited(std::chrono::milliseconds(10000)));
  ASSERT_TRUE(fs::exists(index_dir_ / "serve.json"));

  const zorvid_core::ScopedFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent.valid());
  const int reuse = 1;
  ASSERT_EQ(::setsockopt(silent.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << "port " << port << ": " << std::strerror(errno);
  ASSERT_EQ(::listen(silent.get(), 16), 0);

  const RunResult searched = run_zorvid(root_, {"--sort", "path", "-l", "hello", "t"}, within(60));
  EXPECT_EQ(searched.status, 0);
  EXPECT_EQ(searched.out, "t/src/a.txt\nt/src/sub/b.txt\n");
  EXPECT_EQ(searched.err, "");
  const RunResult listed = run_zorvid(root_, {"--files", "--sort", "path", "t"}, within(60));
  const RunResult walked =
      run_zorvid(root_, {"--no-index", "--files", "--sort", "path", "t"}, within(60));
  EXPECT_EQ(listed.out, walked.out);
  EXPECT_THAT(listed.out, HasSubstr("t/src/a.txt\n"));
  EXPECT_EQ(listed.err, "");
  const RunResult status = run_zorvid(root_, {"status", "t"}, within(60));
  EXPECT_THAT(status.out, HasSubstr("  Server:     not running\n"));
  pollfd waiting{silent.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a client connected to the silent listener";
}

// Runs `argv` as the ordinary user "nobody" (root reads everything); the skip reason where that
// cannot be done here, else empty.
std::string as_nobody_unavailable(const fs::path& cwd) {
  if (::geteuid() != 0) return "changing the user needs root";
  if (setpriv_program().empty()) return "setpriv is not available";
  std::vector<std::string> probe = kAsNobody;
  probe.insert(probe.begin(), setpriv_program());
  probe.insert(probe.end(), {ZORVID_BINARY, "--version"});
  if (run_program(cwd, probe, within(60)).status != 0) return "the program cannot run as nobody";
  return "";
}

RunResult run_as_nobody(const fs::path& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), ZORVID_BINARY);
  args.insert(args.begin(), kAsNobody.begin(), kAsNobody.end());
  args.insert(args.begin(), setpriv_program());
  return run_program(cwd, args, within(60));
}

// The searches a server is not asked for, each with a pattern that makes the scan and the index
// on disk differ on the file t/src/new.txt ("hello fresh"), written after the index was built.
const std::vector<std::vector<std::string>> kModesNotSentToTheServer = {
    {"-c", "--include-zero", "hello"},
    {"--files-without-match", "nowhere"},
    {"--passthru", "hello"}};

// A server and its clients in different pid namespaces (a sandbox or a container that shares
// the tree and the network, `unshare -pf`): the record names the server's pid as its own
// namespace numbers it (1 inside), which means nothing to a client outside, and neither side's
// /proc shows the other's processes. The server is recognised by its lock all the same, both
// ways round: searches and --files go through it, the searches it is not asked for scan and find
// the file written since it started (which the index on disk lacks), and status reports it.
TEST_F(Serve, AServerInAnotherPidNamespaceIsRecognisedBothWaysRound) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  const std::vector<std::string> own_pid_namespace = {"/usr/bin/unshare", "-pf", "--mount-proc",
                                                      "--kill-child=SIGKILL"};
  std::vector<std::string> probe = own_pid_namespace;
  probe.push_back("/bin/true");
  if (run_program(root_, probe, within(60)).status != 0) {
    GTEST_SKIP() << "unshare cannot make a pid namespace here";
  }
  struct Row {
    const char* name;
    bool server_inside;
  };
  // The server on the host first: its end (SIGKILL, waited for) frees the lock at once.
  const Row rows[] = {{"the client in its own pid namespace", false},
                      {"the server in its own pid namespace", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ServerProcess> server;
    if (row.server_inside) {
      std::vector<std::string> args(own_pid_namespace.begin() + 1, own_pid_namespace.end());
      args.insert(args.end(), {ZORVID_BINARY, "serve", "--no-watch", "t"});
      server = std::make_unique<ServerProcess>(root_, args, root_ / "inside.err",
                                               own_pid_namespace.front());
      ASSERT_TRUE(server->wait_for(kNoWatchReady)) << server->err();
    } else {
      server = start();
    }
    write("t/src/new.txt", "hello fresh\n");
    const auto client = [&](std::vector<std::string> args) {
      if (row.server_inside) return run_zorvid(root_, args, within(60));
      args.insert(args.begin(), ZORVID_BINARY);
      args.insert(args.begin(), own_pid_namespace.begin(), own_pid_namespace.end());
      return run_program(root_, args, within(60));
    };
    const RunResult searched = client({"--stats", "-l", "hello", "t"});
    EXPECT_EQ(searched.status, 0);
    EXPECT_THAT(searched.err, HasSubstr("(via server)"));
    const RunResult listed = client({"--stats", "--files", "t"});
    EXPECT_THAT(listed.err, HasSubstr("(via server)"));
    for (const std::vector<std::string>& mode : kModesNotSentToTheServer) {
      SCOPED_TRACE(mode.front());
      std::vector<std::string> args = {"--sort", "path"};
      args.insert(args.end(), mode.begin(), mode.end());
      args.push_back("t");
      const RunResult answered = client(args);
      args.insert(args.begin(), "--no-index");
      EXPECT_EQ(answered.out, client(args).out);
      EXPECT_THAT(answered.out, HasSubstr("t/src/new.txt"));
      EXPECT_EQ(answered.err, "");
    }
    const RunResult status = client({"status", "t"});
    EXPECT_THAT(status.out, StartsWith("Server status for "));
    if (row.server_inside) {
      EXPECT_THAT(status.out, HasSubstr("  PID:        1\n"));
    }
    fs::remove(root_ / "t/src/new.txt");
  }
}

// `cp -al` of a served tree makes the copy's serve.lock and serve.json the very files of the
// original, whose server holds that lock. Neither makes the original's server the copy's: the
// copy, indexed again, is answered for itself as the scan answers it and loses the record that
// came with it, and a server of its own starts on it, indexed again or as it came (its start
// gives it a lock file of its own); the original's server serves the original throughout.
TEST_F(Serve, AHardLinkedCopyIsAnsweredForItselfAndGetsAServerOfItsOwn) {
  auto server = start();
  struct Row {
    const char* name;
    std::string copy;
    bool indexed_again;
  };
  const Row rows[] = {{"indexed again, then served", "copy", true},
                      {"served as it came", "copy2", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(run_program(root_, {"cp", "-al", "t", row.copy}).status, 0);
    struct stat lock {};
    ASSERT_EQ(::stat((root_ / row.copy / ".zorvid/serve.lock").c_str(), &lock), 0);
    ASSERT_EQ(lock.st_nlink, 2u) << "the copy's lock is the original's file";
    fs::remove(root_ / row.copy / "src/a.txt");
    write(row.copy + "/src/new.txt", "hello from the copy\n");
    const std::string expected = row.copy + "/src/new.txt\n" + row.copy + "/src/sub/b.txt\n";
    const auto search_copy = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = {"--sort", "path", "-l", "hello", row.copy};
      args.insert(args.begin(), extra.begin(), extra.end());
      return run_zorvid(root_, args, within(60));
    };
    if (row.indexed_again) {
      const RunResult built = run_zorvid(root_, {"index", row.copy});
      ASSERT_EQ(built.status, 0) << built.err;
      EXPECT_FALSE(fs::exists(root_ / row.copy / ".zorvid/serve.json"));
      const RunResult searched = search_copy({});
      EXPECT_EQ(searched.out, expected);
      EXPECT_EQ(searched.err, "");
      const RunResult listed = run_zorvid(root_, {"--files", "--sort", "path", row.copy});
      EXPECT_EQ(listed.out,
                run_zorvid(root_, {"--no-index", "--files", "--sort", "path", row.copy}).out);
      EXPECT_THAT(listed.out, Not(HasSubstr("src/a.txt")));
      EXPECT_THAT(run_zorvid(root_, {"status", row.copy}, within(60)).out,
                  HasSubstr("  Server:     not running\n"));
    }
    auto copy_server = start_server(root_, {"serve", "--no-watch", row.copy}, kNoWatchReady,
                                    root_ / (row.copy + ".err"));
    // The start-up stale check takes in what changed in the copy (and, for the copy as it came,
    // makes the index it came with the copy's own; until then its searches scan).
    RunResult served;
    for (const auto give_up = Clock::now() + std::chrono::seconds(60); Clock::now() < give_up;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      served = search_copy({"--stats"});
      if (served.out == expected && served.err.find("(via server)") != std::string::npos) break;
    }
    EXPECT_EQ(served.out, expected) << copy_server->err();
    EXPECT_THAT(served.err, HasSubstr("(via server)"));
    EXPECT_THAT(run_zorvid(root_, {"status", row.copy}, within(60)).out,
                HasSubstr("  PID:        " + std::to_string(copy_server->pid()) + "\n"));
    EXPECT_THAT(run_zorvid(root_, {"status", "t"}, within(60)).out,
                HasSubstr("  PID:        " + std::to_string(server->pid()) + "\n"));
  }
  EXPECT_EQ(count_of(server->err(), "[trace] search: "), 0u) << server->err();
}

// Anything that opens serve.lock for writing with truncation erases the mark a server writes
// there, and a server of an earlier release writes none. Such a server (the test build leaves
// its mark erased) is still the one that answers its tree: a search, --files and status ask it
// which index directory it serves and take its answer, which names that very directory. A
// hard-linked copy of the tree, indexed again, shares that lock file and keeps the record that
// names the original's server: its searches and status are never that server's, whose answer
// names the original.
TEST_F(Serve, AServerWhoseLockLostItsMarkIsKnownByItsOwnAnswer) {
  ::setenv("ZORVID_SERVE_TEST_LEAVE_LOCK_MARK", "1", 1);
  ServerProcess server(root_, {"serve", "--no-watch", "t"}, root_ / "server.err", kHookedProgram);
  ::unsetenv("ZORVID_SERVE_TEST_LEAVE_LOCK_MARK");
  ASSERT_TRUE(server.wait_for(kNoWatchReady)) << server.err();
  const fs::path lock = index_dir_ / "serve.lock";
  { std::ofstream erase(lock, std::ios::trunc); }
  ASSERT_EQ(fs::file_size(lock), 0u);

  const RunResult searched =
      run_zorvid(root_, {"--stats", "--sort", "path", "-l", "hello", "t"}, within(60));
  EXPECT_EQ(searched.out, "t/src/a.txt\nt/src/sub/b.txt\n");
  EXPECT_THAT(searched.err, HasSubstr("(via server)"));
  EXPECT_THAT(searched.err, Not(HasSubstr(kFallBack)));
  const RunResult listed = run_zorvid(root_, {"--stats", "--files", "t"}, within(60));
  EXPECT_THAT(listed.err, HasSubstr("(via server)"));
  const RunResult status = run_zorvid(root_, {"status", "t"}, within(60));
  EXPECT_THAT(status.out, StartsWith("Server status for " + (root_ / "t").string() +
                                     "\n  PID:        " + std::to_string(server.pid()) + "\n"));
  EXPECT_THAT(status.out, Not(HasSubstr("Note:")));
  EXPECT_EQ(count_of(server.err(), "[trace] search: "), 1u) << server.err();

  ASSERT_EQ(run_program(root_, {"cp", "-al", "t", "copy"}).status, 0);
  fs::remove(root_ / "copy/src/a.txt");
  write("copy/src/new.txt", "hello from the copy\n");
  const RunResult built = run_zorvid(root_, {"index", "copy"});
  ASSERT_EQ(built.status, 0) << built.err;
  struct stat shared {};
  ASSERT_EQ(::stat((root_ / "copy/.zorvid/serve.lock").c_str(), &shared), 0);
  ASSERT_EQ(shared.st_nlink, 2u) << "the copy's lock is the original's file";
  ASSERT_TRUE(fs::exists(root_ / "copy/.zorvid/serve.json"));
  const RunResult copy_searched =
      run_zorvid(root_, {"--sort", "path", "-l", "hello", "copy"}, within(60));
  EXPECT_EQ(copy_searched.out, "copy/src/new.txt\ncopy/src/sub/b.txt\n");
  EXPECT_EQ(copy_searched.err, "");
  const RunResult copy_listed =
      run_zorvid(root_, {"--files", "--sort", "path", "copy"}, within(60));
  EXPECT_EQ(copy_listed.out,
            run_zorvid(root_, {"--no-index", "--files", "--sort", "path", "copy"}).out);
  EXPECT_EQ(copy_listed.err, "");
  EXPECT_THAT(run_zorvid(root_, {"status", "copy"}, within(60)).out,
              HasSubstr("  Server:     not running\n"));
  EXPECT_EQ(count_of(server.err(), "[trace] search: "), 1u) << server.err();
  // Every answer above came without the mark.
  EXPECT_EQ(fs::file_size(lock), 0u);
}

// A server writes its mark into serve.lock again once it finds it gone (the file truncated by
// whatever opened it for writing), so that clients read its port from the lock again.
TEST_F(Serve, AServerMarksItsLockAgainOnceTheMarkIsGone) {
  auto server = start();
  const fs::path lock = index_dir_ / "serve.lock";
  const std::string mark =
      zorvid::serve::lock_mark_text({*zorvid::serve::dir_identity(index_dir_), port_of(*server),
                                     zorvid::serve::dir_identity(root_ / "t")});
  ASSERT_EQ(read_text(lock), mark);
  { std::ofstream erase(lock, std::ios::trunc); }
  EXPECT_TRUE(server->wait_for("[trace] serve.lock had lost its mark; marked it again\n"))
      << server->err();
  EXPECT_EQ(read_text(lock), mark);
}

// A server of an earlier release writes no mark into serve.lock and leaves the one it finds: on
// a copy (`cp -a`) of a tree this release serves, the original's. Where such a server holds the
// copy's lock file (the copy's alone), a server of this release started on the copy is refused
// as beside any server of the copy, and `zorvid index` of the copy keeps the lock file and the
// record, whatever the record names: the original's live server (the record that came with the
// copy, which the earlier release's server replaces only once it listens), a port nobody listens
// on, or a server that does not say which directory it serves. A copy's lock file that the
// original's server does hold (`cp -al`, the original's own name for it removed since) is still
// replaced, and the copy gets a server of its own.
TEST_F(Serve, AnEarlierReleasesServerOfACopyIsNotTakenForTheOriginalsByTheMarkItLeft) {
  auto server = start();
  ASSERT_EQ(run_program(root_, {"cp", "-a", "t", "copy"}).status, 0);
  const fs::path copy_dir = root_ / "copy/.zorvid";
  const fs::path lock = copy_dir / "serve.lock";
  const std::string mark =
      zorvid::serve::lock_mark_text({*zorvid::serve::dir_identity(index_dir_), port_of(*server),
                                     zorvid::serve::dir_identity(root_ / "t")});
  ASSERT_EQ(read_text(lock), mark);
  // Held as a server of an earlier release holds it: exclusively, writing nothing.
  const zorvid_core::ScopedFd held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  struct stat locked {};
  ASSERT_EQ(::fstat(held.get(), &locked), 0);
  const auto record_of = [](std::uint16_t port) {
    return "{\"pid\":4242,\"port\":" + std::to_string(port) + "}";
  };
  const FakeServer::Answer without_directory{
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"num_files\":4,\"num_trigrams\":9}}\n"};
  FakeServer earlier(std::vector<FakeServer::Answer>(8, without_directory),
                     scaled(std::chrono::seconds(120)));
  struct Row {
    const char* name;
    std::string record;
  };
  const Row rows[] = {
      {"the record that came with the copy names the original's live server",
       read_text(copy_dir / "serve.json")},
      {"the record names a port nobody listens on", record_of(unused_loopback_port())},
      {"the record names a server that does not say which directory it serves",
       record_of(earlier.port())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write("copy/.zorvid/serve.json", row.record);
    fs::permissions(copy_dir / "serve.json", fs::perms::owner_read | fs::perms::owner_write);
    const RunResult refused = run_zorvid(root_, {"serve", "--no-watch", "copy"}, within(60));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "zorvid: another zorvid server is already running for index directory `" +
                  copy_dir.string() + "`. Stop the existing server before starting a new one.\n");
    const RunResult built = run_zorvid(root_, {"index", "copy"}, within(120));
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(read_text(copy_dir / "serve.json"), row.record);
    struct stat now {};
    ASSERT_EQ(::lstat(lock.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, locked.st_ino) << "the holder's lock file stays";
    EXPECT_EQ(read_text(lock), mark);
  }

  ASSERT_EQ(run_program(root_, {"cp", "-al", "t", "linked"}).status, 0);
  fs::remove(index_dir_ / "serve.lock");
  const fs::path linked_lock = root_ / "linked/.zorvid/serve.lock";
  struct stat shared {};
  ASSERT_EQ(::stat(linked_lock.c_str(), &shared), 0);
  ASSERT_EQ(shared.st_nlink, 1u) << "the original's server holds the linked copy's file alone";
  auto linked_server =
      start_server(root_, {"serve", "--no-watch", "linked"}, kNoWatchReady, root_ / "linked.err");
  struct stat own {};
  ASSERT_EQ(::stat(linked_lock.c_str(), &own), 0);
  EXPECT_NE(own.st_ino, shared.st_ino);
  const auto linked_mark = zorvid::serve::parse_lock_mark(read_text(linked_lock));
  ASSERT_TRUE(linked_mark);
  EXPECT_EQ(linked_mark->dir, *zorvid::serve::dir_identity(root_ / "linked/.zorvid"));
}

// Clients take serve.lock shared for a moment to see whether a server holds it. A server
// starting meanwhile tries again: a lock held shared for a while delays the start only, and one
// held shared for good ends it after a few seconds, saying so, never naming another server.
TEST_F(Serve, ALockHeldSharedDelaysTheStartOnly) {
  const fs::path path = index_dir_ / "serve.lock";
  {
    zorvid_core::ScopedFd looking(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(looking.get(), LOCK_SH | LOCK_NB), 0);
    ServerProcess server(root_, {"serve", "--no-watch", "t"}, root_ / "delayed.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    looking = zorvid_core::ScopedFd();
    EXPECT_TRUE(server.wait_for(kNoWatchReady)) << server.err();
  }
  zorvid_core::ScopedFd looking(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(looking.get(), LOCK_SH | LOCK_NB), 0);
  const RunResult refused = run_zorvid(root_, {"serve", "--no-watch", "t"}, within(60));
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "zorvid: cannot take the lock file serve.lock in the index directory `" +
                             index_dir_.string() + "`: other processes keep holding it\n");
}

// Root's server over a tree others may read: its record and its lock are root's alone (0600),
// so another user cannot tell whether a server holds the directory. That user's searches that
// a server is not asked for scan the tree, as the server's own user's do, and find the file
// written since the server started, which the index on disk lacks; its plain searches answer
// from the index on disk, as they do without a server, without a message; its status says a
// server may run.
TEST_F(Serve, AnotherUsersSearchesNotSentToTheServerScanWhileOneMayRun) {
  if (const std::string why = as_nobody_unavailable(root_); !why.empty()) GTEST_SKIP() << why;
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // Built again now that every directory on the way lets others in: the index is theirs to read.
  ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
  auto server = start();
  // A start-up stale check that saw the new file would write it into the index on disk.
  ASSERT_TRUE(server->wait_for(kStaleCheckDone)) << server->err();
  write("t/src/new.txt", "hello fresh\n");
  for (const std::vector<std::string>& mode : kModesNotSentToTheServer) {
    SCOPED_TRACE(mode.front());
    std::vector<std::string> args = {"--sort", "path"};
    args.insert(args.end(), mode.begin(), mode.end());
    args.push_back("t");
    const RunResult answered = run_as_nobody(root_, args);
    args.insert(args.begin(), "--no-index");
    EXPECT_EQ(answered.out, run_as_nobody(root_, args).out);
    EXPECT_THAT(answered.out, HasSubstr("t/src/new.txt"));
    EXPECT_EQ(answered.err, "");
  }
  const RunResult plain = run_as_nobody(root_, {"--sort", "path", "-l", "hello", "t"});
  EXPECT_EQ(plain.out, "t/src/a.txt\nt/src/sub/b.txt\n");
  EXPECT_EQ(plain.err, "");
  EXPECT_THAT(run_as_nobody(root_, {"status", "t"}).out,
              HasSubstr("  Server:     may be running (serve.lock cannot be examined: Permission "
                        "denied (os error 13)); the figures above are the index on disk's\n"));
  EXPECT_EQ(count_of(server->err(), "[trace] search: "), 0u) << server->err();
}

// A server that holds the index directory and does not answer is reported as running, with its
// pid, beside the figures of the disk, never as not running (which would send the user to start
// a second one): one stopped with SIGSTOP (Ctrl-Z), and another user's, which is not asked.
TEST_F(Serve, StatusOfAServerThatDoesNotAnswerSaysItRuns) {
  const std::string figures = "; the figures above are the index on disk's\n";
  {
    auto server = start();
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    const RunResult status = run_zorvid(root_, {"status", "t"}, within(60));
    ::kill(server->pid(), SIGCONT);
    EXPECT_THAT(status.out,
                HasSubstr("\n  Server:     running (pid " + std::to_string(server->pid()) +
                          "), did not answer: the server's reply did not arrive in "
                          "time" +
                          figures));
  }
  if (const std::string why = as_nobody_unavailable(root_); !why.empty()) GTEST_SKIP() << why;
  fs::permissions(root_, fs::perms::all);
  const fs::path p = root_ / "p";
  write("p/t/a.txt", "hello\n");
  ASSERT_NO_FATAL_FAILURE(give_to_nobody(p));
  ASSERT_EQ(run_as_nobody(root_, {"index", "p/t"}).status, 0);
  std::vector<std::string> args = kAsNobody;
  args.insert(args.end(), {ZORVID_BINARY, "serve", "--no-watch", "p/t"});
  ServerProcess others(root_, args, root_ / "others.err", setpriv_program());
  ASSERT_TRUE(others.wait_for(kNoWatchReady)) << others.err();
  const RunResult status = run_zorvid(root_, {"status", "p/t"}, within(60));
  EXPECT_THAT(status.out, HasSubstr("\n  Server:     running (pid " + std::to_string(others.pid()) +
                                    "), not asked: " + (p / "t/.zorvid/serve.json").string() +
                                    " belongs to another user (uid 65534)" + figures));
}

TEST_F(Serve, SecondServerNamesTheFirst) {
  auto server = start();
  RunResult second = run_zorvid(root_, {"serve", "--no-watch", "t"}, within(30));
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.err, "zorvid: another zorvid server is already running for index directory `" +
                            index_dir_.string() + "` (pid " + std::to_string(server->pid()) +
                            ", port " + std::to_string(port_of(*server)) +
                            "). Stop the existing server before starting a new one.\n");
  // Without a watch option the lock is still what the second server meets first.
  RunResult third = run_zorvid(root_, {"serve", "t"}, within(30));
  EXPECT_EQ(third.status, 2);
  EXPECT_THAT(third.err, HasSubstr("another zorvid server is already running"));
}

// An index directory removed under a running server may hold a second server's index by the
// time the first wants to write there: the first stops (at its next check, or at the reload it
// is asked for) instead of publishing into it, and leaves the second's files alone.
TEST_F(Serve, AServerWhoseIndexDirectoryWasRemovedStopsInsteadOfPublishing) {
  auto first = start("first");
  ASSERT_TRUE(first->wait_for(kStaleCheckDone)) << first->err();
  Client client(port_of(*first));
  ASSERT_TRUE(client.connected());
  fs::remove_all(index_dir_);
  auto second = start("second");
  ASSERT_TRUE(second->wait_for("[trace] bootstrap complete: ")) << second->err();
  const std::string second_info = read_text(index_dir_ / "serve.json");
  ASSERT_THAT(second_info, HasSubstr("\"pid\":" + std::to_string(second->pid()) + ","));

  // The first may have stopped already; an answer that comes is an error.
  const std::string removed = "the index directory `" + index_dir_.string() + "` ";
  if (auto answer = client.ask(R"({"id":1,"method":"reload"})")) {
    EXPECT_THAT(*answer, HasSubstr("\"error\""));
    EXPECT_THAT(*answer, HasSubstr(removed));
  }
  ASSERT_TRUE(first->exited(std::chrono::milliseconds(30000))) << first->err();
  EXPECT_EQ(first->status(), 2);
  const std::string err = first->err();
  EXPECT_THAT(err, HasSubstr("zorvid: " + removed + "was "));
  EXPECT_THAT(err, HasSubstr("; stopping the server without writing there\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("reload: reader reopened")));
  EXPECT_EQ(read_text(index_dir_ / "serve.json"), second_info);
  RunResult found = run_zorvid(root_, {"--sort", "path", "-l", "hello", "t"}, within(60));
  EXPECT_EQ(found.out, "t/src/a.txt\nt/src/sub/b.txt\n");
  EXPECT_EQ(found.err, "");
  EXPECT_TRUE(second->wait_for("[trace] search: ", std::chrono::seconds(10))) << second->err();
}

// A root renamed, removed or replaced, or an index directory removed or moved, under a running
// server: no answer comes from it. A request is refused (the client falls back, and finds what
// the tree holds now), the server stops within seconds with status 2, naming the directory and
// what became of it, and writes nothing more into the index directory it held, which the
// discovery file leaves. With the watcher, and without it (polling, or no refresh at all),
// where the accepting thread looks.
TEST_F(Serve, AServerStopsOnceItsRootOrIndexDirectoryIsNoLongerItsOwn) {
  struct Row {
    const char* name;
    std::vector<std::string> mode;  // the serve options of the refresh
    std::function<void(const fs::path& t)> change;
    std::string what;      // the message after the directory
    const char* searched;  // the tree the client searches then
    const char* held;      // where the index directory the server held is then, if anywhere
  };
  const fs::path t = root_ / "t";
  const std::string root_was = "the source root `" + t.string() + "` ";
  const std::string index_was = "the index directory `" + (t / ".zorvid").string() + "` ";
  const std::string stop = "; stopping the server";
  const std::string stop_index = "; stopping the server without writing there";
  const std::vector<Row> rows = {
      {"the root renamed",
       {},
       [](const fs::path& dir) { fs::rename(dir, dir.parent_path() / "moved"); },
       root_was + "was moved to `" + (root_ / "moved").string() + "`" + stop,
       "moved",
       "moved/.zorvid"},
      {"the root renamed, no refresh",
       {"--no-watch"},
       [](const fs::path& dir) { fs::rename(dir, dir.parent_path() / "moved"); },
       root_was + "was moved to `" + (root_ / "moved").string() + "`" + stop,
       "moved",
       "moved/.zorvid"},
      {"the root replaced by a directory",
       {},
       [](const fs::path& dir) {
         fs::rename(dir, dir.parent_path() / "moved");
         fs::create_directory(dir);
       },
       root_was + "was replaced by another directory (the one this server started on is now `" +
           (root_ / "moved").string() + "`)" + stop,
       "moved",
       "moved/.zorvid"},
      {"the root replaced by a link",
       {},
       [](const fs::path& dir) {
         fs::rename(dir, dir.parent_path() / "moved");
         fs::create_directory(dir.parent_path() / "other");
         fs::create_directory_symlink(dir.parent_path() / "other", dir);
       },
       root_was + "was replaced by a symbolic link (the one this server started on is now `" +
           (root_ / "moved").string() + "`)" + stop,
       "moved",
       "moved/.zorvid"},
      {"the index directory removed",
       {},
       [](const fs::path& dir) { fs::remove_all(dir / ".zorvid"); },
       index_was + "was removed" + stop_index,
       "t",
       nullptr},
      {"the index directory removed, polling",
       {"--watch-mode", "poll"},
       [](const fs::path& dir) { fs::remove_all(dir / ".zorvid"); },
       index_was + "was removed" + stop_index,
       "t",
       nullptr},
      {"the index directory moved into the tree",
       {},
       [](const fs::path& dir) { fs::rename(dir / ".zorvid", dir / "old-index"); },
       index_was + "was moved to `" + (t / "old-index").string() + "`" + stop_index,
       "t",
       "t/old-index"},
  };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* gone : {"t", "moved", "other"}) fs::remove_all(root_ / gone);
    write("t/src/a.txt", "alpha one\n");
    write("t/src/sub/b.txt", "alpha two\n");
    ASSERT_EQ(run_zorvid(root_, {"index", "t"}).status, 0);
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), row.mode.begin(), row.mode.end());
    args.push_back("t");
    auto server = start_server(root_, args, kStaleCheckDone,
                               root_ / ("server-" + std::to_string(++run) + ".err"));
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    const std::string lookup = read_text(t / ".zorvid/lookup.bin");
    const std::string files = read_text(t / ".zorvid/files.bin");

    row.change(t);
    // Asked at once, the server (if it has not stopped yet) refuses; the client's search finds
    // what the scan finds, whichever way it goes.
    if (auto answer = client.ask(R"({"id":1,"method":"search","params":{"pattern":"alpha"}})")) {
      const json reply = json::parse(*answer);
      ASSERT_TRUE(reply.contains("error")) << *answer;
      EXPECT_EQ(reply["error"]["code"], -32001);
      EXPECT_EQ(reply["error"]["message"], row.what);
    }
    RunResult served = run_zorvid(root_, {"--sort", "path", "alpha", row.searched}, within(60));
    RunResult scanned =
        run_zorvid(root_, {"--sort", "path", "--no-index", "alpha", row.searched}, within(60));
    EXPECT_EQ(served.out, scanned.out);
    EXPECT_THAT(scanned.out, HasSubstr("alpha two"));

    ASSERT_TRUE(server->exited(std::chrono::milliseconds(30000))) << server->err();
    EXPECT_EQ(server->status(), 2);
    EXPECT_THAT(server->err(), HasSubstr("\nzorvid: " + row.what + "\n"));
    if (row.held != nullptr) {
      const fs::path held = root_ / row.held;
      EXPECT_EQ(read_text(held / "lookup.bin"), lookup);
      EXPECT_EQ(read_text(held / "files.bin"), files);
      EXPECT_FALSE(fs::exists(held / "serve.json"));
    }
  }
}

// The server run by an ordinary user ("nobody" through setpriv: root inspects everything) on a
// tree of its own at p/t. Only a path that names nothing or runs through a file stops it: while
// the owner takes the search permission off the root or its parent for a moment, the server
// serves on, answering from what it holds, and a file written meanwhile is found through it
// once the permission is back.
TEST_F(Serve, OnlyARootOrIndexDirectoryGoneStopsTheServerNotAPassingError) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  const std::string setpriv = setpriv_program();
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not available";
  const std::vector<std::string>& as_nobody = kAsNobody;
  const auto run_as_nobody = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), as_nobody.begin(), as_nobody.end());
    argv.insert(argv.begin(), setpriv);
    return run_program(root_, argv, within(60));
  };
  fs::permissions(root_, fs::perms::all);
  if (run_as_nobody({ZORVID_BINARY, "--version"}).status != 0) {
    GTEST_SKIP() << "the built program cannot run as nobody";
  }
  const auto set_mode = [](const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };

  struct Row {
    const char* name;
    std::function<void(const fs::path& p)> change;
    std::function<void(const fs::path& p)> restore;  // none: the server stops
    std::string what;  // the warning while it serves on, or the reason it stops
  };
  const fs::path p = root_ / "p";
  const std::string root_was = "the source root `" + (p / "t").string() + "` ";
  const std::string moved =
      root_was + "was moved to `" + (root_ / "q/t").string() + "`; stopping the server";
  const std::string serving_on = "; serving on, writing nothing there and checking again\n";
  const std::vector<Row> rows = {
      {"the root made unsearchable for a moment",
       [&](const fs::path& dir) { set_mode(dir / "t", 0); },
       [&](const fs::path& dir) { set_mode(dir / "t", 0755); },
       "[trace] warning: the index directory `" + (p / "t/.zorvid").string() +
           "` cannot be checked (Permission denied (os error 13))" + serving_on},
      {"its parent made unsearchable for a moment", [&](const fs::path& dir) { set_mode(dir, 0); },
       [&](const fs::path& dir) { set_mode(dir, 0755); },
       "[trace] warning: " + root_was + "cannot be checked (Permission denied (os error 13))" +
           serving_on},
      {"its parent moved away (the root's path names nothing)",
       [](const fs::path& dir) { fs::rename(dir, dir.parent_path() / "q"); }, nullptr, moved},
      {"its parent moved away and a file put in its place (the path runs through a file)",
       [](const fs::path& dir) {
         fs::rename(dir, dir.parent_path() / "q");
         std::ofstream(dir) << "x\n";
       },
       nullptr, moved},
  };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* gone : {"p", "q"}) fs::remove_all(root_ / gone);
    write("p/t/src/a.txt", "needle one\n");
    write("p/t/src/sub/b.txt", "needle two\n");
    ASSERT_NO_FATAL_FAILURE(give_to_nobody(p));
    RunResult built = run_as_nobody({ZORVID_BINARY, "index", "p/t"});
    ASSERT_EQ(built.status, 0) << built.err;
    std::vector<std::string> args = as_nobody;
    args.insert(args.end(), {ZORVID_BINARY, "serve", "p/t"});
    ServerProcess server(root_, args, root_ / ("server-" + std::to_string(++run) + ".err"),
                         setpriv);
    ASSERT_TRUE(server.wait_for(kStaleCheckDone)) << server.err();

    row.change(p);
    if (!row.restore) {
      ASSERT_TRUE(server.exited(std::chrono::milliseconds(30000))) << server.err();
      EXPECT_EQ(server.status(), 2);
      EXPECT_THAT(server.err(), HasSubstr("\nzorvid: " + row.what + "\n"));
      continue;
    }
    // The accepting thread looks every second.
    ASSERT_TRUE(server.wait_for(row.what)) << server.err();
    const std::string script =
        "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.port()) +
        " && printf '{\"id\":1,\"method\":\"files\"}\\n' >&3 && head -n1 <&3";
    RunResult files = run_as_nobody({"bash", "-c", script});
    EXPECT_EQ(files.out,
              R"({"id":1,"jsonrpc":"2.0","result":{"files":["src/a.txt","src/sub/b.txt"],)"
              R"("hidden_complete":true}})"
              "\n");
    write("p/t/src/new.txt", "needle new\n");
    ASSERT_EQ(::lchown((p / "t/src/new.txt").c_str(), 65534, 65534), 0);
    row.restore(p);
    ASSERT_TRUE(
        server.wait_for("[trace] the source root and the index directory can be checked "
                        "again: both in place\n"))
        << server.err();

    // The new file comes in through the watcher or the stale check that stands in for the
    // events the server did not apply meanwhile.
    const std::string expected =
        "p/t/src/a.txt:needle one\np/t/src/new.txt:needle new\n"
        "p/t/src/sub/b.txt:needle two\n";
    RunResult searched;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    do {
      searched = run_as_nobody({ZORVID_BINARY, "--stats", "--sort", "path", "needle", "p/t"});
      if (searched.out.starts_with(expected)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < deadline);
    EXPECT_THAT(searched.out, StartsWith(expected));
    EXPECT_THAT(searched.out + searched.err, HasSubstr("via server"));
    EXPECT_FALSE(server.exited(std::chrono::milliseconds(0))) << server.err();
    EXPECT_THAT(server.err(), ::testing::Not(HasSubstr("stopping the server")));
    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    ASSERT_TRUE(server.exited(std::chrono::milliseconds(20000)));
    EXPECT_EQ(server.status(), 0);
  }
}

TEST_F(Serve, IndexDirectoryMayNotContainTheRoot) {
  RunResult run = run_zorvid(root_, {"serve", "--no-watch", "--index-path", "t", "t"}, within(30));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "zorvid: index directory must not contain the source root\n");
}

// A server started on an index directory it cannot write (a read-only mount) stops with
// status 2 and says which directory and what it tried to do there, at whichever step start-up
// meets the mount first.
TEST_F(Serve, AnIndexDirectoryOnAReadOnlyMountIsNamedWithWhatFailed) {
  struct Row {
    const char* name;
    bool indexed;
    bool locked;  // a lock file left by an earlier server
    std::string action;
  };
  const std::string read_only = "Read-only file system (os error 30)";
  const std::vector<Row> rows = {
      {"no index directory yet", false, false, "create the index directory"},
      {"an index without a lock file", true, false,
       "create or open the lock file serve.lock in the index directory"},
      // The lock file is opened for writing too: the server marks it once it holds it.
      {"an index with a lock file", true, true,
       "create or open the lock file serve.lock in the index directory"},
  };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path mount_point = root_ / ("ro" + std::to_string(++run));
    TmpfsMount mount(mount_point);
    if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    const fs::path tree = mount_point / "t";
    fs::create_directories(tree);
    std::ofstream(tree / "a.txt") << "hello\n";
    if (row.indexed) {
      ASSERT_EQ(run_zorvid(mount_point, {"index", "t"}).status, 0);
    }
    if (row.locked) std::ofstream(tree / ".zorvid/serve.lock") << "";
    ASSERT_TRUE(mount.make_read_only());
    RunResult served = run_zorvid(mount_point, {"serve", "--no-watch", "t"}, within(30));
    EXPECT_EQ(served.status, 2);
    EXPECT_THAT(served.err,
                ::testing::EndsWith("zorvid: cannot " + row.action + " `" +
                                    (tree / ".zorvid").string() + "`: " + read_only + "\n"));
  }
}

TEST_F(Serve, StatusCommandReportsTheRunningServer) {
  auto server = start();
  RunResult run = run_zorvid(root_, {"status", "t"}, within(60));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith("Server status for "));
  EXPECT_THAT(run.out, HasSubstr("  PID:        " + std::to_string(server->pid()) + "\n"));
  EXPECT_THAT(run.out, HasSubstr("  Port:       " + std::to_string(port_of(*server)) + "\n"));
  EXPECT_THAT(run.out, HasSubstr("  Files:      4\n"));
  EXPECT_THAT(run.out, HasSubstr("  Cache:      0/50000\n"));
}

// The server answers only its own user. The other user's client is a shell reading
// /dev/tcp under setpriv.
TEST_F(Serve, ConnectionsOfAnotherUserAreClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  RunResult probe =
      run_program(root_, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"});
  if (probe.status != 0) GTEST_SKIP() << "setpriv is not available: " << probe.err;
  auto server = start();
  const std::string port = std::to_string(port_of(*server));
  const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + port +
                             " && printf '{\"id\":1,\"method\":\"status\"}\\n' >&3 && cat <&3";
  RunResult other = run_program(
      root_, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c", script},
      within(30));
  EXPECT_EQ(other.out, "");
  EXPECT_TRUE(server->wait_for("[trace] warning: refused a connection from uid 65534\n"))
      << server->err();
  // The same client as the server's own user is answered (the shell's read ends when the
  // server closes, so the request asks and the connection is shut after the answer).
  const std::string own = "exec 3<>/dev/tcp/127.0.0.1/" + port +
                          " && printf '{\"id\":1,\"method\":\"status\"}\\n' >&3 && head -n1 <&3";
  RunResult mine = run_program(root_, {"bash", "-c", own}, within(30));
  EXPECT_THAT(mine.out, StartsWith("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{"));
}

TEST_F(Serve, ManyConcurrentConnectionsAreServedAndTheirThreadsEnd) {
  auto server = start();
  const std::uint16_t port = port_of(*server);
  // The idle level: the accepting worker and the server's long-lived threads, once the
  // start-up stale check (on a thread of its own, which logs its line before it ends) has
  // ended: the server is idle and its count has settled.
  ASSERT_TRUE(server->wait_for(kStaleCheckDone)) << server->err();
  EXPECT_TRUE(wait_until_idle(server->pid(), scaled(std::chrono::seconds(30))));
  const int idle = steady_thread_count(server->pid(), scaled(std::chrono::seconds(30)));
  ASSERT_GT(idle, 0);

  constexpr int kConnections = 64;
  constexpr int kRequests = 1000;
  std::atomic<int> failures{0};
  std::atomic<int> answered{0};
  const auto start_time = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      Client client(port);
      if (!client.connected()) {
        failures.fetch_add(1);
        return;
      }
      for (int i = 0; i < kRequests; ++i) {
        const bool files = (i + c) % 2 == 0;
        const std::string request = "{\"id\":" + std::to_string(i) + ",\"method\":\"" +
                                    (files ? "files" : "status") + "\"}";
        auto reply = client.ask(request);
        if (!reply || reply->find("\"result\":") == std::string::npos ||
            reply->find("\"id\":" + std::to_string(i) + ",") == std::string::npos) {
          failures.fetch_add(1);
          return;
        }
        answered.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  const auto elapsed = Clock::now() - start_time;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(answered.load(), kConnections * kRequests);
  EXPECT_LT(elapsed, std::chrono::seconds(240));

  EXPECT_TRUE(wait_for_thread_count(server->pid(), idle, scaled(std::chrono::seconds(20))))
      << thread_count(server->pid()) << " threads, " << idle << " when idle";
}

}  // namespace
}  // namespace zorvid_test
