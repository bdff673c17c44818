#include "index/hybrid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "testing/live_test_util.h"
#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;
using testing::FileList;
using testing::open_test_index;
using testing::write_test_index;

constexpr std::uint32_t kBit = LiveIndex::kOverlayIdBit;

QueryPlan literal(std::string_view text) { return build_literal_plan(text, false); }

class Hybrid : public zorvid_testing::TempTree {
 protected:
  HybridIndex open_hybrid(const FileList& files, const std::string& name = "index") {
    EXPECT_TRUE(write_test_index(root_ / name, files));
    auto hybrid = HybridIndex::open(root_ / name, root_ / "root");
    EXPECT_TRUE(hybrid) << hybrid.error().display();
    return std::move(*hybrid);
  }

  IndexReader open_reader(const FileList& files, const std::string& name) {
    auto reader = open_test_index(root_ / name, files);
    EXPECT_TRUE(reader) << reader.error().display();
    return std::move(*reader);
  }

  // The paths of a query's candidates, resolved with the reader the query used.
  static std::vector<std::string> query_paths(const HybridIndex& hybrid, const QueryPlan& plan) {
    const HybridIndex::QueryResult result = hybrid.execute_query_with_masks(plan);
    std::vector<std::string> paths;
    for (const std::uint32_t id : result.ids) {
      auto path = hybrid.resolve_path(id, *result.reader);
      EXPECT_TRUE(path) << id;
      if (path) paths.push_back(*path);
    }
    return paths;
  }
};

TEST_F(Hybrid, OpenPassesReaderErrorsThrough) {
  auto missing = HybridIndex::open(root_ / "nothing", root_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "index not found at " + (root_ / "nothing").string());

  // Two entries with the same trigram: open() accepts them, the full check does not.
  ASSERT_TRUE(write_test_index(root_ / "bad", {{"a", "abcd"}}));
  std::vector<std::uint8_t> lookup(2 * kLookupEntrySize);
  ondisk::encode_lookup_entry({0x616263, 0, 1}, lookup.data());
  ondisk::encode_lookup_entry({0x616263, 6, 1}, lookup.data() + kLookupEntrySize);
  auto sink = FileSink::create(root_ / "bad" / "lookup.bin");
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->write(lookup));
  ASSERT_TRUE(sink->close());
  auto unsorted = HybridIndex::open(root_ / "bad", root_);
  ASSERT_FALSE(unsorted);
  EXPECT_EQ(unsorted.error().display(),
            "corrupted index: lookup.bin not sorted at entry 1: trigram 0x616263 <= prev 0x616263");
}

TEST_F(Hybrid, MatchAllSkipsDeletedReaderFilesAndAppendsTheOverlay) {
  HybridIndex hybrid = open_hybrid({{"a", "abc"}, {"b", "abc"}, {"c", "abc"}});
  hybrid.overlay().delete_file("b");
  hybrid.overlay().commit_upsert("d", LiveIndex::compute_trigram_masks("xyz"));
  const auto result = hybrid.execute_query_with_masks(QueryPlan::MatchAll{});
  EXPECT_THAT(result.ids, ElementsAre(0U, 2U, kBit));
  EXPECT_EQ(hybrid.num_files(), 3U);
}

TEST_F(Hybrid, UpsertedReaderPathIsFoundOnlyThroughTheOverlay) {
  HybridIndex hybrid = open_hybrid({{"a", "abcd"}, {"b", "abcd"}});
  hybrid.overlay().commit_upsert("a", LiveIndex::compute_trigram_masks("abcd"));

  EXPECT_THAT(hybrid.all_paths(), ElementsAre("b", "a"));
  EXPECT_THAT(hybrid.execute_query_with_masks(literal("abcd")).ids, ElementsAre(1U, kBit));
  EXPECT_THAT(hybrid.lookup_trigram_with_masks_using_reader(*hybrid.reader(), 0x616263),
              ElementsAre(PostingEntry{1, {0x01, follow_bit('d')}},
                          PostingEntry{kBit, {0x01, follow_bit('d')}}));
  EXPECT_TRUE(hybrid.has_active_path("a"));
  EXPECT_TRUE(hybrid.reader_has_path("a"));
  EXPECT_FALSE(hybrid.reader_entry_active(*hybrid.reader(), 0));
  EXPECT_EQ(hybrid.num_files(), 2U);

  // The new version no longer holds the text: the old one must not answer for it.
  hybrid.overlay().commit_upsert("a", LiveIndex::compute_trigram_masks("zzzz"));
  EXPECT_THAT(query_paths(hybrid, literal("abcd")), ElementsAre("b"));
}

