// End-to-end tests of the "reload" request: a running `zorvid serve` rebuilds its tree, answers
// "not ready" to searches meanwhile, publishes the new index and starts from an empty cache.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "serve_util.h"

namespace zorvid_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kHoldVariable = "ZORVID_SERVE_TEST_HOLD_BUILD";

json request(int id, const std::string& method, const json& params = json::object()) {
  return json{{"id", id}, {"method", method}, {"params", params}};
}

json answer(Client& client, const json& sent) {
  auto line = client.ask(sent.dump());
  EXPECT_TRUE(line.has_value()) << sent.dump();
  return line ? json::parse(*line) : json();
}

json reloaded(int id) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"status", "reloaded"}}}};
}

class ServeReload : public ServeTree {
 protected:
  void SetUp() override {
    ServeTree::SetUp();
    write("t/src/a.txt", "say hello\n");
    write("t/src/b.txt", "hello there\n");
    RunResult built = run_zorvid(root_, {"index", "t"});
    ASSERT_EQ(built.status, 0) << built.err;
    // The reload's build waits while this file exists; it does not exist yet.
    hold_ = root_ / "hold";
    ::setenv(kHoldVariable, hold_.c_str(), 1);
    program_ = kHookedProgram;
    start_server(serve_args(), ready_line());
    ::unsetenv(kHoldVariable);
  }

  void TearDown() override {
    ::unsetenv(kHoldVariable);
    ServeTree::TearDown();
  }

  virtual std::vector<std::string> serve_args() const { return {"serve", "--no-watch", "t"}; }
  virtual std::string ready_line() const { return "[trace] file watcher disabled (--no-watch)\n"; }

  std::vector<std::string> matched_files(const std::string& pattern) {
    return files_of_matches(zorvid_test::ask(*client_, "search", {{"pattern", pattern}}));
  }

  fs::path hold_;
};

TEST_F(ServeReload, ReloadPublishesTheTreeAndEmptiesTheCache) {
  // A leftover of an interrupted reload.
  fs::create_directories(root_ / "t/.zorvid/.reload-build");
  write("t/.zorvid/.reload-build/index.bin", "left over");
  EXPECT_EQ(matched_files("hello"), (std::vector<std::string>{"src/a.txt", "src/b.txt"}));
  ASSERT_GT(answer(*client_, request(2, "status"))["result"]["cache_size"], 0)
      << server_->err();

  write("t/src/c.txt", "hello from c\n");
  fs::remove(root_ / "t/src/b.txt");
  EXPECT_EQ(answer(*client_, request(1, "reload")), reloaded(1)) << server_->err();
  EXPECT_THAT(server_->err(), HasSubstr("[trace] reload: reader reopened (2 files, "));
  EXPECT_THAT(server_->err(), HasSubstr(" trigrams), overlay and cache cleared\n"));
  json status = answer(*client_, request(3, "status"))["result"];
  EXPECT_EQ(status["cache_size"], 0) << status.dump();
  EXPECT_EQ(status["cache_bytes"], 0) << status.dump();
  EXPECT_EQ(status["indexing"], false);
  EXPECT_FALSE(fs::exists(root_ / "t/.zorvid/.reload-build"));
  EXPECT_EQ(matched_files("hello"), (std::vector<std::string>{"src/a.txt", "src/c.txt"}));
  // The published index is the reloaded one: the local index search agrees.
  client_.reset();
  server_.reset();
  RunResult local = run_zorvid(root_, {"-l", "hello", "t"});
  EXPECT_EQ(local.status, 0) << local.err;
  EXPECT_THAT(local.out, HasSubstr("t/src/c.txt"));
  EXPECT_THAT(local.out, ::testing::Not(HasSubstr("t/src/b.txt")));
}

