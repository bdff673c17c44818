/*
 * Tests the external sort of trigram postings from the segment bytes up to the finished index
 * files. Segment groups are encoded in memory, written to a file under root_ and read back through
 * a cursor, both intact and damaged. Sorter tests push the same records under different memory
 * budgets and compare index.bin and lookup.bin byte for byte, so the in-memory build serves as the
 * reference for the spilled one. Random data comes from generators with constant seeds. The
 * sorter's progress line goes to stderr, so tests that check or silence it capture stderr around
 * write_postings().
 */
#include "index/external.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Binary mode and stream-buffer iterators keep zero bytes and whitespace intact. A file that
// cannot be opened gives an empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (std::uint8_t c : b) {
    // Two digits, a space and the terminating zero fill buf exactly. The space after the last byte
    // is dropped below, and the check there keeps pop_back() off an empty string.
    std::snprintf(buf, sizeof buf, "%02X ", c);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// Has the two members push_file() and push_files() read from an element. A vector of these takes
// the place of a trigram map and, unlike a sorted map, can hold entries in any order.
struct Entry {
  std::uint32_t trigram;
  TrigramMasks masks;
};

class ExternalTest : public zorvid_testing::TempTree {
 protected:

  // A segment file holding `bytes`, read back through a cursor with a small buffer, so that
  // refills happen inside varints too.
  SegmentCursor cursor_over(const Bytes& bytes, std::size_t buffer = 4096) {
    const fs::path p = root_ / "seg.bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading. Each call reuses the same path, so finish with one cursor
    // before making the next.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // The source owns the descriptor and closes it when the cursor is dropped.
    return SegmentCursor(ByteSource(::open(p.c_str(), O_RDONLY), buffer));
  }
};

TEST_F(ExternalTest, SegmentEncodingOfOneGroup) {
  const std::uint32_t abc = ('a' << 16) | ('b' << 8) | 'c';
  const std::vector<TrigramPosting> sorted = {{3, {0x01, 0x00}, abc}, {5, {0x02, 0x20}, abc}};
  Bytes out;
  EXPECT_EQ(encode_segment_groups(sorted, 0, out), abc);
  // The trigram 0x616263 is 6382179 = 99 + 68 * 128 + 5 * 16384 + 3 * 2097152, which gives E3 C4
  // 85 03 with the continuation bits. Then come the count 02, file 3 as a delta from 0 with masks
  // 01 00, and file 5 as delta 02 with masks 02 20.
  EXPECT_EQ(hex(out), "E3 C4 85 03 02 03 01 00 02 02 20");
}

TEST_F(ExternalTest, SegmentRoundTripThroughCursor) {
  std::vector<TrigramPosting> records;
  std::mt19937 rng(7);
  for (std::uint32_t f = 0; f < 300; ++f) {
    for (int k = 0; k < 40; ++k) {
      // File ids are 1000003 apart and reach 299 * 1000003 = 299000897, so a nonzero id delta
      // takes at least three LEB128 bytes.
      records.push_back({f * 1000003u % 4000000000u,
                         {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())},
                         static_cast<std::uint32_t>(rng() % 0xFFFFFF)});
    }
  }
  sort_postings(records);
  // One file can draw the same trigram twice. std::unique compares neighbours only, so this has to
  // follow the sort.
  records.erase(std::unique(records.begin(), records.end(),
                            [](const auto& a, const auto& b) {
                              // Masks are left out of the comparison: two records of one file and
                              // trigram are duplicates even when their masks differ.
                              return a.trigram == b.trigram && a.file_id == b.file_id;
                            }),
                records.end());
  Bytes bytes;
  encode_segment_groups(records, 0, bytes);
  SegmentCursor cursor = cursor_over(bytes, 4096);
  std::vector<TrigramPosting> back;
  std::vector<PostingEntry> group;
  for (;;) {
    auto t = cursor.advance();
    ASSERT_TRUE(t) << t.error().display();
    // An empty optional is the clean end of the segment; a failure would have been caught by the
    // assertion above.
    if (!t->has_value()) break;
    // read_group() appends, so without this the postings of earlier groups would be added again
    // under the new trigram.
    group.clear();
    ASSERT_TRUE(cursor.read_group(group));
    for (const auto& p : group) back.push_back({p.file_id, p.masks, **t});
  }
  EXPECT_EQ(back, records);
}