TEST_F(Hybrid, TombstonedReaderPathIsHiddenFromQueriesOnly) {
  HybridIndex hybrid = open_hybrid({{"src/a.rs", "abcd"}, {"src/b.rs", "abcd"}});
  hybrid.overlay().delete_file("src/a.rs");

  EXPECT_THAT(hybrid.all_file_ids_using(*hybrid.reader()), ElementsAre(1U));
  EXPECT_THAT(hybrid.all_paths(), ElementsAre("src/b.rs"));
  EXPECT_THAT(query_paths(hybrid, literal("abc")), ElementsAre("src/b.rs"));
  EXPECT_FALSE(hybrid.has_active_path("src/a.rs"));
  EXPECT_TRUE(hybrid.reader_has_path("src/a.rs"));
  EXPECT_TRUE(hybrid.reader_has_descendant_path("src"));
  EXPECT_TRUE(hybrid.reader_paths().contains("src/a.rs"));
  EXPECT_THAT(hybrid.reader_paths_matching([](std::string_view p) { return p.ends_with("a.rs"); }),
              ElementsAre("src/a.rs"));
}

TEST_F(Hybrid, OverlayPostingsFromPlainTrigramListsPassFollowTests) {
  HybridIndex hybrid = open_hybrid({{"a", "abcx"}});
  const std::vector<std::uint32_t> trigrams = {0x616263};
  hybrid.overlay().upsert_file_with_trigrams("b", trigrams);
  hybrid.overlay().commit_upsert("c", LiveIndex::compute_trigram_masks("abcx"));
  hybrid.overlay().commit_upsert("d", LiveIndex::compute_trigram_masks("abce"));
  // abc followed by 'y': the masks of a, c and d rule them out; b has no masks to test.
  ASSERT_NE(follow_bit('x'), follow_bit('y'));
  ASSERT_NE(follow_bit('e'), follow_bit('y'));
  EXPECT_THAT(query_paths(hybrid, QueryPlan::And{{{0x616263, 'y'}}}), ElementsAre("b"));
}

TEST_F(Hybrid, NumTrigramsIsTheLargerCountNotTheSum) {
  // 102 distinct bytes from 0x80 up (never lowercased) give exactly 100 trigrams.
  std::string text;
  for (int b = 0x80; b < 0x80 + 102; ++b) text.push_back(static_cast<char>(b));
  HybridIndex hybrid = open_hybrid({{"a", text}});
  ASSERT_EQ(hybrid.reader()->num_entries(), 100U);
  std::vector<std::uint32_t> trigrams;
  for (std::uint32_t t = 0; t < 150; ++t) trigrams.push_back(t);
  hybrid.overlay().upsert_file_with_trigrams("b", trigrams);
  EXPECT_EQ(hybrid.num_trigrams(), 150U);
}

TEST_F(Hybrid, ResolvePath) {
  HybridIndex hybrid = open_hybrid({{"a", "abc"}, {"b", "abc"}});
  hybrid.overlay().commit_upsert("c", LiveIndex::compute_trigram_masks("abc"));
  hybrid.overlay().delete_file("b");
  const auto reader = hybrid.reader();
  EXPECT_EQ(hybrid.resolve_path(1, *reader), "b");  // inactive entries still resolve
  EXPECT_EQ(hybrid.resolve_path(2, *reader), std::nullopt);
  EXPECT_EQ(hybrid.resolve_path(kBit, *reader), "c");
  EXPECT_EQ(hybrid.resolve_full_path(kBit, *reader), root_ / "root" / "c");
  hybrid.overlay().delete_file("c");
  EXPECT_EQ(hybrid.resolve_path(kBit, *reader), std::nullopt);
}

