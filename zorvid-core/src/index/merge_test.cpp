/*
 * Builds small indexes in a temporary directory, runs the merge, append and file-table upgrade on
 * them, and checks the files that come out. The main check compares bytes: a merged index must
 * equal one built from scratch over the same files in merge order. Where overlay masks make that
 * impossible, the result is reopened and its postings are read back. The fixture supplies the
 * building, reopening and comparing, and each index lives in its own named subdirectory. Damaged
 * inputs are made by overwriting one file of a valid index, and must give an exact error and no
 * meta.json.
 */
#include "index/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "testing/live_test_util.h"
#include "testing/temp_tree.h"
#include "base/mapped_file.h"
#include "index/meta.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FileList;
using testing::write_test_index;
using Bytes = std::vector<std::uint8_t>;

// The bytes of "abc", first letter highest; in decimal, as error texts print it, this is 6382179.
constexpr std::uint32_t kAbc = 0x616263;

// An unreadable file is recorded as a failure and read as empty, so two missing files cannot pass
// as equal.
Bytes bytes_of(const fs::path& path) {
  auto bytes = read_whole_file(path);
  EXPECT_TRUE(bytes) << path;
  return bytes ? Bytes(bytes->begin(), bytes->end()) : Bytes{};
}

// Leaves out the masks, for checks where only the numbering matters.
std::vector<std::uint32_t> ids_of(const std::vector<PostingEntry>& postings) {
  std::vector<std::uint32_t> ids;
  for (const PostingEntry& p : postings) ids.push_back(p.file_id);
  return ids;
}

// Creates the source root up front because a successful merge needs a root that exists; one case
// below passes a missing one and expects an Io error.
class Merge : public zorvid_testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    fs::create_directories(root_ / "root");
  }

  // Writes the files in list order, which is also their id order. Some tests ignore the returned
  // reader and want only the files on disk, to compare with.
  IndexReader index(const std::string& name, const FileList& files) {
    EXPECT_TRUE(write_test_index(root_ / name, files));
    auto reader = IndexReader::open(root_ / name);
    EXPECT_TRUE(reader) << reader.error().display();
    return std::move(*reader);
  }

  IndexReader reopen(const std::string& name) {
    auto reader = IndexReader::open(root_ / name);
    EXPECT_TRUE(reader) << reader.error().display();
    return std::move(*reader);
  }

  // A written index's meta.json agrees with its files.
  void expect_meta(const std::string& name, std::uint64_t files, std::uint64_t trigrams,
                   bool complete) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    auto meta = IndexMeta::load(root_ / name);
    ASSERT_TRUE(meta) << meta.error().display();
    EXPECT_EQ(meta->num_files, files);
    EXPECT_EQ(meta->num_trigrams, trigrams);
    EXPECT_EQ(meta->complete, complete);
    // The fixture's root is compared in canonical form, since the temporary directory may itself
    // be reached through a symbolic link.
    EXPECT_EQ(meta->root_path, fs::canonical(root_ / "root").string());
    IndexReader reader = reopen(name);
    // Ties meta.json to the files.bin beside it through the id that the reopened reader reports.
    EXPECT_EQ(meta->file_table_id, reader.file_table_id());
    EXPECT_TRUE(reader.validate_lookup());
  }

  // Leaves out meta.json, whose fields expect_meta checks one by one.
  void expect_same_index_files(const std::string& a, const std::string& b) {
    for (const char* file : {"index.bin", "lookup.bin", "files.bin"}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(bytes_of(root_ / a / file), bytes_of(root_ / b / file));
    }
  }
};

// With nothing removed there is no renumbering, so every base run takes the raw copy.
TEST_F(Merge, NothingRemovedAndAnEmptyDeltaReproducesTheBase) {
  const FileList files = {{"a", "abcdef"}, {"b", "xAbcd"}, {"c/d", "zzzz abc"}};
  IndexReader base = index("base", files);
  IndexReader empty = index("empty", {});
  ASSERT_TRUE(merge_index_with_delta(root_ / "root", root_ / "out", base, empty, {}, false));
  expect_same_index_files("out", "base");
  expect_meta("out", 3, base.num_entries(), false);
}