// Each case must fail with its exact message. The limits are hit by one: 80 80 80 80 10 encodes
// 2^32 as the first trigram delta, and FF FF FF FF 0F is file 4294967295, which a further delta of
// 1 pushes past 32 bits.
TEST_F(ExternalTest, CorruptSegments) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  // E3 C4 85 03 is the trigram of "abc"; 02 the count; then file 3 (01 00) and file 5 (02 20).
  const Case cases[] = {
      {"cut after the trigram delta",
       {0xE3, 0xC4, 0x85, 0x03},
       "corrupted index: spill segment missing group count"},
      {"cut inside a posting's masks",
       {0xE3, 0xC4, 0x85, 0x03, 0x02, 0x03, 0x01},
       "corrupted index: spill segment truncated mid-posting"},
      {"cut before a posting's file id",
       {0xE3, 0xC4, 0x85, 0x03, 0x02, 0x03, 0x01, 0x00},
       "corrupted index: spill segment truncated in group"},
      {"cut inside a varint", {0xE3, 0xC4}, "corrupted index: spill segment truncated mid-varint"},
      {"overlong varint",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       "corrupted index: spill segment contains an overlong varint"},
      {"trigram beyond 32 bits",
       {0x80, 0x80, 0x80, 0x80, 0x10, 0x01},
       "corrupted index: spill segment trigram delta overflow"},
      {"file id beyond 32 bits",
       {0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0x01, 0, 0},
       "corrupted index: spill segment file id overflow"},
      {"file id beyond 32 bits with the next group buffered",
       {0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0x01, 0, 0, 0x01, 0x01, 0x05, 0, 0},
       "corrupted index: spill segment file id overflow"},
      {"file id delta of six bytes, then a cut inside the masks",
       {0x01, 0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0, 0, 0x01, 0},
       "corrupted index: spill segment truncated mid-posting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message must not depend on how the bytes are buffered: 4096 holds any of these cases
    // whole, while a buffer of 1 asks for refills inside varints and postings.
    for (std::size_t buffer : {std::size_t{4096}, std::size_t{1}}) {
      SegmentCursor cursor = cursor_over(c.bytes, buffer);
      std::string error;
      std::vector<PostingEntry> group;
      // Four steps are enough, as no case holds more than two groups. A segment that ends cleanly
      // leaves the error empty and so fails the comparison below.
      for (int step = 0; step < 4 && error.empty(); ++step) {
        auto t = cursor.advance();
        if (!t) {
          error = t.error().display();
          break;
        }
        if (!t->has_value()) break;
        if (auto r = cursor.read_group(group); !r) error = r.error().display();
      }
      EXPECT_EQ(error, c.error) << "buffer " << buffer;
    }
  }
}

TEST_F(ExternalTest, VarintOfTenBytesCarriesBit63) {
  SegmentCursor unused = cursor_over({});
  (void)unused;
  const fs::path p = root_ / "v.bin";
  const Bytes bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 10);
  ByteSource source(::open(p.c_str(), O_RDONLY), 4096);
  auto v = source.read_varint();
  ASSERT_TRUE(v);
  // Nine bytes carry 9 * 7 = 63 bits and the tenth adds bit 63, so all 64 bits are set. The tenth
  // byte has bit 7 clear, which is what separates it from an overlong varint. The first star
  // unwraps the Result, the second the optional.
  EXPECT_EQ(**v, 0xFFFFFFFFFFFFFFFFull);
  auto end = source.read_varint();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST_F(ExternalTest, ZeroBudgetStillHoldsAThousandRecords) {
  ExternalSorter sorter(root_, 0);
  // A budget of 0 gives 0 / 12 = 0 records, so the minimum of 1024 applies.
  EXPECT_EQ(sorter.arena_capacity(), 1024u);
  std::vector<Entry> entries;
  for (std::uint32_t t = 0; t < 1024; ++t) entries.push_back({t, {1, 0}});
  ASSERT_TRUE(sorter.push_file(0, entries));
  EXPECT_TRUE(sorter.segments().empty()) << "exactly a full arena spills nothing";
  // push_file() makes room only before storing a record, so the full arena is spilled by record
  // 1025, not by record 1024.
  ASSERT_TRUE(sorter.push_file(1, std::vector<Entry>{{5, {2, 0}}}));
  ASSERT_EQ(sorter.segments().size(), 1u);
  const auto dir = sorter.spill_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_THAT(dir->filename().string(),
              testing::MatchesRegex("spill-" + std::to_string(::getpid()) + "-[0-9]+\\.tmp"));
  EXPECT_EQ(sorter.segments()[0].filename(), "seg-00000.bin");
  // The spill emptied the arena before the new record was stored.
  EXPECT_EQ(sorter.arena_size(), 1u);
}

