#include "serve_protocol/search_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "index/builder.h"
#include "serve_protocol/content_cache.h"
#include "testing/descriptor_shortage.h"

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SearchRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(::testing::TempDir()) / (std::string("search.") + t->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
    rebuild({{"a.txt", "hello world\n"}});
  }
  void TearDown() override { fs::remove_all(root_); }

  json ask(const json& params) {
    ::testing::internal::CaptureStderr();
    json reply = json::parse(handle_search(json(1), params, *state_));
    ::testing::internal::GetCapturedStderr();
    return reply;
  }

  // A server over a fresh index of the tree `files` (path, text), in place of the one before.
  void rebuild(const std::vector<std::pair<std::string, std::string>>& files) {
    state_.reset();
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, text] : files) {
      fs::create_directories((root_ / path).parent_path());
      std::ofstream(root_ / path) << text;
    }
    // Files changed just before they are read are searched but not cached.
    std::this_thread::sleep_for(kRacyChangeWindow + std::chrono::milliseconds(10));
    zorvid_core::BuildOptions options;
    ASSERT_TRUE(zorvid_core::build_index_with_options(root_, root_ / ".zorvid", options));
    auto opened = zorvid_core::HybridIndex::open(root_ / ".zorvid", root_);
    ASSERT_TRUE(opened);
    ServeOptions serve;
    serve.no_watch = true;
    StartupDiscovery discovery;
    discovery.hidden_complete = true;
    discovery.filename_index_ready = true;
    state_ = std::make_unique<ServerState>(
        serve, root_, root_ / ".zorvid", std::chrono::steady_clock::now(), std::move(*opened),
        std::move(discovery), zorvid_core::FileEvidence{}, false);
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
  state_->hidden_complete.store(false);
  EXPECT_EQ(ask({{"pattern", "hello"}})["error"]["code"], -32001);
  // A parameter fault is reported before coverage.
  EXPECT_EQ(ask({{"pattern", "hello"}, {"engine", "x"}})["error"]["code"], -32602);
}

TEST_F(SearchRequest, EveryRequestCountsAsTheLatest) {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ask({{"pattern", "hello"}, {"engine", "bad"}});
  EXPECT_GE(state_->last_request_ms.load(), 5u);
}

TEST_F(SearchRequest, SearchesRefillTheCacheAfterAnInvalidation) {
  ask({{"pattern", "hello"}});
  EXPECT_EQ(state_->content_cache.read()->entries.size(), 1u);
  // Invalidation empties the cache and moves the generation on; a later search refills it.
  {
    auto cache = state_->content_cache.write();
    cache->entries.clear();
    cache->total_bytes = 0;
  }
  state_->content_cache_generation.fetch_add(1);
  ask({{"pattern", "hello"}});
  EXPECT_EQ(state_->content_cache.read()->entries.size(), 1u);
}

// The tree of a test of its own: `files` (path, text) built into a fresh index.
class SearchReply : public SearchRequest {
 protected:
  // The response as a sink receives it: the pieces, in order.
  std::vector<std::string> pieces(const json& params) {
    std::vector<std::string> out;
    ReplyBuffer reply([&](std::string_view bytes) {
      out.emplace_back(bytes);
      return true;
    });
    ::testing::internal::CaptureStderr();
    handle_search(json(1), params, *state_, reply);
    reply.flush();
    ::testing::internal::GetCapturedStderr();
    return out;
  }
};

// A file with more rows than a window may keep goes out in pieces of the sink's size, not as
// one text: the response is the one collected whole, and no piece holds much of it.
TEST_F(SearchReply, RowsOfAFileTooLargeToKeepLeaveInSmallPieces) {
  std::string big;
  for (int line = 0; line < 2000; ++line) big += std::string(100, 'x') + "\n";
  std::vector<std::pair<std::string, std::string>> files = {{"big.txt", big}};
  for (int i = 0; i < 20; ++i) files.push_back({"small" + std::to_string(i) + ".txt", "x\n"});
  ASSERT_NO_FATAL_FAILURE(rebuild(files));
  const json params = {{"pattern", "x"}, {"only_matching", true}};
  const std::vector<std::string> sent = pieces(params);
  std::string whole;
  std::size_t largest = 0;
  for (const std::string& piece : sent) {
    whole += piece;
    largest = std::max(largest, piece.size());
  }
  EXPECT_GT(whole.size(), std::size_t{20} << 20);
  EXPECT_LT(largest, std::size_t{1} << 20);
  json reply = json::parse(whole);
  json collected = json::parse(handle_search(json(1), params, *state_));
  reply["result"].erase("elapsed_ms");
  collected["result"].erase("elapsed_ms");
  EXPECT_TRUE(reply == collected);
  const json& rows = reply["result"]["matches"];
  ASSERT_EQ(rows.size(), 200000u + 20u);
  EXPECT_EQ(reply["result"]["num_matches"], 200020u);
  EXPECT_EQ(reply["result"]["hidden_complete"], true);
  // The large file's rows in line order, each of its lines' hundred matches in turn.
  std::uint64_t at = 0;
  std::uint64_t out_of_place = 0;
  for (const json& row : rows) {
    if (row["file"] != "big.txt") continue;
    if (row["line"] != at / 100 + 1 || row["columns"] != json::array({at % 100 + 1})) {
      ++out_of_place;
    }
    ++at;
  }
  EXPECT_EQ(at, 200000u);
  EXPECT_EQ(out_of_place, 0u);
}

