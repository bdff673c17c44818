#include "search/search_local.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "index/builder.h"
#include "index/external.h"
#include "index/meta.h"
#include "index/path_index.h"
#include "index/reader.h"
#include "index/trigram.h"
#include "searcher/prepared_search.h"
#include "searcher/search_settings.h"
#include "testing/temp_tree.h"

// Every allocation of this test program passes through here; the count is what the tests
// below bound, so that a search is shown not to build one string per indexed path.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};

void* counted_alloc(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// GCC, once it inlines counted_alloc, takes these frees for frees of memory from `new` (they
// are, by design: this new allocates with malloc).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too (std::stable_sort's buffer uses them): left to the runtime, they would
// allocate where the delete above cannot free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace zorvid::search {
namespace {

namespace fs = std::filesystem;

SearchOptions plain_options(const std::string& pattern) {
  SearchOptions o;
  o.pattern = pattern;
  o.field_match_separator = ":";
  o.field_context_separator = "-";
  o.context_separator = "--";
  o.color = output::ColorChoice::Never;
  o.heading = output::HeadingChoice::Never;
  return o;
}

class LocalIndexSearch : public zorvid_testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    fs::create_directories(root_ / "tree");
    tree_ = fs::canonical(root_ / "tree");
    index_dir_ = root_ / "index";
  }

  // A complete index of `count` paths "src/module-NNN/source-file-NNNNNN.c" (longer than any
  // short-string buffer, so each owned copy would cost an allocation) of which only the file of
  // `hit` exists in the tree, holding `text`; the postings name that file alone.
  void build_index(std::uint32_t count, std::uint32_t hit, const std::string& text) {
    build_index(count, std::vector<std::uint32_t>{hit}, text);
  }

  // The same with a file for each id of `hits`, each holding `text` and then its own path.
  void build_index(std::uint32_t count, const std::vector<std::uint32_t>& hits,
                   const std::string& text) {
    zorvid_core::FileTable files;
    files.reserve(count);
    for (std::uint32_t id = 0; id < count; ++id) {
      files.emplace_back(id, "src/module-" + std::to_string(id % 1000) + "/source-file-" +
                                 std::to_string(id) + ".c");
    }
    std::vector<zorvid_core::TrigramPosting> postings;
    for (const std::uint32_t hit : hits) {
      hit_path_ = files[hit].second;
      const std::string content = hits.size() == 1 ? text : text + hit_path_ + "\n";
      fs::create_directories((tree_ / hit_path_).parent_path());
      std::ofstream(tree_ / hit_path_, std::ios::binary) << content;
      for (const zorvid_core::TrigramMaskEntry entry :
           zorvid_core::trigram::extract_merged_masks(content)) {
        postings.push_back({hit, entry.masks, entry.trigram});
      }
    }
    std::sort(postings.begin(), postings.end(), [](const auto& a, const auto& b) {
      return std::tie(a.trigram, a.file_id) < std::tie(b.trigram, b.file_id);
    });
    ASSERT_TRUE(zorvid_core::write_index_v2_from_postings(index_dir_, tree_, files, postings));
    auto meta = zorvid_core::IndexMeta::load(index_dir_);
    ASSERT_TRUE(meta && meta->file_table_id);
    meta->hidden_complete = true;
    ASSERT_TRUE(meta->save(index_dir_));
    ASSERT_TRUE(zorvid_core::write_extra_paths_with_visibility(
        index_dir_, {}, zorvid_core::PathVisibility{}, *meta->file_table_id, true));
  }

  struct Run {
    std::string out;
    bool matched = false;
    std::uint64_t allocations = 0;
  };

  Run search(const std::string& pattern, std::optional<std::size_t> threads = std::nullopt) {
    SearchOptions o = plain_options(pattern);
    o.threads = threads;
    const PreparedSearch prepared = PreparedSearch::for_search(o, /*color_on=*/false);
    Run run;
    output::WriterIo io;
    io.out = std::make_unique<output::StringSink>(&run.out);
    output::OutputWriter writer(make_output_config(o), std::move(io));
    g_allocations = 0;
    g_counting = true;
    auto matched = local_index_search(tree_, index_dir_, prepared, writer,
                                      std::chrono::steady_clock::now());
    g_counting = false;
    run.allocations = g_allocations;
    EXPECT_TRUE(matched) << (matched ? "" : matched.error().message());
    run.matched = matched && *matched;
    return run;
  }

  fs::path tree_;
  fs::path index_dir_;
  std::string hit_path_;
};

// A search whose plan leaves one candidate among 100,000 indexed paths resolves that one path:
// opening the index, planning and searching take far fewer allocations than there are paths
// (a path table of owned strings takes one per path, and a sort of them more).
TEST_F(LocalIndexSearch, OneCandidateAmongManyPathsBuildsNoPathStrings) {
  constexpr std::uint32_t kPaths = 100000;
  build_index(kPaths, 54321, "first line\nthe zqxjvw marker\n");
  const std::uint64_t tables = zorvid_core::IndexReader::path_tables_built();
  const Run hit = search("zqxjvw");
  EXPECT_TRUE(hit.matched);
  EXPECT_EQ(hit.out, hit_path_ + ":2:the zqxjvw marker\n");
  EXPECT_LT(hit.allocations, kPaths / 20) << "allocations during the search";
  // Nor does it walk the paths for a table of views: the candidate is found by its id.
  EXPECT_EQ(zorvid_core::IndexReader::path_tables_built(), tables);

  // No candidate at all: the fixed cost of an indexed search is as bounded.
  const Run miss = search("qqqzzzyyy");
  EXPECT_FALSE(miss.matched);
  EXPECT_EQ(miss.out, "");
  EXPECT_LT(miss.allocations, kPaths / 20) << "allocations during the search";
  EXPECT_EQ(zorvid_core::IndexReader::path_tables_built(), tables);
}

// A query the index cannot narrow reads the paths of all its entries, in slices on several
// threads for a large index: the files found are still searched once each, in the index's
// order, as when one thread reads every path.
TEST_F(LocalIndexSearch, AllEntriesReadInSlicesKeepTheIndexOrder) {
  constexpr std::uint32_t kPaths = 30000;
  const std::vector<std::uint32_t> hits = {0, 1, 4095, 4096, 9999, 15000, 22222, 29998, 29999};
  build_index(kPaths, hits, "line\n");
  // One letter: no trigram narrows the candidates, every entry is one.
  const Run one = search("e", 1);
  const Run many = search("e", 8);
  EXPECT_TRUE(many.matched);
  EXPECT_EQ(many.out, one.out);
  for (const std::uint32_t hit : hits) {
    EXPECT_NE(many.out.find("source-file-" + std::to_string(hit) + ".c:1:line\n"),
              std::string::npos);
  }
  EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 2 * std::ssize(hits));
}

}  // namespace
}  // namespace zorvid::search