TEST_F(Hybrid, HandleTakenBeforeASwapKeepsItsGeneration) {
  HybridIndex hybrid = open_hybrid({{"old-a", "abcd"}, {"old-b", "abcd"}}, "gen1");
  const auto before = hybrid.execute_query_with_masks(literal("abcd"));
  hybrid.swap_reader(open_reader({{"new-x", "zzz"}, {"new-a", "abcd"}}, "gen2"));
  // The old generation's files are gone from disk: its handle must not need them.
  fs::remove_all(root_ / "gen1");

  ASSERT_THAT(before.ids, ElementsAre(0U, 1U));
  EXPECT_EQ(hybrid.resolve_path(0, *before.reader), "old-a");
  EXPECT_EQ(hybrid.resolve_path(1, *before.reader), "old-b");
  EXPECT_THAT(before.reader->lookup_trigram_with_masks(0x616263), ::testing::SizeIs(2));
  EXPECT_THAT(query_paths(hybrid, literal("abcd")), ElementsAre("new-a"));
  EXPECT_EQ(hybrid.reader_arc()->num_files(), 2U);
}

// Hidden reader ids are remembered between queries; every change must be seen at once.
TEST_F(Hybrid, QueriesSeeEveryChangeOfOverlayAndReader) {
  HybridIndex hybrid = open_hybrid({{"a", "abcd"}, {"b", "abcd"}, {"c", "abcd"}}, "gen1");
  const QueryPlan plan = literal("abcd");
  hybrid.overlay().delete_file("a");
  EXPECT_THAT(query_paths(hybrid, plan), ElementsAre("b", "c"));
  hybrid.overlay().delete_file("b");
  EXPECT_THAT(query_paths(hybrid, plan), ElementsAre("c"));
  hybrid.overlay().clear_reconciled_paths(std::vector<std::string>{"a"});
  EXPECT_THAT(query_paths(hybrid, plan), ElementsAre("a", "c"));

  // A new reader with other ids for the same paths.
  const auto old_handle = hybrid.reader();
  hybrid.swap_reader(open_reader({{"b", "abcd"}, {"c", "abcd"}, {"a", "abcd"}}, "gen2"));
  EXPECT_THAT(hybrid.execute_query_with_masks(plan).ids, ElementsAre(1U, 2U));
  EXPECT_THAT(hybrid.all_file_ids_using(*old_handle), ElementsAre(0U, 2U));
  EXPECT_THAT(hybrid.all_file_ids_using(*hybrid.reader()), ElementsAre(1U, 2U));
  EXPECT_EQ(hybrid.num_files(), 2U);

  // The overlay replaced as a whole, by one that never changed after it was made.
  LiveIndex other;
  other.delete_file("c");
  hybrid.overlay() = std::move(other);
  EXPECT_THAT(query_paths(hybrid, plan), ElementsAre("b", "a"));
  hybrid.overlay() = LiveIndex();
  EXPECT_THAT(query_paths(hybrid, plan), ElementsAre("b", "c", "a"));
}