// An answer small enough to keep goes out with its members in ascending order, as every
// other answer does; only one that left while it was made has "matches" before its summary.
TEST_F(SearchReply, KeptAnswersHaveTheirMembersInAscendingOrder) {
  std::string big;
  for (int line = 0; line < 2000; ++line) big += std::string(100, 'x') + "\n";
  ASSERT_NO_FATAL_FAILURE(rebuild({{"big.txt", big}, {"small.txt", "x y\n"}}));
  struct Case {
    const char* name;
    json params;
    bool streamed;
  };
  const Case cases[] = {
      {"few rows", {{"pattern", "y"}}, false},
      {"few rows with stats", {{"pattern", "y"}, {"stats", true}}, false},
      {"no rows", {{"pattern", "zzz"}}, false},
      {"rows past a piece", {{"pattern", "x"}, {"only_matching", true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole;
    for (const std::string& piece : pieces(c.params)) whole += piece;
    ASSERT_TRUE(json::accept(whole)) << whole.substr(0, 200);
    ASSERT_TRUE(whole.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{)"));
    const std::size_t result = whole.find("\"result\":{") + 10;
    const std::size_t matches = whole.find("\"matches\":[", result);
    const std::size_t elapsed = whole.find("\"elapsed_ms\":", result);
    const std::size_t hidden = whole.find("\"hidden_complete\":", result);
    const std::size_t count = whole.rfind("\"num_matches\":");
    ASSERT_NE(matches, std::string::npos);
    ASSERT_NE(elapsed, std::string::npos);
    if (c.streamed) {
      EXPECT_EQ(matches, result);
      EXPECT_LT(matches, elapsed);
    } else {
      EXPECT_EQ(elapsed, result);
      EXPECT_LT(hidden, matches);
      if (c.params.contains("stats")) {
        EXPECT_LT(whole.find("\"file_stats\":"), hidden);
      }
    }
    EXPECT_LT(hidden, count);
    EXPECT_TRUE(whole.ends_with("}}"));
  }
}

// A file whose search fails after other files' rows have left ends the result with the error
// in place of its summary, so no client can take what it got for a whole answer; when nothing
// had left yet, the answer is the plain error.
TEST_F(SearchReply, FailureAfterRowsLeftEndsTheResultWithTheError) {
  std::vector<std::pair<std::string, std::string>> files;
  std::string many;
  for (int line = 0; line < 2000; ++line) many += "needle in a line of its own\n";
  for (int i = 0; i < 20; ++i) files.push_back({"f" + std::to_string(i) + ".txt", many});
  files.push_back({"bad.txt", std::string(30, 'x') + "-y\n"});
  ASSERT_NO_FATAL_FAILURE(rebuild(files));
  const json params = {{"pattern", "(x+x+)+(?=y)\\1y|needle"}, {"engine", "pcre2"}};
  std::string whole;
  for (const std::string& piece : pieces(params)) whole += piece;
  const json reply = json::parse(whole);
  const std::string message = "regex match error: match limit exceeded";
  if (reply.contains("result")) {
    const json& result = reply["result"];
    EXPECT_EQ(result["error"], json({{"code", -32603}, {"message", message}}));
    EXPECT_FALSE(result.contains("hidden_complete"));
    EXPECT_FALSE(result.contains("num_matches"));
    EXPECT_GT(result["matches"].size(), 0u);
    EXPECT_EQ(result["matches"].size() % 2000, 0u) << "rows of whole files only";
  } else {
    EXPECT_EQ(reply["error"], json({{"code", -32603}, {"message", message}}));
  }
}

// The files of a search as the answer lists them, in order.
std::vector<std::string> files_of(const json& reply) {
  std::vector<std::string> files;
  for (const json& row : reply["result"]["matches"]) files.push_back(row["file"]);
  return files;
}

// A file whose bytes hold no match is passed over undecoded and never cached; a file whose
// bytes are not its text (a byte-order mark, bytes that need repair) or a search where a file
// without a match gives rows still reads and decodes every file.
TEST_F(SearchReply, FilesWhoseBytesHoldNoMatchAreSkippedUndecodedAndUncached) {
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("d\0o\0 \0i\0t\0\n\0", 12);
  ASSERT_NO_FATAL_FAILURE(rebuild({{"absent.txt", "nothing here\n"},
                                   {"inside.txt", "undone\n"},
                                   {"plain.txt", "do it\n"},
                                   {"repaired.txt",
                                    "\xFF"
                                    "do\xFE\n"},
                                   {"upper.txt", "DO IT\n"},
                                   {"wide.txt", utf16}}));
  struct Case {
    const char* name;
    json params;
    std::vector<std::string> files;   // with rows
    std::vector<std::string> cached;  // decoded, so cached
  };
  const std::vector<std::string> all = {"absent.txt",   "inside.txt", "plain.txt",
                                        "repaired.txt", "upper.txt",  "wide.txt"};
  const Case cases[] = {
      {"word",
       {{"pattern", "do"}, {"word_boundary", true}},
       {"plain.txt", "repaired.txt", "wide.txt"},
       {"inside.txt", "plain.txt", "repaired.txt", "wide.txt"}},
      {"any case",
       {{"pattern", "do"}, {"word_boundary", true}, {"case_insensitive", true}},
       {"plain.txt", "repaired.txt", "upper.txt", "wide.txt"},
       {"inside.txt", "plain.txt", "repaired.txt", "upper.txt", "wide.txt"}},
      {"inverted", {{"pattern", "do"}, {"invert_match", true}}, {"absent.txt", "upper.txt"}, all},
      {"passthru",
       {{"pattern", "do"}, {"passthru", true}, {"word_boundary", true}},
       {"plain.txt", "repaired.txt", "wide.txt"},
       all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto cache = state_->content_cache.write();
      cache->entries.clear();
      cache->total_bytes = 0;
    }
    json reply = ask(c.params);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    std::vector<std::string> files = files_of(reply);
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    EXPECT_EQ(files, c.files);
    std::vector<std::string> cached;
    {
      const auto cache = state_->content_cache.read();
      for (const std::string& path : all) {
        if (cache->entries.contains(path)) cached.push_back(path);
      }
    }
    EXPECT_EQ(cached, c.cached);
    // The same answer again, now partly from the cache.
    json again = ask(c.params);
    reply["result"].erase("elapsed_ms");
    again["result"].erase("elapsed_ms");
    EXPECT_EQ(again, reply);
  }
}

// A file that holds a match and one that does not, cached from an inverted search, answer a
// later plain search from the cache alike.
TEST_F(SearchReply, FilesCachedByAnInvertedSearchAnswerALaterOne) {
  ASSERT_NO_FATAL_FAILURE(rebuild({{"a.txt", "needle\nhay\n"}, {"b.txt", "hay\n"}}));
  ask({{"pattern", "needle"}, {"invert_match", true}});
  EXPECT_EQ(state_->content_cache.read()->entries.size(), 2u);
  const json reply = ask({{"pattern", "needle"}});
  EXPECT_EQ(files_of(reply), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(reply["result"]["num_matches"], 1);
}

// A cached decode answers only while the file at its path is still the version it was read at;
// after any change (none of which this server, which watches nothing, has taken in) the file is
// read again and its new decode takes the old one's place: no line the file no longer holds is
// ever printed.
TEST_F(SearchReply, CachedDecodesAnswerOnlyWhileTheirFileIsUnchanged) {
  const fs::path outside = fs::path(::testing::TempDir()) / "search.cached-decodes.outside";
  std::ofstream(outside) << "needle one\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> lines;  // after the change
    bool same_decode;                // the cached decode served again
  };
  const auto write = [](const fs::path& path, const char* text) { std::ofstream(path) << text; };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, {"needle one"}, true},
      {"rewritten in place with as many bytes",
       [&](const fs::path& f) { write(f, "needle two\n"); },
       {"needle two"},
       false},
      {"replaced by a new file under its name",
       [&](const fs::path& f) {
         write(f.string() + ".tmp", "needle six\n");
         fs::rename(f.string() + ".tmp", f);
       },
       {"needle six"},
       false},
      {"appended to",
       [](const fs::path& f) { std::ofstream(f, std::ios::app) << "needle more\n"; },
       {"needle one", "needle more"},
       false},
      {"emptied", [&](const fs::path& f) { write(f, ""); }, {}, false},
      {"removed", [](const fs::path& f) { fs::remove(f); }, {}, false},
      {"replaced by a link to a file that holds the old line",
       [&](const fs::path& f) {
         fs::remove(f);
         fs::create_symlink(outside, f);
       },
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(rebuild({{"f.txt", "needle one\n"}}));
    ask({{"pattern", "needle"}});
    std::shared_ptr<const DecodedFile> cached;
    if (const auto* entry = state_->content_cache.read()->entries.peek("f.txt")) cached = *entry;
    ASSERT_TRUE(cached);
    c.change(root_ / "f.txt");
    const json reply = ask({{"pattern", "needle"}});
    std::vector<std::string> lines;
    for (const json& row : reply["result"]["matches"]) lines.push_back(row["content"]);
    EXPECT_EQ(lines, c.lines);
    const auto* entry = state_->content_cache.read()->entries.peek("f.txt");
    EXPECT_EQ(entry != nullptr && *entry == cached, c.same_decode);
  }
  fs::remove(outside);
}

// A read within the racy window of its file's change is searched but not kept: a second change
// in the same tick of the file system's clock could leave the version as it was.
TEST(ContentCacheVersions, ReadsJustAfterAChangeAreNotKept) {
  using std::chrono::milliseconds;
  const auto read_at = std::chrono::system_clock::now();
  const auto version_changed = [&](milliseconds before, bool whole_seconds) {
    const auto changed =
        std::chrono::duration_cast<std::chrono::nanoseconds>((read_at - before).time_since_epoch());
    zorvid_core::FileVersion version;
    version.unix_part = zorvid_core::UnixVersionPart{
        1, 2, changed.count() / 1000000000,
        whole_seconds ? 0 : std::max<std::int64_t>(changed.count() % 1000000000, 1)};
    return version;
  };
  struct Case {
    const char* name;
    milliseconds before;
    bool whole_seconds;
    bool racy;
  };
  const Case cases[] = {
      {"changed 10 ms before", milliseconds(10), false, true},
      {"changed past the window", kRacyChangeWindow + milliseconds(20), false, false},
      {"whole-second times, 1 s before", milliseconds(1000), true, true},
      {"whole-second times, past their window", kCoarseRacyChangeWindow + milliseconds(1000), true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changed_just_before(version_changed(c.before, c.whole_seconds), read_at), c.racy);
  }
  EXPECT_TRUE(changed_just_before(zorvid_core::FileVersion{}, read_at));  // no change time
}

// Candidates are opened beneath the root through no link, and a FIFO is never waited for,
// whether the kernel resolves the whole path in one call or each directory is opened in turn.
TEST_F(SearchReply, CandidatesAreReadThroughNoLinkEitherWay) {
  for (const bool whole_path : {true, false}) {
    SCOPED_TRACE(whole_path ? "whole path" : "component by component");
    ASSERT_NO_FATAL_FAILURE(rebuild({{"tree/kept.txt", "needle kept\n"},
                                     {"tree/moved/m.txt", "needle moved\n"},
                                     {"tree/linked.txt", "needle linked\n"},
                                     {"tree/fifo.txt", "needle fifo\n"},
                                     {"tree/deep/er/d.txt", "needle deep\n"},
                                     {"outside/m.txt", "needle secret\n"},
                                     {"outside/linked.txt", "needle secret\n"}}));
    fs::remove_all(root_ / "tree/moved");
    fs::create_directory_symlink(root_ / "outside", root_ / "tree/moved");
    fs::remove(root_ / "tree/linked.txt");
    fs::create_symlink(root_ / "outside/linked.txt", root_ / "tree/linked.txt");
    fs::remove(root_ / "tree/fifo.txt");
    ASSERT_EQ(::mkfifo((root_ / "tree/fifo.txt").c_str(), 0600), 0);
    set_whole_path_open(whole_path);
    const json reply = ask({{"pattern", "needle"}, {"scope", "tree"}});
    set_whole_path_open(true);
    std::vector<std::string> contents;
    for (const json& row : reply["result"]["matches"]) contents.push_back(row["content"]);
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"needle deep", "needle kept"}));
  }
}