// Base file b is dropped, a stays 0 and c moves from 2 to 1, so k = 2 and the delta's files become
// 2 and 3.
TEST_F(Merge, RemovedFilesMakeWayForTheDelta) {
  IndexReader base = index("base", {{"a", "abcd"}, {"b", "abcx"}, {"c", "abcd qqq"}});
  IndexReader delta = index("delta", {{"b", "abce"}, {"d", "www"}});
  ASSERT_TRUE(merge_index_with_delta(root_ / "root", root_ / "out", base, delta, {"b"}, true));
  IndexReader merged = reopen("out");
  // The replaced b now comes from the delta and therefore stands after c, not in its old place.
  EXPECT_THAT(merged.paths(), ElementsAre("a", "c", "b", "d"));
  // Kept base postings are renumbered with their masks; delta postings follow from k = 2.
  EXPECT_THAT(merged.lookup_trigram_with_masks(kAbc),
              ElementsAre(PostingEntry{0, {0x01, follow_bit('d')}},
                          PostingEntry{1, {0x01, follow_bit('d')}},
                          PostingEntry{2, {0x01, follow_bit('e')}}));
  // File d has id 1 in the delta, and 2 + 1 gives 3.
  EXPECT_THAT(ids_of(merged.lookup_trigram_with_masks(0x777777)), ElementsAre(3U));  // www
  // bcx was only in the removed b: its entry is gone.
  EXPECT_THAT(merged.lookup_trigram_with_masks(0x626378), ::testing::IsEmpty());

  // The same file set built from scratch, in merge order, gives the same bytes.
  index("fresh", {{"a", "abcd"}, {"c", "abcd qqq"}, {"b", "abce"}, {"d", "www"}});
  expect_same_index_files("out", "fresh");
  expect_meta("out", 4, merged.num_entries(), true);
}

// A removed set that names no file of the base (a file new since the base was written) keeps
// every base file under its number; the delta still follows them.
TEST_F(Merge, RemovalsOutsideTheBaseKeepItsNumbering) {
  // The removed set is not empty, so the new numbers are worked out, found equal to the old ones
  // and discarded.
  IndexReader base = index("base", {{"a", "abcd"}, {"b", "abcx"}});
  IndexReader delta = index("delta", {{"new", "abce www"}});
  ASSERT_TRUE(
      merge_index_with_delta(root_ / "root", root_ / "out", base, delta, {"new", "gone"}, true));
  IndexReader merged = reopen("out");
  EXPECT_THAT(merged.paths(), ElementsAre("a", "b", "new"));
  // Ids 0 and 1 come unchanged from the base, and delta file 0 becomes 2.
  EXPECT_THAT(ids_of(merged.lookup_trigram_with_masks(kAbc)), ElementsAre(0U, 1U, 2U));
  index("fresh", {{"a", "abcd"}, {"b", "abcx"}, {"new", "abce www"}});
  expect_same_index_files("out", "fresh");
  expect_meta("out", 3, merged.num_entries(), true);
}

// Each file holds a single trigram of its own, so removing b leaves xyz with a count of zero and
// the result has one entry fewer.
TEST_F(Merge, RemovingEveryFileOfATrigramDropsItsEntry) {
  IndexReader base = index("base", {{"a", "abc"}, {"b", "xyz"}});
  IndexReader empty = index("empty", {});
  ASSERT_TRUE(merge_index_with_delta(root_ / "root", root_ / "out", base, empty, {"b"}, true));
  expect_meta("out", 1, base.num_entries() - 1, true);
}

// Random file sets: the merge's files are byte for byte those of a fresh build of the kept
// base files followed by the delta files.
TEST_F(Merge, MatchesAFreshBuildOfTheMergedFileSet) {
  // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(11);
  // Few letters, so that many trigrams occur in several files and in both inputs; upper case, a
  // space and a line break are mixed in.
  const std::string alphabet = "abcAB \nxyz";
  auto text = [&] {
    // Lengths run from 0 to 29, which includes texts too short to hold a trigram.
    std::string t(rng() % 30, ' ');
    for (char& ch : t) ch = alphabet[rng() % alphabet.size()];
    return t;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    FileList base_files;
    FileList delta_files;
    FileList expected;
    PathSet removed;
    // From 0 to 7 files, so an empty base comes up as well; the delta below gets 0 to 4.
    const std::size_t base_count = rng() % 8;
    for (std::size_t i = 0; i < base_count; ++i) {
      base_files.emplace_back("base/" + std::to_string(i), text());
    }
    for (const auto& file : base_files) {
      // Removes about one file in three. The others enter `expected` in base order, and the delta
      // files are added after them, which is the numbering the merge has to produce.
      if (rng() % 3 == 0) {
        removed.insert(file.first);
      } else {
        expected.push_back(file);
      }
    }
    const std::size_t delta_count = rng() % 5;
    for (std::size_t i = 0; i < delta_count; ++i) {
      delta_files.emplace_back("delta/" + std::to_string(i), text());
      expected.push_back(delta_files.back());
    }
    IndexReader base = index("base" + r, base_files);
    IndexReader delta = index("delta" + r, delta_files);
    ASSERT_TRUE(
        merge_index_with_delta(root_ / "root", root_ / ("out" + r), base, delta, removed, true));
    // Built from `expected` alone, without the merge code, so equal bytes confirm offsets, counts,
    // ids and masks together.
    index("fresh" + r, expected);
    expect_same_index_files("out" + r, "fresh" + r);
  }
}

