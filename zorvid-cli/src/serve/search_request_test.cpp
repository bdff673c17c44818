/*
 * Exercises handle_search against a real one-file index, and insert_decoded against a small cache
 * with no server behind it. The fixture builds and opens the index in a temporary directory and
 * wraps it in a ServerState with watching off. Tests then send requests through ask() and change
 * the state's flags, cache and generation directly between requests, so each step depends on what
 * the earlier ones left.
 */
#include "serve/search_request.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "index/builder.h"
#include "serve/content_cache.h"

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SearchRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    // Each test gets a directory under its own name, so tests of this fixture do not share files.
    root_ = fs::path(::testing::TempDir()) / (std::string("search.") + t->name());
    // A run that ended before TearDown may have left an old index here.
    fs::remove_all(root_);
    fs::create_directories(root_);
    std::ofstream(root_ / "a.txt") << "hello world\n";
    // The path is resolved only after the directory exists, and before the index is built and
    // opened, so all later steps see the same root.
    root_ = fs::canonical(root_);
    zorvid_core::BuildOptions options;
    ASSERT_TRUE(zorvid_core::build_index_with_options(root_, root_ / ".zorvid", options));
    auto opened = zorvid_core::HybridIndex::open(root_ / ".zorvid", root_);
    ASSERT_TRUE(opened);
    ServeOptions serve;
    serve.no_watch = true;
    StartupDiscovery discovery;
    // Both discovery flags are set and the last constructor argument is false, so a test starts
    // with coverage complete and no indexing under way.
    discovery.hidden_complete = true;
    discovery.filename_index_ready = true;
    state_ = std::make_unique<ServerState>(
        serve, root_, root_ / ".zorvid", std::chrono::steady_clock::now(), std::move(*opened),
        std::move(discovery), zorvid_core::FileEvidence{}, false);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The reply is parsed, so a response that is not valid JSON throws here. What the request writes
  // to stderr is captured and dropped.
  json ask(const json& params) {
    ::testing::internal::CaptureStderr();
    json reply = json::parse(handle_search(json(1), params, *state_));
    ::testing::internal::GetCapturedStderr();
    return reply;
  }

  fs::path root_;
  std::unique_ptr<ServerState> state_;
};

TEST_F(SearchRequest, CoverageNotReadyWhileIndexingOrWithoutHiddenCoverage) {
  EXPECT_EQ(ask({{"pattern", "hello"}})["result"]["num_matches"], 1);
  state_->indexing.store(true);  // even with hidden coverage complete
  json reply = ask({{"pattern", "hello"}});
  EXPECT_EQ(reply["error"]["code"], -32001);
  EXPECT_EQ(reply["error"]["message"], "hidden-inclusive index coverage is not ready");
  state_->indexing.store(false);
  // Indexing is off again by now, so the error that follows can come only from the missing hidden
  // coverage.
  state_->hidden_complete.store(false);
  EXPECT_EQ(ask({{"pattern", "hello"}})["error"]["code"], -32001);
  // A parameter fault is reported before coverage.
  EXPECT_EQ(ask({{"pattern", "hello"}, {"engine", "x"}})["error"]["code"], -32602);
}

TEST_F(SearchRequest, EveryRequestCountsAsTheLatest) {
  // The start time was taken in SetUp, so after this pause the recorded value must be at least 5,
  // even for a request with a bad engine.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ask({{"pattern", "hello"}, {"engine", "bad"}});
  EXPECT_GE(state_->last_files_request_ms.load(), 5u);
}

TEST_F(SearchRequest, SearchesRefillTheCacheAfterAnInvalidation) {
  ask({{"pattern", "hello"}});
  EXPECT_EQ(state_->content_cache.read()->entries.size(), 1u);
  // Invalidation empties the cache and moves the generation on; a later search refills it.
  {
    auto cache = state_->content_cache.write();
    cache->entries.clear();
    // The byte count is kept apart from the entries, so clearing them does not reset it.
    cache->bytes = 0;
  }
  state_->content_generation.fetch_add(1);
  ask({{"pattern", "hello"}});
  EXPECT_EQ(state_->content_cache.read()->entries.size(), 1u);
}

std::shared_ptr<const DecodedFile> decoded(std::size_t bytes) {
  auto file = std::make_shared<DecodedFile>();
  file->text.assign(bytes, 'x');
  // Spare capacity is given back so that an entry's size stays near the requested length.
  file->text.shrink_to_fit();
  return file;
}

TEST(ContentCache, ByteBudgetEvictsTheLeastRecentlyUsed) {
  ContentCache cache;
  cache.max_bytes = 250;
  cache.max_entry_bytes = 150;
  insert_decoded(cache, "a", decoded(100));
  insert_decoded(cache, "b", decoded(100));
  // Measured, not assumed to be 200, as an entry may be charged for more than its text.
  const std::uint64_t two = cache.bytes;
  EXPECT_GE(two, 200u);
  insert_decoded(cache, "big", decoded(200));  // over the per-entry limit: never cached
  EXPECT_FALSE(cache.entries.contains("big"));
  insert_decoded(cache, "a", decoded(10));  // already cached: kept as it was
  EXPECT_EQ(cache.bytes, two);
  // This use makes "a" more recent than "b". Adding "c" brings the total to at least 300, over
  // 250, so "b" is the one to go.
  cache.entries.get("a");
  insert_decoded(cache, "c", decoded(100));  // over 250 bytes: "b" leaves
  EXPECT_TRUE(cache.entries.contains("a"));
  EXPECT_FALSE(cache.entries.contains("b"));
  EXPECT_TRUE(cache.entries.contains("c"));
  EXPECT_LE(cache.bytes, 250u);
}

}  // namespace
}  // namespace zorvid::serve