// The limit on descriptors lowered to those this process holds, while it lives: every open
// fails with EMFILE.
class NoDescriptorToSpare {
 public:
  NoDescriptorToSpare() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoDescriptorToSpare() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoDescriptorToSpare(const NoDescriptorToSpare&) = delete;
  NoDescriptorToSpare& operator=(const NoDescriptorToSpare&) = delete;

 private:
  rlimit saved_{};
};

// A candidate the server has no descriptor to open or look beneath fails the search with the
// internal error instead of being left out of an answer that looks whole; with descriptors
// again, the same search finds it.
TEST_F(SearchReply, FilesNotOpenedForWantOfDescriptorsFailTheSearch) {
  if (zorvid_test::kFullDescriptorTableEndsTheProcess) {
    GTEST_SKIP() << zorvid_test::kNoFullDescriptorTable;
  }
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool whole_path;
    int matches;
  };
  const std::vector<Case> cases = {
      {"own files", {{"a.txt", "needle a\n"}, {"d/b.txt", "needle b\n"}}, true, 2},
      {"each directory in turn", {{"a.txt", "needle a\n"}, {"d/b.txt", "needle b\n"}}, false, 2},
      {"a name kept converted", {{"caf\xe9.txt", "needle\n"}}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(rebuild(c.files));
    set_whole_path_open(c.whole_path);
    std::string answer;
    {
      const NoDescriptorToSpare limited;
      answer = handle_search(json(1), {{"pattern", "needle"}}, *state_);
    }
    const json failed = json::parse(answer);
    EXPECT_FALSE(failed.contains("result")) << answer;
    EXPECT_EQ(failed["error"]["code"], -32603) << answer;
    EXPECT_NE(failed["error"]["message"].get<std::string>().find("Too many open files"),
              std::string::npos)
        << answer;
    EXPECT_EQ(ask({{"pattern", "needle"}})["result"]["num_matches"], c.matches);
    set_whole_path_open(true);
  }
}