TEST_F(Hybrid, PrunePersistedEntries) {
  struct Case {
    const char* name;
    PathSet except;
    std::vector<std::string> overlay_left;
    bool tombstone_left;
  };
  const Case cases[] = {
      {"everything persisted empties the overlay", {}, {}, false},
      {"an excepted path stays with the tombstones", {"a"}, {"a"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HybridIndex hybrid = open_hybrid({{"a", "abc"}, {"dead", "abc"}}, "gen1");
    hybrid.overlay().commit_upsert("a", LiveIndex::compute_trigram_masks("abcd"));
    hybrid.overlay().commit_upsert("b", LiveIndex::compute_trigram_masks("abcd"));
    hybrid.overlay().delete_file("dead");
    // The new generation holds every overlay path and none of the deleted ones.
    hybrid.swap_reader(open_reader({{"a", "abcd"}, {"b", "abcd"}}, "gen2"));
    hybrid.prune_persisted_entries_except(c.except);

    EXPECT_THAT(hybrid.overlay().overlay_paths(), ::testing::ElementsAreArray(c.overlay_left));
    EXPECT_EQ(hybrid.overlay().is_deleted("dead"), c.tombstone_left);
    EXPECT_THAT(query_paths(hybrid, literal("abcd")), UnorderedElementsAre("a", "b"));
    EXPECT_EQ(hybrid.num_files(), 2U);
  }

  // Overlay files the new generation does not hold survive the prune.
  HybridIndex hybrid = open_hybrid({{"a", "abc"}}, "gen3");
  hybrid.overlay().commit_upsert("a", LiveIndex::compute_trigram_masks("abcd"));
  hybrid.overlay().commit_upsert("late", LiveIndex::compute_trigram_masks("abcd"));
  hybrid.swap_reader(open_reader({{"a", "abcd"}}, "gen4"));
  hybrid.prune_persisted_entries_except({});
  EXPECT_THAT(hybrid.overlay().overlay_paths(), ElementsAre("late"));
}

// Any sequence of upserts, deletions and publications leaves the hybrid index answering every
// plan exactly as a fresh build of the same file set does.
TEST_F(Hybrid, AnswersLikeAFreshBuildOfTheSameFiles) {
  const std::vector<std::string> names = {"a.txt",     "b.txt", "src/c.rs", "src/d.rs",
                                          "src/e/f.h", "g",     "h.md",     "i/j/k"};
  const std::string alphabet = "abcAB \nxy";
  std::mt19937 rng(7);
  auto random_text = [&](std::size_t max_len) {
    std::string text(std::uniform_int_distribution<std::size_t>(0, max_len)(rng), ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    return text;
  };
  std::vector<QueryPlan> plans;
  for (int i = 0; i < 40; ++i) {
    const std::string needle = random_text(6);
    const auto planned = build_multi_pattern_plan({needle, random_text(5)}, true, i % 3 == 0);
    ASSERT_TRUE(planned);
    plans.push_back(*planned);
    plans.push_back(build_literal_plan(needle, i % 2 == 0));
  }

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::map<std::string, std::string> files;
    for (const std::string& name : names) {
      if (rng() % 2) files[name] = random_text(24);
    }
    const std::string base_name = "base" + std::to_string(round);
    HybridIndex hybrid = open_hybrid(FileList(files.begin(), files.end()), base_name);

    for (int step = 0; step < 60; ++step) {
      const std::string& name = names[rng() % names.size()];
      const auto op = rng() % 10;
      if (op < 6) {
        files[name] = random_text(24);
        hybrid.overlay().commit_upsert(name, LiveIndex::compute_trigram_masks(files[name]));
      } else if (op < 9) {
        files.erase(name);
        hybrid.overlay().delete_file(name);
      } else {
        // A publication of the current file set, with some paths kept in the overlay.
        const std::string gen = base_name + "-gen" + std::to_string(step);
        hybrid.swap_reader(open_reader(FileList(files.begin(), files.end()), gen));
        PathSet except;
        for (const auto& [path, text] : files) {
          if (rng() % 4 == 0) except.insert(path);
        }
        hybrid.prune_persisted_entries_except(except);
      }
    }

    const FileList final_files(files.begin(), files.end());
    IndexReader fresh = open_reader(final_files, base_name + "-fresh");
    std::vector<std::string> expected_all;
    for (const auto& [path, text] : final_files) expected_all.push_back(path);
    std::vector<std::string> all = hybrid.all_paths();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, expected_all);
    EXPECT_EQ(hybrid.num_files(), final_files.size());

    for (const QueryPlan& plan : plans) {
      SCOPED_TRACE(plan.to_string());
      std::vector<std::string> expected;
      if (plan.is_match_all()) {
        expected = expected_all;
      } else {
        const auto ids = execute_plan_with_masks(
            plan, [&](std::uint32_t t) { return fresh.lookup_trigram_with_masks(t); });
        for (const std::uint32_t id : ids) expected.emplace_back(fresh.paths()[id]);
        std::sort(expected.begin(), expected.end());
      }
      std::vector<std::string> got = query_paths(hybrid, plan);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected);
    }
  }
}