TEST_F(ExternalTest, SpillsAcrossFilesMergeToSortedLists) {
  // File 7 is pushed (and spilled) before file 2: the merged list must still read 2, 7.
  ExternalSorter sorter(root_, 0);
  std::vector<Entry> big;
  for (std::uint32_t t = 0; t < 1024; ++t) big.push_back({t, {1, 1}});
  ASSERT_TRUE(sorter.push_file(7, big));
  ASSERT_TRUE(sorter.spill_arena());
  ASSERT_TRUE(sorter.push_file(2, std::vector<Entry>{{100, {4, 8}}}));
  testing::internal::CaptureStderr();
  // write_postings() can only be called on an rvalue because it consumes the sorter. The one
  // record still in the arena counts as the second segment.
  auto written = std::move(sorter).write_postings(root_ / "out");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->trigrams, 1024u);
  EXPECT_EQ(written->segments, 2u);
  EXPECT_EQ(err, "Merging 2 spill segment(s) into the index...\n");

  const std::string lookup = read_all(root_ / "out" / "lookup.bin");
  const std::string index = read_all(root_ / "out" / "index.bin");
  ASSERT_EQ(lookup.size(), 1024u * 16);
  // Trigram 100 has two postings and the other 1023 have one, so there are 1025 postings of 6
  // bytes: a 32-bit file id and two mask bytes.
  ASSERT_EQ(index.size(), 1025u * 6);
  // Entry of trigram 100: offset 100 * 6, count 2; its postings are file 2 then file 7.
  const std::string entry = lookup.substr(100 * 16, 16);
  // Little-endian fields: trigram 100 (0x64) in 4 bytes, offset 600 (0x258) in 8 and count 2 in 4.
  // The explicit length is needed because the literal contains zero bytes.
  EXPECT_EQ(entry,
            std::string("\x64\x00\x00\x00\x58\x02\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00", 16));
  EXPECT_EQ(index.substr(600, 12),
            std::string("\x02\x00\x00\x00\x04\x08\x07\x00\x00\x00\x01\x01", 12));
  // The spill directory left with the sorter.
  for (const auto& e : fs::directory_iterator(root_)) {
    // The local sorter is still in scope, so the directory must already be gone when
    // write_postings() returns.
    EXPECT_THAT(e.path().filename().string(), testing::Not(testing::StartsWith("spill-")));
  }
}

TEST_F(ExternalTest, NoSpillPrintsNothingAndEmptyWritesEmptyFiles) {
  ExternalSorter sorter(root_, 1 << 20);
  testing::internal::CaptureStderr();
  auto written = std::move(sorter).write_postings(root_ / "out");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->trigrams, 0u);
  EXPECT_EQ(written->segments, 0u);
  // Both files must exist even without postings, since file_size() throws for a missing file.
  EXPECT_EQ(fs::file_size(root_ / "out" / "index.bin"), 0u);
  EXPECT_EQ(fs::file_size(root_ / "out" / "lookup.bin"), 0u);
}