// Runs longer than one 8192-posting write, through both the raw copy and the renumbering.
TEST_F(Merge, LongRunsCrossWriteChunks) {
  FileList base_files;
  FileList expected;
  PathSet removed;
  // All 9000 files contain abc, so its run exceeds one chunk of 8192. The digit from i % 7 adds
  // seven trigrams with runs of about 1285 postings, which go through the chunk.
  for (std::size_t i = 0; i < 9000; ++i) {
    base_files.emplace_back("f" + std::to_string(i), "abc" + std::to_string(i % 7));
    // Matches files 3, 1003 and so on up to 8003, nine in all. In the abc run the first three
    // postings are copied as they are and the rest are renumbered.
    if (i % 1000 == 3) {
      removed.insert(base_files.back().first);
    } else {
      expected.push_back(base_files.back());
    }
  }
  const FileList delta_files = {{"new", "abcd"}};
  expected.insert(expected.end(), delta_files.begin(), delta_files.end());
  IndexReader base = index("base", base_files);
  IndexReader delta = index("delta", delta_files);
  IndexReader empty = index("empty", {});

  // Nothing is removed here, so the 9000-posting run is written straight from the base's bytes.
  ASSERT_TRUE(merge_index_with_delta(root_ / "root", root_ / "copy", base, empty, {}, true));
  expect_same_index_files("copy", "base");
  // The same base with removals: 8991 abc postings remain and the delta adds one more, so the
  // renumbered part alone still crosses a chunk boundary.
  ASSERT_TRUE(merge_index_with_delta(root_ / "root", root_ / "out", base, delta, removed, true));
  index("fresh", expected);
  expect_same_index_files("out", "fresh");
}

// With no overlay trigrams the loop only copies base runs, so even the masks must match.
TEST_F(Merge, AppendOfAnEmptyOverlayReproducesTheBase) {
  IndexReader base = index("base", {{"a", "abcdef"}, {"b", "Abc"}});
  ASSERT_TRUE(append_overlay_to_index(root_ / "root", root_ / "out", base, {}, {}, true));
  expect_same_index_files("out", "base");
  expect_meta("out", 2, base.num_entries(), true);
}

TEST_F(Merge, AppendedOverlayFilesFollowTheBaseWithAllOnesMasks) {
  IndexReader base = index("base", {{"a", "abcd"}, {"b", "xyz"}});
  LiveIndex live;
  // The upserts are snapshotted in this order, giving positions 0 and 1; with two base files they
  // become ids 2 and 3.
  live.commit_upsert("new", LiveIndex::compute_trigram_masks("abcq"));
  live.commit_upsert("other", LiveIndex::compute_trigram_masks("www abc"));
  const OverlaySnapshot snapshot = live.snapshot_for_disk();
  ASSERT_TRUE(append_overlay_to_index(root_ / "root", root_ / "out", base, snapshot.paths,
                                      snapshot.postings, false));
  IndexReader out = reopen("out");
  EXPECT_THAT(out.paths(), ElementsAre("a", "b", "new", "other"));
  // abc is in both inputs: the base posting keeps its real masks and the overlay postings follow
  // in the same run.
  EXPECT_THAT(out.lookup_trigram_with_masks(kAbc),
              ElementsAre(PostingEntry{0, {0x01, follow_bit('d')}}, PostingEntry{2, {0xFF, 0xFF}},
                          PostingEntry{3, {0xFF, 0xFF}}));
  // Found in the base only, so its run is copied with nothing added.
  EXPECT_THAT(ids_of(out.lookup_trigram_with_masks(0x78797A)), ElementsAre(1U));  // xyz
  // Found in the overlay only, so its entry is created with no base run.
  EXPECT_THAT(ids_of(out.lookup_trigram_with_masks(0x626371)), ElementsAre(2U));  // bcq
  // Every trigram of base or overlay has exactly one entry.
  std::set<std::uint32_t> trigrams;
  // Collects the union of trigrams on both sides; abc is in both and must be counted once.
  for (std::uint64_t i = 0; i < base.num_entries(); ++i) {
    trigrams.insert(base.lookup_entry(i).trigram);
  }
  for (const auto& [trigram, list] : snapshot.postings) trigrams.insert(trigram);
  expect_meta("out", 4, trigrams.size(), false);
}

