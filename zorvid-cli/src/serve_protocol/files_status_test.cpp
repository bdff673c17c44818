#include "serve_protocol/files_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "serve_publish/serve_test_util.h"
#include "serve_reconcile/reindex.h"

namespace zorvid::serve {
namespace {

using nlohmann::json;

class FilesListingFixture : public testing::ServerFixture {
 protected:
  void start_ready(const testing::Tree& tree) {
    start(tree);
    state_->filename_index_ready.store(true);
  }
  std::string files(const json& params, const std::optional<json>& id = json(1)) {
    return handle_files(id, params, *state_);
  }
  std::vector<std::string> listed(const json& params) {
    const json reply = json::parse(files(params));
    return reply.at("result").at("files").get<std::vector<std::string>>();
  }
  void reindex(const std::string& rel) {
    ::testing::internal::CaptureStderr();
    reindex_file(*state_, root_ / rel, rel, true);
    ::testing::internal::GetCapturedStderr();
  }
};

// Each change made through the server shows in the very next answer, for the whole index (the
// answer that is kept between requests) and for a directory scope alike.
TEST_F(FilesListingFixture, ChangesShowInTheNextAnswer) {
  start_ready({{"a.txt", "a\n"}, {"src/b.txt", "b\n"}, {"src/c.txt", "c\n"}});
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> whole;
    std::vector<std::string> src;
  };
  const Case cases[] = {
      {"unchanged", [] {}, {"a.txt", "src/b.txt", "src/c.txt"}, {"src/b.txt", "src/c.txt"}},
      {"file added",
       [&] {
         testing::write_tree(root_, {{"src/new.txt", "n\n"}});
         reindex("src/new.txt");
       },
       {"a.txt", "src/b.txt", "src/c.txt", "src/new.txt"},
       {"src/b.txt", "src/c.txt", "src/new.txt"}},
      {"file removed",
       [&] {
         fs::remove(root_ / "src/b.txt");
         ::testing::internal::CaptureStderr();
         drop_indexed_file(*state_, "src/b.txt", "removed");
         ::testing::internal::GetCapturedStderr();
       },
       {"a.txt", "src/c.txt", "src/new.txt"},
       {"src/c.txt", "src/new.txt"}},
      {"listed by name only",
       [&] {
         testing::write_tree(root_, {{"src/big.bin", "x"}});
         mark_filename_only(*state_, "src/big.bin");
       },
       {"a.txt", "src/big.bin", "src/c.txt", "src/new.txt"},
       {"src/big.bin", "src/c.txt", "src/new.txt"}},
      {"extra path also indexed is listed once",
       [&] { state_->extra_paths.write()->insert("a.txt"); },
       {"a.txt", "src/big.bin", "src/c.txt", "src/new.txt"},
       {"src/big.bin", "src/c.txt", "src/new.txt"}},
      {"file modified", [&] {
         testing::write_tree(root_, {{"src/c.txt", "changed\n"}});
         reindex("src/c.txt");
       },
       {"a.txt", "src/big.bin", "src/c.txt", "src/new.txt"},
       {"src/big.bin", "src/c.txt", "src/new.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Twice each: the first answer after the change and the one kept from it.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(listed(json::object()), c.whole);
      EXPECT_EQ(listed({{"scope", "src/"}}), c.src);
    }
  }
}

// A path recorded as hidden is left out of the next answer that does not ask for hidden files,
// and the answers with and without hidden files are kept apart whatever order they come in.
TEST_F(FilesListingFixture, VisibilityChangesAndHiddenAnswers) {
  start_ready({{".env", "x\n"}, {"a.txt", "a\n"}, {".cfg/b.txt", "b\n"}});
  const std::vector<std::string> all = {".cfg/b.txt", ".env", "a.txt"};
  EXPECT_EQ(listed({{"hidden", false}}), all);  // nothing recorded as hidden yet
  EXPECT_EQ(listed({{"hidden", true}}), all);
  record_path_visibility(*state_, ".env", false);
  EXPECT_EQ(listed({{"hidden", false}}), (std::vector<std::string>{".cfg/b.txt", "a.txt"}));
  record_path_visibility(*state_, ".cfg", true);
  const bool order[] = {true, false, false, true, true, false};
  for (const bool hidden : order) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(listed({{"hidden", hidden}}), hidden ? all : std::vector<std::string>{"a.txt"});
  }
}

// The answer is the text the reply writer makes of the same values: ids of every kind, paths
// that need escaping (quotes, control characters), a path that is not UTF-8, scopes and depths.
TEST_F(FilesListingFixture, AnswerTextEqualsTheReplyWriter) {
  const testing::Tree tree = {{"a \"q\" b.txt", "1\n"},
                              {"tab\there.txt", "2\n"},
                              {"d\xC3\xA9j\xC3\xA0.txt", "3\n"},
                              {"bad\xFF" "name.txt", "4\n"},
                              {"src/deep/x.txt", "5\n"},
                              {"src/y.txt", "6\n"},
                              {"srcx/z.txt", "7\n"}};
  start_ready(tree);
  struct Case {
    const char* name;
    std::optional<json> id;
    json params;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> whole = {"a \"q\" b.txt", "bad\xFF" "name.txt",
                                          "d\xC3\xA9j\xC3\xA0.txt", "src/deep/x.txt",
                                          "src/y.txt", "srcx/z.txt", "tab\there.txt"};
  const Case cases[] = {
      {"number id", json(7), json::object(), whole},
      {"string id", json("r\xC3\xA9q\n"), json::object(), whole},
      {"object id", json{{"b", 1}, {"a", nullptr}}, json::object(), whole},
      {"no id", std::nullopt, json::object(), whole},
      {"directory", json(1), {{"scope", "src/"}}, {"src/deep/x.txt", "src/y.txt"}},
      {"directory and depth", json(1), {{"scope", "src/"}, {"max_depth", 1}}, {"src/y.txt"}},
      {"depth of the whole index", json(1), {{"max_depth", 1}},
       {"a \"q\" b.txt", "bad\xFF" "name.txt", "d\xC3\xA9j\xC3\xA0.txt", "tab\there.txt"}},
      {"directory with no files", json(1), {{"scope", "none/"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json result = json::object();
    result["files"] = c.expected;
    result["hidden_complete"] = true;
    EXPECT_EQ(files(c.params, c.id), json_rpc_result(c.id, result));
  }
}

// An answer sent through a connection's sink, the kept array handed over from where it lies,
// is the collected answer byte for byte: for the kept whole-index answer (twice: made, then
// kept), a scope, and the errors. A sink that fails is given nothing more.
TEST_F(FilesListingFixture, SentAnswerEqualsTheCollectedOne) {
  start_ready({{"a.txt", "a\n"}, {"src/b \"q\".txt", "b\n"}, {".hidden/c.txt", "c\n"}});
  const json params[] = {json::object(), json::object(), {{"hidden", true}},
                         {{"scope", "src/"}},  {{"scope", "../x"}}};
  for (const json& p : params) {
    SCOPED_TRACE(p.dump());
    std::string sent;
    std::size_t pieces = 0;
    ReplyBuffer out([&](std::string_view bytes) {
      sent += bytes;
      ++pieces;
      return true;
    });
    handle_files(json(4), p, *state_, out);
    out.flush();
    EXPECT_EQ(sent, files(p, json(4)));
    EXPECT_GE(pieces, 1u);
  }

  std::size_t calls = 0;
  ReplyBuffer failing([&](std::string_view) {
    ++calls;
    return false;
  });
  handle_files(json(1), json::object(), *state_, failing);
  failing.flush();
  EXPECT_TRUE(failing.failed());
  EXPECT_EQ(calls, 1u);

  state_->filename_index_ready.store(false);
  std::string sent;
  ReplyBuffer out([&](std::string_view bytes) {
    sent += bytes;
    return true;
  });
  handle_files(json(1), json::object(), *state_, out);
  out.flush();
  EXPECT_EQ(sent, json_rpc_error(json(1), kNotReady, "filename index is not ready"));
}

TEST_F(FilesListingFixture, ErrorsAreUnchanged) {
  start_ready({{"a.txt", "a\n"}});
  EXPECT_EQ(json::parse(files({{"scope", "../x"}})).at("error").at("code"), kInvalidParams);
  state_->filename_index_ready.store(false);
  EXPECT_EQ(files(json::object()),
            json_rpc_error(json(1), kNotReady, "filename index is not ready"));
}

}  // namespace
}  // namespace zorvid::serve