// The same records through a tiny arena (many spills) and a large one (none) must give the same
// index bytes: spill boundaries cut files in the middle of their maps.
TEST_F(ExternalTest, SpilledAndInMemoryBuildsAreByteIdentical) {
  std::mt19937 rng(42);
  std::vector<std::vector<Entry>> files(400);
  for (auto& f : files) {
    std::map<std::uint32_t, TrigramMasks> m;
    const int n = static_cast<int>(rng() % 300);
    for (int k = 0; k < n; ++k) {
      m[static_cast<std::uint32_t>(rng() % 5000)] = {static_cast<std::uint8_t>(rng()),
                                                     static_cast<std::uint8_t>(rng())};
    }
    for (const auto& [t, masks] : m) f.push_back({t, masks});
    // Order within a file is not a precondition of push_file(); the sort has to restore it.
    std::shuffle(f.begin(), f.end(), rng);
  }
  auto build = [&](std::uint64_t budget, const fs::path& out) {
    ExternalSorter sorter(root_, budget);
    for (std::uint32_t id = 0; id < files.size(); ++id) {
      EXPECT_TRUE(sorter.push_file(id, files[id]));
    }
    testing::internal::CaptureStderr();
    auto w = std::move(sorter).write_postings(out);
    testing::internal::GetCapturedStderr();
    // ASSERT macros return without a value, so a lambda that returns a count has to use EXPECT.
    EXPECT_TRUE(w);
    return w ? w->segments : 0;
  };
  // Roughly 400 * 150 = 60000 records, less repeated trigrams, pass through an arena of 1024,
  // which leaves a wide margin over 20 segments.
  EXPECT_GT(build(0, root_ / "spilled"), 20u);
  EXPECT_EQ(build(64 << 20, root_ / "memory"), 0u);
  EXPECT_EQ(read_all(root_ / "spilled" / "index.bin"), read_all(root_ / "memory" / "index.bin"));
  EXPECT_EQ(read_all(root_ / "spilled" / "lookup.bin"), read_all(root_ / "memory" / "lookup.bin"));
  // Two empty results would compare equal too, so this makes sure that the comparison covered real
  // data.
  EXPECT_GT(fs::file_size(root_ / "memory" / "index.bin"), 0u);
}