TEST_F(Merge, DamagedInputsAreRefused) {
  // Postings of entry 0 lie past the end of index.bin; open() checks only the last run.
  auto bad_lookup = [&](const std::string& name, std::vector<LookupEntry> entries) {
    // Starts from a valid index and replaces only lookup.bin, so the other files still agree with
    // each other.
    ASSERT_TRUE(write_test_index(root_ / name, {{"a", "abc"}, {"b", "xyz"}}));
    Bytes lookup(entries.size() * kLookupEntrySize);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ondisk::encode_lookup_entry(entries[i], lookup.data() + i * kLookupEntrySize);
    }
    auto sink = FileSink::create(root_ / name / "lookup.bin");
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write(lookup));
    ASSERT_TRUE(sink->close());
  };
  // index.bin holds two 6-byte postings, 12 bytes in all, so offset 600 is outside it. The last
  // entry stays valid so that the index can still be opened.
  bad_lookup("outside", {{kAbc, 600, 1}, {0x78797A, 6, 1}});
  // Both runs lie inside the file; only the order is wrong, which shows at entry 1.
  bad_lookup("unsorted", {{0x78797A, 0, 1}, {kAbc, 6, 1}});
  // Postings that name file 7 of a two-file table.
  ASSERT_TRUE(write_test_index(root_ / "ghost", {{"a", "abc"}, {"b", "xyz"}}));
  {
    Bytes postings = bytes_of(root_ / "ghost" / "index.bin");
    // Overwrites the id at the start of index.bin, which belongs to the first run, the one for
    // abc.
    ondisk::store_u32(postings.data(), 7);
    auto sink = FileSink::create(root_ / "ghost" / "index.bin");
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write(postings));
    ASSERT_TRUE(sink->close());
  }
  IndexReader outside = reopen("outside");
  IndexReader unsorted = reopen("unsorted");
  IndexReader ghost = reopen("ghost");
  IndexReader good = index("good", {{"x", "abc"}});
  IndexReader empty = index("empty", {});

  // A null `error` means that only the error kind, Io, is checked and not its text.
  struct Case {
    const char* name;
    std::function<Result<void>(const fs::path&)> run;
    const char* error;
  };
  const Case cases[] = {
      {"base entry outside index.bin",
       [&](const fs::path& out) {
         return merge_index_with_delta(root_ / "root", out, outside, empty, {}, true);
       },
       "corrupted index: reader trigram entry 0 of 2 has unreadable postings"},
      {"delta entry outside index.bin",
       [&](const fs::path& out) {
         return merge_index_with_delta(root_ / "root", out, good, outside, {}, true);
       },
       "corrupted index: delta trigram entry 0 of 2 has unreadable postings"},
      {"append over a base entry outside index.bin",
       [&](const fs::path& out) {
         return append_overlay_to_index(root_ / "root", out, outside, {}, {}, true);
       },
       "corrupted index: reader trigram entry 0 of 2 has unreadable postings; refusing to "
       "publish an incomplete merged index"},
      {"base lookup out of order",
       [&](const fs::path& out) {
         return merge_index_with_delta(root_ / "root", out, unsorted, empty, {}, true);
       },
       "corrupted index: reader trigram entry 1 of 2 is not in ascending trigram order"},
      {"base posting for a missing file, with removals",
       [&](const fs::path& out) {
         // The removal of b is what makes the merge decode base postings, and so meet id 7.
         return merge_index_with_delta(root_ / "root", out, ghost, empty, {"b"}, true);
       },
       "corrupted index: posting for trigram 6382179 references missing file id 7"},
      {"delta posting for a missing file",
       [&](const fs::path& out) {
         // Delta postings are renumbered in any case, so this needs no removal.
         return merge_index_with_delta(root_ / "root", out, good, ghost, {}, true);
       },
       "corrupted index: delta posting references missing file id 7"},
      {"root that does not exist",
       [&](const fs::path& out) {
         // The root is used only by the last step, so this failure comes after index.bin and
         // lookup.bin have been completed.
         return merge_index_with_delta(root_ / "no-root", out, good, empty, {}, true);
       },
       nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new directory, so a meta.json from one case cannot affect the check in
    // another.
    const fs::path out = root_ / ("out" + std::to_string(n++));
    auto result = c.run(out);
    ASSERT_FALSE(result);
    if (c.error != nullptr) {
      EXPECT_EQ(result.error().display(), c.error);
    } else {
      EXPECT_EQ(result.error().kind(), Error::Kind::Io);
    }
    // A failed operation never leaves a meta.json that would vouch for partial files.
    EXPECT_FALSE(fs::exists(out / "meta.json"));
  }
}