// While the reload builds, searches and listings are refused and "status" is answered; what
// changed after the build read the tree is found by the catch-up that follows.
TEST_F(ServeReload, SearchesDuringTheReloadAreNotReady) {
  std::ofstream(hold_).put('\n');
  Client reloading(server_->port());
  ASSERT_TRUE(reloading.connected());
  ASSERT_TRUE(reloading.send(request(1, "reload").dump() + "\n"));
  ASSERT_TRUE(server_->wait_for("[trace] build held after its reads\n")) << server_->err();

  json reply = answer(*client_, request(2, "search", {{"pattern", "hello"}}));
  EXPECT_EQ(reply["error"],
            (json{{"code", -32001}, {"message", "hidden-inclusive index coverage is not ready"}}));
  reply = answer(*client_, request(3, "files"));
  EXPECT_EQ(reply["error"]["code"], -32001) << reply.dump();
  reply = answer(*client_, request(4, "status"));
  EXPECT_EQ(reply["result"]["indexing"], true) << reply.dump();

  write("t/src/late.txt", "hello, late\n");
  fs::remove(hold_);
  auto line = reloading.line();
  ASSERT_TRUE(line.has_value()) << server_->err();
  EXPECT_EQ(json::parse(*line), reloaded(1));
  EXPECT_THAT(server_->err(), HasSubstr("[trace] stale check: 0 changed, 1 new, 0 deleted"));
  EXPECT_EQ(matched_files("hello"),
            (std::vector<std::string>{"src/a.txt", "src/b.txt", "src/late.txt"}));
}

// The same server watching its tree: what changes while the reload's build reads the tree is
// recorded by the watcher, and must reach the index once the reload is published.
class ServeReloadWatched : public ServeReload {
 protected:
  std::vector<std::string> serve_args() const override { return {"serve", "t"}; }
  std::string ready_line() const override { return "[trace] stale check: index is up-to-date"; }
};

TEST_F(ServeReloadWatched, ChangesDuringTheBuildReachTheIndex) {
  std::ofstream(hold_).put('\n');
  Client reloading(server_->port());
  ASSERT_TRUE(reloading.connected());
  ASSERT_TRUE(reloading.send(request(1, "reload").dump() + "\n"));
  ASSERT_TRUE(server_->wait_for("[trace] build held after its reads\n")) << server_->err();

  write("t/src/late.txt", "hello, late\n");
  write("t/src/a.txt", "say goodbye\n");
  // Past the watcher's burst window (100 ms), and the server idle again (the held build only
  // looks for its file now and then): both changes are recorded while the reload still holds
  // the index rather than handled after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(wait_until_idle(server_->pid(), scaled(std::chrono::seconds(30))));
  fs::remove(hold_);
  auto line = reloading.line();
  ASSERT_TRUE(line.has_value()) << server_->err();
  EXPECT_EQ(json::parse(*line), reloaded(1));

  // Replayed before the answer: searchable as soon as it came.
  EXPECT_THAT(server_->err(), HasSubstr("[trace] watcher: replayed 2 change(s) deferred during "
                                        "the initial build in "));
  EXPECT_EQ(matched_files("hello"), (std::vector<std::string>{"src/b.txt", "src/late.txt"}))
      << server_->err();
  EXPECT_EQ(matched_files("goodbye"), std::vector<std::string>{"src/a.txt"});
}

TEST_F(ServeReload, TwoReloadsOnTwoConnectionsBothSucceed) {
  Client other(server_->port());
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(client_->send(request(1, "reload").dump() + "\n"));
  ASSERT_TRUE(other.send(request(2, "reload").dump() + "\n"));
  auto first = client_->line();
  auto second = other.line();
  ASSERT_TRUE(first.has_value() && second.has_value()) << server_->err();
  EXPECT_EQ(json::parse(*first), reloaded(1));
  EXPECT_EQ(json::parse(*second), reloaded(2));
  EXPECT_EQ(count_of(server_->err(), "[trace] reload: reader reopened (2 files, "), 2U);
  EXPECT_EQ(matched_files("hello"), (std::vector<std::string>{"src/a.txt", "src/b.txt"}));
}

}  // namespace
}  // namespace zorvid_test