// Arenas large enough to be sorted in stripes and encoded in chunks on the pool, pushed through
// push_files, must still give the bytes of one in-memory sort. Trigrams spread over the whole
// range leave chunks too wide to be merged by counting; trigrams from a narrow range are merged
// by counting; files pushed in descending id order leave groups that must be sorted by file.
TEST_F(ExternalTest, StripedSpillsMatchTheInMemoryIndex) {
  struct Case {
    const char* name;
    std::uint32_t trigram_range;
    bool descending_ids;
  };
  const Case cases[] = {
      {"sparse trigrams", 0xFFFFFF, false},
      {"dense trigrams", 20000, false},
      {"dense trigrams, ids pushed in descending order", 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(9);
    std::vector<std::vector<Entry>> files(3000);
    for (auto& f : files) {
      std::map<std::uint32_t, TrigramMasks> m;
      const int n = static_cast<int>(rng() % 600);
      for (int k = 0; k < n; ++k) {
        m[static_cast<std::uint32_t>(rng() % c.trigram_range)] = {
            static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
      }
      for (const auto& [t, masks] : m) f.push_back({t, masks});
    }
    std::vector<std::pair<std::uint32_t, const std::vector<Entry>*>> maps;
    for (std::uint32_t id = 0; id < files.size(); ++id) {
      const std::uint32_t pushed = c.descending_ids ? 2999 - id : id;
      // Only pointers are stored, so the vector of files must not be resized from here on.
      maps.emplace_back(pushed, &files[id]);
    }
    auto build = [&](std::uint64_t budget, const fs::path& out) {
      ExternalSorter sorter(root_, budget);
      // In batches, as the builder pushes them.
      for (std::size_t i = 0; i < maps.size(); i += 700) {
        const std::size_t n = std::min<std::size_t>(700, maps.size() - i);
        // Map is named explicitly because it cannot be deduced: the argument is a span of
        // non-const pairs and needs a conversion.
        EXPECT_TRUE(sorter.push_files<std::vector<Entry>>(std::span(maps).subspan(i, n)));
      }
      testing::internal::CaptureStderr();
      auto w = std::move(sorter).write_postings(out);
      testing::internal::GetCapturedStderr();
      EXPECT_TRUE(w);
      return w ? w->segments : 0;
    };
    // Output of the previous case must not be what the comparison reads.
    fs::remove_all(root_ / "spilled");
    fs::remove_all(root_ / "memory");
    // This budget holds 200000 records and about 900000 are pushed, so the arena fills at least
    // four times. The budget of 1 << 30 holds over 89 million and never spills.
    EXPECT_GE(build(12 * 200000, root_ / "spilled"), 4u);
    EXPECT_EQ(build(1ull << 30, root_ / "memory"), 0u);
    EXPECT_EQ(read_all(root_ / "spilled" / "index.bin"),
              read_all(root_ / "memory" / "index.bin"));
    EXPECT_EQ(read_all(root_ / "spilled" / "lookup.bin"),
              read_all(root_ / "memory" / "lookup.bin"));
  }
}

TEST_F(ExternalTest, DroppingASorterRemovesItsSegments) {
  std::optional<fs::path> dir;
  {
    ExternalSorter sorter(root_, 0);
    ASSERT_TRUE(sorter.push_file(0, std::vector<Entry>{{1, {1, 0}}}));
    ASSERT_TRUE(sorter.spill_arena());
    // Copied out now, as the path is needed after the sorter is destroyed.
    dir = sorter.spill_dir();
    ASSERT_TRUE(dir && fs::exists(*dir / "seg-00000.bin"));
  }
  EXPECT_FALSE(fs::exists(*dir));
}

TEST_F(ExternalTest, IndexWriterReplacesFilesInsteadOfTruncating) {
  fs::create_directories(root_ / "out");
  std::ofstream(root_ / "out" / "index.bin") << "old bytes";
  // Despite its name this is a path; the inode numbers come from the stat calls before and after
  // the write.
  const auto old_inode = fs::path(root_ / "out" / "index.bin");
  struct stat before {};
  ::stat(old_inode.c_str(), &before);
  // Keep the old file open, as a reader with it mapped would.
  const int held = ::open(old_inode.c_str(), O_RDONLY);
  // The descriptor held open keeps the old inode allocated, so its number cannot be reused for the
  // new file and the comparison below is meaningful.
  auto w = IndexWriter::create(root_ / "out");
  ASSERT_TRUE(w);
  const std::vector<PostingEntry> postings = {{9, {1, 2}}};
  ASSERT_TRUE(w->write_group(0x616263, postings));
  ASSERT_TRUE(w->finish());
  struct stat after {};
  ::stat(old_inode.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  char buf[16] = {};
  // The old content is 9 bytes long, and the zeroed buffer of 16 leaves it terminated for the
  // string comparison.
  EXPECT_EQ(::pread(held, buf, sizeof buf, 0), 9);
  EXPECT_STREQ(buf, "old bytes");
  ::close(held);
  EXPECT_EQ(read_all(root_ / "out" / "index.bin"), std::string("\x09\x00\x00\x00\x01\x02", 6));
}

TEST_F(ExternalTest, SortPostingsLargeInputMatchesStdSort) {
  std::mt19937 rng(3);
  std::vector<TrigramPosting> v(300000);
  for (std::uint32_t i = 0; i < v.size(); ++i) {
    // File ids are unique, so no two records tie and there is only one correct order, whichever
    // algorithm sorts. The mask repeats the low byte of the id, which shows whether masks move
    // along with their record.
    v[i] = {i, {static_cast<std::uint8_t>(i), 0}, static_cast<std::uint32_t>(rng() % 0xFFFFFF)};
  }
  // Without the shuffle, ids would already ascend among equal trigrams, and a stable sort by
  // trigram alone would pass.
  std::shuffle(v.begin(), v.end(), rng);
  auto expected = v;
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return std::pair(a.trigram, a.file_id) < std::pair(b.trigram, b.file_id);
  });
  sort_postings(v);
  EXPECT_EQ(v, expected);
}

}  // namespace
}  // namespace zorvid_core