// Runs are read in place only when they hold ascending ids below the file count, as every
// writer lays them out; a damaged run still answers as its sorted, deduplicated postings did,
// before and after its verdict is remembered, and beside the overlay's list.
TEST_F(Hybrid, DamagedRunsAnswerAsTheirSortedPostings) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> run_ids;  // the ids written into the run of "abc"
    std::vector<std::string> expected;   // candidates of "abcd"
  };
  const std::vector<Case> cases = {
      {"written order", {0, 1, 2, 3}, {"a", "b", "c", "d"}},
      {"reversed", {3, 2, 1, 0}, {"a", "b", "c", "d"}},
      {"shuffled with a repeat", {2, 0, 2, 1}, {"a", "b", "c"}},
      {"id past the file table", {0, 1, 2, 9}, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("index-") + std::to_string(&c - cases.data());
    HybridIndex hybrid =
        open_hybrid({{"a", "abcd"}, {"b", "abcd"}, {"c", "abcd"}, {"d", "abcd"}}, name);
    // Rewrite the file ids of the run of "abc" (4 postings) where it lies in index.bin.
    const IndexReader& reader = *hybrid.reader();
    std::optional<LookupEntry> abc;
    for (std::uint64_t i = 0; i < reader.num_entries(); ++i) {
      if (reader.lookup_entry(i).trigram == 0x616263) abc = reader.lookup_entry(i);
    }
    ASSERT_TRUE(abc);
    ASSERT_EQ(abc->count, 4U);
    {
      std::fstream file(root_ / name / "index.bin",
                        std::ios::in | std::ios::out | std::ios::binary);
      for (std::size_t k = 0; k < 4; ++k) {
        std::uint8_t id[4];
        ondisk::store_u32(id, c.run_ids[k]);
        file.seekp(static_cast<std::streamoff>(abc->offset + k * kPostingSize));
        file.write(reinterpret_cast<const char*>(id), 4);
      }
      ASSERT_TRUE(file.good());
    }
    // The mapping shows the rewritten bytes; asked twice, the second time from the verdict.
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::string> got;
      for (const std::uint32_t id : hybrid.execute_query_with_masks(literal("abcd")).ids) {
        got.push_back(hybrid.resolve_path(id, *hybrid.reader()).value_or("?"));
      }
      EXPECT_EQ(got, c.expected) << "pass " << pass;
    }
    EXPECT_EQ(hybrid.reader()->verified_run(0x616263).ordered,
              std::is_sorted(c.run_ids.begin(), c.run_ids.end()) && c.run_ids.back() < 4);
    // The overlay's list follows a damaged run as it follows an intact one.
    hybrid.overlay().commit_upsert("e", LiveIndex::compute_trigram_masks("abcd"));
    EXPECT_EQ(hybrid.execute_query_with_masks(literal("abcd")).ids.back(), kBit) << c.name;
  }
}