TEST_F(Merge, StageFileTableUpgrade) {
  // Encodes entries with no header in front, which is the older layout.
  auto table = [](std::initializer_list<std::pair<std::uint32_t, std::string>> entries) {
    MemorySink sink;
    for (const auto& [id, path] : entries) EXPECT_TRUE(ondisk::write_file_entry(sink, id, path));
    return sink.bytes();
  };
  // Builds the expected header by hand as the marker followed by a u32 version, so it does not
  // depend on the writer under test.
  auto with_header = [](const Bytes& body, std::uint32_t version = kFileTableVersion) {
    Bytes out(kFileTableMarker.begin(), kFileTableMarker.end());
    out.resize(kFileTableHeaderSize);
    ondisk::store_u32(out.data() + kFileTableMarker.size(), version);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const Bytes headerless = table({{0, "a.txt"}, {1, "src/b.rs"}});
  Bytes big;
  // Each path is at least 10 bytes long, so 3000 entries exceed 30000 bytes and the copy loop has
  // to refill its 8192-byte buffer several times.
  for (std::uint32_t i = 0; i < 3000; ++i) {
    const Bytes entry = table({{i, "dir/file-" + std::to_string(i)}});
    big.insert(big.end(), entry.begin(), entry.end());
  }
  struct Case {
    const char* name;
    Bytes files_bin;
    const char* error;
    bool upgraded;
  };
  // The edge cases are the short files: an empty one counts as headerless and becomes a bare
  // header, while a lone marker is a header cut short and is refused.
  const Case cases[] = {
      {"current table", with_header(headerless), nullptr, false},
      {"current empty table", with_header({}), nullptr, false},
      {"headerless table", headerless, nullptr, true},
      {"headerless table larger than one buffer", big, nullptr, true},
      {"empty file", {}, nullptr, true},
      {"marker only", Bytes(kFileTableMarker.begin(), kFileTableMarker.end()),
       "corrupted index: files.bin header is truncated", false},
      {"version 2", with_header(headerless, 2),
       "corrupted index: unsupported files.bin format version 2", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path index_dir = root_ / ("index" + std::to_string(n));
    // The extra level checks that missing parents of the staging directory are created.
    const fs::path staging = root_ / ("staging" + std::to_string(n++)) / "nested";
    fs::create_directories(index_dir);
    auto sink = FileSink::create(index_dir / "files.bin");
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write(c.files_bin));
    ASSERT_TRUE(sink->close());

    auto result = stage_file_table_upgrade(index_dir, staging);
    if (c.error != nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), c.error);
      // Errors and current tables are both recognised before anything is created, so not even the
      // directory may exist.
      EXPECT_FALSE(fs::exists(staging));
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, c.upgraded);
    if (!c.upgraded) {
      EXPECT_FALSE(fs::exists(staging));
      continue;
    }
    // The new file must be the header followed by the old bytes exactly, including those first
    // read as a possible header.
    EXPECT_EQ(bytes_of(staging / "files.bin"), with_header(c.files_bin));
    EXPECT_EQ(bytes_of(index_dir / "files.bin"), c.files_bin);  // the original stays
  }

  // With no files.bin to open, the call fails with Io instead of reporting that no upgrade is
  // needed.
  auto missing = stage_file_table_upgrade(root_ / "nowhere", root_ / "staging");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
}

}  // namespace
}  // namespace zorvid_core
