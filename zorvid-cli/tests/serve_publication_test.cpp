// End-to-end: a server that starts on an index directory whose last publication was cut short
// puts the previous generation back before it opens the index, or, where that generation
// cannot be put back exactly, discards the index and builds it afresh.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/file.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/mapped_file.h"
#include "e2e_util.h"
#include "serve_util.h"

namespace zorvid_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

const char* const kGenerationFiles[] = {"index.bin",       "lookup.bin",      "files.bin",
                                        "files-extra.bin", "filestamps.json", "meta.json"};

class ServePublication : public TempTree {
 protected:
  std::map<std::string, std::string> generation(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const char* name : kGenerationFiles) out[name] = read_text(dir / name);
    return out;
  }
  // `base`/t with two files saying hello, and `base`/other with a third, each indexed.
  void make_indexed_trees(const fs::path& base) {
    const std::string dir = base.lexically_relative(root_).string();
    write(dir + "/t/src/a.txt", "hello world\n");
    write(dir + "/t/src/b.txt", "hello again\n");
    write(dir + "/other/x.txt", "hello from another tree\n");
    ASSERT_EQ(run_zorvid(base, {"index", "t"}).status, 0);
    ASSERT_EQ(run_zorvid(base, {"index", "other"}).status, 0);
  }
  // The server answers for t alone, both of its files.
  static void expect_answers_of_t(const ServerProcess& server) {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    auto reply = client.ask(R"({"id":1,"method":"search","params":{"pattern":"hello"}})");
    ASSERT_TRUE(reply);
    const json answer = json::parse(*reply);
    EXPECT_EQ(answer["result"]["num_matches"], 2) << *reply;
    EXPECT_THAT(*reply, HasSubstr("src/a.txt"));
    EXPECT_THAT(*reply, ::testing::Not(HasSubstr("another tree")));
  }
};

TEST_F(ServePublication, StartUpUndoesAnInterruptedPublication) {
  root_ = fs::canonical(root_);
  ASSERT_NO_FATAL_FAILURE(make_indexed_trees(root_));
  const fs::path index_dir = root_ / "t/.zorvid";
  const fs::path staged = root_ / "other/.zorvid";
  const auto previous = generation(index_dir);

  // A publisher that died after moving the evidence and the two posting files: new postings
  // beside the old file table.
  const fs::path generation_dir = index_dir / ".retired/generation-99-0";
  fs::create_directories(generation_dir);
  for (const char* name : {"filestamps.json", "index.bin", "lookup.bin"}) {
    fs::rename(index_dir / name, generation_dir / name);
  }
  for (const char* name : {"index.bin", "lookup.bin"}) {
    fs::rename(staged / name, index_dir / name);
  }
  std::string journal;
  for (const char* name : kGenerationFiles) journal += std::string("old ") + name + "\n";
  for (const char* name : kGenerationFiles) journal += std::string("new ") + name + "\n";
  journal += "staging " + staged.string();
  std::ofstream(index_dir / ".retired/publishing-99-0") << journal;

  const auto started = start_server(root_, {"serve", "--no-watch", "t"},
                                    "[trace] file watcher disabled (--no-watch)\n",
                                    root_ / "server.err");
  ASSERT_FALSE(HasFailure());
  ServerProcess& server = *started;
  EXPECT_THAT(server.err(), HasSubstr("[trace] recovered an interrupted index publication from " +
                                      generation_dir.string() + "\n"));
  EXPECT_EQ(generation(index_dir), previous);
  EXPECT_FALSE(fs::exists(generation_dir));
  EXPECT_FALSE(fs::exists(index_dir / ".retired/publishing-99-0"));
  expect_answers_of_t(server);
}

// A journal that a power cut left empty (or whose backups are gone) names no generation that can
// be put back: the server discards the index of two generations, starts from an empty one and
// builds it afresh, and its answers are those of the tree.
TEST_F(ServePublication, StartUpDiscardsAPublicationThatCannotBeUndone) {
  struct Case {
    const char* name;
    const char* journal;  // nullptr: a whole journal, but its backup directory is gone
  };
  const Case cases[] = {{"empty journal", ""}, {"backups gone", nullptr}};
  root_ = fs::canonical(root_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = root_ / (c.journal ? "empty" : "gone");
    ASSERT_NO_FATAL_FAILURE(make_indexed_trees(base));
    const fs::path index_dir = base / "t/.zorvid";
    const fs::path staged = base / "other/.zorvid";
    // New postings and file table beside the old metadata; the old ones backed up, or lost.
    const fs::path generation_dir = index_dir / ".retired/generation-99-0";
    fs::create_directories(generation_dir);
    for (const char* name : {"filestamps.json", "index.bin", "lookup.bin", "files.bin"}) {
      fs::rename(index_dir / name, generation_dir / name);
      fs::rename(staged / name, index_dir / name);
    }
    std::string journal;
    if (c.journal) {
      journal = c.journal;
    } else {
      for (const char* name : kGenerationFiles) journal += std::string("old ") + name + "\n";
      for (const char* name : kGenerationFiles) journal += std::string("new ") + name + "\n";
      journal += "staging " + staged.string();
      fs::remove_all(generation_dir);
    }
    std::ofstream(index_dir / ".retired/publishing-99-0") << journal;

    const auto started =
        start_server(base, {"serve", "--no-watch", "t"},
                     "[trace] file watcher disabled (--no-watch)\n", base / "server.err");
    ASSERT_FALSE(HasFailure());
    ServerProcess& server = *started;
    ASSERT_TRUE(server.wait_for("[trace] bootstrap complete: 2 files indexed in ")) << server.err();
    EXPECT_THAT(server.err(), HasSubstr("[trace] warning: the interrupted index publication in " +
                                        generation_dir.string() + " cannot be undone exactly ("));
    EXPECT_FALSE(fs::exists(index_dir / ".retired/publishing-99-0"));
    expect_answers_of_t(server);
  }
}

// A search stopped while it opens the index holds the directory's lock shared (here the test
// holds it): the server's start waits the publisher's patience of 30 s for it once, over all of
// its steps that take the lock, not once per step.
TEST_F(ServePublication, StoppedReaderHoldsTheStartUpOnlyOnce) {
  root_ = fs::canonical(root_);
  ASSERT_NO_FATAL_FAILURE(make_indexed_trees(root_));
  const zorvid_core::ScopedFd reader(
      ::open((root_ / "t/.zorvid").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  ASSERT_EQ(::flock(reader.get(), LOCK_SH), 0);
  const auto start = std::chrono::steady_clock::now();
  ServerProcess server(root_, {"serve", "--no-watch", "t"}, root_ / "server.err");
  ASSERT_TRUE(server.wait_for("[trace] serve ready in ", std::chrono::seconds(120)))
      << server.err();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(25));
  EXPECT_LT(took, std::chrono::seconds(45));
  ASSERT_TRUE(server.wait_for("[trace] file watcher disabled (--no-watch)\n")) << server.err();
  expect_answers_of_t(server);
}

}  // namespace
}  // namespace zorvid_test