// Queries on several threads while another thread changes the overlay and others swap
// readers: each answer must be the answer of the one reader handle the query took, combined
// with the overlay as it stood under the query's read lock.
TEST_F(Hybrid, ConcurrentQueriesSeeOneReaderEach) {
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "omega"};
  const std::vector<std::string> needles = {"alpha", "gamma", "lta", "mega", "beta"};
  // Three generations with distinct file tables, so a reader is known by its identity.
  std::vector<FileList> gens;
  std::map<Blake3Hash, std::size_t> gen_of;
  std::vector<std::string> gen_dirs;
  for (std::size_t g = 0; g < 3; ++g) {
    FileList files;
    for (std::size_t i = 0; i < 6 + g; ++i) {
      files.emplace_back("g" + std::to_string(g) + "/f" + std::to_string(i),
                         words[(i + g) % words.size()] + " " + words[(i * 3 + g) % words.size()]);
    }
    gen_dirs.push_back("gen" + std::to_string(g));
    IndexReader reader = open_reader(files, gen_dirs.back());
    gen_of[reader.file_table_id()] = g;
    gens.push_back(files);
  }
  auto gen_content = [&](std::size_t g, std::string_view path) -> const std::string* {
    for (const auto& [p, text] : gens[g]) {
      if (p == path) return &text;
    }
    return nullptr;
  };

  auto opened = HybridIndex::open(root_ / gen_dirs[0], root_);
  ASSERT_TRUE(opened);
  HybridIndex hybrid = std::move(*opened);
  RwLock server_lock;                          // the server's lock on the hybrid index
  std::map<std::string, std::string> overlay;  // what the overlay holds, under server_lock
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<long> queries{0};

  auto check_query = [&](std::mt19937& rng, std::vector<HybridIndex::ReaderHandle>& kept) {
    const std::string& needle = needles[rng() % needles.size()];
    std::shared_lock lock(server_lock);
    const auto result = hybrid.execute_query_with_masks(literal(needle));
    const auto g = gen_of.find(result.reader->file_table_id());
    if (g == gen_of.end()) {
      ++failures;
      return;
    }
    const std::vector<std::uint32_t> needle_trigrams = trigram::extract(needle);
    auto has_all_trigrams = [&](const std::string& text) {
      const std::vector<std::uint32_t> have = trigram::extract(text);
      return std::all_of(needle_trigrams.begin(), needle_trigrams.end(), [&](std::uint32_t t) {
        return std::find(have.begin(), have.end(), t) != have.end();
      });
    };
    std::set<std::string> got;
    for (const std::uint32_t id : result.ids) {
      const auto path = hybrid.resolve_path(id, *result.reader);
      if (!path) {
        ++failures;
        continue;
      }
      const std::string* text = nullptr;
      if (id & kBit) {
        auto it = overlay.find(*path);
        text = it == overlay.end() ? nullptr : &it->second;
      } else if (hybrid.reader_entry_active(*result.reader, id)) {
        text = gen_content(g->second, *path);
      }
      // Every candidate is a live file of that reader or the overlay and holds the trigrams.
      if (text == nullptr || !has_all_trigrams(*text)) ++failures;
      got.insert(*path);
    }
    // Every file of that reader or the overlay that holds the needle is a candidate.
    for (const auto& [path, text] : gens[g->second]) {
      if (!overlay.contains(path) && !hybrid.overlay().is_deleted(path) &&
          text.find(needle) != std::string::npos && !got.contains(path)) {
        ++failures;
      }
    }
    for (const auto& [path, text] : overlay) {
      if (text.find(needle) != std::string::npos && !got.contains(path)) ++failures;
    }
    kept.push_back(result.reader);
    ++queries;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(100 + t));
      std::vector<HybridIndex::ReaderHandle> kept;
      while (!stop) {
        check_query(rng, kept);
        if (kept.size() > 8) {
          // Handles taken long ago still read their own, possibly replaced, generation.
          for (const auto& handle : kept) {
            if (handle->num_files() != gens[gen_of.at(handle->file_table_id())].size()) {
              ++failures;
            }
            (void)handle->lookup_trigram_with_masks(trigram::extract("alpha")[0]);
          }
          kept.clear();
        }
      }
    });
  }
  threads.emplace_back([&] {  // swaps readers under the read lock, as a publication may
    std::mt19937 rng(3);
    while (!stop) {
      auto reader = IndexReader::open(root_ / gen_dirs[rng() % gen_dirs.size()]);
      if (!reader) {
        ++failures;
        return;
      }
      std::shared_lock lock(server_lock);
      hybrid.swap_reader(std::move(*reader));
    }
  });

  std::mt19937 rng(5);
  for (int step = 0; step < 400; ++step) {
    std::string path = "g" + std::to_string(rng() % 3) + "/f" + std::to_string(rng() % 8);
    std::string text = words[rng() % words.size()] + " " + words[rng() % words.size()];
    auto masks = LiveIndex::compute_trigram_masks(text);
    std::unique_lock lock(server_lock);
    if (rng() % 3 == 0) {
      hybrid.overlay().delete_file(path);
      overlay.erase(path);
    } else {
      hybrid.overlay().commit_upsert(path, std::move(masks));
      overlay[path] = text;
    }
    if (step % 50 == 49) {
      hybrid.prune_persisted_entries_except({});
      // Pruning dropped what the current reader holds: forget those overlay versions too.
      for (auto it = overlay.begin(); it != overlay.end();) {
        it = hybrid.overlay().has_path(it->first) ? std::next(it) : overlay.erase(it);
      }
    }
  }
  while (queries < 200) std::this_thread::yield();
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zorvid_core