// A decode of `bytes` bytes with the version its file was read at (the only kind the cache
// keeps), or, with `steady` false, one whose file had changed just before it was read.
std::shared_ptr<const DecodedFile> decoded(std::size_t bytes, bool steady = true) {
  auto file = std::make_shared<DecodedFile>();
  file->text.assign(bytes, 'x');
  file->text.shrink_to_fit();
  if (steady)
    file->version = zorvid_core::FileVersion{1, bytes, std::nullopt, std::nullopt, std::nullopt};
  return file;
}

TEST(ContentCache, ByteBudgetEvictsTheLeastRecentlyUsed) {
  ContentCache cache;
  cache.max_bytes = 250;
  cache.max_entry_bytes = 150;
  insert_decoded(cache, "a", decoded(100));
  insert_decoded(cache, "b", decoded(100));
  const std::uint64_t two = cache.total_bytes;
  EXPECT_GE(two, 200u);
  insert_decoded(cache, "big", decoded(200));  // over the per-entry limit: never cached
  EXPECT_FALSE(cache.entries.contains("big"));
  insert_decoded(cache, "a", decoded(10));  // already cached: kept as it was
  EXPECT_EQ(cache.total_bytes, two);
  cache.entries.get("a");
  insert_decoded(cache, "c", decoded(100));  // over 250 bytes: "b" leaves
  EXPECT_TRUE(cache.entries.contains("a"));
  EXPECT_FALSE(cache.entries.contains("b"));
  EXPECT_TRUE(cache.entries.contains("c"));
  EXPECT_LE(cache.total_bytes, 250u);
}

// A decode of a file that had changed just before it was read is never cached; an entry found
// outdated leaves, but not one another search put in meanwhile.
TEST(ContentCache, OnlySteadyDecodesAreKeptAndOutdatedOnesLeave) {
  ContentCache cache;
  insert_decoded(cache, "torn", decoded(10, false));
  EXPECT_FALSE(cache.entries.contains("torn"));
  EXPECT_EQ(cache.total_bytes, 0u);

  const auto old_decode = decoded(100);
  insert_decoded(cache, "a", old_decode);
  const auto newer = decoded(40);
  insert_decoded(cache, "b", newer);
  std::vector<std::shared_ptr<const DecodedFile>> evicted;
  drop_outdated(cache, "a", old_decode.get(), &evicted);
  EXPECT_FALSE(cache.entries.contains("a"));
  EXPECT_EQ(cache.total_bytes, newer->accounted_size());
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0], old_decode);
  drop_outdated(cache, "b", old_decode.get());
  EXPECT_TRUE(cache.entries.contains("b"));
}

}  // namespace
}  // namespace zorvid::serve
